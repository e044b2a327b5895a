/*
 * Learns from votes in two separate halves, neither of which calls the other. The first changes
 * the intelligence profile: a vote adjusts the signal's weight, is entered in the profile's log,
 * and is then counted with recent votes to decide whether to boost or switch off a category or
 * source. The second appends the vote to a flat JSON file and hands it to a background sender for
 * the community service. Profile changes stay in memory until save is called, which each handler
 * does once at its end if asked. The file is written before the sender is involved, so a failed
 * send costs no stored vote.
 */
#include "intelligence/feedback_engine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "web/security.h"
#include "intelligence/signal_registry.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::intelligence {

namespace fs = std::filesystem;

namespace {

auto feedback_log() { return shared::get_logger("tovrane.intelligence.feedback"); }

// The parts of a signal that the vote handlers need. An unset source means the signal named none,
// and the source rules are then skipped.
struct SignalView {
  std::string id;
  std::vector<std::string> categories;
  std::optional<std::string> source;
};

// Both vote handlers call this first, so a signal without an id is refused before the profile has
// been changed.
SignalView view_of(const ojson& signal) {
  SignalView v;
  v.id = text_at(signal, "id");
  if (v.id.empty()) throw std::invalid_argument("signal has no id");
  v.categories = texts_at(signal, "categories");
  std::string src = text_at(signal, "source");
  if (!src.empty()) v.source = src;
  return v;
}

// Events of the newest WINDOW_SIZE in the profile log with this direction that name the
// category (or the source).
int recent_count(IntelligenceProfile& profile, const std::string& direction, const std::string* category,
                 const std::string* source) {
  const auto& log = profile.data()["feedback_log"];
  if (!log.is_array()) return 0;
  // The window covers votes in both directions: of 120 entries only those from index 70 on are
  // scanned, so a run of likes can push old dislikes out of the count.
  size_t start = log.size() > WINDOW_SIZE ? log.size() - WINDOW_SIZE : 0;
  int n = 0;
  for (size_t i = start; i < log.size(); ++i) {
    const auto& e = log[i];
    if (text_at(e, "direction") != direction) continue;
    // A given category takes precedence and the source is then ignored. An event counts once even
    // if it lists the category twice.
    if (category) {
      auto cats = texts_at(e, "categories");
      if (std::find(cats.begin(), cats.end(), *category) != cats.end()) ++n;
    } else if (source && text_at(e, "source") == *source) {
      ++n;
    }
  }
  return n;
}

// Category weights are kept among the signal weights under this prefix. get_feedback_summary
// relies on the same prefix to tell the two apart.
std::string weight_key(const std::string& category) { return CATEGORY_WEIGHT_PREFIX + category; }

}  // namespace

// Multiplies the base step of -0.2: WRONG_MARKET gives -0.3, TOO_NICHE -0.24 and ALREADY_KNEW
// -0.1.
double reason_delta_modifier(const std::string& reason) {
  if (reason == "NOT_RELEVANT") return 1.0;
  if (reason == "ALREADY_KNEW") return 0.5;
  if (reason == "TOO_NICHE") return 1.2;
  if (reason == "WRONG_MARKET") return 1.5;
  return 1.0;
}

// The values must match the strings compared in reason_delta_modifier; one that is missing there
// silently gets the neutral factor 1.0.
const std::vector<std::pair<std::string, std::string>>& THUMBS_DOWN_REASONS() {
  static const std::vector<std::pair<std::string, std::string>> reasons = {
      {"NOT_RELEVANT", "Not relevant to my art"},
      {"ALREADY_KNEW", "Already knew this"},
      {"TOO_NICHE", "Too niche / too obscure"},
      {"WRONG_MARKET", "Wrong market for me"},
  };
  return reasons;
}

// Writes null when nothing was switched off, so the keys are present in every result.
ojson ThumbsDownResult::to_dict() const {
  return ojson{{"weight_change", weight_change},
               {"category_suppressed", category_suppressed ? ojson(*category_suppressed) : ojson(nullptr)},
               {"source_suppressed", source_suppressed ? ojson(*source_suppressed) : ojson(nullptr)},
               {"message", message}};
}

void handle_thumbs_up(IntelligenceProfile& profile, const ojson& signal, bool save) {
  auto s = view_of(signal);
  double w = profile.adjust_weight(s.id, THUMBS_UP_SIGNAL_DELTA);
  feedback_log()->debug("Thumbs up: {} weight -> {:.2f}", s.id, w);
  // The ceiling is tested before the step, not after it: a category at 1.98 still receives its
  // full halo request, and one at 2.0 receives none.
  for (const auto& c : s.categories)
    if (profile.get_signal_weight(weight_key(c)) < HALO_CEILING) profile.adjust_weight(weight_key(c), THUMBS_UP_CATEGORY_HALO);
  // Recorded before the counting below, so that this vote can itself be the one that reaches the
  // threshold.
  profile.record_feedback(s.id, "up", std::nullopt, s.categories, s.source);
  for (const auto& c : s.categories) {
    int n = recent_count(profile, "up", &c, nullptr);
    // Categories without an entry in CATEGORY_TO_SOURCES get the halo but no boost.
    if (n < BOOST_CATEGORY_THRESHOLD || !CATEGORY_TO_SOURCES().count(c)) continue;
    // Reads the weight again, now including the halo. The boost is not a one-off: while five likes
    // remain in the window, each further like asks for 0.05 plus 0.1 until the weight reaches 1.8.
    if (profile.get_signal_weight(weight_key(c)) < BOOST_CEILING) {
      profile.adjust_weight(weight_key(c), CATEGORY_BOOST_DELTA);
      feedback_log()->debug("Category '{}' boost threshold reached ({} events), baseline raised", c, n);
    }
  }
  if (save) profile.save();
}

// Lowers the weight of the signal itself and leaves category weights alone; categories and sources
// are instead switched off after repeated dislikes. The result reports the requested step and what
// was switched off.
ThumbsDownResult handle_thumbs_down(IntelligenceProfile& profile, const ojson& signal,
                                    const std::optional<std::string>& reason, bool save) {
  auto s = view_of(signal);
  // A missing reason is treated as NOT_RELEVANT for the step, while the log entry below keeps it
  // as missing.
  const std::string why = reason.value_or("NOT_RELEVANT");
  const bool wrong_market = why == "WRONG_MARKET";
  double step = THUMBS_DOWN_SIGNAL_DELTA * reason_delta_modifier(why);
  double w = profile.adjust_weight(s.id, step);
  feedback_log()->debug("Thumbs down: {} (reason={}) weight -> {:.2f}", s.id, reason ? *reason : "None", w);
  profile.record_feedback(s.id, "down", reason, s.categories, s.source);

  ThumbsDownResult result;
  result.weight_change = step;
  result.message = "Got it. Showing less like this.";
  // Only the first category is judged, so a dislike cannot switch off every category a signal
  // carries.
  if (!s.categories.empty()) {
    const auto& first = s.categories.front();
    int n = recent_count(profile, "down", &first, nullptr);
    // Four recent dislikes are needed, or two when this vote says WRONG_MARKET; the earlier ones
    // may have had other reasons. A category that is already off is not suppressed or reported
    // again.
    if (profile.is_category_enabled(first) && n >= (wrong_market ? 2 : SUPPRESS_CATEGORY_THRESHOLD)) {
      profile.suppress_category(first);
      result.category_suppressed = first;
      const std::string* label = category_label(first);
      result.message = "Got it. Turning off '" + (label ? *label : first) + "' signals - you can re-enable in Settings.";
      feedback_log()->info("Auto-suppressed category: {}", first);
    }
  }
  // Judged independently of the category, so one vote can switch off both. The message is left as
  // it was; only source_suppressed shows the change.
  if (s.source && profile.is_source_enabled(*s.source)) {
    int n = recent_count(profile, "down", nullptr, &*s.source);
    if (n >= (wrong_market ? 2 : SUPPRESS_SOURCE_THRESHOLD)) {
      profile.suppress_source(*s.source);
      result.source_suppressed = *s.source;
      feedback_log()->info("Auto-suppressed source: {}", *s.source);
    }
  }
  // A single WRONG_MARKET vote is enough here if the profile lists markets and "global" is not
  // among them. With markets of only "japan" the source goes at once; with "japan" and "global"
  // the count above decides. This message replaces one about a category, which is still reported
  // in category_suppressed.
  if (wrong_market && s.source) {
    auto markets = texts_at(profile.data()["artist"], "markets");
    if (!markets.empty() && std::find(markets.begin(), markets.end(), "global") == markets.end()) {
      profile.suppress_source(*s.source);
      result.source_suppressed = *s.source;
      result.message = "Suppressed signals from " + *s.source + " - it doesn't match your target markets.";
    }
  }
  if (save) profile.save();
  return result;
}

void handle_discovery_engage(IntelligenceProfile& profile, const ojson& signal, bool save) {
  // Passes false so that the like and the category switches below are saved together, once, at the
  // end.
  handle_thumbs_up(profile, signal, false);
  for (const auto& c : texts_at(signal, "categories")) {
    if (profile.is_category_enabled(c)) continue;
    profile.set_category(c, true);
    feedback_log()->info("Discovery engagement enabled new category: {}", c);
  }
  if (save) profile.save();
}

// Sets each switch and keeps suppressed_categories in step with it. Updates apply in order, so the
// last entry for a repeated category wins.
void bulk_update_categories(IntelligenceProfile& profile, const std::vector<std::pair<std::string, bool>>& updates,
                            bool save) {
  auto& d = profile.data();
  if (!d["suppressed_categories"].is_array()) d["suppressed_categories"] = ojson::array();
  for (const auto& [cat, on] : updates) {
    profile.set_category(cat, on);
    // Looked up after set_category, so that the search works on the list as it stands after that
    // call.
    auto& list = d["suppressed_categories"];
    auto it = std::find(list.begin(), list.end(), ojson(cat));
    if (!on && it == list.end()) list.push_back(cat);
    if (on) {
      // Erasing invalidates iterators, so the search starts afresh each time. The loop also
      // removes repeated entries, where a single erase would leave the category listed.
      for (auto at = std::find(list.begin(), list.end(), ojson(cat)); at != list.end();
           at = std::find(list.begin(), list.end(), ojson(cat)))
        list.erase(at);
    }
  }
  if (save) profile.save();
}

void bulk_update_sources(IntelligenceProfile& profile, const std::vector<std::pair<std::string, bool>>& updates,
                         bool save) {
  for (const auto& [src, on] : updates) profile.set_source(src, on);
  if (save) profile.save();
}

// Clears signal and category weights alike but keeps the feedback log and the switched-off lists.
// Old votes therefore still count: with four likes for a category in the window, the next one can
// boost it again.
void reset_weights(IntelligenceProfile& profile, bool save) {
  profile.data()["signal_weights"] = ojson::object();
  feedback_log()->info("All signal weights reset to defaults");
  if (save) profile.save();
}

// Counts votes over the whole log, not just the recent window. The total also includes entries
// that are neither up nor down, so it can exceed the sum of the two.
ojson get_feedback_summary(IntelligenceProfile& profile) {
  auto& d = profile.data();
  const auto& log = d["feedback_log"];
  int up = 0, down = 0, total = 0;
  if (log.is_array()) {
    total = static_cast<int>(log.size());
    for (const auto& e : log) {
      auto dir = text_at(e, "direction");
      up += dir == "up";
      down += dir == "down";
    }
  }
  std::vector<std::pair<std::string, double>> cats;
  const std::string prefix = CATEGORY_WEIGHT_PREFIX;
  // Keeps only numeric weights whose key starts with the prefix, which leaves out the weights of
  // single signals.
  if (d["signal_weights"].is_object())
    for (auto it = d["signal_weights"].begin(); it != d["signal_weights"].end(); ++it)
      if (it.key().rfind(prefix, 0) == 0 && it->is_number())
        cats.emplace_back(it.key().substr(prefix.size()), it->get<double>());
  auto entry = [](const std::pair<std::string, double>& c) {
    const std::string* label = category_label(c.first);
    return ojson{{"id", c.first}, {"label", label ? *label : c.first}, {"weight", round_places(c.second, 3)}};
  };
  auto high = cats;
  std::stable_sort(high.begin(), high.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto low = cats;
  std::stable_sort(low.begin(), low.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  ojson boosted = ojson::array(), suppressed = ojson::array();
  // The limit of five is applied before the test against the neutral 1.0. Because the list is
  // sorted, nothing above 1.0 is lost unless five higher ones precede it.
  for (size_t i = 0; i < high.size() && i < 5; ++i)
    if (high[i].second > 1.0) boosted.push_back(entry(high[i]));
  // "Suppressed" here means weighted below 1.0; the categories actually switched off are returned
  // separately in suppressed_categories.
  for (size_t i = 0; i < low.size() && i < 5; ++i)
    if (low[i].second < 1.0) suppressed.push_back(entry(low[i]));
  auto list_or_empty = [&](const char* key) { return d[key].is_array() ? d[key] : ojson::array(); };
  return ojson{{"total_feedback_events", total},
               {"thumbs_up", up},
               {"thumbs_down", down},
               {"suppressed_categories", list_or_empty("suppressed_categories")},
               {"suppressed_sources", list_or_empty("suppressed_sources")},
               {"top_boosted_categories", std::move(boosted)},
               {"top_suppressed_categories", std::move(suppressed)}};
}

// ---------------------------------------------------------------- flat log

namespace {

// One writer per file: appends to the same file take turns.
std::mutex& file_mutex(const fs::path& path) {
  // The guard protects the map only while the entry is looked up. Entries are never removed, so
  // the returned reference stays valid. The path is normalized as text, so "a/./b" and "a/b" share
  // a lock; threads of other processes are not held back.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& m = locks[path.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Address and body are fixed when the vote is cast, so the sender thread needs no settings.
struct MirrorEvent {
  std::string url;
  nlohmann::json body;
};

// The community mirror: one sender thread, a bounded queue.
class Mirror {
 public:
  void push(MirrorEvent ev) {
    std::lock_guard lock(mu_);
    // Makes room by giving up the oldest event, so the caller never waits for the network.
    if (queue_.size() >= MIRROR_QUEUE_LIMIT) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(ev));
    // The thread is started with the first event and then runs until the process ends. started_ is
    // set only after a successful start, so a failed one is tried again on the next push.
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::exception& e) {
        feedback_log()->debug("Could not start feedback mirror thread: {}", e.what());
        // Without a sender nobody would empty the queue, and wait_idle would block forever.
        queue_.clear();
        return;
      }
    }
    cv_.notify_one();
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    // An empty queue is not enough, because the last event has already left it while it is being
    // sent.
    idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  size_t dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void run() {
    for (;;) {
      MirrorEvent ev;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        ev = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the removal; otherwise wait_idle could see an empty queue and
        // no send just before the send begins.
        busy_ = true;
      }
      // Sent without holding the lock, so push can add events during a slow request.
      send(ev);
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      idle_cv_.notify_all();
    }
  }

  // One attempt without retries; a failed event is only logged. Catching the exception here
  // matters because one that escaped the thread would end the whole process.
  static void send(const MirrorEvent& ev) {
    try {
      shared::http::Options opts;
      opts.timeout = MIRROR_TIMEOUT_SECONDS;
      opts.total_timeout = MIRROR_TIMEOUT_SECONDS;
      opts.max_retries = 0;
      auto res = shared::http::session_request("POST", ev.url, shared::http::json_body(ev.body, std::move(opts)));
      if (!res.ok()) feedback_log()->debug("Feedback mirror failed (non-fatal): {}", res.summary());
    } catch (const std::exception& e) {
      feedback_log()->debug("Feedback mirror failed (non-fatal): {}", e.what());
    }
  }

  // Guards the queue, both flags and the drop counter. cv_ wakes the sender, and idle_cv_ wakes
  // those in wait_idle.
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<MirrorEvent> queue_;
  bool started_ = false;
  bool busy_ = false;
  size_t dropped_ = 0;
};

// Never destroyed: the detached sender may still be waiting at exit.
Mirror& mirror() {
  static Mirror* m = new Mirror();
  return *m;
}

}  // namespace

std::string installation_id(const fs::path& app_dir) {
  const fs::path file = fs::absolute(app_dir) / INSTALLATION_ID_FILE;
  // Held across reading and creating, so two first calls at the same time cannot end up with
  // different ids. A file with only white space counts as missing and is replaced.
  std::lock_guard lock(file_mutex(file));
  if (auto text = shared::read_text_file(file)) {
    auto id = shared::text::trim(*text);
    if (!id.empty()) return id;
  }
  std::string id = web::token_hex(16);
  shared::write_text_atomic(file, id + "\n");
  return id;
}

void record_feedback(const fs::path& app_dir, const std::string& signal_id, const std::string& feedback,
                     const web::AccountScope& scope, const shared::SettingsView& settings) {
  // Checked before a file is touched. The length is counted in bytes, so an id with non-ASCII
  // letters reaches the limit with fewer than 100 characters.
  if (signal_id.empty() || signal_id.size() > MAX_FEEDBACK_SIGNAL_ID)
    throw std::invalid_argument("signal_id must hold 1 to 100 characters");
  if (feedback != "up" && feedback != "down") throw std::invalid_argument("feedback must be 'up' or 'down'");
  const fs::path file = scope.state_file(fs::absolute(app_dir) / FEEDBACK_FILE_NAME);
  {
    // Covers reading, appending and writing as one step; otherwise two votes could start from the
    // same list and the later write would drop the other. It is released before the mirror part.
    std::lock_guard lock(file_mutex(file));
    auto stored = read_ordered_state(file);
    ojson events = stored && stored->is_array() ? std::move(*stored) : ojson::array();
    events.push_back(ojson{{"signal_id", signal_id}, {"feedback", feedback}, {"timestamp", utc_now_iso()}});
    // Trims from the front, where the oldest events are: 10001 events lose one.
    if (events.size() > MAX_FEEDBACK_FILE_EVENTS)
      events.erase(events.begin(), events.begin() + static_cast<long>(events.size() - MAX_FEEDBACK_FILE_EVENTS));
    shared::write_text_atomic(file, events.dump(2));
  }
  feedback_log()->debug("Recorded feedback: signal={} direction={}", signal_id, feedback);

  // Trailing slashes go so that adding "/v1/feedback" does not produce a double slash.
  std::string base = shared::text::trim(settings.get("TOVRANE_COMMUNITY_URL"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return;
  std::string id;
  // The vote is already on disk, so a failure here is logged and skips only the mirror. The id is
  // tied to app_dir and not to the scope, so accounts under one directory share it.
  try {
    id = installation_id(app_dir);
  } catch (const std::exception& e) {
    feedback_log()->debug("Feedback mirror failed (non-fatal): {}", e.what());
    return;
  }
  mirror().push({base + "/v1/feedback", {{"installation_id", id}, {"signal_id", signal_id}, {"feedback", feedback}}});
}

void wait_for_feedback_mirror() { mirror().wait_idle(); }
size_t feedback_mirror_dropped() { return mirror().dropped(); }

}  // namespace tovrane::intelligence
