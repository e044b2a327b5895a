/*
 * Imitates Stripe's checkout sessions, accounts and account links, and also builds and posts the
 * signed webhook events that travel the other way. Create handlers turn form fields into JSON
 * records and keep the raw fields for tests; the GET routes read those records back. A typical run
 * creates a session, changes its payment status if needed, builds the event from the stored
 * session and hands it to deliver, which signs it. Records, raw fields and the id counter are
 * guarded by mu_.
 */
#include "fakes/fake_stripe.h"

#include <httplib.h>
#include <openssl/hmac.h>

#include <ctime>

namespace tovrane::testkit {

namespace {

using nlohmann::json;

Reply stripe_error(int status, const std::string& type, const std::string& message) {
  return Reply::json({{"error", {{"type", type}, {"message", message}}}}, status);
}

// A missing field counts as 0, while text that does not start with a number makes stoll throw.
long long num(const std::map<std::string, std::string>& p, const std::string& k) {
  auto it = p.find(k);
  return it == p.end() ? 0 : std::stoll(it->second);
}

}  // namespace

FakeStripe::FakeStripe(std::string secret_key) : FakeApi("authorization", "Bearer " + secret_key) {
  // Each route captures its own copy, because the handlers run after this constructor has
  // returned. Only creates need an idempotency key and a form body. A failed check does not stop
  // the request.
  auto check = [this](const Recorded& rec, bool create) {
    expect(rec.header("stripe-version") == kApiVersion, "Stripe-Version missing or wrong on " + rec.path);
    if (create) {
      expect(!rec.header("idempotency-key").empty(), "Idempotency-Key missing on " + rec.path);
      expect(rec.header("content-type").find("application/x-www-form-urlencoded") != std::string::npos,
             "create not form-encoded: " + rec.path);
    }
  };
  route("POST", "/v1/checkout/sessions", [this, check](const Recorded& rec) {
    // Runs before mu_ is taken, as in the other handlers here.
    check(rec, true);
    std::lock_guard lock(mu_);
    // Sessions and accounts share the counter: a session cs_test_1 may be followed by acct_test_2.
    std::string id = "cs_test_" + std::to_string(++next_);
    long long subtotal = 0;
    // Items must be numbered from 0 without gaps, since the loop stops at the first index that has
    // no quantity. Two items of 1500 x 2 and 500 x 1 give a subtotal of 3500.
    for (int i = 0; rec.params.count("line_items[" + std::to_string(i) + "][quantity]"); ++i) {
      auto p = "line_items[" + std::to_string(i) + "]";
      subtotal += num(rec.params, p + "[price_data][unit_amount]") * num(rec.params, p + "[quantity]");
    }
    json metadata = json::object();
    // Strips the 9 characters of "metadata[" and the closing bracket. "metadata[shop_slug]" has 19
    // characters, so substr(9, 9) gives "shop_slug".
    for (const auto& [k, v] : rec.params)
      if (k.rfind("metadata[", 0) == 0) metadata[k.substr(9, k.size() - 10)] = v;
    // The first item's currency stands for the whole session; currencies of later items are not
    // compared.
    auto currency = rec.params.count("line_items[0][price_data][currency]")
                        ? rec.params.at("line_items[0][price_data][currency]")
                        : "usd";
    // A session is paid and complete from the moment it is created, so a test of an unpaid one
    // must call set_payment_status. The payment intent is derived from the id: cs_test_1 gives
    // pi_test_1. Shipping and tax are zero, which is why total equals subtotal.
    sessions_[id] = {
        {"id", id},
        {"object", "checkout.session"},
        {"url", vendor().base_url() + "/pay/" + id},
        {"payment_status", "paid"},
        {"status", "complete"},
        {"payment_intent", "pi_" + id.substr(3)},
        {"amount_subtotal", subtotal},
        {"amount_total", subtotal},
        {"total_details", {{"amount_shipping", 0}, {"amount_tax", 0}}},
        {"currency", currency},
        {"customer_details", {{"email", "buyer@example.test"}, {"name", "Ada Buyer"}}},
        {"shipping_details", {{"name", "Ada Buyer"}, {"address", {{"country", "US"}, {"line1", "1 Main St"}}}}},
        {"metadata", metadata},
        {"created", 1765700000}};
    created_.push_back(rec.params);
    // The create reply holds just these three fields; the full record comes from the GET route.
    return Reply::json({{"id", id}, {"object", "checkout.session"}, {"url", sessions_[id]["url"]}});
  });
  route("GET", "/v1/checkout/sessions/*", [this, check](const Recorded& rec) {
    check(rec, false);
    std::lock_guard lock(mu_);
    auto id = path_parts(rec.path).back();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return stripe_error(404, "invalid_request_error", "No such checkout.session: " + id);
    // The line items go into a copy, so session() and the events built from it lack them. There is
    // one "Art" line carrying the full total, however many items were sent.
    json s = it->second;
    s["line_items"] = {
        {"object", "list"},
        {"data", json::array({{{"description", "Art"}, {"quantity", 1}, {"amount_total", s["amount_total"]}}})}};
    return Reply::json(s);
  });
  route("POST", "/v1/accounts", [this, check](const Recorded& rec) {
    check(rec, true);
    std::lock_guard lock(mu_);
    std::string id = "acct_test_" + std::to_string(++next_);
    // New accounts start with everything disabled. set_charges_enabled changes charges_enabled
    // alone; the other flags and the outstanding requirement stay.
    accounts_[id] = {{"id", id},
                     {"object", "account"},
                     {"email", rec.params.count("email") ? rec.params.at("email") : ""},
                     {"charges_enabled", false},
                     {"payouts_enabled", false},
                     {"details_submitted", false},
                     {"requirements", {{"currently_due", json::array({"external_account"})}}}};
    accounts_created_.push_back(rec.params);
    return Reply::json(accounts_[id]);
  });
  route("GET", "/v1/accounts/*", [this, check](const Recorded& rec) {
    check(rec, false);
    std::lock_guard lock(mu_);
    auto id = path_parts(rec.path).back();
    auto it = accounts_.find(id);
    if (it == accounts_.end()) return stripe_error(404, "invalid_request_error", "No such account: " + id);
    return Reply::json(it->second);
  });
  route("POST", "/v1/account_links", [this, check](const Recorded& rec) {
    check(rec, true);
    std::lock_guard lock(mu_);
    links_.push_back(rec.params);
    // The trailing number is the count of links made for all accounts, so successive links differ.
    // The account field is required, as at() throws without it, but it is not looked up.
    return Reply::json(
        {{"object", "account_link"},
         {"url", vendor().base_url() + "/onboard/" + rec.params.at("account") + "/" + std::to_string(links_.size())}});
  });
}

std::vector<std::map<std::string, std::string>> FakeStripe::created_sessions() const {
  std::lock_guard lock(mu_);
  return created_;
}

// Returns a copy, or JSON null for an unknown id.
json FakeStripe::session(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? json(nullptr) : it->second;
}

void FakeStripe::set_payment_status(const std::string& id, const std::string& status) {
  std::lock_guard lock(mu_);
  // The id should be one that was created: for an unknown id, [] adds a record holding nothing but
  // payment_status.
  sessions_[id]["payment_status"] = status;
}

void FakeStripe::set_charges_enabled(const std::string& account_id, bool enabled) {
  std::lock_guard lock(mu_);
  // As with sessions, an unknown account id would create a record with this one field.
  accounts_[account_id]["charges_enabled"] = enabled;
}

std::vector<std::map<std::string, std::string>> FakeStripe::created_accounts() const {
  std::lock_guard lock(mu_);
  return accounts_created_;
}

std::vector<std::map<std::string, std::string>> FakeStripe::created_links() const {
  std::lock_guard lock(mu_);
  return links_;
}

void FakeStripe::fail_next_session(int status, const std::string& type, const std::string& message,
                                   const std::string& param) {
  json e = {{"type", type}, {"message", message}};
  // param appears in the error object only when one was given.
  if (!param.empty()) e["param"] = param;
  fail_next("POST", "/v1/checkout/sessions", {Reply::json({{"error", e}}, status)});
}

std::string FakeStripe::session_event(const std::string& type, const std::string& session_id,
                                      const std::string& event_id) const {
  // Captures the session as it is now, so status changes must come before this call. An unknown
  // session id puts null in data.object.
  json e = {{"id", event_id}, {"object", "event"}, {"type", type}, {"data", {{"object", session(session_id)}}}};
  return e.dump();
}

std::string FakeStripe::sign(const std::string& body, const std::string& secret, long long timestamp) {
  // Stripe signs the timestamp, a dot and the raw body, so the body posted must be byte for byte
  // the one signed here.
  std::string payload = std::to_string(timestamp) + "." + body;
  // An SHA-256 digest is 32 bytes long.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case digits, high half first: 0xAF gives 'a' (10) and then 'f'
  // (15).
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return "t=" + std::to_string(timestamp) + ",v1=" + out;
}

std::string FakeStripe::paid_shop_session_event(const std::string& shop_slug, const std::string& id) {
  // Made from the arguments alone and not stored, so the GET route does not know this session.
  // With id "7" the names are cs_test_7, pi_7 and evt_7.
  json session = {{"id", "cs_test_" + id},
                  {"object", "checkout.session"},
                  {"payment_intent", "pi_" + id},
                  {"payment_status", "paid"},
                  {"status", "complete"},
                  {"amount_total", 1999},
                  {"amount_subtotal", 1999},
                  {"total_details", {{"amount_shipping", 0}, {"amount_tax", 0}}},
                  {"currency", "usd"},
                  {"customer_details", {{"email", "buyer@example.test"}, {"name", "Ada Buyer"}}},
                  {"metadata", {{"shop_slug", shop_slug}, {"source", "storefront"}}}};
  return json{
      {"id", "evt_" + id}, {"object", "event"}, {"type", "checkout.session.completed"}, {"data", {{"object", session}}}}
      .dump();
}

int FakeStripe::deliver(int port, const std::string& body, const std::string& webhook_secret) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  // Signed with the current time, because receivers of Stripe webhooks commonly reject old
  // timestamps. To send an outdated signature, use sign directly.
  auto sig = sign(body, webhook_secret, static_cast<long long>(std::time(nullptr)));
  auto r = c.Post("/store/webhook/stripe", {{"Stripe-Signature", sig}}, body, "application/json");
  // 0 means no HTTP response arrived, for instance because the connection was refused or the read
  // timed out.
  return r ? r->status : 0;
}

}  // namespace tovrane::testkit
