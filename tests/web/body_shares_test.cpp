// How the real program, hosted behind a proxy that names each client, shares what it spends on
// request bodies: the slots of bodies read by request threads and the budget of small bodies
// the connection layer gathers. No account, address or crowd of them holds all of either, and
// an artist, a buyer or a visitor who holds none is served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_stripe.h"
#include "kit/raw_connection.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "web/router.h"

namespace tovrane {
namespace {

using nlohmann::json;
using testkit::connect_from;
using testkit::read_one_reply;
using testkit::send_text;
using testkit::status_of;
using testkit::WebProcess;

// Requests whose bodies come slowly and never end: each is begun with "Expect: 100-continue",
// and once the server asks for its body it is sent a few bytes every 200 ms, as a slow client
// sends them, so that none ends for want of data while a test runs.
class SlowBodies {
 public:
  explicit SlowBodies(int port) : port_(port) {
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          for (const auto& [fd, piece] : held_) send_text(fd, piece);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~SlowBodies() {
    stop_ = true;
    thread_.join();
    for (const auto& entry : held_) ::close(entry.first);
  }

  // Sends the head and waits for the server's first answer: 100 when the body is asked for
  // (the request holds a slot or part of the budget; `first`, then `piece` again and again,
  // follow), else the refusal. Returns its status (0 when none came).
  int begin(const std::string& head, const std::string& first, const std::string& piece) {
    const int fd = connect_from("127.0.0.1", port_);
    if (fd < 0) return 0;
    send_text(fd, head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n");
    const int status = status_of(read_one_reply(fd, 30000));
    if (status != 100) {
      ::close(fd);
      return status;
    }
    send_text(fd, first);
    std::lock_guard<std::mutex> lock(mu_);
    held_.emplace_back(fd, piece);
    return status;
  }

 private:
  int port_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request whose body the client sends only when the server asks for it, as clients do
// that wait for "100 Continue": the body never arrives with the header, so the server must
// find room to gather or read it. The final answer.
std::string post_when_asked(int port, const std::string& head, const std::string& body) {
  const int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return "";
  send_text(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  auto reply = read_one_reply(fd, 30000);
  if (status_of(reply) == 100) {
    send_text(fd, body);
    reply = read_one_reply(fd, 30000);
  }
  ::close(fd);
  return reply;
}

std::string reply_body(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The hosted role with PostgreSQL behind a proxy on this machine that names each client in
// X-Forwarded-For; 64 request threads, so 32 slots for bodies they read.
std::map<std::string, std::string> proxied_hosted_env(const std::string& db) {
  return {{"DATABASE_URL", db},
          {"TRUSTED_PROXY_ADDRESSES", "127.0.0.1"},
          {"TRUSTED_PROXY_HOPS", "1"},
          {"TOVRANE_HTTP_MAX_THREADS", "64"},
          {"HTTP_BODY_TIMEOUT", "300"}};
}

std::string session_cookie(const std::string& account) {
  web::Router signer;
  signer.set_session_settings({WebProcess::kSessionKey});
  return "session=" + signer.encode_session(json{
                          {"_authed", true}, {"_login_type", "user"}, {"user_id", account}, {"user_email", account}});
}

TEST(BodyShares, AnAccountOrACrowdOfAccountsLeavesAnotherArtistHerUploads) {
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  WebProcess web(proxied_hosted_env(db));
  ASSERT_TRUE(web.started());
  const std::string suffix = std::to_string(::getpid()) + "@example.com";
  SlowBodies slow(web.port());
  // A chunked upload of one file, begun and then sent a byte at a time.
  auto upload_head = [](const std::string& account, const std::string& ip) {
    return "POST /api/upload HTTP/1.1\r\nHost: x\r\nCookie: " + session_cookie(account) +
           "\r\nX-CSRF-Token: " + WebProcess::kCsrfToken + "\r\nX-Forwarded-For: " + ip +
           "\r\nContent-Type: multipart/form-data; boundary=held\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  const std::string part =
      "--held\r\nContent-Disposition: form-data; name=\"files\"; filename=\"slow.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", part.size());
  const std::string first = size + part + "\r\n";
  std::map<std::string, int> reading, busy;
  auto hold = [&](const std::string& account, const std::string& ip) {
    const int status = slow.begin(upload_head(account, ip), first, "1\r\np\r\n");
    ASSERT_TRUE(status == 100 || status == 503) << status;
    ++(status == 100 ? reading : busy)[account];
  };

  // Ben begins every upload he can, eight from each of 16 addresses; seven more accounts,
  // each from an address of its own, begin eight each.
  const std::string ben = "ben-" + suffix;
  for (int a = 0; a < 16; ++a)
    for (int i = 0; i < 8; ++i) hold(ben, "203.0.113." + std::to_string(a + 1));
  for (int k = 0; k < 7; ++k)
    for (int i = 0; i < 8; ++i) hold("crowd" + std::to_string(k) + "-" + suffix, "198.51.100." + std::to_string(k + 1));
  // Each account holds a few; past that it is told the server is busy.
  EXPECT_GE(reading[ben], 1);
  EXPECT_LE(reading[ben], 8);
  EXPECT_GE(busy[ben], 120);
  for (const auto& [account, n] : reading) EXPECT_LE(n, 8) << account;

  // Ana, who holds none, uploads one file after another from her own address: each is saved.
  const std::string ana = "ana-" + suffix;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(400 * 1024, 'p');
  for (int i = 0; i < 3; ++i) {
    auto c = web.client();
    httplib::MultipartFormDataItems items = {{"files", png, "dawn-" + std::to_string(i) + ".png", "image/png"}};
    auto up = c->Post(
        "/api/upload",
        {{"Cookie", session_cookie(ana)}, {"X-CSRF-Token", WebProcess::kCsrfToken}, {"X-Forwarded-For", "192.0.2.10"}},
        items);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body;
    auto saved = json::parse(up->body, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << up->body;
    EXPECT_EQ(saved.value("saved", json::array()).size(), 1u) << up->body;
  }
}

TEST(BodyShares, SmallBodyCrowdLeavesBuyersAndSignInsServed) {
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  testkit::FakeStripe stripe;
  auto env = proxied_hosted_env(db);
  env.insert({{"STRIPE_SECRET_KEY", testkit::FakeStripe::kSecretKey},
              {"TOVRANE_BASE_URL", "https://shops.example"},
              {"AUTH_DEV", "1"},
              {"TOVRANE_HTTP_REDIRECTS", "api.stripe.com=" + stripe.vendor().base_url()}});
  WebProcess web(env);
  ASSERT_TRUE(web.started());
  const auto shop = web.data_dir().path() / "quorvintal_data" / "storefront" / "crowd-shop";
  shared::write_text_atomic(shop / "config.json", R"({"shop_name":"Luna","shop_slug":"crowd-shop"})");
  shared::write_text_atomic(shop / "products.json", R"([{"id":"p1","title":"Tide","price":19.99,"published":true}])");
  SlowBodies slow(web.port());
  const std::string contact = "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

  // Eight visitors begin chunked messages to the contact form, holding the share of
  // request-thread slots that visitors may hold.
  for (int i = 0; i < 8; ++i) {
    const int status =
        slow.begin(contact + "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n",
                   "1\r\n{\r\n", "1\r\n \r\n");
    ASSERT_TRUE(status == 100 || status == 503) << status;
  }
  // Ten addresses announce 32 bodies of 256 KiB each (80 MiB in all, more than the gate's
  // budget for gathering small bodies) and send them a byte at a time.
  int gathering = 0;
  for (int a = 0; a < 10; ++a) {
    for (int i = 0; i < 32; ++i) {
      const int status = slow.begin(contact + "X-Forwarded-For: 203.0.113." + std::to_string(a + 1) +
                                        "\r\nContent-Length: 262144\r\n\r\n",
                                    "{", " ");
      ASSERT_TRUE(status == 100 || status == 503) << status;
      gathering += status == 100;
    }
  }
  EXPECT_GE(gathering, 200);

  // A buyer checks out and a visitor asks for a sign-in link, each from an address of its own.
  auto token = web.client()->Get("/store/crowd-shop/api/csrf-token", {{"X-Forwarded-For", "192.0.2.20"}});
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200) << token->body;
  const auto csrf = json::parse(token->body, nullptr, false).value("csrf_token", "");
  const auto paid = post_when_asked(web.port(),
                                    "POST /store/crowd-shop/api/checkout HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: application/json\r\nX-Forwarded-For: 192.0.2.20\r\n",
                                    json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", csrf}}.dump());
  EXPECT_EQ(status_of(paid), 200) << paid;
  EXPECT_TRUE(json::parse(reply_body(paid), nullptr, false).contains("url")) << paid;
  EXPECT_EQ(stripe.created_sessions().size(), 1u);

  const auto link = post_when_asked(web.port(),
                                    "POST /api/auth/magic/request HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: application/json\r\nX-Forwarded-For: 192.0.2.30\r\n",
                                    json{{"email", "visitor-" + std::to_string(::getpid()) + "@example.com"}}.dump());
  EXPECT_EQ(status_of(link), 200) << link;
  EXPECT_EQ(json::parse(reply_body(link), nullptr, false), (json{{"ok", true}})) << link;
}

}  // namespace
}  // namespace tovrane
