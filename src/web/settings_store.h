#pragma once
// The user's settings (UserConfig) and whose settings, folders and state files a piece of
// work uses.
//
// Desktop (no account key): the settings file tovrane_config.json in the data directory,
// the sensitive keys also in the OS credential store, and the environment overrides.
// Hosted (an account key): the account's settings row in PostgreSQL, and folders under
// users/<fingerprint>/. Every per-account path is resolved through AccountScope; nothing
// builds an account path by hand.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {

namespace fs = std::filesystem;

// The account a request (or a job started by one) works for. An empty key is the desktop
// case, admin-key sessions, and work outside any request.
struct AccountScope {
  std::string key;  // the account key: the session's user_id (normalised e-mail)

  bool has_account() const { return !key.empty(); }
  // First 16 lower-case hex digits of SHA-256(key); "" without an account key.
  std::string fingerprint() const;

  // base or base/sub; with an account: base/users/<fp> or base/users/<fp>/sub.
  fs::path scoped_dir(const fs::path& base, const std::string& sub = "") const;
  // The data directory's incoming/, archive/master and batch_hold/ folders for this scope.
  fs::path incoming_dir() const;
  fs::path archive_master_dir() const;
  fs::path batch_hold_dir() const;
  // A state file of the data directory (a name or a path under it) for this scope:
  // the file's folder, then users/<fp>/, then its name.
  fs::path state_file(const fs::path& file) const;

  static AccountScope desktop() { return {}; }
};

// Helpers over a scope, named after the settings they serve.
std::string _user_fingerprint(const AccountScope& scope);
fs::path _scoped_dir(const AccountScope& scope, const fs::path& base, const std::string& sub = "");
fs::path _user_incoming_dir(const AccountScope& scope);
fs::path _user_archive_master_dir(const AccountScope& scope);
fs::path _user_batch_hold_dir(const AccountScope& scope);
fs::path _user_state_file(const AccountScope& scope, const fs::path& file);
// The account key or nothing (the template stores choose row or files by it).
std::optional<std::string> _config_storage_key(const AccountScope& scope);

// ---- OS credential store ----
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual bool usable() const = 0;
  // nullopt when absent or on error.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // true when stored.
  virtual bool set(const std::string& key, const std::string& value) = 0;
  // true when removed (or absent).
  virtual bool erase(const std::string& key) = 0;
};
// The process's store: libsecret (service "tovrane", the key as user name) when a Secret
// Service answers, else an unusable store. Probed once.
CredentialStore& credential_store();
// Replaces the process's store (tests: an in-memory store); nullptr restores the default.
void set_credential_store(std::shared_ptr<CredentialStore> store);
// An in-memory store for tests.
std::shared_ptr<CredentialStore> make_memory_credential_store(bool usable = true);

// ---- Key catalogue ----
const std::vector<std::string>& sensitive_keys();     // the 30 kept in the credential store
const std::vector<std::string>& env_override_keys();  // the 22 desktop overrides
bool is_sensitive_key(const std::string& key);
// Secret-like keys, listed or not (tokens, passwords, webhook addresses, data-source keys, and
// every name ending in _PASS, _PASSWORD, _SECRET, _TOKEN or _KEY), including those nested in
// `social`: masked in pages, exports and logs.
bool is_secret_like_key(const std::string& key);
// A copy of the settings with every secret-like value masked (for pages, exports, logs).
nlohmann::json mask_secrets(const nlohmann::json& cfg);
std::string mask_value(const std::string& value);

// ---- Load and save ----
// The settings of the scope. Desktop: never throws (missing/invalid file = empty map).
// Hosted: throws shared::db::DbError when the account row cannot be read: an error is
// never an empty map.
nlohmann::json load_config(const AccountScope& scope);
// Stores the whole map. Desktop: credential store for non-empty sensitive keys, then the
// settings file (0600 when secrets stay in it); environment overrides are not written.
// Hosted: the account's row. Throws on failure (nothing is lost: the old value stays).
void save_config(const AccountScope& scope, const nlohmann::json& data);
// Load, apply a change, save, under the scope's save lock (concurrent updates keep each
// other's keys). Returns the saved map.
nlohmann::json update_config(const AccountScope& scope, const std::function<void(nlohmann::json&)>& change);

// Runs after every save of a scope's settings (save_config, update_config), outside the save
// lock, before the save returns: the control panel refreshes that scope's worker snapshot
// there, so that the worker's next drop reads what was saved (templates, copy and voice rules,
// settings), whichever route saved it. One hook per process; an empty one removes it.
void set_settings_saved_hook(std::function<void(const AccountScope&)> hook);

bool _has_shopify(const nlohmann::json& cfg);
bool _has_any_storage_backend(const nlohmann::json& cfg);
bool is_configured(const nlohmann::json& cfg);
bool is_configured(const AccountScope& scope);

// Value as trimmed text (numbers and booleans converted; null/absent = "").
std::string cfg_text(const nlohmann::json& cfg, const std::string& key);

// The answer of a route that needs the settings while they cannot be read (the account store
// does not answer): never told as if there were none.
inline constexpr const char* kSettingsUnreadable =
    "Your settings cannot be read right now (the account store does not answer). Try again in a minute.";

class Router;
// GET /api/config/status (503 with kSettingsUnreadable while the settings cannot be read) and
// /api/config/diagnose.
void register_settings_routes(Router& router);

}  // namespace tovrane::web
