// Social copy and posting against fake networks that check the wire format each network expects.
#include "worker/announce/social_publisher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "worker/worker_test_util.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"

namespace announce = tovrane::worker::announce;
using json = nlohmann::json;
using tovrane::testkit::FakeVendor;
using tovrane::testkit::LogCapture;
using tovrane::testkit::Recorded;
using tovrane::testkit::Reply;
using tovrane::testkit::ScopedFakeClock;
using tovrane::testkit::TempDir;

namespace {

// A real 1x1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                              0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The ofstream is a temporary, so it is flushed and closed at the end of that statement, before
// the path goes back to a caller that will read the file. Binary mode keeps the 0x0D 0x0A pair in
// the PNG signature unchanged on platforms that translate line ends.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// The length is passed explicitly because the array holds zero bytes: a string built from the
// pointer alone would stop after the first eight.
std::string png_bytes() { return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng); }

// The five networks and the model, each on its own fake.
class SocialFakes : public ::testing::Test {
 protected:
  // Points each vendor host at its fake and registers replies that let every post succeed. A test
  // that needs another outcome calls on() again for the same route, which takes the place of the
  // reply set here.
  void SetUp() override {
    anthropic.redirect("api.anthropic.com");
    bluesky.redirect("bsky.social");
    pinterest.redirect("api.pinterest.com");
    graph.redirect("graph.facebook.com");
    threads.redirect("graph.threads.net");

    // Both values come back in later requests: accessJwt as the bearer token of the blob upload,
    // did as the repo of the created record.
    bluesky.on("POST", "/xrpc/com.atproto.server.createSession",
               Reply::json({{"accessJwt", "jwt-abc"}, {"did", "did:plc:xyz"}}));
    bluesky.on("POST", "/xrpc/com.atproto.repo.uploadBlob",
               Reply::json({{"blob", {{"$type", "blob"}, {"ref", {{"$link", "bafk"}}}, {"size", 67}}}}));
    // The last segment of this uri, 3kabc, ends up as the post id in the public address of the
    // result.
    bluesky.on("POST", "/xrpc/com.atproto.repo.createRecord",
               Reply::json({{"uri", "at://did:plc:xyz/app.bsky.feed.post/3kabc"}, {"cid", "c"}}));
    // Answers 201 and not 200, so the publisher has to take other success codes as success too.
    pinterest.on("POST", "/v5/pins", Reply::json({{"id", "9876"}}, 201));
    // The two ids serve different paths. post_id becomes the Facebook result, while id 555 is what
    // the Instagram hosting fallback looks up to find the address of the photo.
    graph.on("POST", "/v21.0/page1/photos", Reply::json({{"id", "555"}, {"post_id", "page1_777"}}));
    graph.on("POST", "/v21.0/page1/feed", Reply::json({{"id", "page1_888"}}));
    graph.on("POST", "/v21.0/ig1/media", Reply::json({{"id", "cont1"}}));
    // The replies are served in order, one per request, so the first poll sees IN_PROGRESS and the
    // second FINISHED. That is where the two polls and two 3 s waits of the full run come from.
    graph.on(
        "GET", "/v21.0/cont1",
        std::vector<Reply>{Reply::json({{"status_code", "IN_PROGRESS"}}), Reply::json({{"status_code", "FINISHED"}})});
    graph.on("POST", "/v21.0/ig1/media_publish", Reply::json({{"id", "media42"}}));
    threads.on("POST", "/v1.0/th1/threads", Reply::json({{"id", "tc1"}}));
    threads.on("POST", "/v1.0/th1/threads_publish", Reply::json({{"id", "tm1"}}));
  }
  // Redirects belong to the shared HTTP client and not to the fixture, so they would outlive the
  // fakes they point to if they were not cleared after each test.
  void TearDown() override { tovrane::shared::http::clear_redirects(); }

  // Covers each way a platform can be treated: five complete networks, an enabled one that is left
  // out of the results (twitter), an enabled one the publisher does not know (mastodon) and a
  // disabled one (linkedin).
  static json all_platforms() {
    json p = json::object();
    p["bluesky"] = {{"enabled", true}, {"handle", "@artist.bsky.social"}, {"app_password", "app-pass-1"}};
    p["pinterest"] = {{"enabled", true}, {"token", "pin-token-1"}, {"board_id", "board1"}};
    p["facebook"] = {{"enabled", true}, {"token", "fb-token-1"}, {"page_id", "page1"}};
    p["instagram"] = {{"enabled", true}, {"token", "ig-token-1"}, {"user_id", "ig1"}};
    p["threads"] = {{"enabled", true}, {"token", "th-token-1"}, {"user_id", "th1"}};
    p["twitter"] = {{"enabled", true}, {"token", "tw"}};
    p["mastodon"] = {{"enabled", true}};
    p["linkedin"] = {{"enabled", false}};
    return p;
  }

  // Template mode fills these captions from the metadata, so no model reply has to be set up. The
  // Pinterest description has its address in mid-sentence to exercise link extraction, and the
  // Instagram caption has doubled braces and trailing spaces to show what substitution leaves in
  // place.
  static json template_settings(json platforms) {
    json captions = {{"bluesky_text", "New: {title} {url}"},
                     {"pinterest_title", "{title}"},
                     {"pinterest_description", "A {mood} piece https://shop.example/a see it now"},
                     {"facebook_text", "Fresh drop {title}"},
                     {"instagram_caption", "Look {{closer}} at {title}  "},
                     {"threads_text", "{title} is here {url}"}};
    return json{{"social",
                 {{"enabled", true},
                  {"copy_mode", "template"},
                  {"manual_captions", captions},
                  {"platforms", std::move(platforms)}}}};
  }

  // Records the requested sleeps, so a test can compare them exactly. GoogleTest builds a new
  // fixture for each test, so the list starts empty every time.
  ScopedFakeClock clock;
  TempDir dir;
  // Facebook and Instagram share the graph fake, so their requests are told apart only by path:
  // page1 for the page, ig1 for the Instagram user.
  FakeVendor anthropic, bluesky, pinterest, graph, threads;
};

// color_palette is a plain string here; the model copy test swaps in an array to cover the other
// accepted form.
const json kMetadata = {{"title", "Blue Hour"},
                        {"description", "Dusk over water"},
                        {"color_palette", "deep blue"},
                        {"style", "photographic"},
                        {"mood", "calm"},
                        {"subject", "harbour"}};

TEST_F(SocialFakes, TemplateModePostsEveryEnabledNetworkInTheirWireFormat) {
  std::string image = write_file(dir, "art.png", png_bytes());
  json settings = template_settings(all_platforms());
  // Two image sources go in: the local file, which Bluesky and Facebook upload as bytes, and the
  // public address, which Pinterest, Instagram and Threads pass on for the network to fetch.
  json results = announce::publish_drop(kMetadata, image, "https://shop.example/collections/1", settings,
                                        "https://cdn.example/blue.png");

  // Hidden platforms get no entry and no request; an unknown one is an error.
  EXPECT_FALSE(results.contains("twitter"));
  EXPECT_FALSE(results.contains("linkedin"));
  // Compares the whole object, so an extra field in the error entry would fail as well.
  EXPECT_EQ(results["mastodon"], (json{{"status", "error"}, {"error", "unknown platform"}}));

  // Bluesky: session, blob upload of the raw bytes, record with the image embed.
  ASSERT_EQ(results["bluesky"]["status"], "ok") << results.dump();
  // The handle is configured as @artist.bsky.social. The @ is dropped for the profile address, yet
  // the session request below still sends the handle as configured.
  EXPECT_EQ(results["bluesky"]["url"], "https://bsky.app/profile/artist.bsky.social/post/3kabc");
  auto session = bluesky.requests("POST", "/xrpc/com.atproto.server.createSession");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].json(), (json{{"identifier", "@artist.bsky.social"}, {"password", "app-pass-1"}}));
  auto blob = bluesky.requests("POST", "/xrpc/com.atproto.repo.uploadBlob");
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_EQ(blob[0].header("authorization"), "Bearer jwt-abc");
  EXPECT_EQ(blob[0].header("content-type"), "image/png");
  // The body must equal the file byte for byte; a multipart wrapper or a text conversion would
  // break this.
  EXPECT_EQ(blob[0].body, png_bytes());
  auto rec = bluesky.requests("POST", "/xrpc/com.atproto.repo.createRecord");
  ASSERT_EQ(rec.size(), 1u);
  json rb = rec[0].json();
  EXPECT_EQ(rb["repo"], "did:plc:xyz");
  EXPECT_EQ(rb["collection"], "app.bsky.feed.post");
  EXPECT_EQ(rb["record"]["$type"], "app.bsky.feed.post");
  EXPECT_EQ(rb["record"]["text"], "New: Blue Hour https://shop.example/collections/1");
  // regex_match has to cover the whole string, so fractional seconds or a numeric offset in place
  // of Z would fail.
  EXPECT_TRUE(
      std::regex_match(rb["record"]["createdAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(rb["record"]["embed"]["$type"], "app.bsky.embed.images");
  // The alt text is taken from the Instagram caption. It shows {{closer}} reduced to {closer} and
  // the two trailing spaces kept.
  EXPECT_EQ(rb["record"]["embed"]["images"][0]["alt"], "Look {closer} at Blue Hour  ");
  EXPECT_EQ(rb["record"]["embed"]["images"][0]["image"]["ref"]["$link"], "bafk");

  // Pinterest: bearer token, the public image and the last web address as link.
  ASSERT_EQ(results["pinterest"]["status"], "ok");
  EXPECT_EQ(results["pinterest"]["pin_id"], "9876");
  EXPECT_EQ(results["pinterest"]["url"], "https://www.pinterest.com/pin/9876/");
  auto pin = pinterest.requests("POST", "/v5/pins")[0];
  EXPECT_EQ(pin.header("authorization"), "Bearer pin-token-1");
  EXPECT_EQ(pin.json(), (json{{"board_id", "board1"},
                              {"title", "Blue Hour"},
                              {"description", "A calm piece https://shop.example/a see it now"},
                              {"media_source", {{"source_type", "image_url"}, {"url", "https://cdn.example/blue.png"}}},
                              {"link", "https://shop.example/a"}}));

  // Facebook: a multipart photo post; the token travels in a header, never in the address.
  ASSERT_EQ(results["facebook"]["status"], "ok");
  EXPECT_EQ(results["facebook"]["post_id"], "page1_777");
  // Built by splitting post_id at the underscore: page1_777 gives page1 and 777.
  EXPECT_EQ(results["facebook"]["url"], "https://www.facebook.com/page1/posts/777");
  auto photo = graph.requests("POST", "/v21.0/page1/photos")[0];
  EXPECT_EQ(photo.header("authorization"), "Bearer fb-token-1");
  EXPECT_EQ(photo.query.find("access_token"), std::string::npos);
  EXPECT_EQ(photo.form["caption"], "Fresh drop Blue Hour");
  EXPECT_EQ(photo.form["published"], "true");
  // For a file part the fake's form holds the file name, so this checks that the local image was
  // attached under its own name.
  EXPECT_EQ(photo.form["source"], "art.png");

  // Instagram: container with the public image, status polled every 3 s until FINISHED, then publish.
  ASSERT_EQ(results["instagram"]["status"], "ok");
  EXPECT_EQ(results["instagram"]["media_id"], "media42");
  auto media = graph.requests("POST", "/v21.0/ig1/media")[0];
  EXPECT_EQ(media.json(),
            (json{{"image_url", "https://cdn.example/blue.png"}, {"caption", "Look {closer} at Blue Hour  "}}));
  auto polls = graph.requests("GET", "/v21.0/cont1");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].params["fields"], "status_code");
  EXPECT_EQ(graph.requests("POST", "/v21.0/ig1/media_publish")[0].json(), (json{{"creation_id", "cont1"}}));

  // Threads: image container, a 30 s wait, publish.
  ASSERT_EQ(results["threads"]["status"], "ok");
  EXPECT_EQ(results["threads"]["media_id"], "tm1");
  auto th = threads.requests("POST", "/v1.0/th1/threads")[0];
  EXPECT_EQ(th.header("authorization"), "Bearer th-token-1");
  EXPECT_EQ(th.json(), (json{{"image_url", "https://cdn.example/blue.png"},
                             {"text", "Blue Hour is here https://shop.example/collections/1"},
                             {"media_type", "IMAGE"}}));
  EXPECT_EQ(threads.requests("POST", "/v1.0/th1/threads_publish")[0].json(), (json{{"creation_id", "tc1"}}));

  // Waits: two Instagram polls of 3 s, the Threads image wait of 30 s. No model request in template mode.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{3, 3, 30}));
  EXPECT_EQ(anthropic.requests().size(), 0u);
}

// The limit is inclusive: 1,000,000 bytes are uploaded, while 1,000,001 bytes skip the upload and
// the post still goes out as text with status ok.
TEST_F(SocialFakes, BlueskyImageLimitIsOneMillionBytes) {
  json block = {{"handle", "artist.bsky.social"}, {"app_password", "pw"}};
  json copy = {{"bluesky_text", "hi"}};
  for (auto [size, uploaded] : {std::pair<size_t, bool>{1000000, true}, {1000001, false}}) {
    // Drops the requests of the previous size but keeps the replies from SetUp, so the count and
    // index 0 below refer to this round only.
    bluesky.clear_requests();
    std::string image = write_file(dir, "big.jpg", std::string(size, 'x'));
    json r = announce::_post_bluesky(copy, image, block);
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(bluesky.count("POST", "/xrpc/com.atproto.repo.uploadBlob"), uploaded ? 1u : 0u) << size;
    json record = bluesky.requests("POST", "/xrpc/com.atproto.repo.createRecord")[0].json()["record"];
    EXPECT_EQ(record.contains("embed"), uploaded) << size;
  }
}

TEST_F(SocialFakes, BlueskyPostsTextWhenTheUploadFailsAndCutsTo300Characters) {
  // Replaces the successful upload reply. The session and record routes still succeed, so only the
  // image step can fail.
  bluesky.on("POST", "/xrpc/com.atproto.repo.uploadBlob", Reply::status_only(500));
  std::string image = write_file(dir, "a.jpg", png_bytes());
  std::string long_text;
  for (int i = 0; i < 320; ++i) long_text += "\u00e9";  // two bytes each: cut by characters
  // Has to exist before the post is made, or the warning checked below would not be captured.
  LogCapture logs("tovrane_social");
  json r = announce::_post_bluesky({{"bluesky_text", long_text}}, image, {{"handle", "a"}, {"app_password", "pw"}});
  EXPECT_EQ(r["status"], "ok");
  json record = bluesky.requests("POST", "/xrpc/com.atproto.repo.createRecord")[0].json()["record"];
  EXPECT_FALSE(record.contains("embed"));
  // 300 characters of two bytes each make 600 bytes. A cut by bytes would give 300, and no cut at
  // all 640.
  EXPECT_EQ(record["text"].get<std::string>().size(), 600u);
  EXPECT_TRUE(logs.has("Bluesky image upload failed"));
  // The file holds PNG bytes under a .jpg name, so the content type follows the extension and not
  // the content.
  EXPECT_EQ(bluesky.requests("POST", "/xrpc/com.atproto.repo.uploadBlob")[0].header("content-type"), "image/jpeg");
}

TEST_F(SocialFakes, FailuresBecomeErrorResultsWithoutTokens) {
  // Replies that echo the token back must not carry it into the result or the log.
  pinterest.on("POST", "/v5/pins", Reply::text("bad token pin-token-1", 400));
  graph.on("POST", "/v21.0/page1/feed", Reply::text("oops fb-token-1", 500));
  bluesky.on("POST", "/xrpc/com.atproto.server.createSession", Reply::text("denied app-pass-1", 401));
  // Threads fails at its second step, so the container is created and waited for first. The other
  // four fail at their first request.
  threads.on("POST", "/v1.0/th1/threads_publish", Reply::text("nope th-token-1", 403));
  graph.on("POST", "/v21.0/ig1/media", Reply::text("no ig-token-1", 400));
  LogCapture logs("tovrane_social");
  json settings = template_settings(all_platforms());
  // There is no local file, but the public address lets Pinterest, Instagram and Threads get past
  // their image checks and reach the failing replies.
  json results = announce::publish_drop(kMetadata, "", "", settings, "https://cdn.example/x.jpg");
  EXPECT_EQ(results["pinterest"]["error"], "Pinterest HTTP 400: bad token ***");
  EXPECT_EQ(results["facebook"]["error"], "Facebook feed post HTTP 500: oops ***");
  EXPECT_EQ(results["bluesky"]["error"], "Bluesky auth failed: HTTP 401: denied ***");
  EXPECT_EQ(results["threads"]["error"], "Threads publish HTTP 403: nope ***");
  EXPECT_EQ(results["instagram"]["error"], "Instagram container HTTP 400: no ***");
  // Results and log are searched as one text, so a token that leaks into either is caught.
  std::string all = results.dump() + logs.text();
  for (const char* secret : {"pin-token-1", "fb-token-1", "app-pass-1", "th-token-1", "ig-token-1"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // Without an image, the Facebook post is a feed post and the Threads wait is 5 s.
  auto feed = graph.requests("POST", "/v21.0/page1/feed")[0];
  EXPECT_EQ(feed.json(), (json{{"message", "Fresh drop Blue Hour"}}));
  EXPECT_EQ(graph.count("POST", "/v21.0/page1/photos"), 0u);
  // The public address makes the Threads container an image one, hence 30 s even without a local
  // file. Instagram adds no wait because its container request is refused before any polling.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{30}));  // the image container wait; publish failed after it
}

// Each case leaves out one credential its network needs, and the message names both required
// settings whichever one is absent.
TEST_F(SocialFakes, MissingCredentialsAreNamedPerNetwork) {
  struct Case {
    const char* platform;
    json block;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"bluesky", {{"enabled", true}, {"handle", "a"}}, "Bluesky handle or app_password not configured"},
           {"pinterest", {{"enabled", true}, {"token", "t"}}, "Pinterest token or board_id not configured"},
           {"facebook", {{"enabled", true}, {"page_id", "p"}}, "Facebook token or page_id not configured"},
           {"instagram", {{"enabled", true}, {"token", "t"}}, "Instagram token or user_id not configured"},
           {"threads", {{"enabled", true}, {"user_id", "u"}}, "Threads token or user_id not configured"},
       }) {
    // A braced list whose elements are all pairs led by a string becomes a JSON object, so this is
    // one platform name mapped to its block.
    json platforms = {{c.platform, c.block}};
    // The public image address is supplied so that a missing image cannot be the reason for the
    // error.
    json results = announce::publish_drop(kMetadata, "", "", template_settings(platforms), "https://cdn/x.jpg");
    EXPECT_EQ(results[c.platform], (json{{"status", "error"}, {"error", c.error}})) << c.platform;
  }
  // Checked once after the loop, which covers all the cases: credentials are tested before
  // anything is sent.
  EXPECT_TRUE(bluesky.requests().empty());
  EXPECT_TRUE(pinterest.requests().empty());
  EXPECT_TRUE(graph.requests().empty());
  EXPECT_TRUE(threads.requests().empty());
}

TEST_F(SocialFakes, PinterestNeedsAnImageAndFindsTheLastLink) {
  json block = {{"token", "t"}, {"board_id", "b"}};
  // This call must fail without sending a request, because the next check reads index 0 and
  // expects the second call's pin there.
  EXPECT_EQ(announce::_post_pinterest({}, "", block, "", "")["error"],
            "Pinterest requires a public image URL - set b2_image_url or shopify_image_url");
  announce::_post_pinterest({{"pinterest_description", "no links here"}}, "", block, "", "https://fallback/x.jpg");
  json body = pinterest.requests("POST", "/v5/pins")[0].json();
  // With no address in the description the key is left out altogether, not sent empty.
  EXPECT_FALSE(body.contains("link"));
  EXPECT_EQ(body["media_source"]["url"], "https://fallback/x.jpg");
}

TEST_F(SocialFakes, InstagramHashtagsContainerStatesAndHostingFallback) {
  json tags = json::array();
  // Thirty tags, more than the caption may carry. Even ones are bare and odd ones already start
  // with #, so the list begins tag0, #tag1.
  for (int i = 0; i < 30; ++i) tags.push_back(i % 2 ? "#tag" + std::to_string(i) : "tag" + std::to_string(i));
  json copy = {{"instagram_caption", "Caption  "}, {"instagram_hashtags", tags}};
  json block = {{"token", "t"}, {"user_id", "ig1"}};

  // Never FINISHED within ten polls: published anyway.
  graph.on("GET", "/v21.0/cont1", Reply::json({{"status_code", "IN_PROGRESS"}}));
  json r = announce::_post_instagram(copy, "", block, "https://cdn/x.jpg");
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(graph.count("GET", "/v21.0/cont1"), 10u);
  EXPECT_EQ(graph.count("POST", "/v21.0/ig1/media_publish"), 1u);
  std::string caption = graph.requests("POST", "/v21.0/ig1/media")[0].json()["caption"];
  // The caption's trailing spaces are trimmed before the blank line and the tags. In the full run,
  // which has no hashtags, the same kind of spaces is kept.
  std::string expected = "Caption\n\n#tag0 #tag1";
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  EXPECT_EQ(caption.rfind(expected, 0), 0u) << caption;
  // The caption itself has no #, so the count equals the number of tags: 25 of the 30 are kept.
  EXPECT_EQ(std::count(caption.begin(), caption.end(), '#'), 25);
  EXPECT_EQ(caption.find("##"), std::string::npos);

  // ERROR ends the post before publishing.
  graph.clear_requests();
  graph.on("GET", "/v21.0/cont1", Reply::json({{"status_code", "ERROR"}}));
  EXPECT_EQ(announce::_post_instagram(copy, "", block, "https://cdn/x.jpg")["error"],
            "Instagram container processing error");
  EXPECT_EQ(graph.count("POST", "/v21.0/ig1/media_publish"), 0u);

  // Without a public image: the page hosts the file unpublished and its address is used.
  graph.clear_requests();
  graph.on("GET", "/v21.0/cont1", Reply::json({{"status_code", "FINISHED"}}));
  // 555 is the photo id that SetUp returns for the page upload. The address comes from the source
  // field of an entry in images.
  graph.on("GET", "/v21.0/555", Reply::json({{"images", {{{"source", "https://fbcdn/555.jpg"}}}}}));
  std::string image = write_file(dir, "p.jpg", png_bytes());
  json with_page = {{"token", "t"}, {"user_id", "ig1"}, {"page_id", "page1"}};
  EXPECT_EQ(announce::_post_instagram(copy, image, with_page, "")["status"], "ok");
  // The hosting upload must stay off the page's timeline, unlike the normal Facebook post, which
  // sends true.
  EXPECT_EQ(graph.requests("POST", "/v21.0/page1/photos")[0].form["published"], "false");
  EXPECT_EQ(graph.requests("GET", "/v21.0/555")[0].params["fields"], "images");
  EXPECT_EQ(graph.requests("POST", "/v21.0/ig1/media")[0].json()["image_url"], "https://fbcdn/555.jpg");

  // Neither: a clear error.
  EXPECT_EQ(announce::_post_instagram(copy, "", block, "")["error"],
            "Instagram requires a public image URL. Set b2_image_url or configure page_id for FB hosting fallback.");
}

TEST_F(SocialFakes, ModelCopyRequestAndFencedReply) {
  // The model may wrap its JSON in a Markdown code fence, which has to be stripped before parsing.
  std::string reply_text = "```json\n{\"bluesky_text\": \"Hi from the model\"}\n```";
  anthropic.on("POST", "/v1/messages",
               Reply::json({{"content", {{{"type", "text"}, {"text", reply_text}}}}, {"role", "assistant"}}));
  // No copy_mode is set, so this also shows that the model is used by default.
  json settings = {
      {"ANTHROPIC_API_KEY", "sk-test"},
      {"social",
       {{"enabled", true}, {"platforms", {{"bluesky", {{"enabled", true}, {"handle", "a"}, {"app_password", "p"}}}}}}}};
  json meta = kMetadata;
  // An array of colours is joined with a comma and a space, giving "teal, amber" in the prompt.
  meta["color_palette"] = json::array({"teal", "amber"});
  json results = announce::publish_drop(meta, "", "https://shop/c/1", settings);
  EXPECT_EQ(results["bluesky"]["status"], "ok");
  EXPECT_EQ(bluesky.requests("POST", "/xrpc/com.atproto.repo.createRecord")[0].json()["record"]["text"],
            "Hi from the model");

  auto req = anthropic.requests("POST", "/v1/messages");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(req[0].header("anthropic-version"), "2023-06-01");
  json body = req[0].json();
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // The whole user message is pinned, line breaks included. The brand voice line appears although
  // the settings hold none, so it is the default.
  EXPECT_EQ(body["messages"][0]["content"],
            "Artwork data:\n- Title: Blue Hour\n- Description: Dusk over water\n- Colors: teal, amber\n"
            "- Style: photographic\n- Mood: calm\n- Subject: harbour\n- Product URL: https://shop/c/1\n\n"
            "Brand voice: artist, thoughtful, authentic\n\nWrite unique social copy for these platforms: bluesky.");
  // Compared with the builder's own output, so this only proves that the right platform list is
  // passed; the wording is tested in SystemPromptListsKeysAndRulesInPlatformOrder.
  EXPECT_EQ(body["system"], announce::_build_copy_system_prompt({"bluesky"}));
}

TEST_F(SocialFakes, CopyFailureAnswersEveryEnabledPlatform) {
  anthropic.on("POST", "/v1/messages", Reply::text("overloaded", 529));
  // The blocks carry no credentials because the run ends before any network is reached.
  json settings = {{"ANTHROPIC_API_KEY", "sk-test"},
                   {"social", {{"platforms", {{"bluesky", {{"enabled", true}}}, {"twitter", {{"enabled", true}}}}}}}};
  json results = announce::publish_drop(kMetadata, "", "", settings);
  // Twitter gets an entry here although a successful run leaves it out: a copy failure is reported
  // for every enabled platform, hidden ones included.
  ASSERT_EQ(results.size(), 2u);
  for (const char* p : {"bluesky", "twitter"}) {
    EXPECT_EQ(results[p]["status"], "error");
    // Only the prefix is fixed, as the rest describes the underlying failure.
    EXPECT_EQ(results[p]["error"].get<std::string>().rfind("copy generation failed: ", 0), 0u);
  }
  // A reply that is not JSON fails the same way; no key fails before any request.
  anthropic.on("POST", "/v1/messages", Reply::json({{"content", {{{"type", "text"}, {"text", "Sure! Here"}}}}}));
  EXPECT_THROW(announce::generate_social_copy(kMetadata, "", settings, "k", {"bluesky"}), std::runtime_error);
  // Clears the failed request above, so the empty check at the end covers both the call without a
  // key and the call with hidden platforms only.
  anthropic.clear_requests();
  try {
    // The key argument alone decides: the settings still hold a key, yet an empty argument throws.
    announce::generate_social_copy(kMetadata, "", settings, "", {"bluesky"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ANTHROPIC_API_KEY not set - cannot generate social copy");
  }
  // Only hidden platforms: no request, empty copy.
  EXPECT_EQ(announce::generate_social_copy(kMetadata, "", settings, "k", {"twitter", "linkedin"}), json::object());
  EXPECT_TRUE(anthropic.requests().empty());
}

TEST_F(SocialFakes, SkipModeAndNoPlatformsPostNothing) {
  json settings = template_settings(all_platforms());
  // Every platform stays enabled and fully configured, so skip mode alone is what stops the posts.
  settings["social"]["copy_mode"] = "skip";
  EXPECT_EQ(announce::publish_drop(kMetadata, "", "", settings), json::object());
  EXPECT_EQ(announce::publish_drop(kMetadata, "", "", json::object()), json::object());
  EXPECT_TRUE(bluesky.requests().empty());
  EXPECT_TRUE(anthropic.requests().empty());
}

TEST_F(SocialFakes, HooksSeeEachPlatformAndCanLeaveOneOut) {
  // Takes the complete blocks, so Bluesky would post successfully if the hook did not hold it
  // back.
  json platforms = {{"bluesky", all_platforms()["bluesky"]}, {"pinterest", all_platforms()["pinterest"]}};
  std::vector<std::string> events;
  announce::PublishHooks hooks;
  hooks.should_post = [](const std::string& p) { return p != "bluesky"; };
  // These hooks hold events by reference, so it has to outlive the publish_drop call.
  hooks.on_start = [&](const std::string& p) { events.push_back("start " + p); };
  hooks.on_result = [&](const std::string& p, const json& r) {
    events.push_back(p + " " + r["status"].get<std::string>());
  };
  json results = announce::publish_drop(kMetadata, "", "", template_settings(platforms), "https://cdn/x.jpg", hooks);
  // The exact list shows that a refused platform triggers neither on_start nor on_result, and that
  // start comes before the result.
  EXPECT_EQ(events, (std::vector<std::string>{"start pinterest", "pinterest ok"}));
  EXPECT_FALSE(results.contains("bluesky"));
  EXPECT_TRUE(bluesky.requests().empty());
}

TEST(SocialCopy, SystemPromptListsKeysAndRulesInPlatformOrder) {
  std::string p = announce::_build_copy_system_prompt({"bluesky", "pinterest", "twitter"});
  // The line break right after pinterest_description proves that the key list ends there, so
  // twitter adds no key.
  EXPECT_NE(p.find("The JSON must have exactly these keys: bluesky_text, pinterest_title, pinterest_description\n"),
            std::string::npos);
  size_t rules = p.find("Platform rules:\n- bluesky_text: 280 char max");
  ASSERT_NE(rules, std::string::npos);
  // pinterest_description follows without a leading dash because both Pinterest rules belong to
  // one list entry.
  EXPECT_NE(p.find("\n- pinterest_title: under 60 chars, keyword-rich for search discovery.\npinterest_description: "),
            std::string::npos);
  EXPECT_EQ(p.rfind("You are writing social media posts for an artist announcing a new print release.\n", 0), 0u);
}

// Substitution is all or nothing for each template. One unknown name such as {artist} leaves the
// whole text as it was, {title} included, and so does an unclosed brace. Values that are not
// strings, like the hashtag array, are dropped from the output.
TEST(SocialCopy, CaptionTemplates) {
  json templates = {{"bluesky_text", "{title} at {url}"},
                    {"facebook_text", "{title} by {artist}"},
                    {"threads_text", "{{literal}} {mood}"},
                    {"pinterest_title", "broken {title"},
                    {"instagram_hashtags", json::array({"a"})}};
  json out = announce::_substitute_social_placeholders(templates, kMetadata, "https://s/c/1");
  EXPECT_EQ(out, (json{{"bluesky_text", "Blue Hour at https://s/c/1"},
                       {"facebook_text", "{title} by {artist}"},
                       {"threads_text", "{literal} calm"},
                       {"pinterest_title", "broken {title"}}));
}

TEST(SocialQueue, ArtifactHoldsTheCopyAndKeyNamesOnly) {
  TempDir dir;
  json copy = {{"instagram_caption", "Cap \u00e9"}, {"instagram_hashtags", {"a", "b"}}};
  // The queue directory does not exist yet, so _queue_post has to create it before writing.
  json r = announce::_queue_post("instagram", "instagram_caption", copy, "/img.png",
                                 {{"token", "secret"}, {"user_id", "u"}}, "https://s", (dir / "social_queue").string());
  ASSERT_EQ(r["status"], "queued");
  std::ifstream in(r["artifact"].get<std::string>());
  json a = json::parse(in);
  EXPECT_EQ(a["platform"], "instagram");
  EXPECT_EQ(a["text"], "Cap \u00e9");
  // Two plain strings in braces make a JSON array, whereas the pairs passed to _queue_post made an
  // object. Only the names of that object are stored.
  EXPECT_EQ(a["config_keys"], (json{"token", "user_id"}));
  EXPECT_EQ(a["hashtags"], (json{"a", "b"}));
  EXPECT_EQ(a["queued_at"].get<std::string>().back(), 'Z');
  // The search ignores the directory part, while the $ ties the pattern to the end: platform,
  // eight date digits, six time digits, then .json.
  EXPECT_TRUE(
      std::regex_search(r["artifact"].get<std::string>(), std::regex(R"(social_queue_instagram_\d{8}_\d{6}\.json$)")));
  EXPECT_EQ(a.dump().find("secret"), std::string::npos);
}

}  // namespace
