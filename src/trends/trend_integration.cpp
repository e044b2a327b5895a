/*
 * Runs an extended set of trend providers in parallel and scores the topics on which several of
 * them agree. The candidate table is resolved on first use into a process-wide registry, a run
 * order and a list of load errors, guarded by one mutex. Registration copies the resolved
 * providers into the main registry. A collection run puts its providers in a shared queue, lets
 * detached workers drain it, gathers results until a deadline and then scores the merged batch.
 */
#include "trends/trend_integration.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "trends/signal_run.h"

namespace tovrane::trends {

namespace text = shared::text;

namespace {

auto integration_log() { return shared::get_logger("tovrane.trend_integration"); }

// The mutex guards the other fields. The registry is keyed by provider name, errors by
// "module.function".
struct Loaded {
  std::mutex mu;
  bool done = false;
  std::map<std::string, ProviderFn> registry;
  std::vector<std::string> order;
  std::map<std::string, std::string> errors;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// Run order of the extended providers. A candidate missing here can still be requested by name,
// but neither registration nor a default run picks it up; a name that failed to load is skipped.
const std::vector<std::string>& order_template() {
  static const std::vector<std::string> o = {
      "inaturalist", "uspto",         "google_trends_enhanced", "copyright",     "noaa_weather", "spotify",
      "nps",         "ebird",         "nasa_apod",              "local_uk",      "local_canada", "local_australia",
      "local_japan", "local_korea",   "local_germany",          "espn",          "crypto",       "boardgame_bgg",
      "steam",       "album_art_colors", "spoonflower",         "etsy_trends",   "akc_breeds",   "baby_names",
      "holidays",    "discogs",       "igdb",                   "academic",      "design_rss",   "paint_coty",
      "fragrance",   "music_tours",   "festivals",              "realestate",    "marvel",       "nyt_bestsellers",
      "phenocam",    "seasonal_wildlife", "depop",              "cookbook"};
  return o;
}

// Resolves every candidate (lock held).
void resolve_locked(Loaded& l) {
  // Cleared first so that a reload drops providers and errors that no longer apply.
  l.registry.clear();
  l.order.clear();
  l.errors.clear();
  int ok = 0;
  std::vector<std::string> missing;
  for (const auto& c : _CANDIDATE_REGISTRY()) {
    std::string err;
    auto fn = find_module_function(c.module, c.function, &err);
    if (fn) {
      l.registry[c.name] = *fn;
      ++ok;
    } else {
      l.errors[c.module + "." + c.function] = err;
      integration_log()->debug("trend_integration: cannot import {}.{} - {}", c.module, c.function, err);
      missing.push_back(c.name);
    }
  }
  for (const auto& n : order_template())
    if (l.registry.count(n)) l.order.push_back(n);
  integration_log()->debug("trend_integration: {}/{} providers loaded; not loaded: {}", ok,
                           _CANDIDATE_REGISTRY().size(), text::join(missing, ", "));
  // Set last: if the first load throws, done stays false and the next caller resolves again.
  l.done = true;
}

// The lock ends on return, so callers lock again before they read the maps, which a reload may
// rewrite. They must not hold the mutex while calling this, because it is not recursive.
Loaded& loaded_registry() {
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  if (!l.done) resolve_locked(l);
  return l;
}

// Returns a copy of the function, so it can be called without the lock.
std::optional<ProviderFn> extended_find(const std::string& name) {
  auto& l = loaded_registry();
  std::lock_guard lock(l.mu);
  auto it = l.registry.find(name);
  if (it == l.registry.end()) return std::nullopt;
  return it->second;
}

// An unset or blank variable gives the fallback; other text that is not a whole number throws
// instead of being silently ignored.
int int_env(const char* name, int fallback) {
  auto v = text::trim(shared::env_or(name));
  if (v.empty()) return fallback;
  auto n = shared::parse_int(v);
  if (!n) throw std::invalid_argument(std::string(name) + " is not a whole number: " + v);
  return static_cast<int>(*n);
}

// Microseconds are padded to six digits, so 123 microseconds past the second ends in
// ".000123+00:00".
std::string utc_iso_micro() {
  auto now = shared::clock().now();
  auto tt = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>(us < 0 ? -us : us));
  return out;
}

// Four decimals: 3/7 becomes 4285.71, then 4286, then 0.4286.
double round4(double v) { return std::nearbyint(v * 10000.0) / 10000.0; }

// Returns the distinct normalised terms of a signal, topic first. Because repeats are dropped, a
// signal counts once per term even when its topic is also a keyword. The minimum length of 3
// applies to keywords after normalising, not to the topic: "ai" counts as a topic but not as a
// keyword.
std::vector<std::string> topic_terms(const TrendSignal& s) {
  std::vector<std::string> terms;
  auto add = [&](const std::string& t) {
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
  };
  if (!s.topic.empty()) add(_normalise_topic(s.topic));
  for (const auto& k : s.keywords) {
    auto n = _normalise_topic(k);
    if (text::utf8_length(n) >= 3) add(n);
  }
  return terms;
}

}  // namespace

// Maps provider names to the module and function that find_module_function resolves. Names must be
// unique, since a later row would replace an earlier one in the registry, and a new name also
// belongs in order_template.
const std::vector<Candidate>& _CANDIDATE_REGISTRY() {
  static const std::vector<Candidate> c = {
      {"spotify", "trend_scrapers_v2", "fetch_spotify_signals", true},
      {"uspto", "trend_scrapers_v2", "fetch_uspto_signals", true},
      {"nps", "trend_scrapers_v2", "fetch_nps_signals", true},
      {"google_trends_enhanced", "trend_scrapers_v2", "fetch_google_trends_enhanced", true},
      {"copyright", "copyright_scraper", "fetch_copyright_signals", true},
      {"inaturalist", "nature_signals", "fetch_inaturalist_signals", true},
      {"ebird", "nature_signals", "fetch_ebird_signals", true},
      {"album_art_colors", "album_art_colors", "fetch_album_color_signals", true},
      {"nasa_apod", "cultural_signals", "fetch_nasa_apod_signals", true},
      {"depop", "cultural_signals", "fetch_depop_trend_signals", true},
      {"cookbook", "cultural_signals", "fetch_cookbook_aesthetic_signals", true},
      {"noaa_weather", "weather_signals", "fetch_noaa_weather_signals", true},
      {"local_uk", "local_signals_phase1", "fetch_uk_signals", false},
      {"local_canada", "local_signals_phase1", "fetch_canada_signals", false},
      {"local_australia", "local_signals_phase1", "fetch_australia_signals", false},
      {"local_japan", "local_signals_phase2", "fetch_japan_signals", false},
      {"local_korea", "local_signals_phase2", "fetch_korea_signals", false},
      {"local_germany", "local_signals_phase2", "fetch_germany_signals", false},
      {"boardgame_bgg", "boardgame_signals", "fetch_bgg_signals", true},
      {"steam", "steam_signals", "fetch_steam_signals", true},
      {"spoonflower", "marketplace_signals", "fetch_spoonflower_signals", true},
      {"etsy_trends", "marketplace_signals", "fetch_etsy_trend_signals", true},
      {"espn", "realtime_signals", "fetch_espn_signals", true},
      {"crypto", "realtime_signals", "fetch_crypto_signals", true},
      {"akc_breeds", "annual_signals", "fetch_akc_breed_signals", true},
      {"baby_names", "annual_signals", "fetch_baby_name_signals", true},
      {"holidays", "annual_signals", "fetch_holiday_signals", true},
      {"discogs", "culture_scrapers", "fetch_discogs_signals", true},
      {"igdb", "culture_scrapers", "fetch_igdb_signals", true},
      {"academic", "culture_scrapers", "fetch_academic_signals", true},
      {"design_rss", "design_signals", "fetch_design_rss_signals", true},
      {"paint_coty", "design_signals", "fetch_paint_coty_signals", true},
      {"fragrance", "design_signals", "fetch_fragrance_signals", true},
      {"music_tours", "music_signals", "fetch_music_tour_signals", true},
      {"festivals", "music_signals", "fetch_festival_signals", true},
      {"realestate", "realestate_signals", "fetch_realestate_signals", true},
      {"marvel", "publishing_signals", "fetch_marvel_signals", true},
      {"nyt_bestsellers", "publishing_signals", "fetch_nyt_bestseller_signals", true},
      {"phenocam", "seasonal_nature_signals", "fetch_phenocam_signals", true},
      {"seasonal_wildlife", "seasonal_nature_signals", "fetch_seasonal_wildlife_signals", true},
  };
  return c;
}

// Returns a copy taken under the lock, so callers can iterate while another thread reloads. The
// first call loads the candidates.
std::map<std::string, ProviderFn> EXTENDED_PROVIDER_REGISTRY() {
  auto& l = loaded_registry();
  std::lock_guard lock(l.mu);
  return l.registry;
}

std::vector<std::string> EXTENDED_PROVIDER_ORDER() {
  auto& l = loaded_registry();
  std::lock_guard lock(l.mu);
  return l.order;
}

std::map<std::string, std::string> _IMPORT_ERRORS() {
  auto& l = loaded_registry();
  std::lock_guard lock(l.mu);
  return l.errors;
}

// Goes through loaded() so that a first call does not resolve twice. The main registry is not
// touched, and registering again keeps the function already stored there under a name.
void reload_extended_candidates() {
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  resolve_locked(l);
}

// The environment is read once, so later changes have no effect. If a value is invalid the
// initialisation throws, and the next call tries again.
const ExtendedSettings& extended_settings() {
  static const ExtendedSettings s = [] {
    ExtendedSettings e;
    e.integration_timeout = int_env("TOVRANE_INTEGRATION_TIMEOUT", 60);
    e.convergence_min = int_env("TOVRANE_CONVERGENCE_MIN", 3);
    e.max_workers = int_env("TOVRANE_MAX_WORKERS", 8);
    return e;
  }();
  return s;
}

// Adds the loaded providers to the main registry and default order. It can be called repeatedly: a
// provider found there under its name, or under another name with the same function, is counted as
// present and left alone.
RegisterResult register_extended_providers() {
  extended_settings();  // an invalid setting fails the layer here
  RegisterResult r;
  const auto registry = EXTENDED_PROVIDER_REGISTRY();
  auto existing = PROVIDER_REGISTRY();
  std::vector<std::string> added;
  for (const auto& name : EXTENDED_PROVIDER_ORDER()) {
    auto fn = registry.at(name);
    bool present = existing.count(name) > 0 ||
                   std::any_of(existing.begin(), existing.end(), [&](const auto& e) { return e.second == fn; });
    if (present) {
      integration_log()->debug("register_extended_providers: {} already present", name);
      ++r.already_present;
      continue;
    }
    add_to_provider_registry(name, fn);
    // Keeps the local snapshot current, so a later candidate with the same function is recognised
    // within this loop.
    existing[name] = fn;
    added.push_back(name);
    ++r.added;
  }
  // Checked separately from the registry, because a name can already stand in the default order
  // without having been registered.
  const auto order = DEFAULT_PROVIDER_ORDER();
  std::vector<std::string> appended;
  for (const auto& name : added)
    if (std::find(order.begin(), order.end(), name) == order.end()) {
      append_default_provider_order(name);
      appended.push_back(name);
    }
  if (!appended.empty())
    integration_log()->info("register_extended_providers: appended {} providers to DEFAULT_PROVIDER_ORDER: {}",
                            appended.size(), text::join(appended, ", "));
  // The lookup reads the current registry on each call, so it sees the outcome of a later reload.
  set_extended_lookup(&extended_find);
  integration_log()->info("register_extended_providers: added={} already_present={}", r.added, r.already_present);
  return r;
}

// Lower-cases the text and reduces it to words separated by single spaces, so that spellings from
// different providers match. Letters, digits and underscores are kept: "Hip-Hop & R'n'B!" becomes
// "hip hop r n b". Text without such characters gives an empty string.
std::string _normalise_topic(const std::string& input) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(input);
  u.toLower();
  icu::UnicodeString out;
  bool space = false;
  for (int32_t i = 0; i < u.length();) {
    // Steps by code point, so a character stored as a surrogate pair is tested and copied whole.
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    bool keep = u_isalnum(c) || c == '_';
    if (keep) {
      // The space is written only when another word follows, which avoids leading and trailing
      // spaces.
      if (space && out.length() > 0) out.append(static_cast<UChar>(' '));
      space = false;
      out.append(c);
    } else {
      space = true;  // punctuation and white space alike separate words
    }
  }
  std::string s;
  out.toUTF8String(s);
  return s;
}

// Finds terms named by at least convergence_min distinct providers and scores them as that number
// divided by the providers that ran. With 3 of 40 providers the score is 0.075. Besides returning
// the hits, highest score first, it writes the best score of each matching signal into its raw
// data.
ojson score_convergence(std::vector<TrendSignal>& signals, const std::vector<ProviderStatus>& statuses,
                        int convergence_min) {
  // Failed providers have a status too, so they stay in the divisor and lower the scores. The set
  // counts a provider with several statuses once.
  std::set<std::string> ran;
  for (const auto& st : statuses) ran.insert(st.provider);
  // At least 1, so an empty status list does not divide by zero.
  const double divisor = static_cast<double>(std::max<size_t>(1, ran.size()));
  struct Index {
    std::set<std::string> providers;
    int count = 0;
  };
  std::map<std::string, Index> index;
  // The map iterates alphabetically; this list keeps the order of appearance, which the stable
  // sort preserves among equal scores.
  std::vector<std::string> first_seen;
  std::vector<std::vector<std::string>> terms_of(signals.size());
  for (size_t i = 0; i < signals.size(); ++i) {
    terms_of[i] = topic_terms(signals[i]);
    for (const auto& t : terms_of[i]) {
      auto [it, inserted] = index.try_emplace(t);
      if (inserted) first_seen.push_back(t);
      it->second.providers.insert(signals[i].provider);
      // Counts signals, not providers: two signals from one provider add 2 here but only one entry
      // to the set.
      ++it->second.count;
    }
  }
  std::map<std::string, double> hit_score;
  ojson hits = ojson::array();
  for (const auto& t : first_seen) {
    const auto& ix = index[t];
    if (static_cast<int>(ix.providers.size()) < convergence_min) continue;
    double score = round4(static_cast<double>(ix.providers.size()) / divisor);
    hit_score[t] = score;
    ojson h;
    h["topic_slug"] = t;
    h["providers"] = std::vector<std::string>(ix.providers.begin(), ix.providers.end());
    h["convergence_score"] = score;
    h["signal_count"] = ix.count;
    h["top_keywords"] = std::vector<std::string>{t};
    hits.push_back(std::move(h));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const ojson& a, const ojson& b) {
    return a["convergence_score"].get<double>() > b["convergence_score"].get<double>();
  });
  if (hit_score.empty()) return hits;
  for (size_t i = 0; i < signals.size(); ++i) {
    double best = 0.0;
    for (const auto& t : terms_of[i])
      if (auto it = hit_score.find(t); it != hit_score.end()) best = std::max(best, it->second);
    if (best > 0) {
      // Raw data that is absent or not an object is replaced, because the score needs an object to
      // be stored in.
      if (!signals[i].raw || !signals[i].raw->is_object()) signals[i].raw = ojson::object();
      (*signals[i].raw)["convergence_score"] = round4(best);
    }
  }
  return hits;
}

namespace {

// The shared state of one extended run: owned jointly by the caller and every worker, so a
// worker that outlives the deadline still has its inputs and a place to drop its result.
struct ExtendedRun {
  // The inputs down to timeout are set before the workers start and are then only read, so they
  // need no lock. The mutex guards queue, finished and closed.
  std::string subject;
  std::vector<std::string> keywords;
  std::string region;
  int limit = DEFAULT_LIMIT;
  int timeout = 60;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, ProviderFn>> queue;
  std::vector<std::pair<std::string, ProviderResult>> finished;
  bool closed = false;  // the caller stopped collecting: start nothing new
};

// Takes tasks until the queue is empty or the run is closed. The pointer is passed by value so
// that the thread itself keeps the run alive. The lock is released during the provider call;
// otherwise the providers would run one at a time.
void extended_worker(std::shared_ptr<ExtendedRun> run) {
  for (;;) {
    std::pair<std::string, ProviderFn> task;
    {
      std::lock_guard lock(run->mu);
      if (run->closed || run->queue.empty()) return;
      task = run->queue.front();
      run->queue.pop_front();
    }
    const auto& [name, fn] = task;
    ProviderResult result;
    try {
      ProviderArgs a;
      a.region = run->region;
      a.limit = run->limit;
      // Runs without a reply cache and with default settings; the timeout is the budget of this
      // one provider.
      result = run_provider_bounded(
          name, [&] { return fn(run->subject, run->keywords, a); }, nullptr, run->timeout, shared::SettingsView());
    } catch (const std::exception& e) {
      integration_log()->warn("collect_extended_signals: provider {} crashed: {}", name, e.what());
      // A thrown error becomes an ordinary result, so the caller still reaches its expected count
      // and need not wait for the deadline.
      result = {{}, ProviderStatus{name, "error", std::string(e.what()), 0}};
    }
    {
      std::lock_guard lock(run->mu);
      run->finished.emplace_back(name, std::move(result));
    }
    run->cv.notify_all();
  }
}

}  // namespace

// Starts the workers, merges their results on the caller's thread and adds the convergence hits.
// The timeout applies to each provider call and, with 5 seconds added, to the run as a whole.
ojson collect_extended_signals(const std::string& subject, const std::vector<std::string>& keywords,
                               const std::string& region, int limit_per_provider,
                               const std::optional<std::vector<std::string>>& providers, std::optional<int> timeout_arg,
                               std::optional<int> convergence_min_arg) {
  const auto& settings = extended_settings();
  const int timeout = timeout_arg ? *timeout_arg : settings.integration_timeout;
  const int convergence_min = convergence_min_arg ? *convergence_min_arg : settings.convergence_min;
  // An empty list means the same as no list: the full extended order.
  const auto names = providers && !providers->empty() ? *providers : EXTENDED_PROVIDER_ORDER();
  if (names.empty()) {
    integration_log()->warn("collect_extended_signals: no providers available");
    // With nothing to run, the caller still gets a batch with empty lists rather than an error.
    ojson b;
    b["schema_version"] = SCHEMA_VERSION;
    b["generated_at"] = utc_iso_micro();
    b["subject"] = subject;
    b["keywords"] = keywords;
    b["region"] = region;
    b["signals"] = ojson::array();
    b["provider_status"] = ojson::array();
    b["summary"] = ojson{{"signal_count", 0}, {"active_providers", ojson::array()}};
    b["convergence_hits"] = ojson::array();
    return b;
  }
  integration_log()->info("collect_extended_signals: running {} providers in parallel (timeout={}s): {}", names.size(),
                          timeout, text::join(names, ", "));
  auto run = std::make_shared<ExtendedRun>();
  run->subject = subject;
  run->keywords = keywords;
  run->region = region;
  run->limit = limit_per_provider;
  run->timeout = timeout;
  const auto registry = EXTENDED_PROVIDER_REGISTRY();
  std::vector<std::string> tasks;
  // A requested name that is not in the registry gets neither a task nor a status.
  for (const auto& n : names)
    if (auto it = registry.find(n); it != registry.end()) {
      run->queue.emplace_back(n, it->second);
      tasks.push_back(n);
    }
  // At least one worker and no more than there are tasks: a setting of 8 with 3 tasks starts 3,
  // and a setting of 0 starts 1.
  const size_t workers = std::min<size_t>(std::max(1, settings.max_workers), std::max<size_t>(1, tasks.size()));
  // Detached, so a provider that hangs cannot delay the return; joining would wait for it.
  for (size_t i = 0; i < workers && !tasks.empty(); ++i) std::thread(extended_worker, run).detach();

  // The extra 5 seconds let a provider that reaches its own budget report that itself. The limit
  // covers the whole queue: with a timeout of 60, all tasks together have 65 seconds.
  const auto deadline = shared::clock().now() + std::chrono::seconds(timeout + 5);
  SignalBatch batch(subject, keywords, region);
  std::set<std::string> seen;
  size_t collected = 0;
  {
    std::unique_lock lock(run->mu);
    for (;;) {
      while (collected < run->finished.size()) {
        // The lock is held here, so a worker cannot grow the vector and invalidate these
        // references. Results arrive in completion order, so the order of signals and of equally
        // scored hits can differ between runs.
        auto& [name, result] = run->finished[collected++];
        seen.insert(name);
        for (auto& s : result.first) batch.add_signal(std::move(s));
        batch.add_status(std::move(result.second));
      }
      // Tested after draining, so results already delivered at the deadline still count.
      if (collected >= tasks.size() || shared::clock().now() >= deadline) break;
      // Wakes on a new result or after 20 ms. The short wait is needed because the deadline is
      // measured with shared::clock(), which the condition variable does not watch.
      run->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    run->closed = true;  // late results are discarded; queued tasks never start
  }
  // Covers both providers still running and those never started. Their statuses are added before
  // scoring, so they count in the divisor.
  for (const auto& name : tasks) {
    if (seen.count(name)) continue;
    integration_log()->warn("collect_extended_signals: {} timed out after {}s", name, timeout);
    batch.add_status(ProviderStatus{name, "error", "timeout after " + std::to_string(timeout) + "s", 0});
  }
  // Must precede to_dict, because it writes the scores into the signals of the batch.
  auto hits = score_convergence(batch.signals, batch.provider_status, convergence_min);
  auto out = batch.to_dict();
  out["convergence_hits"] = hits;
  integration_log()->info("collect_extended_signals: complete - {} signals, {} convergence hits", batch.signals.size(),
                          hits.size());
  return out;
}

// Reports which candidates loaded, loading them first if necessary. The two name lists are sorted
// alphabetically, while "order" keeps the run order. An invalid environment setting makes this
// throw through extended_settings.
ojson provider_availability() {
  const auto registry = EXTENDED_PROVIDER_REGISTRY();
  std::vector<std::string> available, unavailable;
  for (const auto& c : _CANDIDATE_REGISTRY()) (registry.count(c.name) ? available : unavailable).push_back(c.name);
  std::sort(available.begin(), available.end());
  std::sort(unavailable.begin(), unavailable.end());
  ojson o;
  o["available"] = available;
  o["unavailable"] = unavailable;
  // Counts the candidates, including those that failed to load.
  o["total_registered"] = _CANDIDATE_REGISTRY().size();
  ojson errors = ojson::object();
  for (const auto& [k, v] : _IMPORT_ERRORS()) errors[k] = v;
  o["import_errors"] = errors;
  o["order"] = EXTENDED_PROVIDER_ORDER();
  o["convergence_min"] = extended_settings().convergence_min;
  return o;
}

}  // namespace tovrane::trends
