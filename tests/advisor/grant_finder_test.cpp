#include "advisor/grant_finder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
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

TEST_F(Grants, ShippedTableFollowsCompositionAndIsFlaggedSample) {
  const auto& rows = GRANT_DATABASE();
  ASSERT_EQ(rows.size(), 75u);
  std::map<std::string, int> by_country, rolling;
  std::set<std::string> ids;
  int painting_like = 0;
  for (const auto& g : rows) {
    by_country[g["country"]]++;
    if (g["deadline"] == "rolling") rolling[g["country"]]++;
    EXPECT_TRUE(ids.insert(g["id"]).second);
    EXPECT_EQ(g["sample"], true);
    EXPECT_EQ(g["name"].get<std::string>().rfind("Example", 0), 0u);
    EXPECT_EQ(g["url"].get<std::string>().rfind("https://example.org/", 0), 0u);
    for (const auto& d : g["disciplines"])
      if (d == "painting" || d == "drawing" || d == "printmaking") {
        ++painting_like;
        break;
      }
  }
  EXPECT_EQ(by_country, (std::map<std::string, int>{{"US", 50}, {"UK", 10}, {"CA", 10}, {"AU", 5}}));
  EXPECT_EQ(rolling, (std::map<std::string, int>{{"US", 8}, {"UK", 7}, {"CA", 5}, {"AU", 4}}));
  EXPECT_EQ(painting_like, 63);
}

TEST_F(Grants, SearchCases) {
  auto find_state = [](const std::vector<ojson>& m, const char* state) {
    std::vector<ojson> out;
    for (const auto& g : m)
      if (g["state"] == state) out.push_back(g);
    return out;
  };
  // Iowa + photography: state IA, country US.
  auto iowa = find_grants("Iowa", "photography");
  auto ia = find_state(iowa, "IA");
  ASSERT_EQ(ia.size(), 2u);
  for (const auto& g : ia) EXPECT_GE(g["score"].get<int>(), 70);
  for (const auto& g : iowa) {
    EXPECT_EQ(g["country"], "US");
    EXPECT_TRUE(g["state"].is_null() || g["state"] == "IA");
    if (g["state"].is_null() && g["match_reasons"].dump().find("photography") != std::string::npos) {
      EXPECT_GE(g["score"].get<int>(), 45);
    }
  }
  // "CA": Canada, and the state CA: only Canada's whole-country grants, +5 each.
  auto ca = find_grants("CA");
  ASSERT_EQ(ca.size(), 4u);
  for (const auto& g : ca) {
    EXPECT_EQ(g["country"], "CA");
    EXPECT_TRUE(g["state"].is_null());
  }
  // Victoria: the state VIC without a country.
  auto vic = find_grants("Victoria");
  EXPECT_EQ(find_state(vic, "VIC").size(), 1u);
  EXPECT_EQ(vic.size(), 49u);  // 48 whole-country grants of every country + VIC
  // Countries.
  EXPECT_EQ(find_grants("", "", "", std::nullopt, "uk").size(), 10u);
  EXPECT_TRUE(find_grants("", "", "", std::nullopt, "GB").empty());
  // fine-art: +20 only to painting/drawing/printmaking grants.
  for (const auto& g : find_grants("", "fine-art")) {
    bool visual = g["match_reasons"].dump().find("Broad visual arts match") != std::string::npos;
    bool lists = false;
    for (const auto& d : g["disciplines"]) lists = lists || d == "painting" || d == "drawing" || d == "printmaking";
    EXPECT_EQ(visual, lists) << g["id"];
  }
  // 30,000: covered +10, others -5 (the 0-0 residency included).
  int zero_seen = 0;
  for (const auto& g : find_grants("", "", "", 30000)) {
    std::string reasons = g["match_reasons"].dump();
    bool covered = g["amount_max"].get<long long>() >= 30000;
    EXPECT_EQ(reasons.find("Amount covers need (max $") != std::string::npos, covered);
    if (g["amount_max"] == 0) {
      ++zero_seen;
      EXPECT_LT(g["score"].get<int>(), 5);
    }
  }
  EXPECT_EQ(zero_seen, 1);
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
  EXPECT_EQ(s["data_notice"], GRANT_SAMPLE_NOTICE);
  EXPECT_LE(s["top_grants"].size(), 5u);
  EXPECT_FALSE(s["top_grants"][0].contains("score"));
  auto uk = get_grant_summary({{"country", "UK"}}, {{"grant_country", "US"}, {"grant_amount_needed", "abc"}});
  EXPECT_EQ(uk["search_params"]["country"], "UK");
  EXPECT_TRUE(uk["search_params"]["amount_needed"].is_null());
  EXPECT_EQ(uk["headline"].get<std::string>().rfind("You qualify for ", 0), 0u);
}

}  // namespace
}  // namespace tovrane::advisor
