/*
 * Collects shipping prices for a fixed grid of products and regions from Printful, Printify and
 * Gelato, stores them in one JSON history per folder, and derives price alerts from it. A check
 * runs under its own lock: check_all_rates asks the fetchers, the cheapest result per provider is
 * appended, then a diesel price record follows. Diesel records share the history under the
 * provider eia_diesel, so code that works on rates has to skip them. Alerts read the stored
 * history and make no request, so they show nothing until a check has been saved. The routes start
 * checks as background jobs keyed by account.
 */
#include "advisor/shipping_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "advisor/coach_engine.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "intelligence/commerce_intel.h"
#include "shared/clock.h"
#include "shared/file_lock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/job_runner.h"
#include "shared/log.h"
#include "shared/source_report.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::advisor {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace http = shared::http;

namespace {

auto ship_log() { return shared::get_logger("tovrane.shipping_monitor"); }

constexpr double kShipHour = 3600.0;
constexpr double kShipDay = 86400.0;
constexpr const char* kShipPlaceholderImage = "https://example.com/tovrane-shipping-monitor-placeholder.png";
constexpr const char* kShipPlaceholderEmail = "shipping-monitor@example.com";

// Seconds on the same scale that ship_parse_time returns, so the age tests can subtract one from
// the other directly.
double ship_now() { return shared::epoch_now(); }

// The text is limited to 63 characters by the buffer; snprintf cuts a longer number instead of
// writing past the end.
std::string ship_fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
std::string ship_money(double v) { return ship_fmt("%.2f", v); }
std::string ship_whole(double v) { return ship_fmt("%.0f", v); }
// Scales, rounds to the nearest whole number with halves going away from zero, and scales back:
// 12.34 to one place becomes 123.4, then 123, then 12.3.
double ship_round(double v, int places) {
  const double m = std::pow(10.0, places);
  return std::round(v * m) / m;
}

std::string ship_lower(std::string s) {
  // The cast to unsigned char is required: passing a negative char, such as a byte of UTF-8 text,
  // to std::tolower is undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns a stored key into the form shown in alert texts, so "printful" becomes "Printful". An
// empty key goes back unchanged, before the first character is touched.
std::string ship_provider_name(const std::string& key) {
  if (key.empty()) return key;
  std::string s = key;
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}
// Makes a product key readable in alert texts: "fine_art_poster" becomes "fine art poster". Rule
// ids and data points keep the underscore form.
std::string ship_label(std::string type) {
  std::replace(type.begin(), type.end(), '_', ' ');
  return type;
}
std::string ship_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A number from a JSON number or numeric text.
std::optional<double> ship_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The end test makes strtod use the whole text: "13.60" gives 13.6, while "13.60 USD" gives
    // nothing. The finite test refuses "inf" and "nan", which strtod would accept and which would
    // spoil each average they entered.
    if (end && *end == '\0' && std::isfinite(d)) return d;
  }
  return std::nullopt;
}
// Drops the fraction, so 3.9 days becomes 3. Null, empty text and other JSON types give no value
// rather than zero, which would read as same-day delivery.
std::optional<int> ship_days(const json& v) {
  if (v.is_number()) return static_cast<int>(v.get<double>());
  if (auto d = ship_number(v)) return static_cast<int>(*d);
  return std::nullopt;
}
// An unknown number of days is written as null, so the key stays present in each stored record.
ordered_json ship_opt(const std::optional<int>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Status 0 stands for an exchange that brought no HTTP reply. A timeout is told apart from other
// such errors by the wording of the error text, compared in lower case.
bool ship_is_timeout(const http::Response& r) {
  const std::string e = ship_lower(r.error);
  return r.status == 0 && (e.find("timeout") != std::string::npos || e.find("timed out") != std::string::npos);
}

http::Options ship_options(http::Headers headers) {
  http::Options o;
  o.headers = std::move(headers);
  o.timeout = API_TIMEOUT;
  // A failed call is not repeated. Retrying the POST that creates a Gelato draft could leave a
  // second order behind, and a sweep makes its calls one after another, so repeats would add up.
  o.max_retries = 0;
  return o;
}

// The failures of the sweep running on this thread (set by check_all_rates), if any.
thread_local std::vector<ShippingFailure>* t_ship_failures = nullptr;

// Does nothing when a fetcher is called outside check_all_rates, as no list is set then. The
// display name is lower-cased so that "Gelato" matches the provider key in the snapshots;
// shipping_check_result groups answers and failures by that key.
void ship_note_failure(const char* name, const std::string& type, const std::string& region, std::string why) {
  if (t_ship_failures) t_ship_failures->push_back({ship_lower(name), type, region, std::move(why)});
}

// The vendor's own reason for refusing a request, from the reply's body when it gives one
// (`error.message`, `error`, `message`, a text `result`, or the first of `errors`).
std::string ship_vendor_reason(const http::Response& r) {
  // Parsing without exceptions turns an HTML error page or an empty body into a discarded value.
  // That is not an object, so the reason is simply empty and the HTTP status alone is reported.
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return "";
  std::string reason;
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // The places are tried in turn until one gives non-empty text. An error object without a message
  // therefore falls through to the next place, and a result that is an object or a list counts as
  // no reason.
  if (auto e = body.find("error"); e != body.end()) {
    reason = e->is_object() ? text(e->value("message", json())) : text(*e);
  }
  if (reason.empty()) reason = text(body.value("message", json()));
  if (reason.empty()) reason = text(body.value("result", json()));
  if (reason.empty())
    if (auto e = body.find("errors"); e != body.end() && e->is_array() && !e->empty())
      reason = (*e)[0].is_object() ? text((*e)[0].value("message", json())) : text((*e)[0]);
  if (reason.size() > 200) reason = reason.substr(0, 200) + "...";
  return reason;
}

// Logs a failed exchange and notes it for the sweep; true when the reply is usable (status
// in `accepted`).
bool ship_reply_ok(const http::Response& r, const char* name, const char* key_name, const std::string& type,
                   const std::string& region, std::initializer_list<int> accepted) {
  // Exchanges without a reply are handled first, because they have an error text but no status or
  // body to read a reason from.
  if (r.status == 0) {
    if (ship_is_timeout(r))
      ship_log()->warn("shipping_monitor: {} timeout for {}/{}", name, type, region);
    else
      ship_log()->warn("shipping_monitor: {} error for {}/{}: {}", name, type, region, r.error);
    ship_note_failure(name, type, region, ship_is_timeout(r) ? "timeout" : r.error);
    return false;
  }
  for (int s : accepted)
    if (r.status == s) return true;
  const std::string reason = ship_vendor_reason(r);
  std::string why = "HTTP " + std::to_string(r.status);
  // A refused key names the setting to look at, which helps more than the product and region. With
  // a reason "Bad key" the noted failure reads "HTTP 401 - check PRINTFUL_API_KEY: Bad key".
  if (r.status == 401) {
    ship_log()->warn("shipping_monitor: {} 401 - check {}", name, key_name);
    why += std::string(" - check ") + key_name;
  } else {
    ship_log()->warn("shipping_monitor: {} HTTP {} for {}/{}", name, r.status, type, region);
  }
  if (!reason.empty()) why += ": " + reason;
  ship_note_failure(name, type, region, why);
  return false;
}

// A reply that came back but held no rate this monitor can store: logged and noted as failed.
std::vector<ShippingSnapshot> ship_no_rate(const char* name, const std::string& type, const std::string& region,
                                           const std::string& why) {
  ship_log()->warn("shipping_monitor: {} gave no usable rate for {}/{}: {}", name, type, region, why);
  ship_note_failure(name, type, region, why);
  // The empty list lets a fetcher return this call directly; ship_cheapest then turns it into no
  // snapshot.
  return {};
}

// The currency a rate is given in, upper case; a rate without one is in the currency asked for.
std::string ship_currency_of(const json& holder) {
  auto it = holder.is_object() ? holder.find("currency") : holder.end();
  if (!holder.is_object() || it == holder.end() || !it->is_string() || it->get<std::string>().empty()) return "USD";
  // Upper-casing lets a reply that says "usd" pass the fetchers' comparison with "USD".
  return ship_upper(it->get<std::string>());
}

std::string ship_now_iso() { return utc_iso(shared::clock().now()); }

// A snapshot as stored, its keys in the record's order.
ordered_json ship_record(const ShippingSnapshot& s) {
  // ShippingSnapshot::from_json reads these same keys. A key renamed here has to be renamed there
  // as well, or the value is lost when stored history is loaded.
  return {{"provider", s.provider},
          {"product_type", s.product_type},
          {"region", s.region},
          {"shipping_cost_usd", s.shipping_cost_usd},
          {"fetched_at", s.fetched_at},
          {"source", s.source},
          {"method_name", s.method_name},
          {"delivery_days_min", ship_opt(s.delivery_days_min)},
          {"delivery_days_max", ship_opt(s.delivery_days_max)}};
}

// The pointer leads into a static table and stays valid for the life of the program. Null means an
// unknown product, which the fetchers treat as nothing to ask for.
const ShipProduct* ship_product(const std::string& type) {
  for (const auto& p : SHIP_PRODUCTS())
    if (p.product_type == type) return &p;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables.

const std::vector<std::string>& REGIONS() {
  // A region added here also needs a test address and a Printify country. Without the address
  // Printful and Gelato are passed over, and without the country Printify is priced for US.
  static const std::vector<std::string> r = {"us", "eu", "uk", "au"};
  return r;
}

// The lowest acceptable margin per order in dollars, used when SHIPPING_MARGIN_FLOOR_USD holds no
// number. A product type missing from the table gets 5.0.
double margin_floor_of(const std::string& t) {
  static const std::map<std::string, double> floors = {
      {"fine_art_poster", 5.0}, {"canvas_wrap", 12.0}, {"metal_print", 15.0},  {"framed_poster", 8.0},
      {"phone_case", 4.0},      {"mug", 3.0},          {"slipmat", 8.0},       {"tote_bag", 4.0},
      {"blanket", 8.0},         {"wood_print", 10.0},  {"acrylic_print", 12.0}};
  auto it = floors.find(t);
  return it == floors.end() ? 5.0 : it->second;
}

const std::vector<ShipProduct>& SHIP_PRODUCTS() {
  using BP = std::pair<long long, long long>;
  // After the product key come the Printful variant, the Printify blueprint with its print
  // provider, and the Gelato product uid. An empty entry means that provider is skipped for the
  // product, with no request and no failure noted. The slipmat row has none, yet its four regions
  // still count in the sweep's progress.
  static const std::vector<ShipProduct> t = {
      {"fine_art_poster", 10107, BP{9, 99}, "poster_product_210x297_mm_4_0"},
      {"canvas_wrap", 9991, BP{15, 99}, "canvas_product_210x297_mm_4_0"},
      {"metal_print", 9905, BP{191, 99}, std::nullopt},
      {"framed_poster", 9956, BP{461, 99}, "framed_poster_product_210x297_mm_4_0"},
      {"phone_case", 11219, BP{471, 26}, std::nullopt},
      {"mug", 10081, BP{68, 99}, "mug_product_330_ml_4_0"},
      {"slipmat", std::nullopt, std::nullopt, std::nullopt},
  };
  return t;
}

// The result points into a static map, so it stays valid; an unknown region gives null. An empty
// state code, as for eu and uk, makes the request builders leave the state field out.
const TestAddress* test_address(const std::string& region) {
  // Public, non-residential street addresses.
  static const std::map<std::string, TestAddress> a = {
      {"us", {"350 Fifth Avenue", "New York", "NY", "US", "10118"}},
      {"eu", {"Platz der Republik 1", "Berlin", "", "DE", "11011"}},
      {"uk", {"Great Russell Street", "London", "", "GB", "WC1B 3DG"}},
      {"au", {"Bennelong Point", "Sydney", "NSW", "AU", "2000"}},
  };
  auto it = a.find(region);
  return it == a.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Records.

json ShippingSnapshot::to_json() const { return json(ship_record(*this)); }

// Lenient about text and days, strict about the cost. Text that is missing or of another type
// becomes empty, and unreadable days become unknown, but a bad cost rejects the record.
std::optional<ShippingSnapshot> ShippingSnapshot::from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ShippingSnapshot s;
  s.provider = text("provider");
  s.product_type = text("product_type");
  s.region = text("region");
  s.fetched_at = text("fetched_at");
  s.method_name = text("method_name");
  // A missing source keeps the default from the struct, unlike the fields above, which become
  // empty.
  if (auto it = j.find("source"); it != j.end() && it->is_string()) s.source = it->get<std::string>();
  // A missing or null cost keeps the field's default. A cost that is present but not numeric gives
  // no snapshot at all, because an invented price would enter the baselines; ship_load_recs counts
  // and logs such records.
  if (auto it = j.find("shipping_cost_usd"); it != j.end() && !it->is_null()) {
    auto c = ship_number(*it);
    if (!c) return std::nullopt;
    s.shipping_cost_usd = *c;
  }
  if (auto it = j.find("delivery_days_min"); it != j.end()) s.delivery_days_min = ship_days(*it);
  if (auto it = j.find("delivery_days_max"); it != j.end()) s.delivery_days_max = ship_days(*it);
  return s;
}

// Reads a date, optionally followed by hours and minutes, seconds with a fraction, and a zone, and
// returns seconds since the epoch. A text without a zone is taken as UTC, and a bare date as
// midnight UTC. Other shapes give no value, and the time windows then leave the record out.
std::optional<double> ship_parse_time(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int y, mo, d, h = 0, mi = 0;
  double sec = 0;
  int n = 0;
  // %n reports how many characters were read. Requiring 10 enforces two-digit months and days,
  // since a one-digit month makes the count 9, and it makes the fixed position 10 below correct.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
  size_t pos = 10;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
    int m = 0;
    if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return std::nullopt;
    // One separator and five characters of hours and minutes bring the position from 10 to 16,
    // where the seconds or the zone may start.
    pos += 1 + 5;
    if (pos < text.size() && text[pos] == ':') {
      // The seconds are cut out by hand so that the position ends exactly where the zone begins,
      // however many fraction digits there are. A colon with no digits after it is refused.
      size_t start = pos + 1, end = start;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
      if (end == start) return std::nullopt;
      sec = std::strtod(text.substr(start, end - start).c_str(), nullptr);
      pos = end;
    }
  }
  double offset = 0;
  if (pos < text.size()) {
    const char c = text[pos];
    // The empty branch is intended: a final Z means UTC, so the offset stays 0. A Z with more text
    // behind it matches neither branch and is refused below.
    if (c == 'Z' && pos + 1 == text.size()) {
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0, m = 0;
      // The length test refuses text left over after the offset, so a damaged stamp is not half
      // read.
      if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &m) != 2 || pos + 1 + m != text.size())
        return std::nullopt;
      // The offset is how far local time is ahead of UTC and is subtracted at the end: 10:30 with
      // +02:00 gives 7200 seconds, hence 08:30 UTC.
      offset = (c == '+' ? 1 : -1) * (oh * 3600.0 + om * 60.0);
    } else {
      return std::nullopt;
    }
  }
  // These limits come before timegm, which would otherwise turn month 13 into January of the next
  // year without complaint. Seconds below 61 leave room for a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec >= 61) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // timegm reads the fields as UTC whatever the machine's time zone is. The seconds are added
  // afterwards because std::tm holds whole seconds and would lose the fraction.
  return static_cast<double>(timegm(&tm)) + sec - offset;
}

// ---------------------------------------------------------------------------------------------
// Settings.

std::string _get_config_value(const std::string& key, const json* config) {
  // A null or empty setting does not count as set and falls through to shared::env_or, so clearing
  // a field cannot hide a value found there. Values that are not text are dumped, so true becomes
  // "true" and 25 becomes "25"; callers deal with text alone.
  if (config && config->is_object()) {
    auto it = config->find(key);
    if (it != config->end() && !it->is_null()) {
      std::string v = it->is_string() ? it->get<std::string>() : it->dump();
      if (!v.empty()) return v;
    }
  }
  return shared::env_or(key.c_str());
}

// The check is on unless the setting is one of these four words in any case. A missing setting or
// an unknown word leaves it on.
bool shipping_check_enabled(const json* config) {
  const std::string v = ship_lower(_get_config_value("SHIPPING_CHECK_ENABLED", config));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

bool gelato_draft_fallback_on(const json* config) {
  return shared::str_to_bool(_get_config_value("SHIPPING_GELATO_DRAFT_FALLBACK", config));
}

// ---------------------------------------------------------------------------------------------
// Fetches.

namespace {

// Stamps the snapshot with the current time and leaves the delivery days unset; fetchers that
// learn the days fill them in afterwards.
ShippingSnapshot ship_snapshot(const std::string& provider, const std::string& type, const std::string& region,
                               double cost, const std::string& source, const std::string& method) {
  ShippingSnapshot s;
  s.provider = provider;
  s.product_type = type;
  s.region = region;
  s.shipping_cost_usd = cost;
  s.fetched_at = ship_now_iso();
  s.source = source;
  s.method_name = method;
  return s;
}

// Gives text without the JSON quotes and dumps other types, so an id sent as the number 123
// becomes "123". Null becomes empty text, not the word "null".
std::string ship_text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A key that is present but null is passed over in favour of the next one. The returned pointer
// leads into obj, so obj must outlive it and must not be a temporary.
const json* ship_first(const json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// On equal prices the earlier entry wins, as the comparison is strict. The result is a copy
// because the callers below pass a temporary list.
std::optional<ShippingSnapshot> ship_cheapest(const std::vector<ShippingSnapshot>& list) {
  if (list.empty()) return std::nullopt;
  const ShippingSnapshot* best = &list[0];
  for (const auto& s : list)
    if (s.shipping_cost_usd < best->shipping_cost_usd) best = &s;
  return *best;
}

ordered_json ship_gelato_payload(const std::string& uid, const TestAddress& a, const std::string& order_type) {
  const long long now = static_cast<long long>(std::floor(ship_now()));
  ordered_json address = {{"firstName", "Tovrane"}, {"lastName", "Monitor"}, {"addressLine1", a.address1},
                          {"city", a.city},         {"postCode", a.zip},     {"country", a.country_code}};
  if (!a.state_code.empty()) address["state"] = a.state_code;
  // A braced list of key and value pairs becomes a JSON object, so the one-element lists of items
  // and files are spelled out with ordered_json::array to remain arrays.
  return {{"orderType", order_type},
          {"orderReferenceId", "tovrane-monitor-" + std::to_string(now)},
          {"customerReferenceId", "tovrane-shipping-monitor"},
          {"currency", "USD"},
          {"items", ordered_json::array(
                        {{{"itemReferenceId", "item-1"},
                          {"productUid", uid},
                          {"files", ordered_json::array({{{"type", "default"}, {"url", kShipPlaceholderImage}}})},
                          {"quantity", 1}}})},
          {"shippingAddress", address}};
}

// Gelato's quote request: the recipient and the products, priced in USD.
ordered_json ship_gelato_quote(const std::string& uid, const TestAddress& a) {
  // The quote carries the same data as ship_gelato_payload under other names: recipient and
  // products instead of shippingAddress and items. A change to the address or the item has to be
  // made in both.
  const long long now = static_cast<long long>(std::floor(ship_now()));
  ordered_json recipient = {{"country", a.country_code},  {"firstName", "Tovrane"}, {"lastName", "Monitor"},
                            {"addressLine1", a.address1}, {"city", a.city},         {"postCode", a.zip}};
  if (!a.state_code.empty()) recipient["state"] = a.state_code;
  recipient["email"] = kShipPlaceholderEmail;
  return {{"orderReferenceId", "tovrane-monitor-" + std::to_string(now)},
          {"customerReferenceId", "tovrane-shipping-monitor"},
          {"currency", "USD"},
          {"allowMultipleQuotes", false},
          {"recipient", recipient},
          {"products", ordered_json::array(
                           {{{"itemReferenceId", "item-1"},
                             {"productUid", uid},
                             {"files", ordered_json::array({{{"type", "default"}, {"url", kShipPlaceholderImage}}})},
                             {"quantity", 1}}})}};
}

// One snapshot per priced shipment method of the quote's `quotes[].shipmentMethods[]`.
std::vector<ShippingSnapshot> ship_gelato_read_quote(const json& data, const std::string& type,
                                                     const std::string& region) {
  // For a reply that is not an object the iterator is just end(); testing is_object first in the
  // next condition keeps it from being dereferenced.
  auto quotes = data.is_object() ? data.find("quotes") : data.end();
  if (!data.is_object() || quotes == data.end() || !quotes->is_array() || quotes->empty())
    return ship_no_rate("Gelato", type, region, "the quote held no quotes");
  std::vector<ShippingSnapshot> out;
  // Collects the currencies of rates that were passed over, to explain an empty result. One dollar
  // rate is enough to return normally, and then this set goes unused.
  std::set<std::string> other_currencies;
  for (const auto& quote : *quotes) {
    auto methods = quote.is_object() ? quote.find("shipmentMethods") : quote.end();
    if (!quote.is_object() || methods == quote.end() || !methods->is_array()) continue;
    for (const auto& m : *methods) {
      if (!m.is_object()) continue;
      std::optional<double> cost;
      if (const json* c = ship_first(m, {"price"})) cost = ship_number(*c);
      // Zero counts as no price. A stored 0 would win ship_cheapest against each real rate and
      // pull the later averages down.
      if (!cost || *cost <= 0) continue;
      const std::string currency = ship_currency_of(m);
      if (currency != "USD") {
        other_currencies.insert(currency);
        continue;
      }
      std::string method = "Standard";
      // The method uid stands in for a name that is missing or null. A name that is present but
      // empty does not reach the uid, and the method stays "Standard".
      if (const json* n = ship_first(m, {"name", "shipmentMethodUid"}); n && !ship_text_of(*n).empty())
        method = ship_text_of(*n);
      ShippingSnapshot s = ship_snapshot("gelato", type, region, *cost, "api_quote", method);
      if (const json* d = ship_first(m, {"minDeliveryDays"})) s.delivery_days_min = ship_days(*d);
      if (const json* d = ship_first(m, {"maxDeliveryDays"})) s.delivery_days_max = ship_days(*d);
      out.push_back(std::move(s));
    }
  }
  // The currency reason is tested before the general one because it tells more: prices did arrive,
  // but none in dollars.
  if (out.empty() && !other_currencies.empty())
    return ship_no_rate("Gelato", type, region, "prices given in " + *other_currencies.begin() + ", not USD");
  if (out.empty()) return ship_no_rate("Gelato", type, region, "the quote held no shipment method with a price");
  return out;
}

// What a draft order answers (items with their shipping cost).
std::vector<ShippingSnapshot> ship_gelato_read(const json& data, const std::string& type, const std::string& region) {
  // Several reply shapes are tried in turn: a cost at the top level, then the items, then
  // price.shipping and shippingPrice. The cost stays empty until one of them gives a number, so
  // each later step can test whether it is still needed.
  std::optional<double> cost;
  std::string method = "Standard";
  // Either key selects the top-level shape, and the items are then not looked at. If it gives no
  // number, the price fields further down still get their turn.
  if (data.is_object() && (data.contains("fulfillmentCountry") || data.contains("shippingCost"))) {
    if (const json* c = ship_first(data, {"shippingCost", "shipping_cost"})) cost = ship_number(*c);
    if (const json* m = ship_first(data, {"shippingMethod"}); m && !ship_text_of(*m).empty()) method = ship_text_of(*m);
  } else if (data.is_object() && data.contains("items") && data["items"].is_array()) {
    for (const auto& item : data["items"]) {
      if (const json* c = ship_first(item, {"shippingCost", "shipping_cost"})) {
        cost = ship_number(*c);
        // The draft is placed for a single item, so the first one that states a shipping cost
        // settles it and nothing is added up.
        break;
      }
    }
    if (const json* m = ship_first(data, {"shippingMethodName", "deliveryMethodId"})) method = ship_text_of(*m);
  }
  if (!cost && data.is_object()) {
    if (auto it = data.find("price"); it != data.end() && it->is_object()) {
      if (const json* c = ship_first(*it, {"shipping"})) cost = ship_number(*c);
    }
    if (!cost)
      if (const json* c = ship_first(data, {"shippingPrice"})) cost = ship_number(*c);
  }
  // This return also covers replies that are not objects: the cost is set from objects alone, and
  // data.value below throws for other types.
  if (!cost || *cost <= 0) return ship_no_rate("Gelato", type, region, "the draft order held no shipping cost");
  ShippingSnapshot s = ship_snapshot("gelato", type, region, *cost, "api_quote", method);
  s.delivery_days_min = ship_days(data.value("deliveryDaysMin", json()));
  s.delivery_days_max = ship_days(data.value("deliveryDaysMax", json()));
  return {s};
}

}  // namespace

std::vector<ShippingSnapshot> fetch_printful_rates(const std::string& type, const std::string& region,
                                                   const json* config) {
  std::string token = _get_config_value("PRINTFUL_API_KEY", config);
  if (token.empty()) token = _get_config_value("PRINTFUL_TOKEN", config);
  const ShipProduct* p = ship_product(type);
  const TestAddress* a = test_address(region);
  // A missing key, product variant or address is not a failure. The empty list comes back before
  // any request and with nothing noted, so providers that are not set up do not show up as failed.
  if (token.empty() || !p || !p->printful_variant || !a) return {};
  http::Headers h = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  const std::string store = _get_config_value("PRINTFUL_STORE_ID", config);
  // The store header is sent just when a store id is configured, so an empty setting does not put
  // an empty header on the request.
  if (!store.empty()) h["X-PF-Store-Id"] = store;
  ordered_json recipient = {
      {"address1", a->address1}, {"city", a->city}, {"country_code", a->country_code}, {"zip", a->zip}};
  if (!a->state_code.empty()) recipient["state_code"] = a->state_code;
  // Printful's schema types the catalogue variant id of a rate request as a string. Without
  // `currency` Printful answers in the store's own currency; asked for USD it converts.
  ordered_json body = {
      {"recipient", recipient},
      {"items", ordered_json::array({{{"variant_id", std::to_string(*p->printful_variant)}, {"quantity", 1}}})},
      {"currency", "USD"}};
  http::Options o = ship_options(std::move(h));
  o.body = body.dump();
  // Printful's published rate request (API v1: POST /shipping/rates, the body above).
  auto r = http::post(std::string(kShipPrintfulApi) + "/shipping/rates", std::move(o));
  if (!ship_reply_ok(r, "Printful", "PRINTFUL_API_KEY", type, region, {200})) return {};
  json data = r.json();
  // Accepts a list under result or data, or a bare list as the whole reply. The pointer leads into
  // data, which therefore has to stay alive and unchanged through the loop.
  const json* options = nullptr;
  if (data.is_object())
    options = ship_first(data, {"result", "data"});
  else if (data.is_array())
    options = &data;
  if (!options || !options->is_array()) return ship_no_rate("Printful", type, region, "the reply held no rates");
  std::vector<ShippingSnapshot> out;
  std::set<std::string> other_currencies;
  for (const auto& opt : *options) {
    if (!opt.is_object()) continue;
    // The rate of an option may be an object holding price and currency, or the price itself. In
    // the second case src is the option, so the lookups below work for both shapes.
    const json& src = opt.contains("rate") && opt["rate"].is_object() ? opt["rate"] : opt;
    std::optional<double> cost;
    // Printful's v1 answer gives the price itself as the option's `rate` ("13.60").
    if (opt.contains("rate") && !opt["rate"].is_object()) cost = ship_number(opt["rate"]);
    // These lookups are fallbacks for when rate was no plain number. The rate object is asked
    // first, then the option around it.
    if (!cost)
      if (const json* c = ship_first(src, {"price", "shipping_rate"})) cost = ship_number(*c);
    if (!cost)
      if (const json* c = ship_first(opt, {"price"})) cost = ship_number(*c);
    if (!cost || *cost <= 0) continue;
    // A rate in another currency is never kept as dollars.
    const std::string currency = ship_currency_of(src.contains("currency") ? src : opt);
    if (currency != "USD") {
      other_currencies.insert(currency);
      continue;
    }
    std::string method = "Standard";
    if (const json* m = ship_first(opt, {"name", "id"})) method = ship_text_of(*m);
    ShippingSnapshot s = ship_snapshot("printful", type, region, *cost, "api_quote", method);
    if (const json* d = ship_first(opt, {"min_delivery_days", "minDeliveryDays"})) s.delivery_days_min = ship_days(*d);
    if (const json* d = ship_first(opt, {"max_delivery_days", "maxDeliveryDays"})) s.delivery_days_max = ship_days(*d);
    out.push_back(std::move(s));
  }
  if (out.empty() && !other_currencies.empty())
    return ship_no_rate("Printful", type, region, "rates given in " + *other_currencies.begin() + ", not USD");
  if (out.empty()) return ship_no_rate("Printful", type, region, "the reply held no rate above zero");
  return out;
}

// Reads catalogue shipping profiles, which are priced per country, so it needs no test address.
// The rates carry the source "catalog" and no delivery days, unlike the api_quote results of the
// other two providers.
std::vector<ShippingSnapshot> fetch_printify_rates(const std::string& type, const std::string& region,
                                                   const json* config) {
  const std::string token = _get_config_value("PRINTIFY_API_KEY", config);
  const ShipProduct* p = ship_product(type);
  if (token.empty() || !p || !p->printify_blueprint) return {};
  static const std::map<std::string, std::string> countries = {{"us", "US"}, {"eu", "DE"}, {"uk", "GB"}, {"au", "AU"}};
  auto cit = countries.find(region);
  // The eu region is represented by Germany here, but the profile match below accepts any country
  // of the eu set for it.
  const std::string country = cit == countries.end() ? "US" : cit->second;
  const std::string url = std::string(kShipPrintifyApi) + "/v1/catalog/blueprints/" +
                          std::to_string(p->printify_blueprint->first) + "/print_providers/" +
                          std::to_string(p->printify_blueprint->second) + "/shipping.json";
  auto r = http::get(url, ship_options({{"Authorization", "Bearer " + token}}));
  if (!ship_reply_ok(r, "Printify", "PRINTIFY_API_KEY", type, region, {200})) return {};
  json data = r.json();
  if (!data.is_object() || !data.contains("profiles") || !data["profiles"].is_array())
    return ship_no_rate("Printify", type, region, "the reply held no shipping profiles");
  // Printify's shipping profiles: each lists the variants it prices, the countries it ships to
  // (a profile for the rest of the world covers every country no other profile names) and the
  // cost of the first item in cents. A profile naming the country (for eu: any of these) is
  // used before one for the rest of the world.
  static const std::set<std::string> eu = {"AT", "BE", "DE", "DK", "ES", "FR", "IT", "NL", "PL", "SE"};
  // Tells whether a profile covers the wanted country, or with the flag set, whether it covers the
  // rest of the world. Codes are compared in upper case, and entries that are not text are
  // skipped. A profile without a list of countries covers nothing.
  auto names = [&](const json& prof, bool rest_of_world) {
    auto it = prof.find("countries");
    if (it == prof.end() || !it->is_array()) return false;
    for (const auto& c : *it) {
      if (!c.is_string()) continue;
      const std::string cc = ship_upper(c.get<std::string>());
      if (rest_of_world ? (cc == "REST_OF_THE_WORLD" || cc == "REST_OF_WORLD")
                        : (cc == country || (region == "eu" && eu.count(cc))))
        return true;
    }
    return false;
  };
  std::vector<ShippingSnapshot> out;
  std::set<std::string> other_currencies;
  bool covered = false;
  // The first pass looks at profiles that name the country, the second at those for the rest of
  // the world. The second runs just when the first matched no profile.
  for (bool rest_of_world : {false, true}) {
    if (covered) break;
    for (const auto& prof : data["profiles"]) {
      if (!prof.is_object() || !names(prof, rest_of_world)) continue;
      // Set before the cost is read. A profile that names the country but has no usable cost thus
      // ends in a noted failure, not in the rest-of-the-world price, which does not apply to that
      // country.
      covered = true;
      auto first = prof.find("first_item");
      if (first == prof.end() || !first->is_object()) continue;
      double cost = 0;
      if (const json* c = ship_first(*first, {"cost"}))
        if (auto n = ship_number(*c)) cost = *n / 100.0;
      if (cost <= 0) continue;
      const std::string currency = ship_currency_of(*first);
      if (currency != "USD") {
        other_currencies.insert(currency);
        continue;
      }
      std::string method = "Standard";
      if (const json* m = ship_first(prof, {"profile"})) method = ship_text_of(*m);
      out.push_back(ship_snapshot("printify", type, region, cost, "catalog", method));
    }
  }
  if (out.empty() && !other_currencies.empty())
    return ship_no_rate("Printify", type, region, "costs given in " + *other_currencies.begin() + ", not USD");
  // The failure text separates a profile that matched but held no usable cost from a country that
  // no profile covers.
  if (out.empty())
    return ship_no_rate(
        "Printify", type, region,
        covered ? "no first-item cost above zero for " + country : "no shipping profile covers " + country);
  return out;
}

// Asks for a quote first and, where allowed, falls back to a draft order that it cancels again.
// The drafts argument carries the count of drafts across calls; check_all_rates passes the same
// one for the whole sweep.
std::vector<ShippingSnapshot> fetch_gelato_rates(const std::string& type, const std::string& region, const json* config,
                                                 GelatoDraftBudget* drafts) {
  const std::string key = _get_config_value("GELATO_API_KEY", config);
  const ShipProduct* p = ship_product(type);
  const TestAddress* a = test_address(region);
  if (key.empty() || !p || !p->gelato_uid || !a) return {};
  // The headers are kept and copied for each request, as one call may send up to three: the quote,
  // the draft and its cancellation.
  const http::Headers h = {{"X-API-KEY", key}, {"Content-Type", "application/json"}};
  http::Options o = ship_options(h);
  o.body = ship_gelato_quote(*p->gelato_uid, *a).dump();
  auto r = http::post(std::string(kShipGelatoOrderApi) + "/v4/orders:quote", std::move(o));
  // Only a 404 with the fallback switched on goes on to a draft. Other replies, including a 404
  // without the artist's consent, are judged here like any other reply.
  if (r.status != 404 || !gelato_draft_fallback_on(config)) {
    if (!ship_reply_ok(r, "Gelato", "GELATO_API_KEY", type, region, {200, 201})) return {};
    return ship_gelato_read_quote(r.json(), type, region);
  }
  // The quote call cannot price this product. A draft order can, but it is an order in the
  // artist's account: only with their consent, within the night's cap, and cancelled at once.
  GelatoDraftBudget local;
  // Without a budget from the caller a fresh local one is used, so the cap then covers this single
  // call and nothing is remembered for the next.
  GelatoDraftBudget& budget = drafts ? *drafts : local;
  if (budget.used >= kGelatoDraftCap) {
    ship_log()->warn("shipping_monitor: Gelato draft limit of {} reached - skipping {}/{}", kGelatoDraftCap, type,
                     region);
    ship_note_failure(
        "Gelato", type, region,
        "HTTP 404 on the quote, and the night's " + std::to_string(kGelatoDraftCap) + " draft orders are used");
    return {};
  }
  // Counted before the request is sent. A call that times out may still have created an order, so
  // it has to use up its place under the cap.
  ++budget.used;
  http::Options d = ship_options(h);
  d.body = ship_gelato_payload(*p->gelato_uid, *a, "draft").dump();
  auto dr = http::post(std::string(kShipGelatoOrderApi) + "/v3/orders", std::move(d));
  json data = dr.json();
  // The id is read before the reply is judged, so an order that was created but came back with an
  // unexpected status or without a price is still cancelled below.
  const std::string order_id =
      data.is_object() && data.contains("id") && !data["id"].is_null() ? ship_text_of(data["id"]) : "";
  std::vector<ShippingSnapshot> out;
  if (ship_reply_ok(dr, "Gelato", "GELATO_API_KEY", type, region, {200, 201}))
    out = ship_gelato_read(data, type, region);
  if (!order_id.empty()) {
    auto cr = http::post(std::string(kShipGelatoOrderApi) + "/v3/orders/" + http::url_encode(order_id) + ":cancel",
                         ship_options(h));
    // A failed cancellation does not discard the rates already read. The warning carries the order
    // id because the artist then has to remove the draft by hand.
    if (!cr.ok())
      ship_log()->warn("shipping_monitor: could not cancel Gelato draft order {} ({}) - cancel it in Gelato", order_id,
                       cr.summary(120));
  } else if (dr.ok()) {
    ship_log()->warn("shipping_monitor: Gelato draft for {}/{} came back without an id - check your Gelato drafts",
                     type, region);
  }
  return out;
}

// Cuts the provider's shipment methods down to the cheapest one, and an empty list to no value. A
// sweep therefore collects at most one snapshot per provider, product and region.
std::optional<ShippingSnapshot> _printful_cheapest(const std::string& t, const std::string& r, const json* c) {
  return ship_cheapest(fetch_printful_rates(t, r, c));
}
std::optional<ShippingSnapshot> _printify_cheapest(const std::string& t, const std::string& r, const json* c) {
  return ship_cheapest(fetch_printify_rates(t, r, c));
}
std::optional<ShippingSnapshot> _gelato_cheapest(const std::string& t, const std::string& r, const json* c,
                                                 GelatoDraftBudget* drafts) {
  return ship_cheapest(fetch_gelato_rates(t, r, c, drafts));
}

std::vector<ShippingSnapshot> check_all_rates(const json* config, const fs::path&, const ShipProgress& progress,
                                              std::vector<ShippingFailure>* failures) {
  std::vector<ShippingFailure> local;
  // The fetchers reach the failure list through this thread's pointer rather than an argument.
  // They must run on the thread that called this function, or their failures go unrecorded.
  t_ship_failures = failures ? failures : &local;
  // Declared after local, so it is destroyed first and clears the pointer while the list still
  // exists. It also runs when an exception leaves the sweep; otherwise a reused thread would keep
  // a pointer to a dead list.
  struct Reset {
    ~Reset() { t_ship_failures = nullptr; }
  } reset;
  std::vector<ShippingSnapshot> out;
  GelatoDraftBudget drafts;
  // Progress counts product and region pairs, not requests: seven products in four regions make 28
  // steps, each covering up to three providers.
  const long long total = static_cast<long long>(SHIP_PRODUCTS().size() * REGIONS().size());
  long long done = 0;
  for (const auto& p : SHIP_PRODUCTS()) {
    for (const auto& region : REGIONS()) {
      // Reported before the work, so the label names the pair being fetched while done counts the
      // finished ones. The call after the loops brings done up to total.
      if (progress) progress(done, total, p.product_type + "/" + region);
      if (auto s = _printful_cheapest(p.product_type, region, config)) out.push_back(std::move(*s));
      if (auto s = _printify_cheapest(p.product_type, region, config)) out.push_back(std::move(*s));
      if (auto s = _gelato_cheapest(p.product_type, region, config, &drafts)) out.push_back(std::move(*s));
      ++done;
    }
  }
  if (progress) progress(done, total, "rates checked");
  ship_log()->info("shipping_monitor: check_all_rates collected {} snapshots", out.size());
  return out;
}

// Returns an object with price, date and fetch time, or null for each kind of failure. Failures
// are logged but do not enter the sweep's failure list, so a missing diesel price does not mark a
// shipping check as failed.
json fetch_diesel_price(const json* config) {
  try {
    http::Options o = ship_options({});
    // Sorted by period from newest to oldest and limited to one row, so the first row of the reply
    // is the latest weekly price.
    o.params = {{"frequency", "weekly"},
                {"data[0]", "value"},
                {"facets[product][]", DIESEL_PRODUCT},
                {"facets[duoarea][]", DIESEL_AREA},
                {"facets[series][]", DIESEL_SERIES_ID},
                {"sort[0][column]", "period"},
                {"sort[0][direction]", "desc"},
                {"offset", "0"},
                {"length", "1"}};
    const std::string key = _get_config_value("EIA_API_KEY", config);
    if (!key.empty())
      o.params.push_back({"api_key", key});
    else
      ship_log()->debug("shipping_monitor: no EIA_API_KEY - asking the EIA without one");
    auto r = http::get(EIA_API_URL, std::move(o));
    if (r.status != 200) {
      if (r.status == 0)
        ship_log()->warn("shipping_monitor: EIA request failed: {}", r.error);
      else
        ship_log()->warn("shipping_monitor: EIA HTTP {}", r.status);
      return nullptr;
    }
    json data = r.json();
    if (!data.is_object() || !data.contains("response") || !data["response"].is_object()) return nullptr;
    const json rows = data["response"].value("data", json::array());
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return nullptr;
    const json& row = rows[0];
    // Starts at 0 so that a missing or unreadable value ends in the same null as a price of zero.
    // Without that, predict_surcharge would place it in the lowest bracket as if it were a real
    // price.
    double price = 0;
    if (auto n = ship_number(row.value("value", json()))) price = *n;
    if (price <= 0) return nullptr;
    return {{"price_per_gallon", price},
            {"date", ship_text_of(row.value("period", json("")))},
            {"fetched_at", ship_now_iso()}};
  } catch (const std::exception& e) {
    ship_log()->warn("shipping_monitor: EIA fetch failed: {}", e.what());
    return nullptr;
  }
}

// Finds the first bracket whose lower limit the price reaches. A price of 4.20 fails 5.5, 5.0 and
// 4.5, reaches 4.0, and gives 14.0 percent and "normal".
json predict_surcharge(double price, const std::string& eia_date) {
  struct Bracket {
    double min;
    double pct;
    const char* tier;
  };
  // Must stay sorted from the highest limit down, as the search stops at the first match. A price
  // under 3.5 matches none and keeps the defaults set below: 9.0 percent and "very_low".
  static const Bracket brackets[] = {
      {5.5, 22.5, "high"}, {5.0, 19.0, "elevated"}, {4.5, 16.5, "moderate"}, {4.0, 14.0, "normal"}, {3.5, 11.5, "low"}};
  double pct = 9.0;
  std::string tier = "very_low";
  for (const auto& b : brackets)
    if (price >= b.min) {
      pct = b.pct;
      tier = b.tier;
      break;
    }
  std::optional<double> base;
  // Only a plain ten-character date is used as the starting point. An empty or otherwise shaped
  // date falls back to the current time.
  if (eia_date.size() == 10) base = ship_parse_time(eia_date);
  const double when = (base ? *base : ship_now()) + 6 * kShipDay;
  std::time_t tt = static_cast<std::time_t>(when);
  std::tm tm{};
  // The date was read as midnight UTC, so it is written back in UTC too. Local time would give the
  // day before in zones west of Greenwich.
  gmtime_r(&tt, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  ordered_json o = {{"diesel_price_per_gallon", price},
                    {"predicted_surcharge_pct", pct},
                    {"surcharge_tier", tier},
                    {"effective_date_estimate", date},
                    {"calculated_at", ship_now_iso()},
                    {"note",
                     "Surcharge estimate based on published UPS/FedEx diesel-price brackets. Effective date "
                     "is 6 days from EIA publication date per carrier policy."}};
  return json(o);
}

// ---------------------------------------------------------------------------------------------
// History.

namespace {

fs::path ship_history_path(const fs::path& dir) { return dir / HISTORY_FILE; }
fs::path ship_history_lock(const fs::path& dir) { return shared::account_lock_path(dir, "shipping_history"); }
// Kept apart from the history lock because it is held for a whole check, during which the saves
// take the history lock. The order is run lock first, then history lock.
fs::path ship_run_lock(const fs::path& dir) { return shared::account_lock_path(dir, "shipping_run"); }

// The file's raw array. A file that does not parse is set aside (read_json_state) and a
// value that is not an array is moved aside too, so no later write replaces the only copy.
ordered_json ship_read_raw(const fs::path& dir) {
  const fs::path path = ship_history_path(dir);
  auto text = shared::read_text_file(path);
  if (!text) return ordered_json::array();
  ordered_json data = ordered_json::parse(*text, nullptr, false);
  if (data.is_discarded()) {
    ship_log()->warn("shipping_monitor: could not read history: {}", "invalid JSON - file set aside");
    // Called for its effect of moving the broken file aside; the returned value is not needed,
    // since the history starts again empty.
    shared::read_json_state(path, json::array());
    return ordered_json::array();
  }
  if (!data.is_array()) {
    ship_log()->warn("shipping_monitor: could not read history: {}", "not a list - file set aside");
    std::error_code ec;
    fs::rename(path, fs::path(path.string() + ".corrupt-" + shared::local_time_format("%Y%m%d-%H%M%S")), ec);
    return ordered_json::array();
  }
  return data;
}

// Replaces the whole file. A caller that read the history first must hold the history lock from
// that read until this write, or records saved in between are lost.
void ship_write_raw(const fs::path& dir, const ordered_json& records) {
  std::error_code ec;
  shared::make_folders(dir, ec);
  shared::write_json_atomic(ship_history_path(dir), records);
}

// A snapshot with its fetch time parsed once, so the alert tests need not parse the text again.
// The time is empty when fetched_at could not be read.
struct ShipRec {
  ShippingSnapshot s;
  std::optional<double> t;
};

// Loads records in file order, diesel records included. Entries that are not objects are dropped
// silently, while objects with an unreadable cost are counted for the warning. Nothing is removed
// from the file here.
std::vector<ShipRec> ship_load_recs(const fs::path& dir) {
  ordered_json raw = ship_read_raw(dir);
  std::vector<ShipRec> out;
  out.reserve(raw.size());
  size_t skipped = 0;
  for (const auto& el : raw) {
    if (!el.is_object()) continue;
    auto s = ShippingSnapshot::from_json(json(el));
    if (!s) {
      ++skipped;
      continue;
    }
    // Has to come before the next line, which moves the snapshot and its text away.
    auto t = ship_parse_time(s->fetched_at);
    out.push_back({std::move(*s), t});
  }
  if (skipped) ship_log()->warn("shipping_monitor: skipped {} unreadable history record(s)", skipped);
  return out;
}

}  // namespace

// The result still contains the eia_diesel records with their shipping cost of 0, so a caller that
// wants rates has to filter them out, as get_current_rates does.
std::vector<ShippingSnapshot> load_shipping_history(const fs::path& dir) {
  std::vector<ShippingSnapshot> out;
  for (auto& r : ship_load_recs(dir)) out.push_back(std::move(r.s));
  return out;
}

// Overwrites the history without merging. A value that is not an array is stored as an empty list.
// Exceptions, including one from taking the lock, are logged and do not reach the caller.
void save_shipping_history(const fs::path& dir, const json& records) {
  try {
    shared::FileLock lock(ship_history_lock(dir));
    ship_write_raw(dir, ordered_json::parse(records.is_array() ? records.dump() : "[]"));
  } catch (const std::exception& e) {
    ship_log()->warn("shipping_monitor: could not save history: {}", e.what());
  }
}

void _append_snapshots(const fs::path& dir, const std::vector<ShippingSnapshot>& snaps) {
  try {
    shared::FileLock lock(ship_history_lock(dir));
    // Works on the raw JSON instead of ShippingSnapshot objects, because the diesel records hold
    // extra fields that a snapshot would drop on the way back to the file.
    ordered_json raw = ship_read_raw(dir);
    const double cutoff = ship_now() - 365 * kShipDay;
    ordered_json kept = ordered_json::array();
    for (auto& el : raw) {
      if (!el.is_object()) continue;
      auto it = el.find("fetched_at");
      auto t = it != el.end() && it->is_string() ? ship_parse_time(it->get<std::string>()) : std::nullopt;
      // Saving also prunes: records older than 365 days go, and so do those without a readable
      // time, because their age cannot be told. This applies to diesel records too.
      if (t && *t >= cutoff) kept.push_back(std::move(el));
    }
    // New records go to the end, so file order follows the order of saving.
    // ship_check_industry_wide relies on this when it takes a provider's last record as the
    // current one.
    for (const auto& s : snaps) kept.push_back(ship_record(s));
    ship_write_raw(dir, kept);
  } catch (const std::exception& e) {
    ship_log()->warn("shipping_monitor: could not save history: {}", e.what());
  }
}

void _save_diesel_snapshot(const fs::path& dir, const json& diesel, const json& forecast) {
  try {
    shared::FileLock lock(ship_history_lock(dir));
    ordered_json raw = ship_read_raw(dir);
    // Has the fields of a shipping record so that the normal loader accepts it, plus the diesel
    // fields. The cost of 0 is no rate; the provider name is what keeps it out of comparisons.
    ordered_json rec = {{"provider", "eia_diesel"},
                        {"product_type", "_fuel_surcharge"},
                        {"region", "us"},
                        {"shipping_cost_usd", 0.0},
                        {"fetched_at", diesel.value("fetched_at", json(""))},
                        {"source", "eia_api"},
                        {"method_name", "EIA Retail Diesel"},
                        {"delivery_days_min", nullptr},
                        {"delivery_days_max", nullptr},
                        {"diesel_price_per_gallon", diesel.value("price_per_gallon", json(0.0))},
                        {"diesel_date", diesel.value("date", json(""))},
                        {"predicted_surcharge_pct", forecast.value("predicted_surcharge_pct", json(0.0))},
                        {"surcharge_tier", forecast.value("surcharge_tier", json(""))},
                        {"surcharge_effective_date", forecast.value("effective_date_estimate", json(""))}};
    raw.push_back(std::move(rec));
    // The 180-day limit applies to diesel records alone; shipping rates pass through untouched, as
    // their own limit is applied in _append_snapshots.
    const double cutoff = ship_now() - 180 * kShipDay;
    ordered_json kept = ordered_json::array();
    for (auto& el : raw) {
      if (el.is_object() && el.value("provider", json("")) == "eia_diesel") {
        auto it = el.find("fetched_at");
        auto t = it != el.end() && it->is_string() ? ship_parse_time(it->get<std::string>()) : std::nullopt;
        // A diesel record without a readable time is kept here, as only a known age over the limit
        // removes it.
        if (t && *t < cutoff) continue;
      }
      kept.push_back(std::move(el));
    }
    ship_write_raw(dir, kept);
  } catch (const std::exception& e) {
    ship_log()->warn("shipping_monitor: could not save diesel snapshot: {}", e.what());
  }
}

// Searches the raw records, since the diesel fields are not part of ShippingSnapshot. Returns null
// when there is no diesel record or when reading throws.
json get_latest_diesel_data(const fs::path& dir) {
  try {
    ordered_json raw = ship_read_raw(dir);
    const ordered_json* best = nullptr;
    std::string best_at;
    for (const auto& el : raw) {
      if (!el.is_object() || el.value("provider", json("")) != "eia_diesel") continue;
      auto it = el.find("fetched_at");
      const std::string at = it != el.end() && it->is_string() ? it->get<std::string>() : "";
      // The first diesel record is taken even without a time, so a lone undated one is still
      // returned. Times are compared as text, which orders them correctly as long as all stamps
      // share one format and zone.
      if (!best || at > best_at) {
        best = &el;
        best_at = at;
      }
    }
    // Goes through text to turn the ordered JSON into the plain json type that callers receive.
    return best ? json::parse(best->dump()) : json(nullptr);
  } catch (const std::exception& e) {
    ship_log()->warn("shipping_monitor: could not read diesel data: {}", e.what());
    return nullptr;
  }
}

// Keeps the newest record for each provider, product and region, however old it is, comparing the
// time stamps as text. On equal stamps the one earlier in the file stays.
json get_current_rates(const fs::path& dir) {
  std::map<std::tuple<std::string, std::string, std::string>, ShippingSnapshot> newest;
  for (auto& s : load_shipping_history(dir)) {
    if (s.provider == "eia_diesel") continue;
    auto key = std::make_tuple(s.provider, s.product_type, s.region);
    auto it = newest.find(key);
    if (it == newest.end())
      newest.emplace(key, s);
    else if (s.fetched_at > it->second.fetched_at)
      it->second = s;
  }
  json out = json::object();
  // Nested by product, then provider, then region; the missing levels are created by the access
  // itself.
  for (const auto& [k, s] : newest) out[s.product_type][s.provider][s.region] = s.to_json();
  return out;
}

// Returns the rates of the last days in file order, without diesel records. Records whose time
// cannot be read are left out, as they cannot be placed in the window.
std::vector<ShippingSnapshot> get_rate_history(const fs::path& dir, int days) {
  const double cutoff = ship_now() - days * kShipDay;
  std::vector<ShippingSnapshot> out;
  for (auto& r : ship_load_recs(dir))
    if (r.s.provider != "eia_diesel" && r.t && *r.t > cutoff) out.push_back(std::move(r.s));
  return out;
}

// Runs the sweep, saves the rates, then fetches and saves the diesel price. The returned list
// holds the rates alone, and it is also empty when the check is switched off; failures then stays
// empty, which shipping_check_result reports as ok.
std::vector<ShippingSnapshot> run_shipping_check(const json* config, const fs::path& dir, const ShipProgress& progress,
                                                 std::vector<ShippingFailure>* failures) {
  if (!shipping_check_enabled(config)) {
    ship_log()->info("shipping_monitor: SHIPPING_CHECK_ENABLED=false - skipping");
    return {};
  }
  // One run at a time per account, across the web process and the worker.
  auto lock = shared::FileLock::try_lock(ship_run_lock(dir));
  // The lock is tried without waiting first, so that the wait can be shown as progress before the
  // blocking call. After waiting, this run still does its own full check.
  if (!lock) {
    if (progress) progress(0, 0, "Waiting for the running check");
    ship_log()->info("shipping_monitor: another rate check runs for this account - waiting for it");
    lock = std::make_unique<shared::FileLock>(ship_run_lock(dir));
  }
  auto snaps = check_all_rates(config, dir, progress, failures);
  // Saved before the diesel request, so trouble there cannot lose the rates. With no rates the
  // history is left as it is, without even the pruning.
  if (!snaps.empty()) _append_snapshots(dir, snaps);
  try {
    json diesel = fetch_diesel_price(config);
    if (!diesel.is_null()) {
      const double price = diesel["price_per_gallon"].get<double>();
      json forecast = predict_surcharge(price, diesel.value("date", ""));
      _save_diesel_snapshot(dir, diesel, forecast);
      ship_log()->info("shipping_monitor: diesel ${}/gal - predicted surcharge {}% effective {}", ship_money(price),
                       ship_fmt("%.1f", forecast["predicted_surcharge_pct"].get<double>()),
                       forecast.value("effective_date_estimate", ""));
    }
  } catch (const std::exception& e) {
    ship_log()->warn("shipping_monitor: diesel fetch failed (non-fatal): {}", e.what());
  }
  return snaps;
}

// ---------------------------------------------------------------------------------------------
// Alerts.

MarginCatalog reference_margin_catalog() {
  namespace commerce = intelligence::commerce;
  // A missing key and a value that is not a number both give no value, which makes the margin test
  // skip the product instead of working with a cost of 0.
  auto number_at = [](const commerce::ojson& obj, const std::string& key) -> std::optional<double> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  MarginCatalog c;
  // The lambdas hold their helper by value because they outlive this function. They look into the
  // provider catalogue at each call and not when they are created.
  c.base_cost = [number_at](const std::string& product_type, const std::string& provider) -> std::optional<double> {
    const auto& catalog = commerce::PROVIDER_CATALOG();
    auto category = catalog.find(product_type);
    if (category == catalog.end()) return std::nullopt;
    auto entry = category->find(provider);
    if (entry == category->end() || !entry->is_object()) return std::nullopt;
    return number_at(*entry, "base_cost");
  };
  c.retail_price = [number_at](const std::string& product_type) {
    return number_at(commerce::DEFAULT_RETAIL_PRICES(), product_type);
  };
  return c;
}

namespace {

std::mutex g_ship_catalog_mu;
// Set up during static initialisation. That works regardless of the order of other tables, because
// reference_margin_catalog only builds lambdas and reads no catalogue data yet.
std::optional<MarginCatalog> g_ship_catalog = reference_margin_catalog();

// The working data of one alert run. today and by_key hold pointers into recs, so recs must be
// complete before they are filled and must not change afterwards, and the struct must not be
// copied, or the pointers would lead elsewhere.
struct ShipAlertCtx {
  std::vector<ShipRec> recs;  // every readable record (diesel included), file order
  std::vector<const ShipRec*> today;
  double now = 0;
  double threshold = WARN_THRESHOLD_PCT;
  // Indexes of the records of each (provider, type, region).
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<const ShipRec*>> by_key;
};

std::tuple<std::string, std::string, std::string> ship_key(const ShippingSnapshot& s) {
  return {s.provider, s.product_type, s.region};
}

// The average cost over the last BASELINE_DAYS, or over all dated records when none falls in that
// window. Records from today count as well: 4.00, 4.00 and today's 7.00 give 5.00, so today shows
// as 40 percent up. Undated records are ignored, and with nothing dated there is no baseline.
std::optional<double> ship_baseline(const ShipAlertCtx& c, const ShippingSnapshot& s) {
  auto it = c.by_key.find(ship_key(s));
  if (it == c.by_key.end()) return std::nullopt;
  double sum = 0, all_sum = 0;
  int n = 0, all_n = 0;
  const double cutoff = c.now - BASELINE_DAYS * kShipDay;
  for (const ShipRec* r : it->second) {
    if (!r->t) continue;
    all_sum += r->s.shipping_cost_usd;
    ++all_n;
    if (*r->t >= cutoff) {
      sum += r->s.shipping_cost_usd;
      ++n;
    }
  }
  if (n) return sum / n;
  if (all_n) return all_sum / all_n;
  return std::nullopt;
}

// Builds the one shape that each alert has, which generate_shipping_alerts later passes to
// CoachWarning::from_json. data_points must be a JSON object, as the frequency-cap flag is added
// to it as a key.
json ship_alert(const std::string& rule_id, const std::string& severity, const std::string& headline,
                const std::string& body, json data_points, bool bypass, const std::string& label,
                const std::string& target, int snooze) {
  data_points["_bypass_freq_cap"] = bypass;
  return {{"rule_id", rule_id},  {"severity", severity},       {"category", "shipping"}, {"headline", headline},
          {"body", body},        {"data_points", data_points}, {"action_label", label},  {"action_target", target},
          {"dismissable", true}, {"snooze_days", snooze}};
}

json ship_changes(const ShipAlertCtx& c, const std::vector<const ShipRec*>& today) {
  json out = json::array();
  for (const ShipRec* r : today) {
    auto base = ship_baseline(c, r->s);
    // A baseline of zero or less would make the percentage below meaningless or divide by zero, so
    // such a record gives no entry.
    if (!base || *base <= 0) continue;
    const double abs_change = r->s.shipping_cost_usd - *base;
    const double pct = abs_change / *base * 100.0;
    // Changes under 1 percent either way count as stable. A baseline of 5.00 and a cost of 6.00
    // give a change of 1.00, 20 percent, and "up".
    const char* dir = std::fabs(pct) < 1 ? "stable" : pct > 0 ? "up" : "down";
    out.push_back({{"snapshot", r->s.to_json()},
                   {"baseline", *base},
                   {"pct_change", pct},
                   {"abs_change", abs_change},
                   {"direction", dir}});
  }
  return out;
}

void ship_check_industry_wide(const ShipAlertCtx& c, json& alerts) {
  // Remembers the order in which groups first appear, since the map beside it sorts by key. The
  // alerts thus come out in history order.
  std::vector<std::pair<std::string, std::string>> groups;
  std::map<std::pair<std::string, std::string>, std::map<std::string, const ShipRec*>> last;
  for (const ShipRec* r : c.today) {
    auto g = std::make_pair(r->s.product_type, r->s.region);
    if (!last.count(g)) groups.push_back(g);
    // A later record replaces an earlier one of the same provider, so the last one in the file
    // stands for today's cost.
    last[g][r->s.provider] = r;
  }
  for (const auto& g : groups) {
    const auto& per = last[g];
    std::vector<std::string> active;
    for (const char* p : {"printful", "printify", "gelato"})
      if (per.count(p)) active.push_back(p);
    // One provider cannot show an industry-wide rise. Providers without a rate today are not
    // counted, so two of the three are enough.
    if (active.size() < 2) continue;
    bool all_raised = true;
    std::vector<double> pcts, costs;
    for (const auto& p : active) {
      const double cost = per.at(p)->s.shipping_cost_usd;
      const ShipRec* earliest = nullptr;
      auto it = c.by_key.find({p, g.first, g.second});
      if (it != c.by_key.end())
        for (const ShipRec* r : it->second) {
          // The comparison record must lie inside the window and be at least an hour old, so the
          // check that has just run is not compared with itself.
          if (!r->t || *r->t < c.now - INDUSTRY_WIDE_WINDOW_DAYS * kShipDay || *r->t > c.now - kShipHour) continue;
          if (!earliest || r->s.fetched_at < earliest->s.fetched_at) earliest = r;
        }
      // Without an older price to compare with, a rise cannot be shown, and one such provider
      // rules out the whole group.
      if (!earliest || earliest->s.shipping_cost_usd <= 0) {
        all_raised = false;
        break;
      }
      const double pct = (cost - earliest->s.shipping_cost_usd) / earliest->s.shipping_cost_usd * 100.0;
      // Each active provider has to reach the threshold on its own; a large rise at one cannot
      // make up for a small one at another.
      if (pct < c.threshold) {
        all_raised = false;
        break;
      }
      pcts.push_back(pct);
      costs.push_back(cost);
    }
    if (!all_raised) continue;
    double avg_pct = 0, avg_cost = 0;
    std::string detail;
    for (size_t i = 0; i < active.size(); ++i) {
      // Each provider adds its share of the average. Rises of 10 and 20 percent at costs of 5.00
      // and 7.00 average to 15 percent and 6.00, and the alert then shows 0.90 per order.
      avg_pct += pcts[i] / active.size();
      avg_cost += costs[i] / active.size();
      if (i) detail += ", ";
      detail += ship_provider_name(active[i]) + " (+" + ship_whole(pcts[i]) + "%)";
    }
    const std::string label = ship_label(g.first), region = ship_upper(g.second);
    alerts.push_back(
        ship_alert("shipping_industry_wide_" + g.first + "_" + g.second, "critical",
                   "All providers raised " + label + " shipping to " + region + " - industry-wide change",
                   detail + " all raised standard shipping for " + label + " to " + region +
                       " in the last 14 days. This is a carrier rate adjustment affecting the whole industry. Your " +
                       label + " margins have dropped by an average of $" + ship_money(avg_pct * avg_cost / 100) +
                       "/order. Raise your " + region + " " + label + " price by $1-2 to compensate.",
                   {{"product_type", g.first},
                    {"region", g.second},
                    {"avg_pct_change", ship_round(avg_pct, 1)},
                    {"providers_affected", active},
                    {"suggested_price_increase", ship_round(avg_cost * avg_pct / 100, 2)}},
                   true, "Raise prices", "products", 30));
  }
}

void ship_check_crossover(const ShipAlertCtx& c, json& alerts) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, double> now_cost, prev_cost;
  for (const ShipRec* r : c.today) {
    auto k = ship_key(r->s);
    auto it = now_cost.find(k);
    // Several records may exist for one key in the window, so the lowest cost represents it. The
    // earlier period is treated the same way.
    if (it == now_cost.end() || r->s.shipping_cost_usd < it->second) now_cost[k] = r->s.shipping_cost_usd;
  }
  for (const auto& r : c.recs) {
    if (r.s.provider == "eia_diesel" || !r.t) continue;
    // The earlier price comes from records between 18 and 30 hours old, which allows for a check
    // the day before that ran some hours sooner or later.
    if (!(*r.t > c.now - 30 * kShipHour && *r.t < c.now - 18 * kShipHour)) continue;
    auto k = ship_key(r.s);
    auto it = prev_cost.find(k);
    if (it == prev_cost.end() || r.s.shipping_cost_usd < it->second) prev_cost[k] = r.s.shipping_cost_usd;
  }
  // With no check in that earlier window there is nothing to compare, as on the first day.
  if (prev_cost.empty()) return;
  std::set<std::pair<std::string, std::string>> groups;
  for (const ShipRec* r : c.today) groups.insert({r->s.product_type, r->s.region});
  // Each pair is listed once, because both directions of a change are tested below.
  static const std::pair<const char*, const char*> pairs[] = {
      {"gelato", "printful"}, {"gelato", "printify"}, {"printful", "printify"}};
  for (const auto& [type, region] : groups) {
    auto cost = [&](const std::map<Key, double>& m, const std::string& p) -> std::optional<double> {
      auto it = m.find({p, type, region});
      return it == m.end() ? std::nullopt : std::optional<double>(it->second);
    };
    int n_now = 0, n_prev = 0;
    for (const char* p : {"printful", "printify", "gelato"}) {
      n_now += cost(now_cost, p).has_value();
      n_prev += cost(prev_cost, p).has_value();
    }
    // A quick way out for groups that cannot hold a comparable pair. The test inside the loop is
    // still needed, since the two providers with an earlier price may not be the two with a
    // current one.
    if (n_now < 2 || n_prev < 2) continue;
    for (const auto& [a, b] : pairs) {
      auto an = cost(now_cost, a), bn = cost(now_cost, b), ap = cost(prev_cost, a), bp = cost(prev_cost, b);
      if (!an || !bn || !ap || !bp) continue;
      // A negative gap means the first provider of the pair is cheaper. Earlier costs of 4.00 and
      // 6.00 give -2.00, and current ones of 7.00 and 5.50 give +1.50, so the sign shows who
      // leads.
      const double gap_today = *an - *bn, gap_prev = *ap - *bp;
      std::string cheaper, was;
      double cheaper_cost = 0, was_cost = 0;
      // Both the earlier and the current gap must exceed the threshold, on opposite sides. Two
      // prices that hover around each other therefore raise no alert.
      if (gap_prev < -SHIP_COST_DIFF_THRESHOLD && gap_today > SHIP_COST_DIFF_THRESHOLD) {
        cheaper = b, was = a, cheaper_cost = *bn, was_cost = *an;
      } else if (gap_prev > SHIP_COST_DIFF_THRESHOLD && gap_today < -SHIP_COST_DIFF_THRESHOLD) {
        cheaper = a, was = b, cheaper_cost = *an, was_cost = *bn;
      } else {
        continue;
      }
      const std::string label = ship_label(type), reg = ship_upper(region);
      const std::string C = ship_provider_name(cheaper), W = ship_provider_name(was);
      alerts.push_back(ship_alert("shipping_crossover_" + cheaper + "_" + was + "_" + type + "_" + region, "warning",
                                  C + " is now cheaper than " + W + " for " + label + " to " + reg,
                                  C + " is now $" + ship_money(cheaper_cost) + " vs " + W + "'s $" +
                                      ship_money(was_cost) + " for " + label + " shipping to " + reg + " - a $" +
                                      ship_money(std::fabs(gap_today)) + " difference. Previously " + W +
                                      " was cheaper. Consider routing " + reg + " " + label + " orders to " + C +
                                      " or checking if the speed difference justifies the extra cost.",
                                  {{"product_type", type},
                                   {"region", region},
                                   {"cheaper_provider", cheaper},
                                   {"was_cheaper_provider", was},
                                   {"new_cost_cheaper", cheaper_cost},
                                   {"new_cost_dearer", was_cost},
                                   {"savings_per_order", ship_round(std::fabs(gap_today), 2)}},
                                  false, "Review provider routing", "setup", 14));
    }
  }
}

void ship_check_margin_floor(const ShipAlertCtx& c, const json* config, json& alerts) {
  std::optional<MarginCatalog> catalog;
  {
    // The catalogue is copied under the mutex and used after it is released, so its functions do
    // not run under the lock and set_margin_catalog can swap it meanwhile.
    std::lock_guard lock(g_ship_catalog_mu);
    catalog = g_ship_catalog;
  }
  // Calling an empty std::function throws, so a catalogue lacking either function is treated like
  // no catalogue.
  if (!catalog || !catalog->base_cost || !catalog->retail_price) {
    ship_log()->debug("shipping_monitor: no product catalogue - margin test skipped");
    return;
  }
  // The text is wrapped in a json value to reuse ship_number. An empty or non-numeric setting
  // gives no value, and the floor of each product type applies instead.
  std::optional<double> floor_setting = ship_number(json(_get_config_value("SHIPPING_MARGIN_FLOOR_USD", config)));
  for (const ShipRec* r : c.today) {
    const auto& s = r->s;
    auto base = catalog->base_cost(s.product_type, s.provider);
    if (!base) continue;
    auto retail = catalog->retail_price(s.product_type);
    if (!retail || *retail <= 0) continue;
    // Modelled as 2.9 percent of the retail price plus 0.30. For a retail price of 25.00 that is
    // 0.725 + 0.30 = 1.025; with a base cost of 10.00 and shipping of 9.00 the margin is 4.975,
    // just under a floor of 5.00.
    const double fee = *retail * 0.029 + 0.30;
    const double margin = *retail - *base - s.shipping_cost_usd - fee;
    const double floor = floor_setting ? *floor_setting : margin_floor_of(s.product_type);
    // A margin exactly at the floor passes. Written this way, a margin that is not a number is
    // skipped as well.
    if (!(margin < floor)) continue;
    const std::string label = ship_label(s.product_type), reg = ship_upper(s.region);
    const std::string P = ship_provider_name(s.provider);
    alerts.push_back(ship_alert(
        "shipping_margin_floor_" + s.provider + "_" + s.product_type + "_" + s.region, "critical",
        "Margin on " + label + " via " + P + " to " + reg + " is below $" + ship_whole(floor) + " floor",
        "Current breakdown for " + label + " (" + P + " \u2192 " + reg + "): retail $" + ship_money(*retail) +
            " \u2212 base cost $" + ship_money(*base) + " \u2212 shipping $" + ship_money(s.shipping_cost_usd) +
            " \u2212 platform fee $" + ship_money(fee) + " = margin $" + ship_money(margin) + ". This is below your $" +
            ship_money(floor) + " floor. Raise the retail price by at least $" + ship_money(floor - margin) +
            " or disable this provider for " + reg + " orders.",
        {{"provider", s.provider},
         {"product_type", s.product_type},
         {"region", s.region},
         {"retail_price", *retail},
         {"base_cost", *base},
         {"shipping_cost", s.shipping_cost_usd},
         {"platform_fee", ship_round(fee, 2)},
         {"margin", ship_round(margin, 2)},
         {"floor", floor},
         {"deficit", ship_round(floor - margin, 2)}},
        true, "Reprice product", "products", 7));
  }
}

}  // namespace

// Passing no catalogue switches the margin test off. An alert run that has already taken its copy
// finishes with the old one.
void set_margin_catalog(std::optional<MarginCatalog> catalog) {
  std::lock_guard lock(g_ship_catalog_mu);
  g_ship_catalog = std::move(catalog);
}

json compare_to_baseline(const std::vector<ShippingSnapshot>& today, const std::vector<ShippingSnapshot>& history) {
  ShipAlertCtx c;
  c.now = ship_now();
  for (const auto& s : history) c.recs.push_back({s, ship_parse_time(s.fetched_at)});
  // A separate loop, because by_key stores addresses: adding to recs while filling it could move
  // the records and leave the pointers dangling. The list of today's records below is built in two
  // loops for the same reason.
  for (const auto& r : c.recs) c.by_key[ship_key(r.s)].push_back(&r);
  std::vector<ShipRec> t;
  for (const auto& s : today) t.push_back({s, ship_parse_time(s.fetched_at)});
  std::vector<const ShipRec*> ptrs;
  for (const auto& r : t) ptrs.push_back(&r);
  return ship_changes(c, ptrs);
}

json generate_alerts(const json* config, const fs::path& dir) {
  json alerts = json::array();
  ShipAlertCtx c;
  c.recs = ship_load_recs(dir);  // the file is read once for every test below
  if (c.recs.empty()) return alerts;
  c.now = ship_now();
  // A setting that is missing or not numeric keeps the default threshold of the context.
  if (auto t = ship_number(json(_get_config_value("SHIPPING_ALERT_THRESHOLD_PCT", config)))) c.threshold = *t;
  for (const auto& r : c.recs) {
    if (r.s.provider == "eia_diesel") continue;
    c.by_key[ship_key(r.s)].push_back(&r);
    // Today means the last 25 hours, so a daily check that runs up to an hour late still leaves a
    // current rate. Undated records stay in by_key but can never be current.
    if (r.t && *r.t >= c.now - 25 * kShipHour) c.today.push_back(&r);
  }
  // Without a recent rate no alert is given, so old prices are not presented as news.
  if (c.today.empty()) return alerts;

  for (const auto& ch : ship_changes(c, c.today)) {
    const json& s = ch["snapshot"];
    const std::string provider = s["provider"], type = s["product_type"], region = s["region"];
    const double pct = ch["pct_change"], base = ch["baseline"], abs_change = ch["abs_change"];
    const double cost = s["shipping_cost_usd"];
    const std::string dir_s = ch["direction"];
    const std::string P = ship_provider_name(provider), label = ship_label(type), reg = ship_upper(region);
    if (dir_s == "up" && pct >= c.threshold) {
      // A critical rise changes three things at once: the severity, the flag that bypasses the
      // frequency cap, and the snooze, which becomes 0 days instead of 14. An increase of 1.20 is
      // shown as 36 a month at 30 orders.
      const bool critical = pct >= CRITICAL_THRESHOLD_PCT;
      alerts.push_back(ship_alert(
          "shipping_spike_" + provider + "_" + type + "_" + region, critical ? "critical" : "warning",
          P + " raised " + label + " shipping to " + reg + " by " + ship_whole(pct) + "%",
          P + "'s " + reg + " standard shipping for " + label + " moved from $" + ship_money(base) + " to $" +
              ship_money(cost) + " - a $" + ship_money(abs_change) + " increase. At 30 orders/month, that is $" +
              ship_whole(abs_change * 30) + "/month in margin lost. Consider raising your " + label +
              " price by $1 or switching to a cheaper provider for this region.",
          {{"provider", provider},
           {"product_type", type},
           {"region", region},
           {"old_cost", base},
           {"new_cost", cost},
           {"pct_change", ship_round(pct, 1)},
           {"abs_change", ship_round(abs_change, 2)},
           {"monthly_impact", ship_round(abs_change * 30, 2)}},
          critical, "Review pricing", "products", critical ? 0 : 14));
    } else if (dir_s == "down" && std::fabs(pct) >= GOOD_NEWS_THRESHOLD_PCT) {
      // The percentage is negative here, so the texts use its absolute value, while pct_change in
      // the data points keeps the sign.
      alerts.push_back(
          ship_alert("shipping_drop_" + provider + "_" + type + "_" + region, "nudge",
                     P + " dropped " + label + " shipping to " + reg + " by " + ship_whole(std::fabs(pct)) + "%",
                     P + "'s " + reg + " shipping for " + label + " fell from $" + ship_money(base) + " to $" +
                         ship_money(cost) + ". Your margin just improved by $" + ship_money(std::fabs(abs_change)) +
                         "/order. Good time to run a promotion or hold your current price.",
                     {{"provider", provider},
                      {"product_type", type},
                      {"region", region},
                      {"old_cost", base},
                      {"new_cost", cost},
                      {"pct_change", ship_round(pct, 1)},
                      {"savings_per_order", ship_round(std::fabs(abs_change), 2)}},
                     false, "Consider a promotion", "products", 30));
    }
  }
  ship_check_industry_wide(c, alerts);
  ship_check_crossover(c, alerts);
  ship_check_margin_floor(c, config, alerts);
  return alerts;
}

// Each alert is converted on its own, so one that CoachWarning refuses is logged and the others
// still come through.
std::vector<CoachWarning> generate_shipping_alerts(const json* config, const fs::path& dir) {
  std::vector<CoachWarning> out;
  for (const auto& a : generate_alerts(config, dir)) {
    try {
      out.push_back(CoachWarning::from_json(a));
    } catch (const std::exception& e) {
      ship_log()->warn("shipping_monitor: could not build CoachWarning: {}", e.what());
    }
  }
  return out;
}

json get_active_alerts(const json* config, const fs::path& dir) { return generate_alerts(config, dir); }

// ---------------------------------------------------------------------------------------------
// Routes.

namespace {

// Maps the state of a job to an HTTP status: no known job is 200 and not running, a running one
// 202 with progress, a job that broke off 500. A finished check gives 200, or 502 when its own
// result says ok is false because each request to the providers failed.
ShippingReply ship_job_reply(const shared::JobState& st) {
  if (!st.known) return {200, {{"ok", true}, {"running", false}}};
  if (st.running) return {202, {{"ok", true}, {"running", true}, {"progress", st.to_json()}}};
  if (!st.ok) return {500, {{"ok", false}, {"running", false}, {"error", web::clean_error(st.error)}}};
  json body = st.result.is_object() ? st.result : json::object();
  body["running"] = false;
  return {body.value("ok", true) ? 200 : 502, body};
}

// The log gets the raw error text, while the client gets it through web::clean_error.
ShippingReply ship_failure(const std::exception& e) {
  ship_log()->error("shipping route failed: {}", e.what());
  return {500, {{"ok", false}, {"error", web::clean_error(e.what())}}};
}

// Takes the folder from where the request's scope places the history file, so the routes read the
// same folder that their check writes to.
fs::path ship_scope_dir(web::Request& req) { return req.scope().state_file(HISTORY_FILE).parent_path(); }

}  // namespace

json shipping_check_result(const std::vector<ShippingSnapshot>& snaps, const std::vector<ShippingFailure>& failures) {
  json failed = json::array();
  shared::SourceReport grouped;
  for (const auto& s : snaps) grouped.answered(s.provider);
  for (const auto& f : failures) {
    failed.push_back(
        {{"provider", f.provider}, {"product_type", f.product_type}, {"region", f.region}, {"error", f.error}});
    grouped.failed(f.provider, f.error);  // each provider once, with its first reason
  }
  // The first number counts the rates received, not the attempts. With 20 rates and 3 failures the
  // text reads "Checked 20 provider/product/region combinations; 3 failed".
  std::string message = "Checked " + std::to_string(snaps.size()) + " provider/product/region combinations";
  if (!failures.empty()) message += "; " + std::to_string(failures.size()) + " failed";
  json out = {{"ok", true},
              {"message", message},
              {"snapshot_count", snaps.size()},
              {"failed_count", failures.size()},
              {"failed", failed}};
  // Which providers gave rates and which failed (each with its first reason): a check with
  // failures is never reported as a clean one.
  json sources = json::parse(grouped.to_json().dump());
  sources["failure_text"] = grouped.failure_text();
  out["sources"] = sources;
  // Only a check with failures and no rate at all counts as failed. With neither, as when no
  // provider is set up or the check is switched off, ok stays true with a count of 0.
  if (snaps.empty() && !failures.empty()) {
    out["ok"] = false;
    out["error"] = "Every rate request failed: " + grouped.failure_text();
  }
  return out;
}

ShippingReply api_shipping_check_start(const json& cfg, const fs::path& dir, const std::string& account,
                                       std::chrono::milliseconds bound) {
  auto& jobs = shared::job_runner();
  // The settings and the folder are captured by value because the job may go on after the request
  // that started it has ended. The job name and account form the key, so a second request for the
  // same account joins the running check.
  jobs.start_or_join(kShippingCheckJob, account, [cfg, dir](shared::JobProgress& progress) {
    std::vector<ShippingFailure> failures;
    auto snaps = run_shipping_check(
        &cfg, dir,
        [&progress](long long done, long long total, const std::string& l) { progress.report(done, total, l); },
        &failures);
    return shipping_check_result(snaps, failures);
  });
  // Waits at most for the given bound. A check that ends in time is answered with its result, a
  // longer one with 202 and its progress, and the client then asks api_shipping_check_state.
  return ship_job_reply(jobs.wait(kShippingCheckJob, account, bound));
}

ShippingReply api_shipping_check_state(const std::string& account) {
  return ship_job_reply(shared::job_runner().state(kShippingCheckJob, account));
}

// Empty or blank text means 30 days. Text that is no whole number is refused with 400, while a
// whole number out of range is moved to the nearest limit, and the reply states the days actually
// used.
ShippingReply api_shipping_history(const fs::path& dir, const std::string& days_text) {
  long long days = 30;
  const std::string wanted = shared::text::trim(days_text);
  if (!wanted.empty()) {
    // One leading sign is allowed. A sign alone fails the length test below, so "-" is refused
    // rather than read as a number without digits.
    const size_t digits_from = wanted[0] == '-' || wanted[0] == '+' ? 1 : 0;
    const bool whole =
        wanted.size() > digits_from && std::all_of(wanted.begin() + static_cast<long>(digits_from), wanted.end(),
                                                   [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!whole) return {400, {{"ok", false}, {"error", "days must be a whole number of days (1 to 365)"}}};
    // A whole number too long to read is still far past either end of the range.
    auto d = shared::parse_int(wanted);
    // "400" becomes 365, while "0" and "-5" become 1. When the number is too long to parse, its
    // sign alone decides which limit applies.
    days = d ? std::clamp<long long>(*d, 1, 365) : (wanted[0] == '-' ? 1 : 365);
  }
  json records = json::array();
  for (const auto& s : get_rate_history(dir, static_cast<int>(days))) records.push_back(s.to_json());
  return {200, {{"ok", true}, {"records", records}, {"count", records.size()}, {"days", days}}};
}

void register_shipping_routes(web::Router& router) {
  // The handlers copy this helper, as they are called long after this function has returned. Each
  // handler catches its own exceptions, so the client gets a JSON error with status 500.
  auto send = [](web::Response& res, const ShippingReply& r) { res.json(r.body, r.status); };
  router.get("/api/shipping/rates", [send](web::Request& req, web::Response& res) {
    try {
      const fs::path dir = ship_scope_dir(req);
      send(res, {200, {{"ok", true}, {"rates", get_current_rates(dir)}, {"diesel", get_latest_diesel_data(dir)}}});
    } catch (const std::exception& e) {
      send(res, ship_failure(e));
    }
  });
  router.get("/api/shipping/alerts", [send](web::Request& req, web::Response& res) {
    try {
      json alerts = get_active_alerts(&req.config(), ship_scope_dir(req));
      send(res, {200, {{"ok", true}, {"alerts", alerts}, {"count", alerts.size()}}});
    } catch (const std::exception& e) {
      send(res, ship_failure(e));
    }
  });
  router.get("/api/shipping/history", [send](web::Request& req, web::Response& res) {
    try {
      send(res, api_shipping_history(ship_scope_dir(req), req.query("days")));
    } catch (const std::exception& e) {
      send(res, ship_failure(e));
    }
  });
  // Only reports on a check and does not start one, so a page can poll it freely; the POST route
  // below does the starting.
  router.get("/api/shipping/check", [send](web::Request& req, web::Response& res) {
    try {
      send(res, api_shipping_check_state(req.scope().fingerprint()));
    } catch (const std::exception& e) {
      send(res, ship_failure(e));
    }
  });
  router.post("/api/shipping/check", web::csrf_protect([send](web::Request& req, web::Response& res) {
                // Tested before the job is started, because each check sends many requests to the
                // providers. When it returns true the handler sends nothing itself.
                if (web::refuse_if_account_limited(req, res, "shipping-check", web::kVendorRefreshesPerWindow,
                                                   web::kVendorRefreshWindow))
                  return;
                try {
                  // Two seconds are enough for a check that ends at once, for example with no
                  // provider set up, to be answered in the same reply; a real sweep normally
                  // continues in the background.
                  send(res, api_shipping_check_start(req.config(), ship_scope_dir(req), req.scope().fingerprint(),
                                                     std::chrono::seconds(2)));
                } catch (const std::exception& e) {
                  send(res, ship_failure(e));
                }
              }));
}

}  // namespace tovrane::advisor
