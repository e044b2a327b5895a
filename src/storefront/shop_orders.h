#pragma once
// A shop's orders.json and the store administrator's e-mail about each order that must be
// fulfilled. The e-mail is durable: an order carries its notice's state, a notice that
// could not be sent (no address, a failed send) is sent again on later webhook deliveries
// and on a timer, and a claimed notice is never sent twice.
//
// Notice states ("notification_status" of an order): "not_due" (payment still open or
// failed), "pending" (to send), "sending" (claimed by one sender), "sent", "failed" (the
// send failed, "notification_error" says why) and "skipped" (no address was set).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storefront/shop_data.h"

namespace tovrane::storefront {

// Seconds between two rounds of retries when no webhook delivery comes.
inline constexpr double ORDER_NOTICE_RETRY_SECONDS = 300;
// Most notices one round sends.
inline constexpr size_t ORDER_NOTICES_PER_ROUND = 20;

fs::path orders_path(const std::string& slug);
// The orders of a shop for a read-modify-write under the checkout file lock (an unreadable
// file is moved aside first); an empty list when there is none.
nlohmann::ordered_json load_orders_for_write(const std::string& slug);
// Writes the whole list; throws when it cannot.
void save_orders(const std::string& slug, const nlohmann::ordered_json& orders);

// STORE_ADMIN_EMAIL, else FROM_EMAIL; "" when neither is set.
std::string order_notice_recipient();
// What keeps paid store orders from reaching anyone, worded for the start-up log and the
// control panel; empty when Stripe is not set up or nothing is missing.
std::vector<std::string> order_notice_warnings();
// The control panel's connection entry for store payments: null when Stripe is not set
// up; else "ok" false with the warnings as "error", or "ok" true with a "detail" naming
// the setting order e-mails go to. It makes no call to Stripe.
nlohmann::json stripe_connection_status();

// Sends the notice of one order when it is due ("pending", "failed" or "skipped"),
// claiming it first so that concurrent senders send it once. With a cutoff (an ISO time),
// only a notice whose last attempt or change came before it. True when it was sent.
bool send_order_notice(const std::string& slug, const std::string& order_id, const std::string& cutoff = "");
// One round over every shop: sends the notices due before the cutoff (at most
// ORDER_NOTICES_PER_ROUND) when an address is set. The number sent.
size_t retry_order_notices(const std::string& cutoff);

// The background rounds of the web application: started once (it logs the warnings
// first and runs a round at once), woken by each verified webhook delivery before its
// event is handled (the round leaves alone what changes after the poke), stopped at
// shutdown.
void start_order_notices();
void poke_order_notices();
void stop_order_notices();

}  // namespace tovrane::storefront
