// The nine rules of the coach. Each only reads (folders, the analytics snapshot, the
// settings, the date) and proposes warnings; the engine decides what is shown.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "advisor/analytics_engine.h"
#include "advisor/coach_engine.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

// Shares the logger name "tovrane.coach_engine", so messages from the rules appear under the same
// name as that logger's other users.
auto rules_log() { return shared::get_logger("tovrane.coach_engine"); }

// nearbyint follows the current rounding mode, which by default sends halves to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4. The percentages in the texts come from here, while most
// day counts and scores are cut down instead.
long long rules_round(double v) { return static_cast<long long>(std::nearbyint(v)); }

// Entries are lower case and keep their leading dot, because is_image compares them with the
// lowered result of path::extension().
const std::set<std::string>& image_extensions() {
  static const std::set<std::string> e = {".bmp", ".gif",  ".jpg",  ".png",  ".raw",
                                          ".tif", ".heic", ".jpeg", ".tiff", ".webp"};
  return e;
}

// Keys are upper-case two-letter codes and are compared exactly with the keys of by_country, so a
// lower-case country key would count towards the total but not towards Europe.
const std::set<std::string>& eu_codes() {
  static const std::set<std::string> eu = {"AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "ES",
                                           "FI", "FR", "HR", "HU", "IE", "IT", "LT", "LU", "LV",
                                           "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK"};
  return eu;
}

// The lambda takes unsigned char because passing a negative char to std::tolower is undefined, and
// bytes of non-ASCII text can be negative where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Gives an empty string for a non-object, a missing key or a value that is not a string, so the
// rules can treat all of these like a blank field and no type error is thrown.
std::string text(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// Adds a plain "s" for each count but 1, so 0 gives "0 images" and 1 gives "1 image". Words with
// an irregular plural do not fit here.
std::string plural(long long n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string money2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// "Photo.JPG" matches through ".jpg". A file named just ".jpg" does not, because path::extension()
// is empty for a name whose sole dot comes first.
bool is_image(const fs::path& p) { return image_extensions().count(lower(p.extension().string())) > 0; }

// File times run on file_clock, whose epoch may differ from that of system_clock, so they must be
// converted before they are compared with shared::clock().
chr::system_clock::time_point to_sys(fs::file_time_type t) {
  return chr::time_point_cast<chr::system_clock::duration>(chr::file_clock::to_sys(t));
}

// Negative when the time lies in the future, for instance a file stamped ahead of the clock.
// Callers compare the result with positive limits, so such a file counts as fresh.
double seconds_since(chr::system_clock::time_point t) {
  return chr::duration<double>(shared::clock().now() - t).count();
}

// Image files lying directly in the folder (0 when it cannot be listed).
long long count_images(const fs::path& dir) {
  long long n = 0;
  std::error_code ec;
  // The error_code overloads keep a vanished or unreadable entry from throwing. A failed increment
  // turns the iterator into the end iterator and leaves ec set, while a successful one clears an
  // error left by is_regular_file.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && is_image(it->path())) ++n;
  // An error partway through discards the partial count, so a caller sees either a full count or
  // 0.
  return ec ? 0 : n;
}

// A missing or null status counts as active, so product records without that field still take part
// in the SEO and never-sold rules. Only another value, such as "draft", excludes a product.
bool active(const json& p) { return !p.contains("status") || p["status"].is_null() || p["status"] == "active"; }

// Drops everything from a "<" to the next ">", so "<p>Hi</p>" becomes "Hi". Entities such as
// "&amp;" are left as they are and count with their full length.
std::string strip_tags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    // A "<" opens a tag only if some ">" follows it. Without this test the text "sizes < XL" would
    // lose everything after the sign.
    if (!in_tag && c == '<' && html.find('>', i) != std::string::npos) {
      in_tag = true;
      continue;
    }
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    out += c;
  }
  return out;
}

// Five strings stand side by side in this signature, so the compiler cannot notice two of them
// swapped. Keep the order rule, severity, category, headline, body when adding a call.
CoachWarning make(std::string rule, std::string severity, std::string category, std::string headline, std::string body,
                  json data, std::string label, std::string target, int snooze) {
  CoachWarning w;
  w.rule_id = std::move(rule);
  w.severity = std::move(severity);
  w.category = std::move(category);
  w.headline = std::move(headline);
  w.body = std::move(body);
  w.data_points = std::move(data);
  w.action_label = std::move(label);
  w.action_target = std::move(target);
  w.snooze_days = snooze;
  return w;
}

// Expects exactly "MM-DD". Text that is not a number becomes 0 through atoi and then fails ok(),
// as does a day the given year lacks: "02-29" is valid for 2000 but not for 2001.
std::optional<chr::year_month_day> month_day(int year, const std::string& mmdd) {
  if (mmdd.size() != 5 || mmdd[2] != '-') return std::nullopt;
  int m = std::atoi(mmdd.substr(0, 2).c_str()), d = std::atoi(mmdd.substr(3, 2).c_str());
  chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(m)), chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Zero-padded year-month-day text, ten characters for a four-digit year, which leaves room in the
// 16-byte buffer for the terminator.
std::string ymd_text(chr::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Uses the machine's local time zone, so the seasonal rule changes day at local midnight and not
// at UTC midnight. tm counts years from 1900 and months from 0, hence the two offsets.
chr::year_month_day local_today() {
  std::time_t t = chr::system_clock::to_time_t(shared::clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return chr::year_month_day{chr::year(tm.tm_year + 1900), chr::month(static_cast<unsigned>(tm.tm_mon + 1)),
                             chr::day(static_cast<unsigned>(tm.tm_mday))};
}

}  // namespace

// Takes the newest modification time among the direct entries of the archive, files and folders
// alike, as the moment of the last product. A missing or empty archive gives no warning, so a new
// shop is not called dormant.
std::optional<CoachWarning> rule_cadence_stall(const json&, const CoachDirs& dirs) {
  std::error_code ec;
  if (!fs::is_directory(dirs.archive_master_dir, ec)) return std::nullopt;
  std::optional<chr::system_clock::time_point> newest;
  fs::directory_iterator it(dirs.archive_master_dir, ec);
  if (ec) {
    rules_log()->warn("coach_engine: cadence_stall: could not scan archive: {}", ec.message());
    return std::nullopt;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code per entry lets one unreadable file be skipped without ending the scan,
    // which the loop's own ec would do.
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    auto st = to_sys(t);
    if (!newest || st > *newest) newest = st;
  }
  if (!newest) return std::nullopt;
  double days = seconds_since(*newest) / 86400.0;
  // The text shows completed days while the limits are compared with the fractional value: 14.9
  // days reads as "14 days".
  long long d = static_cast<long long>(std::floor(days));
  std::string severity, headline, body;
  int snooze;
  const std::string ds = std::to_string(d);
  // Tested from the longest stall to the shortest, because a stall past the critical limit also
  // passes the lower ones. The snooze shrinks as severity grows: 7, then 3, then 0 days.
  if (days >= CADENCE_STALL_DAYS_CRITICAL) {
    severity = "critical", snooze = 0;
    headline = "Your store has been dormant for " + ds + " days";
    body = "At " + ds +
           " days without new products, your search rankings have likely degraded. The artists who make it through "
           "the first year list consistently even when it doesn't feel worth it - the compounding effect is real but "
           "slow. What's the blocker? One drop today gets momentum back.";
  } else if (days >= CADENCE_STALL_DAYS_ESCALATE) {
    severity = "warning", snooze = 3;
    headline = "No new products in " + ds + " days - your store is going stale";
    body =
        "Based on what we've seen - stores that pause listing for 3+ weeks see measurable drops in organic "
        "traffic. The good news: a 5-product drop today re-establishes freshness signals immediately. You have "
        "images waiting.";
  } else if (days >= CADENCE_STALL_DAYS_WARN) {
    severity = "warning", snooze = 7;
    headline = "Your store hasn't had new products in " + ds + " days";
    body =
        "Top sellers list 10+ new products per week. The algorithm rewards freshness - stores that list "
        "consistently rank higher in search.";
  } else {
    return std::nullopt;
  }
  long long n = count_images(dirs.incoming_dir);
  // The middle text already ends with "images waiting", so the count is not added to it a second
  // time. That phrase is the link between the two places: rewording it makes the sentence appear
  // in both. The count still goes into the data points either way.
  if (n > 0 && body.find("images waiting") == std::string::npos)
    body += " You have " + plural(n, "image") + " in your incoming folder waiting to be processed.";
  return make("cadence_stall", severity, "cadence", headline, body,
              {{"days_since_last_product", d}, {"unprocessed_images", n}}, "Start a drop", "dashboard", snooze);
}

// Measures the share of active products whose description, without tags and outer spaces, is
// shorter than SEO_MIN_DESCRIPTION_CHARS. The length is in bytes, so accented letters in UTF-8
// count more than once.
std::optional<CoachWarning> rule_seo_gap(const json& products) {
  if (!products.is_array() || products.empty()) return std::nullopt;
  long long considered = 0, lacking = 0;
  for (const auto& p : products) {
    if (!p.is_object() || !active(p)) continue;
    ++considered;
    if (shared::text::trim(strip_tags(text(p, "body_html"))).size() < SEO_MIN_DESCRIPTION_CHARS) ++lacking;
  }
  // Below ten active products a share says little: one bad description out of three would already
  // be 33%.
  if (considered < 10) return std::nullopt;
  double share = static_cast<double>(lacking) / static_cast<double>(considered);
  if (share < SEO_GAP_THRESHOLD_PCT) return std::nullopt;
  // Strictly more than half is needed. Once the threshold above is met, 6 of 12 products stays a
  // warning with a 14-day snooze, while 7 of 12 (58%) is critical with 7 days.
  bool critical = share > 0.5;
  long long pct = rules_round(share * 100);
  return make("seo_gap", critical ? "critical" : "warning", "seo",
              "Your store is " + std::to_string(pct) + "% invisible to search",
              std::to_string(lacking) + " of your " + std::to_string(considered) +
                  " products have no SEO description or descriptions that are too short for search engines to use. "
                  "Search engines use these to rank your products - without them, your listings are competing blind. "
                  "Tovrane can generate descriptions for all " +
                  std::to_string(lacking) + " of them in a single batch.",
              {{"no_seo_count", lacking}, {"total_count", considered}, {"affected_pct", pct}}, "Fix SEO descriptions",
              "products", critical ? 7 : 14);
}

// Can return several warnings at once, one for each calendar entry whose preparation window
// contains today. The window includes its first day and excludes the peak day itself.
std::vector<CoachWarning> rule_seasonal_warning(std::optional<chr::year_month_day> today_in) {
  std::vector<CoachWarning> out;
  const chr::year_month_day today = today_in.value_or(local_today());
  const chr::sys_days t(today);
  for (const auto& s : SEASONAL_CALENDAR()) {
    int y = static_cast<int>(today.year());
    auto peak = month_day(y, s.peak_mmdd);
    // The year 2000 serves just to check the month-day texts and read their month and day. It is a
    // leap year, so "02-29" is accepted here; the real years are set below.
    auto prep_md = month_day(2000, s.prep_start_mmdd), crit_md = month_day(2000, s.critical_mmdd);
    if (!peak || !prep_md || !crit_md) {
      rules_log()->warn("coach_engine: seasonal_warning: date parse error for {}: {}", s.holiday, "invalid month-day");
      continue;
    }
    // On the peak day or after it, the entry moves on to next year's peak. The days counted below
    // are therefore at least 1.
    if (!(t < chr::sys_days(*peak))) peak = month_day(y + 1, s.peak_mmdd);
    if (!peak) continue;
    int py = static_cast<int>(peak->year());
    // Tells whether a month-day falls later in the calendar than the peak. If it does, it must
    // belong to the year before, since preparation precedes the peak.
    auto md_after_peak = [&](const chr::year_month_day& md) {
      return chr::month_day(md.month(), md.day()) > chr::month_day(peak->month(), peak->day());
    };
    // Example: peak 02-14, preparation from 12-28, today 12-30. The peak has moved to next year,
    // 12-28 lies after 02-14, so preparation is placed in the current year and the window is open
    // with 46 days left.
    auto prep = month_day(md_after_peak(*prep_md) ? py - 1 : py, s.prep_start_mmdd);
    auto crit = month_day(md_after_peak(*crit_md) ? py - 1 : py, s.critical_mmdd);
    if (!prep || !crit) continue;
    if (!(chr::sys_days(*prep) <= t && t < chr::sys_days(*peak))) continue;
    long long days = (chr::sys_days(*peak) - t).count();
    bool critical = t >= chr::sys_days(*crit);
    // Whole weeks from 14 days on, cut down: 46 days reads "6 weeks", 20 days "2 weeks", 13 days
    // stays "13 days".
    std::string time = days >= 14 ? plural(days / 7, "week") : plural(days, "day");
    std::string holiday = s.holiday;
    // The suffix "q4" selects its own texts and button label, so renaming it in the calendar
    // silently brings back the general holiday wording.
    bool q4 = std::string(s.rule_suffix) == "q4";
    std::string headline, body;
    if (q4 && !critical) {
      headline = "Q4 starts in " + time + ". Top sellers start holiday collections now.";
      body =
          "Nearly 40% of annual POD revenue happens in Q4. Sellers who publish holiday collections at least 4 weeks "
          "before peak convert 35% better than those who start in November. If you haven't started your holiday "
          "collection, now is the right time - Tovrane can help you run a themed drop today.";
    } else if (q4) {
      headline = "Q4 peak is " + time + " away - your holiday collection window is closing";
      body =
          "If holiday products aren't live by October 30th, they miss the early holiday shopping surge. You still "
          "have time for one more push.";
    } else if (!critical) {
      headline = holiday + " is " + time + " away - start your themed collection now";
      body = "Sellers who publish " + holiday +
             " collections at least 2-3 weeks before the holiday consistently outsell those who start last-minute. "
             "You have " +
             time + " to get ahead of it.";
    } else {
      headline = holiday + " is " + time + " away - last chance for themed products";
      body = "The window for " + holiday +
             " products is closing. Any products you publish now can still rank before the holiday if you act today.";
    }
    // The suffix becomes part of the rule id, which keeps the warnings of different holidays
    // apart. The early and late snooze lengths come from the calendar entry.
    out.push_back(make(
        std::string("seasonal_warning_") + s.rule_suffix, critical ? "critical" : "warning", "seasonal", headline, body,
        {{"holiday", holiday}, {"days_to_peak", days}, {"peak_date", ymd_text(*peak)}, {"is_critical", critical}},
        q4 ? "Start a holiday drop" : "Start a " + holiday + " drop", "dashboard",
        critical ? s.snooze_late : s.snooze_early));
  }
  return out;
}

// Counts images that have stayed in the incoming folder for at least UNPROCESSED_IMAGES_HOURS.
// Newer ones are ignored, unlike in count_images, so the figure here can be smaller than the one
// in the stall warning.
std::optional<CoachWarning> rule_unprocessed_images(const fs::path& incoming) {
  std::error_code ec;
  if (!fs::is_directory(incoming, ec)) return std::nullopt;
  fs::directory_iterator it(incoming, ec);
  if (ec) {
    rules_log()->warn("coach_engine: unprocessed_images: could not scan incoming dir: {}", ec.message());
    return std::nullopt;
  }
  long long n = 0;
  double oldest = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Keeps a failure on one file apart from the scan: that file is skipped and the rest are still
    // counted.
    std::error_code fec;
    if (!it->is_regular_file(fec) || !is_image(it->path())) continue;
    auto t = fs::last_write_time(it->path(), fec);
    if (fec) continue;
    double age = seconds_since(to_sys(t));
    if (age < UNPROCESSED_IMAGES_HOURS * 3600.0) continue;
    ++n;
    oldest = std::max(oldest, age);
  }
  if (n == 0) return std::nullopt;
  // The sentence uses completed days, the data point one decimal: an oldest age of 3.6 days gives
  // "3 days" and 3.6.
  long long d = static_cast<long long>(oldest / 86400.0);
  return make("unprocessed_images", "nudge", "cadence", "You have " + plural(n, "image") + " waiting to be processed",
              plural(n, "image") + (n == 1 ? " has" : " have") + " been in your incoming folder for " +
                  std::to_string(d) +
                  " days without being processed. Each one could be a live product in about 2 minutes.",
              {{"stale_count", n}, {"oldest_age_days", round_to(oldest / 86400.0, 1)}}, "Process now", "dashboard", 3);
}

// Warns when the overall score is under the threshold and names the weakest part. A missing or
// non-numeric product_count is taken as 0, and fewer than ten products silence the rule.
std::optional<CoachWarning> rule_catalog_health(const json& health) {
  if (!health.is_object() || !health.contains("overall")) return std::nullopt;
  const json& o = health["overall"];
  if (!o.is_number()) {
    rules_log()->warn("coach_engine: catalog_health: non-numeric overall score: {}", o.dump());
    return std::nullopt;
  }
  double overall = o.get<double>();
  const json count_v = health.value("product_count", json(0));
  double count = count_v.is_number() ? count_v.get<double>() : 0;
  if (count < 10 || overall >= CATALOG_HEALTH_WARN_THRESHOLD) return std::nullopt;
  std::string worst;
  double worst_score = 100;
  if (health.contains("sub_scores") && health["sub_scores"].is_object()) {
    // The sub-scores in the health record's own order.
    for (const char* k : {"catalog_completeness", "seo_coverage", "collection_organization", "publishing_frequency",
                          "product_diversity", "price_positioning"}) {
      const json& subs = health["sub_scores"];
      if (!subs.contains(k) || !subs[k].is_number()) continue;
      double v = subs[k].get<double>();
      // Parts at 100 or more are passed over, and the strict comparison keeps the first of two
      // equal scores, so the order of the list above decides ties.
      if (v < 100 && (worst.empty() || v < worst_score)) worst = k, worst_score = v;
    }
  }
  // A null or text value here becomes 0, and the sentence about automatic fixes is then left out.
  const json fixable_v = health.value("fixable_count", json(0));
  long long fixable = fixable_v.is_number() ? static_cast<long long>(fixable_v.get<double>()) : 0;
  std::string body = "The biggest gap: " + worst + " is at " + std::to_string(rules_round(worst_score)) +
                     "%. This directly affects how discoverable your products are. Based on what we've seen - stores "
                     "above a 70 health score consistently outrank those below 55 in organic search.";
  if (fixable) body += " Tovrane can fix " + std::to_string(fixable) + " of these automatically.";
  return make(
      "catalog_health", overall < 40 ? "critical" : "warning", "catalog",
      "Your store health score dropped to " + std::to_string(static_cast<long long>(std::floor(overall))) + "/100",
      body,
      {{"overall_score", o},
       {"worst_dimension", worst},
       {"worst_score", static_cast<long long>(std::floor(worst_score))},
       {"product_count", count_v},
       {"fixable_count", fixable}},
      "See health breakdown", "analytics", 7);
}

// Fires when more than five product types earn money, together more than 100, and the best one has
// at most a quarter. Six types with 600 in total and a best of 120 give 20% and a warning; a best
// of 180 gives 30% and none.
std::optional<CoachWarning> rule_niche_diffusion(const json& summary) {
  if (!summary.is_object() || !summary.contains("by_product_type") || !summary["by_product_type"].is_object())
    return std::nullopt;
  const json& types = summary["by_product_type"];
  double total = 0;
  long long k = 0;
  std::string top;
  double top_rev = 0;
  for (const auto& [t, v] : types.items()) {
    // Revenue goes through money_value with 0 as the fallback, so an entry that is not an object
    // adds nothing and does not count as a type.
    double rev = v.is_object() ? money_value(v.value("revenue", json(0)), 0.0).value_or(0.0) : 0.0;
    total += rev;
    if (rev > 0) ++k;
    // The first type is taken even with no revenue, so top is set from then on. json objects
    // iterate in key order, so of two equal earners the alphabetically first one wins.
    if (top.empty() || rev > top_rev) top = t, top_rev = rev;
  }
  if (total <= 100 || k <= 5) return std::nullopt;
  double share = top_rev / total;
  if (share > 0.25) return std::nullopt;
  long long p = rules_round(share * 100);
  std::string ks = std::to_string(k);
  return make("niche_diffusion", "warning", "catalog",
              "Your revenue is spread across " + ks + " product types with no clear winner",
              "Your revenue is spread across " + ks +
                  " product types with no clear winner. Consider doubling down on " + top + " which has " +
                  std::to_string(p) +
                  "% of your sales. Based on what we see work - stores that dominate 1-2 product types consistently "
                  "outsell those spread across 5+. Picking a primary format and going deep on it is the single "
                  "highest-leverage move at your stage.",
              {{"type_count", k}, {"top_type", top}, {"top_type_pct", p}, {"total_revenue_90d", round_to(total, 2)}},
              "Review product types", "analytics", 14);
}

// Works in three passes: gather the prices of each product type, find the types whose average is
// below their floor, then build the warnings. The last pass has to wait because the severity
// depends on how many types breach.
std::vector<CoachWarning> rule_pricing_floor_breach(const json& products) {
  // Remembers the types in order of first appearance, since the map sorts its keys and would
  // reorder the warnings.
  std::vector<std::string> order;
  std::map<std::string, std::pair<double, std::vector<double>>> by_type;  // floor, prices
  if (products.is_array()) {
    for (const auto& p : products) {
      std::string type = shared::text::trim(text(p, "product_type"));
      if (type.empty()) continue;
      std::string lt = lower(type);
      std::optional<double> floor;
      for (const auto& f : PRICING_FLOORS())
        if (lt.find(f.keyword) != std::string::npos || std::string(f.keyword).find(lt) != std::string::npos) {
          floor = f.floor;
          break;
        }
      // A type without a floor is left out altogether. Non-object products have already gone,
      // since their type reads as empty, so p is an object from here on.
      if (!floor) continue;
      if (!by_type.count(type)) order.push_back(type);
      auto& entry = by_type[type];
      entry.first = *floor;
      if (p.contains("variants") && p["variants"].is_array())
        for (const auto& v : p["variants"]) {
          auto price = money_value(v.is_object() ? v.value("price", json()) : json(), 0.0);
          // Zero and unreadable prices are not samples; they would pull the average down and
          // report a breach that no listed price supports.
          if (price && *price > 0) entry.second.push_back(*price);
        }
    }
  }
  struct Breach {
    std::string type;
    double avg, floor;
    size_t samples;
  };
  std::vector<Breach> breaches;
  for (const auto& t : order) {
    const auto& [floor, prices] = by_type[t];
    if (prices.empty()) continue;
    double sum = 0;
    for (double v : prices) sum += v;
    // Each variant weighs the same, so a product with many sizes influences the average more than
    // one with few. Variants at 16 and 18 average 17, a breach if the floor is 20.
    double avg = round_to(sum / static_cast<double>(prices.size()), 2);
    if (avg < floor) breaches.push_back({t, avg, floor, prices.size()});
  }
  std::vector<CoachWarning> out;
  // Three or more breaching types raise all of the warnings to critical, whatever the size of each
  // gap.
  const bool critical = breaches.size() >= 3;
  for (const auto& b : breaches) {
    std::string id = lower(b.type);
    // The type becomes part of the rule id in lower case with whitespace as underscores: "Phone
    // Case" gives pricing_floor_breach_phone_case. Changing this form changes the ids.
    for (auto& c : id)
      if (std::isspace(static_cast<unsigned char>(c))) c = '_';
    std::string head = "Your " + b.type + " pricing (avg $" + std::to_string(rules_round(b.avg)) + ") is below the $" +
                       std::to_string(rules_round(b.floor)) + " viability floor";
    out.push_back(
        make("pricing_floor_breach_" + id, critical ? "critical" : "warning", "pricing", head,
             "Your " + b.type + " pricing (avg $" + money2(b.avg) + ") is below the $" + money2(b.floor) +
                 " viability floor. At this price, your margin after fulfillment is likely negative. Based on "
                 "what we've seen - pricing below the floor doesn't drive more sales, it just eliminates "
                 "your margin. Raising prices to at least the floor is almost always the right move.",
             {{"product_type", b.type}, {"avg_price", b.avg}, {"floor_price", b.floor}, {"sample_count", b.samples}},
             "Review pricing", "products", 14));
  }
  return out;
}

// Relies on two fields added to the products beforehand, _never_sold and _age_days. Records that
// lack either are not counted at all, neither as dead nor in the total.
std::optional<CoachWarning> rule_dead_product_weight(const json& products) {
  if (!products.is_array()) return std::nullopt;
  long long considered = 0, dead = 0;
  std::optional<double> min_age;
  for (const auto& p : products) {
    if (!p.is_object() || !p.contains("_never_sold") || !p.contains("_age_days") || !active(p)) continue;
    ++considered;
    // An age that is not a number is taken as 0, which is under 90, so the product still counts in
    // the total but not as dead.
    double age = p["_age_days"].is_number() ? p["_age_days"].get<double>() : 0;
    if (p["_never_sold"] == true && age >= 90) {
      ++dead;
      // Keeps the age of the youngest dead product, so the headline's "N+ days" holds for each one
      // counted. With ages 95, 200 and 400 it says "95+ days".
      if (!min_age || age < *min_age) min_age = age;
    }
  }
  // Also guarantees that min_age holds a value when it is read below, since it is set together
  // with the first dead product.
  if (considered < 20 || dead == 0) return std::nullopt;
  double share = static_cast<double>(dead) / static_cast<double>(considered);
  // 6 dead of 20 is 0.3 and gives a warning; 11 of 20 is 0.55 and critical, since critical needs
  // more than half.
  if (share < 0.3) return std::nullopt;
  long long p = rules_round(share * 100), a = static_cast<long long>(*min_age);
  std::string head = std::to_string(dead) + " products (" + std::to_string(p) + "%) have never sold in " +
                     std::to_string(a) + "+ days";
  return make("dead_product_weight", share > 0.5 ? "critical" : "warning", "catalog", head,
              head +
                  ". Dead weight hurts your store's search ranking. These may have the wrong titles or tags for how "
                  "buyers actually search. Consider archiving or repricing them - Tovrane can refresh their SEO "
                  "without creating new products.",
              {{"dead_count", dead}, {"total_count", considered}, {"dead_pct", p}, {"min_age_days", a}},
              "Review dead products", "products", 14);
}

// Compares where orders ship with which provider keys are set. The European case needs the Gelato
// key to be absent and the US case needs it present, so at most one of them applies and both can
// share a rule id.
std::optional<CoachWarning> rule_provider_geo_mismatch(const json& summary, const json& config) {
  if (!summary.is_object() || !summary.contains("by_country") || !summary["by_country"].is_object())
    return std::nullopt;
  const json& countries = summary["by_country"];
  long long total = 0, eu = 0, us = 0, top_n = 0;
  std::string top_eu;
  for (const auto& [code, v] : countries.items()) {
    long long n = v.is_number() ? v.get<long long>() : 0;
    // Each country counts in the total, including those outside Europe and the US, so both shares
    // are of all orders. Fewer than ten orders give no warning.
    total += n;
    if (eu_codes().count(code)) {
      eu += n;
      if (top_eu.empty() || n > top_n) top_eu = code, top_n = n;
    }
    if (code == "US") us += n;
  }
  if (total < 10) return std::nullopt;
  // A key made up of blanks counts as not configured, as does one that is not text.
  auto configured = [&](const char* key) {
    return config.is_object() && config.contains(key) && config[key].is_string() &&
           !shared::text::trim(config[key].get<std::string>()).empty();
  };
  const bool gelato = configured("GELATO_API_KEY");
  double eu_share = static_cast<double>(eu) / static_cast<double>(total);
  // Exactly one fifth is enough: 2 of 10 orders gives 20%.
  if (eu_share >= 0.2 && !gelato) {
    std::string p = std::to_string(rules_round(eu_share * 100));
    std::string head =
        p + "% of your orders ship to Europe, but you're not using Gelato which has local fulfillment there";
    return make("provider_geo_mismatch", "warning", "provider", head,
                head +
                    ". This could save ~$4/order on shipping. EU customers ordering through US-based fulfillment "
                    "wait 10-16 days and sometimes get hit with customs delays. Gelato has local production in "
                    "Germany, France, and 5 other EU countries.",
                {{"eu_pct", rules_round(eu_share * 100)},
                 {"eu_orders", eu},
                 {"total_orders", total},
                 {"top_eu_country", top_eu},
                 {"recommended_provider", "Gelato"},
                 {"est_savings_per_order", 4}},
                "Review provider setup", "setup", 30);
  }
  double us_share = static_cast<double>(us) / static_cast<double>(total);
  // Fires only when both US-oriented keys are absent; either one alone is enough to silence it.
  if (us_share >= 0.2 && gelato && !configured("PRINTFUL_TOKEN") && !configured("PRINTIFY_API_KEY")) {
    std::string p = std::to_string(rules_round(us_share * 100));
    std::string head = p + "% of your orders ship to the US, but you're not using a US-optimized provider";
    return make("provider_geo_mismatch", "warning", "provider", head,
                head +
                    ". This could save ~$3/order on shipping. Printful and Printify have US fulfillment centers "
                    "that cut domestic delivery to 3-5 days and reduce shipping costs significantly.",
                {{"us_pct", rules_round(us_share * 100)},
                 {"us_orders", us},
                 {"total_orders", total},
                 {"recommended_provider", "Printful or Printify"},
                 {"est_savings_per_order", 3}},
                "Review provider setup", "setup", 30);
  }
  return std::nullopt;
}

}  // namespace tovrane::advisor
