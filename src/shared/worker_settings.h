#pragma once
// Settings of the drop worker: its folders, the values read once at start, the settings
// value of the current tick (process environment plus the per-account snapshot), the Gelato
// template table with its derived lookups, the full settings map and the snapshot reload.
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/shopify_api.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using shared::str_to_bool;

// ---------------------------------------------------------------------------------------
// Settings value of the tick.

using EnvMap = std::map<std::string, std::string>;

// The immutable settings value of this tick: the process environment overlaid with the
// values taken from the snapshot's env.json (known worker names only). Never null.
std::shared_ptr<const EnvMap> current_env();
// A name of current_env(); the fallback when the name is absent.
std::string env_value(const std::string& name, const std::string& fallback = "");
// True when the name is present in current_env() (possibly with an empty value).
bool env_has(const std::string& name);
// Rebuilds current_env() from the process environment and the snapshot values taken so far.
void refresh_env();

// The names the control panel hands to the worker (its WorkerEnv), in their group order.
// Only these names are ever taken from a snapshot's env.json.
const std::vector<std::string>& worker_env_names();
bool is_worker_env_name(const std::string& name);

// ---------------------------------------------------------------------------------------
// Folders and values fixed when the worker settings are first loaded.

struct WorkerFolders {
  fs::path base, incoming, processing, archive, archive_master;
};

struct LoadTimeSettings {
  std::string gelato_api_key;
  std::string gelato_store_id;
  std::string shopify_store;
  std::string shopify_access_token;
  std::string shopify_api_version = shared::kDefaultShopifyApiVersion;
  bool dry_run = false;
  std::string exif_mode = "full";  // "full", "tags"; anything else acts as "off"
  long long poll_interval = 5;
  long long pending_soft_timeout = 3600;
  long long pending_hard_timeout = 7200;
  long long pending_sync_timeout = 300;
  long long http_timeout = 30;
  long long title_cache_ttl = 300;
  long long title_cache_refresh_seconds = 1800;
  std::string shopify_nav_menu_handle = "main-menu";
  // Threads that encode the full-size print PNG (0 or less: one per core; never more than the cores).
  long long print_png_threads = 0;
};

// Seconds an incoming file must be left unchanged before its stem is paired
// (INCOMING_SETTLE_SECONDS, default 10, read with the other settings at start; 0 turns it off).
long long incoming_settle_seconds();

// Reads the folders and the load-time values from the process environment, builds the
// template table and resets the snapshot state. Runs by itself on first use; the worker
// calls it once at start. Throws std::runtime_error when a whole-number setting is malformed.
void init_worker_settings();

const WorkerFolders& folders();
const LoadTimeSettings& load_time_settings();

// The base directory (the data directory, created).
fs::path get_base_dir();

// The worker's heartbeat file (worker_stats.json in a worker's state folder) as an object; null
// when it is missing or unreadable. Read a second time when it does not parse: on a full volume
// the worker rewrites it in place, and a read may meet the old and the new text mixed.
nlohmann::json read_worker_heartbeat(const fs::path& file);
// The heartbeat of a one-shot catalogue run (--worker --catalog) beside the worker's, one per
// process, removed when the run ends; the control panel shows the disk wait of a fresh one.
fs::path catalog_heartbeat_file(const fs::path& state_dir, long long pid);
// The catalogue runs' heartbeats in the folder written within the last `fresh_seconds`.
std::vector<nlohmann::json> fresh_catalog_heartbeats(const fs::path& state_dir, double fresh_seconds = 60);
// The snapshot folder's copy of the file when TOVRANE_TEMPLATES_DIR is set and holds it,
// else the file in the base directory (whether or not it exists).
fs::path resolve_tpl_file(const std::string& name);

// The full settings map: the settings file, the provider template files and the credential
// names of the environment filling its gaps. Built fresh on every call; never throws.
nlohmann::json load_full_config();
// The credential names that load_full_config takes from the environment when missing.
const std::vector<std::string>& full_config_credential_names();

// ---------------------------------------------------------------------------------------
// Templates.

struct TemplateRecord {
  std::string gelato_id, type, description, note, shopify_title;
  std::vector<std::string> bullets;
};

struct TemplateTables {
  std::vector<std::pair<std::string, TemplateRecord>> templates;  // TEMPLATES in order
  std::map<std::string, nlohmann::json> format_details, category_intro;
  std::set<std::string> wall_art_types, phone_case_types;

  const TemplateRecord* find(const std::string& name) const;
  std::vector<std::string> names() const;
};

// The current tables; a reader keeps a consistent set for as long as it holds the pointer.
std::shared_ptr<const TemplateTables> templates();
// Rebuilds the template table and its lookups, swaps them in as one step, logs
// "Templates reloaded: ..." and returns the template names.
std::vector<std::string> reload_templates();

// Accepted entries of one template list; throws std::invalid_argument when the value is
// not a list. Logs a warning per rejected entry.
nlohmann::json validate_templates(const nlohmann::json& entries, const std::string& source);
// A fresh template table (the ordered TEMPLATES part only); never throws.
std::vector<std::pair<std::string, TemplateRecord>> load_templates();
// The format-details rich-text document of a template entry, and its JSON text.
nlohmann::ordered_json format_details_document(const nlohmann::json& entry);
std::string build_format_details_entry(const nlohmann::json& entry);

// Once per tick: takes the changed values of the snapshot's env.json (known names only),
// rebuilds the settings value of the tick, and reloads the templates when the snapshot's
// templates.json changed. Never throws.
void hot_reload_user_snapshot();

// ---------------------------------------------------------------------------------------
// Small helpers for log texts and JSON values.

// The text as a Python-style quoted literal ('abc', "it's"), as log lines quote names.
std::string py_repr(const std::string& text);
// A list of texts as Python prints it: ['a', "it's"].
std::string py_list(const std::vector<std::string>& items);
// Truth of a JSON value as the settings files mean it: false, 0, "", null, [] and {} are false.
bool json_truthy(const nlohmann::json& value);
// Text form of a JSON value: strings as they are, null as "", true/false as "True"/"False",
// everything else as compact JSON.
std::string json_text(const nlohmann::json& value);
// Trimmed copy (spaces, tabs, line breaks).
using shared::text::trim;

}  // namespace tovrane::worker
