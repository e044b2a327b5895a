// The Discord embed and webhook posts, against a fake Discord that checks the wire format.
#include "worker/announce/discord_webhook.h"

#include <gtest/gtest.h>

#include "worker/worker_test_util.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"

namespace announce = tovrane::worker::announce;
using json = nlohmann::json;
using tovrane::testkit::LogCapture;
using tovrane::testkit::FakeVendor;
using tovrane::testkit::Reply;

namespace {

// The path of this address is the route the tests register on the fake, so the two must change
// together. Its last segment mixes capitals, an underscore and a hyphen, which the address check
// has to accept.
const char* kHook = "https://discord.com/api/webhooks/1234567890/tok_EN-abc";

// Builds the same drop on each call, so a test can post it and format it again for comparison.
// "wall-art" is lower case on purpose: the embed must show it as "Wall-Art".
json drop_result() {
  return {{"title", "Blue Hour"},
          {"description", "Dusk over water"},
          {"thumbnail_url", "https://cdn.example/thumb.jpg"},
          {"expected", 3},
          {"created_templates", {"Fine Art Poster", "wall-art"}},
          {"providers", {"Gelato", "Printful"}},
          {"store_url", "https://shop.myshopify.com/collections/42"},
          {"source_filename", "Blue_Hour.tif"}};
}

TEST(DiscordEmbed, FullDropInFieldOrder) {
  json embed = announce::format_drop_embed(drop_result());
  json expected = {
      {"color", 12582750},
      {"title", "Blue Hour"},
      {"description", "Dusk over water"},
      {"thumbnail", {{"url", "https://cdn.example/thumb.jpg"}}},
      {"fields",
       {{{"name", "Products Created"}, {"value", "3"}, {"inline", true}},
        {{"name", "Types"}, {"value", "Fine Art Poster, Wall-Art"}, {"inline", true}},
        {{"name", "Providers"}, {"value", "Gelato, Printful"}, {"inline", true}},
        {{"name", "Shop"},
         {"value", "[View in Store](https://shop.myshopify.com/collections/42)"},
         {"inline", false}}}},
      {"footer",
       {{"text", "Powered by Tovrane \u00b7 Blue_Hour.tif"}, {"icon_url", "https://tovrane.com/favicon.ico"}}}};
  // Object equality ignores the order in which keys were written, but arrays compare element by
  // element, so this also fixes the order of the four fields.
  EXPECT_EQ(embed, expected);
  // The wire keeps the embed's key order.
  std::string wire = embed.dump();
  EXPECT_LT(wire.find("\"color\""), wire.find("\"title\""));
  EXPECT_LT(wire.find("\"fields\""), wire.find("\"footer\""));
}

// A description of up to 200 characters passes unchanged. A longer one keeps its first 197, loses
// any blanks at that cut and gets a one-character ellipsis.
TEST(DiscordEmbed, DescriptionCutAndOmittedFields) {
  struct Case {
    std::string description;
    std::string shown;
  };
  std::string s200(200, 'a');
  // 195 letters, 3 blanks and 4 letters exceed the limit. The first 197 characters are the letters
  // and two blanks; the blanks are trimmed, so the ellipsis follows the last "b" directly.
  std::string s201 = std::string(195, 'b') + "   cdef";  // 197 characters end in blanks
  for (const auto& c : std::vector<Case>{{s200, s200},
                                         {s201, std::string(195, 'b') + "\u2026"},
                                         {std::string(201, 'x'), std::string(197, 'x') + "\u2026"}}) {
    json embed = announce::format_drop_embed({{"title", "T"}, {"description", c.description}});
    EXPECT_EQ(embed["description"], c.shown);
  }
  // A count of 0 and an empty store address count as absent, so neither gives a field. The fields
  // key itself stays, as an empty array.
  json bare = announce::format_drop_embed({{"expected", 0}, {"store_url", ""}});
  EXPECT_EQ(bare["title"], "New Artwork Drop");
  // Absence is tested with contains() because operator[] on a non-const json object would insert
  // the missing key with a null value.
  EXPECT_FALSE(bare.contains("description"));
  EXPECT_FALSE(bare.contains("thumbnail"));
  EXPECT_EQ(bare["fields"], json::array());
  EXPECT_EQ(bare["footer"]["text"], "Powered by Tovrane");
  // The thumbnail falls back to a b2_shopify_url key; the title is cut to 256 characters.
  json other = announce::format_drop_embed({{"title", std::string(300, 't')}, {"b2_shopify_url", "https://b2/x.png"}});
  EXPECT_EQ(other["title"].get<std::string>().size(), 256u);
  EXPECT_EQ(other["thumbnail"]["url"], "https://b2/x.png");
}

TEST(DiscordEmbed, TypesShowEightNamesThenACount) {
  // Ten names are two more than the embed lists, so the value ends in "+2 more" (10 - 8).
  json templates = json::array();
  for (int i = 1; i <= 10; ++i) templates.push_back("type " + std::to_string(i));
  json embed = announce::format_drop_embed({{"created_templates", templates}});
  // Types is at index 0 here, not 1 as in the full drop, because without an "expected" value there
  // is no Products Created field before it.
  EXPECT_EQ(embed["fields"][0]["value"], "Type 1, Type 2, Type 3, Type 4, Type 5, Type 6, Type 7, Type 8 +2 more");
}

// Sends requests for Discord's main host to a local fake. GoogleTest builds a new fixture for each
// test, so handlers and recorded requests do not carry over between tests.
class DiscordFake : public ::testing::Test {
 protected:
  void SetUp() override { discord.redirect("discord.com"); }
  // The redirects are not held by the fixture, so they must be cleared here, before the fake they
  // point to is destroyed, or later tests would inherit them.
  void TearDown() override { tovrane::shared::http::clear_redirects(); }
  FakeVendor discord;
};

TEST_F(DiscordFake, PostsTheDropAndAccepts200And204) {
  // The blanks around the address must be trimmed before it is checked and used; the request still
  // has to arrive at the exact path.
  json settings = {{"discord_share_enabled", true}, {"DISCORD_WEBHOOK_URL", std::string("  ") + kHook + " "}};
  for (int status : {204, 200}) {
    // Both statuses share one fake, so the earlier request is forgotten first; otherwise the
    // second pass would count two.
    discord.clear_requests();
    discord.on("POST", "/api/webhooks/1234567890/tok_EN-abc", Reply::status_only(status));
    EXPECT_TRUE(announce::post_drop_to_discord(drop_result(), settings)) << status;
    auto reqs = discord.requests("POST", "/api/webhooks/1234567890/tok_EN-abc");
    // ASSERT rather than EXPECT: the lines below index reqs[0], which would be out of bounds if
    // nothing had been sent.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // The embed is built with the same formatter, so this checks the envelope around it; the
    // formatter's own output is covered by the DiscordEmbed tests.
    EXPECT_EQ(reqs[0].json(), (json{{"username", "Tovrane"},
                                    {"avatar_url", "https://tovrane.com/favicon.ico"},
                                    {"embeds", json::array({announce::format_drop_embed(drop_result())})}}));
  }
}

// A 429 or a 5xx means Discord did not take the message: it is sent again after the wait Discord
// names (capped, and never under a doubling floor) or a doubling wait, while the retry budget
// lasts and at most six times; then the caller keeps it.
TEST_F(DiscordFake, RefusalsAreSentAgainWithinTheBudget) {
  // The waits are read back from this clock as exact seconds. In the budget case they add up to
  // 180 s.
  tovrane::testkit::ScopedFakeClock clock;
  const std::string path = "/api/webhooks/1234567890/tok_EN-abc";
  json settings = {{"discord_share_enabled", true}, {"DISCORD_WEBHOOK_URL", kHook}};
  // The body's retry_after varies while the header stays at 2, so the 2.5 s wait expected in the
  // first case can only come from the body.
  auto limited = [](double secs) {
    Reply r = Reply::json({{"message", "You are being rate limited."}, {"retry_after", secs}, {"global", false}}, 429);
    r.headers["Retry-After"] = "2";
    return r;
  };
  const Reply ok = Reply::status_only(204);
  // One scripted exchange: the replies the fake gives in order, the outcome expected and the exact
  // waits between requests, in seconds.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    announce::PostOutcome outcome;
    std::vector<double> waits;
  };
  const double cap = tovrane::shared::http::kMaxRetryAfterSeconds;
  // The endless 429 case ends by the request limit, not the budget: its five waits make 2 + 4 + 8
  // + 16 + 32 = 62 s, well under 180 s, and the sixth refusal is the last. The 5xx replies name no
  // wait, so theirs is the plain doubling from 2 s.
  std::vector<Case> cases = {
      {"one 429", {limited(2.5), ok}, announce::PostOutcome::Posted, {2.5}},
      // A short Retry-After is stretched to a floor that doubles with each 429 of the attempt.
      {"three 429s", {limited(1), limited(1), limited(1), ok}, announce::PostOutcome::Posted, {2, 4, 8}},
      // Discord asking for 1 s again and again: a handful of requests, not one a second for the
      // whole budget; the outbox tries again later.
      {"429 for ever", std::vector<Reply>(200, limited(1)), announce::PostOutcome::Refused, {2, 4, 8, 16, 32}},
      {"5xx", {Reply::status_only(502), Reply::status_only(503), ok}, announce::PostOutcome::Posted, {2, 4}},
      // 60 s each (capped): the fourth refusal would wait past the 180 s budget.
      {"budget spent",
       {limited(7200), limited(7200), limited(7200), limited(7200), ok},
       announce::PostOutcome::Refused,
       {cap, cap, cap}},
      {"400 is final", {Reply::text("{}", 400), ok}, announce::PostOutcome::Rejected, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake and the clock outlive each case, so both records are emptied before the next one is
    // counted.
    discord.clear_requests();
    clock->clear_sleeps();
    discord.on("POST", path, c.replies);
    int before = 0, refusals = 0;
    announce::PostHooks hooks;
    // The hooks run once for each request, repeats included, not once for each call of post_drop.
    hooks.before_request = [&] { ++before; };
    hooks.after_refusal = [&] { ++refusals; };
    auto result = announce::post_drop(drop_result(), settings, hooks);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(clock->sleeps(), c.waits);
    const size_t sent = discord.count("POST", path);
    // Each wait is followed by one more request, and giving up adds no wait after the last
    // refusal. So five waits mean six requests, and three waits mean four. A rejected post is sent
    // once.
    EXPECT_EQ(sent, c.outcome == announce::PostOutcome::Posted    ? c.waits.size() + 1
                    : c.outcome == announce::PostOutcome::Refused ? c.waits.size() + 1
                                                                  : 1u);
    EXPECT_EQ(before, static_cast<int>(sent));
    if (c.outcome == announce::PostOutcome::Refused) {
      // The final refusal is reported to the hook too, although no repeat follows it.
      EXPECT_EQ(refusals, static_cast<int>(sent));
      // The caller gets the capped wait in both refused cases: one was asked for 7200 s, and in
      // the other the next doubling after 32 s would be 64 s, over the 60 s cap.
      EXPECT_EQ(result.retry_after, cap);
    }
    // Every attempt is the same message.
    auto reqs = discord.requests("POST", path);
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);
  }
}

// Offline (Discord's name does not resolve): nothing was sent, so the post is refused and kept
// for a later tick, never dropped as if Discord had rejected it.
TEST_F(DiscordFake, ANameThatDoesNotResolveIsKeptForLater) {
  tovrane::testkit::ScopedFakeClock clock;
  // An empty address list stands for a failed name lookup. The canary host below is not the one
  // the fixture redirects, so the post does not go to the fake.
  tovrane::shared::http::set_address_resolver([](const std::string&) { return std::vector<std::string>{}; });
  json settings = {{"discord_share_enabled", true},
                   {"DISCORD_WEBHOOK_URL", "https://canary.discord.com/api/webhooks/1234567890/tok_EN-abc"}};
  auto result = announce::post_drop(drop_result(), settings, {});
  // The resolver is set outside the fixture and TearDown does not reset it, so it is put back
  // right after the one call that needs it.
  tovrane::shared::http::set_address_resolver(nullptr);
  EXPECT_EQ(result.outcome, announce::PostOutcome::Refused);
  // A failed lookup is tried again after a wait, like a refusal, before post_drop gives up.
  EXPECT_FALSE(clock->sleeps().empty());
  EXPECT_TRUE(discord.requests().empty());
}

TEST_F(DiscordFake, RefusalsAndFailuresReturnFalse) {
  LogCapture logs("tovrane.discord_webhook");
  discord.on("POST", "/api/webhooks/1234567890/tok_EN-abc", Reply::text("{\"message\": \"Invalid Form Body\"}", 400));
  json settings = {{"discord_share_enabled", true}, {"DISCORD_WEBHOOK_URL", kHook}};
  EXPECT_FALSE(announce::post_drop_to_discord(drop_result(), settings));
  EXPECT_TRUE(logs.has(
      "Discord: unexpected status 400 for drop 'Blue Hour' - body: {\"message\": \"Invalid Form Body\"}"));
  // The rejected post above did reach the fake. Forgetting it lets the empty check further down
  // cover just the cases that must send nothing.
  discord.clear_requests();

  // Disabled, missing or foreign addresses: no request at all.
  EXPECT_FALSE(announce::post_drop_to_discord(drop_result(),
                                              {{"discord_share_enabled", false}, {"DISCORD_WEBHOOK_URL", kHook}}));
  // A missing discord_share_enabled counts as off, even when an address is set.
  EXPECT_FALSE(announce::post_drop_to_discord(drop_result(), {{"DISCORD_WEBHOOK_URL", kHook}}));
  EXPECT_FALSE(announce::post_drop_to_discord(drop_result(), {{"discord_share_enabled", true}}));
  EXPECT_TRUE(logs.has("Discord share enabled but DISCORD_WEBHOOK_URL is not set - skipping"));
  // Each address breaks one rule: plain http, a foreign host, a foreign host that merely begins
  // with Discord's name, a path that is no webhook, extra segments after the token, and a scheme
  // other than https. The checker, the drop post and the test message must all refuse it.
  for (const char* bad : {"http://discord.com/api/webhooks/1/abc", "https://evil.example/api/webhooks/1/abc",
                          "https://discord.com.evil.example/api/webhooks/1/abc", "https://discord.com/api/users/1",
                          "https://discord.com/api/webhooks/1/abc/../../x", "file:///etc/passwd"}) {
    EXPECT_FALSE(announce::is_discord_webhook_url(bad)) << bad;
    EXPECT_FALSE(
        announce::post_drop_to_discord(drop_result(), {{"discord_share_enabled", true}, {"DISCORD_WEBHOOK_URL", bad}}));
    EXPECT_FALSE(announce::test_webhook(bad));
  }
  EXPECT_TRUE(logs.has("Discord webhook address refused"));
  EXPECT_TRUE(discord.requests().empty());
  // The older domain, the ptb subdomain, a versioned API path and a query string are all accepted,
  // so a stricter pattern must still let these through.
  for (const char* good :
       {"https://discordapp.com/api/webhooks/1/a-b_c", "https://ptb.discord.com/api/v10/webhooks/9/x",
        "https://discord.com/api/webhooks/1/abc?wait=true"})
    EXPECT_TRUE(announce::is_discord_webhook_url(good)) << good;
}

TEST_F(DiscordFake, TestMessage) {
  discord.on("POST", "/api/webhooks/1234567890/tok_EN-abc", Reply::status_only(204));
  EXPECT_TRUE(announce::test_webhook(kHook));
  // The test message has the same name, avatar and colour as a drop but carries no fields, and its
  // footer names no source file.
  EXPECT_EQ(discord.requests()[0].json(),
            (json{{"username", "Tovrane"},
                  {"avatar_url", "https://tovrane.com/favicon.ico"},
                  {"embeds",
                   {{{"color", 12582750},
                     {"title", "Tovrane is connected!"},
                     {"description",
                      "Your community Discord channel is linked. Completed drops will appear here automatically."},
                     {"footer", {{"text", "Powered by Tovrane"}}}}}}}));
  // An address of blanks alone is treated as no address and gives false.
  EXPECT_FALSE(announce::test_webhook("   "));
  // Registering the same route again replaces the earlier 204 reply, so the next call meets the
  // 404 and must report failure.
  discord.on("POST", "/api/webhooks/1234567890/tok_EN-abc", Reply::status_only(404));
  EXPECT_FALSE(announce::test_webhook(kHook));
}

}  // namespace
