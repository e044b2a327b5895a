#pragma once
// TrendCache: fetched trend data kept in a folder of JSON files, one file per key and
// parameter set, each stamped with its creation time and time-to-live. Expired entries are
// still returned (is_stale) so readers can show the last known data while a source is down.
//
// Folder: `trend_cache` under the data directory by default. In the hosted role every
// caller passes the account's folder, resolved through the account scope:
//     TrendCache cache(scope.scoped_dir(shared::get_app_dir(), "trend_cache"));
// so a "signal_batch" built from one account's store and keywords is never served to
// another. The desktop scope resolves to the shared folder.
//
// File: "<key with / and \ as _>_<params hash>.json" holding {key, category, data,
// created_at, ttl, params_hash}; written through shared::write_text_atomic (a ".tmp" file
// in the folder, renamed over the target), so readers never see half a file and a ".tmp"
// left behind by a crash is never read. No locks: of two writers the later rename wins.
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tovrane::trends {

using ojson = nlohmann::ordered_json;

// Time-to-live in seconds by category; a category not listed takes "signals".
const std::map<std::string, int>& DEFAULT_TTLS();
int default_ttl(const std::string& category);

struct CacheEntry {
  std::string key;
  std::string category;
  ojson data;
  double created_at = 0.0;  // epoch seconds
  int ttl = 0;
  std::string params_hash;
  // Set by put: false when the file could not be written (the entry was not stored).
  bool stored = true;

  double age_seconds() const;  // from shared::clock()
  bool is_fresh() const { return age_seconds() < ttl; }
  bool is_stale() const { return !is_fresh(); }
  // "5m ago", "2.5h ago", "1.2d ago".
  std::string age_human() const;
  ojson to_dict() const;
};

// "default" for no or empty parameters; else the first 12 hex digits of SHA-1 of the
// compact, key-sorted, ASCII-escaped JSON ({"region":"US"} -> 13b4435717f0).
std::string params_hash(const nlohmann::json& params);
// The age in words used by cache readers ("59m ago", "1.5h ago").
std::string age_in_words(double seconds);

class TrendCache {
 public:
  // Without a folder: <data dir>/trend_cache. Creates the folder (throws when it cannot).
  explicit TrendCache(std::optional<std::filesystem::path> cache_dir = std::nullopt);

  const std::filesystem::path& cache_dir() const { return dir_; }
  std::filesystem::path file_for(const std::string& key, const nlohmann::json& params) const;

  // The entry, fresh or stale; nothing when absent, unreadable or incomplete.
  std::optional<CacheEntry> get(const std::string& key, const nlohmann::json& params = nullptr) const;
  // Writes and returns the entry; entry.stored tells whether the file was written.
  // ttl: the argument, else DEFAULT_TTLS of the category.
  CacheEntry put(const std::string& key, const ojson& data, const std::string& category = "signals",
                 const nlohmann::json& params = nullptr, std::optional<int> ttl = std::nullopt) const;
  bool invalidate(const std::string& key, const nlohmann::json& params = nullptr) const;
  int clear() const;
  int clear_stale() const;
  // {total_entries, fresh, stale, by_category, total_bytes, cache_dir}
  ojson stats() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tovrane::trends
