/*
 * Loads, saves, masks and judges the application's settings, per account or for the shared scope
 * whose key is empty. An account's settings go to the database as one object. The shared scope
 * merges a JSON file, a credential store and environment variables on load, and a save takes that
 * merge apart again, so load_config and save_locked must change together. Saves of one scope run
 * one at a time under its own mutex, and the saved hook runs after that mutex is released. The two
 * routes at the end report from the loaded settings whether the setup is complete.
 */
#include "web/settings_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "web/app_log.h"
#include "web/router.h"
#include "web/text_util.h"
#include "shared/db.h"
#include "shared/disk_reserve.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

#ifdef TOVRANE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace tovrane::web {

namespace {

using json = nlohmann::json;

constexpr const char* kConfigFile = "tovrane_config.json";
// Compared with a lower-cased address, so this text must stay in lower case to match.
constexpr const char* kRetiredOAuthBridgeHost = "tovrane-oauth-bridge.up.railway.app";

using text::trim;

using shared::text::lower;
using shared::text::upper;

// ---- credential stores ----

class UnusableStore : public CredentialStore {
 public:
  // Callers ask usable() before they read or write secrets; with false, load_config skips the
  // store and save_locked leaves the secrets in the settings file.
  bool usable() const override { return false; }
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
  bool set(const std::string&, const std::string&) override { return false; }
  bool erase(const std::string&) override { return false; }
};

// Keeps secrets for the life of the process. Built with usable false it refuses writes and stays
// empty, so it can stand for a store that is not available.
class MemoryStore : public CredentialStore {
 public:
  explicit MemoryStore(bool usable) : usable_(usable) {}
  bool usable() const override { return usable_; }
  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool set(const std::string& key, const std::string& value) override {
    if (!usable_) return false;
    std::lock_guard<std::mutex> lock(mu_);
    values_[key] = value;
    return true;
  }
  bool erase(const std::string& key) override {
    if (!usable_) return false;
    std::lock_guard<std::mutex> lock(mu_);
    values_.erase(key);
    return true;
  }

 private:
  bool usable_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> values_;
};

#ifdef TOVRANE_HAVE_LIBSECRET
const SecretSchema* secret_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups go by the service and username attributes alone,
  // so an entry with the same two attributes is found even if it was stored under another schema
  // name.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The Secret Service of the desktop session (service "tovrane", the key as user name).
// Settings are read on every request, so answers are remembered: this process is the only
// writer of its entries, and every write goes through here.
class SecretServiceStore : public CredentialStore {
 public:
  bool usable() const override { return true; }
  std::optional<std::string> get(const std::string& key) override {
    {
      // The lock covers the cache alone and is released before the blocking call below, so a slow
      // keyring does not hold up reads of keys already remembered.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) return it->second;
    }
    GError* err = nullptr;
    gchar* value = secret_password_lookup_sync(secret_schema(), nullptr, &err, "service", "tovrane", "username",
                                               key.c_str(), nullptr);
    if (err) {
      g_error_free(err);
      return std::nullopt;  // not remembered: the next read asks again
    }
    std::optional<std::string> out;
    if (value) {
      out = std::string(value);
      secret_password_free(value);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A missing entry is remembered too, as an empty optional. Without that, each unset secret
    // would cost a call to the service on each load.
    cache_[key] = out;
    return out;
  }
  bool set(const std::string& key, const std::string& value) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      // Saving settings passes each secret in them through here, so an unchanged value returns
      // early and costs no write to the keyring.
      if (it != cache_.end() && it->second == value) return true;
      // Forgotten before the write: if the store call fails, the next read asks the service
      // instead of answering with a value that may no longer hold.
      cache_.erase(key);
    }
    GError* err = nullptr;
    auto label = "Password for '" + key + "' on 'tovrane'";
    gboolean ok = secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &err, "service", "tovrane", "username", key.c_str(), nullptr);
    if (err) {
      g_error_free(err);
      return false;
    }
    if (ok) {
      std::lock_guard<std::mutex> lock(mu_);
      cache_[key] = value;
    }
    return ok;
  }
  bool erase(const std::string& key) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = cache_.find(key);
      // A remembered empty optional means the entry is known to be absent, so there is nothing to
      // clear. A key not in the cache still goes to the service.
      if (it != cache_.end() && !it->second) return true;
      cache_.erase(key);
    }
    GError* err = nullptr;
    secret_password_clear_sync(secret_schema(), nullptr, &err, "service", "tovrane", "username", key.c_str(), nullptr);
    if (err) {
      g_error_free(err);
      return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Records the absence rather than dropping the key, so the next get or erase is answered
    // without the service.
    cache_[key] = std::nullopt;
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> cache_;
};

// A Secret Service is reachable only on a desktop session bus; probe it once.
bool secret_service_reachable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  if (!service) return false;
  g_object_unref(service);
  // A lookup proves the service answers (a locked or absent keyring fails here).
  err = nullptr;
  gchar* value = secret_password_lookup_sync(secret_schema(), nullptr, &err, "service", "tovrane", "username",
                                             "__probe__", nullptr);
  // Finding no value is a good answer here; what counts as failure is an error from the lookup.
  if (value) secret_password_free(value);
  if (err) {
    g_error_free(err);
    return false;
  }
  return true;
}
#endif

// Guards the choice and replacement of the store, not its use: each store does its own locking.
std::mutex g_store_mu;
std::shared_ptr<CredentialStore> g_store;

// One save lock per scope: concurrent updates of one account's settings keep each
// other's keys.
std::mutex& save_lock(const AccountScope& scope) {
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> lock(table_mu);
  // The map holds pointers, so a mutex stays at its address when the table grows, and entries are
  // never removed. That is why the reference remains valid after table_mu is released.
  auto& m = locks[scope.key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

fs::path config_path() { return shared::get_app_dir() / kConfigFile; }

// Blanks OAUTH_BRIDGE_URL when it contains the retired host, in any letter case and with any path.
// It runs on load and on save, so such an address neither reaches callers nor is written back.
json scrub(json cfg) {
  auto it = cfg.find("OAUTH_BRIDGE_URL");
  if (it != cfg.end() && it->is_string() &&
      lower(it->get<std::string>()).find(kRetiredOAuthBridgeHost) != std::string::npos) {
    *it = "";
  }
  return cfg;
}

bool is_blank(const json& cfg, const std::string& key) { return cfg_text(cfg, key).empty(); }

std::string env_value(const std::string& name) { return shared::env_or(name.c_str()); }

// Searched for in an upper-cased name, so each part must be written in upper case.
const std::set<std::string>& secret_name_parts() {
  static const std::set<std::string> parts = {"TOKEN",      "SECRET",      "PASSWORD",    "API_KEY",
                                              "APP_KEY",    "WEBHOOK_URL", "BILLING_KEY", "CLIENT_KEY",
                                              "ACCESS_KEY", "PRIVATE_KEY", "AUTH_KEY",    "SIGNING_KEY"};
  return parts;
}

// Walks nested objects and changes the value in place. Each key is judged by its own name: a
// string under a secret-like key is masked at whatever depth of nested objects it sits.
void mask_into(json& value, bool parent_secret) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool secret = is_secret_like_key(it.key());
      if (it->is_string() && (secret || parent_secret)) {
        *it = mask_value(it->get<std::string>());
      } else {
        mask_into(*it, false);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- scope

std::string AccountScope::fingerprint() const {
  // The empty result is what makes the path functions below leave out the users folder for the
  // shared scope.
  if (key.empty()) return "";
  // The first 16 hex digits, or 64 bits, of the hash name the account's folder. The key itself
  // does not appear in the path, and characters in it that a path could not hold do no harm.
  // Changing the length or the hash would leave existing folders unfound.
  return shared::sha256_hex(key).substr(0, 16);
}

// With fingerprint F, base "archive" and sub "master" this gives archive/users/F/master; for the
// shared scope it gives archive/master. The folder is only named here, not created.
fs::path AccountScope::scoped_dir(const fs::path& base, const std::string& sub) const {
  auto fp = fingerprint();
  fs::path out = base;
  if (!fp.empty()) out = out / "users" / fp;
  if (!sub.empty()) out /= sub;
  return out;
}

fs::path AccountScope::incoming_dir() const { return scoped_dir(shared::get_app_dir() / "incoming"); }
fs::path AccountScope::archive_master_dir() const { return scoped_dir(shared::get_app_dir() / "archive", "master"); }
fs::path AccountScope::batch_hold_dir() const { return scoped_dir(shared::get_app_dir() / "batch_hold"); }

// The users folder goes beside the file, not at the top of the application folder: a relative
// state/x.json becomes state/users/F/x.json under the application folder. An absolute path keeps
// its own parent in the same way.
fs::path AccountScope::state_file(const fs::path& file) const {
  fs::path full = file.is_absolute() ? file : shared::get_app_dir() / file;
  auto fp = fingerprint();
  if (fp.empty()) return full;
  return full.parent_path() / "users" / fp / full.filename();
}

std::string _user_fingerprint(const AccountScope& scope) { return scope.fingerprint(); }
fs::path _scoped_dir(const AccountScope& scope, const fs::path& base, const std::string& sub) {
  return scope.scoped_dir(base, sub);
}
fs::path _user_incoming_dir(const AccountScope& scope) { return scope.incoming_dir(); }
fs::path _user_archive_master_dir(const AccountScope& scope) { return scope.archive_master_dir(); }
fs::path _user_batch_hold_dir(const AccountScope& scope) { return scope.batch_hold_dir(); }
fs::path _user_state_file(const AccountScope& scope, const fs::path& file) { return scope.state_file(file); }
std::optional<std::string> _config_storage_key(const AccountScope& scope) {
  if (scope.key.empty()) return std::nullopt;
  return scope.key;
}

// ---------------------------------------------------------------- credential store

CredentialStore& credential_store() {
  std::lock_guard<std::mutex> lock(g_store_mu);
  // The choice is made on first use, under the lock, so concurrent first callers wait for one
  // probe. The result then stays for the process unless it is replaced.
  if (!g_store) {
#ifdef TOVRANE_HAVE_LIBSECRET
    if (secret_service_reachable()) {
      g_store = std::make_shared<SecretServiceStore>();
    } else {
      g_store = std::make_shared<UnusableStore>();
    }
#else
    g_store = std::make_shared<UnusableStore>();
#endif
  }
  return *g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  // A null store makes the next credential_store() call choose again. That function hands out a
  // plain reference, so the old store must have no user left when the last share of it goes.
  g_store = std::move(store);
}

std::shared_ptr<CredentialStore> make_memory_credential_store(bool usable) {
  return std::make_shared<MemoryStore>(usable);
}

// ---------------------------------------------------------------- key catalogue

const std::vector<std::string>& sensitive_keys() {
  // These names decide what load_config looks up in the credential store and what save_locked
  // moves into it. A key added here leaves the settings file at the next save that the store
  // accepts; a key taken out is no longer read back from the store.
  static const std::vector<std::string> keys = {
      "B2_APP_KEY",           "FAA_API_KEY",          "SPOD_API_KEY",          "TPOP_API_KEY",
      "SHINEON_TOKEN",        "GELATO_API_KEY",       "PRINTFUL_TOKEN",        "LULU_CLIENT_KEY",
      "PRODIGI_API_KEY",      "CONTRADO_API_KEY",     "PRINTFUL_API_KEY",      "PRINTIFY_API_KEY",
      "R2_ACCESS_KEY_ID",     "ANTHROPIC_API_KEY",    "CUSTOMCAT_API_KEY",     "ETSY_ACCESS_TOKEN",
      "TWILIO_AUTH_TOKEN",    "B2_APPLICATION_KEY",   "DROPBOX_APP_SECRET",    "FOURTHWALL_API_KEY",
      "PRINTROVE_API_TOKEN",  "WOO_CONSUMER_SECRET",  "GDRIVE_CLIENT_SECRET",  "GDRIVE_REFRESH_TOKEN",
      "R2_SECRET_ACCESS_KEY", "SHOPIFY_ACCESS_TOKEN", "DROPBOX_REFRESH_TOKEN", "SCALABLEPRESS_API_KEY",
      "SHOPIFY_CLIENT_SECRET", "ETSY_SHARED_SECRET"};
  return keys;
}

const std::vector<std::string>& env_override_keys() {
  // For the shared scope a non-empty variable of one of these names wins over the stored value on
  // load. save_locked walks the same list to keep that value out of the file, so both must use one
  // list.
  static const std::vector<std::string> keys = {"ANTHROPIC_API_KEY",
                                                "SHOPIFY_STORE",
                                                "SHOPIFY_ACCESS_TOKEN",
                                                "SHOPIFY_CLIENT_ID",
                                                "SHOPIFY_CLIENT_SECRET",
                                                "GELATO_API_KEY",
                                                "GELATO_STORE_ID",
                                                "PRINTFUL_API_KEY",
                                                "PRINTFUL_TOKEN",
                                                "PRINTFUL_STORE_ID",
                                                "PRINTIFY_API_KEY",
                                                "PRINTIFY_SHOP_ID",
                                                "PRODIGI_API_KEY",
                                                "B2_KEY_ID",
                                                "B2_APP_KEY",
                                                "B2_BUCKET_ID",
                                                "B2_BUCKET_NAME",
                                                "B2_ENDPOINT",
                                                "B2_APPLICATION_KEY_ID",
                                                "B2_APPLICATION_KEY",
                                                "FRED_API_KEY",
                                                "EIA_API_KEY"};
  return keys;
}

bool is_sensitive_key(const std::string& key) {
  const auto& keys = sensitive_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_secret_like_key(const std::string& key) {
  // The catalogue is matched exactly as written; the tests after it use the upper-cased name, so a
  // key in lower case can still count as secret.
  if (is_sensitive_key(key)) return true;
  auto u = upper(key);
  if (u == "TOKEN" || u == "APP_PASSWORD") return true;
  // Whatever a setting's name, these endings mark a credential (FTP_PASS, WEBDAV_PASS, ...);
  // the one setting that only names a key of the model's reply is no credential.
  if (u == "ANALYSIS_CLASSIFICATION_KEY") return false;
  for (const char* suffix : {"_PASS", "_PASSWORD", "_SECRET", "_TOKEN", "_KEY"}) {
    const std::string_view end(suffix);
    // The name must be longer than the ending: FTP_PASS has 8 characters, its last 5 are "_PASS",
    // so it matches, while a bare "_PASS" does not match here.
    if (u.size() > end.size() && std::string_view(u).substr(u.size() - end.size()) == end) return true;
  }
  // These parts may stand anywhere in the name, which catches what the endings miss, such as
  // MY_WEBHOOK_URL_2.
  for (const auto& part : secret_name_parts()) {
    if (u.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string mask_value(const std::string& value) {
  if (value.empty()) return "";
  // A short value shows nothing, as four visible characters would be half of it or more. From 9
  // characters on, the last four are shown: "abcdefgh1234" becomes "...1234".
  if (value.size() <= 8) return "****";
  return "..." + value.substr(value.size() - 4);
}

json mask_secrets(const json& cfg) {
  // Works on a copy, so the caller's settings keep their real values. The masked copy is for
  // display: saving it would store the masks as the secrets.
  json out = cfg;
  mask_into(out, false);
  return out;
}

// Gives a setting as trimmed text whatever its JSON type. Missing, null and whitespace-only values
// become "", which is_blank takes as not set. A stored false gives "False" and 0 gives "0", so
// both count as set.
std::string cfg_text(const json& cfg, const std::string& key) {
  if (!cfg.is_object()) return "";
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return "";
  if (it->is_string()) return trim(it->get<std::string>());
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return trim(it->dump());
  return trim(it->dump());
}

// ---------------------------------------------------------------- load and save

json load_config(const AccountScope& scope) {
  // An account's settings come from its database record alone: neither the environment nor this
  // machine's credential store is mixed in.
  if (scope.has_account()) return scrub(shared::db::load_user_config(scope.key));

  json cfg = shared::read_json(config_path(), json::object());
  if (!cfg.is_object()) cfg = json::object();
  auto& store = credential_store();
  if (store.usable()) {
    for (const auto& key : sensitive_keys()) {
      auto it = cfg.find(key);
      // A null or empty string counts as missing, so the store fills it in. A secret that has text
      // in the file wins over the one in the store.
      bool missing = it == cfg.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
      if (!missing) continue;
      try {
        // An exception for one key leaves just that key unset; the loop goes on with the others.
        auto value = store.get(key);
        if (value && !value->empty()) cfg[key] = *value;
      } catch (const std::exception&) {
      }
    }
  }
  // Comes after the file and the store, so that the environment has the last word over both.
  for (const auto& key : env_override_keys()) {
    auto value = env_value(key);
    if (!value.empty()) cfg[key] = value;
  }
  // PRINTIFY_TOKEN stands in only while PRINTIFY_API_KEY is blank. It is checked after the
  // overrides, so an API key from the environment is not replaced by the token.
  if (!cfg_text(cfg, "PRINTIFY_TOKEN").empty() && cfg_text(cfg, "PRINTIFY_API_KEY").empty()) {
    cfg["PRINTIFY_API_KEY"] = cfg["PRINTIFY_TOKEN"];
  }
  return scrub(std::move(cfg));
}

namespace {

// The caller holds save_lock(scope). For the shared scope the order matters: values from the
// environment are taken out first, then secrets go to the store, and what is left is written to
// the file.
void save_locked(const AccountScope& scope, const json& data) {
  json copy = scrub(data.is_object() ? data : json::object());
  if (scope.has_account()) {
    // Throwing keeps a failed save from looking like a success: save_config and update_config then
    // leave before they call the saved hook.
    if (!shared::db::save_user_config(scope.key, copy)) {
      throw shared::db::DbError("the account's settings could not be saved");
    }
    return;
  }

  // Values a load took from the environment overrides are not the user's settings: keep
  // what was stored for them (or nothing).
  json previous = shared::read_json(config_path(), json::object());
  if (!previous.is_object()) previous = json::object();
  for (const auto& key : env_override_keys()) {
    auto env = env_value(key);
    if (env.empty()) continue;
    auto it = copy.find(key);
    // Only a value equal to the variable is taken as coming from it. With "A" in the file and "B"
    // in the environment, a load gives "B" and saving it unchanged writes "A" back; if the user
    // enters "C", "C" is saved.
    if (it == copy.end() || !it->is_string() || it->get<std::string>() != env) continue;
    auto prev = previous.find(key);
    if (prev != previous.end()) {
      *it = *prev;
    } else {
      // The file held nothing for this key, so nothing is written. Since the key is now absent,
      // the loop below also leaves alone whatever the credential store holds for it.
      copy.erase(it);
    }
  }

  auto& store = credential_store();
  bool secrets_in_file = false;
  for (const auto& key : sensitive_keys()) {
    auto it = copy.find(key);
    // Absent and empty differ: an absent key leaves the stored secret as it is, an empty or null
    // one erases it.
    if (it == copy.end()) continue;
    bool cleared = it->is_null() || (it->is_string() && it->get<std::string>().empty());
    if (store.usable()) {
      try {
        if (cleared) {
          // A secret the user cleared stays cleared.
          store.erase(key);
          continue;
        }
        // The secret leaves the file copy only after the store has confirmed it. If set() returns
        // false or throws, the value stays in the copy and is written to the file, so it is not
        // lost.
        if (it->is_string() && store.set(key, it->get<std::string>())) {
          copy.erase(it);
          continue;
        }
      } catch (const std::exception&) {
      }
    }
    // Reached when the store did not take the key, either because it is not usable or because a
    // call failed. A cleared value is no secret and calls for no warning.
    if (!cleared) secrets_in_file = true;
  }
  auto path = config_path();
  shared::write_json_atomic(path, copy);
  // The settings file may hold secrets: readable by its owner only.
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  if (secrets_in_file) {
    // One warning for the whole process, however many saves follow.
    static std::once_flag warned;
    std::call_once(warned, [] {
      logger()->warn(
          "OS credential store unavailable - secrets are kept in tovrane_config.json (readable by this user only)");
    });
  }
}

std::mutex g_saved_hook_mu;
std::function<void(const AccountScope&)> g_saved_hook;

// Tells the hook that the scope's settings changed; its failures are its own.
void settings_saved(const AccountScope& scope) {
  std::function<void(const AccountScope&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_saved_hook_mu);
    // Copied under the lock and called outside it, so a hook may itself replace the hook without a
    // deadlock.
    hook = g_saved_hook;
  }
  if (!hook) return;
  try {
    hook(scope);
  } catch (const std::exception& e) {
    logger()->warn("After a settings save: {}", e.what());
  }
}

}  // namespace

void set_settings_saved_hook(std::function<void(const AccountScope&)> hook) {
  std::lock_guard<std::mutex> lock(g_saved_hook_mu);
  // An empty function removes the hook; settings_saved then returns early.
  g_saved_hook = std::move(hook);
}

void save_config(const AccountScope& scope, const json& data) {
  {
    // Released before the hook runs, because the hook may want to save the same scope and
    // std::mutex cannot be taken twice by one thread. Such a save calls the hook again.
    std::lock_guard<std::mutex> lock(save_lock(scope));
    save_locked(scope, data);
  }
  settings_saved(scope);
}

// Holds the scope's lock from the read to the write. If one request sets key A and another key B
// at the same time, the second loads what the first saved and both remain. The change function
// must not call save_config or update_config for the same scope, which would wait on this lock
// forever. If it throws, nothing is saved and the hook is not called.
json update_config(const AccountScope& scope, const std::function<void(json&)>& change) {
  json cfg;
  {
    std::lock_guard<std::mutex> lock(save_lock(scope));
    cfg = load_config(scope);
    change(cfg);
    save_locked(scope, cfg);
  }
  settings_saved(scope);
  // These are the merged settings as changed, secrets and environment values included, not the
  // reduced form written to the file.
  return cfg;
}

bool _has_shopify(const json& cfg) {
  if (is_blank(cfg, "SHOPIFY_STORE")) return false;
  // The store name is needed either way; after it, an access token alone is enough, or else the
  // client id and secret together.
  if (!is_blank(cfg, "SHOPIFY_ACCESS_TOKEN")) return true;
  return !is_blank(cfg, "SHOPIFY_CLIENT_ID") && !is_blank(cfg, "SHOPIFY_CLIENT_SECRET");
}

bool _has_any_storage_backend(const json& cfg) {
  static const std::vector<std::vector<std::string>> sets = {
      {"B2_KEY_ID", "B2_APP_KEY", "B2_BUCKET_NAME", "B2_BUCKET_ID", "B2_ENDPOINT"},
      {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY", "R2_BUCKET_NAME", "R2_ACCOUNT_ID"},
      {"DROPBOX_APP_KEY", "DROPBOX_APP_SECRET", "DROPBOX_REFRESH_TOKEN"},
      {"GDRIVE_CLIENT_ID", "GDRIVE_CLIENT_SECRET", "GDRIVE_REFRESH_TOKEN"},
  };
  for (const auto& set : sets) {
    // A backend counts only when its whole set is filled in: four of the five B2 fields are not
    // enough, and fields of different backends do not add up.
    if (std::all_of(set.begin(), set.end(), [&](const std::string& k) { return !is_blank(cfg, k); })) return true;
  }
  return false;
}

namespace {

bool pair_complete(const json& cfg, const char* a, const char* b) { return !is_blank(cfg, a) && !is_blank(cfg, b); }

bool has_pod_pair(const json& cfg) {
  return pair_complete(cfg, "GELATO_API_KEY", "GELATO_STORE_ID") ||
         pair_complete(cfg, "PRINTFUL_TOKEN", "PRINTFUL_STORE_ID") ||
         pair_complete(cfg, "PRINTIFY_API_KEY", "PRINTIFY_SHOP_ID");
}

}  // namespace

bool is_configured(const json& cfg) {
  bool storage = _has_shopify(cfg) || _has_any_storage_backend(cfg);
  // Shopify is required in any case: a full B2 set with a Gelato pair is still not configured.
  // Templates are not looked at here.
  return storage && has_pod_pair(cfg) && _has_shopify(cfg);
}

bool is_configured(const AccountScope& scope) { return is_configured(load_config(scope)); }

// ---------------------------------------------------------------- routes

namespace {

// The column name serves both sources: "printful_templates" is the database column for an account
// and printful_templates.json in the application folder for the shared scope. Anything but an
// array becomes an empty list, so callers can count it directly.
json template_list(const AccountScope& scope, const std::string& column) {
  if (scope.has_account()) {
    auto list = shared::db::try_load_user_templates(scope.key, column);
    return list && list->is_array() ? *list : json::array();
  }
  auto list = shared::read_json(shared::get_app_dir() / (column + ".json"), json::array());
  return list.is_array() ? list : json::array();
}

bool entry_enabled(const json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("enabled");
  // A template is on unless "enabled" is exactly the boolean false; a missing field or a value of
  // another type leaves it on.
  return it == entry.end() || !(it->is_boolean() && !it->get<bool>());
}

void api_config_status(Request& req, Response& res) {
  bool has = false;
  try {
    has = !req.config().empty();
  } catch (const std::exception& e) {
    // Settings that cannot be read are not missing settings: the answer says which it is.
    logger()->warn("config/status: the settings cannot be read: {}", e.what());
    res.json({{"ok", false}, {"error", kSettingsUnreadable}}, 503);
    return;
  }
  json out = {{"has_config", has}};
  // A data volume below its free-space reserve refuses uploads and imports: the panel is told
  // why (the reply is only {"has_config"} while there is room). The panel polls this route:
  // the volume is asked at most once a second.
  shared::VolumeSpace space;
  try {
    space = shared::data_volume_space();
  } catch (const std::exception& e) {
    logger()->debug("Cannot ask the data volume for its free space: {}", e.what());
  }
  // The key is added only below the reserve, so its presence is itself the signal.
  if (space.below_reserve()) out["disk"] = {{"below_reserve", true}, {"message", shared::below_reserve_text(space)}};
  res.json(out);
}

// Reports flags, counts and reasons; no setting's value is put in the reply. It uses the same
// checks as is_configured, so the reasons for missing credentials agree with the verdict.
void api_config_diagnose(Request& req, Response& res) {
  const auto& scope = req.scope();
  const json& cfg = req.config();
  json out;
  out["ok"] = true;
  out["is_configured"] = is_configured(cfg);
  out["user_key_present"] = scope.has_account();
  out["template_source"] = scope.has_account() ? "postgres_per_user" : "disk_files";
  bool token = !is_blank(cfg, "SHOPIFY_ACCESS_TOKEN");
  bool cid = !is_blank(cfg, "SHOPIFY_CLIENT_ID");
  bool csec = !is_blank(cfg, "SHOPIFY_CLIENT_SECRET");
  // path_used looks at the credentials alone, with the token first. It can therefore name a path
  // while has_shopify_storage is false, which happens when the store name is blank.
  out["shopify"] = {{"store_set", !is_blank(cfg, "SHOPIFY_STORE")},
                    {"legacy_token_set", token},
                    {"client_id_set", cid},
                    {"client_secret_set", csec},
                    {"path_used", token           ? "legacy_token"
                                  : (cid && csec) ? "client_credentials"
                                                  : "none"},
                    {"has_shopify_storage", _has_shopify(cfg)}};
  static const std::vector<std::string> b2_keys = {"B2_KEY_ID", "B2_APP_KEY", "B2_BUCKET_NAME", "B2_BUCKET_ID",
                                                   "B2_ENDPOINT"};
  out["b2"] = {{"has_all_5_fields",
                std::all_of(b2_keys.begin(), b2_keys.end(), [&](const std::string& k) { return !is_blank(cfg, k); })}};
  struct Pod {
    const char* name;
    const char* a;
    const char* b;
    const char* column;
  };
  const Pod pods[] = {{"gelato", "GELATO_API_KEY", "GELATO_STORE_ID", "templates"},
                      {"printful", "PRINTFUL_TOKEN", "PRINTFUL_STORE_ID", "printful_templates"},
                      {"printify", "PRINTIFY_API_KEY", "PRINTIFY_SHOP_ID", "printify_templates"}};
  json pod = json::object();
  std::vector<std::string> template_reasons;
  for (const auto& p : pods) {
    bool creds = pair_complete(cfg, p.a, p.b);
    // Without a complete pair the list is not loaded, so templates_total is 0 even if templates
    // exist.
    json list = creds ? template_list(scope, p.column) : json::array();
    int active = 0;
    for (const auto& entry : list) {
      if (!entry_enabled(entry)) continue;
      // A Gelato template needs its gelato_id as well to count as active. With three enabled
      // entries, one of them without an id, the total is 3 and the active count 2.
      if (std::string(p.name) == "gelato" && cfg_text(entry, "gelato_id").empty()) continue;
      ++active;
    }
    pod[p.name] = {{"enabled_and_creds", creds}, {"templates_total", list.size()}, {"templates_active", active}};
    if (creds && active == 0) {
      std::string label = p.name == std::string("gelato")     ? "Gelato enabled but 0 active templates"
                          : p.name == std::string("printful") ? "Printful enabled but 0 active templates"
                                                              : "Printify enabled but 0 active blueprints";
      template_reasons.push_back(label + " (found " + std::to_string(list.size()) + " total)");
    }
  }
  out["pod"] = pod;
  json reasons = json::array();
  // Shopify counts as storage too, so whenever this reason appears, the missing storefront is
  // listed as well.
  if (!(_has_shopify(cfg) || _has_any_storage_backend(cfg))) {
    reasons.push_back("no storage backend (need Shopify OR one of B2/R2/Dropbox/Google Drive)");
  }
  if (!has_pod_pair(cfg)) reasons.push_back("no POD credentials (Gelato, Printful, or Printify)");
  if (!_has_shopify(cfg)) reasons.push_back("no Shopify storefront configured");
  // Template reasons do not enter is_configured, so the reply can say true there and still list
  // one of these.
  for (const auto& r : template_reasons) reasons.push_back(r);
  out["failing_reasons"] = reasons;
  res.json(out);
}

}  // namespace

void register_settings_routes(Router& router) {
  router.get("/api/config/status", api_config_status);
  router.get("/api/config/diagnose", api_config_diagnose);
}

}  // namespace tovrane::web
