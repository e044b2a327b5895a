#include "storefront/stripe_webhook.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/security.h"
#include "shared/clock.h"
#include "shared/fennadrix.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/money.h"
#include "storefront/shop_data.h"
#include "storefront/store_admin.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

fs::path orders_path(const std::string& slug) { return _storefront_dir(slug) / "orders.json"; }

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

// The orders of a shop for a read-modify-write (an unreadable file is moved aside first).
ordered_json load_orders_for_write(const std::string& slug) {
  auto current = read_for_write(orders_path(slug), true);
  return current ? ordered_json::parse(current->dump()) : ordered_json::array();
}

void save_orders(const std::string& slug, const ordered_json& orders) {
  // Failures reach the handler, which answers 500 so that Stripe delivers the event again.
  write_shop_file(orders_path(slug), orders);
}

ordered_json build_order(const std::string& slug, const json& session) {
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
  o["status"] = "confirmed";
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
  // The administrator's e-mail: "pending" until a send is claimed, then "sending", and
  // "sent", "failed" or "skipped". A delivery after a crash sends a pending one; a claimed
  // one is never sent twice.
  o["notification_status"] = "pending";
  o["notified_at"] = nullptr;
  return o;
}

// Claims the pending notification of a session's order; the order when this caller must send.
std::optional<ordered_json> claim_notification(const std::string& slug, const std::string& session_id) {
  auto lock = checkout_file_lock();
  auto orders = load_orders_for_write(slug);
  for (auto& o : orders) {
    if (!o.is_object() || o.value("stripe_session_id", json(nullptr)) != session_id) continue;
    if (o.value("notification_status", std::string("sent")) != "pending") return std::nullopt;
    o["notification_status"] = "sending";
    save_orders(slug, orders);
    return o;
  }
  return std::nullopt;
}

void mark_notification(const std::string& slug, const std::string& order_id, const std::string& status) {
  try {
    auto lock = checkout_file_lock();
    auto orders = load_orders_for_write(slug);
    for (auto& o : orders) {
      if (!o.is_object() || o.value("order_id", std::string()) != order_id) continue;
      o["notification_status"] = status;
      if (status == "sent") o["notified_at"] = utc_iso_now();
      save_orders(slug, orders);
      return;
    }
  } catch (const std::exception& e) {
    checkout_log()->warn("Could not note the notification of order {}: {}", order_id, e.what());
  }
}

void send_order_notification(const std::string& slug, const ordered_json& order, const json& session) {
  auto order_id = order.value("order_id", std::string());
  try {
    auto from = shared::text::trim(shared::env_or("FROM_EMAIL"));
    auto to = shared::text::trim(shared::env_or("STORE_ADMIN_EMAIL"));
    if (to.empty()) to = from;
    if (to.empty()) {
      checkout_log()->error("Failed to send fulfillment notification for order {}: {}", order_id,
                            "no STORE_ADMIN_EMAIL or FROM_EMAIL set");
      mark_notification(slug, order_id, "skipped");
      return;
    }
    auto email = text_field(field(session, "customer_details"), "email");
    auto amount = field(session, "amount_total");
    std::string amount_text = "unknown";
    if (amount.is_number_integer() && amount.get<long long>() != 0) {
      auto cur = text_field(session, "currency");
      amount_text = format_minor(amount.get<long long>(), cur.empty() ? "usd" : cur);
    }
    auto session_id = text_field(session, "id");
    auto esc = [](const std::string& s) { return shared::text::escape_html(s); };
    auto row = [&](const std::string& label, const std::string& value_html) {
      return "<tr><td style=\"padding:6px 0;color:#6b7280\">" + esc(label) +
             "</td><td style=\"padding:6px 0;text-align:right\">" + value_html + "</td></tr>";
    };
    std::string body = "<p>A new order on <strong>" + esc(slug) +
                       "</strong> needs to be fulfilled via your POD provider dashboard.</p>"
                       "<table style=\"width:100%;border-top:1px solid #1a1a1a;border-bottom:1px solid #1a1a1a;"
                       "border-collapse:collapse\">" +
                       row("Order ID", esc(order_id)) + row("Customer", esc(email.empty() ? "unknown" : email)) +
                       row("Amount", esc(amount_text)) +
                       row("Stripe session", "<span style=\"font-family:monospace;font-size:12px\">" +
                                                 esc(session_id.empty() ? "unknown" : session_id) + "</span>") +
                       "</table><p style=\"font-size:13px;color:#6b7280\">Log in to your Gelato / Printful / Printify "
                       "dashboard to create the print order.</p>";
    auto html = shared::olvestra::render_notification(shared::olvestra::BRAND, "New Tovrane order, fulfill manually (" + slug + ")", body);
    shared::EmailOptions opts;
    if (!from.empty()) opts.from_addr = from;
    shared::send_email(std::vector<std::string>{to}, "New Tovrane order - fulfill manually (" + slug + ")", html, opts);
    checkout_log()->info("Fulfillment notification sent to {} for order {}", to, order_id);
    mark_notification(slug, order_id, "sent");
  } catch (const std::exception& e) {
    checkout_log()->error("Failed to send fulfillment notification for order {}: {}", order_id, e.what());
    mark_notification(slug, order_id, "failed");
  }
}

void handle_checkout_completed(const json& session) {
  auto session_id = text_field(session, "id");
  auto slug = try_slug(text_field(field(session, "metadata"), "shop_slug"));
  if (!slug) {
    checkout_log()->warn("Checkout completed but no shop_slug in metadata: {}", session_id);
    return;
  }
  auto order = create_order(*slug, session);
  (void)order;
  if (auto claimed = claim_notification(*slug, session_id)) send_order_notification(*slug, *claimed, session);
}

void set_order_status(const std::string& slug, const std::string& intent_id, const std::string& status) {
  auto lock = checkout_file_lock();
  auto orders = load_orders_for_write(slug);
  for (auto& o : orders) {
    if (!o.is_object() || o.value("stripe_payment_intent", json(nullptr)) != intent_id) continue;
    o["status"] = status;
    o["updated_at"] = utc_iso_now();
    save_orders(slug, orders);
    return;
  }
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
  set_order_status(*slug, id, succeeded ? "paid" : "failed");
}

void handle_account_updated(const json& account) {
  auto id = text_field(account, "id");
  if (id.empty()) return;
  std::error_code ec;
  auto root = _data_root();
  if (!fs::is_directory(root, ec)) return;
  auto lock = checkout_file_lock();
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!e.is_directory(ec)) continue;
    auto path = e.path() / "connect_account.json";
    auto rec = _read_json(path, json::object());
    if (!rec.is_object() || rec.value("account_id", json(nullptr)) != id) continue;
    auto flag = [&](const char* k) { return account.contains(k) && account[k].is_boolean() && account[k].get<bool>(); };
    ordered_json out = ordered_json::parse(rec.dump());
    out["charges_enabled"] = flag("charges_enabled");
    out["payouts_enabled"] = flag("payouts_enabled");
    out["details_submitted"] = flag("details_submitted");
    out["updated_at"] = utc_iso_now();
    write_shop_file(path, out);
    checkout_log()->info("Connect account updated: {} charges={} payouts={}", id, flag("charges_enabled"),
                         flag("payouts_enabled"));
    return;
  }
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
  auto expected = shared::hex_lower(app::hmac_sha256(secret, timestamp + "." + raw_body));
  bool match = false;
  for (const auto& s : signatures) match = shared::constant_time_equals(s, expected) || match;
  if (!match) return false;
  return static_cast<double>(*t) >= now - static_cast<double>(WEBHOOK_TOLERANCE_SECONDS);
}

WebhookAnswer handle_webhook(const std::string& raw_body, const std::string& signature_header) {
  if (signature_header.empty()) return {400, err("Missing Stripe-Signature header.")};
  auto secret = shared::text::trim(shared::env_or("STRIPE_WEBHOOK_SECRET"));
  if (secret.empty()) {
    checkout_log()->error("STRIPE_WEBHOOK_SECRET is not set - cannot verify webhooks.");
    return {400, err("Webhook secret not configured.")};
  }
  if (!verify_stripe_signature(raw_body, signature_header, secret, shared::epoch_now())) {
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
  try {
    if (type == "checkout.session.completed") {
      handle_checkout_completed(object);
    } else if (type == "payment_intent.succeeded") {
      handle_payment_event(object, true);
    } else if (type == "payment_intent.payment_failed") {
      handle_payment_event(object, false);
    } else if (type == "account.updated") {
      handle_account_updated(object);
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
  auto session_id = field(session, "id");
  auto lock = checkout_file_lock();
  auto orders = load_orders_for_write(shop_slug);
  for (const auto& o : orders) {
    if (o.is_object() && o.value("stripe_session_id", json(nullptr)) == session_id) {
      checkout_log()->info("Duplicate webhook for session {} - skipping",
                           session_id.is_string() ? session_id.get<std::string>() : "?");
      return o;
    }
  }
  auto order = build_order(shop_slug, session);
  orders.push_back(order);
  save_orders(shop_slug, orders);
  checkout_log()->info("Order created: shop={} order={} amount={}", shop_slug, order["order_id"].get<std::string>(),
                       order["amount_total"].dump());
  return order;
}

ordered_json get_orders(const std::string& shop_slug, const std::string& status, size_t limit) {
  auto text = shared::read_text_file(orders_path(shop_slug));
  auto orders = text ? ordered_json::parse(*text, nullptr, false) : ordered_json::array();
  std::vector<ordered_json> kept;
  if (orders.is_array()) {
    for (const auto& o : orders)
      if (o.is_object() && (status.empty() || o.value("status", ordered_json(nullptr)) == status)) kept.push_back(o);
  }
  auto created = [](const ordered_json& o) {
    auto it = o.find("created_at");
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const ordered_json& a, const ordered_json& b) { return created(a) > created(b); });
  if (kept.size() > limit) kept.resize(limit);
  ordered_json out = ordered_json::array();
  for (auto& o : kept) out.push_back(std::move(o));
  return out;
}

std::optional<ordered_json> get_order(const std::string& shop_slug, const std::string& order_id) {
  for (const auto& o : get_orders(shop_slug, "", SIZE_MAX))
    if (o.value("order_id", ordered_json(nullptr)) == order_id) return o;
  return std::nullopt;
}

std::optional<json> update_order_fulfillment(const std::string& shop_slug, const std::string& order_id,
                                             const std::string& fulfillment_status, const std::string& provider,
                                             const std::string& tracking_number, const std::string& tracking_url,
                                             const std::string& note) {
  auto lock = checkout_file_lock();
  auto current = read_for_write(orders_path(shop_slug), true);
  if (!current) return std::nullopt;
  auto orders = ordered_json::parse(current->dump());
  for (auto& o : orders) {
    if (!o.is_object() || o.value("order_id", ordered_json(nullptr)) != order_id) continue;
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
    save_orders(shop_slug, orders);
    return json::parse(o.dump());
  }
  return std::nullopt;
}

namespace {

void route_stripe_webhook(app::Request& req, app::Response& res) {
  auto answer = handle_webhook(req.body(), req.header("Stripe-Signature"));
  res.json(answer.body, answer.status);
}

void route_list_orders(app::Request& req, app::Response& res, const std::string& slug) {
  long long limit = 50;
  auto raw = shared::text::trim(req.query("limit"));
  if (!raw.empty()) {
    if (auto v = shared::parse_int(raw)) limit = std::clamp<long long>(*v, 1, 200);
  }
  auto orders = get_orders(slug, req.query("status"), static_cast<size_t>(limit));
  res.json_ordered({{"orders", orders}, {"count", orders.size()}});
}

void route_get_order(app::Request& req, app::Response& res, const std::string& slug) {
  auto order = get_order(slug, req.param("order_id"));
  if (!order) return void(res.json({{"error", "Order not found."}}, 404));
  res.json_ordered(*order);
}

}  // namespace

void register_webhook_routes(app::Router& router) {
  router.post("/store/webhook/stripe", route_stripe_webhook, app::RouteOptions{MAX_WEBHOOK_BYTES});
  router.get("/store/<shop_slug>/api/orders", _require_checkout_admin(route_list_orders));
  router.get("/store/<shop_slug>/api/orders/<order_id>", _require_checkout_admin(route_get_order));
}

}  // namespace tovrane::storefront
