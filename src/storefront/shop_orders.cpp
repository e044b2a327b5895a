#include "storefront/shop_orders.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shared/fennadrix.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/money.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A notice to send. With a cutoff (a retry round), only one whose last change came before
// it: a notice that became due or failed since belongs to the delivery at hand.
template <typename Json>
bool notice_due(const Json& order, const std::string& cutoff = "") {
  auto it = order.find("notification_status");
  if (it == order.end() || !it->is_string()) return false;
  const auto& s = it->template get_ref<const std::string&>();
  if (s != "pending" && s != "failed" && s != "skipped") return false;
  if (cutoff.empty()) return true;
  auto stamp = order.find("notification_attempted_at");
  if (stamp == order.end() || !stamp->is_string()) stamp = order.find("updated_at");
  // Both are times of utc_iso_now, which sort as text.
  return stamp == order.end() || !stamp->is_string() || stamp->template get_ref<const std::string&>() < cutoff;
}

std::string text_of(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Claims a due notice of an order: it becomes "sending". The order when this caller must send.
std::optional<ordered_json> claim_notice(const std::string& slug, const std::string& order_id,
                                         const std::string& cutoff) {
  auto lock = checkout_file_lock();
  auto orders = load_orders_for_write(slug);
  for (auto& o : orders) {
    if (!o.is_object() || o.value("order_id", json(nullptr)) != order_id) continue;
    if (!notice_due(o, cutoff)) return std::nullopt;
    o["notification_status"] = "sending";
    save_orders(slug, orders);
    return o;
  }
  return std::nullopt;
}

void mark_notice(const std::string& slug, const std::string& order_id, const std::string& status,
                 const std::string& error = "") {
  try {
    auto lock = checkout_file_lock();
    auto orders = load_orders_for_write(slug);
    for (auto& o : orders) {
      if (!o.is_object() || o.value("order_id", std::string()) != order_id) continue;
      auto now = utc_iso_now();
      o["notification_status"] = status;
      o["notification_attempted_at"] = now;
      if (status == "sent") o["notified_at"] = now;
      o["notification_error"] = error.empty() ? ordered_json(nullptr) : ordered_json(error);
      save_orders(slug, orders);
      return;
    }
  } catch (const std::exception& e) {
    checkout_log()->warn("Could not note the notification of order {}: {}", order_id, e.what());
  }
}

std::string notice_body(const std::string& slug, const ordered_json& order) {
  auto order_id = text_of(order, "order_id");
  auto email = text_of(order, "customer_email");
  auto session_id = text_of(order, "stripe_session_id");
  std::string amount_text = "unknown";
  auto amount = order.find("amount_total");
  if (amount != order.end() && amount->is_number_integer() && amount->get<long long>() != 0) {
    auto cur = text_of(order, "currency");
    amount_text = format_minor(amount->get<long long>(), cur.empty() ? "usd" : cur);
  }
  auto esc = [](const std::string& s) { return shared::text::escape_html(s); };
  auto row = [&](const std::string& label, const std::string& value_html) {
    return "<tr><td style=\"padding:6px 0;color:#6b7280\">" + esc(label) +
           "</td><td style=\"padding:6px 0;text-align:right\">" + value_html + "</td></tr>";
  };
  return "<p>A new order on <strong>" + esc(slug) +
         "</strong> needs to be fulfilled via your POD provider dashboard.</p>"
         "<table style=\"width:100%;border-top:1px solid #1a1a1a;border-bottom:1px solid #1a1a1a;"
         "border-collapse:collapse\">" +
         row("Order ID", esc(order_id)) + row("Customer", esc(email.empty() ? "unknown" : email)) +
         row("Amount", esc(amount_text)) +
         row("Stripe session", "<span style=\"font-family:monospace;font-size:12px\">" +
                                   esc(session_id.empty() ? "unknown" : session_id) + "</span>") +
         "</table><p style=\"font-size:13px;color:#6b7280\">Log in to your Gelato / Printful / Printify "
         "dashboard to create the print order.</p>";
}

// The background rounds.
struct NoticeLoop {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
  std::string cutoff;  // time of the last poke
  bool stopping = false;
  std::thread thread;
};
NoticeLoop& loop() {
  // Never destroyed: a process that ends without stopping the rounds must not trip over
  // a running thread's destructor.
  static NoticeLoop* l = new NoticeLoop;
  return *l;
}

void run_rounds() {
  auto& l = loop();
  std::string cutoff = utc_iso_now();
  for (;;) {
    try {
      auto sent = retry_order_notices(cutoff);
      if (sent > 0) checkout_log()->info("Order notifications sent on retry: {}", sent);
    } catch (const std::exception& e) {
      checkout_log()->error("Order notification retry failed: {}", e.what());
    }
    std::unique_lock<std::mutex> lock(l.mu);
    l.cv.wait_for(lock, std::chrono::duration<double>(ORDER_NOTICE_RETRY_SECONDS),
                  [&] { return l.poked || l.stopping; });
    if (l.stopping) return;
    cutoff = l.poked ? l.cutoff : utc_iso_now();
    l.poked = false;
  }
}

}  // namespace

fs::path orders_path(const std::string& slug) { return _storefront_dir(slug) / "orders.json"; }

ordered_json load_orders_for_write(const std::string& slug) {
  auto current = read_for_write(orders_path(slug), true);
  return current ? ordered_json::parse(current->dump()) : ordered_json::array();
}

void save_orders(const std::string& slug, const ordered_json& orders) { write_shop_file(orders_path(slug), orders); }

std::string order_notice_recipient() {
  auto to = shared::text::trim(shared::env_or("STORE_ADMIN_EMAIL"));
  return to.empty() ? shared::text::trim(shared::env_or("FROM_EMAIL")) : to;
}

std::vector<std::string> order_notice_warnings() {
  auto set = [](const char* name) { return !shared::text::trim(shared::env_or(name)).empty(); };
  bool webhook = set("STRIPE_WEBHOOK_SECRET") || set("STRIPE_CONNECT_WEBHOOK_SECRET");
  if (!set("STRIPE_SECRET_KEY") && !webhook) return {};
  std::vector<std::string> out;
  if (order_notice_recipient().empty())
    out.push_back(
        "Store orders will reach no one: set STORE_ADMIN_EMAIL (or FROM_EMAIL) to be e-mailed each paid "
        "order to fulfil.");
  if (!webhook)
    out.push_back(
        "Paid store orders are not recorded: set STRIPE_WEBHOOK_SECRET to the signing secret of the Stripe "
        "webhook endpoint.");
  return out;
}

json stripe_connection_status() {
  auto set = [](const char* name) { return !shared::text::trim(shared::env_or(name)).empty(); };
  if (!set("STRIPE_SECRET_KEY") && !set("STRIPE_WEBHOOK_SECRET") && !set("STRIPE_CONNECT_WEBHOOK_SECRET"))
    return nullptr;
  auto warnings = order_notice_warnings();
  if (!warnings.empty()) {
    std::string text;
    for (const auto& w : warnings) text += (text.empty() ? "" : " ") + w;
    return {{"ok", false}, {"error", text}};
  }
  // The address itself is not shown: on the hosted service every account reads this entry.
  const char* setting = set("STORE_ADMIN_EMAIL") ? "STORE_ADMIN_EMAIL" : "FROM_EMAIL";
  return {{"ok", true},
          {"detail", std::string("Order e-mails go to the address in ") + setting + " (Stripe key not tested)"}};
}

bool send_order_notice(const std::string& slug, const std::string& order_id, const std::string& cutoff) {
  auto claimed = claim_notice(slug, order_id, cutoff);
  if (!claimed) return false;
  try {
    auto from = shared::text::trim(shared::env_or("FROM_EMAIL"));
    auto to = order_notice_recipient();
    if (to.empty()) {
      checkout_log()->error("Failed to send fulfillment notification for order {}: {}", order_id,
                            "no STORE_ADMIN_EMAIL or FROM_EMAIL set");
      mark_notice(slug, order_id, "skipped", "No STORE_ADMIN_EMAIL or FROM_EMAIL set");
      return false;
    }
    auto html = shared::olvestra::render_notification(
        shared::olvestra::BRAND, "New Tovrane order, fulfill manually (" + slug + ")", notice_body(slug, *claimed));
    shared::EmailOptions opts;
    if (!from.empty()) opts.from_addr = from;
    shared::send_email(std::vector<std::string>{to}, "New Tovrane order - fulfill manually (" + slug + ")", html, opts);
    checkout_log()->info("Fulfillment notification sent to {} for order {}", to, order_id);
    mark_notice(slug, order_id, "sent");
    return true;
  } catch (const std::exception& e) {
    checkout_log()->error("Failed to send fulfillment notification for order {}: {}", order_id, e.what());
    mark_notice(slug, order_id, "failed", e.what());
    return false;
  }
}

size_t retry_order_notices(const std::string& cutoff) {
  // Without an address every send would only be skipped again: leave the orders as they are.
  if (order_notice_recipient().empty()) return 0;
  std::error_code ec;
  auto root = _data_root();
  if (!fs::is_directory(root, ec)) return 0;
  std::vector<std::pair<std::string, std::string>> due;  // slug, order id
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!e.is_directory(ec)) continue;
    auto slug = try_slug(e.path().filename().string());
    if (!slug || *slug != e.path().filename().string()) continue;
    auto orders = _read_json(orders_path(*slug), json::array());
    if (!orders.is_array()) continue;
    for (const auto& o : orders) {
      if (!o.is_object()) continue;
      auto id = o.value("order_id", json(nullptr));
      if (id.is_string() && notice_due(o, cutoff)) due.emplace_back(*slug, id.get<std::string>());
    }
  }
  size_t sent = 0, tried = 0;
  for (const auto& [slug, id] : due) {
    if (tried++ >= ORDER_NOTICES_PER_ROUND) break;
    if (send_order_notice(slug, id, cutoff)) ++sent;
  }
  return sent;
}

void start_order_notices() {
  for (const auto& w : order_notice_warnings()) checkout_log()->warn("{}", w);
  auto& l = loop();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.thread.joinable()) return;
  l.stopping = false;
  l.poked = false;
  l.thread = std::thread(run_rounds);
}

void poke_order_notices() {
  auto& l = loop();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.thread.joinable()) return;
    l.poked = true;
    l.cutoff = utc_iso_now();
  }
  l.cv.notify_one();
}

void stop_order_notices() {
  auto& l = loop();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.stopping = true;
    t = std::move(l.thread);
  }
  l.cv.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace tovrane::storefront
