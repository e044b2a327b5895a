/*
 * Keeps the worker's counters in one JSON object behind one mutex, so that several threads can
 * update them. Every access goes through stats_locked under that lock, which fills in the start
 * values on first use; reset_stats alone replaces the whole object. Readers get a copy and can
 * serialise it after the lock is released.
 */
#include "worker/worker_stats.h"

#include <cmath>
#include <mutex>

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::mutex g_stats_mu;
ordered_json g_stats;

ordered_json initial_stats() {
  ordered_json s = ordered_json::object();
  s["artworks_processed"] = 0;
  s["images_processed"] = 0;
  s["products_created"] = 0;
  s["pod_results"] = 0;
  s["errors"] = 0;
  s["titles_deduped"] = 0;
  s["queue_depth"] = 0;
  s["drops_completed"] = 0;
  s["average_processing_time"] = 0.0;
  s["_processing_time_sum"] = 0.0;
  s["_processing_time_count"] = 0;
  s["worker_started_at"] = nullptr;
  s["last_update"] = 0;
  s["last_tick"] = 0;  // epoch seconds of the loop's last poll (the ticker thread never writes it)
  return s;
}

// The caller must hold g_stats_mu for as long as it uses the returned reference.
ordered_json& stats_locked() {
  if (g_stats.is_null()) g_stats = initial_stats();
  return g_stats;
}

}  // namespace

json get_stats() { return json::parse(get_stats_ordered().dump()); }

ordered_json get_stats_ordered() {
  std::lock_guard lock(g_stats_mu);
  return stats_locked();
}

void stats_add(const std::string& key, double n) {
  std::lock_guard lock(g_stats_mu);
  auto& s = stats_locked();
  auto it = s.find(key);
  const bool whole = n == static_cast<double>(static_cast<long long>(n));
  // A missing or non-number value, such as the null worker_started_at, is replaced by n. An
  // integer stays one only for a whole n: 3 plus 0.5 becomes 3.5.
  if (it == s.end() || !it->is_number()) {
    s[key] = whole ? ordered_json(static_cast<long long>(n)) : ordered_json(n);
  } else if (it->is_number_integer() && whole) {
    *it = it->get<long long>() + static_cast<long long>(n);
  } else {
    *it = it->get<double>() + n;
  }
}

void stats_set(const std::string& key, const json& value) {
  std::lock_guard lock(g_stats_mu);
  stats_locked()[key] = ordered_json::parse(value.dump());
}

void stats_remove(const std::string& key) {
  std::lock_guard lock(g_stats_mu);
  stats_locked().erase(key);
}

void stats_record_drop_time(double seconds) {
  std::lock_guard lock(g_stats_mu);
  auto& s = stats_locked();
  double sum = s.value("_processing_time_sum", 0.0) + seconds;
  long long count = s.value("_processing_time_count", 0LL) + 1;
  s["_processing_time_sum"] = sum;
  s["_processing_time_count"] = count;
  // Works from the unrounded sum, so rounding does not build up: 10 and 11.5 seconds give 10.75,
  // stored as 10.8.
  s["average_processing_time"] = std::round(sum / static_cast<double>(count) * 10.0) / 10.0;
}

void reset_stats() {
  std::lock_guard lock(g_stats_mu);
  g_stats = initial_stats();
}

}  // namespace tovrane::worker
