#include "worker/shopify/shopify_sync.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/request_file.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/announce/announce_text.h"
#include "worker/disk_wait.h"
#include "worker/drop/drop_announcements.h"
#include "worker/drop/drop_sources.h"
#include "worker/drop/drop_stages.h"
#include "worker/drop/failed_drops.h"
#include "worker/shopify/navigation.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/shopify/shopify_metafields.h"
#include "worker/shopify/unfinished_syncs.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
namespace http = shared::http;
using json = nlohmann::json;

namespace {

std::function<void()> g_retry_applying_hook;

constexpr double kNavRetryMax = 900;  // seconds between tries of a failing menu rebuild

// The menu rebuild request lives in nav_rebuild.json beside the queue, so a stop between the
// collection and the rebuild, or a rebuild that failed, is taken up by a later tick.
std::mutex g_nav_mu;

std::string src_tag(const PendingArtworkSync& r) {
  std::string stem = fs::path(r.source_filename).stem().string();
  std::string slug = slugify(stem);
  return slug.empty() ? "" : "src:" + slug;
}

std::vector<std::string> src_tags_of(const ShopifyProduct& p) {
  std::vector<std::string> out;
  for (const auto& t : p.tags) {
    std::string l = worker::announce::to_lower(trim(t));
    if (l.rfind("src:", 0) == 0) out.push_back(l);
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string label_of(const std::string& product_title) {
  size_t bar = product_title.find(" | ");
  return bar == std::string::npos ? product_title : product_title.substr(bar + 3);
}

enum Provider { kGelato = 0, kPrintify = 1, kPrintful = 2, kProdigi = 3 };

// The provider a completed product is counted for: the one its "provider:" tag names, else
// the one its title or other tags point to.
Provider attribute_provider(const PendingArtworkSync& r, const ShopifyProduct& p, const std::string& tag_string) {
  for (const auto& tag : p.tags) {
    const std::string l = worker::announce::to_lower(trim(tag));
    if (l == "provider:gelato") return kGelato;
    if (l == "provider:printful") return kPrintful;
    if (l == "provider:printify") return kPrintify;
    if (l == "provider:prodigi") return kProdigi;
  }
  for (const auto& t : r.created_templates) {
    if (t.empty()) continue;
    bool ends = p.title.size() >= t.size() && p.title.compare(p.title.size() - t.size(), t.size(), t) == 0;
    if (p.title.find("| " + t) != std::string::npos || ends) return kGelato;
  }
  if (tag_string.find("printful") != std::string::npos) return kPrintful;
  if (tag_string.find("prodigi") != std::string::npos) return kProdigi;
  if (r.printful_done < r.printful_expected) return kPrintful;
  if (r.prodigi_done < r.prodigi_expected) return kProdigi;
  return kPrintify;
}

// A product's tags, each lower-cased, joined by ",".
std::string tag_string_of(const ShopifyProduct& p) {
  std::string out;
  for (size_t i = 0; i < p.tags.size(); ++i) out += (i ? "," : "") + worker::announce::to_lower(p.tags[i]);
  return out;
}

// Counts one completed product for its provider (under the queue lock).
void count_done(PendingArtworkSync& r, Provider p) {
  switch (p) {
    case kGelato:
      ++r.gelato_done;
      break;
    case kPrintify:
      ++r.printify_done;
      break;
    case kPrintful:
      ++r.printful_done;
      break;
    case kProdigi:
      ++r.prodigi_done;
      break;
  }
}

const char* provider_name(Provider p) {
  switch (p) {
    case kGelato:
      return "Gelato";
    case kPrintify:
      return "Printify";
    case kPrintful:
      return "Printful";
    case kProdigi:
      return "Prodigi";
  }
  return "";
}

// The provider that prints the product, for its shipping text: its "provider:" tag, else the
// provider it is counted for.
std::string printing_provider(const ShopifyProduct& p, Provider counted) {
  for (const auto& t : p.tags) {
    std::string l = worker::announce::to_lower(trim(t));
    if (l.rfind("provider:", 0) == 0 && l.size() > 9) return worker::announce::title_case(l.substr(9));
  }
  return provider_name(counted);
}

std::array<long long, 4> done_counters(const PendingArtworkSync& r) {
  return {r.gelato_done, r.printify_done, r.printful_done, r.prodigi_done};
}

void log_quiet_progress(const PendingRecordPtr& rec, size_t found, long long age) {
  std::lock_guard lock(pending_queue_lock());
  auto counters = done_counters(*rec);
  if (!rec->last_log_signature) {
    rec->last_log_signature = counters;
    return;
  }
  if (*rec->last_log_signature == counters) return;
  std::vector<std::pair<const char*, std::pair<long long, long long>>> entries = {
      {"Gelato", {rec->gelato_done, rec->gelato_expected}},
      {"Printify", {rec->printify_done, rec->printify_expected}},
      {"Printful", {rec->printful_done, rec->printful_expected}},
      {"Prodigi", {rec->prodigi_done, rec->prodigi_expected}}};
  std::string parts;
  for (const auto& [name, counts] : entries)
    if (counts.second > 0)
      parts += (parts.empty() ? "" : " | ") + std::string(name) + " " + std::to_string(counts.first) + "/" +
               std::to_string(counts.second);
  if (!parts.empty())
    logger()->info("Sync poll {} - {} | age={}s", py_repr(rec->title), parts, age);
  else
    logger()->info("Sync poll {} - Shopify returned {} product(s), done={}/{}, age={}s", py_repr(rec->title), found,
                   rec->done_ids.size(), rec->expected, age);
  rec->last_log_signature = counters;
}

void fire_announcements(const PendingRecordPtr& rec) {
  _fire_social_publish(rec);
  _fire_discord_post(rec);
}

// Template lists for the navigation: the template files, else the settings file's lists.
json nav_settings() {
  json settings = json::object();
  json config;
  bool config_read = false;
  for (const char* key : {"templates", "printful_templates", "printify_templates"}) {
    json list = json::array();
    fs::path file = resolve_tpl_file(std::string(key) + ".json");
    std::error_code ec;
    if (fs::exists(file, ec)) {
      auto text = shared::read_text_file(file);
      json parsed = text ? json::parse(*text, nullptr, false) : json();
      if (parsed.is_array())
        list = parsed;
      else
        logger()->debug("nav sync: could not read {}", file.string());
    }
    if (list.empty()) {
      if (!config_read) {
        config = shared::read_json(get_base_dir() / "tovrane_config.json", json::object());
        config_read = true;
      }
      if (config.is_object() && config.contains(key) && config[key].is_array()) list = config[key];
    }
    settings[key] = list;
  }
  return settings;
}

// True when the menu was rebuilt without errors.
bool run_nav_rebuild() {
  try {
    auto result = rebuild_shopify_nav(nav_settings());
    if (result.value("ok", false)) {
      logger()->info("nav synced: {} parents, {} collections created, {} reused", result["parents"].size(),
                     result.value("created_collections", 0), result.value("reused_collections", 0));
      return true;
    }
    std::vector<std::string> errors;
    for (const auto& e : result["errors"]) errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    logger()->warn("nav sync finished with errors: {}", py_list(errors));
  } catch (const std::exception& e) {
    logger()->warn("nav sync skipped: {}", e.what());
  }
  return false;
}

// Runs the requested menu rebuild when it is due; a failed one is tried again later, the wait
// doubling from the poll interval up to kNavRetryMax.
void run_requested_nav_rebuild() {
  std::lock_guard lock(g_nav_mu);
  json request = shared::read_json_state(nav_rebuild_file(), json());
  if (!request.is_object()) return;
  if (shared::epoch_now() < request.value("next_attempt", 0.0)) return;
  if (run_nav_rebuild()) {
    std::error_code ec;
    fs::remove(nav_rebuild_file(), ec);
    return;
  }
  const int failures = request.value("failures", 0) + 1;
  const double base = std::max<double>(1, static_cast<double>(load_time_settings().poll_interval));
  const double delay = std::min(base * std::pow(2.0, failures - 1), kNavRetryMax);
  request["failures"] = failures;
  request["next_attempt"] = shared::epoch_now() + delay;
  try {
    shared::write_json_atomic(nav_rebuild_file(), request);
  } catch (const std::exception& e) {
    logger()->error("Could not keep the menu rebuild request: {}", e.what());
  }
  logger()->warn("Menu rebuild will be tried again in {:.0f}s", delay);
}

// Retry Sync from the control panel (its sentinel names titles, or none for all): queued records
// that timed out start their clock again, and the drops kept as unfinished come back into the
// queue, to be completed by the next ticks. Applied whether or not anything is queued.
void apply_retry_sentinel() {
  // Claimed whole first: a Retry Sync asked for meanwhile goes to a new request, for the next tick.
  const auto claimed = shared::claim_request_file(pending_retry_file());
  if (!claimed) return;
  const auto done = [&] {
    std::error_code ec;
    fs::remove(*claimed, ec);
  };
  RetrySentinel s = read_retry_request(*claimed);
  if (!s.present) return;
  if (!s.error.empty()) {
    logger()->warn("Failed to process retry sentinel: {}", s.error);
    done();
    return;
  }
  if (g_retry_applying_hook) g_retry_applying_hook();
  std::vector<std::string> reset, back_keys;
  json unfinished = json::array();
  try {
    unfinished = read_unfinished_syncs(state_folder());
  } catch (const std::exception& e) {
    logger()->warn("Could not read the unfinished syncs for Retry Sync: {}", e.what());
  }
  {
    std::lock_guard lock(pending_queue_lock());
    auto& queue = pending_queue();
    const double now = shared::epoch_now();
    for (const auto& r : queue) {
      if (!r->sync_timed_out) continue;
      if (!s.titles.empty() && !has(s.titles, r->title)) continue;
      r->sync_timed_out = false;
      r->queued_at = now;
      r->look_again = true;
      reset.push_back(r->title);
    }
    for (const auto& entry : unfinished) {
      auto r = unfinished_record(entry);
      if (!r || (!s.titles.empty() && !has(s.titles, r->title))) continue;
      const std::string key = pending_record_key(*r);
      back_keys.push_back(key);
      if (std::any_of(queue.begin(), queue.end(),
                      [&](const PendingRecordPtr& q) { return q && pending_record_key(*q) == key; }))
        continue;  // already back (a retry whose clean-up did not finish)
      r->sync_timed_out = false;
      r->settling = false;
      r->queued_at = now;
      r->look_again = true;
      unmark_record_finished(*r);
      logger()->info("Retry sync: {} is back in the queue - {}", py_repr(r->title), entry.value("reason", ""));
      reset.push_back(r->title);
      queue.push_back(std::make_shared<PendingArtworkSync>(std::move(*r)));
    }
    if (!reset.empty()) logger()->info("Retry sync applied to {} item(s): {}", reset.size(), py_list(reset));
    // The unfinished records leave their file only once the queue holding them is saved.
    if (!reset.empty() && !save_pending_queue()) back_keys.clear();
  }
  try {
    forget_unfinished_syncs(back_keys);
  } catch (const std::exception& e) {
    logger()->warn("Could not update the unfinished syncs: {}", e.what());
  }
  done();
}

// After Retry Sync: a product the record took for one the store held before the drop, that
// carries the drop's source tag and that no queued record has completed, is looked at again as
// the drop's own (a product that reached the store before the record was made, say by a retry
// stopped half-way, would otherwise never be completed).
void look_again_at_listed_products(const PendingRecordPtr& rec, const std::map<long long, ShopifyProduct>& found,
                                   const std::vector<PendingRecordPtr>& queue) {
  std::lock_guard lock(pending_queue_lock());
  if (!rec->look_again) return;
  rec->look_again = false;
  const std::string own = src_tag(*rec);
  if (own.empty()) return;
  std::vector<long long> taken;
  for (const auto& [id, p] : found) {
    if (!rec->existing_ids.count(id) || !title_matches_drop(p.title, rec->title) || !has(src_tags_of(p), own)) continue;
    if (std::any_of(queue.begin(), queue.end(), [&](const PendingRecordPtr& r) { return r && r->done_ids.count(id); }))
      continue;
    rec->existing_ids.erase(id);
    taken.push_back(id);
  }
  if (!taken.empty())
    logger()->info("Retry sync: looking again at {} product(s) of {} listed before the drop", taken.size(),
                   py_repr(rec->title));
}

// A record read back from the file lost its per-provider counts: its completed products are
// counted again from what the store lists, so the announcement still names the providers.
void recount_provider_products(const PendingRecordPtr& rec, const std::map<long long, ShopifyProduct>& current) {
  std::lock_guard lock(pending_queue_lock());
  if (!rec->recount_providers) return;
  rec->recount_providers = false;
  rec->gelato_expected = std::max(rec->gelato_expected, static_cast<long long>(rec->created_templates.size()));
  if (rec->gelato_done || rec->printify_done || rec->printful_done || rec->prodigi_done) return;
  for (const auto& [id, p] : current)
    if (rec->done_ids.count(id)) count_done(*rec, attribute_provider(*rec, p, tag_string_of(p)));
}

// "2 hours", "5 minutes", "90 seconds".
std::string span_text(long long seconds) {
  auto unit = [](long long n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
  if (seconds >= 3600 && seconds % 3600 == 0) return unit(seconds / 3600, "hour");
  if (seconds >= 60 && seconds % 60 == 0) return unit(seconds / 60, "minute");
  return unit(seconds, "second");
}

// "1 product", "3 products".
std::string products_text(size_t n) { return std::to_string(n) + (n == 1 ? " product" : " products"); }

// Why a record that reached its hard timeout is unfinished, as the artist reads it. `owed` counts
// the completed products that are still not in the collection, `refusal` says why the last of
// them was not added.
std::string unfinished_reason(size_t done, long long expected, bool collection, size_t owed,
                              const std::string& refusal) {
  const std::string within = " within " + span_text(load_time_settings().pending_hard_timeout);
  const std::string unannounced = collection ? "" : ", no collection was made and the drop was not announced";
  const std::string why = refusal.empty() ? "" : ": " + refusal;
  // The products were made at the providers (a drop whose providers made some reads PARTIAL):
  // what did not happen is their appearing in Shopify.
  if (done == 0) {
    const std::string none = expected > 1    ? "None of the " + std::to_string(expected) + " products made appeared"
                             : expected == 1 ? "The product made did not appear"
                                             : "No product appeared";
    return none + " in Shopify" + within + ": nothing was completed" + unannounced + ".";
  }
  if (static_cast<long long>(done) < expected) {
    std::string text = "Only " + std::to_string(done) + " of " + std::to_string(expected) +
                       " products appeared in Shopify" + within + ": the others were not completed" + unannounced + ".";
    if (owed)
      text += " " + products_text(owed) + (owed == 1 ? " that appeared is" : " that appeared are") +
              " not in the drop's collection" + why + ".";
    return text;
  }
  if (!collection)
    return "Every product was completed, but the collection could not be made" + within +
           ", so the drop was not announced.";
  return "Every product was completed, but " + std::to_string(owed) + " of " + std::to_string(done) +
         " could not be added to the drop's collection" + within + why + ".";
}

// Completed products of the record that are not in its collection.
size_t owed_collects(const PendingArtworkSync& r) {
  if (!r.collection_id) return 0;
  return static_cast<size_t>(
      std::count_if(r.done_ids.begin(), r.done_ids.end(), [&](std::int64_t id) { return !r.collected_ids.count(id); }));
}

// Keeps a record that leaves the queue unfinished; false when it could not be kept.
bool keep_unfinished(const PendingRecordPtr& rec, size_t done, long long expected, bool collection) {
  PendingArtworkSync copy;
  {
    std::lock_guard lock(pending_queue_lock());
    copy = *rec;
  }
  const std::string reason = unfinished_reason(done, expected, collection, owed_collects(copy), copy.collect_refusal);
  try {
    keep_unfinished_sync(copy, reason);
  } catch (const std::exception& e) {
    logger()->error("Could not keep the unfinished sync of {} - it stays queued: {}", py_repr(copy.title), e.what());
    return false;
  }
  logger()->warn("Listing of {} left unfinished: {} Use 'Retry Sync' in the panel to complete it.", py_repr(copy.title),
                 reason);
  return true;
}

// One record's tick; false when the record leaves the queue.
bool process_record(const PendingRecordPtr& rec, const std::vector<PendingRecordPtr>& queue) {
  const std::string title = rec->title;
  std::map<long long, ShopifyProduct> found;
  try {
    found = shopify_products_by_title(title);
  } catch (const ShopifyTransportError& e) {
    logger()->warn("GraphQL product query failed for {}: {}", py_repr(title), e.what());
    return true;
  } catch (const ShopifyReplyError& e) {
    logger()->warn("GraphQL product query failed for {}: {}", py_repr(title), e.what());
    return true;
  }

  look_again_at_listed_products(rec, found, queue);
  auto current = products_of_drop(rec, found, queue);
  recount_provider_products(rec, current);
  const double now = shared::epoch_now();
  std::vector<const ShopifyProduct*> fresh;
  size_t done_before = 0;
  long long expected = 0, age = 0;
  {
    std::lock_guard lock(pending_queue_lock());
    for (const auto& [id, p] : current)
      if (!rec->existing_ids.count(id) && !rec->done_ids.count(id)) fresh.push_back(&p);
    done_before = rec->done_ids.size();
    expected = rec->expected;
    age = static_cast<long long>(std::floor(now - rec->queued_at));
  }
  if (!fresh.empty()) {
    std::string labels;
    for (size_t i = 0; i < fresh.size(); ++i) labels += (i ? ", " : "") + label_of(fresh[i]->title);
    if (labels.empty()) labels = std::to_string(fresh.size()) + " product(s)";
    logger()->info("Sync poll {} - {} new: [{}] | done={}/{}, age={}s", py_repr(title), fresh.size(), labels,
                   done_before, expected, age);
  } else {
    log_quiet_progress(rec, found.size(), age);
  }

  _apply_new_products(rec, current);

  std::string state;
  bool has_collection = false, settling = false;
  size_t done = 0;
  {
    std::lock_guard lock(pending_queue_lock());
    state = _pending_item_state(*rec, now);
    has_collection = rec->collection_created;
    settling = rec->settling;
    done = rec->done_ids.size();
    expected = rec->expected;
  }
  // A drop whose providers are still answering may still lose or gain products: its collection
  // and announcement wait until it has settled (only the hard timeout goes ahead without it).
  if (settling && state != "complete" && state != "hard_timeout") {
    logger()->debug("Sync poll {} - the drop is still settling its products ({} found so far)", py_repr(title), done);
    return true;
  }

  if (state == "complete") {
    // A product Shopify would not add to the collection keeps the record: it is tried again on
    // later ticks, and past the hard timeout the drop is kept as unfinished, saying why.
    bool past_hard = false;
    {
      std::lock_guard lock(pending_queue_lock());
      past_hard = now - rec->queued_at > static_cast<double>(load_time_settings().pending_hard_timeout);
    }
    const size_t owed = _reconcile_stragglers(rec, past_hard);
    if (owed == 0) {
      logger()->info("Pending complete for {} ({}/{} products, collection done)", py_repr(title), done, expected);
      return false;
    }
    if (!past_hard) return true;
    logger()->warn("Pending hard timeout for {} - {}/{} products synced, {} not in the collection", py_repr(title),
                   done, expected, owed);
    return !keep_unfinished(rec, done, expected, true);
  }
  if (state == "sync_timeout") {
    std::lock_guard lock(pending_queue_lock());
    if (!rec->sync_timed_out) {
      logger()->warn(
          "SYNC TIMEOUT for {} - 0 Shopify products found after {}s. Gelato product may not have synced. Check Gelato "
          "dashboard. Use 'Retry Sync' in the UI to re-queue this item.",
          py_repr(title), age);
      rec->sync_timed_out = true;
    }
    return true;
  }
  if (state == "hard_timeout") {
    logger()->warn("Pending hard timeout for {} - {}/{} products synced, collection={}", py_repr(title), done, expected,
                   has_collection ? "done" : "missing");
    bool collection = has_collection;
    size_t owed = 0;
    if (has_collection) {
      owed = _reconcile_stragglers(rec, true);
    } else if (_try_create_collection(rec, "hard timeout")) {
      fire_announcements(rec);
      collection = true;
      std::lock_guard lock(pending_queue_lock());
      owed = owed_collects(*rec);
    }
    const bool finished = collection && owed == 0 && done > 0 && static_cast<long long>(done) >= expected;
    // An unfinished drop leaves the queue but is kept, shown on the panel with why, until
    // Retry Sync brings it back or the artist dismisses it; kept nowhere, it stays queued.
    return !finished && !keep_unfinished(rec, done, expected, collection);
  }
  if (state == "soft_timeout") {
    if (!has_collection && done > 0) {
      logger()->info("Soft timeout for {} - creating collection with {}/{} products", py_repr(title), done, expected);
      if (_try_create_collection(rec, "soft timeout")) fire_announcements(rec);
    }
    _reconcile_stragglers(rec);
    return true;
  }
  // waiting
  if (static_cast<long long>(done) >= expected && !has_collection) {
    if (_try_create_collection(rec, "")) {
      _reconcile_stragglers(rec);
      fire_announcements(rec);
    }
  }
  return true;
}

}  // namespace

void set_retry_applying_hook(std::function<void()> hook) { g_retry_applying_hook = std::move(hook); }

fs::path nav_rebuild_file() { return pending_sync_file().parent_path() / "nav_rebuild.json"; }

bool nav_rebuild_requested() {
  std::error_code ec;
  return fs::exists(nav_rebuild_file(), ec);
}

void request_nav_rebuild() {
  std::lock_guard lock(g_nav_mu);
  try {
    // A new request is due at once, whatever an earlier one waited for. Not kept, the menu
    // would never be rebuilt for the new collection.
    write_or_wait("the menu rebuild request (nav_rebuild.json)", [] {
      shared::write_json_atomic(nav_rebuild_file(), json{{"requested_at", shared::epoch_now()}, {"failures", 0}});
    });
  } catch (const std::exception& e) {
    logger()->error("Could not save the menu rebuild request: {}", e.what());
  }
}

bool title_matches_drop(const std::string& product_title, const std::string& title) {
  if (product_title == title) return true;
  if (product_title.size() < title.size() || product_title.compare(0, title.size(), title) != 0) return false;
  std::string rest = product_title.substr(title.size());
  return rest.rfind(" | ", 0) == 0 || rest.rfind("|", 0) == 0;
}

std::string _pending_item_state(const PendingArtworkSync& r, double now) {
  const auto& t = load_time_settings();
  double age = now - r.queued_at;
  bool all_done = static_cast<long long>(r.done_ids.size()) >= r.expected;
  if (all_done && r.collection_created) return "complete";
  if (age > static_cast<double>(t.pending_hard_timeout)) return "hard_timeout";
  if (age > static_cast<double>(t.pending_soft_timeout)) return "soft_timeout";
  if (age > static_cast<double>(t.pending_sync_timeout) && r.done_ids.empty()) return "sync_timeout";
  return "waiting";
}

std::map<long long, ShopifyProduct> products_of_drop(const PendingRecordPtr& record,
                                                     const std::map<long long, ShopifyProduct>& found,
                                                     const std::vector<PendingRecordPtr>& queue) {
  std::lock_guard lock(pending_queue_lock());
  std::vector<PendingRecordPtr> siblings;  // drops of the same title, in queue order, this one included
  std::set<long long> taken;               // products other drops already took
  for (const auto& r : queue) {
    if (r != record) taken.insert(r->done_ids.begin(), r->done_ids.end());
    if (r == record || r->title == record->title) siblings.push_back(r);
  }
  if (std::find(siblings.begin(), siblings.end(), record) == siblings.end()) siblings.insert(siblings.begin(), record);

  // What each drop of the title still waits for; products are handed out oldest first.
  std::map<const PendingArtworkSync*, long long> room;
  for (const auto& s : siblings) {
    long long done = static_cast<long long>(s->done_ids.size());
    room[s.get()] = s->expected > 0 ? std::max(0LL, s->expected - done) : (done == 0 ? 1 : 0);
  }

  std::map<long long, ShopifyProduct> out;
  for (const auto& [id, p] : found) {
    if (!title_matches_drop(p.title, record->title) || taken.count(id)) continue;
    if (record->done_ids.count(id)) {
      out.emplace(id, p);
      continue;
    }
    // The drops this product may belong to: never a drop other than the one its "drop:" tag
    // names (an earlier drop of the same file and title, say); among the others, those whose
    // source file its "src:" tags name (any drop when it has none), and that had not seen it
    // before they were made.
    auto tags = src_tags_of(p);
    const auto drops = drop_ids_of_tags(p.tags);
    std::vector<PendingRecordPtr> eligible;
    for (const auto& s : siblings) {
      if (s->existing_ids.count(id)) continue;
      if (!drops.empty() && is_drop_id(s->drop_id) && !has(drops, s->drop_id)) continue;
      if (!tags.empty()) {
        std::string sid = src_tag(*s);
        if (sid.empty()
                ? std::any_of(siblings.begin(), siblings.end(),
                              [&](const PendingRecordPtr& o) { return !src_tag(*o).empty() && has(tags, src_tag(*o)); })
                : !has(tags, sid))
          continue;
      }
      eligible.push_back(s);
    }
    if (std::find(eligible.begin(), eligible.end(), record) == eligible.end()) continue;
    PendingRecordPtr owner = eligible.front();
    if (eligible.size() > 1) {
      for (const auto& s : eligible) {
        if (room[s.get()] > 0) {
          owner = s;
          break;
        }
      }
      --room[owner.get()];
    }
    if (owner == record) out.emplace(id, p);
  }
  return out;
}

std::string _match_template_for_product(const PendingArtworkSync& record, const std::string& tag_string) {
  for (const auto& name : record.created_templates) {
    std::string l = worker::announce::to_lower(name);
    std::string hyphen = l;
    std::replace(hyphen.begin(), hyphen.end(), ' ', '-');
    std::string slug = slugify(name);
    if ((!slug.empty() && tag_string.find(slug) != std::string::npos) ||
        (!l.empty() && tag_string.find(l) != std::string::npos) ||
        (!hyphen.empty() && tag_string.find(hyphen) != std::string::npos))
      return name;
  }
  return "";
}

void _apply_new_products(const PendingRecordPtr& rec, const std::map<long long, ShopifyProduct>& products) {
  PendingArtworkSync r;
  {
    std::lock_guard lock(pending_queue_lock());
    r = *rec;
  }
  std::vector<std::string> base_tags;
  if (std::string a = slugify(r.title); !a.empty()) base_tags.push_back("artwork:" + a);
  if (std::string s = src_tag(r); !s.empty()) base_tags.push_back(s);
  std::vector<std::string> extra;
  if (r.metadata.is_object()) {
    std::string text = json_text(r.metadata.value("product_tags", json()));
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string item = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!item.empty()) extra.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  for (const auto& [id, product] : products) {
    {
      std::lock_guard lock(pending_queue_lock());
      if (rec->existing_ids.count(id) || rec->done_ids.count(id)) continue;
    }
    const std::string tag_string = tag_string_of(product);
    const std::string tpl = _match_template_for_product(r, tag_string);
    Provider counted;
    {
      std::lock_guard lock(pending_queue_lock());
      counted = attribute_provider(*rec, product, tag_string);
    }
    set_shopify_metafields(id, r.description, r.seo_title, r.seo_desc, tpl, r.tech_specs_nodes, r.archived_path,
                           printing_provider(product, counted));

    std::vector<std::string> tags = base_tags;
    // The product names its drop, unless it already names another one.
    if (const auto named = drop_ids_of_tags(product.tags);
        !drop_tag(r.drop_id).empty() && (named.empty() || has(named, r.drop_id)))
      tags.push_back(drop_tag(r.drop_id));
    if (!tpl.empty()) tags.push_back("format:" + slugify(tpl));
    for (const auto& t : extra)
      if (!has(tags, t)) tags.push_back(t);
    shopify_add_tags(id, tags);

    std::lock_guard lock(pending_queue_lock());
    rec->done_ids.insert(id);
    count_done(*rec, counted);
  }
}

namespace {

// A refused collection create, or a refused collect, waits before it is sent again: one poll
// interval, doubling per refusal up to an hour. Kept in memory per record; a restart tries at once.
// Each table holds its records weakly: a record that leaves the queue never lends its wait to
// a later record (its control block stays allocated while the entry lives, so no new record
// can share its identity), and entries of records that are gone are dropped.
class RefusalBackoff {
 public:
  // Whether the record's next try must still wait.
  bool waiting(const PendingRecordPtr& rec) {
    std::lock_guard lock(mu_);
    prune();
    auto it = table_.find(std::weak_ptr<PendingArtworkSync>(rec));
    return it != table_.end() && shared::epoch_now() < it->second.next_attempt;
  }
  // Notes a refusal; returns the wait before the next try, in seconds.
  double refused(const PendingRecordPtr& rec) {
    std::lock_guard lock(mu_);
    auto& b = table_[std::weak_ptr<PendingArtworkSync>(rec)];
    b.delay = b.delay <= 0 ? std::max<double>(1, static_cast<double>(load_time_settings().poll_interval))
                           : std::min(b.delay * 2, kMax);
    b.next_attempt = shared::epoch_now() + b.delay;
    return b.delay;
  }
  void clear(const PendingRecordPtr& rec) {
    std::lock_guard lock(mu_);
    table_.erase(std::weak_ptr<PendingArtworkSync>(rec));
  }

 private:
  struct Entry {
    double next_attempt = 0;
    double delay = 0;
  };
  static constexpr double kMax = 3600;
  void prune() {
    for (auto it = table_.begin(); it != table_.end();) it = it->first.expired() ? table_.erase(it) : std::next(it);
  }
  std::mutex mu_;
  std::map<std::weak_ptr<PendingArtworkSync>, Entry, std::owner_less<>> table_;
};
RefusalBackoff g_collection_backoff, g_collect_backoff;

}  // namespace

bool _try_create_collection(const PendingRecordPtr& rec, const std::string& label) {
  PendingArtworkSync r;
  {
    std::lock_guard lock(pending_queue_lock());
    if (rec->collection_created || rec->done_ids.empty()) return rec->collection_created;
    r = *rec;
  }
  if (g_collection_backoff.waiting(rec)) return false;
  // What the collection is made of (the products completed so far) is on disk before it is
  // made, and its id is kept before anything further is done with it.
  keep_pending_queue();
  const std::string prefix = label.empty() ? "" : "[" + label + "] ";
  std::string body = build_collection_body(r.description, r.created_templates);
  std::vector<long long> ids(r.done_ids.begin(), r.done_ids.end());
  CollectRefusals not_added;
  auto id = create_shopify_collection(r.title, body, r.b2_shopify_url, r.alt_text, r.seo_title, r.seo_desc, ids,
                                      r.source_filename, &not_added);
  if (!id) {
    const double delay = g_collection_backoff.refused(rec);
    logger()->warn("{}Collection creation failed for {} - will retry in {:.0f}s", prefix, py_repr(r.title), delay);
    return false;
  }
  g_collection_backoff.clear(rec);
  // A product the collection was made without stays owed: a later tick adds it.
  if (!not_added.empty()) g_collect_backoff.refused(rec);
  std::lock_guard lock(pending_queue_lock());
  rec->collection_created = true;
  rec->collection_id = *id;
  rec->collected_ids.clear();
  for (auto pid : r.done_ids)
    if (!not_added.count(pid)) rec->collected_ids.insert(pid);
  rec->collect_refusal = not_added.empty() ? "" : not_added.rbegin()->second;
  logger()->info("{}Collection created for {} - id: {}", prefix, py_repr(r.title), *id);
  keep_pending_queue();
  try {
    // Products a later retry makes join it.
    write_or_wait("the collection of the drop's provider retry (failed_drops.json)",
                  [&] { note_provider_retry_collection(r.archived_path, *id); });
  } catch (const std::exception& e) {
    logger()->warn("Could not note the collection of {} for its provider retry: {}", py_repr(r.title), e.what());
  }
  request_nav_rebuild();
  return true;
}

size_t _reconcile_stragglers(const PendingRecordPtr& rec, bool last_try) {
  std::optional<std::int64_t> collection;
  std::vector<long long> missing;
  {
    std::lock_guard lock(pending_queue_lock());
    collection = rec->collection_id;
    if (!collection) return 0;
    for (auto id : rec->done_ids)
      if (!rec->collected_ids.count(id)) missing.push_back(id);
  }
  if (missing.empty()) return 0;
  if (!last_try && g_collect_backoff.waiting(rec)) return missing.size();
  // A product the collection holds already (added before a stop) is not added again; one that
  // Shopify refused, or that could not be sent, is not counted as collected.
  const auto not_added = add_products_to_collection(*collection, missing);
  const size_t owed = not_added.size();
  if (owed)
    logger()->warn("{} product(s) of {} are still not in collection {} - will retry in {:.0f}s", owed,
                   py_repr(rec->title), *collection, g_collect_backoff.refused(rec));
  else
    g_collect_backoff.clear(rec);
  std::lock_guard lock(pending_queue_lock());
  for (long long pid : missing)
    if (!not_added.count(pid)) rec->collected_ids.insert(pid);
  rec->collect_refusal = not_added.empty() ? "" : not_added.rbegin()->second;
  return owed;
}

namespace {

std::vector<PendingRecordPtr> queue_snapshot() {
  std::lock_guard lock(pending_queue_lock());
  return pending_queue();
}

// Applies the control panel's dismissals; the dismissed records never come back.
void take_dismissals() {
  auto before = queue_snapshot();
  if (apply_dismiss_sentinel() == 0) return;
  auto after = queue_snapshot();
  std::vector<PendingRecordPtr> gone;
  for (const auto& r : before)
    if (std::find(after.begin(), after.end(), r) == after.end()) gone.push_back(r);
  mark_records_finished(gone);
}

// One tick of the pending check over the queue's records.
void process_records(const std::vector<PendingRecordPtr>& records);

}  // namespace

void process_pending() {
  static std::once_flag resumed;
  std::call_once(resumed, [] { resume_unfinished_announcements(); });
  post_due_announcements();

  if (!pending_queue_hands_off()) {
    adopt_handed_off_records();
    adopt_handed_off_titles();
    take_dismissals();
  }

  if (shopify_settings().dry_run || !shopify_configured()) return;
  apply_retry_sentinel();
  std::vector<PendingRecordPtr> records = queue_snapshot();
  if (!records.empty()) process_records(records);
  run_requested_nav_rebuild();
}

namespace {

void process_records(const std::vector<PendingRecordPtr>& records) {
  std::vector<PendingRecordPtr> kept, finished;
  for (const auto& rec : records) {
    bool keep = true;
    try {
      keep = process_record(rec, records);
    } catch (const std::exception& e) {
      logger()->error("Pending check failed for {}: {}", py_repr(rec->title), e.what());
      keep = true;
    }
    (keep ? kept : finished).push_back(rec);
  }

  {
    std::lock_guard lock(pending_queue_lock());
    // Records added while the tick ran (a drop's intent record) stay, after the kept ones.
    std::vector<PendingRecordPtr> next = kept;
    for (const auto& r : pending_queue())
      if (std::find(records.begin(), records.end(), r) == records.end()) next.push_back(r);
    pending_queue() = std::move(next);
    keep_pending_queue();
  }
  mark_records_finished(finished);
  if (!pending_queue_hands_off()) take_dismissals();
}

}  // namespace

}  // namespace tovrane::worker
