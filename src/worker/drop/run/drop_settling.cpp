#include "worker/drop/run/drop_settling.h"

#include <algorithm>
#include <mutex>

#include "shared/worker_settings.h"
#include "worker/create_wait.h"
#include "worker/disk_wait.h"
#include "worker/drop/failed_drops.h"
#include "worker/worker_log.h"
#include "worker/worker_stats.h"

namespace tovrane::worker::run {
namespace {

// The providers that refused the drop (an answer that does not pass by itself) and, for a
// provider that made some products, its refused templates.
RetryPlan refusal_plan(const ProviderOutcomes& outcomes) {
  RetryPlan plan;
  for (const auto& [key, o] : outcomes) {
    if (o.state == "failed" && !o.can_pass) {
      plan.providers.push_back(key);
      plan.why.push_back(provider_label(key) + " (" + o.reason + ")");
      continue;
    }
    if (o.state != "created") continue;
    std::vector<std::string> refused;
    for (const auto& [name, t] : o.templates)
      if (t.state == "failed" && !t.can_pass) refused.push_back(name);
    if (refused.empty()) continue;
    plan.providers.push_back(key);
    plan.templates[key] = refused;
    for (const auto& name : refused)
      plan.why.push_back(provider_label(key) + " " + name + " (" + o.templates.at(name).reason + ")");
  }
  return plan;
}

}  // namespace

// ---- pending records ----

PendingArtworkSync new_record(const DropInfo& d, long long expected, std::set<std::int64_t> existing,
                              const std::vector<std::string>& created, const std::string& shopify_url,
                              const json& nodes) {
  auto rec = PendingArtworkSync::make(d.copy.title, expected);
  rec.existing_ids = std::move(existing);
  rec.created_templates = created;
  rec.description = d.copy.description;
  rec.alt_text = d.copy.alt_text;
  rec.seo_title = d.copy.seo_title;
  rec.seo_desc = d.copy.seo_description;
  rec.b2_shopify_url = shopify_url;
  rec.metadata = d.meta;
  rec.source_filename = d.source_filename;
  rec.archived_path = d.archived_master.string();
  rec.tech_specs_nodes = nodes;
  rec.drop_id = d.drop_id;
  rec.settling = true;  // until the drop has its providers' answers (settle_products)
  return rec;
}

void remove_record(const PendingRecordPtr& record) {
  std::lock_guard lock(pending_queue_lock());
  auto& q = pending_queue();
  std::erase(q, record);
  keep_pending_queue();
}

bool record_queued(const PendingRecordPtr& record) {
  std::lock_guard lock(pending_queue_lock());
  const auto& q = pending_queue();
  return record && std::find(q.begin(), q.end(), record) != q.end();
}

std::string shopify_address(const json& meta) {
  auto thumb = text_of(meta, "thumbnail_url");
  return thumb.empty() ? text_of(meta, "b2_shopify_url") : thumb;
}

void finish_drop_counters(long long expected, double seconds, const std::string& archived_name) {
  stats_add("artworks_processed");
  stats_add("images_processed");
  if (expected > 0) stats_add("drops_completed");
  stats_record_drop_time(seconds);
  logger()->info("[pipeline] {} complete in {:.1f}s - products={}", archived_name, seconds, expected);
}

// Lowers a record's expected count by a provider's contribution (never below 0).
long long lower_expected(const PendingRecordPtr& record, long long contribution, bool printful) {
  std::lock_guard lock(pending_queue_lock());
  if (!record) return 0;
  record->expected = std::max(0LL, record->expected - contribution);
  (printful ? record->printful_expected : record->printify_expected) = 0;
  keep_pending_queue();
  return record->expected;
}

// Notes a provider's share of a record's expected products (the total is not changed).
void expect_from(const PendingRecordPtr& record, const std::string& provider, long long count) {
  std::lock_guard lock(pending_queue_lock());
  if (!record) return;
  (provider == "printful" ? record->printful_expected : record->printify_expected) = count;
}

// The drop's products are known: its record waits for exactly these, and from now on the sync
// may collect and announce them.
void settle_record(const PendingRecordPtr& record, std::optional<long long> created) {
  std::lock_guard lock(pending_queue_lock());
  if (!record_queued(record)) return;
  if (created) record->expected = *created;
  record->settling = false;
  keep_pending_queue();
}

OutcomeTally tally_outcomes(const ProviderOutcomes& outcomes) {
  OutcomeTally t;
  for (const auto& [key, o] : outcomes) {
    t.created += o.count;
    if (o.state == "failed") {
      t.missing.push_back(provider_label(key) + " (" + o.reason + ")");
      continue;
    }
    // A provider that made some of its products: each template that made none is missing.
    for (const auto& name : o.failed_templates())
      t.missing.push_back(provider_label(key) + " " + name + " (" + o.templates.at(name).reason + ")");
  }
  return t;
}

RetryPlan retry_plan(const ProviderOutcomes& outcomes) {
  RetryPlan plan;
  for (const auto& [key, o] : outcomes) {
    const auto passing = o.failed_templates(/*only_passing=*/true);
    if (o.state == "failed" && o.can_pass) {
      plan.providers.push_back(key);
      plan.why.push_back(provider_label(key) + " (" + o.reason + ")");
      // Templates refused for good are not asked again; with none named, every template is.
      if (!passing.empty()) plan.templates[key] = passing;
      plan.unsettled = plan.unsettled || o.unsettled;
    } else if (o.state == "created" && (!passing.empty() || (o.unsettled && o.can_pass))) {
      plan.providers.push_back(key);
      if (!passing.empty()) plan.templates[key] = passing;
      for (const auto& name : passing) {
        plan.why.push_back(provider_label(key) + " " + name + " (" + o.templates.at(name).reason + ")");
        plan.unsettled = plan.unsettled || o.templates.at(name).unsettled;
      }
      if (passing.empty()) plan.why.push_back(provider_label(key) + " (" + o.reason + ")");
      plan.unsettled = plan.unsettled || o.unsettled;
    }
  }
  return plan;
}

void keep_outcome(const std::string& drop_id, const std::string& stem, const std::string& title,
                  const std::string& result, const ProviderOutcomes& outcomes, bool fallback_copy, long long expected) {
  write_or_wait("the drop's outcome (drop_outcomes.json)",
                [&] { record_drop_outcome(drop_id, stem, title, result, outcomes, fallback_copy, expected); });
}

double keep_provider_retry(const std::string& drop_id, const std::string& stem, const RetryPlan& plan,
                           const json& drop) {
  double delay = 0;
  write_or_wait("the drop's provider retry (failed_drops.json)", [&] {
    delay = record_provider_retry(drop_id, stem, plan.providers, join_lines(plan.why), drop,
                                  static_cast<double>(load_time_settings().poll_interval), plan.templates,
                                  plan.unsettled ? kUnknownFateRecheck : 0.0);
  });
  return delay;
}

void hold_refusals(const std::string& drop_id, const std::string& stem, const ProviderOutcomes& outcomes,
                   const json& drop, const std::string& archived_name) {
  const auto plan = refusal_plan(outcomes);
  try {
    if (plan.empty()) {
      write_or_wait("the drop's provider retry (failed_drops.json)", [&] { forget_provider_retry(drop_id); });
      return;
    }
    write_or_wait("the drop's provider retry (failed_drops.json)", [&] {
      hold_provider_retry(drop_id, stem, plan.providers, join_lines(plan.why), drop, plan.templates);
    });
    logger()->warn("{} - refused by {}; shown on the dashboard until you retry or dismiss it", archived_name,
                   join_lines(plan.why));
  } catch (const std::exception& e) {
    logger()->error("Could not keep the refusals of {}: {}", archived_name, e.what());
  }
}

// What a provider retry of the drop needs to make its products.
json provider_retry_drop(const DropInfo& d, const std::string& archived_master, const std::string& archived_preview,
                         const json& last_tags, const json& tech_specs_nodes) {
  return {{"title", d.copy.title},
          {"source_filename", d.source_filename},
          {"archived_master", archived_master},
          {"archived_preview", archived_preview},
          {"drop_date", d.drop_date},
          {"drop_time", d.drop_time},
          {"metadata", d.meta},
          {"last_tags", last_tags},
          {"exif_tags", d.exif_tags},
          {"tech_specs_nodes", tech_specs_nodes}};
}

// A drop whose providers have all answered: its outcome for the control panel, a warning naming
// the providers that made none, and those that failed for a reason that can pass tried again
// later, alone (`drop` is what that retry needs).
void keep_drop_outcome(const DropInfo& d, const ProviderOutcomes& outcomes, const json& drop, long long expected) {
  const auto tally = tally_outcomes(outcomes);
  if (tally.created == 0)
    logger()->error("{} made no product: {}", d.archived_name, join_lines(tally.missing));
  else if (!tally.missing.empty())
    logger()->warn("{} completed with {} product(s); no products from {}", d.archived_name, tally.created,
                   join_lines(tally.missing));
  keep_outcome(d.drop_id, d.stem, d.copy.title,
               tally.created == 0 ? "failed" : (tally.missing.empty() ? "complete" : "partial"), outcomes,
               fallback_copy_of(d.meta), expected);
  const auto plan = retry_plan(outcomes);
  // The retry reuses the print files the providers registered this time.
  json retry_drop = drop;
  for (const auto& [key, o] : outcomes)
    if (!o.registered_file.is_null()) retry_drop["registered_files"][key] = o.registered_file;
  if (plan.empty()) {
    // Refusals, and products whose making cannot be told, wait for the artist's Retry. A drop that
    // settles here with none made (one finished after its run stopped) has its master in the
    // archive, where that retry finds it: it cannot go back to be dropped again.
    hold_refusals(d.drop_id, d.stem, outcomes, retry_drop, d.archived_name);
    return;
  }
  try {
    const double delay = keep_provider_retry(d.drop_id, d.stem, plan, retry_drop);
    std::string labels;
    for (const auto& key : plan.providers) labels += (labels.empty() ? "" : ", ") + provider_label(key);
    logger()->warn("{} - trying {} again in {:.0f}s (looking up their products first)", d.archived_name, labels, delay);
  } catch (const std::exception& e) {
    logger()->error("Could not keep the provider retry of {}: {}", d.archived_name, e.what());
  }
}

}  // namespace tovrane::worker::run
