#pragma once
// Cookie-less store analytics: page views recorded on the server into each shop's
// analytics.json, and the store, product and funnel reports read from it.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::web {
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
// Older events may stay in the file until this many more have come (the file is then written
// once without them); reports and loads skip them meanwhile.
inline constexpr std::size_t ANALYTICS_EVENTS_SLACK = MAX_ANALYTICS_EVENTS / 10;
// Longest request path a page view keeps (characters), and the one path every page view
// that found no page is filed under.
inline constexpr std::size_t MAX_PAGE_VIEW_PATH = 200;
inline constexpr const char* NOT_FOUND_PAGE_PATH = "(not found)";
// Page views waiting for the writer; beyond this they are dropped (and counted in the log).
inline constexpr std::size_t MAX_PENDING_PAGE_VIEWS = 20000;

// Appends one event to the shop's file now (under the one analytics lock; only the file's
// tail is written). `ip` is hashed here and never stored. Throws SlugError for a bad
// slug and what the write throws.
void track_event(const std::string& shop_slug, const std::string& event_type,
                 const nlohmann::json& properties = nlohmann::json::object(), const std::string& ip = "",
                 const std::string& user_agent = "", const std::string& referrer = "");

// Installs the page-view hook on the router and the analytics route.
void register_storefront_tracking(web::Router& router);
void register_storefront_seo_routes(web::Router& router);

// Writes every queued page view to its shop's file (the reports call it first).
void flush_pageviews();
// Completes the writes of analytics files that a killed process left half done (each file's
// next use does it too); the web application runs it once at start.
void finish_analytics_journals();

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

// ---- Search-engine material of an artist store (pure functions; nothing serves them yet) ----
// Addresses are TOVRANE_STORE_BASE_URL + "/store/<slug>" + sub-path ("products/<id>",
// "collections/<slug>", "about", "contact", "search", "sitemap.xml").
namespace seo {

inline constexpr std::size_t _TITLE_MAX = 60;
inline constexpr std::size_t _DESC_MAX = 155;
// The page types with their own output; any other behaves as "store".
inline constexpr const char* _PAGE_TYPES[] = {"home", "about", "store", "product", "collection"};

// The public base address of the hosted stores (no trailing slash), read once.
const std::string& store_base_url();

std::string generate_canonical_url(const std::string& shop_slug, const std::string& path = "");
// {title, description, canonical, og, twitter, pinterest}; tag values are plain text.
nlohmann::ordered_json generate_meta_tags(const std::string& page_type, const nlohmann::json& data);
std::string generate_product_seo_title(const std::string& product_title, const std::string& product_type,
                                       const std::string& artist_name);
std::string generate_product_meta_description(const std::string& product_title, const std::string& product_type,
                                              const std::string& artist_name, const std::string& extra = "");
std::string generate_image_alt_text(const std::string& product_title, const std::string& product_type,
                                    const std::string& artist_name, int index = 0);
// One <script type="application/ld+json"> element; "<", ">" and "&" inside are JSON escapes.
std::string generate_json_ld(const std::string& page_type, const nlohmann::json& data);
std::string generate_sitemap(const std::string& shop_slug, const nlohmann::json& products = nlohmann::json::array(),
                             const std::vector<std::string>& extra_paths = {});
std::string generate_robots_txt(const std::string& shop_slug);

// Lower-cased, trimmed; word characters, blanks and hyphens kept; runs of blanks and
// underscores become one hyphen, runs of hyphens one hyphen (end hyphens stay).
std::string _slugify(const std::string& text);
// At most max_len code points: a longer text is cut, trailing blanks dropped, suffix added.
std::string _truncate(const std::string& text, std::size_t max_len, const std::string& suffix = "\u2026");
// True for availability texts that mean in stock ("in stock", "InStock", "available", the
// schema.org address).
bool _means_in_stock(const std::string& availability);

}  // namespace seo

}  // namespace tovrane::storefront
