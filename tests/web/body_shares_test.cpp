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
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_stripe.h"
#include "kit/front_proxy.h"
#include "kit/raw_connection.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "web/body_shares.h"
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
    keep_sending(fd, piece);
    return status;
  }

  // Sends the head and the first piece of the body at once, without waiting for an answer
  // (as to a proxy, which asks for the body itself); `piece` follows again and again.
  bool hold(const std::string& head_and_first, const std::string& piece) {
    const int fd = connect_from("127.0.0.1", port_);
    if (fd < 0 || !send_text(fd, head_and_first)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    keep_sending(fd, piece);
    return true;
  }

 private:
  void keep_sending(int fd, const std::string& piece) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.emplace_back(fd, piece);
  }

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

constexpr const char* kWebhookSecret = "whsec_body_shares";

// The hosted role with PostgreSQL behind a proxy on this machine that names each client in
// X-Forwarded-For; 64 request threads, so 32 slots for bodies they read. Stripe's deliveries
// are signed with kWebhookSecret.
std::map<std::string, std::string> proxied_hosted_env(const std::string& db) {
  return {{"DATABASE_URL", db},         {"TRUSTED_PROXY_ADDRESSES", "127.0.0.1"},
          {"TRUSTED_PROXY_HOPS", "1"},  {"TOVRANE_HTTP_MAX_THREADS", "64"},
          {"HTTP_BODY_TIMEOUT", "300"}, {"STRIPE_WEBHOOK_SECRET", kWebhookSecret}};
}

std::string session_cookie(const std::string& account) {
  web::Router signer;
  signer.set_session_settings({WebProcess::kSessionKey});
  return "session=" + signer.encode_session(json{
                          {"_authed", true}, {"_login_type", "user"}, {"user_id", account}, {"user_email", account}});
}

// A chunked upload of one file, to be begun and then sent a byte at a time.
std::string upload_head(const std::string& account, const std::string& ip) {
  return "POST /api/upload HTTP/1.1\r\nHost: x\r\nCookie: " + session_cookie(account) +
         "\r\nX-CSRF-Token: " + WebProcess::kCsrfToken + "\r\nX-Forwarded-For: " + ip +
         "\r\nContent-Type: multipart/form-data; boundary=held\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The upload's first chunk: the part's header and the file's first bytes.
std::string upload_first_chunk() {
  const std::string part =
      "--held\r\nContent-Disposition: form-data; name=\"files\"; filename=\"slow.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", part.size());
  return size + part + "\r\n";
}

// The account opens a shop of its own (through the route the README names), from the address.
// The body is sent only once asked for, so the gate asks who the account is before the shop
// exists. A shop just opened is as cheap as the account: it does not count as owning something.
void open_shop(const WebProcess& web, const std::string& account, const std::string& slug,
               const std::string& ip = "192.0.2.99") {
  const auto opened =
      post_when_asked(web.port(),
                      "POST /api/storefront/admin-session HTTP/1.1\r\nHost: x\r\nCookie: " + session_cookie(account) +
                          "\r\nX-CSRF-Token: " + WebProcess::kCsrfToken + "\r\nX-Forwarded-For: " + ip +
                          "\r\nContent-Type: application/json\r\n",
                      json{{"shop_slug", slug}, {"shop_name", "Shop " + slug}}.dump());
  ASSERT_EQ(status_of(opened), 200) << opened;
}

// A buyer pays for an order in the shop: Stripe's signed delivery of the completed checkout
// records it. From then on the shop's owner owns something, and no longer shares the few slots
// of accounts that own nothing yet.
void sell_in_shop(const WebProcess& web, const std::string& slug) {
  const auto body = json{{"id", "evt_paid_" + slug},
                         {"type", "checkout.session.completed"},
                         {"data",
                          {{"object",
                            {{"id", "cs_paid_" + slug},
                             {"payment_status", "paid"},
                             {"amount_total", 2500},
                             {"currency", "usd"},
                             {"metadata", {{"shop_slug", slug}}}}}}}}
                        .dump();
  auto paid =
      web.client()->Post("/store/webhook/stripe",
                         {{"Stripe-Signature", testkit::FakeStripe::sign(body, kWebhookSecret, std::time(nullptr))},
                          {"X-Forwarded-For", "192.0.2.98"}},
                         body, "application/json");
  ASSERT_TRUE(paid);
  ASSERT_EQ(paid->status, 200) << paid->body;
}

// The account uploads files of `bytes` one after another from its own address: each is saved.
void expect_uploads_saved(const WebProcess& web, const std::string& account, const std::string& ip, std::size_t bytes,
                          int files) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(bytes - 8, 'p');
  for (int i = 0; i < files; ++i) {
    auto c = web.client();
    httplib::MultipartFormDataItems items = {{"files", png, "dawn-" + std::to_string(i) + ".png", "image/png"}};
    auto up = c->Post(
        "/api/upload",
        {{"Cookie", session_cookie(account)}, {"X-CSRF-Token", WebProcess::kCsrfToken}, {"X-Forwarded-For", ip}},
        items);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body;
    auto saved = json::parse(up->body, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << up->body;
    EXPECT_EQ(saved.value("saved", json::array()).size(), 1u) << up->body;
  }
}

// The hosted role behind the proxy, and Ana, an artist whose shop has a paid order (so not one
// of the accounts that own nothing yet), before any crowd begins its slow uploads.
class BodySharesUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
    if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
    web_ = std::make_unique<WebProcess>(proxied_hosted_env(db));
    ASSERT_TRUE(web_->started());
    const auto shop = "ana-" + std::to_string(::getpid());
    open_shop(*web_, ana, shop);
    sell_in_shop(*web_, shop);
    slow_ = std::make_unique<SlowBodies>(web_->port());
  }

  // Begins one of the account's slow uploads from the address: 100 when it is read, 503 when
  // the server is busy.
  int begin_upload(const std::string& account, const std::string& ip) {
    const int status = slow_->begin(upload_head(account, ip), upload_first_chunk(), "1\r\np\r\n");
    EXPECT_TRUE(status == 100 || status == 503) << status;
    return status;
  }

  const std::string suffix = std::to_string(::getpid()) + "@example.com";
  const std::string ana = "ana-" + suffix;
  std::unique_ptr<WebProcess> web_;
  std::unique_ptr<SlowBodies> slow_;
};

TEST_F(BodySharesUploads, AnAccountOrACrowdOfAccountsLeavesAnotherArtistHerUploads) {
  std::map<std::string, int> reading, busy;
  auto hold = [&](const std::string& account, const std::string& ip) {
    ++(begin_upload(account, ip) == 100 ? reading : busy)[account];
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
  expect_uploads_saved(*web_, ana, "192.0.2.10", 400 * 1024, 3);
}

TEST_F(BodySharesUploads, ThirtyAccountsWithNewShopsLeaveAnArtistWhoSellsHerUploads) {
  // Thirty accounts just signed up each open an empty shop, then begin sixteen slow uploads,
  // eight from each of two addresses of their own.
  int reading = 0;
  for (int k = 0; k < 30; ++k) {
    const auto account = "new" + std::to_string(k) + "-" + suffix;
    open_shop(*web_, account, "new" + std::to_string(k) + "-" + std::to_string(::getpid()),
              "203.0.113." + std::to_string(k + 1));
    for (int a = 0; a < 2; ++a) {
      for (int i = 0; i < 8; ++i) {
        reading += begin_upload(account, "198.51." + std::to_string(100 + a) + "." + std::to_string(k + 1)) == 100;
      }
    }
  }
  // Together they hold the new accounts' share: an eighth of the 32 slots.
  EXPECT_GE(reading, 1);
  EXPECT_LE(reading, 4);

  // Ana's 2 MB uploads are each saved.
  expect_uploads_saved(*web_, ana, "192.0.2.10", 2 * 1024 * 1024, 3);
}

// The hosted role behind the proxy with a shop that sells through the fake Stripe.
std::map<std::string, std::string> shop_env(const std::string& db, testkit::FakeStripe& stripe) {
  auto env = proxied_hosted_env(db);
  env.insert({{"STRIPE_SECRET_KEY", testkit::FakeStripe::kSecretKey},
              {"TOVRANE_BASE_URL", "https://shops.example"},
              {"AUTH_DEV", "1"},
              {"TOVRANE_HTTP_REDIRECTS", "api.stripe.com=" + stripe.vendor().base_url()}});
  return env;
}

void stock_crowd_shop(const WebProcess& web) {
  const auto shop = web.data_dir().path() / "quorvintal_data" / "storefront" / "crowd-shop";
  shared::write_text_atomic(shop / "config.json", R"({"shop_name":"Luna","shop_slug":"crowd-shop"})");
  shared::write_text_atomic(shop / "products.json", R"([{"id":"p1","title":"Tide","price":19.99,"published":true}])");
}

// A buyer checks out and a visitor asks for a sign-in link, each from an address of its own,
// sending the body only once asked for it: both are answered, and Stripe is asked for one
// session.
void expect_buyer_and_sign_in_served(const WebProcess& web, const testkit::FakeStripe& stripe,
                                     const std::string& buyer_ip, const std::string& visitor_ip) {
  auto token = web.client()->Get("/store/crowd-shop/api/csrf-token", {{"X-Forwarded-For", buyer_ip}});
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200) << token->body;
  const auto csrf = json::parse(token->body, nullptr, false).value("csrf_token", "");
  const auto sessions_before = stripe.created_sessions().size();
  const auto paid = post_when_asked(web.port(),
                                    "POST /store/crowd-shop/api/checkout HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: application/json\r\nX-Forwarded-For: " +
                                        buyer_ip + "\r\n",
                                    json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", csrf}}.dump());
  EXPECT_EQ(status_of(paid), 200) << paid;
  EXPECT_TRUE(json::parse(reply_body(paid), nullptr, false).contains("url")) << paid;
  EXPECT_EQ(stripe.created_sessions().size(), sessions_before + 1);

  const auto link = post_when_asked(web.port(),
                                    "POST /api/auth/magic/request HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: application/json\r\nX-Forwarded-For: " +
                                        visitor_ip + "\r\n",
                                    json{{"email", "visitor-" + std::to_string(::getpid()) + "@example.com"}}.dump());
  EXPECT_EQ(status_of(link), 200) << link;
  EXPECT_EQ(json::parse(reply_body(link), nullptr, false), (json{{"ok", true}})) << link;
}

const std::string kContactHead = "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

// The hosted role behind the proxy with the shop, before a crowd begins its slow bodies.
class BodySharesShop : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
    if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
    web_ = std::make_unique<WebProcess>(shop_env(db, stripe_));
    ASSERT_TRUE(web_->started());
    stock_crowd_shop(*web_);
    slow_ = std::make_unique<SlowBodies>(web_->port());
  }

  testkit::FakeStripe stripe_;
  std::unique_ptr<WebProcess> web_;
  std::unique_ptr<SlowBodies> slow_;
};

TEST_F(BodySharesShop, SmallBodyCrowdLeavesBuyersAndSignInsServed) {
  auto& slow = *slow_;

  // Eight visitors begin chunked messages to the contact form, holding the share of
  // request-thread slots that visitors may hold.
  for (int i = 0; i < 8; ++i) {
    const int status = slow.begin(kContactHead + "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) +
                                      "\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  "1\r\n{\r\n", "1\r\n \r\n");
    ASSERT_TRUE(status == 100 || status == 503) << status;
  }
  // Ten addresses announce 32 bodies of 256 KiB each (80 MiB in all, more than the gate's
  // budget for gathering small bodies) and send them a byte at a time.
  int gathering = 0;
  for (int a = 0; a < 10; ++a) {
    for (int i = 0; i < 32; ++i) {
      const int status = slow.begin(
          kContactHead + "X-Forwarded-For: 203.0.113." + std::to_string(a + 1) + "\r\nContent-Length: 262144\r\n\r\n",
          "{", " ");
      ASSERT_TRUE(status == 100 || status == 503) << status;
      gathering += status == 100;
    }
  }
  EXPECT_GE(gathering, 200);

  expect_buyer_and_sign_in_served(*web_, stripe_, "192.0.2.20", "192.0.2.30");
}

TEST_F(BodySharesShop, SlowSmallBodiesFromManyNetworksLeaveBuyersServed) {
  auto& slow = *slow_;

  // 17 IPv6 networks (a /64 each) announce a webhook delivery of 400 KB (read by request
  // threads), and 262 more a message of 256 KiB, and send them a byte at a time: together they
  // hold the visitors' share of threads and announce more than the gathering budget.
  auto network = [](int n) {
    char text[40];
    std::snprintf(text, sizeof text, "2001:db8:%x::7", n);
    return std::string(text);
  };
  int gathering = 0;
  for (int n = 0; n < 262 + 17; ++n) {
    const bool webhook = n < 17;
    const int status = slow.begin((webhook ? "POST /store/webhook/stripe HTTP/1.1\r\nHost: x\r\n" : kContactHead) +
                                      "X-Forwarded-For: " + network(n) +
                                      "\r\nContent-Length: " + (webhook ? "400000" : "262144") + "\r\n\r\n",
                                  "{", " ");
    ASSERT_TRUE(status == 100 || status == 503) << status;
    gathering += !webhook && status == 100;
  }
  // What they announced is not what they hold: every message is gathered, and so is another
  // visitor's of 200 KB.
  EXPECT_EQ(gathering, 262);
  EXPECT_EQ(slow.begin(kContactHead + "X-Forwarded-For: 2001:db8:ffff::1\r\nContent-Length: 200000\r\n\r\n", "{", " "),
            100);

  expect_buyer_and_sign_in_served(*web_, stripe_, "2001:db8:fffe::20", "2001:db8:fffd::30");
}

// The shares on their own: a gathering budget of 800 bytes (a client or account holds at most
// 100, the last 100 only for a holder holding none) and 16 slots (a client at most 4, an
// account 2; visitors together 2, accounts that own nothing yet together 2; the last 2 only
// for a holder holding none).
web::GateSettings small_shares() {
  web::GateSettings s;
  s.gathered_body_budget = 800;
  s.max_streamed_bodies = 16;
  s.max_streamed_bodies_per_address = 4;
  return s;
}

TEST(BodyShares, GatheredBytesAreChargedAsTheyArriveWithinEachBound) {
  web::BodyShares shares(small_shares());
  using web::BodyAccess;
  const web::BodyHolder first{"198.51.100.1", "", BodyAccess::anonymous};
  // A client's bodies hold what has arrived of them, at most its bound.
  EXPECT_TRUE(shares.charge(first, 60));
  EXPECT_TRUE(shares.charge(first, 40));
  EXPECT_FALSE(shares.charge(first, 1));
  shares.refund(first, 30);
  EXPECT_TRUE(shares.charge(first, 30));
  // An account's bodies from many networks: at most the account's bound.
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(shares.charge({"2001:db8:" + std::to_string(n) + "::/64", "ben"}, 25)) << n;
  EXPECT_FALSE(shares.charge({"2001:db8:9::/64", "ben"}, 1));
  // Five more clients fill all but the reserve (700 of 800).
  for (int n = 2; n <= 6; ++n) EXPECT_TRUE(shares.charge({"198.51.100." + std::to_string(n), ""}, 100)) << n;
  // The reserve, in turn.
  struct Case {
    const char* what;
    web::BodyHolder holder;
    bool charged;
  } reserve[] = {
      {"a client holding some", {"2001:db8:0::/64", ""}, false},
      {"a body counted under no client or account", {"", ""}, false},
      {"a client and account holding none", {"198.51.100.60", "ana"}, true},
      {"that account from another network", {"198.51.100.61", "ana"}, false},
  };
  for (const auto& c : reserve) EXPECT_EQ(shares.charge(c.holder, 10), c.charged) << c.what;
}

TEST(BodyShares, VisitorsAndNewAccountsEachHoldTheirShareOfSlots) {
  web::BodyShares shares(small_shares());
  using web::BodyAccess;
  auto holder = [](int n, BodyAccess access) {
    return web::BodyHolder{"203.0.113." + std::to_string(n),
                           access == BodyAccess::anonymous ? "" : "account-" + std::to_string(n), access};
  };
  // However many new accounts and visitors come, each group holds two slots.
  for (auto access : {BodyAccess::newcomer, BodyAccess::anonymous}) {
    int taken = 0;
    for (int n = 0; n < 10; ++n) taken += shares.take_slot(holder(access == BodyAccess::newcomer ? n : 20 + n, access));
    EXPECT_EQ(taken, 2) << static_cast<int>(access);
  }
  // An artist who owns something still finds one; a new account finds one once one is given back.
  EXPECT_TRUE(shares.take_slot(holder(40, BodyAccess::signed_in)));
  EXPECT_FALSE(shares.take_slot(holder(41, BodyAccess::newcomer)));
  shares.give_back_slot(holder(0, BodyAccess::newcomer));
  EXPECT_TRUE(shares.take_slot(holder(41, BodyAccess::newcomer)));
}

// A client whose bodies, as they arrive, come to more than its share of the gathering budget
// (an eighth, 8 MiB): the bodies past it are handed to request threads part way and read
// whole from there. Each is a signed webhook delivery, so the route's 200 shows it arrived
// intact.
TEST(BodyShares, BodiesPastAClientsShareOfTheBudgetAreReadWholeByRequestThreads) {
  const std::string secret = "whsec_share_test";
  WebProcess web({{"STRIPE_WEBHOOK_SECRET", secret}, {"HTTP_BODY_TIMEOUT", "300"}});
  ASSERT_TRUE(web.started());
  const std::string tail(100, ' ');
  struct Held {
    int fd;
    std::string rest;
  };
  std::vector<Held> held;
  // 34 deliveries of 250 KB, each sent but for its last 100 bytes: 8.5 MB from one address.
  for (int i = 0; i < 34; ++i) {
    const auto body = json{{"id", "evt_share_" + std::to_string(i)},
                           {"type", "ping.share"},
                           {"data", {{"object", {{"id", "obj"}, {"note", std::string(250000, 'n')}}}}}}
                          .dump() +
                      tail;
    const int fd = connect_from("127.0.0.61", web.port());
    ASSERT_GE(fd, 0);
    send_text(fd,
              "POST /store/webhook/stripe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Stripe-Signature: " +
                  testkit::FakeStripe::sign(body, secret, std::time(nullptr)) +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_EQ(status_of(read_one_reply(fd, 30000)), 100) << i;
    ASSERT_TRUE(send_text(fd, body.substr(0, body.size() - tail.size()))) << i;
    held.push_back({fd, tail});
  }
  // Every tail goes out before any reply is read: a body a request thread holds must not sit
  // silent past the read time-out while the deliveries before it are answered.
  for (auto& h : held) ASSERT_TRUE(send_text(h.fd, h.rest));
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto reply = read_one_reply(held[i].fd, 60000);
    EXPECT_EQ(status_of(reply), 200) << i << ": " << reply;
    ::close(held[i].fd);
  }
}

// With the admin key set and nginx on this machine in front (sending bodies on as they arrive,
// as some hosting platforms' proxies do), and no TRUSTED_PROXY_* setting: nginx is taken as the
// proxy, the client is the last address of X-Forwarded-For before nginx's loopback entry, and
// nginx's connections are not capped.
TEST(BodyShares, BehindAFrontProxyByDefaultOneClientsSlowBodiesLeaveAnotherServed) {
  const std::string secret = "whsec_front_proxy_test";
  WebProcess web(
      {{"TOVRANE_API_KEY", "admin-key-front"}, {"HTTP_BODY_TIMEOUT", "300"}, {"STRIPE_WEBHOOK_SECRET", secret}});
  ASSERT_TRUE(web.started());
  testkit::FrontProxy proxy(web.port(), testkit::FrontProxy::Bodies::streamed);
  SlowBodies slow(proxy.port());

  // One client (as the edge before nginx names it) begins 70 messages of 20 KB and sends them
  // a byte at a time; nginx sends each on to the server on a connection of its own.
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(slow.hold(kContactHead + "X-Forwarded-For: 198.51.100.7\r\nContent-Length: 20000\r\n\r\n{", " "));
  }
  for (int i = 0; i < 300 && testkit::established_connections(web.port()) < 70; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Another client's webhook deliveries, one after another, are each answered by the route.
  for (int i = 0; i < 5; ++i) {
    const auto body =
        json{{"id", "evt_front_" + std::to_string(i)},
             {"type", "ping.front_proxy"},
             {"data", {{"object", {{"id", "obj_" + std::to_string(i)}, {"note", std::string(2000, 'n')}}}}}}
            .dump();
    httplib::Client c("127.0.0.1", proxy.port());
    c.set_read_timeout(30);
    auto r = c.Post("/store/webhook/stripe",
                    {{"Stripe-Signature", testkit::FakeStripe::sign(body, secret, std::time(nullptr))},
                     {"X-Forwarded-For", "203.0.113.9"}},
                    body, "application/json");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << r->body << proxy.errors();
  }
}

}  // namespace
}  // namespace tovrane
