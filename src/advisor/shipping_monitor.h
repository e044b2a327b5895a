#pragma once
// The shipping monitor: once a night and on demand it asks Printful, Printify and Gelato what
// one item of each main product type costs to ship to a fixed address in four regions, keeps
// the cheapest option per provider, type and region in shipping_rates_history.json (in the
// account's folder), and stores the weekly US diesel price with a fuel-surcharge forecast.
// The shipping alerts (price spikes and drops, industry-wide rises, providers swapping
// places, margins under a floor) are computed afresh from that history on every call.
//
// It only asks for quotes and rates. Gelato's draft-order fallback (for products its quote
// call cannot price) runs only when the artist turned on SHIPPING_GELATO_DRAFT_FALLBACK, and
// every draft is cancelled once its cost is read.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}

namespace tovrane::advisor {

struct CoachWarning;

inline constexpr const char* HISTORY_FILE = "shipping_rates_history.json";
inline constexpr int API_TIMEOUT = 20;
// Weekly U.S. retail on-highway diesel: the national row (area "NUS") of the retail gasoline and
// diesel route, which also carries the regional rows of each week.
inline constexpr const char* DIESEL_SERIES_ID = "EMD_EPD2D_PTE_NUS_DPG";
inline constexpr const char* DIESEL_PRODUCT = "EPD2D";
inline constexpr const char* DIESEL_AREA = "NUS";
const std::vector<std::string>& REGIONS();  // us, eu, uk, au

// Vendor addresses (the HTTP client's redirect points them at the test fakes).
inline constexpr const char* kShipPrintfulApi = "https://api.printful.com";
inline constexpr const char* kShipPrintifyApi = "https://api.printify.com";
inline constexpr const char* kShipGelatoOrderApi = "https://order.gelatoapis.com";
inline constexpr const char* EIA_API_URL = "https://api.eia.gov/v2/petroleum/pri/gnd/data/";

// Drafts the Gelato fallback may create in one run.
inline constexpr int kGelatoDraftCap = 16;
inline constexpr const char* kGelatoDraftFallbackWarning =
    "Creates a draft order in your Gelato account for each product Gelato cannot quote (up to 16 a night)";

// Alert thresholds.
inline constexpr int BASELINE_DAYS = 30;
inline constexpr double WARN_THRESHOLD_PCT = 10.0;
inline constexpr double CRITICAL_THRESHOLD_PCT = 20.0;
inline constexpr double GOOD_NEWS_THRESHOLD_PCT = 15.0;
inline constexpr int INDUSTRY_WIDE_WINDOW_DAYS = 14;
inline constexpr double SHIP_COST_DIFF_THRESHOLD = 1.5;
// Minimum margin per item in USD by product type; any other type: 5.0.
double margin_floor_of(const std::string& product_type);

struct ShippingSnapshot {
  std::string provider;
  std::string product_type;
  std::string region;
  double shipping_cost_usd = 0.0;
  std::string fetched_at;
  std::string source = "api_quote";
  std::string method_name;
  std::optional<int> delivery_days_min, delivery_days_max;

  nlohmann::json to_json() const;
  // Fills missing keys with their defaults; nullopt when the cost is present but not a number.
  static std::optional<ShippingSnapshot> from_json(const nlohmann::json& j);
};

// One product of each provider per product type (absent: that provider is not asked).
struct ShipProduct {
  std::string product_type;
  std::optional<long long> printful_variant;
  std::optional<std::pair<long long, long long>> printify_blueprint;  // blueprint, print provider
  std::optional<std::string> gelato_uid;
};
const std::vector<ShipProduct>& SHIP_PRODUCTS();

struct TestAddress {
  std::string address1, city, state_code, country_code, zip;
};
// nullptr for an unknown region.
const TestAddress* test_address(const std::string& region);

// The settings' value when present and not empty, else the environment's, else "".
std::string _get_config_value(const std::string& key, const nlohmann::json* config);
bool shipping_check_enabled(const nlohmann::json* config);
bool gelato_draft_fallback_on(const nlohmann::json* config);

// One run's Gelato drafts: how many were made (capped at kGelatoDraftCap).
struct GelatoDraftBudget {
  int used = 0;
};

std::vector<ShippingSnapshot> fetch_printful_rates(const std::string& product_type, const std::string& region,
                                                   const nlohmann::json* config);
std::vector<ShippingSnapshot> fetch_printify_rates(const std::string& product_type, const std::string& region,
                                                   const nlohmann::json* config);
std::vector<ShippingSnapshot> fetch_gelato_rates(const std::string& product_type, const std::string& region,
                                                 const nlohmann::json* config, GelatoDraftBudget* drafts = nullptr);
std::optional<ShippingSnapshot> _printful_cheapest(const std::string& t, const std::string& r,
                                                   const nlohmann::json* config);
std::optional<ShippingSnapshot> _printify_cheapest(const std::string& t, const std::string& r,
                                                   const nlohmann::json* config);
std::optional<ShippingSnapshot> _gelato_cheapest(const std::string& t, const std::string& r,
                                                 const nlohmann::json* config, GelatoDraftBudget* drafts = nullptr);

// Progress of a sweep: done and total product/region steps and a label.
using ShipProgress = std::function<void(long long done, long long total, const std::string& label)>;

// One provider/product/region combination whose rate request failed, and why.
struct ShippingFailure {
  std::string provider, product_type, region, error;
};

// The sweep; each combination whose request failed is added to *failures.
std::vector<ShippingSnapshot> check_all_rates(const nlohmann::json* config, const std::filesystem::path& app_dir,
                                              const ShipProgress& progress = nullptr,
                                              std::vector<ShippingFailure>* failures = nullptr);
// The full run: the sweep appended to the history, then the diesel price. Holds the
// account's shipping run lock (one run at a time across the web process and the worker).
std::vector<ShippingSnapshot> run_shipping_check(const nlohmann::json* config, const std::filesystem::path& app_dir,
                                                 const ShipProgress& progress = nullptr,
                                                 std::vector<ShippingFailure>* failures = nullptr);
// The manual check's reply: the combinations checked and those that failed; `ok` false
// with the failures as `error` when requests were made and every one failed.
nlohmann::json shipping_check_result(const std::vector<ShippingSnapshot>& snapshots,
                                     const std::vector<ShippingFailure>& failures);

// {price_per_gallon, date, fetched_at} or null.
nlohmann::json fetch_diesel_price(const nlohmann::json* config);
nlohmann::json predict_surcharge(double price_per_gallon, const std::string& eia_date);

// ---- history ----
std::vector<ShippingSnapshot> load_shipping_history(const std::filesystem::path& app_dir);
void save_shipping_history(const std::filesystem::path& app_dir, const nlohmann::json& records);
void _append_snapshots(const std::filesystem::path& app_dir, const std::vector<ShippingSnapshot>& snaps);
void _save_diesel_snapshot(const std::filesystem::path& app_dir, const nlohmann::json& diesel,
                           const nlohmann::json& forecast);
nlohmann::json get_latest_diesel_data(const std::filesystem::path& app_dir);
nlohmann::json get_current_rates(const std::filesystem::path& app_dir);
std::vector<ShippingSnapshot> get_rate_history(const std::filesystem::path& app_dir, int days = 30);

// Epoch seconds of an ISO-8601 time (no offset: UTC); nullopt when it does not parse.
std::optional<double> ship_parse_time(const std::string& text);

// ---- alerts ----
// What the margin test needs from the product catalogue: a provider's base cost of a product
// type and the type's default retail price. Without a catalogue the margin test adds nothing.
struct MarginCatalog {
  std::function<std::optional<double>(const std::string& product_type, const std::string& provider)> base_cost;
  std::function<std::optional<double>(const std::string& product_type)> retail_price;
};
// The product catalogue's reference base costs and default retail prices.
MarginCatalog reference_margin_catalog();
// The catalogue the alerts use (the reference catalogue until another, or none, is installed).
void set_margin_catalog(std::optional<MarginCatalog> catalog);

nlohmann::json compare_to_baseline(const std::vector<ShippingSnapshot>& today,
                                   const std::vector<ShippingSnapshot>& history);
nlohmann::json generate_alerts(const nlohmann::json* config, const std::filesystem::path& app_dir);
std::vector<CoachWarning> generate_shipping_alerts(const nlohmann::json* config, const std::filesystem::path& app_dir);
nlohmann::json get_active_alerts(const nlohmann::json* config, const std::filesystem::path& app_dir);

// ---- routes ----
inline constexpr const char* kShippingCheckJob = "shipping_check";
struct ShippingReply {
  int status = 200;
  nlohmann::json body;
};
// POST /api/shipping/check: starts or joins the account's check, waits at most `bound`.
ShippingReply api_shipping_check_start(const nlohmann::json& cfg, const std::filesystem::path& app_dir,
                                       const std::string& account, std::chrono::milliseconds bound);
// GET /api/shipping/check: the check's progress, or its last result.
ShippingReply api_shipping_check_state(const std::string& account);
ShippingReply api_shipping_history(const std::filesystem::path& app_dir, const std::string& days_text);
void register_shipping_routes(web::Router& router);

}  // namespace tovrane::advisor
