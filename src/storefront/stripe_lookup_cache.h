#pragma once
// Stripe lookups made for anonymous page views (the checkout success page, the Connect
// return page): each answer is remembered per session id or account, so a flood of views
// costs at most one Stripe call per key, and the calls that do reach Stripe are limited per
// client (its network, as web::rate_limit_key counts it). The platform's Stripe rate limit
// is what every shop's checkout needs.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::storefront {

// Seconds an answer is kept: a settled one (a paid session, an account that can take
// payments) for long, anything else briefly so the page sees a change soon.
inline constexpr double STRIPE_LOOKUP_SETTLED_TTL = 3600;
inline constexpr double STRIPE_LOOKUP_UNSETTLED_TTL = 15;
// Stripe calls a client address may cause through these pages per minute.
inline constexpr int STRIPE_LOOKUP_PER_ADDRESS = 10;
// Most answers kept.
inline constexpr std::size_t STRIPE_LOOKUP_CAP = 10000;

struct StripeLookup {
  nlohmann::json value;  // what fetch returned (cached or fresh)
  bool limited = false;  // no answer: the client address is over its limit
};

// The remembered answer for the key, else fetch()'s (one fetch per key at a time; callers
// for the same key wait for it). settled(value) decides how long it is kept.
StripeLookup cached_stripe_lookup(const std::string& key, const std::string& client_ip,
                                  const std::function<nlohmann::json()>& fetch,
                                  const std::function<bool(const nlohmann::json&)>& settled);
// Forgets every answer (tests).
void clear_stripe_lookups();

}  // namespace tovrane::storefront
