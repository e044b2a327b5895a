#include "advisor/grant_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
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

// The table file as shipped, read without the code under test (in file order).
const ojson& grants_test_file() {
  static const ojson doc = [] {
    std::ifstream in(std::string(TOVRANE_SOURCE_DIR) + "/data/grants.json");
    return ojson::parse(in);
  }();
  return doc;
}

const std::map<std::string, std::string>& grants_test_symbols() {
  static const std::map<std::string, std::string> m = {{"USD", "$"}, {"GBP", "£"}, {"CAD", "C$"}, {"AUD", "A$"}};
  return m;
}

std::string grants_test_money(const std::string& currency, long long v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return grants_test_symbols().at(currency) + out;
}

// The table file: real programmes only, in the table's shape, no more per country and region than
// the table was designed for, each with its currency, the page its facts were read from and the
// date they were read; the built-in table is that file.
TEST_F(Grants, TableFileShapeCompositionAndSources) {
  const ojson& doc = grants_test_file();
  EXPECT_TRUE(grants_test_is_date(doc.value("as_of", ""), true));
  EXPECT_FALSE(doc.value("source", "").empty());
  const ojson& rows = doc.at("grants");
  ASSERT_EQ(rows.size(), GRANT_DATABASE().size());
  const std::vector<std::string> fields = {"id",         "name",        "organization", "country",      "state",
                                           "amount_min", "amount_max",  "disciplines",  "career_stage", "deadline",
                                           "url",        "description", "requirements", "currency",     "source",
                                           "checked_on", "status",      "note"};
  const std::set<std::string> vocabulary = {
      "architecture", "ceramics",    "craft",       "dance",        "digital",
      "drawing",      "fiction",     "film",        "installation", "interdisciplinary",
      "literature",   "mixed-media", "music",       "new-media",    "nonfiction",
      "painting",     "performance", "photography", "poetry",       "printmaking",
      "sculpture",    "sound",       "textile",     "theater",      "video"};
  const std::set<std::string> stages = {"emerging", "mid-career", "established"};
  const std::map<std::string, std::string> currency_of = {{"US", "USD"}, {"UK", "GBP"}, {"CA", "CAD"}, {"AU", "AUD"}};
  // Rows per country and region at most as designed: {country, region or ""} -> grants.
  const std::map<std::pair<std::string, std::string>, int> designed = {
      {{"US", ""}, 32},  {{"US", "NY"}, 3}, {{"US", "MI"}, 2},  {{"US", "IA"}, 2},  {{"US", "MN"}, 2},
      {{"US", "PA"}, 1}, {{"US", "WA"}, 1}, {{"US", "CA"}, 1},  {{"US", "IL"}, 1},  {{"US", "TX"}, 1},
      {{"US", "FL"}, 1}, {{"US", "OH"}, 1}, {{"US", "CO"}, 1},  {{"US", "NH"}, 1},  {{"UK", ""}, 10},
      {{"CA", ""}, 4},   {{"CA", "ON"}, 2}, {{"CA", "BC"}, 1},  {{"CA", "QC"}, 1},  {{"CA", "AB"}, 1},
      {{"CA", "SK"}, 1}, {{"AU", ""}, 2},   {{"AU", "NSW"}, 1}, {{"AU", "VIC"}, 1}, {{"AU", "QLD"}, 1}};
  std::map<std::pair<std::string, std::string>, int> found;
  std::map<std::string, int> per_country;
  std::set<std::string> ids;
  for (const auto& g : rows) {
    const std::string id = g.value("id", "");
    std::vector<std::string> keys;
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    // The 13 fields in order, then currency, source, checked_on, status and an optional note.
    const std::vector<std::string> expected(fields.begin(), fields.begin() + (g.contains("note") ? 18 : 17));
    EXPECT_EQ(keys, expected) << id;
    EXPECT_TRUE(ids.insert(id).second) << id;
    const std::string country = g.value("country", "");
    ASSERT_TRUE(currency_of.count(country)) << id << " " << country;
    EXPECT_EQ(g["currency"], currency_of.at(country)) << id;
    std::string prefix = country + "-";
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(id.rfind(prefix, 0), 0u) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-z0-9-]+"))) << id;
    const std::string region = g["state"].is_null() ? "" : g["state"].get<std::string>();
    ++found[{country, region}];
    ++per_country[country];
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
    for (const char* key : {"url", "source"}) {
      const std::string address = g.value(key, "");
      EXPECT_EQ(address.rfind("https://", 0), 0u) << id << " " << key;
      EXPECT_EQ(address.find("example."), std::string::npos) << id << " " << key;
    }
    EXPECT_TRUE(grants_test_is_date(g.value("checked_on", ""), true)) << id;
    EXPECT_TRUE(g["status"] == "open" || g["status"] == "unknown" || g["status"] == "closed") << id;
    EXPECT_FALSE(g.contains("sample")) << id;
    for (const char* key : {"name", "organization", "description", "requirements"}) {
      EXPECT_FALSE(g.value(key, "").empty()) << id << " " << key;
    }
  }
  for (const auto& [where, n] : found) {
    ASSERT_TRUE(designed.count(where)) << where.first << " " << where.second;
    EXPECT_LE(n, designed.at(where)) << where.first << " " << where.second;
  }
  EXPECT_LE(per_country["US"], 50);
  EXPECT_LE(per_country["UK"], 10);
  EXPECT_LE(per_country["CA"], 10);
  EXPECT_LE(per_country["AU"], 5);
}

// A closed programme stays in the table for the record but is never offered.
TEST_F(Grants, ClosedRowsAreNeverMatched) {
  std::set<std::string> closed;
  for (const auto& g : grants_test_file().at("grants"))
    if (g["status"] == "closed") closed.insert(g["id"].get<std::string>());
  ASSERT_FALSE(closed.empty());
  auto offered = [&](const std::vector<ojson>& rows) {
    for (const auto& g : rows)
      if (closed.count(g["id"].get<std::string>())) return g["id"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(offered(find_grants()), "");
  EXPECT_EQ(offered(find_grants("Scotland", "painting", "emerging", 500)), "");
  EXPECT_EQ(offered(get_grants_by_deadline(365, clock_->now())), "");
  const auto summary = get_grant_summary({{"country", "UK"}}, json::object());
  for (const auto& g : summary["top_grants"])
    EXPECT_FALSE(closed.count(g["id"].get<std::string>())) << g["id"];
}

TEST_F(Grants, SearchCases) {
  const auto& rows = GRANT_DATABASE();
  // Rows a search can offer: every one but a closed programme.
  auto count_where = [&](auto pred) {
    return static_cast<size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const ojson& g) { return g.value("status", "") != "closed" && pred(g); }));
  };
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
  // 30,000 with no country: the artist's figures are taken as US dollars. Dollar grants that
  // reach it get +10 and the reason, the others -5; grants in other currencies are not compared.
  // With a country, its own currency is compared and shown.
  struct AmountCase {
    std::string country, currency;
    long long amount;
  };
  for (const AmountCase& c : {AmountCase{"", "USD", 30000}, AmountCase{"UK", "GBP", 5000},
                              AmountCase{"CA", "CAD", 15000}, AmountCase{"AU", "AUD", 20000}}) {
    auto plain = find_grants("", "", "", std::nullopt, c.country);
    std::map<std::string, int> before;
    for (const auto& g : plain) before[g["id"].get<std::string>()] = g["score"].get<int>();
    for (const auto& g : find_grants("", "", "", c.amount, c.country)) {
      const std::string id = g["id"].get<std::string>();
      const std::string reasons = g["match_reasons"].dump();
      const long long max = g["amount_max"].get<long long>();
      const int delta = g["score"].get<int>() - before.at(id);
      if (g["currency"] != c.currency) {
        EXPECT_EQ(delta, 0) << id;
        EXPECT_EQ(reasons.find("Amount covers need"), std::string::npos) << id;
      } else if (max >= c.amount) {
        EXPECT_EQ(delta, 10) << id;
        EXPECT_NE(reasons.find("Amount covers need (max " + grants_test_money(c.currency, max) + ")"),
                  std::string::npos)
            << id << reasons;
      } else {
        EXPECT_EQ(delta, -5) << id;
      }
    }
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

// Qualifying rows of the file for a summary with only a country (or none): open rows of that
// country that are rolling or due within 30 days, summed per currency.
std::map<std::string, long long> grants_test_expected_totals(const std::string& country, TimePoint now, int& count) {
  std::map<std::string, long long> totals;
  count = 0;
  for (const auto& g : grants_test_file().at("grants")) {
    if (g["status"] == "closed" || (!country.empty() && g["country"] != country)) continue;
    auto days = _days_until_deadline(g["deadline"], now);
    if (g["deadline"] == "rolling" || (days && *days <= 30)) {
      ++count;
      totals[g["currency"].get<std::string>()] += g["amount_max"].get<long long>();
    }
  }
  return totals;
}

TEST_F(Grants, SummaryTotalsPerCurrency) {
  // A UK query: one currency, pounds in the figures and the headline, no dollar sign.
  int count = 0;
  auto expected = grants_test_expected_totals("UK", clock_->now(), count);
  ASSERT_EQ(expected.size(), 1u);
  auto uk = get_grant_summary({{"country", "UK"}}, {{"grant_country", "US"}, {"grant_amount_needed", "abc"}});
  EXPECT_EQ(uk["search_params"]["country"], "UK");
  EXPECT_TRUE(uk["search_params"]["amount_needed"].is_null());
  EXPECT_EQ(uk["count"], count);
  EXPECT_EQ(uk["currency"], "GBP");
  EXPECT_EQ(uk["total_max"], expected.at("GBP"));
  EXPECT_EQ(uk["headline"], "You qualify for " + std::to_string(count) + " grants totaling up to " +
                                grants_test_money("GBP", expected.at("GBP")) + ".");
  EXPECT_EQ(uk["headline"].get<std::string>().find('$'), std::string::npos);

  // No country: several currencies, each with its own total, never one sum across them.
  expected = grants_test_expected_totals("", clock_->now(), count);
  ASSERT_GT(expected.size(), 1u);
  auto mixed = get_grant_summary(json::object(), json::object());
  EXPECT_EQ(mixed["count"], count);
  EXPECT_TRUE(mixed["total_max"].is_null());
  EXPECT_TRUE(mixed["currency"].is_null());
  std::map<std::string, long long> got;
  for (const auto& t : mixed["totals"]) got[t["currency"].get<std::string>()] = t["total_max"].get<long long>();
  EXPECT_EQ(got, expected);
  const std::string headline = mixed["headline"];
  for (const auto& [cur, total] : expected) {
    const std::string money = grants_test_money(cur, total);
    // "$1,000" also appears inside "C$1,000": look for the figure with what stands before it.
    EXPECT_TRUE(headline.find(" " + money) != std::string::npos) << headline << " lacks " << money;
  }
  EXPECT_EQ(mixed["data_notice"], GRANT_DATA_NOTICE);
  EXPECT_LE(mixed["top_grants"].size(), 5u);
  EXPECT_FALSE(mixed["top_grants"][0].contains("score"));
}

}  // namespace
}  // namespace tovrane::advisor
