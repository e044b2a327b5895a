// The signal records, their dictionary form, the builders and the structural validation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/fake_clock.h"
#include "trends/trend_signals.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;
using testkit::ScopedFakeClock;

// Exercises trend signals from building to stored form and back, with helper rules pinned by exact
// values. A topic becomes a slug, the slug feeds the id, and the builder fills in scores, hints
// and an observation time that a fake clock can fix. Signals and provider statuses then go into a
// batch, which is summarised, turned into ordered JSON and checked for structure. The last test
// covers the order in which configuration values are chosen.
std::chrono::system_clock::time_point at(long long epoch) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(epoch));
}

TEST(SignalModel, IdentityFollowsTheSlugRule) {
  EXPECT_EQ(_slugify("Sunset Over the Lake!"), "sunset-over-the-lake");
  // Pins the exact id for these four parts in this order, so a change to the hash or to how the
  // parts are joined shows up here.
  EXPECT_EQ(_stable_id({"reddit", "community_buzz", "sunset-over-the-lake", "US"}), "f258aa42c99cd1e0");
  EXPECT_EQ(_slugify("!!!"), "unknown");
  // The accented letters and the double hyphen each shrink to a single hyphen, and the outer
  // spaces leave none at the ends.
  EXPECT_EQ(_slugify("  Café--Crème  "), "caf-cr-me");  // accented letters separate, never transliterate

  // Both topics slug to "unknown", and the ids come out equal because they rest on the slug and
  // not on the topic as typed. The region is part of the id, so GB differs below.
  auto a = _signal({.provider = "p", .signal_type = "t", .topic = "???", .region = "US"});
  auto b = _signal({.provider = "p", .signal_type = "t", .topic = "!!", .region = "US"});
  EXPECT_EQ(a.topic_slug, "unknown");
  EXPECT_EQ(a.signal_id, b.signal_id);
  auto other_region = _signal({.provider = "p", .signal_type = "t", .topic = "???", .region = "GB"});
  EXPECT_NE(a.signal_id, other_region.signal_id);
}

TEST(SignalModel, KeywordListMergesTrimsAndCuts) {
  // Duplicates are matched after trimming and without regard to case, and the first spelling
  // stays. The subject joins after the given keywords, so "Wall Art" gives way to the earlier
  // "wall art".
  EXPECT_EQ(_keyword_list("Wall Art", {" wall art ", "", "  ", "Mugs", "MUGS", "decor"}),
            (std::vector<std::string>{"wall art", "Mugs", "decor"}));
  EXPECT_EQ(_keyword_list("subject", {}), std::vector<std::string>{"subject"});
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("k" + std::to_string(i));
  // The 25 keywords plus the subject make 26 entries. The cut to 20 keeps k0 to k19.
  auto cut = _keyword_list("the subject", many);
  ASSERT_EQ(cut.size(), 20u);
  EXPECT_EQ(cut.back(), "k19");  // the subject, last, is the first to go
}

TEST(SignalModel, NormalizeCountAndClamps) {
  EXPECT_EQ(_normalize_count(0), 0.0);
  EXPECT_EQ(_normalize_count(-5), 0.0);
  // The expected values fit sqrt(n) / (sqrt(n) + sqrt(100)): 10 / 20 for 100 and 20 / 30 for 400.
  // A count equal to the second argument gives 0.5, whatever the exponent.
  EXPECT_DOUBLE_EQ(_normalize_count(100), 0.5);
  EXPECT_NEAR(_normalize_count(400), 2.0 / 3.0, 1e-12);
  EXPECT_DOUBLE_EQ(_normalize_count(20000, 20000, 0.55), 0.5);
  // Numeric text is parsed. Text that is no number, or a value of another type, yields the
  // caller's fallback instead of throwing.
  EXPECT_EQ(_safe_float(json("2.5")), 2.5);
  EXPECT_EQ(_safe_float(json("high"), 0.5), 0.5);
  EXPECT_EQ(_safe_float(json::array(), 7.0), 7.0);
  auto s = _signal({.provider = "p", .signal_type = "t", .topic = "x", .region = "US", .normalized_score = 1.7,
                    .confidence = -1});
  EXPECT_EQ(s.metrics.normalized_score, 1.0);
  EXPECT_EQ(s.metrics.confidence, 0.0);
}

TEST(SignalModel, HintsAreInferredFromTheTopic) {
  // The two hints are chosen independently. "Mountains" matches nothing and shows both fallbacks,
  // general_merch and artist-story.
  struct Case {
    const char* topic;
    const char* product;
    const char* social;
  } cases[] = {
      {"Poster for a birthday", "wall_art", "occasion-led"},
      {"Cupcakes", "drinkware", "artist-story"},  // substrings match inside words
      {"iPhone case trend", "phone_case", "trend-led"},
      {"Hoodie for the living room", "apparel", "lifestyle-context"},
      {"Mountains", "general_merch", "artist-story"},
  };
  for (const auto& c : cases) {
    auto s = _signal({.provider = "p", .signal_type = "t", .topic = c.topic, .region = "US"});
    EXPECT_EQ(s.qualifiers.product_type_hint, c.product) << c.topic;
    EXPECT_EQ(s.qualifiers.social_angle_hint, c.social) << c.topic;
    // No title was given, so the builder takes the topic.
    EXPECT_EQ(s.title, c.topic);
  }
}

TEST(SignalModel, DictionaryFormKeepsFieldOrderAndNulls) {
  ScopedFakeClock clock;
  // The clock must be set before the signal is built, because the builder stamps observed_at.
  clock->set(at(1772357400));  // 2026-03-01T09:30:00Z
  auto s = _signal({.provider = "youtube", .signal_type = "video_momentum", .topic = "Ocean Wave", .region = "US",
                    .normalized_score = 0.4, .confidence = 0.75, .raw_value = 10.0});
  EXPECT_EQ(s.observed_at, "2026-03-01T09:30:00+00:00");
  auto d = s.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Needs a JSON type that keeps insertion order; a sorted one would put "availability" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"signal_id", "provider", "signal_type", "topic", "topic_slug", "keywords",
                                            "region", "observed_at", "metrics", "availability", "timeframe",
                                            "source_url", "title", "description", "qualifiers", "raw"}));
  // Unset optional values are written as null, not left out, so the key counts below stay fixed.
  EXPECT_TRUE(d["metrics"]["delta_7d"].is_null());
  EXPECT_TRUE(d["raw"].is_null());
  EXPECT_EQ(d["availability"]["status"], "ok");
  EXPECT_EQ(d["metrics"].size(), 9u);
  EXPECT_EQ(d["qualifiers"].size(), 6u);
  // A stored signal comes back as it was.
  EXPECT_EQ(signal_from_dict(d).to_dict(), d);
}

TEST(SignalModel, SummaryOfABatch) {
  SignalBatch empty("s", {"s"});
  empty.add_status({"youtube", "partial", "nothing", 0});
  empty.add_status({"etsy", "error", "down", 0});
  auto sum = empty.summary();
  EXPECT_EQ(sum["signal_count"], 0);
  // A partial provider counts as active even with zero signals, while one in error does not.
  EXPECT_EQ(sum["active_providers"], ojson({"youtube"}));
  EXPECT_TRUE(sum["top_topics"].empty());
  EXPECT_EQ(sum["mean_score"], 0.0);
  EXPECT_TRUE(validate_signal_batch_structure(empty.to_dict()).first);

  SignalBatch b("s", {"s"});
  b.add_status({"z", "unavailable", "missing key", 0});
  EXPECT_TRUE(b.summary()["active_providers"].empty());
  // Scores add up per topic: a = 0.2 + 0.2 = 0.4, c = 0.4, b = 0.3. The mean is taken over
  // signals, not topics: 1.1 / 4 = 0.275.
  for (auto [topic, score] : std::vector<std::pair<const char*, double>>{{"a", 0.2}, {"b", 0.3}, {"a", 0.2}, {"c", 0.4}})
    b.add_signal(_signal({.provider = "p", .signal_type = "t", .topic = topic, .region = "US",
                          .normalized_score = score}));
  auto s2 = b.summary();
  EXPECT_EQ(s2["top_topics"], ojson({"a", "c", "b"}));  // 0.4 ties 0.4: first seen wins
  EXPECT_EQ(s2["mean_score"], 0.275);
  auto text = b.to_json();
  EXPECT_NE(text.find("\n  \"schema_version\": \"1.1.0\""), std::string::npos);
}

TEST(SignalModel, ValidationTexts) {
  auto [ok, errors] = validate_signal_batch_structure(json::object());
  EXPECT_FALSE(ok);
  ASSERT_EQ(errors.size(), 7u);
  EXPECT_EQ(errors[0], "missing top-level key: schema_version");
  EXPECT_EQ(errors[6], "missing top-level key: provider_status");

  SignalBatch b("s", {});
  // The four signals are identical and share one id, yet the batch keeps them all, so index 3
  // exists.
  for (int i = 0; i < 4; ++i) b.add_signal(_signal({.provider = "p", .signal_type = "t", .topic = "x", .region = "US"}));
  auto d = b.to_dict();
  d["signals"][3].erase("metrics");
  d["signals"][3].erase("region");
  auto [ok2, errs2] = validate_signal_batch_structure(d);
  EXPECT_FALSE(ok2);
  // Errors follow the record's field order, not the order of the erasures above.
  EXPECT_EQ(errs2, (std::vector<std::string>{"signal[3] missing key: region", "signal[3] missing key: metrics"}));

  // With the seven keys present, just the two wrong types are reported. Empty strings and an empty
  // keyword list pass.
  json bad = {{"schema_version", "1"}, {"generated_at", ""}, {"subject", ""}, {"keywords", json::array()},
              {"region", "US"}, {"signals", "x"}, {"provider_status", 1}};
  EXPECT_EQ(validate_signal_batch_structure(bad).second,
            (std::vector<std::string>{"signals must be a list", "provider_status must be a list"}));
}

TEST(SignalModel, ConfigFromDictTakesFirstNonEmpty) {
  auto env = shared::SettingsView::on_base(std::make_shared<shared::SettingsMap>(shared::SettingsMap{
      {"YOUTUBE_DATA_API_KEY", "yt2"}, {"SHOPIFY_ADMIN_TOKEN", "admin"}, {"TMDB_BEARER_TOKEN", "bearer"}}));
  // Zero, null and "" count as not given: the limit becomes 12, the region US, and the TMDB key
  // comes from the bearer token in the settings.
  auto c = SignalConfig::from_dict({{"limit_per_provider", 0}, {"artwork_type", "painting"}, {"region", nullptr},
                                    {"tmdb_api_key", ""}},
                                   env);
  EXPECT_EQ(c.region, "US");
  EXPECT_EQ(c.limit_per_provider, 12);
  EXPECT_EQ(c.youtube_api_key, "yt2");
  EXPECT_EQ(c.shopify_access_token, "admin");
  EXPECT_EQ(c.tmdb_api_key, "bearer");
  EXPECT_EQ(c.reddit_artwork_type, "painting");
  EXPECT_EQ(SignalConfig::from_dict({{"limit_per_provider", "5"}}, env).limit_per_provider, 5);
  // Text that is no number is an error and does not fall back to 12 as zero does.
  EXPECT_THROW(SignalConfig::from_dict({{"limit_per_provider", "many"}}, env), std::invalid_argument);
  // Upper-case credential keys of the control-panel settings play no part.
  EXPECT_EQ(SignalConfig::from_dict({{"YOUTUBE_API_KEY", "x"}}, env).youtube_api_key, "yt2");
}

}  // namespace
}  // namespace tovrane::trends
