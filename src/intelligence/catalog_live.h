#pragma once
// Live price comparison: the base production cost of one representative product per
// category at Gelato, Printful and Printify, fetched with the artist's own keys. Missing
// prices are filled from the reference catalogue (commerce_intel) and marked "estimate"; a
// Printify cost saved with the artist's template (not read from the shop now) is marked
// "template". Only prices read now are marked "live".
//
// A sweep's result is kept in memory for CACHE_TTL seconds per account (the desktop is the
// account ""), so no account is ever served another's shop costs, and a change of keys is
// never answered from a sweep made with the old ones. The cache is guarded by a mutex; every
// function may be called from any thread.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::intelligence::catalog_live {

using ojson = nlohmann::ordered_json;

inline constexpr double REQUEST_TIMEOUT = 12;    // seconds per HTTP request
inline constexpr double CACHE_TTL = 1800;        // seconds a sweep is served from memory
inline constexpr double FAILED_SWEEP_TTL = 300;  // the same for a sweep in which a provider failed
inline constexpr int POOL_SIZE = 12;             // threads of one sweep
inline constexpr int PRINTIFY_SCAN_PAGES = 20;
inline constexpr int PRINTIFY_SCAN_LIMIT = 100;

// The vendors' base addresses (the HTTP client's redirect table points them at test fakes).
inline constexpr const char* kGelatoProductApi = "https://product.gelatoapis.com/v3";
inline constexpr const char* kPrintfulApi = "https://api.printful.com";
inline constexpr const char* kPrintifyApi = "https://api.printify.com/v1";

struct CategoryRow {
  std::string category;
  std::string label;
  std::optional<std::string> gelato_uid;       // the Gelato product priced (none: no Gelato price)
  std::optional<std::string> printful_search;  // looked for in Printful catalogue titles
  std::optional<std::string> printify_search;  // looked for in Printify blueprint titles
};

// The 21 categories in catalogue order (data/catalog_live.json).
const std::vector<CategoryRow>& CATEGORY_MAP();
// (keyword, category) in table order: the first keyword contained in a lower-cased product
// name gives its category.
const std::vector<std::pair<std::string, std::string>>& PRODUCT_KEYWORDS();
std::optional<std::string> category_for_name(const std::string& name);

// The keys a sweep uses, trimmed (empty: absent).
struct Credentials {
  std::string gelato_key, printful_token, printify_key, printify_shop_id;
  bool any() const { return !gelato_key.empty() || !printful_token.empty() || !printify_key.empty(); }
};
Credentials credentials_from(const nlohmann::json& cfg);

// One sweep: `prices` maps category -> price entries, cheapest first; `sources` is
// {"answered": [provider names], "failed": [{"source", "error"}]} (a provider without
// its key is listed as failed, "no API key set"). Shared and never changed once made.
struct Sweep {
  ojson prices;
  ojson sources;
  bool requests_failed = false;  // a request failed (not merely a key missing)
  // "live" (every provider answered), "partial" (some did) or "estimate" (none did: every
  // price is the reference catalogue's).
  std::string label() const;
  // The failures as one text ("Printful: HTTP 401; Gelato: no API key set").
  std::string failure_text() const;
};
using Comparison = std::shared_ptr<const Sweep>;
// Called as the sweep advances: steps done, steps in all, what is being fetched.
using ProgressFn = std::function<void(int done, int total, const std::string& label)>;

// The comparison for the settings (the keys above and `printify_templates`): the account's
// cached sweep when it is non-empty, younger than CACHE_TTL and made with the same keys
// (unless forced), else a new sweep that replaces the account's cache.
Comparison compare_live(const nlohmann::json& cfg, bool force_refresh = false, const std::string& account = "",
                        const ProgressFn& progress = {});
// The account's cached sweep as compare_live would serve it unforced, or nullptr.
Comparison cached_comparison(const nlohmann::json& cfg, const std::string& account = "");
// The account's last non-empty sweep whatever its age, or nullptr.
Comparison last_comparison(const std::string& account = "");
// Forgets every account's sweep.
void clear_cache();

// The lowest variant price of the first Printful catalogue product matching the search text.
std::optional<double> _printful_min_price(const std::string& token, const ojson& catalog, const std::string& search,
                                          std::string* why = nullptr);
// The first price Gelato lists for the product uid (US, USD). A failed request leaves its
// reason in *why.
std::optional<double> _gelato_price(const std::string& api_key, const std::string& product_uid,
                                    std::string* why = nullptr);
// The lowest Printify cost (USD) of the first blueprint matching the search text: the shop's
// own variant costs when a product of the shop uses that blueprint, else the catalogue's.
std::optional<double> _printify_min_cost(const std::string& token, const std::string& shop_id,
                                         const std::string& search);

}  // namespace tovrane::intelligence::catalog_live
