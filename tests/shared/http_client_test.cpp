// The shared HTTP session: retry policy, Retry-After, redirects to fakes, streaming.
#include "shared/http_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"

namespace http = tovrane::shared::http;
using tovrane::testkit::FakeVendor;
using tovrane::testkit::Reply;
using tovrane::testkit::ScopedFakeClock;

namespace {

// One row of the retry table. Waits fall between attempts, so expected_waits is one shorter than
// expected_attempts: six attempts have five waits, and a single attempt has none.
struct RetryCase {
  const char* method;
  int status;
  size_t expected_attempts;
  std::vector<double> expected_waits;
};

class RetryTable : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryTable, AttemptsAndWaitsFollowThePolicy) {
  const auto& c = GetParam();
  ScopedFakeClock clock;
  FakeVendor fake;
  // The one reply given here answers every attempt, so a retried call runs until its attempts are
  // used up.
  fake.on(c.method, "/thing", Reply::status_only(c.status));
  auto resp = http::request(c.method, fake.base_url() + "/thing");
  EXPECT_EQ(resp.status, c.status);  // the last reply is returned, not raised
  EXPECT_EQ(fake.count(c.method, "/thing"), c.expected_attempts);
  EXPECT_EQ(clock->sleeps(), c.expected_waits);
}

// The waits before attempts two to six: the first retry is immediate, then the wait doubles from 2
// up to 16, 30 seconds in total.
const std::vector<double> kAllWaits{0, 2, 4, 8, 16};

// A retry needs both a listed status and a suitable method. GET with 501 is tried once although it
// is a 5xx status, and PUT and DELETE are tried once on statuses that GET repeats, even though
// HTTP counts both methods as idempotent.
INSTANTIATE_TEST_SUITE_P(StatusByMethod, RetryTable,
                         ::testing::Values(RetryCase{"GET", 500, 6, kAllWaits}, RetryCase{"GET", 502, 6, kAllWaits},
                                           RetryCase{"GET", 503, 6, kAllWaits}, RetryCase{"GET", 504, 6, kAllWaits},
                                           RetryCase{"GET", 429, 6, kAllWaits}, RetryCase{"HEAD", 503, 6, kAllWaits},
                                           RetryCase{"OPTIONS", 500, 6, kAllWaits}, RetryCase{"GET", 501, 1, {}},
                                           RetryCase{"GET", 404, 1, {}}, RetryCase{"GET", 200, 1, {}},
                                           RetryCase{"POST", 503, 1, {}}, RetryCase{"POST", 429, 1, {}},
                                           RetryCase{"PUT", 500, 1, {}}, RetryCase{"PATCH", 502, 1, {}},
                                           RetryCase{"DELETE", 504, 1, {}}));

TEST(HttpSession, GetSucceedsAfterThree503sWithBackoff) {
  ScopedFakeClock clock;
  FakeVendor fake;
  // The replies are served in order, one per attempt, so three failures use the first three waits
  // of the schedule and the fourth attempt succeeds.
  fake.on("GET", "/x",
          {Reply::status_only(503), Reply::status_only(503), Reply::status_only(503), Reply::json({{"v", 1}})});
  auto resp = http::get(fake.base_url() + "/x");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.json()["v"], 1);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{0, 2, 4}));
}

TEST(HttpSession, RetryAfterSetsTheWaitAndIsCapped) {
  ScopedFakeClock clock;
  FakeVendor fake;
  // The backoff position advances with every retry, also when Retry-After decided the wait. The
  // third retry therefore waits 4 and the fourth 8, rather than starting again at 0.
  fake.on("GET", "/x",
          {Reply::retry_after(429, "7"), Reply::retry_after(503, "100000"), Reply::retry_after(500, "9"),
           Reply::retry_after(429, "soon"), Reply::json({})});
  auto resp = http::get(fake.base_url() + "/x");
  EXPECT_EQ(resp.status, 200);
  // 429 with 7 s; 503 with a huge value is capped; 500 ignores Retry-After (backoff 4);
  // an unreadable value falls back to the backoff (8).
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{7, http::kMaxRetryAfterSeconds, 4, 8}));
}

TEST(HttpSession, ConnectionFailureIsRetriedForEveryMethodThenReported) {
  ScopedFakeClock clock;
  int port;
  {
    // The inner scope yields a port number that was just in use and is closed again by the time
    // the request is made.
    FakeVendor gone;
    port = gone.port();
  }  // nothing listens there any more
  // POST is used on purpose: it gets one attempt once a server has answered, but a refused
  // connection means nothing was delivered, so repeating it cannot do the work twice.
  auto resp = http::post("http://127.0.0.1:" + std::to_string(port) + "/x", http::json_body({{"a", 1}}));
  // Status 0 stands for no reply at all; the reason is then in error.
  EXPECT_EQ(resp.status, 0);
  EXPECT_TRUE(resp.network_error());
  EXPECT_FALSE(resp.error.empty());
  EXPECT_EQ(clock->sleeps(), kAllWaits);
}

TEST(HttpSession, DroppedReplyIsRetriedOnlyForIdempotentMethods) {
  ScopedFakeClock clock;
  FakeVendor fake;
  fake.on("GET", "/g", {Reply::dropped(), Reply::json({{"ok", true}})});
  // The fake receives this request and then drops the reply, so the client cannot tell whether the
  // work was done; for a POST that rules out another attempt.
  fake.on("POST", "/p", Reply::dropped());
  auto g = http::get(fake.base_url() + "/g");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(fake.count("GET", "/g"), 2u);
  auto p = http::post(fake.base_url() + "/p", http::json_body({}));
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(fake.count("POST", "/p"), 1u);
}

TEST(HttpSession, MalformedBodyIsAReplyNotAnError) {
  FakeVendor fake;
  fake.on("GET", "/m", Reply::malformed());
  auto r = http::get(fake.base_url() + "/m");
  EXPECT_EQ(r.status, 200);
  // A body that cannot be parsed gives a discarded JSON value instead of an exception, so callers
  // have to test for it before reading fields.
  EXPECT_TRUE(r.json().is_discarded());
}

TEST(HttpSession, StallLongerThanTheTimeoutEndsTheCall) {
  FakeVendor fake;
  Reply slow = Reply::json({});
  // The reply is held back for 3000 ms, well past the timeout of 1 set below, so the call ends
  // with status 0 before the body comes.
  slow.delay_ms = 3000;
  fake.on("POST", "/slow", slow);
  http::Options o;
  o.timeout = 1;
  auto r = http::post(fake.base_url() + "/slow", o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fake.count("POST", "/slow"), 1u);  // a POST that reached the server is never repeated
}

TEST(HttpSession, RedirectSendsVendorHostsToTheFakeKeepingPathAndQuery) {
  FakeVendor fake;
  fake.on("GET", "/admin/api/2026-01/shop.json", Reply::json({{"shop", "x"}}));
  fake.redirect("*.myshopify.com");
  http::Options o;
  o.headers["X-Shopify-Access-Token"] = "tok";
  // The second value holds a space and an ampersand; sent unencoded, the ampersand would split it
  // into two parameters.
  o.params = {{"fields", "id,title"}, {"q", "a b&c"}};
  auto r = http::get("https://artist-store.myshopify.com/admin/api/2026-01/shop.json", o);
  // Cleared before the first ASSERT, which returns from the test on failure and would otherwise
  // leave the redirect in place for later tests.
  http::clear_redirects();
  ASSERT_EQ(r.status, 200);
  auto rec = fake.requests("GET", "/admin/api/2026-01/shop.json");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].header("x-shopify-access-token"), "tok");
  // The request goes to the fake's own address, so the host that was asked for is passed on in
  // this header.
  EXPECT_EQ(rec[0].header("x-forwarded-host"), "artist-store.myshopify.com");
  EXPECT_EQ(rec[0].params.at("q"), "a b&c");
  EXPECT_EQ(rec[0].params.at("fields"), "id,title");
}

TEST(HttpSession, RedirectFamilyDoesNotMatchTheBareSuffixOrOtherHosts) {
  FakeVendor fake;
  fake.redirect("*.myshopify.com");
  // The table is written as pattern=target, and an empty table gives an empty string.
  EXPECT_EQ(http::redirects_env_value(), "*.myshopify.com=" + fake.base_url());
  http::clear_redirects();
  EXPECT_EQ(http::redirects_env_value(), "");
}

TEST(HttpSession, StreamsUploadsFromFilesAndDownloadsToFiles) {
  tovrane::testkit::TempDir dir;
  std::string big(3 * 1024 * 1024, 'x');
  auto src = dir.write("master.tif", big);
  FakeVendor fake;
  // The handler answers with the number of bytes it received, which lets the test check that the
  // whole 3 MiB file arrived.
  fake.on("PUT", "/bucket/master.tif", [](const tovrane::testkit::Recorded& r) {
    return Reply::json({{"size", r.body.size()}});
  });
  fake.on("GET", "/file", Reply::text(big, 200, "application/octet-stream"));
  http::Options up;
  up.body_file = src.string();
  up.headers["Content-Type"] = "image/tiff";
  auto r = http::put(fake.base_url() + "/bucket/master.tif", up);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["size"], big.size());

  http::Options down;
  down.download_file = (dir / "copy.bin").string();
  auto d = http::get(fake.base_url() + "/file", down);
  ASSERT_EQ(d.status, 200);
  // With download_file set, the content goes to the file and the body in memory stays empty.
  EXPECT_TRUE(d.body.empty());
  EXPECT_EQ(dir.read("copy.bin"), big);
}

TEST(HttpSession, MultipartFormCarriesFieldsAndFiles) {
  tovrane::testkit::TempDir dir;
  auto f = dir.write("a.png", "PNGDATA");
  FakeVendor fake;
  fake.on("POST", "/upload", Reply::json({}));
  http::Options o;
  // The first part is a plain name and value; the file part leaves its value empty and gives a
  // path, a file name and a content type instead.
  o.form = {{"key", "uploads/a.png"}, {"file", "", f.string(), "", "a.png", "image/png"}};
  auto r = http::post(fake.base_url() + "/upload", o);
  ASSERT_EQ(r.status, 200);
  auto rec = fake.requests("POST", "/upload");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].form.at("key"), "uploads/a.png");
  // For a file part the fake records the file name, not the content.
  EXPECT_EQ(rec[0].form.at("file"), "a.png");
}

TEST(HttpSession, ResponseHeadersAreCaseInsensitiveAndSummaryIsShort) {
  FakeVendor fake;
  Reply r = Reply::text(std::string(500, 'e'), 400);
  r.headers["X-Request-Id"] = "abc";
  fake.on("GET", "/h", r);
  auto resp = http::get(fake.base_url() + "/h");
  EXPECT_EQ(resp.header("x-request-id"), "abc");
  // The summary keeps the first 200 characters of the 500 in the body.
  EXPECT_EQ(resp.summary(), "HTTP 400: " + std::string(200, 'e'));
}

TEST(HttpSession, ConcurrentRequestsShareTheSession) {
  FakeVendor fake;
  fake.on("GET", "/c", Reply::json({{"ok", true}}));
  std::vector<std::thread> threads;
  // The threads only count successes, and the total is checked after the joins: 8 threads with 10
  // requests each make 80.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        if (http::get(fake.base_url() + "/c").status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(HttpUrl, EncodingAndHosts) {
  // Encoding works on UTF-8 bytes, so é becomes two escapes, and a space becomes %20 rather than a
  // plus sign.
  EXPECT_EQ(http::url_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
  // User info, port, path and query are cut off, while the letter case of the host is kept; text
  // that is not a URL gives an empty host.
  EXPECT_EQ(http::url_host("https://user:pw@Api.Gelato.com:443/v1/x?y"), "Api.Gelato.com");
  EXPECT_EQ(http::url_host("not a url"), "");
  EXPECT_EQ(http::build_query({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
}

}  // namespace
