#pragma once
// What the rooms of one drop share (worker/drop/run/): the drop's values (its copy, what it
// knows of its artwork and its providers), the stage logger, the count of the products made, the
// moves of its files, and small helpers. For the rooms only; the worker's interface to a drop is
// worker/drop/drop_stages.h.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/text_util.h"
#include "worker/drop/drop_stages.h"

namespace tovrane::worker::run {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using shared::text::lower;

double seconds_since(Clock::time_point t);
double mib_of(const fs::path& p);
bool is_tiff_ext(const fs::path& p);

// Adds to the products the drops of this process made (see drop_product_tally).
void tally_products(long long DropProductTally::*field, long long n);

// ---- the stage logger ----

// "[<STAGE>] <artwork> - <message>" lines, and the stage's "complete in <s>s" line.
class StageLogger {
 public:
  StageLogger(std::string artwork, const std::string& stage);
  void info(const std::string& msg) const;
  void warn(const std::string& msg) const;
  void error(const std::string& msg) const;
  void complete(const std::string& extra = "") const;

 private:
  std::string line(const std::string& msg) const;
  std::string artwork_, stage_;
  Clock::time_point started_;
};

// ---- file moves ----

// Renames, or copies and removes across file systems. Throws on failure.
void move_file(const fs::path& from, const fs::path& to);
// A free name in dir for a file name: the name itself, else <stem>__<timestamp><ext>, else
// <stem>__<timestamp>_001<ext>, ...
fs::path free_name(const fs::path& dir, const std::string& name);
// Moves a drop's files out of the processing folder into a folder of the archive root, so
// that neither a later tick nor a restart picks them up again. Files elsewhere (catalogue and
// batch runs) stay where they are. Returns the folder used, or empty when nothing moved.
fs::path set_aside(const std::vector<fs::path>& files, const std::string& folder);
void remove_quietly(const fs::path& p);

// ---- the drop's values ----

struct DropCopy {
  std::string title, description, seo_title, seo_description, alt_text;
};

struct ProviderCounts {
  long long printful = 0, printify = 0;
  bool printful_configured = false, printify_configured = false;
};

struct DropInfo {
  std::string drop_id, stem;  // the drop's id and its artwork's stem
  std::string source_filename, archived_name, drop_date, drop_time;
  fs::path archived_master, archived_preview;
  json meta;
  DropCopy copy;
  std::vector<std::string> exif_tags;
};

// A failure that ends the drop.
struct DropFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// UTF-8 aware cut to at most n code points.
std::string cut(const std::string& s, size_t n);
std::string text_of(const json& meta, const char* key);
// Every language model failed for the drop: its products went out with the fallback copy.
bool fallback_copy_of(const json& meta);
std::vector<std::string> strings_of(const json& list);
DropCopy derive_copy(const json& meta);
// The first line of each, joined by `sep`.
std::string join_lines(const std::vector<std::string>& lines, const char* sep = "; ");

// Active entries of a provider template file: enabled (default true) and a non-empty list.
long long count_active_templates(const std::string& file, const char* ids_key);
bool has_text(const json& cfg, const char* key);
ProviderCounts provider_counts(const json& cfg);
std::set<std::int64_t> exact_title_ids(const std::string& title);
// The file Gelato prints from: the full-size print PNG (the master's pixels in a format Gelato
// takes; the master itself may be a TIFF, which Gelato does not).
std::string gelato_file_url(const json& meta);
bool gelato_configured();

}  // namespace tovrane::worker::run
