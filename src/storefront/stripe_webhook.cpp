#include "storefront/stripe_webhook.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/order_lines.h"
#include "storefront/shop_data.h"
#include "storefront/shop_orders.h"
#include "storefront/store_admin.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"
#include "storefront/stripe_connect.h"
#include "web/security.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

json field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

std::string text_field(const json& obj, const char* key) {
  auto v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string new_order_id() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  return "ord_" + shared::hex_lower(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// A session whose money has arrived (or that needed none).
bool session_paid(const json& session) {
  auto s = text_field(session, "payment_status");
  return s == "paid" || s == "no_payment_required";
}

// status: "confirmed" for a paid session, "awaiting_payment" while a delayed payment is
// open, "failed" when it failed before the order was recorded.
ordered_json build_order(const std::string& slug, const json& session, const std::string& status) {
  auto now = utc_iso_now();
  auto totals = field(session, "total_details");
  auto details = field(session, "customer_details");
  auto shipping = field(session, "shipping_details");
  if (!shipping.is_object()) {
    auto collected = field(session, "collected_information");
    shipping = field(collected, "shipping_details");
  }
  auto currency = field(session, "currency");
  auto pi = field(session, "payment_intent");
  if (pi.is_object()) pi = field(pi, "id");
  ordered_json o;
  o["order_id"] = new_order_id();
  o["stripe_session_id"] = field(session, "id");
  o["stripe_payment_intent"] = pi;
  o["status"] = status;
  o["shop_slug"] = slug;
  o["amount_total"] = field(session, "amount_total");
  o["amount_subtotal"] = field(session, "amount_subtotal");
  o["amount_shipping"] = field(totals, "amount_shipping");
  o["amount_tax"] = field(totals, "amount_tax");
  o["currency"] = currency.is_string() && !currency.get<std::string>().empty() ? currency : json("usd");
  o["customer_email"] = field(details, "email");
  o["customer_name"] = field(details, "name");
  o["shipping_name"] = field(shipping, "name");
  o["shipping_address"] = field(shipping, "address");
  o["metadata"] = field(session, "metadata");
  o["created_at"] = now;
  o["updated_at"] = now;
  o["fulfillment_status"] = "pending";
  o["fulfillment_provider"] = nullptr;
  o["tracking_number"] = nullptr;
  o["tracking_url"] = nullptr;
  o["notes"] = ordered_json::array();
  // The administrator is e-mailed once the order is paid (see shop_orders.h).
  o["notification_status"] = status == "confirmed" ? "pending" : "not_due";
  o["notified_at"] = nullptr;
  // What was bought, for the artist to fulfil (the session lives on the platform's account).
  o["line_items"] = order_line_items(slug, field(session, "metadata"));
  return o;
}

// The position of a session's order in a shop's book, appended when there is none yet
// (`created`).
size_t order_for_session(OrderBook& book, const std::string& slug, const json& session,
                         const std::string& status_if_new, bool& created) {
  auto session_id = field(session, "id");
  if (session_id.is_string())
    if (auto i = book.find("stripe_session_id", session_id.get<std::string>())) return *i;
  created = true;
  return book.append(build_order(slug, session, status_if_new));
}

void log_order_created(const std::string& slug, const ordered_json& order) {
  checkout_log()->info("Order created: shop={} order={} amount={}", slug, order.value("order_id", ""),
                       order.value("amount_total", ordered_json(nullptr)).dump());
  if (order.value("status", "") != "confirmed")
    checkout_log()->info("Order {} is {}: no fulfilment until the payment succeeds", order.value("order_id", ""),
                         order.value("status", ""));
}

// The order of a session that the live book does not hold, as the newest set-aside book that holds
// it has it (the payment service delivers an event again, after a 200 too). Throws
// OrdersUnreadable while a set-aside book cannot be read.
std::optional<SetAsideOrder> sold_before_set_aside(const OrderBook& book, const std::string& slug,
                                                   const json& session) {
  const auto session_id = text_field(session, "id");
  if (session_id.empty() || book.find("stripe_session_id", session_id)) return std::nullopt;
  return set_aside_order(slug, session_id);
}

// The order of a session, recorded when it is new. Its notice, when due, is left "pending"
// for the background rounds: the delivery is answered once the order is on file.
ordered_json record_session_order(const std::string& shop_slug, const json& session) {
  ordered_json order;
  {
    auto orders = lock_orders(shop_slug);
    if (auto aside = sold_before_set_aside(*orders.book, shop_slug, session)) {
      checkout_log()->info("Duplicate webhook for session {} - its order is in the set-aside {}; skipping",
                           text_field(session, "id"), aside->file);
      return {{"stripe_session_id", text_field(session, "id")}, {"status", aside->status}, {"set_aside", aside->file}};
    }
    bool created = false;
    auto i = order_for_session(*orders.book, shop_slug, session,
                               session_paid(session) ? "confirmed" : "awaiting_payment", created);
    order = orders->at(i);
    if (!created) {
      checkout_log()->info("Duplicate webhook for session {} - skipping", text_field(session, "id"));
      return order;
    }
    orders->save();
  }
  log_order_created(shop_slug, order);
  if (order.value("status", "") == "confirmed") note_paid_order(shop_slug);
  return order;
}

std::optional<std::string> session_shop(const json& session) {
  auto slug = try_slug(text_field(field(session, "metadata"), "shop_slug"));
  if (!slug) checkout_log()->warn("Checkout completed but no shop_slug in metadata: {}", text_field(session, "id"));
  return slug;
}

void handle_checkout_completed(const json& session) {
  auto slug = session_shop(session);
  if (!slug) return;
  record_session_order(*slug, session);
}

// checkout.session.async_payment_succeeded / _failed: a delayed payment settled.
void handle_async_payment(const json& session, bool succeeded) {
  auto slug = session_shop(session);
  if (!slug) return;
  auto session_id = text_field(session, "id");
  std::string order_id;
  {
    auto orders = lock_orders(*slug);
    if (auto aside = sold_before_set_aside(*orders.book, *slug, session)) {
      // Its order was paid (and its notice due) before the book was set aside, or the failure
      // changes nothing there: it is not recorded again. A payment that settles an order still
      // open there is new money, recorded below as a paid order of its own. An order the book's
      // fault cut short before its status is not known to be open: it is not sold again.
      const auto& was = aside->status;
      if (!aside->whole && was.empty()) {
        checkout_log()->error(
            "Delayed payment of session {}: its order in the set-aside {} is cut short before its status - not "
            "recorded again; check the payment in Stripe against that order",
            session_id, aside->file);
        return;
      }
      if (!succeeded || was == "confirmed" || was == "fulfilled" || was == "paid") {
        checkout_log()->info(
            "Delayed payment of session {}: its order is in the set-aside {} ({}) - not recorded again", session_id,
            aside->file, was.empty() ? "no status" : was);
        return;
      }
      checkout_log()->warn(
          "Delayed payment of session {} succeeded; its order in the set-aside {} was {}: recorded "
          "again as paid",
          session_id, aside->file, was.empty() ? "without a status" : was);
    }
    bool created = false;
    auto i = order_for_session(*orders.book, *slug, session, succeeded ? "confirmed" : "failed", created);
    auto o = orders->at(i);
    bool changed = created;
    order_id = o.value("order_id", std::string());
    auto status = o.value("status", std::string());
    if (succeeded) {
      if (status == "awaiting_payment" || status == "failed") {
        o["status"] = "confirmed";
        changed = true;
      }
      if (o.value("notification_status", std::string()) == "not_due") {
        o["notification_status"] = "pending";
        changed = true;
      }
    } else if (status == "awaiting_payment") {
      o["status"] = "failed";
      changed = true;
    } else if (status != "failed") {
      checkout_log()->warn("Payment of session {} failed, but order {} is {} - left as it is", session_id, order_id,
                           status);
    }
    if (changed) {
      o["updated_at"] = utc_iso_now();
      orders->put(i, o);
      orders->save();
      if (created) log_order_created(*slug, o);
    }
  }
  if (succeeded) {
    note_paid_order(*slug);
    checkout_log()->info("Delayed payment succeeded: session={} order={}", session_id, order_id);
  } else {
    checkout_log()->warn("Delayed payment failed: session={} order={}", session_id, order_id);
  }
}

// A payment event for the first order of the intent. Stripe does not order its events, so
// a payment only ever settles an open order: a success makes an order still awaiting (or
// failed on an earlier attempt) "confirmed" and its notice due, a failure makes only an order
// still awaiting payment "failed". A confirmed or fulfilled order stays as it is. A notice
// that becomes due is left "pending" for the background rounds. True when an order became
// paid.
bool record_payment_event(const std::string& slug, const std::string& intent_id, bool succeeded) {
  auto orders = lock_orders(slug);
  auto i = orders->find("stripe_payment_intent", intent_id);
  if (!i) {
    // An order of a set-aside book that this success settles is carried into the live book and
    // made paid there; anything else changes nothing there.
    auto held = set_aside_order(slug, "stripe_payment_intent", intent_id);
    if (!held || !succeeded || (held->status != "awaiting_payment" && held->status != "failed")) return false;
    i = carry_from_set_aside(*orders.book, *held, "its payment succeeded after its book was set aside");
  }
  auto o = orders->at(*i);
  if (!o.is_object()) return false;
  auto status = o.value("status", std::string());
  auto next = succeeded ? (status == "awaiting_payment" || status == "failed" ? "confirmed" : "")
                        : (status == "awaiting_payment" ? "failed" : "");
  if (!*next) {
    if (!succeeded && status != "failed")
      checkout_log()->warn("Payment {} failed, but order {} is {} - left as it is", intent_id,
                           o.value("order_id", std::string()), status);
    return false;
  }
  o["status"] = next;
  o["updated_at"] = utc_iso_now();
  if (succeeded && o.value("notification_status", std::string()) == "not_due") o["notification_status"] = "pending";
  orders->put(*i, o);
  orders->save();
  return succeeded;
}

// The event recorded; a payment that made an order paid is noted once the orders are let go of.
void apply_payment_event(const std::string& slug, const std::string& intent_id, bool succeeded) {
  if (record_payment_event(slug, intent_id, succeeded)) note_paid_order(slug);
}

void handle_payment_event(const json& intent, bool succeeded) {
  auto id = text_field(intent, "id");
  if (succeeded) {
    checkout_log()->info("Payment succeeded: pi={} amount={}", id, field(intent, "amount").dump());
  } else {
    auto message = text_field(field(intent, "last_payment_error"), "message");
    checkout_log()->warn("Payment failed: pi={} last_error={}", id, message.empty() ? "unknown" : message);
  }
  auto slug = try_slug(text_field(field(intent, "metadata"), "shop_slug"));
  if (!slug || id.empty()) return;
  apply_payment_event(*slug, id, succeeded);
}

void handle_account_updated(const json& account) {
  auto id = text_field(account, "id");
  auto slug = shop_of_connect_account(id);
  if (!slug.empty()) refresh_connect_record(slug, id, account);
}

// Any other event of a connected account (capabilities, persons, bank accounts, the
// account leaving the platform): its record follows the account's state at Stripe.
void handle_connected_account_event(const std::string& type, const std::string& account_id) {
  auto slug = shop_of_connect_account(account_id);
  if (slug.empty()) {
    checkout_log()->debug("Webhook: {} for account {}, which no shop uses", type, account_id);
    return;
  }
  if (type == "account.application.deauthorized") {
    // The account left the platform: no charge can go to it any more.
    refresh_connect_record(slug, account_id, json::object());
    return;
  }
  auto status = get_account_status(account_id);
  if (status.contains("error")) {
    checkout_log()->warn("Webhook: {} for {} - could not refresh the account: {}", type, account_id,
                         status["error"].get<std::string>());
    return;
  }
  refresh_connect_record(slug, account_id, status);
}

// The endpoints' signing secrets: the platform's, then the Connect endpoint's.
std::vector<std::string> webhook_secrets() {
  std::vector<std::string> out;
  for (const char* name : {"STRIPE_WEBHOOK_SECRET", "STRIPE_CONNECT_WEBHOOK_SECRET"}) {
    auto v = shared::text::trim(shared::env_or(name));
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

}  // namespace

bool verify_stripe_signature(const std::string& raw_body, const std::string& header, const std::string& secret,
                             double now) {
  std::string timestamp;
  std::vector<std::string> signatures;
  size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find(',', start);
    auto part = shared::text::trim(header.substr(start, end == std::string::npos ? std::string::npos : end - start));
    auto eq = part.find('=');
    if (eq != std::string::npos) {
      auto k = part.substr(0, eq), v = part.substr(eq + 1);
      if (k == "t") timestamp = v;
      if (k == "v1") signatures.push_back(v);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto t = shared::parse_int(timestamp);
  if (!t || signatures.empty()) return false;
  auto expected = shared::hex_lower(web::hmac_sha256(secret, timestamp + "." + raw_body));
  bool match = false;
  for (const auto& s : signatures) match = shared::constant_time_equals(s, expected) || match;
  if (!match) return false;
  return static_cast<double>(*t) >= now - static_cast<double>(WEBHOOK_TOLERANCE_SECONDS);
}

WebhookAnswer handle_webhook(const std::string& raw_body, const std::string& signature_header) {
  if (signature_header.empty()) return {400, err("Missing Stripe-Signature header.")};
  auto secrets = webhook_secrets();
  if (secrets.empty()) {
    checkout_log()->error("STRIPE_WEBHOOK_SECRET is not set - cannot verify webhooks.");
    return {400, err("Webhook secret not configured.")};
  }
  auto now = shared::epoch_now();
  bool verified = false;
  for (const auto& secret : secrets)
    verified = verify_stripe_signature(raw_body, signature_header, secret, now) || verified;
  if (!verified) {
    checkout_log()->warn("Webhook: signature verification failed");
    return {400, err("Invalid signature.")};
  }
  auto event = json::parse(raw_body, nullptr, false);
  if (event.is_discarded() || !event.is_object()) {
    checkout_log()->warn("Webhook: invalid payload");
    return {400, err("Invalid payload.")};
  }
  auto type = text_field(event, "type");
  auto id = text_field(event, "id");
  checkout_log()->info("Webhook received: {} (id={})", type.empty() ? "?" : type, id.empty() ? "?" : id);
  auto object = field(field(event, "data"), "object");
  auto connected_account = text_field(event, "account");
  // The e-mails are the background rounds' to send, once the event is on file: Stripe's
  // answer never waits for the mail service. Whatever this delivery brings, notices that
  // could not be sent before get another try.
  struct PokeAfter {
    ~PokeAfter() { poke_order_notices(); }
  } poke_after;
  try {
    if (type == "checkout.session.completed") {
      handle_checkout_completed(object);
    } else if (type == "checkout.session.async_payment_succeeded") {
      handle_async_payment(object, true);
    } else if (type == "checkout.session.async_payment_failed") {
      handle_async_payment(object, false);
    } else if (type == "payment_intent.succeeded") {
      handle_payment_event(object, true);
    } else if (type == "payment_intent.payment_failed") {
      handle_payment_event(object, false);
    } else if (type == "account.updated") {
      handle_account_updated(object);
    } else if (!connected_account.empty()) {
      handle_connected_account_event(type, connected_account);
    } else {
      checkout_log()->debug("Webhook: unhandled event type {}", type);
    }
  } catch (const std::exception& e) {
    // Stripe delivers the event again after a failure answer; recording is idempotent.
    checkout_log()->error("Error processing webhook {}: {}", type, e.what());
    return {500, {{"error", "Processing failed."}, {"event_type", type}, {"processing_error", e.what()}}};
  }
  return {200, {{"status", "ok"}, {"event_type", type}}};
}

ordered_json create_order(const std::string& shop_slug, const json& session) {
  return record_session_order(shop_slug, session);
}

ordered_json get_orders(const std::string& shop_slug, const std::string& status, size_t limit) {
  ordered_json out = ordered_json::array();
  for (auto& o : lock_orders(shop_slug, false)->newest(status, limit)) out.push_back(std::move(o));
  return out;
}

std::optional<ordered_json> get_order(const std::string& shop_slug, const std::string& order_id) {
  auto orders = lock_orders(shop_slug, false);
  auto i = orders->find("order_id", order_id);
  if (!i) return std::nullopt;
  auto o = orders->at(*i);
  if (!o.is_object()) return std::nullopt;
  return o;
}

std::optional<json> update_order_fulfillment(const std::string& shop_slug, const std::string& order_id,
                                             const std::string& fulfillment_status, const std::string& provider,
                                             const std::string& tracking_number, const std::string& tracking_url,
                                             const std::string& note) {
  auto orders = lock_orders(shop_slug);
  auto i = orders->find("order_id", order_id);
  if (!i) return std::nullopt;
  auto o = orders->at(*i);
  if (!o.is_object()) return std::nullopt;
  auto now = utc_iso_now();
  o["fulfillment_status"] = fulfillment_status;
  o["updated_at"] = now;
  if (!provider.empty()) o["fulfillment_provider"] = provider;
  if (!tracking_number.empty()) o["tracking_number"] = tracking_number;
  if (!tracking_url.empty()) o["tracking_url"] = tracking_url;
  if (!note.empty()) {
    if (!o.contains("notes") || !o["notes"].is_array()) o["notes"] = ordered_json::array();
    o["notes"].push_back({{"text", note}, {"timestamp", now}});
  }
  if (fulfillment_status == "shipped") o["status"] = "fulfilled";
  orders->put(*i, o);
  orders->save();
  return json::parse(o.dump());
}

namespace {

void route_stripe_webhook(web::Request& req, web::Response& res) {
  auto answer = handle_webhook(req.body(), req.header("Stripe-Signature"));
  res.json(answer.body, answer.status);
}

// Answers a book that cannot be read as what it is (never as no orders). True when it answered.
bool answer_unreadable(web::Response& res, const std::string& slug, const std::function<void()>& read) {
  try {
    read();
    return false;
  } catch (const OrdersUnreadable& e) {
    checkout_log()->error("The orders of {} cannot be read: {}", slug, e.what());
    res.json({{"error", std::string("The orders of this shop cannot be read: ") + e.what() + "."}}, 500);
  } catch (const std::exception& e) {
    checkout_log()->error("The orders of {} cannot be read: {}", slug, e.what());
    res.json({{"error", "The orders of this shop cannot be read now."}}, 500);
  }
  return true;
}

void route_list_orders(web::Request& req, web::Response& res, const std::string& slug) {
  long long limit = 50;
  auto raw = shared::text::trim(req.query("limit"));
  if (!raw.empty()) {
    if (auto v = shared::parse_int(raw)) limit = std::clamp<long long>(*v, 1, 200);
  }
  auto status = req.query("status");
  ordered_json orders;
  if (answer_unreadable(res, slug, [&] { orders = get_orders(slug, status, static_cast<size_t>(limit)); })) return;
  // Orders of earlier versions read "paid" where a paid order now reads "confirmed".
  if (status == "confirmed") {
    ordered_json paid;
    if (answer_unreadable(res, slug, [&] { paid = get_orders(slug, "paid", static_cast<size_t>(limit)); })) return;
    for (auto& o : paid) orders.push_back(std::move(o));
    auto created = [](const ordered_json& o) {
      auto it = o.find("created_at");
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::stable_sort(orders.begin(), orders.end(),
                     [&](const ordered_json& a, const ordered_json& b) { return created(a) > created(b); });
    if (orders.size() > static_cast<size_t>(limit)) orders.erase(orders.begin() + limit, orders.end());
  }
  ordered_json answer = {{"orders", orders}, {"count", orders.size()}};
  // Books moved aside because they could not be read stay in the shop's folder: named here with
  // the orders they held, so that they are not taken for lost (or for none).
  if (auto aside = set_aside_books(slug); !aside.empty()) {
    auto& list = answer["set_aside"] = ordered_json::array();
    for (const auto& b : aside) {
      if (b.error.empty())
        list.push_back({{"file", b.file}, {"orders", b.orders}});
      else
        list.push_back({{"file", b.file},
                        {"orders", nullptr},
                        {"error", "It cannot be read: " + b.error +
                                      ". Paid orders of this shop are refused (the payment service sends them again) "
                                      "until it can be read."}});
    }
  }
  res.json_ordered(answer);
}

void route_get_order(web::Request& req, web::Response& res, const std::string& slug) {
  std::optional<ordered_json> order;
  if (answer_unreadable(res, slug, [&] { order = get_order(slug, req.param("order_id")); })) return;
  if (!order) return void(res.json({{"error", "Order not found."}}, 404));
  res.json_ordered(*order);
}

}  // namespace

void register_webhook_routes(web::Router& router) {
  router.post("/store/webhook/stripe", route_stripe_webhook, web::RouteOptions{MAX_WEBHOOK_BYTES});
  router.get("/store/<shop_slug>/api/orders", _require_checkout_admin(route_list_orders));
  router.get("/store/<shop_slug>/api/orders/<order_id>", _require_checkout_admin(route_get_order));
}

}  // namespace tovrane::storefront
