/*
 * Decides which coach warnings an account sees, keeps the record that limits them, and answers the
 * web requests for them. An evaluation loads the state under the account's coach lock, stops
 * during the grace week, and otherwise gathers candidates from the rules and the shipping monitor,
 * filters them, sorts them by severity and cuts them to the weekly cap. What survives is stamped
 * in last_fired, and those stamps drive the snooze, the cap and the check that a dismissed id is
 * known. Dismissals go through the same lock and file. The route functions return plain status and
 * body pairs, which register_coach_routes turns into responses.
 */
#include "advisor/coach_engine.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "advisor/analytics_engine.h"
#include "advisor/analytics_store.h"
#include "advisor/shipping_monitor.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

auto coach_log() { return shared::get_logger("tovrane.coach_engine"); }

// Lower ranks sort first. An unknown severity gets 3, so it comes after every nudge and is the
// first to be cut by the cap.
int severity_rank(const std::string& s) {
  if (s == "critical") return 0;
  if (s == "warning") return 1;
  if (s == "nudge") return 2;
  return 3;
}

// Setting first_use to the current time starts the grace period. coach_last_evaluated stays null
// until an evaluation is recorded.
json fresh_state() {
  return {{"first_use", utc_iso(shared::clock().now())},
          {"last_fired", json::object()},
          {"dismissed_warnings", json::object()},
          {"suppressed_rules", json::array()},
          {"coach_last_evaluated", nullptr}};
}

// Age in fractional days, or nothing when the stamp is not a string or cannot be parsed. A stamp
// in the future gives a negative age, which the callers' "less than" tests treat as very recent.
std::optional<double> age_days(const json& stamp) {
  if (!stamp.is_string()) return std::nullopt;
  auto t = parse_store_time(stamp.get<std::string>());
  if (!t) return std::nullopt;
  auto now = chr::time_point_cast<chr::microseconds>(shared::clock().now());
  return chr::duration<double>(now - t->utc).count() / 86400.0;
}

// An unreadable first_use gives no age and so no grace. With a limit of 7, an account is in grace
// at 6.9 days and out of it at exactly 7.0.
bool in_grace(const json& state) {
  auto a = age_days(state.value("first_use", json()));
  return a && *a < NEW_USER_GRACE_DAYS;
}

bool suppressed(const json& state, const std::string& rule) {
  const json& list = state["suppressed_rules"];
  return list.is_array() && std::find(list.begin(), list.end(), json(rule)) != list.end();
}

// The snooze runs from the rule's last_fired stamp. For a rule that fired 5.5 days ago, a snooze
// of 7 holds it back and a snooze of 5 does not; 0 never does. A missing or unreadable stamp
// counts as not snoozed.
bool snoozed(const json& state, const std::string& rule, int days) {
  if (days == 0) return false;
  const json& fired = state["last_fired"];
  if (!fired.is_object() || !fired.contains(rule)) return false;
  auto a = age_days(fired[rule]);
  return a && *a < days;
}

// Counts rules, not firings: last_fired holds one stamp per rule id, so a rule that fired twice
// this week adds one.
int fired_last_week(const json& state) {
  int n = 0;
  const json& fired = state["last_fired"];
  if (!fired.is_object()) return 0;
  for (const auto& [rule, stamp] : fired.items())
    if (auto a = age_days(stamp); a && *a <= 7) ++n;
  return n;
}

// Everything that reads or changes the coach state must use this same lock name, or two requests
// could overwrite each other's changes.
fs::path state_lock(const fs::path& dir) { return shared::account_lock_path(dir, "coach"); }

// Loads (creating when needed) while the caller holds the coach lock.
json load_state_locked(const fs::path& dir) {
  fs::path path = dir / COACH_STATE_FILE;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = shared::read_text_file(path);
    if (text) {
      // With exceptions turned off, broken JSON comes back as a discarded value. That and valid
      // JSON that is not an object both lead to the reset below.
      json state = json::parse(*text, nullptr, false);
      if (!state.is_discarded() && state.is_object()) {
        json def = fresh_state();
        // Missing keys are filled in and wrongly typed containers replaced, because callers index
        // these keys on a const json, where a missing key is undefined behaviour. The repairs stay
        // in memory until someone saves the state.
        for (auto& [k, v] : def.items())
          if (!state.contains(k)) state[k] = v;
        for (const char* k : {"last_fired", "dismissed_warnings"})
          if (!state[k].is_object()) state[k] = json::object();
        if (!state["suppressed_rules"].is_array()) state["suppressed_rules"] = json::array();
        return state;
      }
      coach_log()->warn("coach_engine: could not parse coach_state.json: {} - resetting", "invalid JSON");
      // Keep the unreadable file for inspection instead of writing over it.
      shared::read_json_state(path);
    }
  }
  json state = fresh_state();
  save_coach_state(dir, state);
  return state;
}

// Keeps one failing rule from ending the evaluation: its error is logged, it adds no candidates,
// and the next rule runs.
template <typename Fn>
void run_rule(const char* name, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    coach_log()->error("coach_engine: {} raised: {}", name, e.what());
  }
}

}  // namespace

std::string utc_iso(chr::system_clock::time_point t) {
  auto us = chr::time_point_cast<chr::microseconds>(t);
  // Rounding down rather than towards zero keeps the fraction non-negative for times before 1970.
  // Half a second before the epoch becomes second -1 plus 500000 microseconds, printed as
  // 1969-12-31T23:59:59.500000+00:00.
  auto secs = chr::floor<chr::seconds>(us);
  std::time_t tt = chr::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>((us - secs).count()));
  return out;
}

json CoachWarning::to_json() const {
  return {{"rule_id", rule_id},
          {"severity", severity},
          {"category", category},
          {"headline", headline},
          {"body", body},
          {"data_points", data_points},
          {"action_label", action_label},
          {"action_target", action_target},
          {"dismissable", dismissable},
          {"snooze_days", snooze_days}};
}

// A missing key takes the default given here, but a key present with the wrong type, null
// included, makes value() throw, as does a j that is not an object.
CoachWarning CoachWarning::from_json(const json& j) {
  CoachWarning w;
  w.rule_id = j.value("rule_id", "");
  w.severity = j.value("severity", "");
  w.category = j.value("category", "");
  w.headline = j.value("headline", "");
  w.body = j.value("body", "");
  w.data_points = j.value("data_points", json::object());
  w.action_label = j.value("action_label", "");
  w.action_target = j.value("action_target", "");
  w.dismissable = j.value("dismissable", true);
  w.snooze_days = j.value("snooze_days", 0);
  return w;
}

const std::vector<PricingFloor>& PRICING_FLOORS() {
  static const std::vector<PricingFloor> t = {{"poster", 18.0}, {"print", 18.0},        {"wall art", 18.0},
                                              {"canvas", 40.0}, {"canvas print", 40.0}, {"phone case", 20.0},
                                              {"mug", 15.0},    {"tote bag", 20.0},     {"tote", 20.0}};
  return t;
}

// Dates are month and day without a year, in the order preparation start, critical, peak.
// Valentine's Day is the one row that crosses the new year: its start, 12-20, belongs to the year
// before its 01-25 and 02-01, so comparing the three as plain text within one year does not work
// for it.
const std::vector<Season>& SEASONAL_CALENDAR() {
  static const std::vector<Season> t = {{"q4", "Q4/Holiday Season", "08-01", "10-15", "11-01", 14, 0},
                                        {"valentines_day", "Valentine's Day", "12-20", "01-25", "02-01", 7, 0},
                                        {"mothers_day", "Mother's Day", "03-15", "04-20", "05-01", 14, 0},
                                        {"halloween", "Halloween", "09-01", "10-01", "10-15", 14, 0},
                                        {"back_to_school", "Back to School", "07-01", "08-01", "08-15", 14, 0}};
  return t;
}

CoachDirs CoachDirs::for_scope(const web::AccountScope& scope) {
  return {scope.state_file(COACH_STATE_FILE).parent_path(), scope.incoming_dir(), scope.archive_master_dir()};
}

json load_coach_state(const fs::path& dir) {
  shared::FileLock lock(state_lock(dir));
  return load_state_locked(dir);
}

// Takes no lock itself, since its callers here already hold it. A failed write is logged and not
// reported, so the caller carries on with a state that is not on disk.
void save_coach_state(const fs::path& dir, const json& state) {
  try {
    std::error_code ec;
    shared::make_folders(dir, ec);
    shared::write_json_atomic(dir / COACH_STATE_FILE, state);
  } catch (const std::exception& e) {
    coach_log()->error("coach_engine: could not save coach_state.json: {}", e.what());
  }
}

// The lock is held from loading to saving, so two evaluations at once cannot both spend the same
// free slots. On an account's first call the state file is created with first_use set to now, and
// the result is empty.
std::vector<CoachWarning> evaluate_all_rules(const CoachDirs& dirs, const CoachInputs& in) {
  shared::FileLock lock(state_lock(dirs.state_dir));
  json state = load_state_locked(dirs.state_dir);
  if (in_grace(state)) return {};

  std::vector<CoachWarning> candidates;
  auto add = [&](std::optional<CoachWarning> w) {
    if (w) candidates.push_back(std::move(*w));
  };
  auto add_all = [&](std::vector<CoachWarning> ws) {
    for (auto& w : ws) candidates.push_back(std::move(w));
  };
  // The cadence, seasonal and image rules need no store data and run on each evaluation past the
  // grace period. The others run only when their input was supplied, so an account without an
  // analytics snapshot still gets warnings.
  run_rule("rule_cadence_stall", [&] { add(rule_cadence_stall(state, dirs)); });
  if (in.products) run_rule("rule_seo_gap", [&] { add(rule_seo_gap(*in.products)); });
  run_rule("rule_seasonal_warning", [&] { add_all(rule_seasonal_warning(in.today)); });
  run_rule("rule_unprocessed_images", [&] { add(rule_unprocessed_images(dirs.incoming_dir)); });
  if (in.health_scores) run_rule("rule_catalog_health", [&] { add(rule_catalog_health(*in.health_scores)); });
  if (in.sales_summary) run_rule("rule_niche_diffusion", [&] { add(rule_niche_diffusion(*in.sales_summary)); });
  if (in.products) run_rule("rule_pricing_floor_breach", [&] { add_all(rule_pricing_floor_breach(*in.products)); });
  if (in.products) run_rule("rule_dead_product_weight", [&] { add(rule_dead_product_weight(*in.products)); });
  if (in.sales_summary && in.config)
    run_rule("rule_provider_geo_mismatch", [&] { add(rule_provider_geo_mismatch(*in.sales_summary, *in.config)); });
  // This block has its own handler because the loop adds candidates one by one: if it throws
  // midway, the shipping warnings already added stay in the list.
  try {
    for (auto& w : coach_shipping_candidates(in.config.value_or(json::object()), dirs.state_dir)) {
      bool bypass = w.data_points.is_object() && w.data_points.value("_bypass_freq_cap", false);
      if (bypass)
        candidates.insert(candidates.begin(), std::move(w));
      else
        candidates.push_back(std::move(w));
    }
  } catch (const std::exception& e) {
    coach_log()->error("coach_engine: shipping_cost_change raised: {}", e.what());
  }

  std::vector<CoachWarning> kept;
  for (auto& w : candidates)
    if (!suppressed(state, w.rule_id) && !snoozed(state, w.rule_id, w.snooze_days)) kept.push_back(std::move(w));
  // The sort must be stable: among equal severities the candidate order decides who gets the last
  // slot, so changing the order of the rule calls above can change what users see.
  std::stable_sort(kept.begin(), kept.end(), [](const CoachWarning& a, const CoachWarning& b) {
    return severity_rank(a.severity) < severity_rank(b.severity);
  });
  // With a cap of 3 and two rules stamped in the last 7 days, one slot is left and only the first
  // warning is kept. The clamp to 0 matters because a negative number cast to size_t would become
  // huge and lift the cap.
  size_t slots = static_cast<size_t>(std::max(0, FREQUENCY_CAP - fired_last_week(state)));
  if (kept.size() > slots) kept.resize(slots);
  if (!in.record_fired) return kept;
  const std::string now = utc_iso(shared::clock().now());
  // The stamp starts the rule's snooze, uses up a slot for the coming week and makes the id
  // acceptable to api_coach_dismiss. Warnings cut by the cap get no stamp, so they can compete
  // again next time.
  for (const auto& w : kept) state["last_fired"][w.rule_id] = now;
  state["coach_last_evaluated"] = now;
  save_coach_state(dirs.state_dir, state);
  return kept;
}

// Uses load_state_locked because the lock is already taken here. A permanent dismissal lists the
// id once and erases its last_fired stamp, so it no longer counts towards the weekly cap. A
// temporary one records the time in dismissed_warnings, which api_coach_state reads for its count.
void dismiss_warning(const fs::path& dir, const std::string& rule_id, bool permanent) {
  shared::FileLock lock(state_lock(dir));
  json state = load_state_locked(dir);
  if (permanent) {
    if (!suppressed(state, rule_id)) state["suppressed_rules"].push_back(rule_id);
    state["last_fired"].erase(rule_id);
    coach_log()->info("coach_engine: permanently suppressed rule '{}'", rule_id);
  } else {
    state["dismissed_warnings"][rule_id] = utc_iso(shared::clock().now());
    coach_log()->info("coach_engine: snoozed rule '{}'", rule_id);
  }
  save_coach_state(dir, state);
}

std::vector<CoachWarning> coach_shipping_candidates(const json& config, const fs::path& state_dir) {
  return generate_shipping_alerts(&config, state_dir);
}

// ---- routes ----

namespace {

CoachReply coach_off() { return {403, {{"ok", false}, {"error", "Coach feature is not enabled"}}}; }

// The log gets the full error text, while the client gets only what web::clean_error makes of it,
// with status 500.
CoachReply route_failure(const char* route, const std::exception& e) {
  coach_log()->error("{}: {}", route, e.what());
  return {500, {{"ok", false}, {"error", web::clean_error(e.what())}}};
}

}  // namespace

// A request here has lasting effects: record_fired keeps its default of true, so each returned
// warning is stamped as fired. One with a snooze of 14 days is therefore left out of later replies
// until that time has passed.
CoachReply api_coach_warnings(const json& cfg, const web::AccountScope& scope) {
  if (!feature_on(cfg, "feature_coach", false)) return coach_off();
  try {
    CoachInputs in;
    in.config = cfg;
    fs::path cache = scope.state_file(ANALYTICS_CACHE_FILE);
    std::error_code ec;
    // Without a readable snapshot object the inputs stay unset, and the rules that depend on them
    // are skipped rather than the request failing.
    if (fs::exists(cache, ec)) {
      json snap = shared::read_json(cache, json(nullptr));
      if (snap.is_object()) {
        if (snap.contains("products")) in.products = snap["products"];
        if (snap.contains("health_scores")) in.health_scores = snap["health_scores"];
        if (snap.contains("sales_summary")) in.sales_summary = snap["sales_summary"];
      }
    }
    json list = json::array();
    for (const auto& w : evaluate_all_rules(CoachDirs::for_scope(scope), in)) list.push_back(w.to_json());
    return {200, {{"ok", true}, {"warnings", list}}};
  } catch (const std::exception& e) {
    return route_failure("api_coach_warnings", e);
  }
}

CoachReply api_coach_dismiss(const json& cfg, const web::AccountScope& scope, const json& body, bool always_permanent) {
  if (!feature_on(cfg, "feature_coach", false)) return coach_off();
  const char* route = always_permanent ? "api_coach_suppress" : "api_coach_dismiss";
  try {
    if (!body.is_object()) return {400, {{"ok", false}, {"error", "The body must be a JSON object with rule_id"}}};
    std::string rule_id;
    if (body.contains("rule_id") && body["rule_id"].is_string()) {
      rule_id = body["rule_id"].get<std::string>();
      // Surrounding whitespace is trimmed before the id is checked and stored. An id of blanks
      // only has no first character to find and ends up empty, which is refused next.
      auto b = rule_id.find_first_not_of(" \t\r\n\f\v");
      auto e = rule_id.find_last_not_of(" \t\r\n\f\v");
      rule_id = b == std::string::npos ? "" : rule_id.substr(b, e - b + 1);
    }
    if (rule_id.empty()) return {400, {{"ok", false}, {"error", "rule_id required"}}};
    // Rule ids are short machine words; anything else would only bloat the state file.
    bool control = std::any_of(rule_id.begin(), rule_id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    // The limit of 200 counts bytes, not characters. The test above takes unsigned char because
    // bytes of non-ASCII text could be negative as plain char and would then pass for control
    // characters.
    if (rule_id.size() > 200 || control) return {400, {{"ok", false}, {"error", "Invalid rule_id"}}};
    bool permanent = always_permanent;
    if (!always_permanent && body.contains("permanent")) {
      const json& p = body["permanent"];
      // Any JSON type is accepted and judged by whether it is empty or zero: 0, "", [] and null
      // mean a temporary dismissal, while 1 or any non-empty string, even "false", means a
      // permanent one.
      permanent = p.is_boolean()                    ? p.get<bool>()
                  : p.is_number()                   ? p.get<double>() != 0
                  : p.is_string()                   ? !p.get<std::string>().empty()
                  : (p.is_array() || p.is_object()) ? !p.empty()
                                                    : false;
    }
    // Only a warning the coach has raised can be dismissed: an id it never returned would
    // only grow the state file.
    const fs::path state_dir = CoachDirs::for_scope(scope).state_dir;
    // This load releases the lock before dismiss_warning takes it and reads the state afresh, so a
    // change saved in between is not lost. The copy here serves only the check for a known id.
    const json state = load_coach_state(state_dir);
    // Suppressed ids count as known because a permanent dismissal erases the last_fired stamp;
    // without that test, suppressing the same rule twice would be refused the second time.
    const bool known = state["last_fired"].contains(rule_id) || state["dismissed_warnings"].contains(rule_id) ||
                       suppressed(state, rule_id);
    if (!known) return {400, {{"ok", false}, {"error", "Unknown rule_id: the coach has not raised this warning"}}};
    dismiss_warning(state_dir, rule_id, permanent);
    return {200, {{"ok", true}}};
  } catch (const std::exception& e) {
    return route_failure(route, e);
  }
}

CoachReply api_coach_state(const json& cfg, const web::AccountScope& scope) {
  if (!feature_on(cfg, "feature_coach", false)) return coach_off();
  try {
    json state = load_coach_state(CoachDirs::for_scope(scope).state_dir);
    std::error_code ec;
    bool has_data = fs::exists(scope.state_file(ANALYTICS_CACHE_FILE), ec);
    int active = 0;
    for (const auto& [rule, stamp] : state["last_fired"].items()) {
      if (suppressed(state, rule)) continue;
      const json& dismissed = state["dismissed_warnings"];
      if (dismissed.contains(rule)) {
        auto a = age_days(dismissed[rule]);
        // A dismissed rule is left out of the count for three full days: at 2.9 days the age is
        // cut to 2 and it is skipped, at 3.0 it counts again. A dismissal stamp that cannot be
        // read does not hide the rule.
        if (a && static_cast<long long>(*a) < 3) continue;
      }
      ++active;
    }
    return {200,
            {{"ok", true},
             {"has_data", has_data},
             {"active_count", active},
             {"last_evaluated", state["coach_last_evaluated"]}}};
  } catch (const std::exception& e) {
    return route_failure("api_coach_state", e);
  }
}

void register_coach_routes(web::Router& router) {
  auto send = [](web::Response& res, const CoachReply& r) { res.json(r.body, r.status); };
  // The handler here covers what the route functions cannot catch themselves: req.config() and
  // req.scope() are evaluated before their try blocks begin, and a throw there still becomes a
  // JSON reply with status 500.
  auto with_cfg = [send](std::function<CoachReply(web::Request&, const json&)> fn) {
    return [send, fn](web::Request& req, web::Response& res) {
      try {
        send(res, fn(req, req.config()));
      } catch (const std::exception& e) {
        send(res, route_failure("api_coach", e));
      }
    };
  };
  // Unparsable text becomes an empty object and is answered with "rule_id required". Valid JSON of
  // another type, such as a list, passes through and gets the message about needing an object.
  auto body_of = [](web::Request& req) {
    json b = json::parse(req.body(), nullptr, false);
    return b.is_discarded() ? json::object() : b;
  };
  router.get("/api/coach/warnings",
             with_cfg([](web::Request& req, const json& cfg) { return api_coach_warnings(cfg, req.scope()); }));
  // Both POST routes share one function and differ in the last argument: with true, as for
  // suppress, the body's "permanent" value is not looked at.
  router.post("/api/coach/dismiss", web::csrf_protect(with_cfg([body_of](web::Request& req, const json& cfg) {
                return api_coach_dismiss(cfg, req.scope(), body_of(req), false);
              })));
  router.post("/api/coach/suppress", web::csrf_protect(with_cfg([body_of](web::Request& req, const json& cfg) {
                return api_coach_dismiss(cfg, req.scope(), body_of(req), true);
              })));
  router.get("/api/coach/state",
             with_cfg([](web::Request& req, const json& cfg) { return api_coach_state(cfg, req.scope()); }));
}

}  // namespace tovrane::advisor
