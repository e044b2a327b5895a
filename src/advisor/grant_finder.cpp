/*
 * Matches artists with grants from a built-in table and serves the results over HTTP. A search
 * turns free text into country and state codes, drops rows that cannot apply, scores the rest and
 * sorts them best first; the summary adds up amounts per currency on top of that. Deadlines are
 * worked out as local midnights against a reference time, so the same row can yield a new date
 * each year. The table is loaded once on first use and shared read-only, and results are copies
 * with extra fields.
 */
#include "advisor/grant_finder.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "web/router.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/static_data.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace chr = std::chrono;
namespace stext = shared::text;

namespace {

auto grants_log() { return shared::get_logger("tovrane.grant_finder"); }

// mktime corrects impossible dates instead of refusing them: 30 February would become a day in
// March. Checking that the month is unchanged turns that into no date.
std::optional<TimePoint> grants_local_midnight(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // Lets mktime decide whether daylight saving applies on that date; a fixed value could shift the
  // result by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || tm.tm_mon != m - 1) return std::nullopt;
  return chr::system_clock::from_time_t(t);
}

// Accepts digits only, so signs and spaces are refused. std::stoi would throw on a very long
// number, but callers pass at most four characters.
std::optional<int> grants_digits(const std::string& s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoi(s);
}

std::string grants_thousands(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits left is a multiple of three, except at the
    // start: 1234567 becomes 1,234,567 and 123456 becomes 123,456.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (v < 0 ? "-" : "") + out;
}

// Amounts are shown in the funder's own currency.
std::string grants_symbol(const std::string& currency) {
  if (currency == "GBP") return "£";
  if (currency == "CAD") return "C$";
  if (currency == "AUD") return "A$";
  if (currency == "USD") return "$";
  // A currency without a symbol here is shown by its code, as in "EUR 5,000".
  return currency + " ";
}

std::string grants_money(const std::string& currency, long long amount) {
  return grants_symbol(currency) + grants_thousands(amount);
}

// The currency the artist's own figures are in: that of their country, else of their state or
// province; US dollars when neither is known.
std::string grants_artist_currency(const std::string& country, const std::string& state) {
  // Both tables have upper-case keys, so callers pass codes already upper-cased. The country is
  // looked up first, and a region matters only when the country is not listed.
  static const std::map<std::string, std::string> by_country = {
      {"US", "USD"}, {"UK", "GBP"}, {"CA", "CAD"}, {"AU", "AUD"}};
  static const std::map<std::string, std::string> by_region = {
      {"ON", "CAD"}, {"BC", "CAD"}, {"QC", "CAD"}, {"AB", "CAD"}, {"SK", "CAD"}, {"MB", "CAD"}, {"NS", "CAD"},
      {"NB", "CAD"}, {"NL", "CAD"}, {"PE", "CAD"}, {"NSW", "AUD"}, {"VIC", "AUD"}, {"QLD", "AUD"}, {"TAS", "AUD"},
      {"ACT", "AUD"}};
  if (auto it = by_country.find(country); it != by_country.end()) return it->second;
  if (auto it = by_region.find(state); it != by_region.end()) return it->second;
  // US state codes are not in the region table, so a bare "TX" arrives here and still gets the
  // right currency.
  return "USD";
}

// A row without a status counts as open.
bool grants_closed(const ojson& grant) { return grant.value("status", "") == "closed"; }

// Blank text means that no number was given, and the amount then plays no part in the scoring.
std::optional<long long> grants_int(const std::string& raw) {
  std::string s = stext::trim(raw);
  if (s.empty()) return std::nullopt;
  return shared::parse_int(s);
}

// Integers are turned into text because an amount may be stored either way; the summary route, for
// one, puts a number into the profile. Values of other types read as not set.
std::string grants_setting(const json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return "";
  const auto& v = settings[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

// Every reply says where the rows come from and asks the artist to confirm them.
ojson grants_with_notice(ojson reply) {
  reply["data_notice"] = GRANT_DATA_NOTICE;
  return reply;
}

// Keys are upper case because find_grants upper-cases the location before the lookup. The values
// must equal the country codes in the grant table, which are compared exactly.
const std::map<std::string, std::string>& grants_country_aliases() {
  static const std::map<std::string, std::string> m = {
      {"US", "US"},         {"USA", "US"},     {"UNITED STATES", "US"},  {"AMERICA", "US"},
      {"UK", "UK"},         {"UNITED KINGDOM", "UK"}, {"ENGLAND", "UK"}, {"BRITAIN", "UK"},
      {"SCOTLAND", "UK"},   {"WALES", "UK"},   {"NORTHERN IRELAND", "UK"}, {"CA", "CA"},
      {"CANADA", "CA"},     {"AU", "AU"},      {"AUSTRALIA", "AU"}};
  return m;
}

const std::vector<std::string>& grants_us_states() {
  static const std::vector<std::string> v = {
      "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY", "LA",
      "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND", "OH", "OK",
      "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC"};
  return v;
}

// Full names for some regions only. A location found neither here nor among the codes and aliases
// sets no filter, so the search runs as if it had been left out.
const std::map<std::string, std::string>& grants_region_names() {
  static const std::map<std::string, std::string> m = {
      {"IOWA", "IA"},      {"ILLINOIS", "IL"},    {"CALIFORNIA", "CA"},      {"NEW YORK", "NY"},
      {"TEXAS", "TX"},     {"FLORIDA", "FL"},     {"OHIO", "OH"},            {"MICHIGAN", "MI"},
      {"MINNESOTA", "MN"}, {"COLORADO", "CO"},    {"WASHINGTON", "WA"},      {"PENNSYLVANIA", "PA"},
      {"ONTARIO", "ON"},   {"BRITISH COLUMBIA", "BC"}, {"QUEBEC", "QC"},     {"ALBERTA", "AB"},
      {"SASKATCHEWAN", "SK"}, {"NEW SOUTH WALES", "NSW"}, {"VICTORIA", "VIC"}, {"QUEENSLAND", "QLD"}};
  return m;
}

// Compares exactly, including case. The search words arrive in lower case, so the lists in the
// grant table have to be in lower case too.
bool grants_lists(const ojson& grant, const char* key, const std::string& value) {
  if (!grant.contains(key) || !grant[key].is_array()) return false;
  for (const auto& v : grant[key])
    if (v.is_string() && v.get<std::string>() == value) return true;
  return false;
}

ojson grants_summary_of(const std::vector<ojson>& matches, const ojson& params) {
  std::vector<ojson> qualifying;
  for (const auto& m : matches)
    if (m.value("score", 0) > 0) qualifying.push_back(m);
  // If no row scored above 0, for instance when no criteria were given, the summary falls back to
  // all matches instead of reporting none.
  if (qualifying.empty()) qualifying = matches;
  // Sums per currency, in order of first appearance; never added across currencies.
  std::vector<std::string> currencies;
  // For each currency, the sum of the minimum amounts and the sum of the maximum amounts.
  std::map<std::string, std::pair<long long, long long>> sums;
  ojson top = ojson::array();
  for (const auto& g : qualifying) {
    const std::string cur = g.value("currency", "USD");
    if (!sums.count(cur)) currencies.push_back(cur);
    sums[cur].first += g.value("amount_min", 0LL);
    sums[cur].second += g.value("amount_max", 0LL);
    // The matches arrive sorted best first, so these are the five best. The score and its reasons
    // are removed because they belong to the search, not to the grant.
    if (top.size() < 5) {
      ojson p = g;
      p.erase("score");
      p.erase("match_reasons");
      top.push_back(p);
    }
  }
  ojson totals = ojson::array();
  std::string upto;
  for (size_t i = 0; i < currencies.size(); ++i) {
    const auto& [lo, hi] = sums[currencies[i]];
    totals.push_back({{"currency", currencies[i]}, {"total_min", lo}, {"total_max", hi}});
    // Joins the amounts as a sentence: three currencies give "$10,000, £5,000 and C$2,000", two
    // are joined by "and" alone.
    if (i) upto += i + 1 == currencies.size() ? " and " : ", ";
    upto += grants_money(currencies[i], hi);
  }
  ojson s = ojson::object();
  s["count"] = qualifying.size();
  // One currency: its sums. Several: no single figure exists, see totals.
  const bool one = currencies.size() == 1;
  s["currency"] = one ? ojson(currencies[0]) : ojson(nullptr);
  // With no grants at all the sums are 0, not null; null is kept for the case of several
  // currencies.
  s["total_min"] = one ? ojson(sums[currencies[0]].first) : currencies.empty() ? ojson(0) : ojson(nullptr);
  s["total_max"] = one ? ojson(sums[currencies[0]].second) : currencies.empty() ? ojson(0) : ojson(nullptr);
  s["totals"] = totals;
  s["headline"] = "You qualify for " + std::to_string(qualifying.size()) + " grants totaling up to " +
                  (upto.empty() ? grants_money("USD", 0) : upto) + ".";
  s["search_params"] = params;
  s["top_grants"] = top;
  return grants_with_notice(s);
}

}  // namespace

// The static is filled by the first call and kept for the life of the program. A missing table
// logs one error and leaves it empty. A table that does not parse throws to the caller, and the
// next call tries again.
const std::vector<ojson>& GRANT_DATABASE() {
  static const std::vector<ojson> rows = [] {
    std::vector<ojson> out;
    auto bytes = shared::static_data("grants.json");
    if (!bytes) {
      grants_log()->error("grant table missing from the program");
      return out;
    }
    ojson doc = ojson::parse(*bytes);
    for (const auto& g : doc.at("grants")) out.push_back(g);
    return out;
  }();
  return rows;
}

// Understands a fixed "YYYY-MM-DD" and a yearly "annual:MM-DD". Rolling, empty and malformed
// deadlines have no date. A fixed date is returned even when it is already past.
std::optional<TimePoint> _parse_deadline(const std::string& deadline, std::optional<TimePoint> reference) {
  const TimePoint ref = reference.value_or(shared::clock().now());
  if (deadline.empty() || deadline == "rolling") return std::nullopt;
  if (deadline.rfind("annual:", 0) == 0) {
    std::string md = deadline.substr(7);
    if (md.size() < 4) return std::nullopt;
    // Takes the first two and last two characters, so "03-15" and "0315" after the prefix mean the
    // same day.
    auto m = grants_digits(md.substr(0, 2));
    auto d = grants_digits(md.substr(md.size() - 2));
    if (!m || !d) return std::nullopt;
    std::time_t rt = chr::system_clock::to_time_t(ref);
    std::tm local{};
    localtime_r(&rt, &local);
    auto cand = grants_local_midnight(local.tm_year + 1900, *m, *d);
    if (!cand) return std::nullopt;
    // Moves a yearly deadline whose midnight has been reached to the next year. With
    // "annual:03-15", a reference on 10 March gives this year's date and one on 20 March next
    // year's.
    if (*cand <= ref) cand = grants_local_midnight(local.tm_year + 1901, *m, *d);
    return cand;
  }
  if (deadline.size() != 10 || deadline[4] != '-' || deadline[7] != '-') return std::nullopt;
  auto y = grants_digits(deadline.substr(0, 4)), m = grants_digits(deadline.substr(5, 2)),
       d = grants_digits(deadline.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  return grants_local_midnight(*y, *m, *d);
}

std::optional<int> _days_until_deadline(const std::string& deadline, std::optional<TimePoint> reference) {
  const TimePoint ref = reference.value_or(shared::clock().now());
  auto when = _parse_deadline(deadline, ref);
  if (!when) return std::nullopt;
  auto secs = chr::duration_cast<chr::seconds>(*when - ref).count();
  // Whole periods of 24 hours, cut down: 36 hours ahead gives 1 and 20 hours gives 0. Past dates
  // also give 0, so use _parse_deadline to tell whether a date has gone by.
  return std::max<long long>(0, secs / 86400);
}

// Country and state filter rows out; discipline, career stage, amount and deadline only change the
// score. A row matching state, discipline, career stage and amount reaches 30 + 40 + 20 + 10 =
// 100, and 108 if its deadline is within 30 days.
std::vector<ojson> find_grants(const std::string& location, const std::string& discipline_in,
                               const std::string& career_in, std::optional<long long> amount, const std::string& country_in,
                               const std::string& state_in) {
  std::string country = stext::upper(stext::trim(country_in)), state = stext::upper(stext::trim(state_in));
  std::string loc = stext::upper(stext::trim(location));
  if (!loc.empty()) {
    const auto& aliases = grants_country_aliases();
    // The free-text location only fills gaps: an explicit country or state is never overwritten by
    // it.
    if (auto it = aliases.find(loc); it != aliases.end() && country.empty()) country = it->second;
    const auto& us = grants_us_states();
    if (std::find(us.begin(), us.end(), loc) != us.end()) {
      if (state.empty()) {
        state = loc;
        if (country.empty()) country = "US";
      }
    } else if (auto n = grants_region_names().find(loc); n != grants_region_names().end() && state.empty()) {
      state = n->second;
      if (country.empty() && std::find(us.begin(), us.end(), state) != us.end()) country = "US";
    }
  }
  const std::string discipline = stext::lower(stext::trim(discipline_in));
  const std::string career = stext::lower(stext::trim(career_in));
  const std::string artist_currency = grants_artist_currency(country, state);
  // Read once, so each row is measured against the same moment.
  const TimePoint now = shared::clock().now();
  std::vector<ojson> out;
  for (const auto& g : GRANT_DATABASE()) {
    if (grants_closed(g)) continue;
    int score = 0;
    ojson reasons = ojson::array();
    if (!country.empty() && g.value("country", "") != country) continue;
    if (!state.empty()) {
      // The state key has to be present in each row, since a const lookup cannot add it. A row
      // whose state is not text is not tied to one state: it stays in the result with 5 points,
      // while a row for another state is dropped.
      if (g["state"].is_string()) {
        if (g["state"].get<std::string>() != state) continue;
        score += 30;
        reasons.push_back("Exact state/province match (" + state + ")");
      } else {
        score += 5;
      }
    }
    if (!discipline.empty()) {
      if (grants_lists(g, "disciplines", discipline)) {
        score += 40;
        reasons.push_back("Discipline match (" + discipline + ")");
      } else if ((discipline == "visual" || discipline == "fine-art" || discipline == "visual-art") &&
                 (grants_lists(g, "disciplines", "painting") || grants_lists(g, "disciplines", "drawing") ||
                  grants_lists(g, "disciplines", "printmaking"))) {
        score += 20;
        reasons.push_back("Broad visual arts match");
      }
    }
    if (!career.empty() && grants_lists(g, "career_stage", career)) {
      score += 20;
      reasons.push_back("Career stage match (" + career + ")");
    }
    // The amount needed is in the artist's currency: other currencies are not compared.
    if (amount && g.value("currency", "USD") == artist_currency) {
      long long max = g.value("amount_max", 0LL);
      if (max >= *amount) {
        score += 10;
        reasons.push_back("Amount covers need (max " + grants_money(artist_currency, max) + ")");
      } else {
        // A grant below the need stays in the list but sinks. The score can become negative this
        // way, which is why the summary asks for more than 0.
        score -= 5;
      }
    }
    const std::string deadline = g.value("deadline", "");
    if (deadline == "rolling") score += 5;
    // A rolling deadline has no day count, so a row gets either the 5 points above or these 8,
    // never both.
    if (auto days = _days_until_deadline(deadline, now); days && *days >= 0 && *days <= 30) {
      score += 8;
      reasons.push_back("Deadline in " + std::to_string(*days) + " days");
    }
    // Works on a copy, since the table is shared by all callers and must not pick up scores from
    // one search.
    ojson m = g;
    m["score"] = score;
    m["match_reasons"] = reasons;
    out.push_back(std::move(m));
  }
  // Stable, so rows with equal scores keep the order of the grant table and repeated searches list
  // them alike.
  std::stable_sort(out.begin(), out.end(),
                   [](const ojson& a, const ojson& b) { return a["score"].get<int>() > b["score"].get<int>(); });
  return out;
}

ojson get_grant_summary(const json& profile, const json& settings) {
  // The profile wins over the settings, where the same field carries the prefix "grant_": "state"
  // is looked up as "grant_state".
  auto pick = [&](const char* key) {
    std::string v = grants_setting(profile, key);
    return v.empty() ? grants_setting(settings, (std::string("grant_") + key).c_str()) : v;
  };
  std::string country = pick("country"), state = pick("state"), discipline = pick("discipline"),
              career = pick("career_stage");
  std::string amount_text = grants_setting(profile, "amount_needed");
  if (amount_text.empty()) amount_text = grants_setting(settings, "grant_amount_needed");
  std::optional<long long> amount = grants_int(amount_text);
  // No location is passed, so names are not translated here: country and state must already be
  // codes, in either case.
  auto matches = find_grants("", discipline, career, amount, country, state);
  ojson params = {{"country", country},
                  {"state", state},
                  {"discipline", discipline},
                  {"career_stage", career},
                  {"amount_needed", amount ? ojson(*amount) : ojson(nullptr)}};
  return grants_summary_of(matches, params);
}

// Includes closed grants, unlike the search. Names such as "England" are not translated; the code
// has to be the one used in the table.
std::vector<ojson> get_grants_by_country(const std::string& code) {
  std::string c = stext::upper(stext::trim(code));
  std::vector<ojson> out;
  for (const auto& g : GRANT_DATABASE())
    if (g.value("country", "") == c) out.push_back(g);
  return out;
}

std::vector<ojson> get_grants_by_deadline(int days_ahead, std::optional<TimePoint> reference) {
  const TimePoint ref = reference.value_or(shared::clock().now());
  // Counts in blocks of 24 hours from the reference moment, not in calendar days. The long long
  // factor keeps the multiplication out of int range limits.
  const TimePoint end = ref + chr::hours(24LL * days_ahead);
  std::vector<std::pair<int, ojson>> rows;
  for (const auto& g : GRANT_DATABASE()) {
    const std::string deadline = g.value("deadline", "");
    if (deadline == "rolling" || grants_closed(g)) continue;
    auto when = _parse_deadline(deadline, ref);
    // Both ends of the window are included. Past dates are tested on the time itself because the
    // day count never goes below 0.
    if (!when || *when < ref || *when > end) continue;
    // Has a value here, since the same text and reference were just parsed successfully.
    int days = *_days_until_deadline(deadline, ref);
    std::time_t t = chr::system_clock::to_time_t(*when);
    std::tm local{};
    // The deadline is a local midnight, so it must be printed in local time; east of Greenwich,
    // UTC would show the day before.
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    ojson r = g;
    r["days_until"] = days;
    r["next_deadline_date"] = buf;
    rows.emplace_back(days, std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ojson> out;
  for (auto& [d, r] : rows) out.push_back(std::move(r));
  return out;
}

void register_grant_routes(web::Router& router) {
  auto q = [](web::Request& req, const char* name) { return stext::trim(req.query(name)); };
  auto send = [](web::Response& res, const ojson& body, int status = 200) {
    // The response takes plain json, so the ordered document is converted through its text form.
    // The plain type sorts its keys, so the reply does not keep the order in which they were
    // added.
    res.json(json::parse(body.dump()), status);
  };
  auto list = [](const std::vector<ojson>& rows, size_t limit) {
    ojson a = ojson::array();
    for (size_t i = 0; i < rows.size() && i < limit; ++i) a.push_back(rows[i]);
    return a;
  };
  auto clamp_or = [](const std::string& raw, long long fallback, long long lo, long long hi) {
    auto v = grants_int(raw);
    // A number outside the range is moved to the nearest limit, while a blank one takes the
    // fallback. For the search limit, 500 becomes 100, 0 becomes 1 and no value gives 20.
    return v ? std::clamp(*v, lo, hi) : fallback;
  };
  // Handlers capture the small helper lambdas by value because they run after this function has
  // returned.
  router.get("/api/grants/search", [=](web::Request& req, web::Response& res) {
    std::optional<long long> amount;
    if (std::string a = q(req, "amount"); !a.empty()) {
      amount = grants_int(a);
      // An amount that cannot be read is refused, so the artist does not get results that quietly
      // ignore it. The match and summary routes treat such a value as not given.
      if (!amount) return send(res, ojson{{"error", "amount must be an integer"}}, 400);
    }
    long long limit = clamp_or(q(req, "limit"), 20, 1, 100);
    auto matches = find_grants(q(req, "location"), q(req, "discipline"), q(req, "career_stage"), amount,
                               q(req, "country"), q(req, "state"));
    ojson reply = {{"query",
                    {{"country", q(req, "country")},
                     {"state", q(req, "state")},
                     {"location", q(req, "location")},
                     {"discipline", q(req, "discipline")},
                     {"career_stage", q(req, "career_stage")},
                     {"amount_needed", amount ? ojson(*amount) : ojson(nullptr)}}},
                   {"total_found", matches.size()},
                   {"grants", list(matches, static_cast<size_t>(limit))}};
    send(res, grants_with_notice(reply));
  });
  router.get("/api/grants/match", [=](web::Request& req, web::Response& res) {
    json cfg = req.config();
    // Looks in the query first, then in the saved settings, then takes the fallback. Country,
    // discipline and career stage therefore always have a value, while state and amount may stay
    // empty.
    auto pick = [&](const char* name, const char* key, const char* fallback) {
      std::string v = q(req, name);
      if (v.empty()) v = stext::trim(grants_setting(cfg, key));
      return v.empty() ? std::string(fallback) : v;
    };
    std::string country = pick("country", "grant_country", "US"), state = pick("state", "grant_state", ""),
                discipline = pick("discipline", "grant_discipline", "photography"),
                career = pick("career_stage", "grant_career_stage", "emerging");
    auto amount = grants_int(pick("amount", "grant_amount_needed", ""));
    auto matches = find_grants("", discipline, career, amount, country, state);
    ojson reply = {{"profile",
                    {{"country", country},
                     {"state", state},
                     {"discipline", discipline},
                     {"career_stage", career},
                     {"amount_needed", amount ? ojson(*amount) : ojson(nullptr)}}},
                   {"total_found", matches.size()},
                   {"grants", list(matches, 20)}};
    send(res, grants_with_notice(reply));
  });
  router.get("/api/grants/deadlines", [=](web::Request& req, web::Response& res) {
    int days = static_cast<int>(clamp_or(q(req, "days"), 90, 1, 365));
    auto rows = get_grants_by_deadline(days);
    ojson reply = {{"days_ahead", days}, {"total_found", rows.size()}, {"grants", list(rows, rows.size())}};
    send(res, grants_with_notice(reply));
  });
  router.get("/api/grants/summary", [=](web::Request& req, web::Response& res) {
    // Holds only what the query supplied, so each missing field falls through to the saved
    // settings in get_grant_summary.
    json profile = json::object();
    for (const char* k : {"country", "state", "discipline", "career_stage"})
      if (std::string v = q(req, k); !v.empty()) profile[k] = v;
    if (auto a = grants_int(q(req, "amount"))) profile["amount_needed"] = *a;
    send(res, get_grant_summary(profile, req.config()));
  });
  router.get("/api/grants/all", [=](web::Request& req, web::Response& res) {
    std::string c = q(req, "country");
    // Closed grants are listed here too, and nothing is cut off.
    auto rows = c.empty() ? GRANT_DATABASE() : get_grants_by_country(c);
    ojson reply = {{"total", rows.size()}, {"grants", list(rows, rows.size())}};
    send(res, grants_with_notice(reply));
  });
  grants_log()->debug("grant routes registered");
}

}  // namespace tovrane::advisor
