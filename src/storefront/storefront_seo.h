#pragma once
// Cookie-less store analytics: page views recorded on the server into each shop's
// analytics.json, and the store, product and funnel reports read from it.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::app {
class Router;
}

namespace tovrane::storefront {

inline constexpr const char* EVENT_PAGE_VIEW = "page_view";
inline constexpr const char* EVENT_PRODUCT_VIEW = "product_view";
inline constexpr const char* EVENT_CART_ADD = "cart_add";
inline constexpr const char* EVENT_CART_REMOVE = "cart_remove";
inline constexpr const char* EVENT_CHECKOUT_INIT = "checkout_initiated";
inline constexpr const char* EVENT_CHECKOUT_COMPLETE = "checkout_completed";

// Events kept per shop; the oldest go first.
inline constexpr std::size_t MAX_ANALYTICS_EVENTS = 100000;
// Page views waiting for the writer; beyond this they are dropped (and counted in the log).
inline constexpr std::size_t MAX_PENDING_PAGE_VIEWS = 20000;

// Appends one event to the shop's file now (load, append, trim, atomic replace under the
// one analytics lock). `ip` is hashed here and never stored. Throws SlugError for a bad
// slug and what the write throws.
void track_event(const std::string& shop_slug, const std::string& event_type,
                 const nlohmann::json& properties = nlohmann::json::object(), const std::string& ip = "",
                 const std::string& user_agent = "", const std::string& referrer = "");

// Installs the page-view hook on the router and the analytics route.
void register_storefront_tracking(app::Router& router);
void register_storefront_seo_routes(app::Router& router);

// Writes every queued page view to its shop's file (the reports call it first).
void flush_pageviews();

nlohmann::ordered_json get_store_analytics(const std::string& shop_slug, int days = 30);
nlohmann::ordered_json get_product_analytics(const std::string& shop_slug, const std::string& product_id,
                                             int days = 30);
nlohmann::ordered_json get_conversion_funnel(const std::string& shop_slug, int days = 30);

// ---- building blocks (tests) ----
// 16 lower-case hex digits: HMAC-SHA256 of the address under the installation's analytics
// key; "" for an empty address.
std::string _hash_ip(const std::string& ip);
std::vector<nlohmann::ordered_json> _events_in_window(const nlohmann::ordered_json& events, int days, double now);
std::string _parse_device(const std::string& ua);
std::string _parse_browser(const std::string& ua);
std::string _parse_referrer_source(const std::string& ref);
// The referrer as stored: no query or fragment, its path cut to 200 characters, the whole to 500.
std::string _clean_referrer(const std::string& ref);
// The `days` query value: a decimal integer with an optional sign, else 30; held to 1..365.
int _analytics_days(const std::string& value);
nlohmann::ordered_json _load_analytics(const std::string& shop_slug);
void _save_analytics(const std::string& shop_slug, const nlohmann::ordered_json& data);
// Rounds to `decimals` places, an exact half to the even digit.
double _round_half_even(double value, int decimals);

}  // namespace tovrane::storefront
