/*
 * Fetches a Shopify store's products and orders page by page, cuts the records down to small fixed
 * shapes, and turns them into sales figures, health scores and advice. Orders stream through
 * SalesAggregate::add into running totals, which summary() reads out and annotate() joins to
 * products by id key. generate_recommendations relies on the flags and per-type revenue that
 * annotate() writes, so annotation has to come first. build_intel_bridge compares a trend snapshot
 * with the same store data. Time windows come from the shared clock, and money text and timestamps
 * go through common parsers that return nullopt for malformed input.
 */
#include "advisor/analytics_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "web/connection_tests.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"

namespace tovrane::advisor {

using json = nlohmann::json;
namespace http = shared::http;
namespace chr = std::chrono;

namespace {

auto engine_log() { return shared::get_logger("tovrane.analytics_engine"); }

// Counts the first try as well as the retries. For connection and server errors the waits are 1, 2
// and 4 seconds, so a call that keeps failing sleeps 7 seconds in all before its fourth try gives
// up.
constexpr int kAttempts = 4;
constexpr double kBaseDelay = 1.0;
// Shopify sends back only the listed keys. A key that trim_product starts to read must be added
// here, and one that strip_order starts to read must be added to kOrderFields, or it will be
// absent from the first page.
constexpr const char* kProductFields = "id,title,handle,tags,body_html,product_type,published_at,variants,images";
constexpr const char* kOrderFields = "id,created_at,total_price,currency,line_items,billing_address";

// Strips whitespace at both ends; text of nothing but whitespace becomes empty. The casts to
// unsigned char are needed because isspace is undefined for negative char values, which UTF-8
// bytes can be.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Treats a missing key, a null, a non-string value and a non-object parent alike by returning "".
// Callers can therefore read optional fields without type checks, but cannot tell "absent" from
// "empty".
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The format must consume exactly one double. Output longer than 63 characters would be cut off by
// snprintf, which is ample for the "%g" used in this code.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// In the default rounding mode halves go to the even neighbour: 12.5 becomes 12 and 13.5 becomes
// 14. Scores and displayed percentages share this, so they round the same way.
long long round_whole(double v) { return static_cast<long long>(std::nearbyint(v)); }

// ---- the store address and the one retry layer ----

std::string admin_base(const std::string& store, const std::string& api_version) {
  // Accepts the address with or without the https prefix, outer spaces or trailing slashes. Any
  // other decoration stays in the host and is left for the check below to judge.
  std::string host = trim(store);
  while (!host.empty() && host.back() == '/') host.pop_back();
  const std::string https = "https://";
  if (host.rfind(https, 0) == 0) host = host.substr(https.size());
  // This check must stay ahead of the return: shopify_get sends the access token to whatever host
  // comes out of here.
  if (!web::is_valid_shop_host(host)) throw std::invalid_argument("Invalid Shopify store address: " + host);
  return https + host + "/admin/api/" + api_version;
}

// Doubles from the base delay: attempt 1 waits 1 s, attempt 2 waits 2 s, attempt 3 waits 4 s.
// Attempts are counted from 1, hence the minus one.
double wait_before_retry(int attempt) { return kBaseDelay * std::pow(2.0, attempt - 1); }

// The url given here is the base address, since query parameters travel separately in Params. The
// page cursor and date filter therefore do not show up in the message.
ShopifyHttpError http_error(const http::Response& r, const std::string& url) {
  return ShopifyHttpError(r.status, "HTTP " + std::to_string(r.status) + " Error for url: " + url);
}

// Returns the response for any status below 500 except 429, so callers must still check for other
// 4xx codes themselves. Connection failures, 429 and 5xx are retried; when the last attempt fails
// too, the first kind throws ShopifyConnectionError and the other two throw ShopifyHttpError.
http::Response shopify_get(const std::string& url, const http::Params& params, const std::string& token) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    http::Options opts;
    opts.params = params;
    opts.headers["X-Shopify-Access-Token"] = token;
    opts.headers["Content-Type"] = "application/json";
    opts.timeout = 30;
    opts.max_retries = 0;  // this loop is the only retry layer
    http::Response r = http::get(url, opts);
    if (r.network_error()) {
      if (attempt == kAttempts) throw ShopifyConnectionError(r.error);
      double wait = wait_before_retry(attempt);
      engine_log()->warn("Connection error on attempt {}/{} for {}: {} - retrying in {:.1f}s", attempt, kAttempts, url,
                     r.error, wait);
      shared::sleep_seconds(wait);
      continue;
    }
    if (r.status == 429) {
      // Without a usable Retry-After header the wait grows linearly, 1, 2, then 3 seconds, unlike
      // the doubling used for other failures.
      double wait = attempt * kBaseDelay;
      std::string ra = trim(r.header("Retry-After"));
      if (!ra.empty()) {
        char* end = nullptr;
        double v = std::strtod(ra.c_str(), &end);
        // The whole header must be a finite number to count. "2.0" gives 2 seconds, a negative
        // value gives 0, and a large one is capped at kMaxRetryAfterSeconds; a header in date form
        // leaves unread text behind and keeps the linear wait.
        if (end && *end == '\0' && std::isfinite(v)) wait = std::clamp(v, 0.0, http::kMaxRetryAfterSeconds);
      }
      engine_log()->warn("Shopify rate limit (429) on attempt {}/{} - sleeping {:.1f}s", attempt, kAttempts, wait);
      // Tested before the sleep, so the final attempt fails at once instead of waiting for a retry
      // that will not happen.
      if (attempt == kAttempts) throw http_error(r, url);
      shared::sleep_seconds(wait);
      continue;
    }
    if (r.status >= 500) {
      if (attempt == kAttempts) {
        engine_log()->error("Shopify server error {} on {} after {} attempts", r.status, url, kAttempts);
        throw http_error(r, url);
      }
      double wait = wait_before_retry(attempt);
      engine_log()->warn("Server error {} on attempt {}/{} - retrying in {:.1f}s", r.status, attempt, kAttempts, wait);
      shared::sleep_seconds(wait);
      continue;
    }
    return r;
  }
  // Reached only if kAttempts were below 1, because the last pass through the loop either returns
  // or throws.
  throw ShopifyConnectionError("no attempt made");
}

// Writes null for a missing key, and for all keys when the source is not an object, so variants
// and images keep one shape and later lookups of these keys find something.
json pick(const json& src, std::initializer_list<const char*> keys) {
  json out = json::object();
  for (const char* k : keys) out[k] = src.is_object() && src.contains(k) ? src[k] : json();
  return out;
}

// Top-level keys that are missing stay missing, but "variants" and "images" are set to arrays even
// when the reply lacks them. The cursor requests for later pages do not repeat the field list, so
// this selection also keeps those pages to the same set of keys.
json trim_product(const json& p) {
  json out = json::object();
  for (const char* k : {"id", "title", "handle", "tags", "body_html", "product_type", "published_at"})
    if (p.contains(k)) out[k] = p[k];
  json variants = json::array(), images = json::array();
  if (p.contains("variants") && p["variants"].is_array())
    for (const auto& v : p["variants"])
      variants.push_back(pick(v, {"id", "sku", "price", "title", "inventory_quantity"}));
  if (p.contains("images") && p["images"].is_array())
    for (const auto& im : p["images"]) images.push_back(pick(im, {"id", "alt", "src", "position"}));
  out["variants"] = std::move(variants);
  out["images"] = std::move(images);
  return out;
}

// Builds the order shape that SalesAggregate::add reads. The argument must be a JSON object,
// because value() throws on other types; fetch_shopify_orders_each checks that before calling.
json strip_order(const json& o) {
  json out = {{"id", o.value("id", json())},
              {"created_at", o.value("created_at", json())},
              {"total_price", o.value("total_price", json())}};
  json currency = o.value("currency", json());
  // A key that is present but null does not trigger the default of value(), so null is tested
  // separately here and for title, quantity and price below.
  out["currency"] = currency.is_null() ? json("USD") : currency;
  json items = json::array();
  if (o.contains("line_items") && o["line_items"].is_array()) {
    for (const auto& li : o["line_items"]) {
      if (!li.is_object()) continue;
      json t = li.value("title", json());
      json q = li.value("quantity", json());
      json pr = li.value("price", json());
      items.push_back({{"product_id", li.value("product_id", json())},
                       {"variant_id", li.value("variant_id", json())},
                       {"title", t.is_null() ? json("") : t},
                       {"quantity", q.is_null() ? json(0) : q},
                       {"price", pr.is_null() ? json("0.00") : pr}});
    }
  }
  out["line_items"] = std::move(items);
  // Stays null unless the billing address holds a non-empty code. The address is reduced to this
  // one field, and it is the one add() counts by country, so an order passed to add() without this
  // step would count for no country.
  json code;
  if (o.contains("billing_address") && o["billing_address"].is_object()) {
    std::string c = text_of(o["billing_address"], "country_code");
    if (!c.empty()) code = c;
  }
  out["country_code"] = code;
  return out;
}

// ---- time ----

chr::sys_days days_of(chr::sys_time<chr::microseconds> t) { return chr::floor<chr::days>(t); }

// Zero padding makes alphabetical order the same as date order, which the week map in
// SalesAggregate relies on to come out oldest first.
std::string ymd_text(chr::sys_days d) {
  chr::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// c_encoding numbers Sunday as 0, so adding 6 modulo 7 gives the days since Monday: Monday 1
// becomes 0, Wednesday 3 becomes 2, Sunday 0 becomes 6. A Sunday thus belongs to the week that
// began six days earlier.
chr::sys_days monday_of(chr::sys_days d) {
  chr::weekday wd(d);
  int from_monday = (static_cast<int>(wd.c_encoding()) + 6) % 7;
  return d - chr::days(from_monday);
}

// Reads exactly n digits at pos and fails if the text is too short or holds another character. On
// failure out may hold a partial value, so callers must not use it unless true is returned.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A product's or line item's key as text, for matching ids across records.
std::string id_key(const json& v) {
  // An integer 8001 and a string "8001" give the same key, so ids match whichever way a record
  // carries them. Null and other types give "", which annotate() has to guard against.
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return json(v).dump();
  if (v.is_string()) return v.get<std::string>();
  return "";
}

// Quantity and price of a line item; both 0 when either does not convert.
std::pair<long long, double> item_amounts(const json& li) {
  // The default applies only to a missing key. A null quantity stays null, matches none of the
  // branches below and counts as not converting.
  const json q = li.value("quantity", json(0));
  std::optional<long long> qty;
  if (q.is_number_integer())
    qty = q.get<long long>();
  else if (q.is_number_float() && std::isfinite(q.get<double>()))
    qty = static_cast<long long>(q.get<double>());
  else if (q.is_string()) {
    // The whole text must be an integer: "2" gives 2, while "2.0" stops at the point and is
    // rejected. A JSON number 2.9, handled by the branch above, is cut to 2.
    std::string t = trim(q.get<std::string>());
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (!t.empty() && end && *end == '\0') qty = v;
  }
  auto price = money_value(li.value("price", json("0.00")), 0.0);
  // A missing or null price converts to 0, so its units still count with no revenue. A price that
  // cannot be read drops the units as well, which keeps units and revenue based on the same items.
  if (!qty || !price) return {0, 0.0};
  return {*qty, *price};
}

// Shopify gives custom line items a null product_id; such items cannot be matched to a product.
// The contains() test must come first, since reading a missing key from a const JSON object is
// undefined.
bool has_product_id(const json& li) {
  return li.is_object() && li.contains("product_id") && !li["product_id"].is_null();
}

// Trimming and the shared "Unknown" label happen in this one place, so annotate(), count_types and
// score_store_health group products under identical names and their results can be compared by
// key.
std::string type_of(const json& p) {
  std::string t = trim(text_of(p, "product_type"));
  return t.empty() ? "Unknown" : t;
}

// Product types (trimmed, "Unknown" for none) in order of first appearance, with their counts.
std::pair<std::vector<std::string>, std::map<std::string, size_t>> count_types(const json& products) {
  std::vector<std::string> order;
  std::map<std::string, size_t> counts;
  for (const auto& p : products) {
    std::string t = type_of(p);
    if (!counts.count(t)) order.push_back(t);
    counts[t] += 1;
  }
  return {order, counts};
}

std::string plural_products(size_t n, const char* have_one, const char* have_many) {
  return std::to_string(n) + (n == 1 ? std::string(" product ") + have_one : std::string(" products ") + have_many);
}

// Takes a fraction, not a percentage: 0.456 becomes "46%".
std::string percent(double share) { return std::to_string(round_whole(100.0 * share)) + "%"; }

// Lists at most three titles. Callers add the remainder themselves, so five affected products read
// as three titles followed by "... and 2 more."
std::string first_titles(const std::vector<std::string>& titles) {
  std::string out;
  for (size_t i = 0; i < titles.size() && i < 3; ++i) out += (i ? ", " : "") + titles[i];
  return out;
}

}  // namespace

// ---- helpers ----

double round_to(double value, int decimals) {
  // Infinity and NaN are handed back as they are, since there are no decimals to round.
  if (!std::isfinite(value)) return value;
  char buf[512];
  // Rounds the exact stored value, not the decimal the reader has in mind: 2.675 is held slightly
  // below that figure and gives 2.67, and the true tie 0.125 gives 0.12. The buffer has room for
  // the largest double, which runs to 309 digits before the point.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);  // correctly rounded, ties to even
  return std::strtod(buf, nullptr);
}

// Separates "nothing given" from "not a number": null and blank text give empty_value, while
// unreadable text and JSON arrays or objects give nullopt. Shopify sends prices as strings, so
// "12.50" is the usual path and yields 12.5.
std::optional<double> money_value(const json& v, double empty_value) {
  if (v.is_null()) return empty_value;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_string()) return std::nullopt;
  std::string t = trim(v.get<std::string>());
  if (t.empty()) return empty_value;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Any leftover text rejects the value, so "12.50 USD" is nullopt and not 12.5.
  if (!end || *end != '\0') return std::nullopt;
  return d;
}

// Reads a date alone, or a date with a time down to microseconds and an optional offset; without
// an offset the time is taken as UTC. The result keeps both the UTC instant, for comparing with
// the clock, and the offset, so week_key can recover the store's own calendar day.
std::optional<StoreTime> parse_store_time(const std::string& raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  // Rewriting the Z suffix as a zero offset lets the offset code below handle both spellings.
  if (s.back() == 'Z' || s.back() == 'z') s = s.substr(0, s.size() - 1) + "+00:00";
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The order of these tests matters: the length check must come before s[4] and s[7] are read.
  // Range checks on month and day wait until the calendar check further down.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  size_t pos = 10;
  long long micros = 0;
  int offset = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(s, pos, 2, h) || pos + 2 >= s.size() + 1) return std::nullopt;
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, mi)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
          ++pos;
          int n = 0;
          long long frac = 0;
          while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits after the sixth are read past but dropped, so ".1234567" gives 123456
            // microseconds, cut and not rounded.
            if (n < 6) frac = frac * 10 + (s[pos] - '0');
            ++n;
            ++pos;
          }
          if (n == 0) return std::nullopt;
          // Pads short fractions up to microseconds: ".5" is read as 5 and multiplied by ten five
          // times to give 500000.
          for (int i = n; i < 6; ++i) frac *= 10;
          micros = frac;
        }
      }
    }
    // Whatever remains after the time must be an offset. The forms "+05", "+0530" and "+05:30" are
    // accepted.
    if (pos < s.size()) {
      if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
      int sign = s[pos] == '-' ? -1 : 1, oh, om = 0;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size()) {
        if (!digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
      }
      // Requires the text to end here, so trailing characters after the offset make the whole
      // timestamp invalid.
      if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes together, so "-03:30" becomes -210 and not -150.
      offset = sign * (oh * 60 + om);
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
  // Rejects days the calendar does not have, such as 30 February, as well as month or day 0.
  if (!ymd.ok()) return std::nullopt;
  auto local = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) + chr::microseconds(micros);
  StoreTime t;
  // Local time minus the offset gives UTC: 10:15 at "-05:00" has an offset of -300 minutes and
  // becomes 15:15 UTC.
  t.utc = chr::time_point_cast<chr::microseconds>(local - chr::minutes(offset));
  t.offset_minutes = offset;
  return t;
}

// Adds the offset back before finding the Monday, so the week follows the store's calendar. An
// order at Monday 00:30 with offset +02:00 is still Sunday 22:30 in UTC, yet it is filed under the
// week that starts that Monday.
std::string week_key(const StoreTime& t) {
  auto local = t.utc + chr::minutes(t.offset_minutes);
  return ymd_text(monday_of(days_of(local)));
}

// Walks the comma-separated entries of a Link header and takes page_info from the one marked
// rel="next"; entries for other pages are skipped. A query of "limit=250&page_info=abc" gives
// "abc". An empty result means there is no next page, and it is what ends both fetch loops.
std::string next_page_cursor(const std::string& link_header) {
  size_t start = 0;
  while (start <= link_header.size()) {
    size_t comma = link_header.find(',', start);
    std::string part = link_header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.find("rel=\"next\"") != std::string::npos) {
      std::string url = trim(part.substr(0, part.find(';')));
      url.erase(std::remove(url.begin(), url.end(), '<'), url.end());
      url.erase(std::remove(url.begin(), url.end(), '>'), url.end());
      size_t q = url.find('?');
      if (q == std::string::npos) return "";
      std::string query = url.substr(q + 1);
      size_t s = 0;
      while (s <= query.size()) {
        size_t amp = query.find('&', s);
        std::string seg = query.substr(s, amp == std::string::npos ? std::string::npos : amp - s);
        // Matching at the start of the segment keeps a parameter whose name merely ends in
        // page_info from being taken. The value is returned as written in the header, without URL
        // decoding.
        if (seg.rfind("page_info=", 0) == 0) return seg.substr(seg.find('=') + 1);
        if (amp == std::string::npos) break;
        s = amp + 1;
      }
      return "";
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "";
}

// ---- fetches ----

json fetch_shopify_products(const std::string& store, const std::string& token, const std::string& api_version) {
  // Products are all or nothing: any failure throws, including one on a later page, so a caller
  // does not mistake half a catalogue for the whole. The order fetch is more lenient.
  const std::string url = admin_base(store, api_version) + "/products.json";
  json products = json::array();
  http::Params params = {{"limit", "250"}, {"status", "active"}, {"fields", kProductFields}};
  for (int page = 1;; ++page) {
    http::Response r = shopify_get(url, params, token);
    if (r.status >= 400) {
      auto err = http_error(r, url);
      engine_log()->error("Failed to fetch products page {}: {}", page, err.what());
      throw err;
    }
    {
      json body = r.json();
      if (body.is_object() && body.contains("products") && body["products"].is_array())
        for (const auto& p : body["products"]) products.push_back(trim_product(p));
    }
    std::string cursor = next_page_cursor(r.header("Link"));
    if (cursor.empty()) break;
    // The cursor replaces the filters instead of joining them, as Shopify refuses a page_info
    // request that also carries filters such as status.
    params = {{"limit", "250"}, {"page_info", cursor}};
  }
  engine_log()->info("fetch_shopify_products: retrieved {} products from {}", products.size(), store);
  return products;
}

// Hands the orders to on_order one at a time, so only one page of parsed JSON is held at once, and
// returns how many were handed over. Connection failures and most 4xx replies end the loop early
// with what has arrived, so the returned count does not prove the period is complete. An exception
// from on_order passes straight through to the caller.
size_t fetch_shopify_orders_each(const std::string& store, const std::string& token, const std::string& api_version,
                                 int days, const std::function<void(json&&)>& on_order) {
  const std::string url = admin_base(store, api_version) + "/orders.json";
  // Cutting the clock to whole seconds lets the time split cleanly into the hours, minutes and
  // seconds printed below. The limit is a moment exactly the given number of days ago, not a
  // midnight.
  auto cutoff = chr::floor<chr::seconds>(shared::clock().now()) - chr::days(days);
  auto cutoff_day = chr::floor<chr::days>(cutoff);
  chr::hh_mm_ss hms(cutoff - cutoff_day);
  char cut[40];
  std::snprintf(cut, sizeof cut, "%sT%02d:%02d:%02dZ", ymd_text(cutoff_day).c_str(),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  size_t count = 0;
  // "any" is needed because Shopify lists only open orders by default, which would leave closed
  // sales out of the totals.
  http::Params params = {{"status", "any"}, {"created_at_min", cut}, {"fields", kOrderFields}, {"limit", "250"}};
  for (int page = 1;; ++page) {
    http::Response r;
    try {
      r = shopify_get(url, params, token);
    } catch (const ShopifyConnectionError& e) {
      engine_log()->warn("Connection error fetching orders page {}: {} - returning partial results", page, e.what());
      break;
    }
    // A rejected token or missing scope throws even on a later page, because retrying or accepting
    // partial data would hide a setup problem from the caller.
    if (r.status == 401 || r.status == 403) {
      engine_log()->error("Shopify auth error {} fetching orders - check token and read_orders scope", r.status);
      throw http_error(r, url);
    }
    // A 429 or 5xx does not get this far, since shopify_get throws once its attempts are used up.
    // What remains here are replies such as 404.
    if (r.status >= 400) {
      engine_log()->warn("Non-fatal error {} fetching orders page {} - returning partial results", r.status, page);
      break;
    }
    {
      json body = r.json();
      if (body.is_object() && body.contains("orders") && body["orders"].is_array())
        for (const auto& o : body["orders"])
          if (o.is_object()) {
            // Counted after the callback returns, so the total covers orders that were actually
            // taken in.
            on_order(strip_order(o));
            ++count;
          }
    }
    std::string cursor = next_page_cursor(r.header("Link"));
    if (cursor.empty()) break;
    params = {{"limit", "250"}, {"page_info", cursor}};
  }
  engine_log()->info("fetch_shopify_orders: retrieved {} orders from {} (last {} days)", count, store, days);
  return count;
}

json fetch_shopify_orders(const std::string& store, const std::string& token, const std::string& api_version,
                          int days) {
  // Gathers the streamed orders in one array, so memory grows with the number of orders; use the
  // callback form when a running total is enough. Partial results are possible here too.
  json orders = json::array();
  fetch_shopify_orders_each(store, token, api_version, days, [&](json&& o) { orders.push_back(std::move(o)); });
  return orders;
}

// ---- aggregation ----

struct SalesAggregate::Impl {
  // Running totals for one product. The id and title are copied from the first line item seen, so
  // a later change of title does not alter them. The string key is what annotate() matches on,
  // while product_id keeps its JSON type for the output.
  struct Entry {
    std::string product_id_key;
    json product_id, title;
    long long units = 0;
    double revenue = 0;
    std::string last;
    bool has_last = false;
  };
  // Midnights in UTC, set once by the constructor. An aggregate kept past midnight goes on using
  // the day, week and month in which it was made.
  chr::sys_days today, week_start, month_start;
  // rev_90 sums each order object that is added, without a date test; the period it covers is
  // decided by the days value used for fetching.
  double rev_today = 0, rev_week = 0, rev_month = 0, rev_90 = 0;
  std::map<std::string, std::pair<double, long long>> weeks;  // key -> revenue, orders (sorted = ascending)
  std::map<std::string, long long> by_country;
  std::vector<Entry> entries;  // per product, in order of first sale
  // Maps an id key to a position in entries. Positions stay valid as the vector grows, where
  // pointers or references would not.
  std::map<std::string, size_t> index;
  size_t count = 0;
};

// Derives the week and month starts from the same clock reading as today, so the three cannot
// disagree when construction happens close to midnight.
SalesAggregate::SalesAggregate() : impl_(std::make_shared<Impl>()) {
  auto now = chr::time_point_cast<chr::microseconds>(shared::clock().now());
  impl_->today = days_of(now);
  impl_->week_start = monday_of(impl_->today);
  chr::year_month_day ymd(impl_->today);
  impl_->month_start = chr::sys_days(ymd.year() / ymd.month() / chr::day(1));
}

void SalesAggregate::add(const json& o) {
  Impl& a = *impl_;
  // Counted before the type check, so a non-object still adds to order_count and to the divisor of
  // the average, with no revenue.
  ++a.count;
  if (!o.is_object()) return;
  // An unreadable total counts as 0, and the order's line items are still processed.
  double total = money_value(o.value("total_price", json()), 0.0).value_or(0.0);
  a.rev_90 += total;
  const std::string created = text_of(o, "created_at");
  if (auto t = parse_store_time(created)) {
    // Three independent tests, because the windows do not nest: in the first days of a month the
    // week can have started in the month before.
    if (t->utc >= a.today) a.rev_today += total;
    if (t->utc >= a.week_start) a.rev_week += total;
    if (t->utc >= a.month_start) a.rev_month += total;
    // Creates the week at zero on first use. Orders without a readable created_at skip this block,
    // so the weekly revenues can add up to less than the overall total.
    auto& w = a.weeks[week_key(*t)];
    w.first += total;
    w.second += 1;
  }
  std::string cc = text_of(o, "country_code");
  if (!cc.empty()) a.by_country[cc] += 1;
  if (!o.contains("line_items") || !o["line_items"].is_array()) return;
  for (const auto& li : o["line_items"]) {
    if (!has_product_id(li)) continue;
    auto [qty, price] = item_amounts(li);
    std::string key = id_key(li["product_id"]);
    auto it = a.index.find(key);
    if (it == a.index.end()) {
      // The index must be taken before push_back, when entries.size() is still the position the
      // new entry will get.
      it = a.index.emplace(key, a.entries.size()).first;
      a.entries.push_back({key, li["product_id"], li.value("title", json("")), 0, 0, "", false});
    }
    auto& e = a.entries[it->second];
    e.units += qty;
    // Uses price times quantity from the line item: 2 units at "10.25" add 20.5. The order's
    // total_price is separate, so revenues per product need not add up to the overall revenue.
    e.revenue += static_cast<double>(qty) * price;
    // Compares timestamps as text and keeps the greatest, so the value shown as last_sold is the
    // store's own string, not a reformatted one.
    if (!created.empty() && (!e.has_last || created > e.last)) {
      e.last = created;
      e.has_last = true;
    }
  }
}

json SalesAggregate::summary() const {
  const Impl& a = *impl_;
  // Sorts positions instead of the entries, which a const method must not reorder and which the
  // index map refers to. The stable sort leaves products with equal revenue in order of first
  // sale.
  std::vector<size_t> order(a.entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return a.entries[x].revenue > a.entries[y].revenue; });
  json top = json::array();
  for (size_t i = 0; i < order.size() && i < 20; ++i) {
    const auto& e = a.entries[order[i]];
    top.push_back({{"product_id", e.product_id}, {"title", e.title}, {"units", e.units}, {"revenue", e.revenue}});
  }
  // Weeks without orders are not filled in, so neighbouring rows can be more than seven days
  // apart.
  json by_week = json::array();
  for (const auto& [k, v] : a.weeks)
    by_week.push_back({{"week_start", k}, {"revenue", round_to(v.first, 2)}, {"orders", v.second}});
  // Rounding is applied only on output, so the stored sums keep full precision and more orders can
  // be added after a call. by_product_type is an empty placeholder here, because types are known
  // from products and not from orders; annotate() fills it.
  return {{"revenue_today", round_to(a.rev_today, 2)},
          {"revenue_week", round_to(a.rev_week, 2)},
          {"revenue_month", round_to(a.rev_month, 2)},
          {"revenue_90d", round_to(a.rev_90, 2)},
          {"order_count", a.count},
          {"avg_order_value", a.count ? round_to(a.rev_90 / static_cast<double>(a.count), 2) : 0.0},
          {"top_products", top},
          {"by_product_type", json::object()},
          {"by_country", a.by_country},
          {"orders_by_week", by_week}};
}

// Runs the streaming aggregation over orders already in memory. Anything but an array gives the
// same zero summary as an empty store.
json build_sales_summary(const json& orders) {
  SalesAggregate a;
  if (orders.is_array())
    for (const auto& o : orders) a.add(o);
  return a.summary();
}

// Totals the orders again just to get the per-product sales. A caller that already holds a filled
// SalesAggregate gets the same result from its annotate() without the second pass.
std::pair<json, json> annotate_products_with_sales(json products, const json& orders, const json& sales_summary) {
  SalesAggregate a;
  if (orders.is_array())
    for (const auto& o : orders) a.add(o);
  return a.annotate(std::move(products), sales_summary);
}

// Returns the products with sales fields added and a copy of the summary with by_product_type
// filled in. The fields starting with an underscore are what generate_recommendations reads. Only
// products in the given list contribute to the type totals, so sales of items no longer listed are
// missing there.
std::pair<json, json> SalesAggregate::annotate(json products, const json& sales_summary) const {
  struct Sold {
    long long units = 0;
    double revenue = 0;
    std::string last;
    bool has_last = false;
  };
  std::map<std::string, Sold> sold;
  for (const auto& e : impl_->entries) sold[e.product_id_key] = {e.units, e.revenue, e.last, e.has_last};
  auto now = chr::time_point_cast<chr::microseconds>(shared::clock().now());
  std::vector<std::string> type_order;
  std::map<std::string, std::pair<long long, double>> by_type;
  if (products.is_array()) {
    for (auto& p : products) {
      if (!p.is_object()) continue;
      Sold s;
      // The contains() test matters because a product without an id has the key "", which could
      // otherwise match line items whose id could not be turned into text.
      if (auto it = sold.find(id_key(p.value("id", json()))); it != sold.end() && p.contains("id")) s = it->second;
      p["_sales"] = {
          {"units", s.units}, {"revenue", round_to(s.revenue, 2)}, {"last_sold", s.has_last ? json(s.last) : json()}};
      p["_never_sold"] = s.units == 0;
      // Stays 0 when published_at is missing or unreadable, so such a product is not marked stale.
      // Partial days are floored: 60 days and 23 hours count as 60, and a future date gives a
      // negative age.
      long long age = 0;
      if (auto t = parse_store_time(text_of(p, "published_at"))) age = chr::floor<chr::days>(now - t->utc).count();
      p["_age_days"] = age;
      // The limit is strict: an unsold product turns stale at 61 whole days, not at 60.
      p["_stale"] = s.units == 0 && age > 60;
      // Measures the bytes of body_html, with HTML tags included. score_store_health uses the same
      // limit of more than 50 for its SEO share, so change both together.
      p["_has_meta_desc"] = trim(text_of(p, "body_html")).size() > 50;
      std::string type = type_of(p);
      if (!by_type.count(type)) type_order.push_back(type);
      by_type[type].first += s.units;
      by_type[type].second += s.revenue;
    }
  }
  json summary = sales_summary;
  json types = json::object();
  for (const auto& t : type_order)
    types[t] = {{"units", by_type[t].first}, {"revenue", round_to(by_type[t].second, 2)}};
  summary["by_product_type"] = types;
  return {std::move(products), std::move(summary)};
}

// ---- health ----

namespace {

// The order is part of the contract: score_store_health pairs these entries with its values by
// position. The weights add up to 1, which keeps the overall score between 0 and 100.
const std::vector<std::pair<const char*, double>>& weights() {
  static const std::vector<std::pair<const char*, double>> w = {
      {"catalog_completeness", 0.25}, {"seo_coverage", 0.2},      {"collection_organization", 0.2},
      {"publishing_frequency", 0.15}, {"product_diversity", 0.1}, {"price_positioning", 0.1}};
  return w;
}

// Every key in weights() needs a phrase here, because at() throws for an unknown one. The phrases
// start in lower case and the caller raises the first letter.
const char* drag_phrase(const std::string& key) {
  static const std::map<std::string, const char*> phrases = {
      {"catalog_completeness", "incomplete product descriptions"},
      {"seo_coverage", "SEO description gaps"},
      {"collection_organization", "collection organization"},
      {"publishing_frequency", "irregular publishing cadence"},
      {"product_diversity", "over-concentration in one product type"},
      {"price_positioning", "out-of-range pricing"}};
  return phrases.at(key);
}

json weights_json() {
  json w = json::object();
  for (const auto& [k, v] : weights()) w[k] = v;
  return w;
}

bool blank(const json& p, const char* key) { return trim(text_of(p, key)).empty(); }

// Lowest variant price; nullopt when the product has no variants or a price does not convert.
std::optional<double> lowest_price(const json& p) {
  if (!p.contains("variants") || !p["variants"].is_array() || p["variants"].empty()) return std::nullopt;
  // One price that does not convert discards the whole product, while a missing price counts as 0
  // and becomes the lowest. Either way the product falls outside the 20 to 200 range.
  std::optional<double> low;
  for (const auto& v : p["variants"]) {
    auto price = money_value(v.is_object() ? v.value("price", json()) : json(), 0.0);
    if (!price) return std::nullopt;
    if (!low || *price < *low) low = price;
  }
  return low;
}

}  // namespace

// Computes six sub-scores from 0 to 100, then their weighted sum and a band. It needs only the
// fetched product fields, so it also works on products that were not annotated.
json score_store_health(const json& products) {
  size_t n = products.is_array() ? products.size() : 0;
  if (n == 0) {
    engine_log()->warn("score_store_health: no products - returning zero scores");
    // Returns the same keys as a normal result, so readers need no special case. Leaving here also
    // keeps n above zero for the divisions below.
    json subs = json::object();
    for (const auto& [k, v] : weights()) subs[k] = 0;
    return {{"overall", 0},
            {"band", "No Data"},
            {"narrative", "No products found. Publish products to your Shopify store first."},
            {"sub_scores", subs},
            {"weights", weights_json()},
            {"product_count", 0}};
  }
  // Turns a count into a whole percentage of the catalogue: 2 of 3 products gives 67.
  auto share = [n](size_t c) { return round_whole(100.0 * static_cast<double>(c) / static_cast<double>(n)); };
  size_t complete = 0, seo = 0, tagged = 0, priced = 0;
  std::set<std::string> weeks;
  std::map<std::string, size_t> types;
  auto now = chr::time_point_cast<chr::microseconds>(shared::clock().now());
  auto window_start = now - chr::days(90);
  for (const auto& p : products) {
    bool alt = false;
    // One image with non-blank alt text is enough. A product is complete only when it has that and
    // a non-blank description.
    if (p.contains("images") && p["images"].is_array())
      for (const auto& im : p["images"])
        if (!blank(im, "alt")) alt = true;
    if (!blank(p, "body_html") && alt) ++complete;
    if (trim(text_of(p, "body_html")).size() > 50) ++seo;
    if (!blank(p, "tags")) ++tagged;
    // Collects distinct weeks, so ten products published in one week count once. This measures how
    // regularly the store publishes, not how much.
    if (auto t = parse_store_time(text_of(p, "published_at")); t && t->utc >= window_start) weeks.insert(week_key(*t));
    types[type_of(p)] += 1;
    if (auto low = lowest_price(p); low && *low >= 20 && *low <= 200) ++priced;
  }
  // A single type scores 0. Otherwise the largest type may hold up to 70% of the catalogue at no
  // cost, and above that the score falls in a straight line: 17 of 20 products is 0.85, and 0.15 /
  // 0.3 gives 50.
  long long diversity = 0;
  if (types.size() > 1) {
    size_t largest = 0;
    for (const auto& [t, c] : types) largest = std::max(largest, c);
    double d = static_cast<double>(largest) / static_cast<double>(n);
    diversity = d <= 0.7 ? 100 : round_whole(std::max(0.0, (1.0 - d) / 0.3 * 100.0));
  }
  // Thirteen active weeks earn the full score, and 5 weeks give 38. The cap is needed because a
  // 90-day window can touch 14 calendar weeks.
  long long frequency = weeks.empty() ? 0 : round_whole(100.0 * std::min<double>(weeks.size(), 13) / 13.0);
  // Must list the same keys in the same order as weights(), or scores would be multiplied by the
  // wrong weights.
  std::vector<std::pair<std::string, long long>> values = {
      {"catalog_completeness", share(complete)},  {"seo_coverage", share(seo)},
      {"collection_organization", share(tagged)}, {"publishing_frequency", frequency},
      {"product_diversity", diversity},           {"price_positioning", share(priced)}};
  double weighted = 0;
  json subs = json::object();
  for (size_t i = 0; i < values.size(); ++i) {
    weighted += static_cast<double>(values[i].second) * weights()[i].second;
    subs[values[i].first] = values[i].second;
  }
  // Example: scores of 80, 60, 50, 38, 100 and 90 give 20 + 12 + 10 + 5.7 + 10 + 9 = 66.7, rounded
  // to 67. That is "Good", and publishing frequency, the lowest at 38, is named as the drag.
  long long overall = round_whole(weighted);
  std::string band, narrative;
  if (overall >= 85) {
    band = "Healthy";
    narrative = "Your store is in great shape. Keep the catalog fresh and you're set.";
  } else if (overall >= 65) {
    band = "Good";
    // Picks the lowest raw score without regard to weight. On a tie the earlier entry wins, which
    // favours the heavier weights.
    size_t low = 0;
    for (size_t i = 1; i < values.size(); ++i)
      if (values[i].second < values[low].second) low = i;
    std::string area = drag_phrase(values[low].first);
    area[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(area[0])));
    narrative = "Your store has solid bones. " + area + " is the biggest drag on your score.";
  } else if (overall >= 45) {
    band = "Needs Work";
    narrative = "Several gaps are hurting your discoverability. Check recommendations below.";
  } else {
    band = "Attention Needed";
    narrative = "Your store needs significant attention. Start with catalog completeness and SEO.";
  }
  engine_log()->info(
      "score_store_health: overall={} ({}) | completeness={} seo={} collection={} frequency={} diversity={} price={}",
      overall, band, values[0].second, values[1].second, values[2].second, values[3].second, values[4].second,
      values[5].second);
  return {{"overall", overall},        {"band", band},      {"narrative", narrative}, {"sub_scores", subs},
          {"weights", weights_json()}, {"product_count", n}};
}

// ---- recommendations ----

json generate_recommendations(const json& products_in, const json& summary, const json& health) {
  const json products = products_in.is_array() ? products_in : json::array();
  const size_t n = products.size();
  json high = json::array(), medium = json::array(), low = json::array();
  // Sorts entries into three lists as they are made, so the final order is by priority and, within
  // a priority, by the order of the blocks below.
  auto add = [&](const std::string& priority, json rec) {
    rec["priority"] = priority;
    (priority == "high" ? high : priority == "medium" ? medium : low).push_back(std::move(rec));
  };
  // The two lists run in parallel. Products without a title still add an empty string, so
  // titles.size() is the number of matches.
  auto ids_and_titles = [&](const std::function<bool(const json&)>& pred) {
    json ids = json::array();
    std::vector<std::string> titles;
    for (const auto& p : products)
      if (p.is_object() && pred(p)) {
        ids.push_back(p.value("id", json()));
        titles.push_back(text_of(p, "title"));
      }
    return std::make_pair(ids, titles);
  };
  // Missing, null and unreadable figures all read as 0, which keeps the rules that need a positive
  // figure from firing.
  auto num = [](const json& obj, const char* key) {
    return obj.is_object() && obj.contains(key) ? money_value(obj[key], 0.0).value_or(0.0) : 0.0;
  };

  // seo_gap
  {
    // A product without the flag counts as having no description, so passing products that were
    // not annotated would report all of them. Eleven or more matches raise the priority to high.
    auto [ids, titles] = ids_and_titles([](const json& p) { return p.value("_has_meta_desc", json(false)) != true; });
    size_t k = titles.size();
    if (k >= 1) {
      std::string body =
          "Missing descriptions reduce search visibility and lower your store health score. "
          "Add descriptions to: " +
          first_titles(titles) + (k > 3 ? "... and " + std::to_string(k - 3) + " more." : ".");
      add(k > 10 ? "high" : "medium", {{"icon", "search"},
                                       {"title", plural_products(k, "has", "have") + " no SEO description"},
                                       {"body", body},
                                       {"action", "fix_seo"},
                                       {"affected_ids", ids}});
    }
  }
  // type_mismatch
  double rev90 = num(summary, "revenue_90d");
  // Without revenue there is no share to work out, so this test also prevents a division by zero.
  if (rev90 > 0 && summary.contains("by_product_type") && summary["by_product_type"].is_object()) {
    auto [order, counts] = count_types(products);
    const json& bpt = summary["by_product_type"];
    for (const auto& [t, v] : bpt.items())
      if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
    for (const auto& t : order) {
      if (!bpt.contains(t)) continue;
      double rev = num(bpt[t], "revenue");
      if (rev == 0) continue;
      double rshare = rev / rev90;
      // A type found only in the summary gets a count of 0 from the map and so a catalogue share
      // of 0. Example: a type earning 500 of 1000 with 1 of 10 products has shares of 50% and 10%,
      // which passes both limits.
      double cshare = n ? static_cast<double>(counts[t]) / static_cast<double>(n) : 0.0;
      if (rshare > 0.4 && cshare < 0.2)
        add("high", {{"icon", "trending-up"},
                     {"title", t + " outsells its catalog share - make more"},
                     {"body", t + " generates " + percent(rshare) + " of your revenue but is only " + percent(cshare) +
                                  " of your catalog. Creating more " + t + " products is your highest-leverage move."},
                     {"action", "expand_type"},
                     {"affected_type", t}});
    }
  }
  // dead_weight
  {
    // Stricter than the stale flag, which starts at 61 days: products aged 61 to 89 days are
    // marked but not yet listed here.
    auto [ids, titles] = ids_and_titles([](const json& p) {
      const json age = p.value("_age_days", json(0));
      return p.value("_stale", json(false)) == true && age.is_number() && age.get<double>() >= 90;
    });
    size_t k = titles.size();
    if (k >= 1) {
      std::string body = std::string("These products haven't sold since publishing") +
                         (k > 3 ? " (" + std::to_string(k) + " total)" : "") + ": " + first_titles(titles) +
                         (k > 3 ? "... and " + std::to_string(k - 3) + " more." : ".") +
                         " Consider a price drop, a title refresh with trending keywords, or unpublishing to keep "
                         "your catalog tight.";
      add("medium", {{"icon", "archive"},
                     {"title", plural_products(k, "has", "have") + " zero sales after 90+ days"},
                     {"body", body},
                     {"action", "review_stale"},
                     {"affected_ids", ids}});
    }
  }
  // aov_opportunity
  double aov = num(summary, "avg_order_value");
  // An average of 0 means no sales or no data, so it gives no advice about raising it.
  if (aov > 0 && aov < 50) {
    bool premium = false;
    for (const auto& p : products)
      if (p.contains("variants") && p["variants"].is_array())
        for (const auto& v : p["variants"])
          if (auto pr = money_value(v.is_object() ? v.value("price", json()) : json(), 0.0); pr && *pr > 150)
            premium = true;
    // A single variant above 150 in any product is enough to drop this advice; exactly 150 is not.
    if (!premium) {
      std::string a = std::to_string(round_whole(aov));
      add("medium", {{"icon", "dollar-sign"},
                     {"title", "AOV is $" + a + " - no premium tier exists"},
                     {"body", "Your average order is $" + a +
                                  " and you have no products priced above $150. A large-format canvas, limited framed "
                                  "print, or bundled set could significantly raise AOV without additional traffic."},
                     {"action", "add_premium"}});
    }
  }
  // geo_gap
  {
    static const std::set<std::string> eu = {"AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "ES",
                                             "FI", "FR", "HR", "HU", "IE", "IT", "LT", "LU", "LV",
                                             "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK"};
    bool any_eu = false;
    if (summary.contains("by_country") && summary["by_country"].is_object())
      for (const auto& [code, c] : summary["by_country"].items())
        if (eu.count(code)) any_eu = true;
    if (!any_eu && num(summary, "order_count") >= 10)
      add("low", {{"icon", "globe"},
                  {"title", "No EU sales - consider Gelato fulfillment"},
                  {"body",
                   "Germany, France, and the Netherlands are strong wall art markets. You have zero EU orders "
                   "in the last 90 days. Adding Gelato's EU print centers cuts shipping time to 2-4 days and "
                   "removes the customs friction that suppresses conversion."},
                  {"action", "geo_gelato"}});
  }
  // catalog_thin; an empty store has nothing published yet, which is not a "thin" catalogue of 0
  if (n == 0)
    add("high", {{"icon", "package"},
                 {"title", "No published products yet"},
                 {"body",
                  "Your store has no published products, so there is nothing for buyers to find yet. Publish your "
                  "first drops; a target of 25-50 products gives buyers more to browse and improves your chances of "
                  "appearing in collection pages."},
                 {"action", "grow_catalog"}});
  else if (n < 10)
    add("high", {{"icon", "package"},
                 {"title", "Catalog is thin - only " + std::to_string(n) + " published product" + (n == 1 ? "" : "s")},
                 {"body",
                  "Shopify's search algorithm rewards stores with deeper catalogs. A target of 25-50 products "
                  "gives buyers more to browse and improves your chances of appearing in collection pages."},
                 {"action", "grow_catalog"}});
  // no_images
  {
    auto [ids, titles] = ids_and_titles(
        [](const json& p) { return !p.contains("images") || !p["images"].is_array() || p["images"].empty(); });
    size_t k = titles.size();
    if (k >= 1)
      add(k > 5 ? "high" : "medium", {{"icon", "image-off"},
                                      {"title", plural_products(k, "has", "have") + " no images"},
                                      {"body", "Products without images almost never sell. Affected: " +
                                                   first_titles(titles) + (k > 3 ? "..." : ".")},
                                      {"action", "add_images"},
                                      {"affected_ids", ids}});
  }
  // price_floor
  {
    // One cheap variant is enough to list the product. A price of 0 is left out because missing
    // prices also convert to 0.
    auto [ids, titles] = ids_and_titles([](const json& p) {
      if (!p.contains("variants") || !p["variants"].is_array()) return false;
      for (const auto& v : p["variants"]) {
        auto pr = money_value(v.is_object() ? v.value("price", json()) : json(), 0.0);
        if (pr && *pr > 0 && *pr < 10) return true;
      }
      return false;
    });
    size_t k = titles.size();
    if (k >= 1)
      add("medium", {{"icon", "alert-triangle"},
                     {"title", k == 1 ? std::string("1 product is priced under $10")
                                      : std::to_string(k) + " products are priced under $10"},
                     {"body",
                      "Products priced below $10 are likely test listings or placeholders. POD fulfillment "
                      "costs make sub-$10 prices unprofitable. Review and reprice: " +
                          first_titles(titles) + (k > 3 ? "..." : ".")},
                     {"action", "fix_pricing"},
                     {"affected_ids", ids}});
  }
  // diversity_gap
  {
    // The default of 100 means that absent health data gives no advice. A score below 30 means
    // that one type holds more than about 91% of the catalogue, or is the only type.
    double diversity = 100;
    if (health.is_object() && health.contains("sub_scores") && health["sub_scores"].is_object() &&
        health["sub_scores"].contains("product_diversity"))
      diversity = num(health["sub_scores"], "product_diversity");
    if (diversity < 30 && n >= 10) {
      auto [order, counts] = count_types(products);
      // front() needs at least one type, which the n >= 10 condition guarantees. The strict
      // comparison below keeps the type seen first when counts are equal.
      std::string top = order.front();
      for (const auto& t : order)
        if (counts[t] > counts[top]) top = t;
      std::string s = percent(static_cast<double>(counts[top]) / static_cast<double>(n));
      add("low", {{"icon", "layers"},
                  {"title", s + " of your catalog is " + top},
                  {"body", top + " is " + s +
                               " of your catalog. Buyers often browse multiple product types together. Expanding into "
                               "one or two adjacent types (e.g., adding phone cases or tote bags) can increase average "
                               "items per order."},
                  {"action", "diversify_catalog"}});
    }
  }
  json all = json::array();
  for (auto* list : {&high, &medium, &low})
    for (auto& r : *list) all.push_back(std::move(r));
  engine_log()->info("generate_recommendations: {} recommendations ({} high, {} medium, {} low)", all.size(), high.size(),
                 medium.size(), low.size());
  return all;
}

// ---- intelligence bridge ----

json build_intel_bridge(const json& snapshot, const std::vector<std::string>& artist_keywords, const json& store_data) {
  if (!snapshot.is_object() || snapshot.empty()) return json::array();
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Both lists are kept in lower case and compared with a lower-case trend keyword, so case does
  // not affect a match.
  std::vector<std::string> titles, keywords;
  json products = store_data.is_object() ? store_data.value("products", json::array()) : json::array();
  json summary = store_data.is_object() ? store_data.value("sales_summary", json::object()) : json::object();
  if (products.is_array())
    for (const auto& p : products) titles.push_back(lower(text_of(p, "title")));
  for (const auto& k : artist_keywords) keywords.push_back(lower(k));
  json insights = json::array();
  std::set<std::string> seen;
  json recs = snapshot.value("recommendations", json::array());
  if (recs.is_array()) {
    for (const auto& r : recs) {
      std::string kw = text_of(r, "keyword");
      // Entries without a keyword fall back to their title; those with neither are skipped.
      if (kw.empty()) kw = text_of(r, "title");
      if (kw.empty()) continue;
      std::string lk = lower(kw);
      // Keywords that differ only in case are handled once, and the message uses the spelling that
      // came first.
      if (!seen.insert(lk).second) continue;
      // Looks for the trend inside the longer text, not the reverse: "fox" matches the title "red
      // fox print", but "red fox print" does not match a title that is just "fox". The same holds
      // for the artist's keywords below.
      bool in_catalog = std::any_of(titles.begin(), titles.end(),
                                    [&](const std::string& t) { return t.find(lk) != std::string::npos; });
      bool artists = std::any_of(keywords.begin(), keywords.end(),
                                 [&](const std::string& k) { return k.find(lk) != std::string::npos; });
      // Being in the catalogue decides first. A trend found in neither the catalogue nor the
      // artist's keywords produces no message.
      if (artists && !in_catalog)
        insights.push_back({{"type", "trend_gap"},
                            {"keyword", kw},
                            {"message", "'" + kw +
                                            "' is trending AND matches your style - you don't have it in your catalog "
                                            "yet. This is an open opportunity."}});
      else if (in_catalog)
        insights.push_back({{"type", "trend_confirm"},
                            {"keyword", kw},
                            {"message", "'" + kw +
                                            "' is trending and you already have it in your catalog. Consider "
                                            "highlighting these products in your store announcement bar or social "
                                            "posts."}});
    }
  }
  // Follows a chain of keys and gives 0 as soon as one is missing or the value at the end is not a
  // number, so an incomplete snapshot needs no separate checks.
  auto number_at = [](const json& root, std::initializer_list<const char*> path) {
    const json* cur = &root;
    for (const char* k : path) {
      if (!cur->is_object() || !cur->contains(k)) return 0.0;
      cur = &(*cur)[k];
    }
    return cur->is_number() ? cur->get<double>() : 0.0;
  };
  // The alignment is stored as a fraction, so 0.82 becomes 82. It is rounded before the
  // comparison, so the number shown always agrees with the limit of 70.
  long long colour = round_whole(100.0 * number_at(snapshot, {"color_alignment", "overall_alignment"}));
  json top = summary.is_object() ? summary.value("top_products", json::array()) : json::array();
  if (colour > 70 && top.is_array() && !top.empty()) {
    std::vector<std::string> names;
    for (const auto& t : top) names.push_back(text_of(t, "title"));
    insights.push_back({{"type", "color_marketing"},
                        {"message", "Your color palette scores " + std::to_string(colour) +
                                        "% against current Pantone trends. Lead your next marketing push with your "
                                        "top sellers: " +
                                        first_titles(names) + "."}});
  }
  double temp = number_at(snapshot, {"market_weather", "temperature", "score"});
  // "%g" drops needless zeros, so 72.0 is shown as "72" and 72.5 as "72.5".
  std::string t = fmt("%g", temp);
  // Temperatures between 30 and 80 give no message. The cool branch starts at 1 because a missing
  // temperature reads as 0 and would otherwise be reported as a soft market.
  if (temp >= 80)
    insights.push_back({{"type", "market_hot"},
                        {"message", "Market temperature is " + t +
                                        "% - conditions are hot for new drops. Consider launching your next product "
                                        "batch this week."}});
  else if (temp >= 1 && temp <= 30)
    insights.push_back({{"type", "market_cool"},
                        {"message", "Market temperature is " + t +
                                        "% - demand signals are soft. Focus on catalog quality and SEO rather than new "
                                        "drops right now."}});
  engine_log()->info("build_intel_bridge: {} insights generated", insights.size());
  return insights;
}

}  // namespace tovrane::advisor
