/*
 * Drives the business weather engine from end to end and piece by piece: keys and vendor replies
 * become indicators, indicators become sub-scores and a score, and those feed the alerts, the
 * headline and the text briefing. FRED and EIA are played by fake vendors reached through host
 * redirects, and the fixture's clock is moved by hand to test how long a payload stays cached.
 * Scores are compared through dump(), so rounding to one decimal is part of what is checked. Much
 * of the weight lies on telling a neutral score with no data behind it from a real one.
 */
#include "intelligence/early_warning_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "intel_test_util.h"
#include "kit/fake_vendor.h"
#include "shared/http_client.h"

namespace tovrane::intelligence::test {
namespace {

namespace ew = early_warning;

// A redirect set by a test body outlives the fake vendor it points to, because the vendor is a
// local of that body. Dropping the redirects in the destructor also covers a test that leaves
// early through a failed ASSERT.
class EarlyWarningTest : public IntelTest {
 protected:
  ~EarlyWarningTest() override { shared::http::clear_redirects(); }
};

// Indicators as they stand when no source has answered. A null current means unknown and gets a
// neutral row of the ladder, while the empty carrier_events array is a real answer, namely that no
// event is active, so it scores as good news rather than as missing data.
ojson ew_no_data() {
  return ojson{{"fred", ojson::object()},
               {"diesel", {{"current", nullptr}}},
               {"wti", {{"current", nullptr}}},
               {"carrier_events", ojson::array()}};
}

TEST_F(EarlyWarningTest, NoKeysAndNoCarrierEventGiveTheNeutralScoreAndIsCached) {
  // Empty keys mean that no source is asked, so this test needs no fake vendor. The second
  // argument is false throughout, which lets a stored payload be served.
  auto p = ew::get_business_weather(dir.path(), false, {});
  ASSERT_TRUE(p["ok"].get<bool>());
  EXPECT_FALSE(p["cached"].get<bool>());
  EXPECT_FALSE(p.contains("cached_at"));
  EXPECT_EQ(p["score"].dump(), "55.7");
  EXPECT_EQ(p["level"], "partly_cloudy");
  // Shipping can be followed by hand: an unknown diesel price counts 50, so 0.55 x 50 = 27.5, and
  // 24 for no carrier event and 7.5 for the neutral WTI row bring it to 59.0.
  EXPECT_EQ(p["sub_scores"].dump(), R"({"shipping":59.0,"economic":50.5,"pod":64.0,"geo":52.0})");
  for (auto& [k, v] : p["indicator_statuses"].items()) EXPECT_EQ(v, k == "carrier_events" ? "green" : "unknown") << k;
  EXPECT_TRUE(p["alerts"].empty());
  // Nothing live answered: no "All clear", and the missing keys are named.
  EXPECT_EQ(p["data_status"], "unavailable");
  // Sources with the same error share one entry in the headline, although data_sources.failed
  // keeps a row for each.
  EXPECT_EQ(p["headline"], "Data unavailable - FRED, EIA: key not set");
  EXPECT_EQ(
      p["data_sources"]["failed"],
      (ojson::array({{{"source", "FRED"}, {"error", "key not set"}}, {{"source", "EIA"}, {"error", "key not set"}}})));
  EXPECT_FALSE(p["data_sources"]["fred_key_present"].get<bool>());
  EXPECT_EQ(p["data_sources"]["carrier_events_reviewed"], "2026-03-30");

  auto again = ew::get_business_weather(dir.path(), false, {});
  EXPECT_TRUE(again["cached"].get<bool>());
  EXPECT_TRUE(again["cached_at"].is_number());
  // Keys that are not set are a known state: the payload is kept like any other (hours, not
  // the minutes of a failure), and a key set later is asked at once.
  clock->advance(std::chrono::minutes(11));
  EXPECT_TRUE(ew::get_business_weather(dir.path(), false, {})["cached"].get<bool>());
  // The stored payload was made without a FRED key, so asking with one must find nothing fresh,
  // even though the same payload is still served to a caller without keys.
  EXPECT_TRUE(ew::read_fresh_weather(dir.path(), {"new-fred-key", ""}).is_null());
  // The clock now stands 6 hours and 11 minutes after the first call, past the lifetime of a
  // payload whose only gap is missing keys.
  clock->advance(std::chrono::hours(6));
  EXPECT_FALSE(ew::get_business_weather(dir.path(), false, {})["cached"].get<bool>());
}

// One key set and its source failing: that failure is retried after minutes, while the
// other key's absence alone would not be.
TEST_F(EarlyWarningTest, AFailedSourceBesideAMissingKeyIsRetriedAfterMinutes) {
  testkit::FakeVendor fred;
  // Each FRED series goes through this one path and differs by its series_id parameter, so a
  // single rule makes all of them fail.
  fred.on("GET", "/fred/series/observations", testkit::Reply::status_only(500));
  fred.redirect("api.stlouisfed.org");
  auto p = ew::get_business_weather(dir.path(), false, {"fred-secret", ""});
  EXPECT_EQ(p["data_status"], "unavailable");
  const std::string headline = p["headline"];
  // Both kinds of failure have to show up together: the key that is absent and the request that
  // was refused.
  EXPECT_NE(headline.find("EIA: key not set"), std::string::npos) << headline;
  EXPECT_NE(headline.find("HTTP 500"), std::string::npos) << headline;
  clock->advance(std::chrono::minutes(9));
  EXPECT_TRUE(ew::get_business_weather(dir.path(), false, {"fred-secret", ""})["cached"].get<bool>());
  // The count is taken after the cached answer, so the later comparison proves that the vendor was
  // asked again and not just that the cached flag changed.
  const size_t asked = fred.count("GET", "/fred/series/observations");
  // Nine minutes were still served from the cache and eleven are not, which places the retry limit
  // for a failed source between the two.
  clock->advance(std::chrono::minutes(2));
  EXPECT_FALSE(ew::get_business_weather(dir.path(), false, {"fred-secret", ""})["cached"].get<bool>());
  EXPECT_GT(fred.count("GET", "/fred/series/observations"), asked);
}

TEST_F(EarlyWarningTest, CarrierEventWindowAndItsAlert) {
  // An empty status belongs to the rows with no active event, where there is no entry to compare
  // it with.
  struct Case {
    const char* today;
    int active;
    long days;
    const char* status;
  };
  // The rows sit on both edges of the window around the effective date, 2026-04-26. The event
  // appears on 2026-03-25, 32 days ahead, and is still listed 30 days afterwards; one day outside
  // either edge gives an empty list. Day zero already counts as effective, and later days are
  // negative.
  for (const Case& c : {Case{"2026-03-24", 0, 0, ""}, Case{"2026-03-25", 1, 32, "upcoming"},
                        Case{"2026-04-26", 1, 0, "effective"}, Case{"2026-05-26", 1, -30, "effective"},
                        Case{"2026-05-27", 0, 0, ""}}) {
    auto events = ew::_evaluate_carrier_events(c.today);
    // An ASSERT is needed because the checks below index events[0], which must not be touched when
    // the list is empty.
    ASSERT_EQ(static_cast<int>(events.size()), c.active) << c.today;
    if (c.active) {
      EXPECT_EQ(events[0]["carrier"], "USPS");
      EXPECT_EQ(events[0]["days_to_effective"].get<long>(), c.days) << c.today;
      EXPECT_EQ(events[0]["status"], c.status);
    }
  }
  // Twelve days out: critical, snooze 4, and the score of the shipping drag.
  auto ind = ew_no_data();
  ind["carrier_events"] = ew::_evaluate_carrier_events("2026-04-14");
  auto weather = ew::_compute_weather_score(ind);
  // The carrier part of shipping drops from 24 to 6, so shipping goes from 59.0 to 41.0. Those 18
  // points pull the overall score from the neutral 55.7 down to 49.4, which is enough to change
  // the level to cloudy.
  EXPECT_EQ(weather["score"].dump(), "49.4");
  EXPECT_EQ(weather["level"], "cloudy");
  EXPECT_EQ(weather["sub_scores"]["shipping"].dump(), "41.0");
  EXPECT_EQ(weather["indicator_statuses"]["carrier_events"], "orange");
  auto alerts = ew::_generate_alerts(ind, weather);
  ASSERT_EQ(alerts.size(), 1u);
  // The rule id carries the carrier and the effective date, so two events of one carrier on
  // different dates get different ids.
  EXPECT_EQ(alerts[0].rule_id, "ew_carrier_usps_20260426");
  EXPECT_EQ(alerts[0].severity, "critical");
  EXPECT_EQ(alerts[0].snooze_days, 4);
  EXPECT_EQ(alerts[0].action_label, "Review Pricing");
  EXPECT_EQ(alerts[0].action_target, "products");
  EXPECT_EQ(alerts[0].headline, "USPS 8.0% surcharge effective in 12 days");
  // An alert's headline is appended to the level and score. Both values come from the arguments,
  // so the weather and the alerts passed here must stem from the same indicators.
  EXPECT_EQ(ew::_generate_headline(weather, alerts),
            "Cloudy (49.4/100) - Alert: USPS 8.0% surcharge effective in 12 days");
  // More than 14 days out the carrier sub-score is 35.
  ind["carrier_events"] = ew::_evaluate_carrier_events("2026-04-01");
  // At 25 days out the event falls into a milder row than at 12 days, yet the colour stays orange.
  EXPECT_EQ(ew::_compute_weather_score(ind)["indicator_statuses"]["carrier_events"], "orange");
}

TEST_F(EarlyWarningTest, LadderEdges) {
  // Only diesel varies here; the other indicators keep their no-data values, so a change in the
  // shipping sub-score can come from the diesel ladder alone. The change is passed as JSON so that
  // null can stand for an unknown trend.
  auto with_diesel = [](double price, ojson change) {
    auto ind = ew_no_data();
    ind["diesel"] = {{"current", price}, {"pct_change_4w", change}};
    return ew::_compute_weather_score(ind);
  };
  // 0.55 x 75 + 24 + 7.5 = 72.75 for both: the strict "below" and the rise penalty.
  EXPECT_EQ(with_diesel(3.50, nullptr)["sub_scores"]["shipping"].dump(), "72.8");
  // The price of 3.49 lies in a better row than 3.50, but a rise of 9% over four weeks takes it
  // back to 75, so both cases end at 72.8.
  EXPECT_EQ(with_diesel(3.49, 9.0)["sub_scores"]["shipping"].dump(), "72.8");
  // The status stays green in spite of the penalty that the rise puts on the price.
  EXPECT_EQ(with_diesel(3.49, 9.0)["indicator_statuses"]["diesel"], "green");
  // A price equal to a step's limit still belongs to the lower step: 3.50 gives 7.5%, and one cent
  // more gives 8.5%.
  EXPECT_EQ(ew::surcharge_for_diesel(3.50), 7.5);
  EXPECT_EQ(ew::surcharge_for_diesel(3.51), 8.5);
  // An unknown oil price gets the middle score of 50. The comparisons after it fix just the
  // direction: cheaper oil scores higher, and at an equal price the slower rise does.
  EXPECT_EQ(ew::wti_score(std::nullopt, std::nullopt), 50);
  EXPECT_GT(ew::wti_score(55, 0), ew::wti_score(95, 0));
  EXPECT_GT(ew::wti_score(75, 1), ew::wti_score(75, 12));
}

// FRED observations newest first, as the service sends them with sort_order=desc.
testkit::Reply ew_fred_reply(const std::vector<double>& newest_first) {
  ojson obs = ojson::array();
  int day = 28;
  for (double v : newest_first) obs.push_back({{"date", "2026-11-" + std::to_string(day--)}, {"value", std::to_string(v)}});
  obs.push_back({{"date", "2026-10-01"}, {"value", "."}});  // FRED's missing value is dropped
  return testkit::Reply::json(ojson{{"observations", obs}});
}

TEST_F(EarlyWarningTest, EverySourceFailingIsDataUnavailableNeverAllClear) {
  testkit::FakeVendor fred;
  // The two services fail with different codes, 500 and 401, so the headline has to keep them
  // apart instead of reporting one common error.
  fred.on("GET", "/fred/series/observations", testkit::Reply::status_only(500));
  fred.redirect("api.stlouisfed.org");
  testkit::FakeVendor eia;
  eia.on("GET", "/v2/petroleum/pri/gnd/data/", testkit::Reply::status_only(401));
  eia.on("GET", "/v2/petroleum/pri/spt/data/", testkit::Reply::status_only(401));
  eia.redirect("api.eia.gov");
  // The capture has to exist before the call, or the warnings written during the fetch would be
  // missed.
  testkit::LogCapture logs({"tovrane.early_warning"});
  // Passing true skips the stored payload. The later call in this test depends on it, since it
  // uses the same keys without moving the clock and must still see the changed replies.
  auto p = ew::get_business_weather(dir.path(), true, {"fred-secret", "eia-secret"});
  EXPECT_FALSE(p["ok"].get<bool>());
  EXPECT_EQ(p["data_status"], "unavailable");
  const std::string headline = p["headline"];
  // A result of 0 from rfind with start position 0 means that the headline begins with this text.
  EXPECT_EQ(headline.rfind("Data unavailable - ", 0), 0u) << headline;
  EXPECT_NE(headline.find("FRED UMCSENT"), std::string::npos) << headline;
  EXPECT_NE(headline.find("HTTP 500"), std::string::npos) << headline;
  EXPECT_NE(headline.find("EIA diesel, EIA WTI: HTTP 401"), std::string::npos) << headline;
  EXPECT_EQ(headline.find("All clear"), std::string::npos);
  EXPECT_EQ(p["error"], headline);
  EXPECT_TRUE(p["data_sources"]["answered"].empty());
  // Ten FRED series and two EIA routes make twelve rows, one for each figure and not one for each
  // service.
  EXPECT_EQ(p["data_sources"]["failed"].size(), 12u);
  EXPECT_EQ(p["data_sources"]["failed"][0], (ojson{{"source", "FRED UMCSENT"}, {"error", "HTTP 500"}}));
  // The all-clear alert must not be raised from neutral scores that have no data behind them.
  for (const auto& a : p["alerts"]) EXPECT_NE(a["rule_id"], "ew_conditions_clear");
  // Failures are warnings, and no key reaches the log.
  EXPECT_NE(logs.text().find("warning - early_warning: FRED UMCSENT request failed: HTTP 500"), std::string::npos)
      << logs.text();
  // Both test keys contain this word, so one search covers the two of them.
  EXPECT_EQ(logs.text().find("secret"), std::string::npos) << logs.text();

  // One source answering makes the payload partial, with the failures still named.
  fred.on("GET", "/fred/series/observations", [](const testkit::Recorded& r) {
    if (r.params.at("series_id") == "VIXCLS") return ew_fred_reply({16, 16, 16, 16, 16, 16});
    return testkit::Reply::status_only(500);
  });
  auto partial = ew::get_business_weather(dir.path(), true, {"fred-secret", "eia-secret"});
  // One answered series out of twelve figures is enough to turn ok to true, but data_status stays
  // partial and the headline still may not claim clear conditions.
  EXPECT_TRUE(partial["ok"].get<bool>());
  EXPECT_EQ(partial["data_status"], "partial");
  EXPECT_EQ(partial["data_sources"]["answered"], ojson::array({"FRED VIXCLS"}));
  EXPECT_EQ(partial["headline"].get<std::string>().find("All clear"), std::string::npos);
}

TEST_F(EarlyWarningTest, ScriptedVixGivesCriticalThenSpikeAndKeyStaysInTheQueryOnly) {
  testkit::FakeVendor fred;
  fred.on("GET", "/fred/series/observations", [](const testkit::Recorded& r) {
    // The newest value comes first, so 36 is the current level and 25 is the value five
    // observations back: (36 - 25) / 25 = 44%. The same series therefore sets off both the level
    // alert and the spike alert.
    if (r.params.at("series_id") == "VIXCLS") return ew_fred_reply({36, 30, 30, 30, 30, 25});
    return testkit::Reply::json(ojson{{"observations", ojson::array()}});
  });
  fred.redirect("api.stlouisfed.org");
  auto p = ew::get_business_weather(dir.path(), true, {"fred-secret", ""});
  ASSERT_TRUE(p["ok"].get<bool>()) << p.dump();
  // One request per series, ten in all, with no retry or paging on a good reply.
  EXPECT_EQ(fred.count("GET", "/fred/series/observations"), 10u);
  auto reqs = fred.requests();
  EXPECT_EQ(reqs[0].params.at("api_key"), "fred-secret");
  EXPECT_EQ(reqs[0].params.at("sort_order"), "desc");
  EXPECT_EQ(reqs[0].params.at("file_type"), "json");
  ASSERT_EQ(p["alerts"].size(), 2u);
  // The critical level comes before the spike, and the order matters because the payload's
  // headline quotes the first alert.
  EXPECT_EQ(p["alerts"][0]["rule_id"], "ew_vix_critical");
  EXPECT_EQ(p["alerts"][1]["rule_id"], "ew_vix_spike_5d");
  EXPECT_EQ(p["alerts"][1]["headline"], "VIX up 44% in 5 days - sudden fear event");
  EXPECT_EQ(p["alerts"][0]["action_label"], "View Intelligence");
  // Cutting at the first separator leaves out the level and score, so this check doesn't depend on
  // how the empty series are scored.
  EXPECT_EQ(p["headline"].get<std::string>().substr(p["headline"].get<std::string>().find(" - ")),
            " - Alert: VIX at 36.0 - high market fear");
  EXPECT_EQ(p["signals"]["vix"].get<double>(), 36.0);
}

TEST_F(EarlyWarningTest, DieselFromEiaAndFailedSourcesStayNull) {
  testkit::FakeVendor eia;
  ojson rows = ojson::array();
  // Out of order on purpose; the newest week is 4.10 against a 4-week mean of 3.75.
  for (auto [period, value] : std::vector<std::pair<std::string, std::string>>{
           {"2026-12-07", "4.10"}, {"2026-11-30", "3.80"}, {"2026-11-09", "3.60"}, {"2026-11-16", "3.70"},
           {"2026-11-23", "3.90"}, {"2026-11-02", "bad"}})
    rows.push_back({{"period", period}, {"value", value}});
  eia.on("GET", "/v2/petroleum/pri/gnd/data/", testkit::Reply::json(ojson{{"response", {{"data", rows}}}}));
  eia.on("GET", "/v2/petroleum/pri/spt/data/", testkit::Reply::status_only(500));
  eia.redirect("api.eia.gov");
  auto d = ew::_fetch_eia_diesel("k");
  EXPECT_DOUBLE_EQ(d["current"].get<double>(), 4.10);
  // The change works out at about 9.33%. It is compared with a tolerance because the mean is a
  // floating-point result.
  EXPECT_NEAR(d["pct_change_4w"].get<double>(), (4.10 - 3.75) / 3.75 * 100, 1e-9);
  EXPECT_EQ(d["fuel_surcharge_pct"].get<double>(), 10.5);
  EXPECT_EQ(d["surcharge_note"],
            "Based on diesel at $4.10/gal - estimated FedEx/UPS fuel surcharge: 10.5% (effective ~6 days out)");
  auto w = ew::_fetch_eia_wti("k");
  // A refused request ends in a null price and not in an exception or a zero, which the ladders
  // would read as very cheap oil.
  EXPECT_TRUE(w["current"].is_null());
  auto rec = eia.requests("GET", "/v2/petroleum/pri/gnd/data/");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].params.at("facets[product][]"), "EPD2D");
  // The national row only: the route carries regional rows of the same weeks too.
  EXPECT_EQ(rec[0].params.at("facets[duoarea][]"), "NUS");
  // Eight rows leave room for the current week and the four before it even if some rows can't be
  // used.
  EXPECT_EQ(rec[0].params.at("length"), "8");
}

// A source that answers with nothing to read has not answered for its figure: EIA's reply
// without rows, a FRED series without one usable observation.
TEST_F(EarlyWarningTest, AnAnswerWithoutDataCountsAsAFailure) {
  testkit::FakeVendor fred;
  // UNRATE replies with HTTP 200 and a single missing value, while the other nine series get
  // fourteen equal readings. A success status alone must not count as an answer.
  fred.on("GET", "/fred/series/observations", [](const testkit::Recorded& r) {
    if (r.params.at("series_id") == "UNRATE")
      return testkit::Reply::json(ojson{{"observations", ojson::array({{{"date", "2026-11-01"}, {"value", "."}}})}});
    return ew_fred_reply({16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16});
  });
  fred.redirect("api.stlouisfed.org");
  testkit::FakeVendor eia;
  const auto empty = testkit::Reply::json(ojson{{"response", {{"data", ojson::array()}}}});
  eia.on("GET", "/v2/petroleum/pri/gnd/data/", empty);
  eia.on("GET", "/v2/petroleum/pri/spt/data/", empty);
  eia.redirect("api.eia.gov");
  auto p = ew::get_business_weather(dir.path(), true, {"fred-secret", "eia-secret"});
  EXPECT_TRUE(p["ok"].get<bool>());
  EXPECT_EQ(p["data_status"], "partial");
  const auto& answered = p["data_sources"]["answered"];
  // Absence is checked by name first, so that a failing run tells which source was wrongly
  // counted; the size check then rules out other gaps.
  for (const char* gone : {"EIA diesel", "EIA WTI", "FRED UNRATE"})
    EXPECT_EQ(std::find(answered.begin(), answered.end(), ojson(gone)), answered.end()) << gone;
  EXPECT_EQ(answered.size(), 9u) << answered.dump();
  // Failed rows follow a fixed order, the FRED series before the two EIA figures, and the array
  // comparison relies on it.
  EXPECT_EQ(p["data_sources"]["failed"], (ojson::array({{{"source", "FRED UNRATE"}, {"error", "no observations"}},
                                                        {{"source", "EIA diesel"}, {"error", "no data rows"}},
                                                        {{"source", "EIA WTI"}, {"error", "no data rows"}}})));
  EXPECT_TRUE(p["signals"]["diesel_per_gal"].is_null());
  EXPECT_TRUE(p["signals"]["wti_bbl"].is_null());
  // Only EIA, answering empty: nothing answered at all.
  auto only_eia = ew::get_business_weather(dir.path(), true, {"", "eia-secret"});
  EXPECT_EQ(only_eia["data_status"], "unavailable");
  EXPECT_FALSE(only_eia["ok"].get<bool>());
  // Different errors are separated by a semicolon, while sources that share one error are joined
  // by commas in front of it.
  EXPECT_EQ(only_eia["headline"], "Data unavailable - FRED: key not set; EIA diesel, EIA WTI: no data rows");
}

TEST_F(EarlyWarningTest, BriefingIsByteExact) {
  auto p = ew::get_business_weather(dir.path(), false, {});
  // A fixed text replaces the run's own time so that the closing line can be compared exactly.
  p["last_updated"] = "2026-12-14T12:00:00+00:00";
  // No source answered (no keys): the ladders' neutral rows are not printed as a score.
  const std::string expected =
      "TOVRANE MORNING BRIEFING - Monday, December 14, 2026\n"
      "Business Weather: no score - no source answered\n"
      "Sources answered: none\n"
      "Sources failed: FRED, EIA: key not set\n"
      "\n"
      "--- SHIPPING CONDITIONS ---\n"
      "Diesel:            N/A\n"
      "WTI Crude:         N/A\n"
      "Fuel Surcharge:    N/A (est. FedEx/UPS, 6-day advance)\n"
      "Shipping Score:    N/A\n"
      "\n"
      "--- ECONOMIC CONDITIONS ---\n"
      "VIX (Fear Index):  N/A\n"
      "Consumer Sentiment (UMCSENT): N/A\n"
      "CPI YoY:           N/A\n"
      "Yield Curve (T10Y-2Y): N/A\n"
      "Initial Jobless Claims: N/A\n"
      "Unemployment:      N/A\n"
      "Economic Score:    N/A\n"
      "\n"
      "--- DEMAND SIGNALS ---\n"
      "Home Furnishings (YoY): N/A\n"
      "Housing Starts:    N/A\n"
      "CC Delinquency:    N/A\n"
      "POD/Demand Score:  N/A\n"
      "\n"
      "--- CARRIER ALERTS ---\n"
      "  No active carrier rate events.\n"
      "\n"
      "--- ACTIVE WARNINGS ---\n"
      "  No active warnings.\n"
      "\n"
      "--- RECOMMENDATION ---\n"
      "Data unavailable - FRED, EIA: key not set\n"
      "\n"
      "Updated: 2026-12-14T12:00:00+00:00 UTC\n"
      "Cached: False";
  EXPECT_EQ(ew::format_morning_briefing(p), expected);

  // A scripted payload with a live source: carrier event, warning lines with the arrow,
  // claims with separators, and the score with its sub-scores.
  ojson s = p;
  // The copy still carries the neutral scores and the failed list of a run without keys. Setting
  // the status to live is what lets the formatter print the score and leave out the source lines.
  s["data_status"] = "live";
  s["signals"]["jobless_claims"] = 231000.0;
  s["signals"]["diesel_per_gal"] = 3.8;
  // One decimal is printed, and 2.25 is exact in binary, so the tie goes to the even digit and the
  // text shows 2.2.
  s["signals"]["diesel_4w_pct_change"] = 2.25;
  s["signals"]["carrier_events"] = ojson::array({{{"carrier", "USPS"}, {"type", "surcharge"}, {"pct", 8.0},
                                                  {"days_to_effective", 12}, {"note", "USPS note"}}});
  // The info alert comes first so that the test can show it is passed over: the critical one must
  // follow the section title directly.
  s["alerts"] = ojson::array({{{"severity", "info"}, {"headline", "skip"}, {"recommendation", "x"}},
                              {{"severity", "critical"}, {"headline", "H"}, {"recommendation", "R"}}});
  const auto text = ew::format_morning_briefing(s);
  EXPECT_NE(text.find("Diesel:            $3.80/gal (2.2% vs 4-wk avg)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Initial Jobless Claims: 231,000\n"), std::string::npos);
  EXPECT_NE(text.find("  USPS +8.0% surcharge (effective in 12d) - USPS note\n"), std::string::npos);
  EXPECT_NE(text.find("--- ACTIVE WARNINGS ---\n  [CRITICAL] H\n         \u2192 R\n\n"), std::string::npos);
  EXPECT_NE(text.find("Business Weather: \u26c5 Partly Cloudy  |  Score: 55.7/100\n\n--- SHIPPING"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Shipping Score:    59/100\n"), std::string::npos);

  // Part of the sources answered: the score, and which answered and which failed.
  ojson partial = s;
  partial["data_status"] = "partial";
  partial["data_sources"]["answered"] = ojson::array({"FRED VIXCLS"});
  partial["data_sources"]["failed"] = ojson::array(
      {{{"source", "EIA diesel"}, {"error", "no data rows"}}, {{"source", "EIA WTI"}, {"error", "no data rows"}}});
  const auto ptext = ew::format_morning_briefing(partial);
  EXPECT_NE(ptext.find("Score: 55.7/100\nSources answered: FRED VIXCLS\n"
                       "Sources failed: EIA diesel, EIA WTI: no data rows\n"),
            std::string::npos)
      << ptext;

  // A failed computation renders with N/A everywhere, no score, and its failure.
  ojson failed = {{"ok", false},
                  {"score", 50},
                  {"level_label", "Unknown"},
                  {"level_icon", "?"},
                  {"headline", "Business Weather unavailable - check API keys"},
                  {"signals", ojson::object()},
                  {"sub_scores", ojson::object()},
                  {"alerts", ojson::array()},
                  {"error", "disk full"}};
  const auto ftext = ew::format_morning_briefing(failed);
  EXPECT_EQ(ftext.find("/100"), std::string::npos) << ftext;
  EXPECT_NE(ftext.find("Sources failed: disk full\n"), std::string::npos) << ftext;
  EXPECT_NE(ftext.find("Shipping Score:    N/A\n"), std::string::npos);
  EXPECT_NE(ftext.find("--- RECOMMENDATION ---\nBusiness Weather unavailable - check API keys\n"), std::string::npos);
  EXPECT_NE(ftext.find("Updated: unknown UTC"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::intelligence::test
