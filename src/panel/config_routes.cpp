/*
 * Saves, exports and imports the settings of a scope, and serves the starter packs. Save and
 * import parse the text, take out the template lists and masked secrets, and merge what remains
 * key by key through update_config. The lists travel in the same JSON but are stored apart, by
 * write_template_lists. Export joins both again and masks secrets unless told otherwise. The
 * request functions return a status and an answer, which the routes send; after a save or an
 * import they first call invalidate_config on the request.
 */
#include "panel/config_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <set>
#include <sstream>

#include "web/app_log.h"
#include "web/connection_tests.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "providers/template_stores.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/json_input.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Template lists are stored apart from the settings, so save and import remove these keys before
// update_config merges the rest.
const std::vector<std::string>& template_keys() {
  static const std::vector<std::string> keys = {"templates", "printful_templates", "printify_templates"};
  return keys;
}
// Erased on export and on import, so a settings file neither carries these keys nor sets them. The
// import writes voice_config_filename itself, from the form's file name.
const std::set<std::string>& reserved_keys() {
  static const std::set<std::string> keys = {"_authed", "_login_type", "voice_config_filename"};
  return keys;
}
// Written into an export and stripped again on import, so an exported file can be imported without
// these becoming settings.
const std::set<std::string>& metadata_keys() {
  static const std::set<std::string> keys = {"_app_version", "_exported_at", "_exported_by"};
  return keys;
}
// alias -> target
const std::vector<std::pair<std::string, std::string>>& alias_keys() {
  // Import carries an alias's value over to its target if that is blank in both the file and the
  // store; export leaves the aliases out. Save treats PRINTIFY_TOKEN alone, in lines of its own.
  static const std::vector<std::pair<std::string, std::string>> keys = {{"B2_APPLICATION_KEY", "B2_APP_KEY"},
                                                                        {"B2_APPLICATION_KEY_ID", "B2_KEY_ID"},
                                                                        {"PRINTFUL_API_KEY", "PRINTFUL_TOKEN"},
                                                                        {"PRINTIFY_TOKEN", "PRINTIFY_API_KEY"}};
  return keys;
}

bool blank(const json& obj, const std::string& key) { return cfg_text(obj, key).empty(); }

// The print providers' store and shop ids. A saved one is cleared only by a request that names
// it in "_clear": a blank value alone (a store list that could not be read, a form sent whole)
// never wipes it.
const std::vector<std::string>& store_id_keys() {
  static const std::vector<std::string> keys = {"GELATO_STORE_ID", "PRINTFUL_STORE_ID", "PRINTIFY_SHOP_ID"};
  return keys;
}
constexpr const char* kClearField = "_clear";

// Takes "_clear" out of the body: every store id it names becomes a blank value of the body.
// Answers the refusal text for a "_clear" that is not a list of store id keys, else "".
std::string take_clear_list(json& body) {
  auto it = body.find(kClearField);
  if (it == body.end()) return "";
  // A copy, because the erase below destroys the element the iterator points at.
  const json clear = *it;
  // Removed before it is checked, so "_clear" itself can never be stored as a setting.
  body.erase(it);
  if (!clear.is_array()) return "\"_clear\" must be a list of store id keys";
  for (const auto& k : clear) {
    const auto& keys = store_id_keys();
    if (!k.is_string() || std::find(keys.begin(), keys.end(), k.get<std::string>()) == keys.end())
      return "\"_clear\" names only store id keys (GELATO_STORE_ID, PRINTFUL_STORE_ID, PRINTIFY_SHOP_ID)";
    const auto key = k.get<std::string>();
    // The clear request wins over a value in the same body: GELATO_STORE_ID sent as "77" and also
    // named in "_clear" ends up blank.
    if (!body.contains(key) || !blank(body, key)) body[key] = "";
  }
  return "";
}

// Takes the template keys out of a body: lists are returned, other values dropped.
json take_template_lists(json& body) {
  json lists = json::object();
  for (const auto& k : template_keys()) {
    auto it = body.find(k);
    if (it == body.end()) continue;
    // An empty list is still a list and is written as one, whereas null or text is dropped and
    // leaves the saved templates alone.
    if (it->is_array()) lists[k] = *it;
    body.erase(it);
  }
  return lists;
}

fs::path settings_file() { return shared::get_app_dir() / "tovrane_config.json"; }

// Year to second in fixed width, so names built from stamps sort by time as plain text; 09:05:07
// ends in "090507".
std::string local_stamp(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Reads back what local_stamp wrote; nullopt for text that does not fit the format.
std::optional<std::chrono::system_clock::time_point> stamp_time(const std::string& stamp) {
  std::tm tm{};
  std::istringstream in(stamp);
  in >> std::get_time(&tm, "%Y%m%d_%H%M%S");
  if (in.fail()) return std::nullopt;
  // Lets mktime work out whether daylight saving applied. A fixed 0 would shift summer stamps by
  // an hour and upset the comparison with the current time.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string utc_iso_now() {
  auto now = shared::clock().now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds and the rest are split from one reading of the clock: 1500000 microseconds give
  // second 1 and the fraction 500000.
  std::time_t t = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  // Padded to six digits, so 42 microseconds become ".000042" and not ".42".
  std::snprintf(frac, sizeof frac, ".%06lld+00:00", static_cast<long long>(us % 1000000));
  return std::string(buf) + frac;
}

// Keys whose change an import reports: credentials and the addresses and ids of services.
bool is_reported_key(const std::string& k) {
  static const std::set<std::string> addresses = {"SHOPIFY_STORE",    "WOO_SITE_URL",        "B2_ENDPOINT",
                                                  "OAUTH_BRIDGE_URL", "FOURTHWALL_SHOP_URL", "R2_PUBLIC_BASE_URL",
                                                  "R2_ACCOUNT_ID",    "DISCORD_WEBHOOK_URL"};
  // The length is tested first, because the subtraction is unsigned and would wrap around for a
  // key shorter than the suffix.
  auto ends_with = [&](const char* suf) {
    std::string s(suf);
    return k.size() >= s.size() && k.compare(k.size() - s.size(), s.size(), s) == 0;
  };
  return is_sensitive_key(k) || is_secret_like_key(k) || addresses.count(k) || ends_with("_STORE_ID") ||
         ends_with("_SHOP_ID") || ends_with("_BUCKET_NAME") || ends_with("_BUCKET_ID") || k == "social";
}

}  // namespace

// ---- template lists ----

WorkerTemplates read_template_lists(const AccountScope& scope) {
  WorkerTemplates t;
  t.gelato = providers::_read_templates(scope);
  t.printful = providers::_read_printful_templates(scope);
  t.printify = providers::_read_printify_templates(scope);
  return t;
}

// A provider whose key is absent keeps its saved templates; a key with an empty list replaces them
// with nothing.
void write_template_lists(const AccountScope& scope, const json& lists) {
  if (lists.contains("templates")) providers::_write_templates(lists["templates"], scope);
  if (lists.contains("printful_templates")) providers::_write_printful_templates(lists["printful_templates"], scope);
  if (lists.contains("printify_templates")) providers::_write_printify_templates(lists["printify_templates"], scope);
}

// ---- backups ----

std::optional<fs::path> backup_settings_file(const fs::path& config_file) {
  // Copies the file unless the newest backup is younger than kSettingsBackupIntervalSeconds, then
  // trims the backups to kMaxSettingsBackups. Returns the new copy's path, or nullopt if none was
  // made. Errors from listing or copying are thrown to the caller.
  auto dir = config_file.parent_path();
  const std::string prefix = "tovrane_config_backup_";
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind(prefix, 0) == 0 && e.path().extension() == ".json")
      backups.push_back(e.path());
  }
  // The names differ only in their time stamp, so the front is the oldest backup and the back the
  // newest.
  std::sort(backups.begin(), backups.end());
  auto now = shared::clock().now();
  std::optional<fs::path> made;
  bool recent = false;
  if (!backups.empty()) {
    auto name = backups.back().stem().string().substr(prefix.size());
    // A stamp that cannot be read counts as not recent, so a backup is made. So does one more than
    // a second in the future; otherwise a clock set back would stop backups until it had caught
    // up.
    if (auto when = stamp_time(name))
      recent = now - *when < std::chrono::seconds(static_cast<long>(kSettingsBackupIntervalSeconds)) &&
               *when <= now + std::chrono::seconds(1);
  }
  if (!recent) {
    auto target = dir / (prefix + local_stamp(now) + ".json");
    // Two backups within the same second share a name, so an existing target has to be
    // replaceable.
    fs::copy_file(config_file, target, fs::copy_options::overwrite_existing);
    // The copy takes over the settings file's modification time where that can be set, and then
    // becomes readable and writable for its owner alone, since it holds the same credentials.
    std::error_code ec;
    fs::last_write_time(target, fs::last_write_time(config_file), ec);
    ::chmod(target.c_str(), 0600);
    // An overwritten target is already in the list; entered twice, it would count double and cost
    // an older backup its place.
    if (std::find(backups.begin(), backups.end(), target) == backups.end()) backups.push_back(target);
    std::sort(backups.begin(), backups.end());
    made = target;
  }
  // The entry leaves the list even when its file cannot be removed, so the loop comes to an end.
  while (backups.size() > kMaxSettingsBackups) {
    std::error_code ec;
    fs::remove(backups.front(), ec);
    backups.erase(backups.begin());
  }
  return made;
}

// ---- masked values ----

std::vector<std::string> drop_masked_values(json& body, const json& stored) {
  // Masked values are treated by depth. At the top level the key leaves the body, so the later
  // merge keeps the stored value. Inside an object the stored value is put back, because the merge
  // replaces the whole object and a missing inner key would be lost. Only top-level names are
  // returned.
  std::vector<std::string> dropped;
  // A std::function, because the lambda calls itself for objects within objects.
  std::function<void(json&, const json&)> restore_nested = [&](json& obj, const json& old) {
    for (auto it = obj.begin(); it != obj.end();) {
      const json* prev = old.is_object() && old.contains(it.key()) ? &old[it.key()] : nullptr;
      if (ops::is_masked_secret(*it)) {
        // A stored value that is itself a mask is no secret worth restoring; the key is then
        // removed, as it is when nothing is stored.
        if (prev && !ops::is_masked_secret(*prev)) {
          *it = *prev;
          ++it;
        } else {
          it = obj.erase(it);
        }
      } else {
        // Without a stored counterpart the inner object is compared with an empty one, so the
        // masked values in it are removed.
        if (it->is_object()) restore_nested(*it, prev ? *prev : json::object());
        ++it;
      }
    }
  };
  for (auto it = body.begin(); it != body.end();) {
    if (ops::is_masked_secret(*it)) {
      dropped.push_back(it.key());
      it = body.erase(it);
    } else {
      if (it->is_object())
        restore_nested(*it, stored.is_object() && stored.contains(it.key()) ? stored[it.key()] : json());
      ++it;
    }
  }
  return dropped;
}

// ---- save ----

std::vector<std::string> setup_reasons(const AccountScope& scope, const json& cfg) {
  // Lists what setup still needs, in the words shown to the user. A provider counts only with both
  // its key and its store or shop id, and the template check needs at least one such provider,
  // hence the early return.
  std::vector<std::string> reasons;
  if (!_has_shopify(cfg))
    reasons.push_back("Shopify store URL plus either a legacy access token OR Client ID + Client Secret");
  bool gelato = !blank(cfg, "GELATO_API_KEY") && !blank(cfg, "GELATO_STORE_ID");
  bool printful = !blank(cfg, "PRINTFUL_TOKEN") && !blank(cfg, "PRINTFUL_STORE_ID");
  bool printify = !blank(cfg, "PRINTIFY_API_KEY") && !blank(cfg, "PRINTIFY_SHOP_ID");
  if (!gelato && !printful && !printify) {
    reasons.push_back("At least one POD provider (Gelato, Printful, or Printify) with API credentials");
    return reasons;
  }
  auto lists = read_template_lists(scope);
  // An entry is enabled unless it holds the boolean false; a missing key or the text "false"
  // leaves it enabled.
  auto enabled = [](const json& e) {
    return !(e.contains("enabled") && e["enabled"].is_boolean() && !e["enabled"].get<bool>());
  };
  int active = 0;
  // Gelato entries also need a gelato_id: of two enabled ones, one without an id, a single one
  // counts as active.
  auto count = [&](const json& list, bool needs_gelato_id) {
    if (!list.is_array()) return;
    for (const auto& e : list)
      if (e.is_object() && enabled(e) && (!needs_gelato_id || !blank(e, "gelato_id"))) ++active;
  };
  // Templates of a provider without credentials are not counted, however many are enabled.
  if (gelato) count(lists.gelato, true);
  if (printful) count(lists.printful, false);
  if (printify) count(lists.printify, false);
  if (active == 0)
    reasons.push_back(
        "At least one active template for a configured POD provider - go to step 3 (Templates) and enable a template");
  return reasons;
}

// Cleans the body step by step and then merges it; each refusal comes before the first write to
// the settings. The order matters: masks go before the Printify key is renamed, and lists are
// taken out before the test for an empty body.
std::pair<int, json> save_settings_request(const AccountScope& scope, const std::string& raw,
                                           std::optional<size_t> declared_length) {
  auto fail = [](int status, const std::string& msg) {
    return std::make_pair(status, json{{"ok", false}, {"error", msg}});
  };
  // Either size being over the limit is enough for 413; without a declared length the received
  // text alone decides.
  if ((declared_length && *declared_length > kMaxConfigSaveBytes) || raw.size() > kMaxConfigSaveBytes)
    return fail(413, "Request too large");
  shared::JsonInputError parse_error;
  json body = shared::parse_json_input(raw, &parse_error);
  if (parse_error == shared::JsonInputError::too_deep) return fail(400, kSettingsTooDeep);
  if (body.is_discarded()) return fail(400, "Invalid JSON");
  if (!body.is_object() || body.empty()) return fail(400, "Invalid config data");
  // Kept aside because take_clear_list removes the field, and the store id loop below must still
  // tell a requested blank from an accidental one.
  json asked_clear = body.contains(kClearField) ? body[kClearField] : json::array();
  if (auto refused = take_clear_list(body); !refused.empty()) return fail(400, refused);
  // Tested again, since a body holding nothing but an empty "_clear" list has no keys left by now.
  if (body.empty()) return fail(400, "Invalid config data");

  json stored;
  try {
    // A save cannot go on without the stored settings: they supply the values behind nested masks
    // and show which store ids would be wiped.
    stored = load_config(scope);
  } catch (const std::exception& e) {
    logger()->error("config/save: could not read the stored settings: {}", e.what());
    return fail(500, clean_error(e.what()));
  }

  auto dropped = drop_masked_values(body, stored);
  if (!dropped.empty()) {
    std::string names;
    for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + n;
    logger()->warn("config/save: ignoring masked-secret round-trip for: {}", names);
  }
  // Moves the value to the key that setup_reasons looks at, but only if that one is blank in the
  // body. The masks are gone by now, so a masked token cannot be moved.
  if (body.contains("PRINTIFY_TOKEN") && blank(body, "PRINTIFY_API_KEY")) {
    body["PRINTIFY_API_KEY"] = body["PRINTIFY_TOKEN"];
    body.erase("PRINTIFY_TOKEN");
  }
  json lists = take_template_lists(body);

  // A blank store id that the request does not clear by name keeps the saved one.
  json kept = json::array();
  for (const auto& key : store_id_keys()) {
    // Passed over if the body lacks the key, brings a real value, or nothing is saved. With "77"
    // saved, a blank GELATO_STORE_ID is removed from the body and listed in kept, unless "_clear"
    // named it.
    if (!body.contains(key) || !blank(body, key) || blank(stored, key)) continue;
    if (std::find(asked_clear.begin(), asked_clear.end(), json(key)) != asked_clear.end()) continue;
    body.erase(key);
    kept.push_back(key);
  }
  if (!kept.empty()) {
    logger()->warn("config/save: kept the saved {} (a blank value without \"_clear\")", kept.dump());
    // With nothing else to save, success would suggest that the store had been cleared, so the
    // request is refused with the reason.
    if (body.empty() && lists.empty())
      return fail(400, "Not cleared: the saved " + kept[0].get<std::string>() +
                           " stays (a store is cleared only by a request that names it in \"_clear\")");
  }

  // Taken before update_config, so the backup holds the settings as they were. It applies to the
  // desktop's file only, and a failed backup does not stop the save.
  if (!scope.has_account() && stored.is_object() && !stored.empty()) {
    std::error_code ec;
    if (fs::exists(settings_file(), ec)) {
      try {
        backup_settings_file(settings_file());
      } catch (const std::exception& e) {
        logger()->debug("config/save: backup skipped: {}", e.what());
      }
    }
  }

  json updated;
  try {
    // The merge works on the settings update_config hands in, not on the copy loaded above, so
    // keys the body does not name stay as they are at that moment.
    updated = update_config(scope, [&](json& cfg) {
      if (!cfg.is_object()) cfg = json::object();
      for (auto it = body.begin(); it != body.end(); ++it) cfg[it.key()] = it.value();
    });
  } catch (const std::exception& e) {
    logger()->error("config/save: could not store the settings: {}", e.what());
    return fail(500, clean_error(e.what()));
  }

  if (!lists.empty()) {
    try {
      write_template_lists(scope, lists);
    } catch (const std::exception& e) {
      if (scope.has_account())
        logger()->error("config/save: failed to persist templates to DB: {}", e.what());
      else
        logger()->error("config/save: failed to write template files: {}", e.what());
    }
  }

  // Judged by the merged settings, so a save that brings only the missing half of the Shopify
  // credentials completes them. A failed stamp is logged and leaves the answer as it is.
  if (scope.has_account() && _has_shopify(updated)) {
    try {
      if (!shared::db::mark_setup_complete(scope.key)) logger()->debug("config/save: setup stamp not written");
    } catch (const std::exception& e) {
      logger()->debug("config/save: setup stamp failed: {}", e.what());
    }
  }

  // Each save above has rewritten the worker's snapshot (keep_worker_snapshots_current).
  json answer = {{"ok", true}, {"configured", is_configured(updated)}};
  if (!kept.empty()) answer["kept"] = kept;
  if (!answer["configured"].get<bool>()) {
    // If the settings cannot be read again, the reasons are worked out from the merged copy, so
    // the answer to a finished save still goes out.
    json fresh = updated;
    try {
      fresh = load_config(scope);
    } catch (const std::exception&) {
    }
    answer["reasons"] = setup_reasons(scope, fresh);
  }
  return {200, answer};
}

// ---- export and import ----

ordered_json build_settings_export(const json& cfg_in, const WorkerTemplates& templates, const std::string& exported_by,
                                   bool include_secrets) {
  json cfg = cfg_in.is_object() ? cfg_in : json::object();
  for (const auto& k : reserved_keys()) cfg.erase(k);
  for (const auto& [alias, target] : alias_keys()) cfg.erase(alias);
  for (const auto& k : metadata_keys()) cfg.erase(k);
  // Masking happens before the template lists are added, so those are exported as they are.
  if (!include_secrets) cfg = mask_secrets(cfg);
  // A list that could not be had as an array is exported as an empty one, so the file has the
  // three keys in every case.
  cfg["templates"] = templates.gelato.is_array() ? templates.gelato : json::array();
  cfg["printful_templates"] = templates.printful.is_array() ? templates.printful : json::array();
  cfg["printify_templates"] = templates.printify.is_array() ? templates.printify : json::array();

  // The ordered type keeps the order of insertion: the file starts with the export's own fields,
  // and the settings follow sorted by key.
  ordered_json out = ordered_json::object();
  out["_exported_at"] = utc_iso_now();
  auto by = ops::trim(exported_by);
  if (!by.empty()) out["_exported_by"] = by;
  out["_app_version"] = APP_VERSION;
  std::vector<std::string> keys;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());  // byte order of UTF-8 = code-point order
  for (const auto& k : keys) out[k] = cfg[k];
  return out;
}

// Works on the parsed file in a fixed order: lists and metadata out, aliases resolved, reserved
// keys and masks removed, changes noted, then stored. Exceptions from these steps end in the catch
// at the bottom, which logs them and answers 500.
std::pair<int, json> import_settings(const AccountScope& scope, bool file_present, const std::string& content,
                                     const std::string& filename) {
  auto fail = [](int status, const std::string& msg) {
    return std::make_pair(status, json{{"ok", false}, {"error", msg}});
  };
  if (!file_present) return fail(400, "No file uploaded");
  try {
    // Text that the sanitizer would alter is not valid UTF-8.
    if (ops::utf8_sanitize(content) != content) throw std::runtime_error("File is not valid UTF-8 text");
    if (content.size() > kMaxSettingsImportBytes) return fail(413, "Request too large");
    // Measured on the raw text, before a deeply nested value is built in memory.
    if (shared::json_nesting_depth(content) > shared::kMaxJsonDepth) return fail(400, kSettingsTooDeep);
    json data;
    try {
      data = json::parse(content);
    } catch (const json::parse_error& e) {
      std::string what = e.what();
      // The library's messages start with an identifier in brackets; the cut after "] " leaves the
      // part that says what is wrong and where.
      auto pos = what.find("] ");
      return fail(400, "Invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
    }
    if (!data.is_object()) return fail(400, "File must be a JSON object");

    json stored = load_config(scope);
    if (!stored.is_object()) stored = json::object();

    json lists = take_template_lists(data);
    for (const auto& k : metadata_keys()) data.erase(k);
    for (const auto& [alias, target] : alias_keys()) {
      auto it = data.find(alias);
      if (it == data.end()) continue;
      json value = *it;
      data.erase(it);
      // A PRINTFUL_API_KEY in the file becomes PRINTFUL_TOKEN if neither the file nor the store
      // has one. Otherwise the alias is dropped, and the existing token stays.
      if (!ops::trim(ops::value_text(value)).empty() && blank(data, target) && blank(stored, target))
        data[target] = value;
    }
    for (const auto& k : reserved_keys()) data.erase(k);
    // Makes an export with masked secrets importable: the masks fall away and the stored secrets
    // remain.
    drop_masked_values(data, stored);
    if (data.empty() && lists.empty()) return fail(400, "File contains no importable fields");

    // Collected before update_config, while stored still holds the old values. Only the names of
    // the keys are reported, never their contents.
    json changed = json::array();
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (!is_reported_key(it.key())) continue;
      if (!stored.contains(it.key()) || stored[it.key()] != it.value()) changed.push_back(it.key());
    }

    auto fname = ops::trim(filename);
    update_config(scope, [&](json& cfg) {
      if (!cfg.is_object()) cfg = json::object();
      for (auto it = data.begin(); it != data.end(); ++it) cfg[it.key()] = it.value();
      // Comes after the reserved keys were stripped from the data, so the name is taken from the
      // form and not from the file's contents.
      if (!fname.empty()) cfg["voice_config_filename"] = fname;
    });
    write_template_lists(scope, lists);

    // Template keys count like settings: three settings and one list give a count of 4, and the
    // counts object holds the length of that list.
    json updated = json::array();
    for (auto it = data.begin(); it != data.end(); ++it) updated.push_back(it.key());
    json counts = json::object();
    for (const auto& k : template_keys()) {
      if (!lists.contains(k)) continue;
      updated.push_back(k);
      counts[k] = lists[k].size();
    }
    return {
        200,
        {{"ok", true}, {"updated", updated}, {"count", updated.size()}, {"templates", counts}, {"changed", changed}}};
  } catch (const std::exception& e) {
    logger()->error("Config import failed: {}", e.what());
    return fail(500, clean_error(e.what()));
  }
}

// ---- starter packs ----

bool is_valid_pack_id(const std::string& id) {
  // Allows up to 41 lower-case letters, digits and dashes, with no dash in front. The id becomes a
  // file name in fetch_starter_pack, so "../x" has to fail here: it could lead out of the folder.
  if (id.empty() || id.size() > 41) return false;
  auto ok = [](char c, bool first) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-'); };
  for (size_t i = 0; i < id.size(); ++i)
    if (!ok(id[i], i == 0)) return false;
  return true;
}

json list_starter_packs(const fs::path& dir) {
  json packs = json::array();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return packs;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // A directory is listed in no particular order; sorting gives the same list each time.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto id = f.stem().string();
    // A file whose name is no valid id is left out, since fetch_starter_pack would refuse it.
    // Unreadable or malformed packs are skipped below, so one bad file does not empty the list.
    if (!is_valid_pack_id(id)) continue;
    auto text = shared::read_text_file(f);
    if (!text) continue;
    // With exceptions switched off, the parser returns a discarded value for bad text.
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    // The fallback serves for a missing field and for a blank one: a pack without a "_version" is
    // listed as "1.0", one without a name under its id.
    auto field = [&](const char* key, const std::string& fallback) {
      auto v = j.contains(key) ? ops::value_text(j[key]) : "";
      return v.empty() ? fallback : v;
    };
    packs.push_back({{"id", id},
                     {"name", field("_starter_pack", id)},
                     {"description", field("_description", "")},
                     {"version", field("_version", "1.0")},
                     {"artwork_type", field("artwork_type", "")}});
  }
  return packs;
}

std::pair<int, json> fetch_starter_pack(const fs::path& dir, const std::string& id) {
  auto fail = [](int status, const std::string& msg) {
    return std::make_pair(status, json{{"ok", false}, {"error", msg}});
  };
  // Has to come before the path is built from the id.
  if (!is_valid_pack_id(id)) return fail(400, "Invalid pack id");
  auto path = dir / (id + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(404, "Pack not found");
  auto text = shared::read_text_file(path);
  if (!text) return fail(500, clean_error("Could not read pack file"));
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail(500, clean_error("Pack file is not valid JSON"));
  return {200, j};
}

// ---- routes ----

void register_config_routes(Router& router) {
  // save_settings_request relies on each save rewriting the worker's snapshot, so this is set up
  // before a save route exists.
  keep_worker_snapshots_current();
  RouteOptions settings_save;
  settings_save.max_body = kMaxConfigSaveBytes;
  settings_save.too_deep_error = kSettingsTooDeep;
  // Starts as a copy, so the import keeps the same answer for JSON nested too deeply and differs
  // only in its size limit.
  RouteOptions settings_import = settings_save;
  // The import file arrives in a multipart form: room for the form around the file.
  settings_import.max_body = kMaxSettingsImportBytes + 64 * 1024;
  router.post(
      "/api/config/save", csrf_protect([](Request& req, Response& res) {
        std::optional<size_t> declared;
        // A length that is missing, unreadable or negative counts as not declared; cast to size_t,
        // a negative one would turn into a huge number.
        if (auto n = shared::parse_int(req.header("Content-Length")); n && *n >= 0) declared = static_cast<size_t>(*n);
        auto [status, answer] = save_settings_request(req.scope(), req.body(), declared);
        // Called after the save, so the rest of this request does not go on with the settings from
        // before it.
        req.invalidate_config();
        res.json(answer, status);
      }),
      settings_save);
  router.post("/api/setup/complete", csrf_protect([](Request& req, Response& res) {
                try {
                  update_config(req.scope(), [](json& cfg) {
                    if (!cfg.is_object()) cfg = json::object();
                    cfg["setup_wizard_complete"] = true;
                  });
                  req.invalidate_config();
                  res.json({{"ok", true}});
                } catch (const std::exception& e) {
                  logger()->error("setup/complete failed: {}", e.what());
                  res.error(clean_error(e.what()), 500);
                }
              }));
  router.get("/api/voice-config/download", [](Request& req, Response& res) {
    try {
      // Secrets leave in clear only when the signed-in user confirmed it.
      bool include_secrets = shared::str_to_bool(req.query("include_secrets"));
      auto file = build_settings_export(load_config(req.scope()), read_template_lists(req.scope()),
                                        req.session().get_string("user_email"), include_secrets);
      // Invalid UTF-8 in a stored value is written as a replacement character; by default dump
      // would throw and the export would fail.
      res.bytes(file.dump(2, ' ', false, ordered_json::error_handler_t::replace), "application/json");
      res.header("Content-Disposition", "attachment; filename=tovrane-config.json");
    } catch (const std::exception& e) {
      logger()->error("Config export failed: {}", e.what());
      res.error(clean_error(e.what()), 500);
    }
  });
  router.post(
      "/api/voice-config/upload", csrf_protect([](Request& req, Response& res) {
        const auto* f = req.file("file");
        // Without an uploaded file f is null; import_settings then gets an empty text together
        // with the flag and answers 400.
        auto [status, answer] = import_settings(req.scope(), f != nullptr, f ? f->content : "", req.form("filename"));
        req.invalidate_config();
        res.json(answer, status);
      }),
      settings_import);
  router.get("/api/starter-packs", [](Request&, Response& res) {
    res.json({{"ok", true}, {"packs", list_starter_packs(shared::get_app_dir() / "starter_packs")}});
  });
  router.get("/api/starter-packs/<pack_id>", [](Request& req, Response& res) {
    auto [status, answer] = fetch_starter_pack(shared::get_app_dir() / "starter_packs", req.param("pack_id"));
    res.json(answer, status);
  });
}

}  // namespace tovrane::panel
