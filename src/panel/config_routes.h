#pragma once
// Saving the settings from the setup wizard and settings pages, backups of the desktop
// settings file, the export and import of all settings as one JSON file, the starter voice
// packs, and the wizard's finish mark.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/settings_store.h"
#include "panel/worker_control.h"

namespace tovrane::web {
class Router;
}  // namespace tovrane::web

namespace tovrane::panel {

inline constexpr const char* APP_VERSION = "1.0.0";
inline constexpr size_t kMaxConfigSaveBytes = 65536;
// Largest settings file taken by the import route.
inline constexpr size_t kMaxSettingsImportBytes = 10 * 1024 * 1024;
inline constexpr const char* kSettingsTooDeep = "Settings too deeply nested";
// Backups of the desktop settings file: at most this many are kept, and a save makes a new
// one only when the newest is older than the interval (field-by-field saves come in bursts).
inline constexpr size_t kMaxSettingsBackups = 20;
inline constexpr double kSettingsBackupIntervalSeconds = 600;

// The three template lists of a scope: the account row, else the template files.
WorkerTemplates read_template_lists(const web::AccountScope& scope);
// Stores the lists present in `lists` (keys "templates", "printful_templates",
// "printify_templates"); throws on failure.
void write_template_lists(const web::AccountScope& scope, const nlohmann::json& lists);

// Copies the settings file to tovrane_config_backup_<YYYYMMDD_HHMMSS>.json beside it (local
// time of now) unless a backup younger than the interval exists, then keeps only the newest
// kMaxSettingsBackups. Returns the new backup, or nothing when none was made. Throws on a
// failed copy.
std::optional<std::filesystem::path> backup_settings_file(const std::filesystem::path& config_file);

// Removes masked secrets from a body about to be merged into `stored`: top-level values that
// are masked are dropped (their names returned); a masked value inside a nested map takes
// the stored value of the same place (or is dropped when there is none).
std::vector<std::string> drop_masked_values(nlohmann::json& body, const nlohmann::json& stored);

// POST /api/config/save: {status, answer}.
std::pair<int, nlohmann::json> save_settings_request(const web::AccountScope& scope, const std::string& body,
                                                     std::optional<size_t> declared_length);
// The reasons a saved setup is not complete yet (empty when it is).
std::vector<std::string> setup_reasons(const web::AccountScope& scope, const nlohmann::json& cfg);

// The export file's object. Secrets are masked unless include_secrets.
nlohmann::ordered_json build_settings_export(const nlohmann::json& cfg, const WorkerTemplates& templates,
                                             const std::string& exported_by, bool include_secrets);
// POST /api/voice-config/upload: {status, answer}. file_present is false without a `file` part.
std::pair<int, nlohmann::json> import_settings(const web::AccountScope& scope, bool file_present,
                                               const std::string& content, const std::string& filename);

// Starter voice packs in `dir`.
bool is_valid_pack_id(const std::string& id);
nlohmann::json list_starter_packs(const std::filesystem::path& dir);
std::pair<int, nlohmann::json> fetch_starter_pack(const std::filesystem::path& dir, const std::string& id);

// POST /api/config/save, /api/setup/complete, /api/voice-config/upload; GET
// /api/voice-config/download, /api/starter-packs, /api/starter-packs/<pack_id>.
void register_config_routes(web::Router& router);

}  // namespace tovrane::panel
