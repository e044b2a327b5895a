#include "worker/drop/run/drop_recovery.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/create_wait.h"
#include "worker/disk_wait.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/run/drop_internal.h"
#include "worker/drop/run/drop_journal.h"
#include "worker/drop/run/drop_settling.h"
#include "worker/drop/run/kept_work.h"
#include "worker/drop/run/vendor_stages.h"
#include "worker/shopify/pending_handoff.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_log.h"
#include "worker/worker_stats.h"

namespace tovrane::worker::run {
namespace {

// Finishes a drop that a stop interrupted after products may have been made, from what its
// journal entry and pending record hold: the Gelato templates it had not created yet (never one
// whose create may have been sent) and the provider threads it had not started; the record's
// expected count then counts them, so that the collection and announcement wait for them.
void finish_interrupted_drop(JournalEntry e, const PendingRecordPtr& record) {
  const auto name = fs::path(e.source_master).filename().string();
  // A drop that stopped before its end had not been counted as completed yet.
  const bool counted_before = e.drop_done;
  DropInfo d;
  {
    std::lock_guard lock(pending_queue_lock());
    d.source_filename = record->source_filename;
    d.meta = record->metadata;
    // A record written before drops had ids: the drop's entries are keyed by its stem.
    d.stem = fs::path(d.source_filename).stem().string();
    d.drop_id = record->drop_id.empty() ? d.stem : record->drop_id;
  }
  d.archived_master = e.archived_master;
  d.archived_preview = e.archived_preview;
  d.archived_name = d.archived_master.filename().string();
  DropScope scope(d.stem);  // what it waits for is shown as this drop's
  d.copy = derive_copy(d.meta);
  d.drop_date = e.drop_date.empty() ? shared::local_time_format("%Y-%m-%d") : e.drop_date;
  d.drop_time = e.drop_time.empty() ? shared::local_time_format("%H:%M:%S") : e.drop_time;
  d.exif_tags = strings_of(e.exif_tags);
  const auto print_url = text_of(d.meta, "b2_print_url");

  // Products made before the stop count for this process's run; which provider products
  // a finished provider thread made is not recorded, so the run also counts the drop as
  // one completed with products that may exist.
  tally_products(&DropProductTally::recovered, 1);
  auto settle = std::make_shared<DropProviders>();
  long long asked = 0;  // the products the drop asked for, as its outcome names them
  if (e.stage_d == "done") {
    // What Gelato made before the stop: its products, or why a template made none.
    std::lock_guard lock(pending_queue_lock());
    const auto made = static_cast<long long>(record->created_templates.size());
    tally_products(&DropProductTally::gelato, made);
    std::vector<std::string> errors;
    std::map<std::string, TemplateOutcome> per_template;
    bool can_pass = false;
    for (const auto& [tpl, st] : e.gelato.items()) {
      if (!st.is_object()) continue;
      if (st.contains("id")) per_template[tpl] = {"created", "", false};
      if (!st.contains("failed")) continue;
      errors.push_back(tpl + ": " + text_of(st, "failed"));
      // A journal written before failures were told apart holds no flag: taken to pass.
      per_template[tpl] = {"failed", text_of(st, "failed"), st.value("can_pass", true)};
      can_pass = can_pass || st.value("can_pass", true);
    }
    record->gelato_expected = made;  // stage F, which sets it, never ran
    asked += std::max(made, static_cast<long long>(per_template.size()));
    ProviderOutcome gelato = made > 0              ? ProviderOutcome{"created", made, join_lines(errors)}
                             : !errors.empty()     ? ProviderOutcome{"failed", 0, join_lines(errors), can_pass}
                             : gelato_configured() ? ProviderOutcome{"skipped", 0, "no enabled Gelato template"}
                                                   : ProviderOutcome{"skipped", 0, "not configured"};
    gelato.templates = std::move(per_template);
    settle->set("gelato", gelato);
  }

  // Until its providers have answered again, the sync neither collects nor announces it.
  {
    std::lock_guard lock(pending_queue_lock());
    record->settling = true;
    keep_pending_queue();
  }

  // The drop is this process's now: a stop during the finishing is recovered in turn.
  e.pid = ::getpid();
  e.drop_done = false;
  journal_put(e);
  logger()->warn("Interrupted drop of {} - finishing the work it had not done", name);

  if (e.stage_d != "done") {
    StageDResult sd;
    if (gelato_configured() && !gelato_file_url(d.meta).empty()) {
      sd = stage_create_gelato_products(d, gelato_file_url(d.meta), &e);
      settle->set("gelato", gelato_outcome(sd));
      asked += std::max(sd.count, static_cast<long long>(sd.templates.size()));
    } else {
      logger()->warn("Interrupted drop of {} - Gelato is not configured now; its missing Gelato products are not made",
                     name);
      for (const auto& [tpl, st] : e.gelato.items())
        if (st.contains("id")) {
          sd.created_templates.push_back(tpl);
          ++sd.count;
          tally_products(&DropProductTally::gelato, 1);
        }
      sd.last_tags = strings_of(e.last_tags);
      settle->set("gelato", sd.count > 0 ? ProviderOutcome{"created", sd.count, ""}
                                         : ProviderOutcome{"skipped", 0, "not configured"});
      asked += sd.count;
    }
    e.stage_d = "done";
    e.last_tags = sd.last_tags;
    journal_update(e.id, [&](JournalEntry& j) {
      j.stage_d = "done";
      j.last_tags = sd.last_tags;
    });
    // Stage D had not finished, so neither its record update nor stage E had happened.
    std::lock_guard lock(pending_queue_lock());
    record->expected = sd.count;
    record->created_templates = sd.created_templates;
    record->gelato_expected = sd.count;
    keep_pending_queue();
    logger()->info("Intent record updated after Stage D: expected={} for {}", sd.count, py_repr(d.copy.title));
  }

  // Stage E gives the record every provider's share before it starts the first provider thread.
  // A stop between the two leaves a record that counts the shares of providers that never
  // started: it holds more than Gelato's products, or a provider had started. Such a share is
  // not counted again (the record would wait for products that are never made).
  bool shares_counted = false;
  {
    std::lock_guard lock(pending_queue_lock());
    shares_counted = record->expected > static_cast<long long>(record->created_templates.size());
  }
  for (const auto& [key, state] : e.providers.items())
    shares_counted = shares_counted || state == "started" || state == "finished";

  const json settings = load_full_config();
  auto counts = provider_counts(settings);
  const auto printful_url = text_of(d.meta, "b2_printful_png_url");
  const auto thread_suffix = d.archived_name.substr(0, 20);
  const auto last_tags = strings_of(e.last_tags);
  struct Provider {
    const char* key;
    const char* label;
    bool configured, has_file;
    long long contribution;
  };
  const Provider list[] = {{"printful", "Printful", counts.printful_configured, !printful_url.empty(), counts.printful},
                           {"printify", "Printify", counts.printify_configured,
                            !printful_url.empty() || !print_url.empty(), counts.printify}};
  for (const auto& p : list) {
    const auto state = e.providers.value(p.key, "");
    // The share it was asked for when its thread started (a journal written before shares were
    // kept: its share now).
    const long long asked_before = e.asked.value(p.key, p.configured ? p.contribution : 0LL);
    // The print file the interrupted run handed this provider (one an earlier try registered).
    const json registered = e.registered_files.value(p.key, json());
    if (state == "finished") {
      asked += asked_before;
      // Settled before the stop: what it made (or why not) counts for the drop's outcome.
      const json& kept = e.outcomes.contains(p.key) ? e.outcomes[p.key] : json::object();
      auto o = ProviderOutcome::from(kept);
      o.can_pass = kept.is_object() && kept.value("can_pass", false);
      if (kept.is_object()) o.registered_file = kept.value("registered_file", json());
      if (!o.state.empty()) settle->set(p.key, o);
      // The sync record read back after the stop knows its total, not each provider's share.
      if (o.count > 0) expect_from(record, p.key, o.count);
      continue;
    }
    std::error_code ec;
    fs::path image = e.archived_preview;
    if (std::string(p.key) == "printify" && fs::exists(e.archived_master, ec)) image = e.archived_master;
    if (state == "started") {
      // Its products were being made when the worker stopped, and the record already expects
      // them: each is looked up at the provider first and only one that is not there is made.
      logger()->warn(
          "Interrupted drop of {} - the worker stopped while its {} products were being made; looking them up "
          "before making any that are missing",
          name, p.label);
      if (!p.configured) {
        logger()->error("Interrupted drop of {} - {} is not configured now; its products cannot be looked up", name,
                        p.label);
        const ProviderOutcome gone{"failed", 0, "not configured after the restart"};
        asked += asked_before;
        journal_update(e.id, [&](JournalEntry& j) {
          j.providers[p.key] = "finished";
          j.outcomes[p.key] = gone.to_json();
        });
        settle->set(p.key, gone);
        continue;
      }
      expect_from(record, p.key, p.contribution);
      asked += p.contribution;
      fire_provider(p.key, thread_suffix, settings, image, d.meta, provider_tags(last_tags, p.key), p.contribution,
                    record, e.id, settle, true, registered,
                    e.sent.contains(p.key) ? landing_deadline(e.sent[p.key]) : 0.0);
      continue;
    }
    if (!p.configured || !p.has_file) {
      settle->set(p.key, !p.configured ? ProviderOutcome{"skipped", 0, "not configured"}
                                       : ProviderOutcome{"failed", 0, "no public address for the print file"});
      continue;
    }
    long long total = 0;
    {
      std::lock_guard lock(pending_queue_lock());
      if (!shares_counted) record->expected += p.contribution;
      (std::string(p.key) == "printful" ? record->printful_expected : record->printify_expected) = p.contribution;
      total = record->expected;
      keep_pending_queue();
    }
    if (p.contribution > 0 && !shares_counted)
      logger()->info("Pending sync: +{} {} product(s) expected (total now {})", p.contribution, p.label, total);
    asked += p.contribution;
    fire_provider(p.key, thread_suffix, settings, image, d.meta, provider_tags(last_tags, p.key), p.contribution,
                  record, e.id, settle, false, registered);
  }
  json tech_specs_nodes;
  {
    std::lock_guard lock(pending_queue_lock());
    tech_specs_nodes = record->tech_specs_nodes;
  }
  const json retry = provider_retry_drop(d, e.archived_master, e.archived_preview, e.last_tags, tech_specs_nodes);
  start_provider_thread("settle_" + thread_suffix, [settle, record, d, retry, counted_before, asked] {
    const auto outcomes = settle->wait();
    try {
      keep_drop_outcome(d, outcomes, retry, asked);
    } catch (const std::exception& ex) {
      logger()->error("Could not record the outcome of {}: {}", d.archived_name, ex.what());
    }
    // The drop has settled: what it kept for a whole-drop retry is not needed any more (its
    // provider retries carry the registered print files themselves).
    std::error_code ec;
    fs::remove(kept_work_path(d.drop_id), ec);
    if (!counted_before && tally_outcomes(outcomes).created > 0) stats_add("drops_completed");
    settle_record(record, std::nullopt);
  });
  long long expected = 0;
  {
    std::lock_guard lock(pending_queue_lock());
    expected = record->expected;
  }
  journal_update(e.id, [](JournalEntry& j) { j.drop_done = true; });
  logger()->info("Interrupted drop of {} finished - its pending Shopify sync record now expects {} product(s)", name,
                 expected);
}

// A drop with products whose pending record is nowhere (a run without a Shopify store keeps none;
// a record that left the queue): finished from its journal entry with a record made from what the
// entry holds. That record joins the queue, so that the Shopify sync completes the drop's
// listings, when the store is Shopify and the drop's first record did not leave it for good (its
// sync timed out, or the artist dismissed it); else it only carries the finishing. The entry of a
// run that kept no DropMetadata in it cannot be finished: nothing, then.
PendingRecordPtr record_from_journal(const JournalEntry& e) {
  if (!e.meta.is_object() || e.meta.empty() || e.stage_d.empty()) return nullptr;
  DropInfo d;
  d.meta = e.meta;
  d.copy = derive_copy(e.meta);
  d.source_filename = fs::path(e.source_master).filename().string();
  d.drop_id = e.drop_id.empty() ? fs::path(d.source_filename).stem().string() : e.drop_id;
  d.archived_master = e.archived_master;
  std::vector<std::string> made;
  for (const auto& [tpl, st] : e.gelato.items())
    if (st.is_object() && st.contains("id")) made.push_back(tpl);
  // What the record would hold by now: Gelato's products and, once stage E began, every
  // provider's share (a provider that settled: what it made).
  auto expected = static_cast<long long>(made.size());
  bool stage_e_began = false;
  for (const auto& [key, st] : e.providers.items()) {
    if (st == "finished") {
      const json& kept = e.outcomes.contains(key) ? e.outcomes[key] : json::object();
      expected += ProviderOutcome::from(kept).count;
      stage_e_began = true;
    } else if (st == "started") {
      expected += e.asked.value(key, 0LL);
      stage_e_began = true;
    }
  }
  if (stage_e_began) {
    const auto counts = provider_counts(load_full_config());
    if (!e.providers.contains("printful") && counts.printful_configured) expected += counts.printful;
    if (!e.providers.contains("printify") && counts.printify_configured) expected += counts.printify;
  }
  auto rec = new_record(d, expected, {}, made, shopify_address(e.meta), e.tech_specs_nodes);
  rec.gelato_expected = static_cast<long long>(made.size());
  const auto name = fs::path(e.source_master).filename().string();
  if (shopify_configured() && !pending_record_finished(rec)) {
    logger()->warn(
        "Interrupted drop of {} - its pending Shopify sync record was not found; a new one completes its listings",
        name);
    return enqueue_pending(std::move(rec));
  }
  return std::make_shared<PendingArtworkSync>(std::move(rec));
}

// The drops of catalogue and batch runs that another process took up after the run died
// (drops_taken_up.json in the worker's state folder, the newest 200): by the source master the
// run dropped, the drop's id and journal entry and who took it up. A run of that folder started
// again counts them as its own (count_drops_taken_up_for).
constexpr size_t kTakenUpKept = 200;

// The journal entries this process took up itself: what their finishing made it counted itself.
std::mutex g_taken_here_mu;
std::set<std::string> g_taken_here;

fs::path taken_up_file() { return worker_state_dir() / "drops_taken_up.json"; }

void note_taken_up(const JournalEntry& e) {
  try {
    write_or_wait("the drop taken up (drops_taken_up.json)", [&] {
      shared::FileLock lock(fs::path(taken_up_file().string() + ".lock"));
      json all = shared::read_json_state(taken_up_file(), json::array());
      if (!all.is_array()) all = json::array();
      json kept = json::array();
      for (const auto& n : all)
        if (n.is_object() && n.value("source_master", "") != e.source_master) kept.push_back(n);
      kept.push_back({{"source_master", e.source_master},
                      {"drop_id", e.drop_id},
                      {"journal_id", e.id},
                      {"by", static_cast<long long>(::getpid())},
                      {"at", shared::epoch_now()}});
      while (kept.size() > kTakenUpKept) kept.erase(kept.begin());
      shared::write_json_atomic(taken_up_file(), kept);
    });
  } catch (const std::exception& ex) {
    logger()->warn("Could not note that the drop of {} was taken up: {}", e.source_master, ex.what());
  }
}

// Takes the notes of drops of this folder that another process took up.
std::vector<json> take_taken_up_notes(const fs::path& folder) {
  std::vector<json> mine;
  std::error_code ec;
  if (!fs::exists(taken_up_file(), ec)) return mine;
  const auto canonical = fs::weakly_canonical(folder, ec);
  try {
    write_or_wait("the drops taken up (drops_taken_up.json)", [&] {
      mine.clear();
      shared::FileLock lock(fs::path(taken_up_file().string() + ".lock"));
      json all = shared::read_json_state(taken_up_file(), json::array());
      if (!all.is_array()) return;
      json kept = json::array();
      for (const auto& n : all) {
        std::error_code pec;
        const bool ours = n.is_object() && n.value("by", 0LL) != static_cast<long long>(::getpid()) &&
                          fs::weakly_canonical(fs::path(n.value("source_master", "")).parent_path(), pec) == canonical;
        (ours ? mine.push_back(n) : kept.push_back(n));
      }
      if (!mine.empty()) shared::write_json_atomic(taken_up_file(), kept);
    });
  } catch (const std::exception& ex) {
    logger()->warn("Could not read the drops taken up from runs that died: {}", ex.what());
    mine.clear();
  }
  return mine;
}

// Whether a process still runs. A killed process that nobody has reaped yet (a zombie: the
// child of a killed web process, re-parented to an init that does not reap, as in many
// containers) no longer runs: its drops are interrupted.
bool drop_process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // Read with plain calls: a process that ends between the signal test and the read makes the
  // read fail (ESRCH), which a stream would throw from.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ESRCH;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return read_errno != ESRCH;
  if (n == 0) return true;
  std::string line(buf, static_cast<size_t>(n));
  line = line.substr(0, line.find('\n'));
  // "pid (comm) state ...": the state follows the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// An interrupted drop whose pending record is gone (its listings were completed, or the record
// timed out). Only what is really unknown is reported: a Gelato product whose create may have
// been under way is looked up at Gelato; a provider that settled is not mentioned.
void report_settled_without_record(const JournalEntry& e) {
  const auto name = fs::path(e.source_master).filename().string();
  if (e.stage_d.empty()) {
    // An entry that records no progress: which products exist is not known.
    logger()->error(
        "Interrupted drop of {} was archived as {} without a pending record - which of its products exist is not "
        "recorded; check them in the Products page (dropping the artwork again would make the existing ones twice)",
        name, e.archived_master);
    return;
  }
  std::vector<std::string> unknown;
  for (const auto& [tpl, st] : e.gelato.items()) {
    if (!st.is_object() || !st.contains("sending")) continue;
    const std::string title = st.value("title", "");
    if (!title.empty() && gelato_configured()) {
      try {
        if (providers::gelato::find_product_id(load_time_settings().gelato_api_key, trim(env_value("GELATO_STORE_ID")),
                                               title))
          continue;
        unknown.push_back("Gelato '" + title + "' (not found at Gelato)");
        continue;
      } catch (const std::exception& ex) {
        logger()->debug("Gelato look-up for {} failed: {}", title, ex.what());
      }
    }
    unknown.push_back("Gelato " + tpl);
  }
  // A provider whose thread was under way at the stop: its products are looked up by title.
  std::vector<std::string> found;
  std::optional<json> settings;
  for (const auto& [provider, st] : e.providers.items()) {
    if (st != "started") continue;
    const auto label = provider_label(provider);
    try {
      if (e.title.empty() || (provider != "printful" && provider != "printify"))
        throw std::runtime_error("nothing to look up by");
      if (!settings) settings = load_full_config();
      auto existing = provider == "printful" ? providers::printful::look_up_drop_products(*settings, e.title)
                                             : providers::printify::look_up_drop_products(*settings, e.title);
      for (const auto& [tpl, p] : existing.found) found.push_back(label + " '" + e.title + " | " + tpl + "'");
      for (const auto& tpl : existing.unknown) unknown.push_back(label + " '" + e.title + " | " + tpl + "'");
    } catch (const std::exception& ex) {
      logger()->debug("{} look-up for {} failed: {}", label, py_repr(e.title), ex.what());
      unknown.push_back(label + " products");
    }
  }
  if (!found.empty())
    logger()->info("Interrupted drop of {} - found at the providers: {}", name, shared::text::join(found, ", "));
  if (unknown.empty()) {
    logger()->info("Interrupted drop of {} had settled every product before the stop - nothing left to do", name);
    return;
  }
  std::string list;
  for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
  logger()->warn(
      "Interrupted drop of {} (archived as {}) - whether these exist is unknown: {}; check them at the provider. The "
      "products that exist are kept; dropping the artwork again would make them twice",
      name, e.archived_master, list);
}

}  // namespace
}  // namespace tovrane::worker::run

namespace tovrane::worker {

size_t recover_interrupted_drops(bool of_dead_runs_only) {
  using namespace run;  // the rooms of one drop
  size_t found = 0;
  std::vector<JournalEntry> interrupted;
  std::set<std::string> live;  // archived masters of drops another live process still runs
  with_journal([&](std::vector<JournalEntry>& entries) {
    interrupted.clear();  // run again when the journal could not be written at once
    live.clear();
    auto before = entries.size();
    std::erase_if(entries, [&](const JournalEntry& e) {
      // A drop of another live process (a batch run of the web application) is not ours.
      if (e.pid > 0 && e.pid != ::getpid() && drop_process_alive(static_cast<pid_t>(e.pid))) {
        live.insert(e.archived_master);
        return false;
      }
      // This worker's own drops run on.
      if (of_dead_runs_only && (e.pid <= 0 || e.pid == ::getpid())) {
        live.insert(e.archived_master);
        return false;
      }
      interrupted.push_back(e);
      return true;
    });
    return entries.size() != before;
  });
  // The pending records of the interrupted drops with products: in the queue, or still waiting in
  // the inbox that the catalogue or batch run which died handed them to.
  {
    std::set<std::string> masters;
    for (const auto& e : interrupted)
      if (e.state == "products") masters.insert(e.archived_master);
    try {
      take_in_handed_off_records_of(masters);
    } catch (const std::exception& ex) {
      logger()->warn("Could not read the pending records handed off by a run that ended mid-drop: {}", ex.what());
    }
  }
  // A record still marked as settling belongs to a drop that stopped before it settled: unless
  // a live process still runs that drop, it is settled by the finishing below or not at all.
  {
    std::lock_guard lock(pending_queue_lock());
    bool changed = false;
    for (const auto& r : pending_queue())
      if (r && r->settling && !live.count(r->archived_path) &&
          (!of_dead_runs_only || std::any_of(interrupted.begin(), interrupted.end(), [&](const JournalEntry& e) {
            return e.archived_master == r->archived_path;
          }))) {
        r->settling = false;
        changed = true;
      }
    if (changed) keep_pending_queue();
  }
  const auto& f = folders();
  for (auto& e : interrupted) {
    ++found;
    const auto name = fs::path(e.source_master).filename().string();
    if (e.state != "products") {
      // Nothing can have been made yet: run the artwork again from the incoming folder.
      for (auto* src : {&e.source_master, &e.source_preview}) {
        fs::path p = *src;
        std::error_code ec;
        if (fs::weakly_canonical(p.parent_path(), ec) == fs::weakly_canonical(f.processing, ec))
          *src = (f.incoming / p.filename()).string();
      }
      for (const auto& a : {e.archived_master, e.archived_preview}) {
        if (a.empty()) continue;
        remove_quietly(a + ".shopify.png");
        remove_quietly(a + ".printful.png");
        remove_quietly(a + ".printful.png.part");
      }
      unarchive(e);
      // Back where its run found it: the incoming folder, or a catalogue run's folder (a batch
      // item's own folder), which runs it again only when that run is started again.
      std::error_code ec;
      const auto back = fs::path(e.source_master).parent_path();
      if (fs::weakly_canonical(back, ec) == fs::weakly_canonical(f.incoming, ec))
        logger()->warn(
            "Interrupted drop of {} (stopped before any product was made) - put back into incoming/ to run "
            "again",
            name);
      else
        logger()->warn(
            "Interrupted drop of {} (stopped before any product was made) - put back into {}, where its catalogue "
            "or batch run found it; it runs again when that run is started again",
            name, back.string());
      continue;
    }
    PendingRecordPtr record;
    {
      std::lock_guard lock(pending_queue_lock());
      for (const auto& r : pending_queue())
        if (r && r->archived_path == e.archived_master) record = r;
    }
    // A drop of a catalogue or batch run that is not this process's own: the run, started again,
    // counts it as its own.
    {
      std::error_code ec;
      const auto from = fs::path(e.source_master).parent_path();
      if (fs::weakly_canonical(from, ec) != fs::weakly_canonical(f.incoming, ec) &&
          fs::weakly_canonical(from, ec) != fs::weakly_canonical(f.processing, ec))
        note_taken_up(e);
    }
    {
      std::lock_guard lock(g_taken_here_mu);
      g_taken_here.insert(e.id);
    }
    if (!record) record = record_from_journal(e);
    if (!record) {
      report_settled_without_record(e);
    } else if (e.stage_d.empty()) {
      logger()->warn(
          "Interrupted drop of {} - its pending Shopify sync record will complete the products it made; which "
          "products it had not made yet is not recorded - check them in the Products page",
          name);
    } else {
      finish_interrupted_drop(e, record);
    }
  }
  return found;
}

size_t count_drops_taken_up_for(const std::filesystem::path& folder) {
  using namespace run;  // the rooms of one drop
  size_t counted = 0;
  for (const auto& note : take_taken_up_notes(folder)) {
    const std::string journal_id = note.value("journal_id", "");
    const std::string drop_id = note.value("drop_id", "");
    const auto name = fs::path(note.value("source_master", "")).filename().string();
    // Until its journal entry is gone, the drop is still being finished: by the process that took
    // it up while that runs, else (it died in turn) by this one.
    bool told = false, ours = false;
    for (;;) {
      {
        std::lock_guard lock(g_taken_here_mu);
        if (g_taken_here.count(journal_id)) {  // this run took it up itself: its threads finish it and count it
          ours = true;
          break;
        }
      }
      long long owner = 0;
      bool present = false;
      with_journal([&](std::vector<JournalEntry>& entries) {
        for (const auto& e : entries)
          if (e.id == journal_id) {
            present = true;
            owner = e.pid;
          }
        return false;
      });
      if (!present) break;
      if (owner == ::getpid()) {  // taken up here in the meantime
        ours = true;
        break;
      }
      if (owner <= 0 || !drop_process_alive(static_cast<pid_t>(owner))) {
        recover_interrupted_drops();
        continue;
      }
      if (!told)
        logger()->info(
            "The drop of {} was taken up by another process (pid {}) after this run stopped - waiting for it", name,
            owner);
      told = true;
      shared::sleep_seconds(1);
    }
    ++counted;
    if (ours) {
      wait_for_provider_threads();
      continue;
    }
    const json outcomes = read_drop_outcomes();
    const json outcome = outcomes.value(drop_id, json::object());
    const json providers = outcome.is_object() ? outcome.value("providers", json::object()) : json::object();
    auto made = [&](const char* key) {
      return providers.is_object() ? ProviderOutcome::from(providers.value(key, json::object())).count : 0LL;
    };
    tally_products(&DropProductTally::gelato, made("gelato"));
    tally_products(&DropProductTally::printful, made("printful"));
    tally_products(&DropProductTally::printify, made("printify"));
    tally_products(&DropProductTally::recovered, 1);
    logger()->info("The drop of {} was finished by another process after this run stopped: {} ({} product(s))", name,
                   outcome.is_object() ? outcome.value("result", std::string("no outcome")) : std::string("no outcome"),
                   made("gelato") + made("printful") + made("printify"));
  }
  return counted;
}

}  // namespace tovrane::worker
