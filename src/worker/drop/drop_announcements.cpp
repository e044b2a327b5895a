/*
 * Posts finished drops to the social networks and to Discord on detached threads, with a JSON
 * journal deciding what may still go out. A fire call copies the pending record, builds an entry,
 * saves it in the journal's "fired" and "active" lists, sets the record's flag and then starts a
 * thread. That thread moves the entry through "pending" and "posting" and takes it off "active" at
 * the end, unless a refused Discord post has to wait. After a restart
 * resume_unfinished_announcements picks up what is left, and post_due_announcements retries
 * refused Discord posts. Journal access and the set of running Discord posts share g_journal_mu;
 * the thread count has its own mutex.
 */
#include "worker/drop/drop_announcements.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/announce/announce_text.h"
#include "worker/announce/discord_webhook.h"
#include "worker/announce/social_publisher.h"
#include "worker/disk_wait.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Bounds the "fired" list. Once 1000 newer announcements have been entered an id is forgotten
// here, and a repeat is then stopped by the flag on the pending record alone.
constexpr size_t kFiredKept = 1000;

// ---- announcement threads ----

std::mutex g_threads_mu;
// Signalled under g_threads_mu whenever a thread ends; wait_for_announcements sleeps on it.
std::condition_variable g_threads_cv;
// Guarded by g_threads_mu. The threads are detached and cannot be joined, so this count is how the
// stop path learns that they are done.
int g_threads_running = 0;

// Runs body on a detached thread. The body must own what it uses, since it outlives the caller;
// the callers here capture by value. Exceptions that reach this level are dropped without a log
// line, which is why the bodies catch and log their own.
void start_thread(const std::string& name, std::function<void()> body) {
  {
    // Counted before the thread exists, so a wait that begins right after this call cannot find
    // zero while the thread is still starting up.
    std::lock_guard lock(g_threads_mu);
    ++g_threads_running;
  }
  std::thread([name, body = std::move(body)]() {
    // Linux takes at most 15 bytes plus the terminator and refuses a longer name outright, hence
    // the cut: "discord_" leaves 7 bytes for the title.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
    }
    // The notify happens with the lock held, so a waiter can see zero only after this thread has
    // finished with the condition variable.
    std::lock_guard lock(g_threads_mu);
    --g_threads_running;
    g_threads_cv.notify_all();
  }).detach();
}

// ---- the journal ----

std::recursive_mutex g_journal_mu;

// Reads the journal afresh from disk on each call and guarantees that "fired", "active" and
// "failed" are arrays, so callers index them without checks. Content that is not an object counts
// as an empty journal. Callers that change the result hold g_journal_mu from this load to the
// save, or one update could overwrite another.
ordered_json journal_load() {
  json raw = shared::read_json_state(announcement_journal_file(), json::object());
  ordered_json j = ordered_json::parse(raw.is_object() ? raw.dump() : "{}");
  if (!j.contains("fired") || !j["fired"].is_array()) j["fired"] = ordered_json::array();
  if (!j.contains("active") || !j["active"].is_array()) j["active"] = ordered_json::array();
  if (!j.contains("failed") || !j["failed"].is_array()) j["failed"] = ordered_json::array();
  return j;
}

// Changes the journal and saves it. A post goes out only once the journal says it may: a save
// that fails is waited out (disk_wait.h), the lock released meanwhile, and the change made again
// on the journal as it then stands. `change` returns whether there is anything to save.
void journal_change(const std::function<bool(ordered_json&)>& change) {
  try {
    // The lambda may run more than once, reloading the journal each time. A `change` that fills
    // captured variables must therefore reset them at its start, as the ones in run_discord and
    // resume_unfinished_announcements do.
    write_or_wait("the announcement record (announcements.json)", [&] {
      std::lock_guard lock(g_journal_mu);
      ordered_json j = journal_load();
      if (change(j)) shared::write_json_atomic(announcement_journal_file(), j);
    });
  } catch (const std::exception& e) {
    logger()->error("Could not save announcement progress: {}", e.what());
  }
}

// The pointer reaches into j, so it is good only while j lives and its "active" array is not grown
// or shrunk. Null means the announcement is already finished or was never entered.
ordered_json* find_active(ordered_json& j, const std::string& id) {
  for (auto& e : j["active"])
    if (e.value("id", "") == id) return &e;
  return nullptr;
}

// Tells whether this id was ever entered, finished or not: journal_finish leaves "fired" alone.
// That covers a record whose flag was lost because the worker stopped before the queue was saved.
bool journal_fired(const std::string& id) {
  std::lock_guard lock(g_journal_mu);
  ordered_json j = journal_load();
  for (const auto& f : j["fired"])
    if (f.is_string() && f.get<std::string>() == id) return true;
  return false;
}

// Both lists change in one save, so no stop can leave an entry active without its id being known
// as fired.
void journal_start(const ordered_json& entry) {
  journal_change([&](ordered_json& j) {
    // The oldest ids sit at the front: with 1000 kept, adding one makes 1001 and the first is
    // erased.
    j["fired"].push_back(entry["id"]);
    while (j["fired"].size() > kFiredKept) j["fired"].erase(j["fired"].begin());
    j["active"].push_back(entry);
    return true;
  });
}

// Gives "" when the entry or the platform is not there. The caller compares with "pending", so an
// unknown platform is not posted to.
std::string journal_platform_state(const std::string& id, const std::string& platform) {
  std::lock_guard lock(g_journal_mu);
  ordered_json j = journal_load();
  ordered_json* e = find_active(j, id);
  if (!e || !e->contains("platforms") || !(*e)["platforms"].contains(platform)) return "";
  return (*e)["platforms"][platform].get<std::string>();
}

// An empty platform sets the state of the whole entry, the form Discord entries use; otherwise the
// state of that platform in a social entry. When the entry is no longer active nothing is saved.
void journal_set(const std::string& id, const std::string& platform, const std::string& state) {
  journal_change([&](ordered_json& j) {
    ordered_json* e = find_active(j, id);
    if (!e) return false;
    if (platform.empty())
      (*e)["state"] = state;
    else
      (*e)["platforms"][platform] = state;
    return true;
  });
}

// Takes the entry off "active", after which neither a restart nor a tick will pick it up. The id
// stays in "fired", so firing the same drop again is still recognised as a repeat.
void journal_finish(const std::string& id) {
  journal_change([&](ordered_json& j) {
    auto& active = j["active"];
    for (auto it = active.begin(); it != active.end(); ++it) {
      if (it->value("id", "") == id) {
        active.erase(it);
        return true;
      }
    }
    return false;
  });
}

// ---- helpers ----

std::string record_key(const PendingArtworkSync& r) {
  // Identifies a drop across restarts. The control character between the parts keeps them from
  // running together, so "ab" + "c" and "a" + "bc" give different keys. Changing the make-up of
  // the key would make announcements already in the journal look new.
  return r.title + "\x1f" + r.archived_path + "\x1f" + r.source_filename;
}

std::string thread_title(const std::string& title) { return worker::announce::utf8_prefix(title, 20); }

// A switch of the settings: true, or a text such as "True" filled in from the environment.
bool switch_on(const json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key)) return false;
  const json& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  return v.is_string() && str_to_bool(trim(v.get<std::string>()));
}

// Needs both the "social" block and its own "enabled" switch. _fire_social_publish relies on this
// check before it reads settings["social"].
bool social_enabled(const json& settings) {
  return settings.is_object() && settings.contains("social") && switch_on(settings["social"], "enabled");
}

bool discord_enabled(const json& settings) { return switch_on(settings, "discord_share_enabled"); }

// Loads the settings anew for each use, so a changed switch counts from the next announcement on.
// A thread already started keeps the copy it was given.
json announcement_settings() {
  json settings = load_full_config();
  if (!settings.is_object()) settings = json::object();
  if (!settings.contains("BASE_DIR") || json_text(settings["BASE_DIR"]).empty())
    settings["BASE_DIR"] = get_base_dir().string();
  return settings;
}

// The environment wins over the stored Shopify settings. When no host can be derived from the
// store value, the trimmed value itself is returned; "" means no store is configured, and callers
// then build no link.
std::string shop_host() {
  std::string store = trim(env_value("SHOPIFY_STORE"));
  if (store.empty()) store = trim(shopify_settings().store);
  std::string host = shopify_shop_host(store);
  return host.empty() ? store : host;
}

bool file_exists(const std::string& path) {
  // With an error code the check gives false for an unreadable path instead of throwing.
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The platforms a publication posted to, and those it failed on.
std::pair<std::vector<std::string>, std::vector<std::string>> split_results(const json& results) {
  std::vector<std::string> ok, failed;
  for (auto it = results.begin(); it != results.end(); ++it) {
    // A status other than "ok" or "error", or none, puts the platform in neither list, so it
    // appears in no log line.
    std::string status = json_text(it.value().value("status", json()));
    if (status == "ok") ok.push_back(it.key());
    if (status == "error") failed.push_back(it.key());
  }
  return {ok, failed};
}

// A copy of the record taken under the queue lock, unless its once-only flag is already set.
std::optional<PendingArtworkSync> unfired(const PendingRecordPtr& record, bool PendingArtworkSync::*flag,
                                          const char* duplicate_line) {
  // The copy lets the slow steps that follow, such as loading settings and writing the journal,
  // run without holding up the queue.
  std::lock_guard lock(pending_queue_lock());
  if ((*record).*flag) {
    logger()->debug(fmt::runtime(duplicate_line), py_repr(record->title));
    return std::nullopt;
  }
  return *record;
}

// Sets the record's once-only flag and keeps it on disk. The announcement is in its own record
// (announcements.json) first: a stop between the two leaves it to the next start, which posts
// what is still pending there, and nothing is posted before both are written.
void mark_fired(const PendingRecordPtr& record, bool PendingArtworkSync::*flag) {
  std::lock_guard lock(pending_queue_lock());
  (*record).*flag = true;
  // Saved with the queue lock still held, so the flag and the rest of the queue reach the disk as
  // one state.
  keep_pending_queue();
}

void run_social(const ordered_json& entry, const json& settings) {
  const std::string id = entry["id"];
  const std::string title = entry.value("title", "");
  try {
    logger()->info("Social publish starting for {}", py_repr(title));
    worker::announce::PublishHooks hooks;
    // Asked of the journal rather than of the entry passed in. On a resumed drop, platforms that
    // already have a result or were cut off are thus passed over, and those still "pending" are
    // posted.
    hooks.should_post = [&](const std::string& p) { return journal_platform_state(id, p) == "pending"; };
    // Saved before the request goes out. If the worker stops now, the next one finds "posting" and
    // knows that the platform may already have the post.
    hooks.on_start = [&](const std::string& p) { journal_set(id, p, "posting"); };
    hooks.on_result = [&](const std::string& p, const json& r) {
      journal_set(id, p, json_text(r.value("status", json())));
    };
    json results = worker::announce::publish_drop(json::parse(entry["metadata"].dump()), entry.value("image_path", ""),
                                                  entry.value("product_url", ""), settings,
                                                  entry.value("public_image_url", ""), hooks);
    auto [ok, failed] = split_results(results);
    if (!ok.empty()) logger()->info("Social publish done for {} - posted to: {}", py_repr(title), py_list(ok));
    if (!failed.empty())
      logger()->warn("Social publish partial failure for {} - errors on: {}", py_repr(title), py_list(failed));
  } catch (const std::exception& e) {
    logger()->error("Social publish thread crashed for {}: {}", py_repr(title), e.what());
  }
  // Runs after a crash of the publish as well, so a failed social announcement is not retried.
  // Only when the process itself ends before this line does the entry remain for the next worker.
  journal_finish(id);
}

constexpr double kOutboxMinWait = 60;    // seconds before a refused post is tried on a later tick
constexpr double kOutboxMaxWait = 3600;  // the wait doubles per refusal up to this
constexpr int kOutboxMaxRefusals = 10;   // then (some five hours later) the post is given up
constexpr size_t kFailedKept = 50;

// Discord posts under way in this worker (their journal entries are not started again).
std::set<std::string> g_discord_running;

// Posts the drop. A post Discord refused past the retry budget stays in the journal (the
// outbox) and a later tick posts it; a post caught without an answer is never sent again.
void run_discord(const ordered_json& entry, const json& settings) {
  const std::string id = entry["id"];
  const std::string title = entry.value("title", "");
  // Stays false for a posted, unknown, rejected or crashed post, and the entry is then removed at
  // the end. Only a refusal with tries left and its entry still in the journal sets it.
  bool keep = false;
  try {
    worker::announce::PostHooks hooks;
    // The two hooks bracket each request. "posting" on disk means an answer is outstanding, and a
    // refusal turns it back to "pending" because Discord did not take the post. A stop between
    // retries therefore leaves an entry that may be sent again.
    hooks.before_request = [&] { journal_set(id, "", "posting"); };
    hooks.after_refusal = [&] { journal_set(id, "", "pending"); };
    auto result = worker::announce::post_drop(json::parse(entry["drop"].dump()), settings, hooks);
    switch (result.outcome) {
      case worker::announce::PostOutcome::Posted:
        logger()->info("Discord: drop posted for {}", py_repr(title));
        break;
      case worker::announce::PostOutcome::Refused: {
        int refusals = 0;
        double wait = 0;
        journal_change([&](ordered_json& j) {
          ordered_json* e = find_active(j, id);
          // The count is read from the journal, so refusals from before a restart still add up.
          refusals = (e ? e->value("refusals", 0) : 0) + 1;
          // Reset because this change can run again after a failed save, and the entry may be gone
          // by then.
          keep = false;
          // The tenth refusal moves the post to "failed" and leaves keep false, so the entry also
          // comes off "active" below.
          if (refusals >= kOutboxMaxRefusals) {
            // Given up, never silently: the artist sees it on the dashboard and can post it by hand.
            j["failed"].push_back({{"id", id},
                                   {"kind", "discord"},
                                   {"title", title},
                                   {"reason", result.detail},
                                   {"refusals", refusals},
                                   {"failed_at", shared::epoch_now()}});
            while (j["failed"].size() > kFailedKept) j["failed"].erase(j["failed"].begin());
            return true;
          }
          // The waits run 60, 120, 240, 480, 960 and 1920 seconds; the seventh would be 3840 and
          // is capped at 3600. A longer wait asked for by Discord wins even over the cap: a
          // retry_after of 5000 gives 5000.
          wait = std::max(result.retry_after, std::min(kOutboxMaxWait, kOutboxMinWait * std::pow(2.0, refusals - 1)));
          if (!e) return false;
          (*e)["state"] = "pending";
          (*e)["next_attempt"] = shared::epoch_now() + wait;
          (*e)["refusals"] = refusals;
          keep = true;
          return true;
        });
        if (refusals >= kOutboxMaxRefusals) {
          logger()->error(
              "Discord refused the announcement of {} {} times ({}) - it is not tried again; post it by hand (the "
              "dashboard lists it under Needs Attention)",
              py_repr(title), refusals, result.detail);
          break;
        }
        logger()->warn("Discord did not take the announcement of {} ({}) - kept in the outbox, trying again in {:.0f}s",
                       py_repr(title), result.detail, wait);
        break;
      }
      case worker::announce::PostOutcome::Unknown:
        logger()->warn("Discord: no answer for the announcement of {} ({}) - it may be posted, so it is not sent again",
                       py_repr(title), result.detail);
        break;
      case worker::announce::PostOutcome::Rejected:
        logger()->warn("Discord: post returned False for {}", py_repr(title));
        break;
    }
  } catch (const std::exception& e) {
    logger()->error("Discord post thread crashed for {}: {}", py_repr(title), e.what());
  }
  // Comes before the id leaves g_discord_running. In the other order a tick could find the entry
  // still active and start the same post a second time.
  if (!keep) journal_finish(id);
  std::lock_guard lock(g_journal_mu);
  g_discord_running.erase(id);
}

// Starts the Discord post of a journal entry unless this worker already runs it.
void start_discord(const ordered_json& entry, const json& settings) {
  {
    // Test and insert are one step under the lock, so of two callers with the same entry just one
    // starts a thread. run_discord takes the id out again when it ends.
    std::lock_guard lock(g_journal_mu);
    if (!g_discord_running.insert(entry["id"].get<std::string>()).second) return;
  }
  start_thread("discord_" + thread_title(entry.value("title", "")),
               [entry, settings]() { run_discord(entry, settings); });
}

// A refused post that waits for its next try.
bool waiting(const ordered_json& entry) { return shared::epoch_now() < entry.value("next_attempt", 0.0); }

}  // namespace

// Derived from the queue file's folder, so the two records that together keep a drop from being
// posted twice sit side by side.
fs::path announcement_journal_file() { return pending_sync_file().parent_path() / "announcements.json"; }

// Works from a copy of the record and touches neither queue nor journal. The result is stored
// inside the Discord entry, so a retry hours later shows the drop as it was when fired.
json drop_result_for(const PendingArtworkSync& r, const std::string& store) {
  std::string thumbnail = r.metadata.is_object() ? json_text(r.metadata.value("thumbnail_url", json())) : "";
  if (thumbnail.empty()) thumbnail = r.b2_shopify_url;
  // A provider whose count was lost with a restart is known by the products completed for it.
  json providers = json::array();
  // Either count is enough: expected 0 with done 2, as after a restart, still lists the provider.
  if (r.gelato_expected != 0 || r.gelato_done != 0) providers.push_back("Gelato");
  if (r.printful_expected != 0 || r.printful_done != 0) providers.push_back("Printful");
  if (r.printify_expected != 0 || r.printify_done != 0) providers.push_back("Printify");
  if (r.prodigi_expected != 0 || r.prodigi_done != 0) providers.push_back("Prodigi");
  // Links to the collection when its id is known, to the shop's front page when only the host is,
  // and stays empty without a host. With collection 42 the link ends in /collections/42.
  std::string store_url;
  if (!store.empty() && r.collection_id)
    store_url = "https://" + store + "/collections/" + std::to_string(*r.collection_id);
  else if (!store.empty())
    store_url = "https://" + store;
  return json{{"title", r.title},
              {"description", r.description},
              {"thumbnail_url", thumbnail},
              // What the store holds now, not what was asked for: a product that never arrived
              // (say one a provider made but did not publish) is not announced.
              {"expected", static_cast<long long>(r.done_ids.size())},
              {"created_templates", r.created_templates},
              {"providers", providers},
              {"store_url", store_url},
              {"source_filename", r.source_filename}};
}

// The early returns for a switched-off setting or a missing image come before the journal and the
// flag are touched, so a later call for the same record can still announce it.
void _fire_social_publish(const PendingRecordPtr& record) {
  try {
    auto fresh =
        unfired(record, &PendingArtworkSync::social_fired, "Social publish already fired for {} - skipping duplicate");
    if (!fresh) return;
    const PendingArtworkSync& snapshot = *fresh;
    json settings = announcement_settings();
    if (!social_enabled(settings)) return;

    std::string image = snapshot.archived_path;
    // Falls back to the copy whose name is the archived path plus ".shopify.png" when the archived
    // file itself is gone.
    if (!file_exists(image)) image = snapshot.archived_path + ".shopify.png";
    // The empty path is tested separately because the fallback name would then be just
    // ".shopify.png", which could match a stray file in the working directory.
    if (snapshot.archived_path.empty() || !file_exists(image)) {
      logger()->warn("Social publish: no usable image found for {} - skipping", py_repr(snapshot.title));
      return;
    }
    const std::string store = shop_host();
    const std::string product_url = !store.empty() && snapshot.collection_id
                                        ? "https://" + store + "/collections/" + std::to_string(*snapshot.collection_id)
                                        : "";
    const std::string id = "social:" + record_key(snapshot);
    // True when an earlier worker entered this drop but stopped before the flag was saved. The
    // flag is then made up for below and no thread is started, since
    // resume_unfinished_announcements handles what is left of the entry.
    const bool repeated = journal_fired(id);
    ordered_json platforms = ordered_json::object();
    json blocks = settings["social"].value("platforms", json::object());
    // The platforms are fixed at this moment: one enabled later does not join this drop. The value
    // must be a JSON true; a text such as "True", which switch_on would accept, does not count
    // here.
    if (blocks.is_object())
      for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (it.value().is_object() && it.value().value("enabled", json(false)) == json(true))
          platforms[it.key()] = "pending";
    ordered_json entry = {{"id", id},
                          {"kind", "social"},
                          {"title", snapshot.title},
                          {"platforms", platforms},
                          {"metadata", ordered_json::parse(snapshot.metadata.dump())},
                          {"image_path", image},
                          {"product_url", product_url},
                          {"public_image_url", snapshot.b2_shopify_url}};
    if (!repeated) journal_start(entry);
    // The journal comes first on purpose. With the flag saved first, a stop between the two writes
    // would leave a drop marked as announced with no entry to resume from.
    mark_fired(record, &PendingArtworkSync::social_fired);
    if (repeated) {
      logger()->debug("Social publish already fired for {} - skipping duplicate", py_repr(snapshot.title));
      return;
    }
    start_thread("social_" + thread_title(snapshot.title), [entry, settings]() { run_social(entry, settings); });
  } catch (const std::exception& e) {
    logger()->error("Social publish could not start for {}: {}", py_repr(record->title), e.what());
  }
}

// Follows the same order as the social call: copy, settings, journal, flag, thread. The two have
// separate flags and ids, so one can be done while the other is still open.
void _fire_discord_post(const PendingRecordPtr& record) {
  try {
    auto fresh = unfired(record, &PendingArtworkSync::discord_fired, "Discord post already fired for {} - skipping");
    if (!fresh) return;
    const PendingArtworkSync& snapshot = *fresh;
    json settings = announcement_settings();
    if (!discord_enabled(settings)) return;
    json drop = drop_result_for(snapshot, shop_host());
    const std::string id = "discord:" + record_key(snapshot);
    const bool repeated = journal_fired(id);
    ordered_json entry = {{"id", id},
                          {"kind", "discord"},
                          {"title", snapshot.title},
                          {"state", "pending"},
                          {"drop", ordered_json::parse(drop.dump())}};
    if (!repeated) journal_start(entry);
    mark_fired(record, &PendingArtworkSync::discord_fired);
    if (repeated) {
      logger()->debug("Discord post already fired for {} - skipping", py_repr(snapshot.title));
      return;
    }
    // Goes through start_discord rather than start_thread, so that the id is registered as running
    // and a tick leaves the entry alone meanwhile.
    start_discord(entry, settings);
  } catch (const std::exception& e) {
    logger()->error("Discord post could not start for {}: {}", py_repr(record->title), e.what());
  }
}

// Passes no hooks and writes no journal entry, so a stop in the middle is not resumed and calling
// twice posts twice. The thread is still counted, and wait_for_announcements waits for it too.
void _fire_social_publish_direct(const json& metadata, const std::string& preview_path, const std::string& preview_url,
                                 const std::string& product_url) {
  try {
    json settings = announcement_settings();
    if (!social_enabled(settings)) return;
    if (!file_exists(preview_path)) {
      logger()->warn("Social (direct): no usable preview image - skipping");
      return;
    }
    std::string title = metadata.is_object() ? json_text(metadata.value("title", json())) : "";
    // Capturing by value copies the strings and the metadata behind the reference parameters,
    // which may be gone before the thread reads them.
    start_thread("social_direct_" + thread_title(title), [=]() {
      try {
        logger()->info("Social publish (direct) starting for {}", py_repr(title));
        json results = worker::announce::publish_drop(metadata, preview_path, product_url, settings, preview_url);
        auto [ok, failed] = split_results(results);
        if (!ok.empty())
          logger()->info("Social publish (direct) done for {} - posted to: {}", py_repr(title), py_list(ok));
        if (!failed.empty())
          logger()->warn("Social publish (direct) partial failure for {} - errors: {}", py_repr(title),
                         py_list(failed));
      } catch (const std::exception& e) {
        logger()->error("Social publish (direct) thread crashed for {}: {}", py_repr(title), e.what());
      }
    });
  } catch (const std::exception& e) {
    logger()->error("Social publish (direct) could not start: {}", e.what());
  }
}

// Has to run before this worker starts announcements of its own: it takes any "posting" state for
// one left by a stopped worker and would give up a post that is really under way.
void resume_unfinished_announcements() {
  std::vector<ordered_json> to_run;
  std::vector<std::string> cut_off;  // the warnings for posts a stop cut off, logged once saved
  journal_change([&](ordered_json& j) {
    // Cleared because a failed save makes the whole change run again; otherwise entries and
    // warnings would be collected twice.
    to_run.clear();
    cut_off.clear();
    if (j["active"].empty()) return false;
    ordered_json still = ordered_json::array();
    for (auto& e : j["active"]) {
      const std::string title = e.value("title", "");
      bool pending = false;
      if (e.value("kind", "") == "social") {
        for (auto it = e["platforms"].begin(); it != e["platforms"].end(); ++it) {
          std::string state = it.value().get<std::string>();
          // For example, with one platform "ok", one "posting" and one "pending", the second
          // becomes "unknown", the entry is kept, and the resumed run posts to the third alone.
          if (state == "posting") {
            cut_off.push_back(
                fmt::format("Social publish for {}: {} did not finish before the worker stopped - not posted again",
                            py_repr(title), it.key()));
            it.value() = "unknown";
          } else if (state == "pending" && !worker::announce::HIDDEN_PLATFORMS().count(it.key())) {
            pending = true;
          }
        }
      } else {
        std::string state = e.value("state", "");
        if (state == "posting")
          cut_off.push_back(fmt::format(
              "Discord post for {} did not finish before the worker stopped - not posted again", py_repr(title)));
        // A Discord entry has one state for the whole post, so one cut off in "posting" has
        // nothing left to send and is dropped.
        pending = state == "pending";
      }
      // Entries without pending work leave "active" here. Their ids stay in "fired", so the drop
      // is not announced anew.
      if (pending) {
        still.push_back(e);
        to_run.push_back(e);
      }
    }
    j["active"] = still;
    return true;
  });
  for (const auto& line : cut_off) logger()->warn("{}", line);
  if (to_run.empty()) return;
  json settings = announcement_settings();
  for (const auto& e : to_run) {
    const std::string title = e.value("title", "");
    if (e.value("kind", "") == "social") {
      // Sharing was switched off since the drop was fired. The entry is finished rather than left,
      // so switching it on again later does not bring out an old drop.
      if (!social_enabled(settings)) {
        journal_finish(e["id"]);
        continue;
      }
      logger()->info("Resuming the social announcement of {} on the platforms not yet posted", py_repr(title));
      start_thread("social_" + thread_title(title), [e, settings]() { run_social(e, settings); });
    } else {
      if (!discord_enabled(settings)) {
        journal_finish(e["id"]);
        continue;
      }
      if (waiting(e)) continue;  // the outbox posts it when its wait is over
      logger()->info("Resuming the Discord announcement of {}", py_repr(title));
      start_discord(e, settings);
    }
  }
}

// The journal is read on each call, but the settings are loaded only when something is due, which
// keeps an idle tick cheap.
void post_due_announcements() {
  std::vector<ordered_json> due;
  {
    // Covers the read of the journal and of g_discord_running. It is released before the loop
    // below, because journal_finish may have to wait for the disk and must not do so with this
    // lock held.
    std::lock_guard lock(g_journal_mu);
    ordered_json j = journal_load();
    // Requiring "next_attempt" limits this to posts refused before; a fresh entry whose first
    // thread is about to start is passed over. During a retry the old "next_attempt" is still
    // there, and the set of running ids keeps the entry out.
    for (const auto& e : j["active"])
      if (e.value("kind", "") == "discord" && e.value("state", "") == "pending" && e.contains("next_attempt") &&
          !waiting(e) && !g_discord_running.count(e.value("id", "")))
        due.push_back(e);
  }
  if (due.empty()) return;
  json settings = announcement_settings();
  for (const auto& e : due) {
    if (!discord_enabled(settings)) {
      logger()->warn("Discord sharing is off - the waiting announcement of {} is dropped",
                     py_repr(e.value("title", "")));
      journal_finish(e["id"]);
      continue;
    }
    logger()->info("Posting the waiting Discord announcement of {}", py_repr(e.value("title", "")));
    start_discord(e, settings);
  }
}

// Takes the folder as a parameter and borrows only the file name from this process's own path, so
// a caller can look at another state folder. It holds no lock and changes nothing; list items that
// are not objects are left out.
json failed_announcements(const fs::path& state_dir) {
  json raw = shared::read_json_state(state_dir / announcement_journal_file().filename(), json::object());
  json out = json::array();
  if (raw.is_object() && raw.contains("failed") && raw["failed"].is_array())
    for (const auto& e : raw["failed"])
      if (e.is_object()) out.push_back(e);
  return out;
}

bool wait_for_announcements(double timeout_seconds) {
  std::unique_lock lock(g_threads_mu);
  // The condition is checked before sleeping and after each wake, so an idle worker returns true
  // at once, even with a timeout of 0. On a timeout the threads simply go on running.
  return g_threads_cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                               [] { return g_threads_running == 0; });
}

// A social entry gives one line per platform still open, a Discord entry one line whatever its
// state, so a refused post waiting for its next try is listed too: "Moon: discord".
std::vector<std::string> unfinished_announcements() {
  std::vector<std::string> out;
  std::lock_guard lock(g_journal_mu);
  ordered_json j = journal_load();
  for (const auto& e : j["active"]) {
    const std::string title = e.value("title", "");
    if (e.value("kind", "") == "social") {
      for (auto it = e["platforms"].begin(); it != e["platforms"].end(); ++it)
        if ((it.value() == "pending" || it.value() == "posting") &&
            !worker::announce::HIDDEN_PLATFORMS().count(it.key()))
          out.push_back(title + ": " + it.key());
    } else {
      out.push_back(title + ": discord");
    }
  }
  return out;
}

// Reports what the journal holds at this moment, so it is most telling after
// wait_for_announcements has given the running threads their time.
void log_unfinished_announcements() {
  auto left = unfinished_announcements();
  if (!left.empty())
    logger()->warn("Announcements not finished at stop ({}): {}", left.size(), shared::text::join(left, ", "));
}

}  // namespace tovrane::worker
