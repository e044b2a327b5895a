/*
 * Remembers the costly snapshot parts for each account and region, and recomputes only the half
 * whose inputs changed. memoised_snapshot_parts compares file stamps and a settings digest with
 * those kept in the entry, then returns the stored value or builds a new one. The table's mutex
 * covers only lookup and eviction, while each entry's own mutex is held through the computation,
 * so a slow account doesn't hold up others. Published values are never modified, which lets
 * readers use them without a lock.
 */
#include "intelligence/snapshot_memo.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "intelligence/feed_builder.h"
#include "intelligence/intelligence_profile.h"
#include "intelligence/niche_discovery.h"
#include "intelligence/trend_integration.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {

namespace {

auto memo_log() { return shared::get_logger("tovrane.app"); }

// Accounts whose snapshot is remembered at once; the least recently read goes first.
constexpr std::size_t kMemoCapacity = 256;

// compute guards every field but last_read, which belongs to the table's mutex. value starts as an
// empty object, so it can be copied before anything has been computed.
struct MemoEntry {
  std::mutex compute;  // one computation of this account and region at a time
  std::string batch_stamp, config_digest, profile_digest;
  bool has_parts = false, has_people = false;
  std::shared_ptr<const SnapshotParts> value = std::make_shared<SnapshotParts>();
  unsigned long long last_read = 0;
};

struct MemoTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemoEntry>> entries;
  unsigned long long reads = 0;
};

MemoTable& memo_table() {
  static MemoTable* table = new MemoTable();  // never destroyed: request threads may outlive main
  return *table;
}

std::atomic<std::size_t> memo_computations{0};

std::shared_ptr<MemoEntry> memo_entry(const std::string& key) {
  auto& t = memo_table();
  std::lock_guard lock(t.mu);
  auto& slot = t.entries[key];
  if (!slot) {
    slot = std::make_shared<MemoEntry>();
    // Reached only when a key is new: the 257th entry pushes one out. An entry with a use count
    // above 1 is held by a request and is skipped, since dropping it would let a second request
    // compute the same account in parallel. If all others are in use, the table grows past its
    // capacity for now.
    if (t.entries.size() > kMemoCapacity) {
      auto oldest = t.entries.end();
      for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
        if (it->second != slot && it->second.use_count() == 1 &&
            (oldest == t.entries.end() || it->second->last_read < oldest->second->last_read))
          oldest = it;
      if (oldest != t.entries.end()) t.entries.erase(oldest);
    }
  }
  // A counter instead of a clock gives every read a distinct place in the order.
  slot->last_read = ++t.reads;
  return slot;
}

// A state file's stamp: its files are replaced whole by a rename, so the modification time
// and size change with every write (a new batch, a saved profile).
std::string memo_file_stamp(const std::filesystem::path& file) {
  // A missing file gets a stable stamp of its own, so a result computed without a file is
  // remembered too, until the file appears.
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return "none:" + file.string();
  const auto when = std::filesystem::last_write_time(file, ec);
  if (ec) return "unknown:" + file.string();
  const auto size = std::filesystem::file_size(file, ec);
  return file.string() + ":" + std::to_string(when.time_since_epoch().count()) + ":" + std::to_string(ec ? 0 : size);
}

// What of the settings the batch-derived parts read (keys only as present or not).
std::string memo_config_digest(const dashboard::DashboardConfig& c) {
  ojson d = {
      {"artwork_type", c.artwork_type},
      {"style", c.style},
      {"store_name", c.store_name},
      {"artwork_colors", c.artwork_colors},
      {"bestseller_keywords", c.bestseller_keywords},
      {"region", c.region},
      {"keys", {!c.anthropic_key.empty(), !c.tmdb_key.empty(), !c.ticketmaster_key.empty(), !c.youtube_key.empty()}}};
  return d.dump();
}

// A null batch or one without a signals array becomes an empty list, which the callee takes as
// having no signals.
ojson memo_signals(const ojson& batch) {
  if (batch.is_object() && batch.contains("signals") && batch["signals"].is_array()) return batch["signals"];
  return ojson::array();
}

// Feed and niches, each failing alone as the snapshot's optional parts do.
void memo_people_parts(const ojson& signals, std::unique_ptr<IntelligenceProfile>& profile, const ojson& profile_dict,
                       SnapshotParts& out, bool& complete) {
  // out starts as a copy of the previous value, so without clearing, a failed part would go on
  // showing its old text.
  out.feed.clear();
  out.niches.clear();
  complete = true;
  if (!signals.empty()) {
    try {
      // Thrown inside the try so that a missing profile costs only the feed; the niches below are
      // still attempted.
      if (!profile) throw std::runtime_error("intelligence profile could not be read");
      std::vector<ojson> mapped;
      mapped.reserve(signals.size());
      for (const auto& s : signals) mapped.push_back(normalize_signal(s));
      auto scored = process_signals(std::move(mapped), *profile);
      out.feed = dashboard::snapshot_json(build_feed(scored, *profile));
    } catch (const std::exception& e) {
      memo_log()->warn("Personalized feed failed (non-fatal): {}", e.what());
      complete = false;
    }
  }
  try {
    std::vector<ojson> niches;
    if (!signals.empty()) {
      niche::NicheOptions opts;
      opts.top_n = 8;
      niches = niche::discover_niches(signals, profile_dict, opts);
    } else {
      niches = niche::get_trending_niches(8);
    }
    niche::mark_score_basis(niches, !signals.empty());
    out.niches = dashboard::snapshot_json(ojson(niches));
  } catch (const std::exception& e) {
    memo_log()->warn("Niche discovery failed (non-fatal): {}", e.what());
    complete = false;
  }
}

}  // namespace

std::shared_ptr<const SnapshotParts> memoised_snapshot_parts(const dashboard::DashboardConfig& config) {
  // Stamped before the batch is read. If a new batch lands in between, the result is filed under
  // the old stamp and the next call recomputes; stamping afterwards could file old content as new.
  const std::string stamp = memo_file_stamp(dashboard::cached_batch_file(config));
  auto entry = memo_entry(config.scope.key + "\n" + config.region);
  std::lock_guard lock(entry->compute);

  std::unique_ptr<IntelligenceProfile> profile;
  std::string profile_digest = "unreadable";
  try {
    profile = std::make_unique<IntelligenceProfile>(shared::get_app_dir(), config.scope);
    profile_digest = memo_file_stamp(profile->path());
  } catch (const std::exception&) {
    profile.reset();
  }
  const std::string config_digest = memo_config_digest(config);
  // A new batch voids both halves, changed settings only the parts, and a saved profile only the
  // feed and niches. After a profile save alone, parts_ok is true and people_ok false, so the part
  // texts are carried over from the stored value.
  const bool same_batch = entry->batch_stamp == stamp;
  const bool parts_ok = same_batch && entry->has_parts && entry->config_digest == config_digest;
  const bool people_ok = same_batch && entry->has_people && entry->profile_digest == profile_digest;
  if (parts_ok && people_ok) return entry->value;

  ++memo_computations;
  const ojson batch = dashboard::read_cached_batch(config);
  auto next = std::make_shared<SnapshotParts>(*entry->value);  // readers keep the one they hold
  if (!same_batch) {
    entry->has_parts = false;
    entry->has_people = false;
  }
  if (!parts_ok) {
    next->parts = dashboard::snapshot_part_texts(dashboard::batch_snapshot_parts(config, batch));
    entry->config_digest = config_digest;
    entry->has_parts = true;
  }
  if (!people_ok) {
    ojson profile_dict = nullptr;
    try {
      if (profile) {
        profile->load();
        profile_dict = profile->to_dict();
      }
    } catch (const std::exception&) {
      // Without a profile the feed can't be built, and the null pointer also keeps has_people
      // false below.
      profile.reset();
    }
    bool complete = false;
    memo_people_parts(memo_signals(batch), profile, profile_dict, *next, complete);
    entry->profile_digest = profile_digest;
    entry->has_people = complete && profile != nullptr;  // a failed part is tried again on the next read
  }
  entry->batch_stamp = stamp;
  entry->value = next;
  return next;
}

// A request already computing keeps its entry alive and finishes normally, but its result is no
// longer found by later calls. The computation counter isn't reset.
void clear_snapshot_memo() {
  auto& t = memo_table();
  std::lock_guard lock(t.mu);
  t.entries.clear();
}

// Counts passes that had to recompute something, whether one half or both.
std::size_t snapshot_memo_computations() { return memo_computations.load(); }

}  // namespace tovrane::intelligence
