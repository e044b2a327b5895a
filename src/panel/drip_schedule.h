#pragma once
// The drip schedule: a batch of waiting files held back in the batch-hold folder and
// released into the incoming folder a fixed number of artworks per day.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
struct AccountScope;
}  // namespace tovrane::web

namespace tovrane::panel {

namespace fs = std::filesystem;

struct QueuedFile {
  std::string name;
  double added_at = 0;
};

// batch_schedule.json.
struct BatchSchedule {
  long long rate = 2;  // artworks released per day
  std::vector<QueuedFile> queued;
  long long processed = 0;
  std::optional<double> created_at;
  std::optional<double> last_drop_at;
};

// The folders and schedule file of one account (or of the desktop).
struct DripPlace {
  fs::path incoming, hold, schedule_file;
};
DripPlace drip_place(const web::AccountScope& scope);

// A missing or unreadable file reads as the defaults.
BatchSchedule _load_batch_schedule(const fs::path& file);
// Written whole (2-space indentation) through a temporary file; folder created.
void _save_batch_schedule(const fs::path& file, const BatchSchedule& schedule);

// The body's rate: default 2 when absent; nullopt when it is not a whole number (a JSON
// integer, an integral number or a text of digits).
std::optional<long long> parse_rate(const nlohmann::json& body);

// POST /api/batch/schedule with a valid rate above 0: holds the files, returns the reply.
nlohmann::json schedule_files(const DripPlace& place, long long rate, const nlohmann::json& files, double now);
// One release tick and the status reply of GET /api/batch/status.
nlohmann::json release_tick(const DripPlace& place, double now);
// POST /api/batch/clear.
nlohmann::json clear_schedule(const DripPlace& place);

// Local-time texts of the status reply.
std::string format_estimate(double epoch);   // "%b %d at %I:%M %p"
std::string format_next_drop(double epoch);  // "%I:%M %p"

// Releases due files of every account that has a schedule, without a dashboard open:
// a background thread of the web process (not started in unit tests).
void start_drip_releaser();
// One pass of the releaser (every known schedule).
void release_all_due(double now);
// Remembers an account whose schedule holds files, so the releaser finds it after a restart.
void note_drip_account(const web::AccountScope& scope, bool has_queue);

}  // namespace tovrane::panel
