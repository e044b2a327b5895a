#pragma once
// The batch engine in the user's hands: one engine per state file (one per account in the
// hosted service, one per installation on the desktop) and the route functions that turn
// request bodies into engine calls and reply records.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

#include "batch/batch_processor.h"

namespace tovrane::batch {

inline constexpr const char* BATCH_PROCESSOR_STATE_FILE = "batch_processor_state.json";
inline constexpr const char* BATCH_REPORT_CSV = "batch_report.csv";

// A request the routes refuse with an HTTP status: a body value of the wrong kind (400), a
// second run over a folder a run is processing (409).
struct BatchRequestError : std::runtime_error {
  BatchRequestError(int status_code, const std::string& message) : std::runtime_error(message), status(status_code) {}
  int status;
};

inline constexpr const char* FOLDER_BUSY_ERROR = "A run is already processing this folder";

// The engine of this state file, created on first use (later calls share it).
BatchProcessor& get_processor(const std::filesystem::path& state_path);
// Ends every engine's runs (web process shutdown, tests).
void shutdown_processors();

nlohmann::ordered_json route_batch_status(const std::filesystem::path& state_path);
nlohmann::ordered_json route_batch_load(const nlohmann::json& body, const std::filesystem::path& state_path);
nlohmann::ordered_json route_batch_start(const nlohmann::json& body, const std::filesystem::path& state_path);
nlohmann::ordered_json route_batch_pause(const std::filesystem::path& state_path);
nlohmann::ordered_json route_batch_cancel(const std::filesystem::path& state_path);
nlohmann::ordered_json route_batch_report(const std::string& csv_path, const std::filesystem::path& state_path);

// Folders that a run is processing now (batch engines and catalogue runs alike), by their
// real path: a second run over one of them is refused.
bool claim_run_folder(const std::filesystem::path& folder);
void release_run_folder(const std::filesystem::path& folder);
bool run_folder_busy(const std::filesystem::path& folder);

}  // namespace tovrane::batch
