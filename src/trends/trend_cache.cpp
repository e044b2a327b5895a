/*
 * Stores fetched data as JSON files in one folder and reads them back, fresh or expired. The file
 * path is derived from the key and a hash of the parameters, so a reader must pass the same
 * parameters the writer used. The object holds nothing but the folder path; clearing and
 * statistics scan the files themselves. Read and write errors in get and put are logged and turned
 * into a missing or unstored entry.
 */
#include "trends/trend_cache.h"

#include <openssl/sha.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::trends {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto cache_log() { return shared::get_logger("tovrane.trend_cache"); }

std::string fmt1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The error_code overload makes a file that vanishes during a scan count as no match instead of
// throwing. The extension test leaves out temporary files that are still being written.
bool is_json_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && e.path().extension() == ".json";
}

}  // namespace

const std::map<std::string, int>& DEFAULT_TTLS() {
  static const std::map<std::string, int> t = {
      {"signals", 14400},         {"interpretation", 28800}, {"commerce", 86400},
      {"color_trends", 604800},   {"annual_reports", 2592000}, {"provider_health", 3600},
      {"wikipedia", 86400},       {"tmdb", 43200},           {"ticketmaster", 21600},
  };
  return t;
}

// The fallback repeats the "signals" value as a literal, so change both together.
int default_ttl(const std::string& category) {
  auto it = DEFAULT_TTLS().find(category);
  return it != DEFAULT_TTLS().end() ? it->second : 14400;
}

double CacheEntry::age_seconds() const { return shared::epoch_now() - created_at; }

std::string age_in_words(double age) {
  // A negative age, possible after the clock is set back, is shown as "0m ago". Minutes are
  // rounded down while hours and days are rounded to one decimal: 3599 gives "59m ago", 5400 gives
  // "1.5h ago" and 86399 gives "24.0h ago".
  if (age < 3600) return std::to_string(static_cast<long long>(std::floor(std::max(age, 0.0) / 60.0))) + "m ago";
  if (age < 86400) return fmt1(age / 3600.0) + "h ago";
  return fmt1(age / 86400.0) + "d ago";
}

std::string CacheEntry::age_human() const { return age_in_words(age_seconds()); }

ojson CacheEntry::to_dict() const {
  ojson o;
  o["key"] = key;
  o["category"] = category;
  o["data"] = data;
  o["created_at"] = created_at;
  o["ttl"] = ttl;
  o["params_hash"] = params_hash;
  return o;
}

std::string params_hash(const json& params) {
  // Null and {} share one file, but an empty array is hashed like other values. The replace
  // handler below keeps invalid UTF-8 from throwing.
  if (params.is_null() || (params.is_object() && params.empty())) return "default";
  // nlohmann::json keeps object keys sorted at every level.
  const std::string text = json(params).dump(-1, ' ', true, json::error_handler_t::replace);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return shared::hex_lower(std::string_view(reinterpret_cast<const char*>(md), SHA_DIGEST_LENGTH)).substr(0, 12);
}

TrendCache::TrendCache(std::optional<fs::path> cache_dir)
    : dir_(cache_dir ? *cache_dir : shared::get_app_dir() / "trend_cache") {
  shared::make_folders(dir_);
}

// Replacing both separators keeps the file directly in dir_; the scans below do not descend into
// subfolders. Changing this name scheme or the hash makes existing entries unreachable through
// get.
fs::path TrendCache::file_for(const std::string& key, const json& params) const {
  std::string safe = key;
  for (auto& c : safe)
    if (c == '/' || c == '\\') c = '_';
  return dir_ / (safe + "_" + params_hash(params) + ".json");
}

std::optional<CacheEntry> TrendCache::get(const std::string& key, const json& params) const {
  const auto path = file_for(key, params);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  // A parse error, a missing field or a wrong type throws here and ends as a cache miss.
  try {
    auto text = shared::read_text_file(path);
    if (!text) throw std::runtime_error("cannot read " + path.filename().string());
    auto j = ojson::parse(*text);
    CacheEntry e;
    e.key = j.at("key").get<std::string>();
    e.category = j.at("category").get<std::string>();
    e.data = j.at("data");
    e.created_at = j.at("created_at").get<double>();
    // Read as a double so that a ttl written as 3600.0 is accepted too.
    e.ttl = static_cast<int>(j.at("ttl").get<double>());
    e.params_hash = j.at("params_hash").get<std::string>();
    return e;
  } catch (const std::exception& ex) {
    cache_log()->debug("cache read failed for {}: {}", key, ex.what());
    return std::nullopt;
  }
}

CacheEntry TrendCache::put(const std::string& key, const ojson& data, const std::string& category,
                           const json& params, std::optional<int> ttl) const {
  CacheEntry e;
  e.key = key;
  e.category = category;
  e.data = data;
  e.created_at = shared::epoch_now();
  e.ttl = ttl ? *ttl : default_ttl(category);
  e.params_hash = params_hash(params);
  // A failed write does not lose the data: the caller still gets the full entry, with stored set
  // to false.
  try {
    shared::write_text_atomic(file_for(key, params),
                              e.to_dict().dump(2, ' ', false, ojson::error_handler_t::replace));
  } catch (const std::exception& ex) {
    cache_log()->error("cache write failed for {}: {}", key, ex.what());
    e.stored = false;
  }
  return e;
}

// Unlike clear, this uses the throwing filesystem calls, so an access error reaches the caller.
bool TrendCache::invalidate(const std::string& key, const json& params) const {
  const auto path = file_for(key, params);
  if (!fs::exists(path)) return false;
  fs::remove(path);
  return true;
}

int TrendCache::clear() const {
  int n = 0;
  std::error_code ec;
  // A folder that cannot be opened gives an empty range, so the result is 0.
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (!is_json_file(e)) continue;
    std::error_code rec;
    if (fs::remove(e.path(), rec)) ++n;
  }
  return n;
}

int TrendCache::clear_stale() const {
  int n = 0;
  std::error_code ec;
  const double now = shared::epoch_now();
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (!is_json_file(e)) continue;
    auto text = shared::read_text_file(e.path());
    if (!text) continue;
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_object()) continue;
    double created = j.contains("created_at") && j["created_at"].is_number() ? j["created_at"].get<double>() : 0.0;
    double ttl = j.contains("ttl") && j["ttl"].is_number() ? j["ttl"].get<double>() : 0.0;
    // Expired entries stay for a second ttl as fallback data: with 14400 an entry expires after 4
    // hours and is removed after 8. A missing created_at counts as 0, which makes the entry look
    // very old.
    if (now - created > 2 * ttl) {
      std::error_code rec;
      if (fs::remove(e.path(), rec)) ++n;
    }
  }
  return n;
}

ojson TrendCache::stats() const {
  long long total = 0, fresh = 0, stale = 0, bytes = 0;
  ojson by_category = ojson::object();
  std::error_code ec;
  const double now = shared::epoch_now();
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (!is_json_file(e)) continue;
    std::error_code sec;
    auto size = fs::file_size(e.path(), sec);
    // Added before parsing, so total_bytes includes files that total_entries leaves out as
    // unreadable.
    if (!sec) bytes += static_cast<long long>(size);
    auto text = shared::read_text_file(e.path());
    if (!text) continue;
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_object()) continue;
    ++total;
    std::string cat = j.contains("category") && j["category"].is_string() ? j["category"].get<std::string>() : "unknown";
    by_category[cat] = (by_category.contains(cat) ? by_category[cat].get<long long>() : 0) + 1;
    double created = j.contains("created_at") && j["created_at"].is_number() ? j["created_at"].get<double>() : 0.0;
    double ttl = j.contains("ttl") && j["ttl"].is_number() ? j["ttl"].get<double>() : 0.0;
    // Same boundary as CacheEntry::is_fresh: an age equal to the ttl is stale.
    if (now - created < ttl)
      ++fresh;
    else
      ++stale;
  }
  ojson o;
  o["total_entries"] = total;
  o["fresh"] = fresh;
  o["stale"] = stale;
  o["by_category"] = by_category;
  o["total_bytes"] = bytes;
  o["cache_dir"] = dir_.string();
  return o;
}

}  // namespace tovrane::trends
