#include "advisor/grant_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "kit/fake_clock.h"

namespace tovrane::advisor {
namespace {

using json = nlohmann::json;
namespace chr = std::chrono;

TimePoint grants_test_local(int y, int m, int d, int h = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_isdst = -1;
  return chr::system_clock::from_time_t(std::mktime(&tm));
}

class Grants : public ::testing::Test {
 protected:
  void SetUp() override { shared::set_clock(clock_); }
  void TearDown() override { shared::set_clock(nullptr); }
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>(grants_test_local(2026, 12, 14, 9));
};

bool grants_test_is_date(const std::string& s, bool with_year) {
  static const std::regex annual(R"(annual:(\d{2})-(\d{2}))"), dated(R"((\d{4})-(\d{2})-(\d{2}))");
  std::smatch m;
  if (!std::regex_match(s, m, with_year ? dated : annual)) return false;
  const int month = std::stoi(m[with_year ? 2 : 1]), day = std::stoi(m[with_year ? 3 : 2]);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};  // 29 February is never used
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1];
}

// The shipped table: real programmes only, each row in the table's shape, with its funder's
// page as its address and source and the date its facts were taken down; no sample row.
TEST_F(Grants, ShippedTableShapeAndNoSampleRow) {
  const auto& rows = GRANT_DATABASE();
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 76u);
  const std::vector<std::string> fields = {"id",         "name",        "organization", "country",      "state",
                                           "amount_min", "amount_max",  "disciplines",  "career_stage", "deadline",
                                           "url",        "description", "requirements", "source",       "checked_on"};
  const std::set<std::string> vocabulary = {
      "architecture", "ceramics",    "craft",       "dance",        "digital",
      "drawing",      "fiction",     "film",        "installation", "interdisciplinary",
      "literature",   "mixed-media", "music",       "new-media",    "nonfiction",
      "painting",     "performance", "photography", "poetry",       "printmaking",
      "sculpture",    "sound",       "textile",     "theater",      "video"};
  const std::set<std::string> stages = {"emerging", "mid-career", "established"};
  const std::map<std::string, std::set<std::string>> regions = {
      {"US", {"AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY",
              "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND",
              "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC"}},
      {"UK", {}},
      {"CA", {"AB", "BC", "MB", "NB", "NL", "NS", "NT", "NU", "ON", "PE", "QC", "SK", "YT"}},
      {"AU", {"ACT", "NSW", "NT", "QLD", "SA", "TAS", "VIC", "WA"}}};
  std::set<std::string> ids;
  for (const auto& g : rows) {
    const std::string id = g.value("id", "");
    std::vector<std::string> keys;
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, fields) << id;
    EXPECT_TRUE(ids.insert(id).second) << id;
    const std::string country = g.value("country", "");
    ASSERT_TRUE(regions.count(country)) << id << " " << country;
    std::string prefix = country + "-";
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(id.rfind(prefix, 0), 0u) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-z0-9-]+"))) << id;
    if (!g["state"].is_null()) {
      EXPECT_TRUE(regions.at(country).count(g["state"].get<std::string>())) << id;
    }
    ASSERT_TRUE(g["amount_min"].is_number_integer() && g["amount_max"].is_number_integer()) << id;
    EXPECT_GE(g["amount_min"].get<long long>(), 0) << id;
    EXPECT_LE(g["amount_min"].get<long long>(), g["amount_max"].get<long long>()) << id;
    EXPECT_GE(g["disciplines"].size(), 1u) << id;
    EXPECT_LE(g["disciplines"].size(), 21u) << id;
    for (const auto& d : g["disciplines"]) EXPECT_TRUE(vocabulary.count(d.get<std::string>())) << id << " " << d;
    EXPECT_FALSE(g["career_stage"].empty()) << id;
    for (const auto& st : g["career_stage"]) EXPECT_TRUE(stages.count(st.get<std::string>())) << id << " " << st;
    const std::string deadline = g.value("deadline", "");
    EXPECT_TRUE(deadline == "rolling" || grants_test_is_date(deadline, false) || grants_test_is_date(deadline, true))
        << id << " " << deadline;
    // The funder's own page, never a placeholder address; the source is that page.
    const std::string url = g.value("url", "");
    EXPECT_EQ(url.rfind("https://", 0), 0u) << id;
    EXPECT_EQ(url.find("example."), std::string::npos) << id;
    EXPECT_EQ(g["source"], g["url"]) << id;
    EXPECT_TRUE(grants_test_is_date(g.value("checked_on", ""), true)) << id;
    // No sample row: no flag, no example funder or name.
    EXPECT_FALSE(g.contains("sample")) << id;
    for (const char* key : {"name", "organization", "description", "requirements"}) {
      std::string text = g.value(key, "");
      for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(text.find("sample"), std::string::npos) << id << " " << key;
      EXPECT_EQ(text.find("example"), std::string::npos) << id << " " << key;
    }
  }
}

TEST_F(Grants, SearchCases) {
  const auto& rows = GRANT_DATABASE();
  auto count_where = [&](auto pred) { return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), pred)); };
  // New York + photography: state NY, country US; a NY grant listing photography gets
  // +30 and +40; a whole-country US grant listing it at least +5 and +40.
  auto ny = find_grants("New York", "photography");
  ASSERT_FALSE(ny.empty());
  EXPECT_EQ(ny.size(), count_where([](const ojson& g) {
              return g["country"] == "US" && (g["state"].is_null() || g["state"] == "NY");
            }));
  for (const auto& g : ny) {
    EXPECT_EQ(g["country"], "US");
    EXPECT_TRUE(g["state"].is_null() || g["state"] == "NY");
    const bool lists = g["disciplines"].dump().find("\"photography\"") != std::string::npos;
    if (g["state"] == "NY" && lists) {
      EXPECT_GE(g["score"].get<int>(), 70) << g["id"];
      EXPECT_NE(g["match_reasons"].dump().find("Exact state/province match (NY)"), std::string::npos);
    }
    if (g["state"].is_null() && lists) {
      EXPECT_GE(g["score"].get<int>(), 45) << g["id"];
    }
  }
  // "CA": Canada, and the state CA: only Canada's whole-country grants remain.
  for (const auto& g : find_grants("CA")) {
    EXPECT_EQ(g["country"], "CA");
    EXPECT_TRUE(g["state"].is_null());
  }
  // Victoria: the state VIC without a country; whole-country grants of every country stay.
  EXPECT_EQ(find_grants("Victoria").size(),
            count_where([](const ojson& g) { return g["state"].is_null() || g["state"] == "VIC"; }));
  // Countries: "uk" works like "UK", "GB" matches nothing.
  const size_t uk = count_where([](const ojson& g) { return g["country"] == "UK"; });
  EXPECT_GT(uk, 0u);
  EXPECT_EQ(find_grants("", "", "", std::nullopt, "uk").size(), uk);
  EXPECT_TRUE(find_grants("", "", "", std::nullopt, "GB").empty());
  // fine-art: +20 only to painting/drawing/printmaking grants.
  for (const auto& g : find_grants("", "fine-art")) {
    bool visual = g["match_reasons"].dump().find("Broad visual arts match") != std::string::npos;
    bool lists = false;
    for (const auto& d : g["disciplines"]) lists = lists || d == "painting" || d == "drawing" || d == "printmaking";
    EXPECT_EQ(visual, lists) << g["id"];
  }
  // 30,000: covered +10 with the reason, the others -5.
  for (const auto& g : find_grants("", "", "", 30000)) {
    std::string reasons = g["match_reasons"].dump();
    bool covered = g["amount_max"].get<long long>() >= 30000;
    EXPECT_EQ(reasons.find("Amount covers need (max $") != std::string::npos, covered) << g["id"];
  }
}

TEST_F(Grants, DeadlinesAtLocalMidnight) {
  auto now = clock_->now();
  // An annual date of today is next year's: about 365 days away.
  EXPECT_EQ(_days_until_deadline("annual:12-14", now), 364);
  EXPECT_EQ(_days_until_deadline("annual:12-15", now), 0);  // tonight at midnight, 15 hours away
  EXPECT_EQ(_days_until_deadline("annual:12-16", now), 1);
  EXPECT_FALSE(_days_until_deadline("rolling", now));
  EXPECT_FALSE(_days_until_deadline("annual:xx-01", now));
  EXPECT_FALSE(_days_until_deadline("2026-13-40", now));
  EXPECT_EQ(_days_until_deadline("2026-01-01", now), 0);
  auto next = get_grants_by_deadline(30, now);
  int prev = -1;
  for (const auto& g : next) {
    EXPECT_GE(g["days_until"].get<int>(), prev);
    prev = g["days_until"];
    EXPECT_LE(prev, 30);
    EXPECT_NE(g["deadline"], "rolling");
  }
}

TEST_F(Grants, SummaryFromSettingsAndProfile) {
  auto s = get_grant_summary(json::object(), json::object());
  int expected = 0;
  long long total = 0;
  for (const auto& g : GRANT_DATABASE()) {
    auto days = _days_until_deadline(g["deadline"], clock_->now());
    if (g["deadline"] == "rolling" || (days && *days <= 30)) {
      ++expected;
      total += g["amount_max"].get<long long>();
    }
  }
  EXPECT_EQ(s["count"], expected);
  EXPECT_EQ(s["total_max"], total);
  EXPECT_EQ(s["data_notice"], GRANT_DATA_NOTICE);
  EXPECT_LE(s["top_grants"].size(), 5u);
  EXPECT_FALSE(s["top_grants"][0].contains("score"));
  auto uk = get_grant_summary({{"country", "UK"}}, {{"grant_country", "US"}, {"grant_amount_needed", "abc"}});
  EXPECT_EQ(uk["search_params"]["country"], "UK");
  EXPECT_TRUE(uk["search_params"]["amount_needed"].is_null());
  EXPECT_EQ(uk["headline"].get<std::string>().rfind("You qualify for ", 0), 0u);
}

}  // namespace
}  // namespace tovrane::advisor
