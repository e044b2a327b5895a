#pragma once
// The worker's counters (artworks processed, products created, errors, the average drop time,
// the last warning, ...), shared by the loop, the drop stages and their provider threads. The
// loop writes them into the heartbeat file.
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::worker {

// A copy of the counters.
nlohmann::json get_stats();
// The counters in the order the heartbeat file lists them.
nlohmann::ordered_json get_stats_ordered();
// Adds n to a counter (whole numbers stay whole).
void stats_add(const std::string& key, double n = 1);
// Sets a counter or text value (last_warning, worker_started_at, ...).
void stats_set(const std::string& key, const nlohmann::json& value);
// Takes a value out (a warning that no longer applies).
void stats_remove(const std::string& key);
// One returned drop took this long: updates the time sum and count and the average.
void stats_record_drop_time(double seconds);
// Back to the start values (tests).
void reset_stats();

}  // namespace tovrane::worker
