#pragma once
// Storage router: uploads a file to storage that serves it at a public address and returns
// that address. Backends share one interface; "auto" walks a fixed order of the available
// backends and falls through to the next when an upload fails.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrane::shared::http {
struct Response;
}

namespace tovrane::worker {

struct StorageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Settings lookup of the router: a value of the caller's settings map when it has the key
// (even an empty one), else the worker environment of the tick, else the default; as text,
// trimmed.
class StorageSettings {
 public:
  StorageSettings();  // the worker environment only
  explicit StorageSettings(const nlohmann::json& config);
  StorageSettings(const nlohmann::json& config, std::map<std::string, std::string> env);
  std::string get(const std::string& key, const std::string& fallback = "") const;

 private:
  nlohmann::json config_;
  std::shared_ptr<const std::map<std::string, std::string>> env_;
};

struct UploadOptions {
  std::string provider;      // provider_direct: "printful" or "printify"
  bool public_only = false;  // auto order: never fall back to an address nothing outside can fetch
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string name() const = 0;
  virtual std::string label() const = 0;
  virtual bool available(const StorageSettings& cfg) const = 0;
  // Uploads the file and returns its address; throws StorageError on failure.
  virtual std::string upload(const std::filesystem::path& file, const StorageSettings& cfg, const std::string& prefix,
                             const UploadOptions& opts) = 0;
  virtual bool can_serve_public_url() const { return false; }
  virtual std::vector<std::string> config_keys() const { return {}; }
  // True when an upload with these settings gives an address that can be fetched from outside.
  virtual bool gives_public_address(const StorageSettings&) const { return true; }
  // Largest file this backend takes (0 = no limit of its own).
  virtual std::uintmax_t max_bytes() const { return 0; }
};

// Shopify Files takes only files strictly smaller than this in the automatic order.
constexpr std::uintmax_t kShopifyMaxBytes = 20971520;
// Dropbox's single-request upload limit.
constexpr std::uintmax_t kDropboxMaxBytes = 157286400;

// Registered names, sorted.
std::vector<std::string> registered_backends();
// A fresh backend of a registered name; nullptr for any other name.
std::unique_ptr<StorageBackend> make_backend(const std::string& name);
// The fixed automatic order.
const std::vector<std::string>& auto_priority();
// The automatic order for these settings: the chosen STORAGE_BACKEND first when it is a
// registered name ("pod", "auto" and unknown values keep the fixed order).
std::vector<std::string> effective_auto_order(const StorageSettings& cfg);

// Uploads a file under a prefix ("prints/"); returns its address. backend is a registered
// name or "auto". Throws StorageError (file missing, unknown backend, every backend failed).
std::string upload_file(const std::filesystem::path& file, const std::string& prefix = "",
                        const StorageSettings& cfg = StorageSettings(), const std::string& backend = "auto",
                        const UploadOptions& opts = {});

// The name of the first backend of the automatic order that is available, accepts a file of
// this size and gives a public address; empty when none does.
std::string public_backend_for(std::uintmax_t size, const StorageSettings& cfg = StorageSettings());

// {name, label, available, can_serve_public_url, config_keys} per name of the automatic order.
nlohmann::json list_backends(const StorageSettings& cfg = StorageSettings());

// Removes the local storage's copies left on their way by a process that has ended (a killed
// worker's ".<name>.part-<pid>-<n>"); a copy whose process still runs is left alone. The worker
// calls it when it starts. Returns what it removed.
std::vector<std::filesystem::path> remove_local_storage_leftovers(const StorageSettings& cfg = StorageSettings());

// Compatibility entry: upload_file(path, prefix) in the automatic order; remote_name is ignored.
std::string upload_to_storage(const std::filesystem::path& local_path, const std::string& remote_name = "",
                              const std::string& prefix = "");

// ---- helpers shared by the backends ----

// Content type guessed from the file name; "application/octet-stream" when unknown.
std::string guess_content_type(const std::filesystem::path& file);
// Object key: the prefix with one trailing "/" (empty stays empty), then the base name.
std::string object_key(const std::string& prefix, const std::string& base_name, bool collapse_slashes);
// Percent-encodes each "/"-separated segment of a key.
std::string encode_key(const std::string& key);
// The text without its trailing `c`s; without its leading and trailing ones.
std::string strip_trailing(std::string s, char c = '/');
std::string strip_both(const std::string& s, char c = '/');
// "<what> <status>: <first n characters of the reply body>" (the network error when no reply came).
std::string status_error(const std::string& what, const shared::http::Response& r, size_t n);
// Whether this build's network library speaks a scheme ("https", "sftp").
bool network_library_speaks(const std::string& scheme);
// A name of its own beside a file of the name `name` on a remote server, for a copy on its way
// (".<name>.part-<12 random hex digits>") or with another mark (".<name>.prev-..."): hidden
// where servers hide dot files, and never the name of another upload.
std::string temporary_name(const std::string& name, const std::string& mark = "part");
// Size of a file; 0 when it cannot be read.
std::uintmax_t file_size_of(const std::filesystem::path& p);

}  // namespace tovrane::worker
