#pragma once
// Settling and outcomes: the drop's pending Shopify sync record (made, counted and settled once
// its providers have answered), what each provider made of the drop, the outcome kept for the
// control panel and the provider retries kept for later.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "worker/drop/drop_outcomes.h"
#include "worker/drop/run/drop_internal.h"
#include "worker/shopify/pending_sync.h"

namespace tovrane::worker::run {

// ---- pending records ----

// A pending record of the drop, still settling (until settle_record).
PendingArtworkSync new_record(const DropInfo& d, long long expected, std::set<std::int64_t> existing,
                              const std::vector<std::string>& created, const std::string& shopify_url,
                              const json& nodes);

// Takes the record out of the pending queue.
void remove_record(const PendingRecordPtr& record);
// Whether the record is still in the pending queue.
bool record_queued(const PendingRecordPtr& record);
// The store image of the drop: its thumbnail, else its store PNG.
std::string shopify_address(const json& meta);
// The drop's counters and its "[pipeline] ... complete" line.
void finish_drop_counters(long long expected, double seconds, const std::string& archived_name);

// Lowers a record's expected count by a provider's contribution (never below 0).
long long lower_expected(const PendingRecordPtr& record, long long contribution, bool printful);
// Notes a provider's share of a record's expected products (the total is not changed).
void expect_from(const PendingRecordPtr& record, const std::string& provider, long long count);
// The drop's products are known: its record waits for exactly these, and from now on the sync
// may collect and announce them.
void settle_record(const PendingRecordPtr& record, std::optional<long long> created);

// ---- outcomes ----

// The products the providers made, and each provider that made none with its reason.
struct OutcomeTally {
  long long created = 0;
  std::vector<std::string> missing;  // "Printful (<reason>)"
};

OutcomeTally tally_outcomes(const ProviderOutcomes& outcomes);

// What a provider retry tries again: the providers that made none of their products for a
// reason that can pass, and, for a provider that made some, its templates that failed so.
struct RetryPlan {
  std::vector<std::string> providers, why;
  nlohmann::json templates = nlohmann::json::object();  // provider -> [template names]
  // A create it tries again had an unknown fate: the retry waits at least kUnknownFateRecheck.
  bool unsettled = false;
  bool empty() const { return providers.empty(); }
};

RetryPlan retry_plan(const ProviderOutcomes& outcomes);

// The records of a drop's outcome (drop_outcomes.json) and of its provider retries
// (failed_drops.json), each written once there is room for it (disk_wait.h): a retry that is
// not kept is never made, and the outcome is what a later retry goes by.
void keep_outcome(const std::string& drop_id, const std::string& stem, const std::string& title,
                  const std::string& result, const ProviderOutcomes& outcomes, bool fallback_copy = false,
                  long long expected = -1);
double keep_provider_retry(const std::string& drop_id, const std::string& stem, const RetryPlan& plan,
                           const json& drop);

// A drop with products whose other providers or templates refused it: the refusals stay on the
// control panel (held in failed_drops.json) until the artist retries them after changing the
// template or settings, or dismisses them. With none, the drop's entry goes.
void hold_refusals(const std::string& drop_id, const std::string& stem, const ProviderOutcomes& outcomes,
                   const json& drop, const std::string& archived_name);

// What a provider retry of the drop needs to make its products.
json provider_retry_drop(const DropInfo& d, const std::string& archived_master, const std::string& archived_preview,
                         const json& last_tags, const json& tech_specs_nodes);

// A drop whose providers have all answered: its outcome for the control panel, a warning naming
// the providers that made none, and those that failed for a reason that can pass tried again
// later, alone (`drop` is what that retry needs).
void keep_drop_outcome(const DropInfo& d, const ProviderOutcomes& outcomes, const json& drop, long long expected);

}  // namespace tovrane::worker::run
