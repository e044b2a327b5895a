// The real program against a fake Stripe and a fake e-mail service: the page checkout, the
// checkout interface, the signed webhook and its orders, and Connect onboarding.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "fakes/fake_stripe.h"
#include "kit/contract_check.h"
#include "kit/fake_vendor.h"
#include "kit/orders_file.h"
#include "kit/web_process.h"
#include "shared/file_lock.h"
#include "shared/tovrane_utils.h"
#include "storefront/stripe_client.h"

namespace tovrane::testkit {
namespace {

using nlohmann::json;

constexpr const char* kWebhookSecret = "whsec_test_secret";
// The Connect endpoint's own signing secret: connected accounts' events are signed with it.
constexpr const char* kConnectSecret = "whsec_test_connect";
constexpr const char* kFounder = "founder-key-123";

const char* kProducts = R"([
 {"id":"p1","title":"Blue Moon","price":19.99,"currency":"USD","images":["https://img.example/moon.jpg"],
  "slug":"blue-moon"},
 {"id":"p2","title":"Hidden","price":30,"published":false},
 {"id":"p3","title":"Euro Print","price":10,"currency":"EUR"},
 {"id":"p4","title":"Harbour","price":39,"images":["https://img.example/harbour.jpg"],
  "variants":[{"id":"h-small","title":"12x16 in","price":39},{"id":"h-large","title":"18x24 in","price":55}]}
])";

// Waits for a condition the web process reaches in the background.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The notice e-mails the fake service received for one shop's orders.
std::vector<Recorded> notice_mails(FakeVendor& mail, const std::string& slug) {
  std::vector<Recorded> out;
  for (auto& r : mail.requests("POST", "/emails"))
    if (r.json().value("subject", "") == "New Tovrane order - fulfill manually (" + slug + ")") out.push_back(r);
  return out;
}

class StoreProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A repeated run starts with a mail service that has sent nothing, as the first did.
    mail_failures_.clear();
    mail_sent_for_.clear();
    mail_keys_.clear();
    stripe_ = new FakeStripe();
    mail_ = new FakeVendor();
    mail_->on("POST", "/emails", [](const Recorded& rec) {
      std::shared_future<void> hold;
      {
        std::lock_guard lock(hold_mu_);
        hold = hold_;
      }
      if (hold.valid()) hold.wait();
      // As the service does: a key it has already sent a message for gets that answer again,
      // and nothing more is sent.
      auto key = rec.header("idempotency-key");
      auto subject = rec.json().value("subject", "");
      std::lock_guard lock(hold_mu_);
      if (!key.empty() && mail_keys_.count(key)) return Reply::json({{"id", "em_1"}});
      if (auto f = mail_failures_.find(subject); f != mail_failures_.end() && f->second > 0) {
        --f->second;
        return Reply::json({{"name", "application_error"}, {"message", "Service unavailable"}}, 500);
      }
      ++mail_sent_for_[subject];
      mail_keys_.insert(key);
      return Reply::json({{"id", "em_1"}});
    });
    start();
  }
  static void TearDownTestSuite() {
    expect_stripe_bodies_match_the_published_description();
    // Emptied as well as freed: a repeated run sets the suite up again from scratch.
    delete restarted_;
    delete web_;
    delete stripe_;
    delete mail_;
    restarted_ = web_ = nullptr;
    stripe_ = nullptr;
    mail_ = nullptr;
  }
  // Every request the program sent Stripe (sessions, Connect accounts, account links, and
  // whatever else a storefront flow creates) as Stripe's published description gives it.
  static void expect_stripe_bodies_match_the_published_description() {
    if (!stripe_) return;
    std::vector<Recorded> sent;
    for (const auto& r : stripe_->vendor().requests())
      if (r.method == "POST") sent.push_back(r);
    auto report = check_request_bodies(contract_bodies("stripe", sent));
    EXPECT_TRUE(report.ok) << report.text;
    // The e-mails too, with the headers Resend's description names (the idempotency key).
    if (!mail_) return;
    auto mails = check_request_bodies(contract_bodies("resend", mail_->requests("POST", "/emails"), true));
    EXPECT_TRUE(mails.ok) << mails.text;
  }
  static void start(bool fresh = true) {
    std::map<std::string, std::string> env = {
        {"STRIPE_SECRET_KEY", FakeStripe::kSecretKey},
        {"STRIPE_PUBLISHABLE_KEY", "pk_test_1"},
        {"STRIPE_WEBHOOK_SECRET", kWebhookSecret},
        {"STRIPE_CONNECT_WEBHOOK_SECRET", kConnectSecret},
        {"STRIPE_CONNECT_ENABLED", "true"},
        {"TOVRANE_BASE_URL", "http://shop.example"},
        {"TOVRANE_FONTS_BASE_URL", ""},
        {"TRUST_CF_CONNECTING_IP", "1"},
        {"FOUNDER_KEY", kFounder},
        {"RESEND_API_KEY", "re_test"},
        {"STORE_ADMIN_EMAIL", "admin@example.test"},
        {"FROM_EMAIL", "shop@example.test"},
        {"TOVRANE_HTTP_REDIRECTS",
         "api.stripe.com=" + stripe_->vendor().base_url() + ";api.resend.com=" + mail_->base_url()},
    };
    if (fresh) {
      delete web_;
      web_ = new WebProcess(env);
      data_ = web_->data_dir().path();
    } else {
      env["TOVRANE_DATA_DIR"] = data_.string();
      delete restarted_;
      restarted_ = new WebProcess(env);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(web_ && web_->started());
    shop("luna", kProducts);
  }
  static std::filesystem::path shop_dir(const std::string& slug) {
    return data_ / "quorvintal_data" / "storefront" / slug;
  }
  static void shop(const std::string& slug, const std::string& products) {
    shared::write_text_atomic(shop_dir(slug) / "config.json", R"({"shop_name":"Luna","shop_slug":")" + slug + "\"}");
    shared::write_text_atomic(shop_dir(slug) / "products.json", products);
  }
  // A client from its own address (each case gets a fresh rate-limit allowance).
  httplib::Result post(const std::string& path, const std::string& body, const std::string& ip,
                       const std::string& type = "application/json", httplib::Headers extra = {}) {
    auto c = (restarted_ ? restarted_ : web_)->client();
    extra.emplace("CF-Connecting-IP", ip);
    return c->Post(path.c_str(), extra, body, type.c_str());
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}) {
    return (restarted_ ? restarted_ : web_)->client()->Get(path.c_str(), h);
  }
  std::string deliver(const std::string& body, const std::string& sig, int* status = nullptr) {
    auto r = post("/store/webhook/stripe", body, "10.9.9.9", "application/json", {{"Stripe-Signature", sig}});
    if (status) *status = r ? r->status : 0;
    return r ? r->body : "";
  }
  static long long now() { return static_cast<long long>(std::time(nullptr)); }
  json orders(const std::string& slug) { return testkit::read_orders_file(shop_dir(slug) / "orders.json"); }
  json connect_record(const std::string& slug) {
    return json::parse(shared::read_text_file(shop_dir(slug) / "connect_account.json").value_or("{}"));
  }
  WebProcess& current() { return restarted_ ? *restarted_ : *web_; }
  // A Checkout Session at the fake Stripe made through the store's page checkout.
  std::string new_session(const std::string& slug, const std::string& ip) {
    auto r = post("/store/" + slug + "/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), ip);
    if (!r || r->status != 200) return "";
    auto url = json::parse(r->body)["url"].get<std::string>();
    return url.substr(url.rfind('/') + 1);
  }
  std::string csrf(const std::string& slug) {
    return json::parse(get("/store/" + slug + "/api/csrf-token")->body)["csrf_token"].get<std::string>();
  }
  httplib::Result api_checkout(const std::string& slug, const std::string& ip, int quantity = 1) {
    return post("/store/" + slug + "/api/checkout",
                json{{"items", {{{"product_id", "p1"}, {"quantity", quantity}}}}, {"csrf_token", csrf(slug)}}.dump(),
                ip);
  }
  // Signs a body with a secret as Stripe does (HMAC-SHA256 computed here, not by the program).
  int deliver_signed(const std::string& body, const std::string& secret) {
    int status = 0;
    deliver(body, FakeStripe::sign(body, secret, now()), &status);
    return status;
  }

  static inline FakeStripe* stripe_ = nullptr;
  static inline FakeVendor* mail_ = nullptr;
  static inline WebProcess* web_ = nullptr;
  static inline WebProcess* restarted_ = nullptr;
  static inline std::filesystem::path data_;
  static inline std::mutex hold_mu_;
  static inline std::shared_future<void> hold_;
  // The next sends of a subject the fake e-mail service refuses, and the sends of a subject it
  // accepted (under hold_mu_): the notice of another case's shop, still on its way on a busy
  // machine, neither meets a refusal meant for this one nor counts as its mail.
  static inline std::map<std::string, int> mail_failures_;
  static inline std::map<std::string, int> mail_sent_for_;
  static std::string notice_subject(const std::string& slug) {
    return "New Tovrane order - fulfill manually (" + slug + ")";
  }
  static int notices_sent(const std::string& slug) {
    std::lock_guard lock(hold_mu_);
    return mail_sent_for_[notice_subject(slug)];
  }
  static inline std::set<std::string> mail_keys_;  // under hold_mu_
};

TEST_F(StoreProcess, PageCheckoutChargesTheCatalogue) {
  struct Case {
    const char* name;
    json items;
    int status;
    std::string error;
    std::map<std::string, std::string> sent;  // expected form fields at Stripe
  } cases[] = {
      {"forged price",
       {{{"id", "p1"}, {"price", 0.01}, {"quantity", 2}}},
       200,
       "",
       {{"line_items[0][price_data][unit_amount]", "1999"},
        {"line_items[0][quantity]", "2"},
        {"line_items[0][price_data][currency]", "usd"},
        {"line_items[0][price_data][product_data][name]", "Blue Moon"}}},
      {"quantity 0", {{{"id", "p1"}, {"quantity", 0}}}, 200, "", {{"line_items[0][quantity]", "1"}}},
      {"quantity 99", {{{"id", "p1"}, {"quantity", 99}}}, 200, "", {{"line_items[0][quantity]", "99"}}},
      {"quantity 150", {{{"id", "p1"}, {"quantity", 150}}}, 400, "Invalid quantity for item: Blue Moon", {}},
      {"quantity 2.7", {{{"id", "p1"}, {"quantity", 2.7}}}, 200, "", {{"line_items[0][quantity]", "2"}}},
      {"larger size",
       {{{"id", "p4"}, {"variant_id", "h-large"}, {"price", 39}}},
       200,
       "",
       {{"line_items[0][price_data][unit_amount]", "5500"},
        {"line_items[0][price_data][product_data][name]", "Harbour - 18x24 in"}}},
      {"euro", {{{"id", "p3"}}}, 200, "", {{"line_items[0][price_data][currency]", "eur"}}},
      {"quantity x", {{{"id", "p1"}, {"quantity", "x"}}}, 400, "Invalid quantity for item: Blue Moon", {}},
      {"unpublished", {{{"id", "p2"}}}, 400, "No valid items in cart", {}},
      {"unknown", {{{"id", "nope"}, {"price", 1}, {"title", "Free"}}}, 400, "No valid items in cart", {}},
      {"unknown variant",
       {{{"id", "p1"}}, {{"id", "p4"}, {"variant_id", "v-x"}}},
       400,
       "Invalid option for item: Harbour",
       {}},
      {"no variant of a product with sizes", {{{"id", "p4"}}}, 400, "Invalid option for item: Harbour", {}},
      {"a variant of a product without",
       {{{"id", "p1"}, {"variant_id", "h-large"}}},
       400,
       "Invalid option for item: Blue Moon",
       {}},
      {"mixed currencies", {{{"id", "p1"}}, {{"id", "p3"}}}, 400, "All items in a cart must share one currency.", {}},
  };
  int ip = 0;
  for (const auto& c : cases) {
    auto before = stripe_->created_sessions().size();
    auto r = post("/store/luna/checkout", json{{"items", c.items}}.dump(), "10.1.0." + std::to_string(++ip));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    auto body = json::parse(r->body);
    if (c.status != 200) {
      EXPECT_EQ(body.value("error", ""), c.error) << c.name;
      EXPECT_EQ(stripe_->created_sessions().size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(stripe_->created_sessions().size(), before + 1) << c.name;
    auto sent = stripe_->created_sessions().back();
    for (const auto& [k, v] : c.sent) EXPECT_EQ(sent[k], v) << c.name << " " << k;
    EXPECT_EQ(sent["metadata[shop_slug]"], "luna");
    EXPECT_EQ(sent["shipping_address_collection[allowed_countries][3]"], "AU");
    EXPECT_NE(sent["success_url"].find("/store/luna/cart?checkout=success"), std::string::npos);
    EXPECT_NE(body.value("url", "").find("/pay/cs_test_"), std::string::npos);
  }
  EXPECT_TRUE(stripe_->violations().empty());

  auto text = post("/store/luna/checkout", "items=1", "10.1.1.1", "text/plain");
  EXPECT_EQ(text->status, 400);
  EXPECT_EQ(json::parse(text->body)["error"], "Cart is empty");
  EXPECT_EQ(post("/store/nowhere/checkout", "{}", "10.1.1.2")->status, 404);
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back({{"id", "p1"}});
  EXPECT_EQ(post("/store/luna/checkout", json{{"items", many}}.dump(), "10.1.1.3")->status, 400);
}

TEST_F(StoreProcess, CheckoutInterfaceTokensAndLimits) {
  auto token = [&] { return json::parse(get("/store/luna/api/csrf-token")->body)["csrf_token"].get<std::string>(); };
  struct Case {
    const char* name;
    json items;
    int status;
    std::string error;
    std::map<std::string, std::string> sent;
  } cases[] = {
      {"forged price",
       {{{"product_id", "p1"}, {"price", 1}, {"quantity", 2}}},
       200,
       "",
       {{"line_items[0][price_data][unit_amount]", "1999"},
        {"line_items[0][quantity]", "2"},
        {"shipping_options[0][shipping_rate_data][fixed_amount][amount]", "599"},
        {"shipping_options[1][shipping_rate_data][display_name]", "Express Shipping"},
        {"automatic_tax[enabled]", "true"},
        {"metadata[source]", "tovrane_storefront"}}},
      {"quantity 99", {{{"product_id", "p1"}, {"quantity", 99}}}, 200, "", {{"line_items[0][quantity]", "99"}}},
      {"quantity 150",
       {{{"product_id", "p1"}, {"quantity", 150}, {"name", "Moon"}}},
       400,
       "Invalid quantity for item: Moon",
       {}},
      {"quantity 0",
       {{{"product_id", "p1"}, {"quantity", 0}, {"name", "Moon"}}},
       400,
       "Invalid quantity for item: Moon",
       {}},
      {"quantity x", {{{"product_id", "p1"}, {"quantity", "x"}}}, 400, "Invalid quantity for item: unknown", {}},
      {"larger size",
       {{{"product_id", "p4"}, {"variant_id", "h-large"}, {"quantity", 2}}},
       200,
       "",
       {{"line_items[0][price_data][unit_amount]", "5500"},
        {"line_items[0][price_data][product_data][name]", "Harbour - 18x24 in"}}},
      {"unknown variant",
       {{{"product_id", "p4"}, {"variant_id", "v-x"}, {"name", "Harbour"}}},
       400,
       "Invalid option for item: Harbour",
       {}},
      {"unpublished", {{{"product_id", "p2"}, {"name", "Hidden"}}}, 400, "Invalid price for item: Hidden", {}},
      {"unknown", {{{"product_id", "zz"}}}, 400, "Invalid price for item: unknown", {}},
      {"mixed",
       {{{"product_id", "p1"}}, {{"product_id", "p3"}}},
       400,
       "All items in a cart must share one currency.",
       {}},
  };
  int ip = 0;
  for (const auto& c : cases) {
    auto before = stripe_->created_sessions().size();
    auto r = post("/store/luna/api/checkout", json{{"items", c.items}, {"csrf_token", token()}}.dump(),
                  "10.2.0." + std::to_string(++ip));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r->body).value("error", ""), c.error) << c.name;
      EXPECT_EQ(stripe_->created_sessions().size(), before) << c.name;
      continue;
    }
    auto sent = stripe_->created_sessions().back();
    for (const auto& [k, v] : c.sent) EXPECT_EQ(sent[k], v) << c.name << " " << k;
    EXPECT_EQ(sent["success_url"], "http://shop.example/store/luna/checkout/success?session_id={CHECKOUT_SESSION_ID}");
  }
  // A token serves once, even when its request failed.
  auto t = token();
  EXPECT_EQ(
      post("/store/luna/api/checkout", json{{"items", json::array()}, {"csrf_token", t}}.dump(), "10.2.1.1")->status,
      400);
  EXPECT_EQ(
      post("/store/luna/api/checkout", json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", t}}.dump(), "10.2.1.1")
          ->status,
      403);
  // The eleventh attempt from one address within the window, page checkout included.
  for (int i = 0; i < 5; ++i) post("/store/luna/checkout", "{}", "10.2.2.2");
  for (int i = 0; i < 5; ++i) post("/store/luna/api/checkout", "{}", "10.2.2.2");
  auto eleventh = post("/store/luna/api/checkout",
                       json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", token()}}.dump(), "10.2.2.2");
  EXPECT_EQ(eleventh->status, 429);
  EXPECT_EQ(json::parse(eleventh->body)["error"], "Too many requests. Please try again in a minute.");
  // A Stripe refusal is passed on as the user message.
  stripe_->fail_next_session(402, "card_error", "Your card was declined.");
  auto refused = post("/store/luna/api/checkout",
                      json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", token()}}.dump(), "10.2.3.3");
  EXPECT_EQ(json::parse(refused->body)["error"], "Payment error: Your card was declined.");
  EXPECT_EQ(get("/store/x/api/checkout-config")->status, 404);
  EXPECT_EQ(json::parse(get("/store/luna/api/checkout-config")->body)["publishable_key"], "pk_test_1");
}

TEST_F(StoreProcess, WebhookSignatures) {
  auto r = post("/store/luna/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "10.3.0.1");
  auto url = json::parse(r->body)["url"].get<std::string>();
  auto session_id = url.substr(url.rfind('/') + 1);
  auto body = stripe_->completed_event(session_id);
  struct Case {
    const char* name;
    std::string body, sig;
    int status;
    std::string error;
  } cases[] = {
      {"wrong secret", body, FakeStripe::sign(body, "whsec_other", now()), 400, "Invalid signature."},
      {"tampered", body + " ", FakeStripe::sign(body, kWebhookSecret, now()), 400, "Invalid signature."},
      {"missing header", body, "", 400, "Missing Stripe-Signature header."},
      {"stale", body, FakeStripe::sign(body, kWebhookSecret, now() - 400), 400, "Invalid signature."},
      {"not json", "nope", FakeStripe::sign("nope", kWebhookSecret, now()), 400, "Invalid payload."},
  };
  for (const auto& c : cases) {
    int status = 0;
    auto answer = deliver(c.body, c.sig, &status);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(json::parse(answer).value("error", ""), c.error) << c.name;
  }
  EXPECT_TRUE(orders("luna").empty());
  // Several v1 values: one matching is enough.
  auto good = FakeStripe::sign(body, kWebhookSecret, now());
  auto sig = good + ",v1=" + std::string(64, '0');
  int status = 0;
  EXPECT_EQ(json::parse(deliver(body, sig, &status))["status"], "ok");
  EXPECT_EQ(status, 200);
  ASSERT_EQ(orders("luna").size(), 1u);
  auto o = orders("luna")[0];
  EXPECT_EQ(o["stripe_session_id"], session_id);
  EXPECT_EQ(o["amount_total"], 1999);
  EXPECT_EQ(o["status"], "confirmed");
  EXPECT_EQ(o["shipping_address"]["country"], "US");
}

TEST_F(StoreProcess, OneOrderAndOneMailForRepeatedDeliveries) {
  shop("twice", kProducts);
  auto r = post("/store/twice/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "10.4.0.1");
  auto url = json::parse(r->body)["url"].get<std::string>();
  auto body = stripe_->completed_event(url.substr(url.rfind('/') + 1));
  auto mails_before = notice_mails(*mail_, "twice").size();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { deliver(body, FakeStripe::sign(body, kWebhookSecret, now())); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(json::parse(deliver(body, FakeStripe::sign(body, kWebhookSecret, now())))["status"], "ok");
  ASSERT_EQ(orders("twice").size(), 1u);
  EXPECT_TRUE(eventually([&] { return orders("twice")[0]["notification_status"] == "sent"; }));
  ASSERT_EQ(notice_mails(*mail_, "twice").size(), mails_before + 1);
  auto mail = notice_mails(*mail_, "twice").back().json();
  EXPECT_EQ(mail["subject"], "New Tovrane order - fulfill manually (twice)");
  EXPECT_EQ(mail["to"][0], "admin@example.test");
  EXPECT_NE(mail["html"].get<std::string>().find("$19.99"), std::string::npos);

  // The orders are the shop administrator's: founder key or the shop's token.
  EXPECT_EQ(get("/store/twice/api/orders")->status, 401);
  auto list = get("/store/twice/api/orders?limit=x", {{"X-Founder-Key", kFounder}});
  EXPECT_EQ(json::parse(list->body)["count"], 1);
  auto id = json::parse(list->body)["orders"][0]["order_id"].get<std::string>();
  EXPECT_EQ(get("/store/twice/api/orders/" + id, {{"X-Founder-Key", kFounder}})->status, 200);
  EXPECT_EQ(get("/store/twice/api/orders/ord_nope", {{"X-Founder-Key", kFounder}})->status, 404);
}

TEST_F(StoreProcess, ConnectOnboardingStatusRefreshAndPayouts) {
  shop("paid-out", kProducts);
  const httplib::Headers admin = {{"X-Founder-Key", kFounder}};
  auto onboard = [&](const json& body) {
    auto h = admin;
    h.emplace("CF-Connecting-IP", "10.7.0.1");
    return (restarted_ ? restarted_ : web_)
        ->client()
        ->Post("/store/paid-out/connect/onboard", h, body.dump(), "application/json");
  };
  // The guard comes first; then the body.
  EXPECT_EQ(post("/store/paid-out/connect/onboard", json{{"email", "a@b.test"}}.dump(), "10.7.0.2")->status, 401);
  EXPECT_EQ(get("/store/paid-out/connect/status")->status, 401);
  auto no_mail = onboard(json::object());
  EXPECT_EQ(no_mail->status, 400);
  EXPECT_EQ(json::parse(no_mail->body)["error"], "Email is required.");
  auto unconnected = json::parse(get("/store/paid-out/connect/status", admin)->body);
  EXPECT_EQ(unconnected["connected"], false);
  EXPECT_EQ(unconnected["payments"], "direct");
  auto missing = get("/store/paid-out/connect/refresh?token=x");
  EXPECT_EQ(missing->status, 403);

  // Onboarding creates an Express account at Stripe and an onboarding link.
  auto accounts_before = stripe_->created_accounts().size();
  auto r = onboard({{"email", "artist@example.test"}});
  ASSERT_EQ(r->status, 200) << r->body;
  auto answer = json::parse(r->body);
  auto account_id = answer["account_id"].get<std::string>();
  EXPECT_EQ(answer["onboarding_url"].get<std::string>().find(stripe_->vendor().base_url() + "/onboard/" + account_id),
            0u);
  ASSERT_EQ(stripe_->created_accounts().size(), accounts_before + 1);
  auto sent = stripe_->created_accounts().back();
  for (const auto& [k, v] :
       std::map<std::string, std::string>{{"type", "express"},
                                          {"email", "artist@example.test"},
                                          {"metadata[shop_slug]", "paid-out"},
                                          {"metadata[source]", "tovrane"},
                                          {"capabilities[card_payments][requested]", "true"},
                                          {"capabilities[transfers][requested]", "true"},
                                          {"business_type", "individual"},
                                          {"settings[payouts][schedule][interval]", "weekly"},
                                          {"settings[payouts][schedule][weekly_anchor]", "friday"}})
    EXPECT_EQ(sent[k], v) << k;
  EXPECT_EQ(sent.count("country"), 0u);
  auto link = stripe_->created_links().back();
  EXPECT_EQ(link["account"], account_id);
  EXPECT_EQ(link["type"], "account_onboarding");
  EXPECT_EQ(link["return_url"], "http://shop.example/store/paid-out/connect/complete");
  const std::string refresh_prefix = "http://shop.example/store/paid-out/connect/refresh?token=";
  ASSERT_EQ(link["refresh_url"].rfind(refresh_prefix, 0), 0u);
  auto token = link["refresh_url"].substr(refresh_prefix.size());
  auto record = json::parse(shared::read_text_file(shop_dir("paid-out") / "connect_account.json").value_or("{}"));
  EXPECT_EQ(record["account_id"], account_id);
  EXPECT_EQ(record["charges_enabled"], false);

  auto status = json::parse(get("/store/paid-out/connect/status", admin)->body);
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["charges_enabled"], false);
  EXPECT_EQ(status["requirements"]["currently_due"], json::array({"external_account"}));
  EXPECT_EQ(status["requirements"]["past_due"], json::array());

  // The refresh address: only with the link's own token, for its own shop.
  shop("other-shop", kProducts);
  auto links_before = stripe_->created_links().size();
  EXPECT_EQ(get("/store/other-shop/connect/refresh?token=" + token)->status, 403);
  EXPECT_EQ(get("/store/paid-out/connect/refresh?token=" + token + "0")->status, 403);
  EXPECT_EQ(get("/store/paid-out/connect/refresh")->status, 403);
  EXPECT_EQ(stripe_->created_links().size(), links_before);
  auto refreshed = get("/store/paid-out/connect/refresh?token=" + token);
  EXPECT_EQ(refreshed->status, 302);
  EXPECT_EQ(refreshed->get_header_value("Location").find(stripe_->vendor().base_url() + "/onboard/" + account_id), 0u);
  EXPECT_EQ(stripe_->created_links().size(), links_before + 1);

  // Not yet able to take charges: no "Payments Connected", and checkout stays direct.
  EXPECT_EQ(get("/store/paid-out/connect/complete")->body.find("Payments Connected"), std::string::npos);
  auto csrf = [&] { return json::parse(get("/store/paid-out/api/csrf-token")->body)["csrf_token"].get<std::string>(); };
  auto checkout = [&](const std::string& ip) {
    return post("/store/paid-out/api/checkout",
                json{{"items", {{{"product_id", "p1"}, {"quantity", 2}}}}, {"csrf_token", csrf()}}.dump(), ip);
  };
  ASSERT_EQ(checkout("10.7.1.1")->status, 200);
  EXPECT_EQ(stripe_->created_sessions().back().count("payment_intent_data[transfer_data][destination]"), 0u);

  // Stripe reports the account ready through a signed account.updated event.
  stripe_->set_charges_enabled(account_id, true);
  json account = {{"id", account_id},
                  {"object", "account"},
                  {"charges_enabled", true},
                  {"payouts_enabled", true},
                  {"details_submitted", true}};
  auto event = json{{"id", "evt_acct_1"}, {"type", "account.updated"}, {"data", {{"object", account}}}}.dump();
  int code = 0;
  deliver(event, FakeStripe::sign(event, kWebhookSecret, now()), &code);
  EXPECT_EQ(code, 200);
  record = json::parse(shared::read_text_file(shop_dir("paid-out") / "connect_account.json").value_or("{}"));
  EXPECT_EQ(record["charges_enabled"], true);
  EXPECT_EQ(record["payouts_enabled"], true);
  EXPECT_NE(get("/store/paid-out/connect/complete")->body.find("Payments Connected"), std::string::npos);

  // Now the buyer's payment goes to the artist's account, less the platform's fee.
  ASSERT_EQ(checkout("10.7.1.2")->status, 200);
  auto paid = stripe_->created_sessions().back();
  EXPECT_EQ(paid["payment_intent_data[transfer_data][destination]"], account_id);
  EXPECT_EQ(paid["payment_intent_data[application_fee_amount]"], std::to_string(3998 * 15 / 100));
  EXPECT_EQ(paid["metadata[connected_account]"], account_id);
  EXPECT_EQ(paid["line_items[0][price_data][unit_amount]"], "1999");

  // A second onboarding replaces the record with a new account.
  auto again = json::parse(onboard({{"email", "artist@example.test"}})->body);
  EXPECT_NE(again["account_id"], account_id);
  record = json::parse(shared::read_text_file(shop_dir("paid-out") / "connect_account.json").value_or("{}"));
  EXPECT_EQ(record["account_id"], again["account_id"]);
  EXPECT_TRUE(stripe_->violations().empty());
}

TEST_F(StoreProcess, UnwritableShopFolderIsRedelivered) {
  auto r = post("/store/luna/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "10.5.0.1");
  auto url = json::parse(r->body)["url"].get<std::string>();
  auto session = stripe_->session(url.substr(url.rfind('/') + 1));
  session["metadata"]["shop_slug"] = "blocked-shop";
  json event = {{"id", "evt_b"}, {"type", "checkout.session.completed"}, {"data", {{"object", session}}}};
  auto body = event.dump();
  // The shop folder's place is taken by a file: nothing can be written there.
  std::filesystem::create_directories(shop_dir("blocked-shop").parent_path());
  shared::write_text_atomic(shop_dir("blocked-shop"), "not a folder");
  int status = 0;
  deliver(body, FakeStripe::sign(body, kWebhookSecret, now()), &status);
  EXPECT_EQ(status, 500);
  std::filesystem::remove(shop_dir("blocked-shop"));
  deliver(body, FakeStripe::sign(body, kWebhookSecret, now()), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(orders("blocked-shop").size(), 1u);
}

TEST_F(StoreProcess, ConnectEventsAndStatusKeepTheRecordCurrent) {
  shop("duo", kProducts);
  const httplib::Headers admin = {{"X-Founder-Key", kFounder}};
  auto h = admin;
  h.emplace("CF-Connecting-IP", "10.8.0.1");
  auto onboarded = current().client()->Post("/store/duo/connect/onboard", h, json{{"email", "duo@example.test"}}.dump(),
                                            "application/json");
  ASSERT_EQ(onboarded->status, 200) << onboarded->body;
  auto account_id = json::parse(onboarded->body)["account_id"].get<std::string>();
  auto last_destination = [&] {
    auto sent = stripe_->created_sessions().back();
    return sent.count("payment_intent_data[transfer_data][destination]")
               ? sent["payment_intent_data[transfer_data][destination]"]
               : std::string("direct");
  };

  // Onboarding not finished: the sale stays on the platform, and the admin status says so.
  ASSERT_EQ(api_checkout("duo", "10.8.1.1")->status, 200);
  EXPECT_EQ(last_destination(), "direct");
  auto status = json::parse(get("/store/duo/connect/status", admin)->body);
  EXPECT_EQ(status["payments"], "direct");
  EXPECT_NE(status.value("notice", "").find("cannot take charges yet"), std::string::npos) << status.dump();

  // The artist finishes onboarding; the status route reads the account and keeps the record.
  stripe_->set_charges_enabled(account_id, true);
  status = json::parse(get("/store/duo/connect/status", admin)->body);
  EXPECT_EQ(status["charges_enabled"], true);
  EXPECT_EQ(status["payments"], "connected");
  EXPECT_FALSE(status.contains("notice"));
  EXPECT_EQ(connect_record("duo")["charges_enabled"], true);

  // Connected-account events come signed with the Connect endpoint's secret.
  auto account_event = [&](const std::string& id, const std::string& type, const json& object) {
    return json{
        {"id", id}, {"object", "event"}, {"type", type}, {"account", account_id}, {"data", {{"object", object}}}}
        .dump();
  };
  auto left =
      account_event("evt_duo_1", "account.application.deauthorized", {{"id", "ca_1"}, {"object", "application"}});
  EXPECT_EQ(deliver_signed(left, kConnectSecret), 200);
  EXPECT_EQ(connect_record("duo")["charges_enabled"], false);
  ASSERT_EQ(api_checkout("duo", "10.8.1.2")->status, 200);
  EXPECT_EQ(last_destination(), "direct");

  auto ready = account_event("evt_duo_2", "account.updated",
                             {{"id", account_id},
                              {"object", "account"},
                              {"charges_enabled", true},
                              {"payouts_enabled", true},
                              {"details_submitted", true}});
  EXPECT_EQ(deliver_signed(ready, "whsec_someone_else"), 400);
  EXPECT_EQ(connect_record("duo")["charges_enabled"], false);
  EXPECT_EQ(deliver_signed(ready, kConnectSecret), 200);
  auto record = connect_record("duo");
  EXPECT_EQ(record["charges_enabled"], true);
  EXPECT_EQ(record["payouts_enabled"], true);
  EXPECT_EQ(record["details_submitted"], true);

  // The next checkout pays the artist, less the platform's fee.
  auto r = api_checkout("duo", "10.8.1.3", 2);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(last_destination(), account_id);
  EXPECT_EQ(stripe_->created_sessions().back()["payment_intent_data[application_fee_amount]"],
            std::to_string(3998 * 15 / 100));

  // The platform's own events still arrive signed with the platform secret.
  auto session_id = json::parse(r->body)["session_id"].get<std::string>();
  EXPECT_EQ(deliver_signed(stripe_->completed_event(session_id, "evt_duo_3"), kWebhookSecret), 200);
  ASSERT_EQ(orders("duo").size(), 1u);
  EXPECT_EQ(orders("duo")[0]["status"], "confirmed");
  EXPECT_EQ(orders("duo")[0]["metadata"]["connected_account"], account_id);
  EXPECT_TRUE(stripe_->violations().empty());
}

// The cart page is the checkout a buyer reaches: once the artist's Connect account can take
// charges, its sale goes to that account less the platform's fee, and the paid order keeps
// what was bought and where it ships, for the artist to fulfil.
TEST_F(StoreProcess, CartPageSaleOnAConnectShopPaysTheArtistAndKeepsWhatWasBought) {
  shop("gallery", kProducts);
  shared::write_text_atomic(shop_dir("gallery") / "connect_account.json",
                            R"({"account_id":"acct_test_gallery","shop_slug":"gallery","charges_enabled":true})");
  json items = {{{"id", "p4"}, {"variant_id", "h-large"}, {"quantity", 2}, {"title", "Harbour"}},
                {{"id", "p1"}, {"quantity", 1}}};
  auto r = post("/store/gallery/checkout", json{{"items", items}}.dump(), "10.11.0.1");
  ASSERT_EQ(r->status, 200) << r->body;
  auto sent = stripe_->created_sessions().back();
  // Goods 2 x 5500 + 1999 = 12999 cents; 15 % of it, rounded down.
  for (const auto& [k, v] :
       std::map<std::string, std::string>{{"payment_intent_data[transfer_data][destination]", "acct_test_gallery"},
                                          {"payment_intent_data[application_fee_amount]", "1949"},
                                          {"payment_intent_data[metadata][shop_slug]", "gallery"},
                                          {"payment_intent_data[metadata][platform_fee_pct]", "15"},
                                          {"metadata[connected_account]", "acct_test_gallery"},
                                          {"metadata[shop_slug]", "gallery"},
                                          {"line_items[0][price_data][unit_amount]", "5500"},
                                          {"line_items[0][price_data][product_data][name]", "Harbour - 18x24 in"},
                                          {"line_items[0][quantity]", "2"}})
    EXPECT_EQ(sent[k], v) << k;
  auto session_id = json::parse(r->body)["url"].get<std::string>();
  session_id = session_id.substr(session_id.rfind('/') + 1);

  auto mails_before = notice_mails(*mail_, "gallery").size();
  EXPECT_EQ(deliver_signed(stripe_->completed_event(session_id, "evt_gallery_1"), kWebhookSecret), 200);
  auto book = testkit::read_orders_file<nlohmann::ordered_json>(shop_dir("gallery") / "orders.json");
  ASSERT_EQ(book.size(), 1u);
  const auto& order = book[0];
  // The fields an order always had keep their places; the lines come after them.
  std::vector<std::string> keys;
  for (auto it = order.begin(); it != order.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> first = {"order_id",
                                          "stripe_session_id",
                                          "stripe_payment_intent",
                                          "status",
                                          "shop_slug",
                                          "amount_total",
                                          "amount_subtotal",
                                          "amount_shipping",
                                          "amount_tax",
                                          "currency",
                                          "customer_email",
                                          "customer_name",
                                          "shipping_name",
                                          "shipping_address",
                                          "metadata",
                                          "created_at",
                                          "updated_at",
                                          "fulfillment_status",
                                          "fulfillment_provider",
                                          "tracking_number",
                                          "tracking_url",
                                          "notes"};
  ASSERT_GE(keys.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first.size()), first);
  EXPECT_EQ(json::parse(order["line_items"].dump()), json::parse(R"([
    {"product_id":"p4","title":"Harbour","variant_id":"h-large","variant":"18x24 in","quantity":2,
     "unit_amount":5500,"image":"https://img.example/harbour.jpg"},
    {"product_id":"p1","title":"Blue Moon","variant_id":null,"variant":null,"quantity":1,"unit_amount":1999,
     "image":"https://img.example/moon.jpg"}])"));
  EXPECT_EQ(order["metadata"]["connected_account"], "acct_test_gallery");
  EXPECT_EQ(order["shipping_address"]["line1"], "1 Main St");

  // The e-mail names what to print and where to send it.
  ASSERT_TRUE(eventually([&] { return notice_mails(*mail_, "gallery").size() == mails_before + 1; }));
  auto html = notice_mails(*mail_, "gallery").back().json()["html"].get<std::string>();
  for (const char* want : {"Harbour", "18x24 in", "2 &times;", "$55.00 each", "Blue Moon", "$19.99 each",
                           "https://img.example/harbour.jpg", "Ship to", "Ada Buyer", "1 Main St", "US"})
    EXPECT_NE(html.find(want), std::string::npos) << want;

  // A shop with a Stripe key of its own is paid into its own account, Connect or not.
  shared::write_text_atomic(
      shop_dir("gallery") / "config.json",
      R"({"shop_name":"Gallery","shop_slug":"gallery","stripe_secret_key":"sk_test_gallery_own"})");
  post("/store/gallery/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "10.11.0.2");
  auto own = stripe_->requests("POST", "/v1/checkout/sessions").back();
  EXPECT_EQ(own.header("authorization"), "Bearer sk_test_gallery_own");
  EXPECT_EQ(own.params.count("payment_intent_data[transfer_data][destination]"), 0u);
}

// Stripe does not order its events: a payment event settles an open order and never undoes a
// paid one. One status vocabulary: a paid order reads "confirmed" whichever event came first.
TEST_F(StoreProcess, PaymentEventsNeverUndoAPaidOrder) {
  shop("late", kProducts);
  shared::write_text_atomic(shop_dir("late") / "connect_account.json",
                            R"({"account_id":"acct_test_late","shop_slug":"late","charges_enabled":true})");
  auto intent_event = [&](const std::string& id, const std::string& type, const std::string& intent) {
    json pi = {{"id", intent},
               {"object", "payment_intent"},
               {"amount", 1999},
               {"metadata", {{"shop_slug", "late"}}},
               {"last_payment_error", {{"message", "Your card was declined."}}}};
    return json{{"id", id}, {"object", "event"}, {"type", type}, {"data", {{"object", pi}}}}.dump();
  };
  auto order_of = [&](const std::string& session_id) {
    for (const auto& o : orders("late"))
      if (o["stripe_session_id"] == session_id) return o;
    return json();
  };
  auto mails = [&] { return notices_sent("late"); };

  // Paid and e-mailed; then an earlier declined card's event arrives, then the success.
  auto paid = new_session("late", "10.12.0.1");
  auto paid_pi = stripe_->session(paid)["payment_intent"].get<std::string>();
  EXPECT_EQ(deliver_signed(stripe_->completed_event(paid, "evt_late_1"), kWebhookSecret), 200);
  EXPECT_TRUE(eventually([&] { return order_of(paid)["notification_status"] == "sent"; }));
  auto sent = mails();
  EXPECT_EQ(deliver_signed(intent_event("evt_late_2", "payment_intent.payment_failed", paid_pi), kWebhookSecret), 200);
  EXPECT_EQ(order_of(paid)["status"], "confirmed");
  EXPECT_EQ(deliver_signed(intent_event("evt_late_3", "payment_intent.succeeded", paid_pi), kWebhookSecret), 200);
  EXPECT_EQ(order_of(paid)["status"], "confirmed");
  EXPECT_EQ(mails(), sent);

  // A delayed payment: a failed attempt fails the open order, a later success confirms it and
  // asks for fulfilment once.
  auto slow = new_session("late", "10.12.0.2");
  auto slow_pi = stripe_->session(slow)["payment_intent"].get<std::string>();
  stripe_->set_payment_status(slow, "unpaid");
  EXPECT_EQ(deliver_signed(stripe_->completed_event(slow, "evt_late_4"), kWebhookSecret), 200);
  EXPECT_EQ(order_of(slow)["status"], "awaiting_payment");
  EXPECT_EQ(deliver_signed(intent_event("evt_late_5", "payment_intent.payment_failed", slow_pi), kWebhookSecret), 200);
  EXPECT_EQ(order_of(slow)["status"], "failed");
  EXPECT_EQ(deliver_signed(intent_event("evt_late_6", "payment_intent.succeeded", slow_pi), kWebhookSecret), 200);
  EXPECT_EQ(order_of(slow)["status"], "confirmed");
  EXPECT_TRUE(eventually([&] { return order_of(slow)["notification_status"] == "sent"; }));
  EXPECT_EQ(mails(), sent + 1);

  // Both paid orders are listed as confirmed, and so is one an earlier version recorded "paid".
  // The file is edited as any other program must, under the shop's orders lock: the program may
  // still be noting how a notice went.
  {
    shared::FileLock held(shared::account_lock_path(shop_dir("late"), "orders"));
    auto book = orders("late");
    book.push_back({{"order_id", "ord_legacy"}, {"status", "paid"}, {"created_at", "2026-01-01T00:00:00+00:00"}});
    shared::write_text_atomic(shop_dir("late") / "orders.json", book.dump(2));
  }
  auto listed = json::parse(get("/store/late/api/orders?status=confirmed", {{"X-Founder-Key", kFounder}})->body);
  ASSERT_EQ(listed["count"], 3) << listed.dump();
  EXPECT_EQ(listed["orders"][2]["order_id"], "ord_legacy");
}

// Variants stored without ids (the admin routes take them) are given ids, and the buyer who
// picks the larger size pays that size's price.
TEST_F(StoreProcess, VariantsAddedWithoutIdsAreSoldAtTheirOwnPrice) {
  shop("sizes", "[]");
  const httplib::Headers admin = {{"X-Founder-Key", kFounder}};
  json product = {{"title", "Dune"},
                  {"price", 39},
                  {"variants", {{{"title", "12x16 in"}, {"price", 39}}, {{"title", "18x24 in"}, {"price", 55}}}}};
  auto added = current().client()->Post("/store/sizes/admin/product", admin, product.dump(), "application/json");
  ASSERT_EQ(added->status, 200) << added->body;
  auto stored = json::parse(added->body)["product"];
  auto large = stored["variants"][1]["id"].get<std::string>();
  EXPECT_FALSE(large.empty());
  EXPECT_NE(stored["variants"][0]["id"], stored["variants"][1]["id"]);
  auto file = json::parse(shared::read_text_file(shop_dir("sizes") / "products.json").value_or("[]"));
  EXPECT_EQ(file[0]["variants"][1]["id"], large);
  // The product page offers the size under the id the checkout knows.
  auto page = get("/store/sizes/product/" + stored["slug"].get<std::string>());
  EXPECT_NE(page->body.find("data-variant-id=\"" + large + "\" data-variant-price=\"55.00\""), std::string::npos);
  auto r = post("/store/sizes/checkout",
                json{{"items", {{{"id", stored["id"]}, {"variant_id", large}, {"price", 39}}}}}.dump(), "10.13.0.1");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(stripe_->created_sessions().back()["line_items[0][price_data][unit_amount]"], "5500");
  EXPECT_EQ(stripe_->created_sessions().back()["line_items[0][price_data][product_data][name]"], "Dune - 18x24 in");

  // Two variants under one id could charge the wrong size: refused.
  product["variants"] = {{{"id", "s"}, {"title", "S"}}, {{"id", "s"}, {"title", "L"}}};
  auto twice = current().client()->Post("/store/sizes/admin/product", admin, product.dump(), "application/json");
  EXPECT_EQ(twice->status, 400);
  EXPECT_NE(json::parse(twice->body).value("error", "").find("\"s\" is used twice"), std::string::npos);
}

TEST_F(StoreProcess, OnlyPaidOrdersAreConfirmedAndAnnounced) {
  shop("slow-pay", kProducts);
  auto order_of = [&](const std::string& session_id) {
    for (const auto& o : orders("slow-pay"))
      if (o["stripe_session_id"] == session_id) return o;
    return json();
  };
  auto sent_before = notices_sent("slow-pay");

  // A delayed payment method: the checkout completes unpaid, and pays later.
  auto paid_later = new_session("slow-pay", "10.9.1.1");
  ASSERT_FALSE(paid_later.empty());
  stripe_->set_payment_status(paid_later, "unpaid");
  EXPECT_EQ(deliver_signed(stripe_->completed_event(paid_later, "evt_sp_1"), kWebhookSecret), 200);
  EXPECT_EQ(order_of(paid_later)["status"], "awaiting_payment");
  EXPECT_EQ(order_of(paid_later)["notification_status"], "not_due");
  stripe_->set_payment_status(paid_later, "paid");
  auto succeeded = stripe_->session_event("checkout.session.async_payment_succeeded", paid_later, "evt_sp_2");
  EXPECT_EQ(deliver_signed(succeeded, kWebhookSecret), 200);
  EXPECT_EQ(order_of(paid_later)["status"], "confirmed");
  EXPECT_TRUE(eventually([&] { return order_of(paid_later)["notification_status"] == "sent"; }));
  EXPECT_EQ(deliver_signed(succeeded, kWebhookSecret), 200);
  EXPECT_EQ(notices_sent("slow-pay"), sent_before + 1);

  // The payment fails: the order is "failed" and nobody is asked to fulfil it.
  auto never_paid = new_session("slow-pay", "10.9.1.2");
  stripe_->set_payment_status(never_paid, "unpaid");
  EXPECT_EQ(deliver_signed(stripe_->completed_event(never_paid, "evt_sp_3"), kWebhookSecret), 200);
  auto failed = stripe_->session_event("checkout.session.async_payment_failed", never_paid, "evt_sp_4");
  EXPECT_EQ(deliver_signed(failed, kWebhookSecret), 200);
  EXPECT_EQ(deliver_signed(failed, kWebhookSecret), 200);
  EXPECT_EQ(order_of(never_paid)["status"], "failed");
  EXPECT_EQ(order_of(never_paid)["notification_status"], "not_due");
  auto listed = json::parse(get("/store/slow-pay/api/orders?status=failed", {{"X-Founder-Key", kFounder}})->body);
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["orders"][0]["stripe_session_id"], never_paid);

  // Stripe does not promise the order of events: the success may come before the completion.
  auto early = new_session("slow-pay", "10.9.1.3");
  EXPECT_EQ(deliver_signed(stripe_->session_event("checkout.session.async_payment_succeeded", early, "evt_sp_5"),
                           kWebhookSecret),
            200);
  stripe_->set_payment_status(early, "unpaid");
  EXPECT_EQ(deliver_signed(stripe_->completed_event(early, "evt_sp_6"), kWebhookSecret), 200);
  EXPECT_EQ(order_of(early)["status"], "confirmed");
  EXPECT_TRUE(eventually([&] { return order_of(early)["notification_status"] == "sent"; }));
  EXPECT_EQ(orders("slow-pay").size(), 3u);
  EXPECT_EQ(notices_sent("slow-pay"), sent_before + 2);
}

TEST_F(StoreProcess, AFailedOrderNoticeIsSentLater) {
  shop("retry-mail", kProducts);
  auto session_id = new_session("retry-mail", "10.9.2.1");
  {
    std::lock_guard lock(hold_mu_);
    mail_failures_[notice_subject("retry-mail")] = 2;  // the sender's attempt and its one retry
  }
  EXPECT_EQ(deliver_signed(stripe_->completed_event(session_id, "evt_rm_1"), kWebhookSecret), 200);
  ASSERT_EQ(orders("retry-mail").size(), 1u);
  EXPECT_EQ(orders("retry-mail")[0]["status"], "confirmed");
  EXPECT_TRUE(eventually([&] { return orders("retry-mail")[0]["notification_status"] == "failed"; }))
      << orders("retry-mail")[0].dump();
  EXPECT_TRUE(orders("retry-mail")[0]["notification_error"].is_string()) << orders("retry-mail")[0].dump();
  EXPECT_EQ(notices_sent("retry-mail"), 0);

  // Any later delivery, whatever its event, gets the notice out.
  auto other = json{{"id", "evt_rm_2"}, {"object", "event"}, {"type", "customer.created"}, {"data", {{"object", {}}}}};
  EXPECT_EQ(deliver_signed(other.dump(), kWebhookSecret), 200);
  EXPECT_TRUE(eventually([&] { return orders("retry-mail")[0]["notification_status"] == "sent"; }))
      << orders("retry-mail")[0].dump();
  EXPECT_EQ(notices_sent("retry-mail"), 1);
  EXPECT_TRUE(orders("retry-mail")[0]["notification_error"].is_null());
}

// A delivery that comes while a notice's send is still failing gets that notice tried again
// once the send has failed: it does not wait for a delivery after the failure, nor the timer.
TEST_F(StoreProcess, ADeliveryDuringAFailingSendGetsTheNoticeTriedAgain) {
  shop("mail-down", kProducts);
  auto session_id = new_session("mail-down", "10.9.2.2");
  std::promise<void> release;
  {
    std::lock_guard lock(hold_mu_);
    mail_failures_[notice_subject("mail-down")] = 2;  // both attempts of the first send
    hold_ = release.get_future().share();
  }
  EXPECT_EQ(deliver_signed(stripe_->completed_event(session_id, "evt_md_1"), kWebhookSecret), 200);
  // The send has reached the mail service, which has not answered yet; another event comes.
  EXPECT_TRUE(eventually([&] { return notice_mails(*mail_, "mail-down").size() == 1; }));
  auto other = json{{"id", "evt_md_2"}, {"object", "event"}, {"type", "customer.created"}, {"data", {{"object", {}}}}};
  EXPECT_EQ(deliver_signed(other.dump(), kWebhookSecret), 200);
  release.set_value();
  {
    std::lock_guard lock(hold_mu_);
    hold_ = {};
  }
  EXPECT_TRUE(eventually([&] { return orders("mail-down")[0]["notification_status"] == "sent"; }))
      << orders("mail-down")[0].dump();
  EXPECT_EQ(notices_sent("mail-down"), 1);
  EXPECT_EQ(notice_mails(*mail_, "mail-down").size(), 3u) << "the failed attempt, its retry, the send";
}

TEST_F(StoreProcess, BuyersAreToldWhyCheckoutCannotStart) {
  shop("truth", kProducts);
  // A buyer never waits more than the bound on Stripe: one attempt, the whole exchange capped.
  auto o = storefront::stripe_options("sk", storefront::StripeWait::kBuyer);
  ASSERT_TRUE(o.total_timeout.has_value());
  EXPECT_LE(*o.total_timeout, 10.0);
  EXPECT_EQ(o.max_retries, 0);
  ASSERT_TRUE(o.timeout.has_value());
  EXPECT_LE(*o.timeout, 10.0);

  // Stripe cannot be reached: the buyer is told so, on both checkouts.
  stripe_->fail_next("POST", "/v1/checkout/sessions", {Reply::dropped(), Reply::dropped()});
  auto page = post("/store/truth/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "10.9.3.1");
  EXPECT_EQ(page->status, 503);
  EXPECT_EQ(json::parse(page->body)["error"], "Payment service unreachable - please try again in a moment");
  auto api = api_checkout("truth", "10.9.3.2");
  EXPECT_EQ(json::parse(api->body)["error"], "Payment service unreachable - please try again in a moment");

  // Stripe refuses because automatic tax is not set up: the buyer reads a plain sentence, the
  // artist reads Stripe's reason in the log and on the store's admin status.
  const std::string reason = "Stripe Tax has not been activated on your account.";
  stripe_->fail_next_session(400, "invalid_request_error", reason, "automatic_tax[enabled]");
  api = api_checkout("truth", "10.9.3.3");
  EXPECT_EQ(api->status, 400);
  EXPECT_EQ(json::parse(api->body)["error"], "Checkout is not available right now");
  auto status = json::parse(get("/store/truth/connect/status", {{"X-Founder-Key", kFounder}})->body);
  EXPECT_EQ(status["automatic_tax"], true);
  auto problem = status["checkout_problem"].value("reason", "");
  EXPECT_NE(problem.find(reason), std::string::npos) << status.dump();
  EXPECT_NE(problem.find("STRIPE_AUTOMATIC_TAX"), std::string::npos) << problem;
  EXPECT_TRUE(eventually([&] { return current().process().err().find(reason) != std::string::npos; }));

  // Once a checkout goes through again, the problem is over.
  ASSERT_EQ(api_checkout("truth", "10.9.3.4")->status, 200);
  EXPECT_EQ(stripe_->created_sessions().back()["automatic_tax[enabled]"], "true");
  EXPECT_TRUE(json::parse(get("/store/truth/connect/status", {{"X-Founder-Key", kFounder}})->body)["checkout_problem"]
                  .is_null());

  // The control panel's connection status names where order e-mails go.
  auto c = current().client();
  auto conn = c->Post("/api/test-connections", {{"X-CSRF-Token", WebProcess::kCsrfToken}}, "{}", "application/json");
  ASSERT_TRUE(conn);
  auto stripe = json::parse(conn->body)["stripe"];
  EXPECT_EQ(stripe["ok"], true) << stripe.dump();
  EXPECT_NE(stripe.value("detail", "").find("STORE_ADMIN_EMAIL"), std::string::npos) << stripe.dump();
  EXPECT_EQ(stripe.value("detail", "").find("admin@example.test"), std::string::npos);
}

// Stripe's answer does not wait for the e-mail: the delivery is answered while the mail
// service still holds its reply, and the notice goes out after.
TEST_F(StoreProcess, StripeIsAnsweredWhileTheMailServiceHoldsItsReply) {
  shop("prompt", kProducts);
  auto session_id = new_session("prompt", "10.6.1.1");
  ASSERT_FALSE(session_id.empty());
  std::promise<void> release;
  {
    std::lock_guard lock(hold_mu_);
    hold_ = release.get_future().share();
  }
  auto sent_before = notices_sent("prompt");
  EXPECT_EQ(deliver_signed(stripe_->completed_event(session_id, "evt_pr_1"), kWebhookSecret), 200);
  // Answered with the order on file and its notice not sent, nor given up on.
  ASSERT_EQ(orders("prompt").size(), 1u);
  auto notice = orders("prompt")[0]["notification_status"].get<std::string>();
  EXPECT_TRUE(notice == "pending" || notice == "sending") << notice;
  EXPECT_EQ(notices_sent("prompt"), sent_before);
  // The notice reaches the mail service after the answer, and is sent once it answers.
  EXPECT_TRUE(eventually([&] { return notice_mails(*mail_, "prompt").size() == 1; }));
  release.set_value();
  {
    std::lock_guard lock(hold_mu_);
    hold_ = {};
  }
  EXPECT_TRUE(eventually([&] { return orders("prompt")[0]["notification_status"] == "sent"; }))
      << orders("prompt")[0].dump();
  EXPECT_EQ(notices_sent("prompt"), sent_before + 1);
  EXPECT_EQ(notice_mails(*mail_, "prompt").size(), 1u);
}

// The process is killed while the mail service holds the notice's reply. Started again, the
// program sends the notice again by itself once the claim has gone stale, under the same
// idempotency key, so the mail service sends the message once.
TEST_F(StoreProcess, ANoticeCutOffByACrashGoesOutOnceAfterTheRestart) {
  shop("crashy", kProducts);
  auto session_id = new_session("crashy", "10.6.0.1");
  ASSERT_FALSE(session_id.empty());
  auto body = stripe_->completed_event(session_id, "evt_cr_1");
  std::promise<void> release;
  {
    std::lock_guard lock(hold_mu_);
    hold_ = release.get_future().share();
  }
  auto sent_before = notices_sent("crashy");
  EXPECT_EQ(deliver_signed(body, kWebhookSecret), 200);
  // Killed while the fake e-mail service holds the notification (it records on arrival).
  ASSERT_TRUE(eventually([&] { return notice_mails(*mail_, "crashy").size() == 1; }));
  current().process().signal(SIGKILL);
  current().process().wait();
  release.set_value();
  {
    std::lock_guard lock(hold_mu_);
    hold_ = {};
  }
  // The service did send that message; the program never heard.
  EXPECT_TRUE(eventually([&] { return notices_sent("crashy") == sent_before + 1; }));
  auto order = orders("crashy");
  ASSERT_EQ(order.size(), 1u);
  ASSERT_EQ(order[0]["notification_status"], "sending");
  // The program stays down longer than a send can take: its claim is stale when it starts.
  char stale[64];
  std::time_t then = std::time(nullptr) - 600;
  std::tm tm{};
  gmtime_r(&then, &tm);
  std::strftime(stale, sizeof stale, "%Y-%m-%dT%H:%M:%S.000000+00:00", &tm);
  order[0]["notification_claimed_at"] = stale;
  shared::write_text_atomic(shop_dir("crashy") / "orders.json", order.dump(2));

  start(false);
  ASSERT_TRUE(restarted_->started());
  EXPECT_TRUE(eventually([&] { return orders("crashy")[0]["notification_status"] == "sent"; }))
      << orders("crashy")[0].dump();
  auto mails = notice_mails(*mail_, "crashy");
  ASSERT_EQ(mails.size(), 2u);
  const auto key = "order-notice-" + orders("crashy")[0]["order_id"].get<std::string>();
  EXPECT_EQ(mails[0].header("idempotency-key"), key);
  EXPECT_EQ(mails[1].header("idempotency-key"), key);
  EXPECT_EQ(notices_sent("crashy"), sent_before + 1);
  // The key travels in the header Resend's description names.
  auto report = check_request_bodies(contract_bodies("resend", mails, true));
  EXPECT_TRUE(report.ok) << report.text;
  EXPECT_NE(report.text.find("header Idempotency-Key"), std::string::npos) << report.text;

  // Stripe delivering the event again changes nothing.
  EXPECT_EQ(deliver_signed(body, kWebhookSecret), 200);
  EXPECT_EQ(orders("crashy").size(), 1u);
  EXPECT_EQ(orders("crashy")[0]["notification_status"], "sent");
}

// A size's price is a number. The admin route refuses any other, naming the size; a size
// stored earlier with a price that does not read is neither offered nor charged at another
// price.
TEST_F(StoreProcess, ASizeWhosePriceIsNoNumberIsNeverSoldAtAnotherPrice) {
  shop("text-price", "[]");
  const httplib::Headers admin = {{"X-Founder-Key", kFounder}};
  struct Case {
    json price;
    int status;
  } cases[] = {{"$95.00", 400}, {"95,00", 400}, {"", 400}, {"1e3", 400}, {"-5", 400},
               {-5, 400},       {"95.00", 200}, {95, 200}, {95.5, 200}};
  for (const auto& c : cases) {
    json product = {
        {"title", "Dune"},
        {"price", 20},
        {"variants",
         {{{"id", "S"}, {"title", "Small"}}, {{"id", "XL"}, {"title", "Extra large"}, {"price", c.price}}}}};
    auto r = current().client()->Post("/store/text-price/admin/product", admin, product.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.price.dump() << " " << r->body;
    if (c.status == 400) {
      EXPECT_NE(json::parse(r->body).value("error", "").find("\"Extra large\""), std::string::npos) << r->body;
    }
  }
  auto stored = json::parse(shared::read_text_file(shop_dir("text-price") / "products.json").value_or("[]"));
  EXPECT_EQ(stored.size(), 3u);

  // A file written before the check: the product sells at 20.00, its large sizes at what
  // the artist typed.
  shop("old-sizes", R"([{"id":"d1","title":"Dune","price":20,"slug":"dune","variants":[
    {"id":"S","title":"Small","price":"20.00"},
    {"id":"XL","title":"Extra large","price":"$95.00"},
    {"id":"XXL","title":"Huge","price":"95,00"},
    {"id":"FREE","title":"Free","price":0},
    {"id":"BIG","title":"Big","price":1e20}]}])");
  auto page = get("/store/old-sizes/product/dune");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("data-variant-id=\"S\" data-variant-price=\"20.00\""), std::string::npos);
  EXPECT_EQ(page->body.find("data-variant-id=\"XL\""), std::string::npos);
  EXPECT_EQ(page->body.find("data-variant-id=\"XXL\""), std::string::npos);

  auto sessions_before = stripe_->created_sessions().size();
  int ip = 1;
  for (const std::string size : {"XL", "XXL"}) {
    const std::string name = size == "XL" ? "Dune - Extra large" : "Dune - Huge";
    auto r = post("/store/old-sizes/checkout", json{{"items", {{{"id", "d1"}, {"variant_id", size}}}}}.dump(),
                  "10.14.0." + std::to_string(ip++));
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(json::parse(r->body).value("error", "").find(name), std::string::npos) << r->body;
    auto api =
        post("/store/old-sizes/api/checkout",
             json{{"items", {{{"product_id", "d1"}, {"variant_id", size}}}}, {"csrf_token", csrf("old-sizes")}}.dump(),
             "10.14.0." + std::to_string(ip++));
    EXPECT_EQ(api->status, 400) << api->body;
    EXPECT_NE(json::parse(api->body).value("error", "").find(name), std::string::npos) << api->body;
  }
  // A size priced at nothing, or at more than can be charged, is refused, never sold for
  // nothing nor left out of a cart whose other lines are charged.
  for (const std::string size : {"FREE", "BIG"}) {
    const std::string name = size == "FREE" ? "Dune - Free" : "Dune - Big";
    const json items = {{{"id", "d1"}, {"product_id", "d1"}, {"variant_id", "S"}},
                        {{"id", "d1"}, {"product_id", "d1"}, {"variant_id", size}}};
    auto r = post("/store/old-sizes/checkout", json{{"items", items}}.dump(), "10.14.0." + std::to_string(ip++));
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(json::parse(r->body).value("error", ""), "Invalid price for item: " + name) << r->body;
    auto api = post("/store/old-sizes/api/checkout", json{{"items", items}, {"csrf_token", csrf("old-sizes")}}.dump(),
                    "10.14.0." + std::to_string(ip++));
    EXPECT_EQ(api->status, 400) << api->body;
    EXPECT_EQ(json::parse(api->body).value("error", "").rfind("Invalid price for item: ", 0), 0u) << api->body;
  }
  EXPECT_EQ(stripe_->created_sessions().size(), sessions_before);
  // The size whose price reads sells at it.
  auto small =
      post("/store/old-sizes/checkout", json{{"items", {{{"id", "d1"}, {"variant_id", "S"}}}}}.dump(), "10.14.0.9");
  ASSERT_EQ(small->status, 200) << small->body;
  EXPECT_EQ(stripe_->created_sessions().back()["line_items[0][price_data][unit_amount]"], "2000");
}

// A slug a new shop may not take: the admin page says why, as the admin writes do, and
// makes nothing.
TEST_F(StoreProcess, TheAdminPageOfASlugANewShopMayNotTakeSaysWhy) {
  const httplib::Headers admin = {{"X-Founder-Key", kFounder}};
  const std::string reason = "Shop slug must use only the letters a-z, digits and hyphens";
  auto page = get("/store/caf%C3%A9-lumi%C3%A8re/admin", admin);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400) << page->body;
  EXPECT_EQ(json::parse(page->body, nullptr, false).value("error", ""), reason) << page->body;
  auto write = current().client()->Post("/store/caf%C3%A9-lumi%C3%A8re/admin/config", admin, "{}", "application/json");
  EXPECT_EQ(write->status, 400);
  EXPECT_EQ(json::parse(write->body).value("error", ""), reason);
  EXPECT_FALSE(std::filesystem::exists(shop_dir("café-lumière") / "config.json"));
}

// Deployments set up differently from the suite's one, each in a process of its own.
void write_shop(const std::filesystem::path& data, const std::string& slug) {
  auto dir = data / "quorvintal_data" / "storefront" / slug;
  shared::write_text_atomic(dir / "config.json", R"({"shop_name":"Quiet","shop_slug":")" + slug + "\"}");
  shared::write_text_atomic(dir / "products.json", kProducts);
}

TEST(StoreSetup, OrdersThatWouldReachNoOneAreSaidSoAndSentOnceTheyCan) {
  FakeStripe stripe;
  FakeVendor mail;
  mail.on("POST", "/emails", Reply::json({{"id", "em_quiet"}}));
  std::map<std::string, std::string> env = {
      {"STRIPE_SECRET_KEY", FakeStripe::kSecretKey},
      {"STRIPE_WEBHOOK_SECRET", kWebhookSecret},
      {"STRIPE_AUTOMATIC_TAX", "false"},
      {"TOVRANE_BASE_URL", "https://stores.example"},
      {"STORE_ADMIN_EMAIL", ""},
      {"FROM_EMAIL", ""},
      {"RESEND_API_KEY", "re_test"},
      {"TOVRANE_FONTS_BASE_URL", ""},
      {"TOVRANE_HTTP_REDIRECTS", "api.stripe.com=" + stripe.vendor().base_url() + ";api.resend.com=" + mail.base_url()},
  };
  WebProcess web(env);
  ASSERT_TRUE(web.started());
  const std::string warning = "Store orders will reach no one";
  EXPECT_TRUE(eventually([&] { return web.process().err().find(warning) != std::string::npos; }))
      << web.process().err();
  write_shop(web.data_dir().path(), "quiet");
  auto c = web.client();

  auto conn = c->Post("/api/test-connections", {{"X-CSRF-Token", WebProcess::kCsrfToken}}, "{}", "application/json");
  ASSERT_TRUE(conn);
  auto entry = json::parse(conn->body)["stripe"];
  EXPECT_EQ(entry["ok"], false) << entry.dump();
  EXPECT_NE(entry.value("error", "").find(warning), std::string::npos) << entry.dump();

  // Automatic tax follows its setting.
  auto token = json::parse(c->Get("/store/quiet/api/csrf-token")->body)["csrf_token"].get<std::string>();
  auto r = c->Post("/store/quiet/api/checkout", json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", token}}.dump(),
                   "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(stripe.created_sessions().back()["automatic_tax[enabled]"], "false");

  // The paid order is recorded; its notice waits for an address.
  auto body = stripe.completed_event(json::parse(r->body)["session_id"].get<std::string>(), "evt_quiet_1");
  auto delivered = c->Post("/store/webhook/stripe",
                           {{"Stripe-Signature", FakeStripe::sign(body, kWebhookSecret, std::time(nullptr))}}, body,
                           "application/json");
  ASSERT_EQ(delivered->status, 200) << delivered->body;
  auto orders_file = web.data_dir().path() / "quorvintal_data" / "storefront" / "quiet" / "orders.json";
  auto orders = [&] { return testkit::read_orders_file(orders_file); };
  ASSERT_EQ(orders().size(), 1u);
  EXPECT_TRUE(eventually([&] { return orders()[0]["notification_status"] == "skipped"; })) << orders()[0].dump();
  EXPECT_TRUE(eventually(
      [&] { return web.process().err().find("Failed to send fulfillment notification") != std::string::npos; }));
  EXPECT_EQ(mail.count("POST", "/emails"), 0u);

  // The owner sets an address and starts the program again: the kept notice goes out.
  web.process().signal(SIGTERM);
  web.process().wait();
  env["STORE_ADMIN_EMAIL"] = "owner@example.test";
  env["TOVRANE_DATA_DIR"] = web.data_dir().path().string();
  WebProcess again(env);
  ASSERT_TRUE(again.started());
  EXPECT_TRUE(eventually([&] { return orders()[0]["notification_status"] == "sent"; })) << orders()[0].dump();
  EXPECT_EQ(again.process().err().find(warning), std::string::npos);
  ASSERT_EQ(mail.count("POST", "/emails"), 1u);
  EXPECT_EQ(mail.requests("POST", "/emails")[0].json()["to"][0], "owner@example.test");
}

// Without the public address Stripe would send buyers and artists to this computer's
// localhost: every checkout and Connect onboarding refuses, and the operator is told.
TEST(StoreSetup, WithoutAPublicAddressCheckoutAndOnboardingAreOff) {
  FakeStripe stripe;
  WebProcess web({{"STRIPE_SECRET_KEY", FakeStripe::kSecretKey},
                  {"STRIPE_WEBHOOK_SECRET", kWebhookSecret},
                  {"STRIPE_CONNECT_ENABLED", "true"},
                  {"TOVRANE_BASE_URL", ""},
                  {"STORE_ADMIN_EMAIL", "admin@example.test"},
                  {"FOUNDER_KEY", kFounder},
                  {"TOVRANE_FONTS_BASE_URL", ""},
                  {"TOVRANE_HTTP_REDIRECTS", "api.stripe.com=" + stripe.vendor().base_url()}});
  ASSERT_TRUE(web.started());
  const std::string warning = "Store checkout and Stripe Connect onboarding are off until TOVRANE_BASE_URL is set";
  EXPECT_TRUE(eventually([&] { return web.process().err().find(warning) != std::string::npos; }))
      << web.process().err();
  write_shop(web.data_dir().path(), "nowhere");
  auto c = web.client();
  auto token = json::parse(c->Get("/store/nowhere/api/csrf-token")->body)["csrf_token"].get<std::string>();
  auto api = c->Post("/store/nowhere/api/checkout",
                     json{{"items", {{{"product_id", "p1"}}}}, {"csrf_token", token}}.dump(), "application/json");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(json::parse(api->body)["error"], "Checkout is not configured: the store's public address is not set.");
  auto page = c->Post("/store/nowhere/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "application/json");
  EXPECT_EQ(page->status, 503);
  auto onboard = c->Post("/store/nowhere/connect/onboard", {{"X-Founder-Key", kFounder}},
                         json{{"email", "artist@example.test"}}.dump(), "application/json");
  ASSERT_TRUE(onboard);
  EXPECT_EQ(onboard->status, 503);
  EXPECT_NE(json::parse(onboard->body).value("error", "").find("TOVRANE_BASE_URL"), std::string::npos);
  // Nothing was created at Stripe: no session, no account without a way back.
  EXPECT_EQ(stripe.vendor().requests().size(), 0u);

  auto status = json::parse(c->Get("/store/nowhere/connect/status", {{"X-Founder-Key", kFounder}})->body);
  EXPECT_NE(status.value("checkout_off", "").find("TOVRANE_BASE_URL"), std::string::npos) << status.dump();
  auto conn = c->Post("/api/test-connections", {{"X-CSRF-Token", WebProcess::kCsrfToken}}, "{}", "application/json");
  ASSERT_TRUE(conn);
  auto entry = json::parse(conn->body)["stripe"];
  EXPECT_EQ(entry["ok"], false) << entry.dump();
  EXPECT_NE(entry.value("error", "").find(warning), std::string::npos) << entry.dump();
}

// A fee the program cannot read stops the start instead of becoming 15 % unseen.
TEST(StoreSetup, AFeePercentThatIsNoPercentStopsTheStart) {
  for (const char* fee : {"250", "abc", "-1", "12.5%"}) {
    WebProcess web(std::map<std::string, std::string>{{"STRIPE_PLATFORM_FEE_PCT", fee}});
    EXPECT_FALSE(web.started()) << fee;
    EXPECT_NE(web.process().err().find("STRIPE_PLATFORM_FEE_PCT must be a percent from 0 to 100"), std::string::npos)
        << fee << ": " << web.process().err();
  }
}

TEST(StoreSetup, WithoutAStripeKeyTheBuyerIsToldCheckoutIsNotConfigured) {
  WebProcess web({{"STRIPE_SECRET_KEY", ""},
                  {"STRIPE_WEBHOOK_SECRET", ""},
                  {"TOVRANE_FONTS_BASE_URL", ""},
                  {"TOVRANE_BASE_URL", "https://stores.example"}});
  ASSERT_TRUE(web.started());
  write_shop(web.data_dir().path(), "keyless");
  auto r = web.client()->Post("/store/keyless/checkout", json{{"items", {{{"id", "p1"}}}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(json::parse(r->body)["error"], "Checkout not configured. Contact store owner.");
  // Stripe is not set up at all: nothing to warn about.
  EXPECT_EQ(web.process().err().find("Store orders will reach no one"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::testkit
