// Building the personalised feed: mixing, discovery selection, sections, meta, enrichment.
#include <gtest/gtest.h>

#include "fakes/fake_llm.h"
#include "intel_test_util.h"
#include "kit/log_capture.h"
#include "shared/zentak.h"

namespace tovrane::intelligence {
namespace {

using test::hours_ago;
using test::IntelTest;

// Shared helpers that build signals of known order and reduce a feed to a string of P and D, so
// that the mixing can be compared at a glance.
class FeedTest : public IntelTest {
 protected:
  // n personalised signals (scores descending) and m discovery candidates, each candidate
  // in its own category unless one category is given.
  static std::vector<ojson> batch(int n, int m, const std::string& one_category = "") {
    std::vector<ojson> out;
    for (int i = 0; i < n; ++i) {
      ojson s = normalize_signal({{"id", "p" + std::to_string(i)}, {"categories", {"music"}}, {"published_at", hours_ago(1)}});
      // Personalised scores fall by 0.001 from 0.9 and candidates start at 0.5, so with the sizes
      // used here each personalised signal outranks each candidate, and the ids follow the score
      // order.
      s["final_score"] = 0.9 - i * 0.001;
      out.push_back(s);
    }
    for (int i = 0; i < m; ++i) {
      // Without a given category the index runs into CATEGORIES(), so m must not exceed the size
      // of that table.
      std::string cat = one_category.empty() ? CATEGORIES()[i].first : one_category;
      ojson s = normalize_signal({{"id", "d" + std::to_string(i)}, {"categories", {cat}}, {"raw_score", 0.7}});
      s["is_discovery"] = true;
      s["final_score"] = 0.5 - i * 0.01;
      out.push_back(s);
    }
    return out;
  }
  static std::string pattern(const ojson& feed) {
    std::string out;
    for (const auto& c : feed["feed"]) out += c["card_type"] == "discovery" ? 'D' : 'P';
    return out;
  }
};

TEST_F(FeedTest, SixtyPersonalisedAndTenCandidates) {
  auto p = profile();
  auto feed = build_feed(batch(60, 10), p);
  std::string expected;
  // A discovery card follows each run of five personalised ones. Eight such blocks fill 48 of the
  // 50 places and two personalised cards take the rest, giving 42 and 8, so some of the ten
  // candidates find no place.
  for (int i = 0; i < 8; ++i) expected += "PPPPPD";
  expected += "PP";
  EXPECT_EQ(pattern(feed), expected);
  EXPECT_EQ(feed["meta"]["total_signals"], 50);
  EXPECT_EQ(feed["meta"]["personalized_count"], 42);
  EXPECT_EQ(feed["meta"]["discovery_count"], 8);
  EXPECT_EQ(feed["meta"]["sources_active"], 41);
  EXPECT_EQ(feed["meta"]["generated_at"], "2026-12-14T12:00:00.000000+00:00");
  // Position 40 is the last personalised card of the seventh block: six full blocks hold 30 of
  // them, and four more come before it, hence p34.
  EXPECT_EQ(feed["feed"][40]["id"], "p34");
  EXPECT_EQ(feed["feed"][41]["card_type"], "discovery");
  EXPECT_EQ(feed["sections"]["discovery"].size(), 8u);
  // Each personalised signal is one hour old and lands in today; the discovery cards are kept in
  // their own section, so the two add up to 50.
  EXPECT_EQ(feed["sections"]["today"].size(), 42u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : feed["sections"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"today", "this_week", "upcoming", "discovery"}));
  // The discovery ids are marked seen in memory only.
  EXPECT_EQ(p.data()["discovery"]["seen_signal_ids"].size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(p.path()));
}

TEST_F(FeedTest, MixesByCase) {
  struct Case {
    const char* name;
    int personal, candidates;
    double ratio;
    bool discovery_on;
    std::string one_category;
    std::string pattern;
    int max_size = MAX_FEED_SIZE;
  };
  // The number wanted is the ratio times all signals: ten candidates alone give 10 x 0.2 = 2
  // cards. Three personalised cards don't complete a run of five, so both discoveries trail behind
  // them. In the single-category row 20 x 0.2 = 4 are wanted, but two from one category are the
  // limit. The last row fits two whole blocks into 12 places.
  const std::vector<Case> cases = {
      {"discovery off", 60, 10, 0.2, false, "", std::string(50, 'P')},
      {"only candidates", 0, 10, 0.2, true, "", "DD"},
      {"three and two", 3, 2, 0.4, true, "", "PPPDD"},
      {"one category: two of four wanted", 16, 4, 0.2, true, "music", std::string(5, 'P') + "D" + std::string(5, 'P') + "D" + std::string(6, 'P')},
      {"smaller feed", 20, 5, 0.2, true, "", "PPPPPDPPPPPD", 12},
  };
  for (const auto& c : cases) {
    auto p = profile();
    p.data()["discovery"]["ratio"] = c.ratio;
    p.data()["discovery"]["enabled"] = c.discovery_on;
    FeedOptions opts;
    opts.max_size = c.max_size;
    auto feed = build_feed(batch(c.personal, c.candidates, c.one_category), p, opts);
    EXPECT_EQ(pattern(feed), c.pattern) << c.name;
    EXPECT_EQ(feed["meta"]["total_signals"], c.pattern.size()) << c.name;
  }
}

TEST_F(FeedTest, DiscoveryPrefersUnseenAndFramesCards) {
  auto p = profile();
  p.data()["artist"]["styles"] = {"retro"};
  p.data()["artist"]["products"] = {"phone_cases"};
  auto signals = batch(10, 4);
  // The candidates come after the ten personalised signals, so index 10 is d0. Each of the four is
  // set up for a different framing text.
  signals[10]["tags"] = {"calm", "Retro Posters"};                    // d0: tag matches a style
  signals[11]["tags"] = {"Phone Cases 2027"};                         // d1: product with blanks
  signals[12]["relevance_hint"] = "Gallery walls are back.";          // d2: the hint
  signals[13]["raw_score"] = 0.734;                                   // d3: the plain text
  // Marking all four as seen leaves no unseen candidate, which forces the fallback to the whole
  // pool.
  for (int i = 0; i < 4; ++i) p.data()["discovery"]["seen_signal_ids"].push_back("d" + std::to_string(i));
  p.data()["discovery"]["ratio"] = 0.4;  // 14 * 0.4 -> 5, capped by the 4 candidates
  auto feed = build_feed(signals, p);
  auto disc = feed["sections"]["discovery"];
  ASSERT_EQ(disc.size(), 4u) << "too few unseen: every candidate is in the pool";
  // The first tag matches nothing, so the second is quoted, in its own spelling although the style
  // is stored in lower case.
  EXPECT_EQ(disc[0]["discovery_framing"],
            "You might not expect this, but: Retro Posters is showing up in the Nature & Botanical space - and it "
            "lines up with your aesthetic.");
  // The stored product has an underscore and the tag a blank, so the underscore has to be treated
  // as a blank for the two to match.
  EXPECT_EQ(disc[1]["discovery_framing"],
            "You might not expect this, but: Phone Cases 2027 is showing up in the Wildlife & Birds space - and it "
            "lines up with your aesthetic.");
  EXPECT_EQ(disc[2]["discovery_framing"], "You might not expect this, but: Gallery walls are back.");
  // With neither a matching tag nor a hint, the text uses the category label and the raw score of
  // 0.734 as a whole percentage.
  EXPECT_EQ(disc[3]["discovery_framing"],
            "You might not expect this, but: Space & Astronomy is trending strongly right now (confidence: 73%) and it "
            "could cross into your market.");

  // With enough unseen candidates, seen ones are passed over even when they score higher.
  auto q = profile();
  q.data()["discovery"]["seen_signal_ids"] = {"d0"};
  auto more = build_feed(batch(8, 4), q);  // 12 * 0.2 -> 2 wanted, 3 unseen
  ASSERT_EQ(more["sections"]["discovery"].size(), 2u);
  // d0 has the highest score of the candidates but was seen before. Three unseen ones cover the
  // two places, so d1 and d2 are chosen.
  EXPECT_EQ(more["sections"]["discovery"][0]["id"], "d1");
  EXPECT_EQ(more["sections"]["discovery"][1]["id"], "d2");
}

TEST_F(FeedTest, Sections) {
  struct Case {
    std::string published, event_date, section;
    // A value of -1 means that the card must carry no days_until field at all.
    int days_until = -1;
  };
  // Exactly 24 hours still counts as today. A time that is not text of a date with an offset falls
  // into this_week, as does one ten days old. An event within 30 days takes precedence over the
  // publishing time, and the days are rounded down: from noon on December 14, an event 3 days and
  // 11 hours away gives 3, and one an hour short of 30 days gives 29.
  const std::vector<Case> cases = {
      {hours_ago(2), "", "today"},
      {hours_ago(24), "", "today"},
      {hours_ago(30), "", "this_week"},
      {hours_ago(240), "", "this_week"},
      {"2026-12-14T11:00:00", "", "this_week"},  // no offset
      {"soon", "", "this_week"},
      {hours_ago(2), "2026-12-17T23:00:00Z", "upcoming", 3},
      {hours_ago(2), "2027-01-13T11:00:00+00:00", "upcoming", 29},
      {hours_ago(2), "2027-01-23T12:00:00Z", "today"},  // more than 30 days ahead
      {hours_ago(2), "2026-12-10T12:00:00Z", "today"},  // past
      {hours_ago(2), "2026-12-20", "today"},            // no offset
  };
  for (const auto& c : cases) {
    auto p = profile();
    ojson s = {{"id", "x"}, {"published_at", c.published}, {"final_score", 0.5}};
    if (!c.event_date.empty()) s["event_date"] = c.event_date;
    // The signal goes in without normalising, so the builder also has to cope with one that has
    // just an id, a time and a score.
    auto feed = build_feed({s}, p);
    const auto& card = feed["feed"][0];
    EXPECT_EQ(card["section"], c.section) << c.published << " " << c.event_date;
    if (c.days_until >= 0) {
      EXPECT_EQ(card["days_until"], c.days_until) << c.event_date;
    } else {
      EXPECT_FALSE(card.contains("days_until"));
    }
    EXPECT_EQ(feed["sections"][c.section.c_str()].size(), 1u);
  }
}

TEST_F(FeedTest, CompletenessFromTheThreeQuestionForm) {
  auto p = profile();
  // The expected values read as ninths: 1/9 is 0.11, 5/9 after the form is 0.56, and 6/9 after
  // five pieces of feedback is 0.67. An empty signal list still yields the meta block.
  EXPECT_EQ(build_feed({}, p)["meta"]["profile_completeness"], 0.11) << "only the default cadence";
  complete_onboarding(p, {{"art_types", {"photography"}}, {"products", {"poster"}}, {"markets", {"us"}}});
  EXPECT_EQ(build_feed({}, p)["meta"]["profile_completeness"], 0.56);
  for (int i = 0; i < 5; ++i) p.record_feedback("s", "up");
  EXPECT_EQ(build_feed({}, p)["meta"]["profile_completeness"], 0.67);
}

TEST_F(FeedTest, FeedSettings) {
  auto p = profile();
  p.set_source("TMDb", false);
  auto view = get_feed_settings(p);
  EXPECT_EQ(view["categories"].size(), 38u);
  ASSERT_EQ(view["sources"].size(), 41u);
  // A source that is switched off stays in the list at its place with enabled set to false, so the
  // count remains 41.
  EXPECT_EQ(view["sources"][14], ojson({{"id", "TMDb"},
                                        {"label", "TMDb (The Movie Database)"},
                                        {"enabled", false},
                                        {"categories", {"film_tv"}},
                                        {"api_required", true}}));
  EXPECT_EQ(view["discovery"], ojson({{"enabled", true}, {"ratio", 0.2}}));
  EXPECT_EQ(view["update_cadence"], "weekly");
  EXPECT_EQ(view["feedback_summary"]["total_feedback_events"], 0);
}

// Adds a fake model to the feed fixture. The model member is initialised before the constructor
// body runs, so the shared client is reset with the fake already in place.
class EnrichTest : public FeedTest {
 protected:
  EnrichTest() { shared::llm().reset(); }
  FeedOptions options() {
    FeedOptions o;
    o.enrich_with_ai = true;
    // The key in the overlay has to equal the one the fake was created with below, as the request
    // is expected to carry it.
    o.llm_settings = shared::SettingsView::with_overlay(testkit::llm_test_settings({{"ANTHROPIC_API_KEY", "ak-account"}}));
    return o;
  }
  std::unique_ptr<testkit::FakeLlmVendor> model = testkit::FakeLlmVendor::anthropic("ak-account");
};

TEST_F(EnrichTest, HintsArePairedInOrderWithTheAccountsKey) {
  auto p = profile();
  p.data()["artist"]["art_types"] = {"photography", "painting"};
  p.data()["artist"]["subjects"] = {"nature"};
  p.data()["artist"]["products"] = {"poster"};
  auto signals = batch(3, 0);
  signals[0]["tags"] = {"moth", "night"};
  // A signal that already has a hint is left out of the request, so the model sees two signals and
  // not three.
  signals[1]["relevance_hint"] = "Already has one.";
  // Replies are matched by position among the signals sent, so the second one belongs to the third
  // card. It has no action_hint, which must end up as empty text.
  model->answer(R"([{"relevance_hint": "Moths sell.", "action_hint": "Draw a moth."}, {"relevance_hint": "Second."}])");
  auto feed = build_feed(signals, p, options());
  ASSERT_EQ(model->call_count(), 1u);
  auto body = model->calls()[0].json();
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["model"], shared::tier_model("anthropic", "fast"));
  EXPECT_EQ(model->calls()[0].header("x-api-key"), "ak-account");
  // The message content may be plain text or a list of blocks, and the prompt is read from either
  // form.
  const std::string prompt = body["messages"][0]["content"].is_string()
                                 ? body["messages"][0]["content"].get<std::string>()
                                 : body["messages"][0]["content"][0]["text"].get<std::string>();
  // The numbering restarts over the signals sent, so [1] is the third signal here. The profile has
  // no styles, which leaves two blanks before the word style.
  EXPECT_EQ(prompt,
            "You are writing micro-copy for an art intelligence dashboard used by a photography, painting who makes "
            "nature work in a  style and sells primarily poster.\n\n"
            "For each signal below, write TWO things in JSON:\n"
            "1. \"relevance_hint\": ONE sentence (max 15 words) explaining why this trend matters for THIS specific "
            "artist.\n"
            "2. \"action_hint\": ONE actionable suggestion (max 10 words) they could act on.\n\n"
            "Be specific to their profile. Don't be generic. Don't start with \"I\" or \"This\".\n\n"
            "Signals:\n"
            "[0] SOURCE: unknown | TITLE: Untitled signal | TAGS: moth, night\n"
            "[1] SOURCE: unknown | TITLE: Untitled signal | TAGS: \n\n"
            "Return a JSON array with one object per signal, in the same order:\n"
            "[{\"relevance_hint\": \"...\", \"action_hint\": \"...\"}, ...]");
  const auto& cards = feed["feed"];
  EXPECT_EQ(cards[0]["relevance_hint"], "Moths sell.");
  EXPECT_EQ(cards[0]["action_hint"], "Draw a moth.");
  EXPECT_EQ(cards[1]["relevance_hint"], "Already has one.");
  EXPECT_FALSE(cards[1].contains("action_hint"));
  EXPECT_EQ(cards[2]["relevance_hint"], "Second.");
  EXPECT_EQ(cards[2]["action_hint"], "");
}

TEST_F(EnrichTest, FailuresKeepEveryCard) {
  testkit::LogCapture logs({"tovrane.intelligence.dashboard"});
  auto p = profile();
  p.data()["discovery"]["ratio"] = 0.5;
  // The second item can't be read as an object. Processing stops there: the first hint is kept,
  // and the third card keeps its empty one although the reply had text for it.
  model->answer(R"([{"relevance_hint": "First."}, "not an object", {"relevance_hint": "Third."}])");
  auto feed = build_feed(batch(3, 1), p, options());
  ASSERT_EQ(feed["feed"].size(), 4u);
  EXPECT_EQ(feed["feed"][0]["relevance_hint"], "First.");
  EXPECT_EQ(feed["feed"][2]["relevance_hint"], "");
  EXPECT_EQ(logs.count("warning - AI enrichment failed: "), 1u);

  // When the request itself fails, the feed comes back without new hints but with all its cards.
  // The log count is cumulative, hence 2.
  model->script({model->error_reply(500, "down")});
  auto again = build_feed(batch(3, 0), p, options());
  EXPECT_EQ(again["feed"].size(), 3u);
  EXPECT_EQ(logs.count("AI enrichment failed"), 2u);

  // Without settings the step does not run.
  model->answer("[]");
  size_t before = model->call_count();
  FeedOptions no_client;
  // The flag alone is not enough: without llm_settings no request may go out, which the unchanged
  // call count shows.
  no_client.enrich_with_ai = true;
  build_feed(batch(3, 0), p, no_client);
  EXPECT_EQ(model->call_count(), before);
}

}  // namespace
}  // namespace tovrane::intelligence
