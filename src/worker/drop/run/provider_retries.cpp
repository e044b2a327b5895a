#include "worker/drop/run/provider_retries.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "providers/provider_module.h"
#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/disk_wait.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/failed_drops.h"
#include "worker/drop/product_creation.h"
#include "worker/drop/run/drop_internal.h"
#include "worker/drop/run/drop_journal.h"
#include "worker/drop/run/drop_settling.h"
#include "worker/drop/run/vendor_stages.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_sync.h"
#include "worker/worker_log.h"

namespace tovrane::worker::run {
namespace {

// The products of a drop whose title this is, as the store lists them now.
std::set<std::int64_t> drop_product_ids(const std::string& title) {
  std::set<std::int64_t> ids;
  for (const auto& [id, p] : shopify_products_by_title(title))
    if (title_matches_drop(p.title, title)) ids.insert(id);
  return ids;
}

// A provider that had made some of its products, after a retry of its failed templates alone:
// its earlier products and what the retry made of each template tried.
ProviderOutcome merge_template_retry(const ProviderOutcome& earlier, const ProviderOutcome& retry,
                                     const std::vector<std::string>& only) {
  ProviderOutcome out = earlier;
  out.count = earlier.count + retry.count;
  for (const auto& name : only) {
    auto it = retry.templates.find(name);
    if (it != retry.templates.end())
      out.templates[name] = it->second;
    else if (retry.state == "failed")  // failed before any template was asked (the print file's address)
      out.templates[name] = {"failed", retry.reason, retry.can_pass};
  }
  std::vector<std::string> reasons;
  for (const auto& name : out.failed_templates()) reasons.push_back(name + ": " + out.templates[name].reason);
  out.reason = join_lines(reasons);
  out.state = out.count > 0 ? "created" : "failed";
  out.can_pass = !out.failed_templates(/*only_passing=*/true).empty();
  out.unsettled = false;
  for (const auto& name : out.failed_templates()) out.unsettled = out.unsettled || out.templates[name].unsettled;
  return out;
}

// One provider of a completed drop tried again, look-up first. Gelato's templates that have no
// product are each looked up at Gelato and made only when not there.
ProviderOutcome retry_provider(const std::string& key, const std::string& drop_id, const json& drop,
                               const json& settings, std::vector<std::string>& gelato_made,
                               const std::vector<std::string>& only_templates, const KeepRegisteredFile& keep) {
  const json meta = drop.value("metadata", json::object());
  if (key == "gelato") {
    if (!gelato_configured()) return {"failed", 0, "not configured"};
    const auto print_url = gelato_file_url(meta);
    if (print_url.empty()) return {"failed", 0, "no public address for the print PNG"};
    DropInfo d;
    d.drop_id = drop_id;  // its products carry the drop's tag, as the drop's own do
    d.source_filename = drop.value("source_filename", "");
    d.archived_master = drop.value("archived_master", "");
    d.archived_preview = drop.value("archived_preview", "");
    d.archived_name = d.archived_master.filename().string();
    d.drop_date = drop.value("drop_date", "");
    d.drop_time = drop.value("drop_time", "");
    d.meta = meta;
    d.copy = derive_copy(meta);
    d.exif_tags = strings_of(drop.value("exif_tags", json::array()));
    // Every template tried counts as one whose create may have been sent, long enough ago that it
    // can no longer land: looked up once before it is made. With templates named, the others
    // (made, or refused for good) are left alone.
    JournalEntry lookups;
    for (const auto& [name, tpl] : templates()->templates) {
      const bool tried = only_templates.empty() ||
                         std::find(only_templates.begin(), only_templates.end(), name) != only_templates.end();
      lookups.gelato[name] = tried ? json{{"sending", true}, {"sent_at", 0.0}} : json{{"skipped", true}};
    }
    auto sd = stage_create_gelato_products(d, print_url, &lookups);
    gelato_made = sd.created_templates;
    return gelato_outcome(sd);
  }
  const bool printful = key == "printful";
  const auto counts = provider_counts(settings);
  if (!(printful ? counts.printful_configured : counts.printify_configured)) return {"failed", 0, "not configured"};
  fs::path image = drop.value("archived_preview", "");
  std::error_code ec;
  if (!printful && fs::exists(drop.value("archived_master", ""), ec)) image = drop.value("archived_master", "");
  if (!fs::exists(image, ec)) return {"failed", 0, "the archived artwork is gone: " + image.filename().string()};
  const json files = drop.value("registered_files", json::object());
  return run_provider(key, settings, image, meta,
                      provider_tags(strings_of(drop.value("last_tags", json::array())), key),
                      printful ? counts.printful : counts.printify, nullptr, true,
                      files.is_object() ? files.value(key, json()) : json(), keep);
}

// Products a provider retry made join the drop's Shopify sync: its record when it still waits
// (it now waits for them too), else a record of their own that completes them and adds them to
// the drop's collection. That record announces nothing when the drop was announced once already;
// a drop that had made no product (a resumed drop whose providers all failed) was not, and its
// first products are announced.
void queue_retried_products(const std::string& drop_id, const json& drop, const std::map<std::string, long long>& made,
                            const std::vector<std::string>& gelato_made,
                            const std::optional<std::set<std::int64_t>>& existing, bool announced_before) {
  long long total = 0;
  for (const auto& [key, n] : made) total += n;
  if (total <= 0 || !shopify_configured()) return;
  const std::string archived = drop.value("archived_master", "");
  std::lock_guard lock(pending_queue_lock());
  PendingRecordPtr record;
  for (const auto& r : pending_queue())
    if (r && r->archived_path == archived) record = r;
  auto add = [&](PendingArtworkSync& r) {
    r.expected += total;
    r.gelato_expected += made.count("gelato") ? made.at("gelato") : 0;
    r.printful_expected += made.count("printful") ? made.at("printful") : 0;
    r.printify_expected += made.count("printify") ? made.at("printify") : 0;
    for (const auto& t : gelato_made)
      if (std::find(r.created_templates.begin(), r.created_templates.end(), t) == r.created_templates.end())
        r.created_templates.push_back(t);
  };
  if (record) {
    add(*record);
    keep_pending_queue();
    return;
  }
  DropInfo d;
  d.meta = drop.value("metadata", json::object());
  d.copy = derive_copy(d.meta);
  d.source_filename = drop.value("source_filename", "");
  d.drop_id = drop_id;
  d.archived_master = archived;
  auto rec = new_record(d, 0, existing.value_or(std::set<std::int64_t>{}), {}, shopify_address(d.meta),
                        drop.value("tech_specs_nodes", json::array()));
  rec.settling = false;
  add(rec);
  rec.social_fired = announced_before;
  rec.discord_fired = announced_before;
  if (auto id = drop.find("collection_id"); id != drop.end() && id->is_number_integer()) {
    rec.collection_created = true;
    rec.collection_id = id->get<std::int64_t>();
  }
  enqueue_pending(std::move(rec));
}

// What a provider retry knew before it made anything, kept until it has queued what it made
// (drop_work/retry-<hash of the archived master>.json): the products the store listed for the drop
// before the retry, and, once they are queued for the Shopify sync, how many of each provider's
// products were. A retry run again after a stop takes the products it finds from this list, not
// from the store's list of now, which already holds what the stopped try made; and it queues only
// what was not queued yet.
struct RetryRecord {
  std::set<std::int64_t> store_ids;         // the drop's products in the store before the retry
  std::map<std::string, long long> queued;  // products the retry queued, by provider
};

fs::path retry_record_path(const std::string& archived_master) {
  return worker_state_dir() / "drop_work" / ("retry-" + shared::sha256_hex(archived_master).substr(0, 16) + ".json");
}

std::optional<RetryRecord> load_retry_record(const std::string& archived_master) {
  std::error_code ec;
  const auto path = retry_record_path(archived_master);
  if (archived_master.empty() || !fs::exists(path, ec)) return std::nullopt;
  try {
    const json j = shared::read_json_state(path, json::object());
    if (!j.is_object() || j.value("archived_master", "") != archived_master || !j.contains("store_ids") ||
        !j["store_ids"].is_array())
      return std::nullopt;
    RetryRecord r;
    for (const auto& id : j["store_ids"])
      if (id.is_number_integer()) r.store_ids.insert(id.get<std::int64_t>());
    if (j.contains("queued") && j["queued"].is_object())
      for (const auto& [key, n] : j["queued"].items())
        if (n.is_number_integer()) r.queued[key] = n.get<long long>();
    return r;
  } catch (const std::exception& e) {
    logger()->warn("Could not read what the last retry of {} knew: {}", archived_master, e.what());
    return std::nullopt;
  }
}

// Throws when it cannot be written: the retry then does not make anything it could lose.
void save_retry_record(const std::string& archived_master, const RetryRecord& r) {
  json queued = json::object();
  for (const auto& [key, n] : r.queued) queued[key] = n;
  const auto path = retry_record_path(archived_master);
  write_or_wait("the products the store listed before the provider retry", [&] {
    shared::make_folders(path.parent_path());
    shared::write_json_atomic(path,
                              json{{"archived_master", archived_master},
                                   {"store_ids", std::vector<std::int64_t>(r.store_ids.begin(), r.store_ids.end())},
                                   {"queued", queued}});
  });
}

void forget_retry_record(const std::string& archived_master) {
  std::error_code ec;
  fs::remove(retry_record_path(archived_master), ec);
}

}  // namespace
}  // namespace tovrane::worker::run

namespace tovrane::worker {

size_t retry_failed_providers() {
  using namespace run;                         // the rooms of one drop
  if (load_time_settings().dry_run) return 0;  // a dry run makes no product, so it retries none
  auto due = due_provider_retries();
  for (const auto& r : due) {
    DropScope scope(r.stem);
    json drop = r.drop;
    const std::string title = drop.value("title", "");
    std::string labels;
    for (const auto& key : r.providers) labels += (labels.empty() ? "" : ", ") + provider_label(key);
    logger()->info("Retrying {} for {} ({}) - looking up its products first", labels, r.stem, py_repr(title));
    // The products the store lists before the retry are the drop's earlier ones. They are kept
    // before anything is made, so that a try stopped after its product reached the store and run
    // again still knows that product as this retry's and has the sync complete it.
    const std::string archived = drop.value("archived_master", "");
    std::optional<std::set<std::int64_t>> existing;
    std::optional<RetryRecord> before = load_retry_record(archived);
    if (before) {
      existing = before->store_ids;
      logger()->info("Retry of {} resumed - {} product(s) of the drop were in the store before it", py_repr(title),
                     before->store_ids.size());
    } else if (shopify_configured()) {
      try {
        existing = drop_product_ids(title);
      } catch (const std::exception& e) {
        logger()->warn("Could not list the products of {} before the retry: {}", py_repr(title), e.what());
      }
      if (existing && !archived.empty()) {
        try {
          save_retry_record(archived, RetryRecord{*existing, {}});
          before = RetryRecord{*existing, {}};
        } catch (const std::exception& e) {
          logger()->warn("Could not keep the products of {} listed before the retry: {}", py_repr(title), e.what());
        }
      }
    }
    const json settings = load_full_config();
    json known = read_drop_outcomes();
    ProviderOutcomes outcomes;
    const json earlier = known.contains(r.id) && known[r.id].is_object() && known[r.id].contains("providers") &&
                                 known[r.id]["providers"].is_object()
                             ? known[r.id]["providers"]
                             : json::object();
    for (const auto& [key, o] : earlier.items()) outcomes[key] = ProviderOutcome::from(o);
    // A drop whose outcome says it made no product was never announced (nor was its record kept).
    const bool announced_before =
        !(known.contains(r.id) && known[r.id].is_object() && known[r.id].value("result", "") == "failed");
    std::map<std::string, long long> made;
    std::vector<std::string> gelato_made;
    ProviderOutcomes tried;
    for (const auto& key : r.providers) {
      const auto only = strings_of(r.templates.value(key, json::array()));
      ProviderOutcome o;
      // The retry's entry keeps a print file registered now before its products are asked for.
      auto keep = [&r, key](const json& file) {
        try {
          write_or_wait("the print file the retry registered (failed_drops.json)",
                        [&] { note_provider_retry_file(r.id, key, file); });
        } catch (const std::exception& e) {
          logger()->warn("Could not keep the print file {} registered for {}: {}", file.dump(), r.stem, e.what());
        }
      };
      // A retry of every template counts the products it found that the drop had already.
      const long long earlier_count = only.empty() && outcomes.count(key) ? outcomes[key].count : 0;
      try {
        o = retry_provider(key, r.id, drop, settings, gelato_made, only, keep);
      } catch (const std::exception& e) {
        logger()->error("{}: the retry for {} failed: {}", provider_label(key), py_repr(title), e.what());
        o = {"failed", 0, providers::failure_text(e, provider_label(key)), providers::failure_can_pass(e)};
        o.unsettled = providers::fate_unknown(e);
      }
      if (const long long fresh = std::max(0LL, o.count - earlier_count); fresh > 0) {
        made[key] = fresh;
        logger()->info("{}: the retry made {} product(s) for {}", provider_label(key), fresh, py_repr(title));
      }
      if (o.state == "failed")
        logger()->warn("{}: the retry for {} made no product: {}", provider_label(key), py_repr(title), o.reason);
      if (!o.registered_file.is_null()) drop["registered_files"][key] = o.registered_file;
      if (!only.empty() && outcomes.count(key)) o = merge_template_retry(outcomes[key], o, only);
      outcomes[key] = o;
      tried[key] = o;
    }
    const auto plan = retry_plan(tried);
    try {
      // What an earlier, stopped try of this retry queued already is not expected twice.
      std::map<std::string, long long> fresh = made;
      if (before)
        for (auto& [key, n] : fresh) n = std::max(0LL, n - (before->queued.count(key) ? before->queued.at(key) : 0));
      queue_retried_products(r.id, drop, fresh, gelato_made, existing, announced_before);
      if (before) {
        for (const auto& [key, n] : made) before->queued[key] = std::max(n, before->queued[key]);
        save_retry_record(archived, *before);
      }
    } catch (const std::exception& e) {
      logger()->error("Could not queue the retried products of {} for Shopify: {}", py_repr(title), e.what());
    }
    const auto tally = tally_outcomes(outcomes);
    try {
      keep_outcome(r.id, r.stem, title,
                   tally.created == 0      ? "failed"
                   : tally.missing.empty() ? "complete"
                                           : "partial",
                   outcomes, fallback_copy_of(drop.value("metadata", json::object())));
      if (plan.empty()) {
        // What refused the drop stays shown until the artist retries or dismisses it.
        hold_refusals(r.id, r.stem, tally.created > 0 ? outcomes : ProviderOutcomes{}, drop, r.stem);
      } else {
        const double delay = keep_provider_retry(r.id, r.stem, plan, drop);
        logger()->warn("{} - trying again in {:.0f}s", r.stem, delay);
      }
      // This try is settled: the next one starts from the store as it is then.
      forget_retry_record(archived);
    } catch (const std::exception& e) {
      logger()->error("Could not record the provider retry of {}: {}", r.stem, e.what());
    }
  }
  return due.size();
}

}  // namespace tovrane::worker
