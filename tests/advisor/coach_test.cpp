/*
 * Checks the coach, which turns the state of a store into a few warnings. The first half deals
 * with the stored state that holds warnings back: the grace week, the cap on recent firings,
 * snoozes, dismissals and suppressions, including two threads writing at once and a file that
 * cannot be parsed. The second half calls the rules directly with made-up files, products, dates
 * and sales to pin their thresholds and wording. Tests typically write a state, drop files of a
 * chosen age into the coach's folders and then evaluate, all under a fake clock in a temp data
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "advisor/coach_engine.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace chr = std::chrono;
using chr::day;
using chr::month;
using chr::year;

class Coach : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_ = CoachDirs::for_scope(web::AccountScope::desktop());
    // Tests save a state before the coach has run, so the directory must already be there.
    fs::create_directories(dirs_.state_dir);
  }
  // A state past its grace week with these firings (rule -> days ago).
  void state_with(const std::map<std::string, double>& fired_days_ago, json extra = json::object()) {
    json s = {{"first_use", utc_iso(clock_->now() - chr::hours(24 * 30))},
              {"last_fired", json::object()},
              {"dismissed_warnings", json::object()},
              {"suppressed_rules", json::array()},
              {"coach_last_evaluated", nullptr}};
    // Ages may be fractions of a day: 0.5 becomes 43200 seconds before now.
    for (const auto& [rule, days] : fired_days_ago)
      s["last_fired"][rule] = utc_iso(clock_->now() - chr::seconds(static_cast<long long>(days * 86400)));
    // Replaces whole top-level keys and does not merge inside them: an extra with last_fired would
    // discard the firings written above.
    s.update(extra);
    save_coach_state(dirs_.state_dir, s);
  }
  // Creates a file and backdates it by the fake clock, since the rules judge the archive and the
  // incoming folder by file age.
  void touch(const fs::path& p, double days_ago) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    auto when = clock_->now() - chr::seconds(static_cast<long long>(days_ago * 86400));
    fs::last_write_time(p, chr::file_clock::from_sys(when));
  }
  std::vector<std::string> ids(const std::vector<CoachWarning>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.rule_id);
    return out;
  }
  // A fixed date keeps the seasonal rules silent; a test that counts warnings would otherwise
  // change its result with the calendar.
  CoachInputs quiet_day() {
    CoachInputs in;
    in.today = chr::year_month_day{year(2026), month(6), day(10)};  // no season
    return in;
  }

  testkit::TempDataDir data_;
  testkit::ScopedFakeClock clock_;
  CoachDirs dirs_;
};

TEST_F(Coach, GraceWeekForNewUsers) {
  touch(dirs_.archive_master_dir / "old.tif", 50);
  // The newest archive file is 50 days old, which would normally raise cadence_stall. The empty
  // result is therefore due to the grace week alone.
  EXPECT_TRUE(evaluate_all_rules(dirs_, quiet_day()).empty());
  json state = load_coach_state(dirs_.state_dir);
  // A run silenced by the grace week is not recorded as an evaluation.
  EXPECT_TRUE(state["coach_last_evaluated"].is_null());
  // Exactly seven days is enough to end the grace week.
  clock_->advance(chr::hours(24 * 7));
  EXPECT_EQ(ids(evaluate_all_rules(dirs_, quiet_day())), std::vector<std::string>{"cadence_stall"});
}

TEST_F(Coach, FrequencyCapAndSnoozes) {
  touch(dirs_.archive_master_dir / "old.tif", 50);  // critical cadence, snooze 0
  // Three firings within seven days use up the cap, so even a critical warning has to wait.
  state_with({{"a", 2}, {"b", 3}, {"c", 4}});
  EXPECT_TRUE(evaluate_all_rules(dirs_, quiet_day()).empty());
  // Now a is 5 days old, b is 6 and c is 7 days and a second. Only c drops out of the window,
  // which frees one slot.
  clock_->advance(chr::hours(24 * 3) + chr::seconds(1));  // "c" is now over 7 days old
  EXPECT_EQ(ids(evaluate_all_rules(dirs_, quiet_day())), std::vector<std::string>{"cadence_stall"});

  // A snooze-0 warning comes back while a slot remains, renewing its firing.
  state_with({{"a", 1}});
  // After the first call, a and cadence_stall hold two of the three slots. The second call renews
  // the existing entry and does not take a further slot.
  EXPECT_EQ(evaluate_all_rules(dirs_, quiet_day()).size(), 1u);
  EXPECT_EQ(evaluate_all_rules(dirs_, quiet_day()).size(), 1u);
  // A snoozed rule stays away: the 14-day warning fired 6 days ago.
  fs::remove_all(dirs_.archive_master_dir);
  touch(dirs_.archive_master_dir / "old.tif", 15);
  // With a single recent firing the cap cannot be the reason for the empty result; only the rule's
  // own snooze can.
  state_with({{"cadence_stall", 6}});
  EXPECT_TRUE(evaluate_all_rules(dirs_, quiet_day()).empty());
}

TEST_F(Coach, OneSlotGoesToTheFirstCriticalCandidate) {
  touch(dirs_.archive_master_dir / "old.tif", 50);
  json products = json::array();
  // Six of ten products without a description are enough for a critical SEO warning.
  for (int i = 0; i < 10; ++i) products.push_back({{"body_html", i < 6 ? "" : std::string(80, 'x')}});
  CoachInputs in;
  in.products = products;
  in.health_scores = json({{"overall", 39}, {"product_count", 10}, {"sub_scores", {{"seo_coverage", 40}}}});
  // Together with the overall score of 39, this date adds further critical candidates: catalog
  // health and the last call for Valentine's Day.
  in.today = chr::year_month_day{year(2027), month(1), day(25)};
  // Two recent firings leave one slot of three. All candidates are critical, so severity cannot
  // decide and the order of the rules does.
  state_with({{"x", 1}, {"y", 1}});
  auto got = evaluate_all_rules(dirs_, in);
  ASSERT_EQ(ids(got), std::vector<std::string>{"cadence_stall"});
  EXPECT_EQ(got[0].severity, "critical");
}

TEST_F(Coach, LookWithoutRecordingChangesNothing) {
  touch(dirs_.archive_master_dir / "old.tif", 50);
  state_with({});
  // The raw text is compared, so that even a renewed evaluation stamp would be noticed.
  std::string before = *shared::read_text_file(dirs_.state_dir / COACH_STATE_FILE);
  CoachInputs in = quiet_day();
  in.record_fired = false;
  EXPECT_EQ(evaluate_all_rules(dirs_, in).size(), 1u);
  EXPECT_EQ(*shared::read_text_file(dirs_.state_dir / COACH_STATE_FILE), before);
}

TEST_F(Coach, DismissalsSuppressionsAndTheBadge) {
  json cfg = {{"feature_coach", true}};
  auto scope = web::AccountScope::desktop();
  // All four rules fired 10 days ago and would count towards the badge. They differ in their
  // dismissals: none for a, 48 hours ago for b, 72 hours ago for c and an unreadable time for d.
  state_with({{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}}, {{"dismissed_warnings",
                                                             {{"b", utc_iso(clock_->now() - chr::hours(48))},
                                                              {"c", utc_iso(clock_->now() - chr::hours(72))},
                                                              {"d", "garbage"}}}});
  // The spaces around the id are trimmed before it is looked up.
  EXPECT_EQ(api_coach_dismiss(cfg, scope, {{"rule_id", " a "}}, true).body["ok"], true);
  json st = api_coach_state(cfg, scope).body;
  // A dismissal holds for less than 72 hours, so c counts again. A dismissal time that cannot be
  // read counts as no dismissal.
  EXPECT_EQ(st["active_count"], 2) << "a suppressed, b dismissed 2 days ago; c and d count";
  json state = load_coach_state(dirs_.state_dir);
  // Suppressing a rule also removes its firing.
  EXPECT_FALSE(state["last_fired"].contains("a"));
  EXPECT_EQ(state["suppressed_rules"], json::array({"a"}));

  struct Case {
    json body;
    int status;
    std::string error;
  };
  const std::string before = *shared::read_text_file(dirs_.state_dir / COACH_STATE_FILE);
  // A body that is not an object gets another message than an object without a usable id. The last
  // case is well formed, but the coach has no record of that rule.
  for (const auto& c : std::vector<Case>{
           {json::object(), 400, "rule_id required"},
           {{{"rule_id", "   "}}, 400, "rule_id required"},
           {json::array(), 400, "The body must be a JSON object with rule_id"},
           {json(nullptr), 400, "The body must be a JSON object with rule_id"},
           {{{"rule_id", std::string(201, 'r')}}, 400, "Invalid rule_id"},
           {{{"rule_id", "a\nb"}}, 400, "Invalid rule_id"},
           {{{"rule_id", "never_raised"}}, 400, "Unknown rule_id: the coach has not raised this warning"}}) {
    // The checks must hold for a plain dismissal as well as for a permanent suppression.
    for (bool permanent : {false, true}) {
      auto r = api_coach_dismiss(cfg, scope, c.body, permanent);
      EXPECT_EQ(r.status, c.status) << c.body.dump();
      EXPECT_EQ(r.body["ok"], false) << c.body.dump();
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  EXPECT_EQ(*shared::read_text_file(dirs_.state_dir / COACH_STATE_FILE), before) << "nothing stored";
  // A rule the coach raised may be dismissed again, and a suppressed one suppressed again.
  EXPECT_EQ(api_coach_dismiss(cfg, scope, {{"rule_id", "b"}}, false).status, 200);
  // a no longer has a firing, so it is accepted because it is on the suppressed list.
  EXPECT_EQ(api_coach_dismiss(cfg, scope, {{"rule_id", "a"}}, true).status, 200);
  // Without feature_coach in the configuration the request is refused, even for a rule the coach
  // knows.
  EXPECT_EQ(api_coach_dismiss(json::object(), scope, {{"rule_id", "a"}}, false).status, 403);
  EXPECT_EQ(api_coach_warnings(json::object(), scope).body["error"], "Coach feature is not enabled");
}

// Evaluating and dismissing both read the state file, change it and write it back. If the two
// could interleave, the evaluator would save a copy read before a dismissal and so erase it.
TEST_F(Coach, DismissalRacingEvaluationsIsKept) {
  touch(dirs_.archive_master_dir / "old.tif", 50);
  state_with({});
  std::thread evaluator([&] {
    for (int i = 0; i < 40; ++i) evaluate_all_rules(dirs_, quiet_day());
  });
  // Even numbers are suppressed for good and odd ones dismissed, so both lists are put under load.
  // These rules were never raised, which works here because the call bypasses the check made by
  // the API.
  for (int i = 0; i < 40; ++i) dismiss_warning(dirs_.state_dir, "rule_" + std::to_string(i), i % 2 == 0);
  // The final state is read only when no evaluation can still be writing.
  evaluator.join();
  json state = load_coach_state(dirs_.state_dir);
  for (int i = 0; i < 40; ++i) {
    std::string id = "rule_" + std::to_string(i);
    if (i % 2 == 0)
      EXPECT_NE(std::find(state["suppressed_rules"].begin(), state["suppressed_rules"].end(), json(id)),
                state["suppressed_rules"].end())
          << id;
    else
      EXPECT_TRUE(state["dismissed_warnings"].contains(id)) << id;
  }
}

TEST_F(Coach, UnreadableStateIsSetAsideAndReset) {
  shared::write_text_atomic(dirs_.state_dir / COACH_STATE_FILE, "{broken");
  // Loading must not throw on broken text: the caller gets an empty state, and the old file is
  // kept under another name.
  json state = load_coach_state(dirs_.state_dir);
  EXPECT_TRUE(state["last_fired"].empty());
  bool kept = false;
  // Compares only the start of the name, so whatever follows the prefix does not matter.
  for (const auto& e : fs::directory_iterator(dirs_.state_dir))
    if (e.path().filename().string().rfind("coach_state.json.corrupt", 0) == 0) kept = true;
  EXPECT_TRUE(kept);
}

// ---- rules ----

TEST_F(Coach, CadenceStall) {
  struct Case {
    double days;
    int images;
    std::string headline;
    bool appended;
  };
  // The limit is inclusive: 13.9 days gives nothing and 14.0 gives a warning. Days are rounded
  // down in the text, so 14.5 still reads 14. The hint about waiting images appears in the 14-day
  // and 45-day cases but not in the 22-day one, although images are waiting there too.
  for (const auto& c : std::vector<Case>{
           {13.9, 0, "", false},
           {14.0, 0, "Your store hasn't had new products in 14 days", false},
           {14.5, 2, "Your store hasn't had new products in 14 days", true},
           {22.0, 2, "No new products in 22 days - your store is going stale", false},
           {45.0, 1, "Your store has been dormant for 45 days", true},
       }) {
    // Both folders are emptied for every case, as leftover images from the one before would change
    // the outcome.
    fs::remove_all(dirs_.archive_master_dir);
    fs::remove_all(dirs_.incoming_dir);
    touch(dirs_.archive_master_dir / "drop", c.days);
    // The upper-case extension shows that images are recognised whatever the case of their suffix.
    for (int i = 0; i < c.images; ++i) touch(dirs_.incoming_dir / ("a" + std::to_string(i) + ".JPG"), 0);
    auto w = rule_cadence_stall(json::object(), dirs_);
    if (c.headline.empty()) {
      EXPECT_FALSE(w) << c.days;
      continue;
    }
    ASSERT_TRUE(w) << c.days;
    EXPECT_EQ(w->headline, c.headline);
    EXPECT_EQ(w->body.find("in your incoming folder waiting") != std::string::npos, c.appended) << c.days;
  }
}

TEST_F(Coach, SeoGapAndImages) {
  auto products = [](int lacking) {
    json p = json::array();
    // The lacking description is 61 characters long with its tags but has only 20 of text, against
    // 60 for a good one. Counting the raw HTML would let it pass, so tags must be stripped before
    // measuring.
    for (int i = 0; i < 10; ++i)
      p.push_back({{"body_html", i < lacking ? "<p class=\"long-attribute-value-here\">" + std::string(20, 't') + "</p>"
                                             : std::string(60, 't')}});
    return p;
  };
  auto w = rule_seo_gap(products(3));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->headline, "Your store is 30% invisible to search");
  EXPECT_EQ(w->severity, "warning");
  // Of ten products, two lacking ones raise nothing, three a warning and six a critical warning.
  EXPECT_EQ(rule_seo_gap(products(6))->severity, "critical");
  EXPECT_FALSE(rule_seo_gap(products(2)));

  // Exactly three days counts, while 71 hours is one hour short. The text file is older than both
  // but is no image, so neither the count nor the oldest age includes it.
  touch(dirs_.incoming_dir / "old.png", 3.0);
  touch(dirs_.incoming_dir / "new.png", 71.0 / 24);
  touch(dirs_.incoming_dir / "notes.txt", 9);
  auto img = rule_unprocessed_images(dirs_.incoming_dir);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->headline, "You have 1 image waiting to be processed");
  EXPECT_EQ(img->data_points["oldest_age_days"], 3.0);
}

TEST_F(Coach, Seasons) {
  struct Case {
    int y, m, d;
    std::vector<std::string> headlines;
    std::vector<std::string> severities;
  };
  // Weeks are whole weeks up to a peak date ahead of the holiday, 1 February for Valentine's Day:
  // from 15 January it is 17 days, so 2 weeks. From 20 December it is 43 days, so 6 weeks, which
  // also covers the turn of the year. One date can raise two warnings, and 1 November raises none.
  for (const auto& c : std::vector<Case>{
           {2027, 1, 15, {"Valentine's Day is 2 weeks away - start your themed collection now"}, {"warning"}},
           {2027, 1, 25, {"Valentine's Day is 7 days away - last chance for themed products"}, {"critical"}},
           {2026, 12, 20, {"Valentine's Day is 6 weeks away - start your themed collection now"}, {"warning"}},
           {2026,
            9,
            1,
            {"Q4 starts in 8 weeks. Top sellers start holiday collections now.",
             "Halloween is 6 weeks away - start your themed collection now"},
            {"warning", "warning"}},
           {2026, 10, 15, {"Q4 peak is 2 weeks away - your holiday collection window is closing"}, {"critical"}},
           {2026, 11, 1, {}, {}},
       }) {
    auto ws = rule_seasonal_warning(chr::year_month_day{year(c.y), month(c.m), day(c.d)});
    std::vector<std::string> heads, sev;
    for (const auto& w : ws) heads.push_back(w.headline), sev.push_back(w.severity);
    EXPECT_EQ(heads, c.headlines) << c.m << "/" << c.d;
    EXPECT_EQ(sev, c.severities) << c.m << "/" << c.d;
  }
  auto v = rule_seasonal_warning(chr::year_month_day{year(2027), month(1), day(25)});
  // No snooze for a last call, so it may come back at the next evaluation.
  EXPECT_EQ(v[0].snooze_days, 0);
  EXPECT_EQ(v[0].data_points["peak_date"], "2027-02-01");
}

TEST_F(Coach, StoreRules) {
  auto health = [](int overall, int count) {
    return json({{"overall", overall},
                 {"product_count", count},
                 {"sub_scores", {{"catalog_completeness", 100}, {"seo_coverage", 20}, {"price_positioning", 20}}}});
  };
  EXPECT_EQ(rule_catalog_health(health(54, 10))->severity, "warning");
  EXPECT_EQ(rule_catalog_health(health(39, 10))->severity, "critical");
  // Two sub-scores tie at 20. seo_coverage is reported although price_positioning comes first in
  // the object's sorted keys, so the tie is not settled by key order.
  EXPECT_EQ(rule_catalog_health(health(39, 10))->data_points["worst_dimension"], "seo_coverage");
  // Below ten products the score is not judged, however low it is.
  EXPECT_FALSE(rule_catalog_health(health(30, 9)));

  auto types = [](int n) {
    json t = json::object();
    for (int i = 0; i < n; ++i) t["T" + std::to_string(i)] = {{"revenue", 100.0}};
    return json({{"by_product_type", t}});
  };
  // With equal revenue, six types hold about 17 percent each and five hold 20 percent, so the
  // limit lies between the two.
  EXPECT_TRUE(rule_niche_diffusion(types(6)));
  EXPECT_FALSE(rule_niche_diffusion(types(5)));

  json prices =
      json::array({{{"product_type", "Canvas Print"}, {"variants", json::array({{{"price", "19"}}})}},
                   {{"product_type", "Mug"},
                    {"variants", json::array({{{"price", "12.00"}}, {{"price", "13.00"}}, {{"price", "0"}}})}}});
  // The price of 0 is left out of the Mug average: (12 + 13) / 2 is 12.50, whereas counting it
  // would give 8.33. The headline shows whole dollars and the body shows cents.
  auto breaches = rule_pricing_floor_breach(prices);
  ASSERT_EQ(breaches.size(), 1u) << "Canvas Print takes the 18 floor of print";
  EXPECT_EQ(breaches[0].rule_id, "pricing_floor_breach_mug");
  EXPECT_EQ(breaches[0].headline, "Your Mug pricing (avg $12) is below the $15 viability floor");
  EXPECT_NE(breaches[0].body.find("(avg $12.50) is below the $15.00"), std::string::npos);
  EXPECT_EQ(breaches[0].severity, "warning");
  prices.push_back({{"product_type", "Poster"}, {"variants", json::array({{{"price", "5"}}})}});
  prices.push_back({{"product_type", "Tote Bag"}, {"variants", json::array({{{"price", "5"}}})}});
  // On its own the Mug breach was a warning. With two more product types far below their floors,
  // each breach becomes critical, the Mug one included.
  for (const auto& b : rule_pricing_floor_breach(prices)) EXPECT_EQ(b.severity, "critical");

  auto dead = [](int total, int dead_n) {
    json p = json::array();
    for (int i = 0; i < total; ++i) p.push_back({{"_never_sold", i < dead_n}, {"_age_days", 120}});
    return p;
  };
  // Nineteen products that never sold raise nothing, because the rule needs a catalog of at least
  // twenty. Six of twenty then make the 30 percent in the headline.
  EXPECT_FALSE(rule_dead_product_weight(dead(19, 19)));
  auto d = rule_dead_product_weight(dead(20, 6));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->headline, "6 products (30%) have never sold in 120+ days");

  // Eight of ten sales go to DE and no provider is configured, so the mismatch is reported with DE
  // as the top country. Sales to GR alone do not trigger it.
  auto geo = rule_provider_geo_mismatch({{"by_country", {{"DE", 8}, {"US", 2}}}}, json::object());
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->data_points["top_eu_country"], "DE");
  EXPECT_FALSE(rule_provider_geo_mismatch({{"by_country", {{"GR", 10}}}}, json::object()));
  // The opposite direction: all sales are in the US while only Gelato is set up, so the other two
  // providers are suggested.
  auto us = rule_provider_geo_mismatch({{"by_country", {{"US", 10}}}}, {{"GELATO_API_KEY", "k"}});
  ASSERT_TRUE(us);
  EXPECT_EQ(us->data_points["recommended_provider"], "Printful or Printify");
}

}  // namespace
}  // namespace tovrane::advisor
