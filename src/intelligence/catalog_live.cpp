/*
 * Compares what print-on-demand providers charge for each product category, from live replies,
 * costs saved with templates and reference estimates, and keeps the last sweep of each account in
 * memory. A sweep in compare_live first gathers what all categories share, Printful's catalogue
 * and the Printify costs, on the calling thread. Pool threads then price one category each at a
 * time, reading that shared data and writing to their own slot, while one SourceReport collects
 * the outcomes. Once they have joined, estimates fill the gaps and the sweep is stored under the
 * cache mutex as a shared pointer to const data, which readers go on using without the lock.
 */
#include "intelligence/catalog_live.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "intelligence/commerce_intel.h"
#include "intelligence/intel_util.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/source_report.h"
#include "shared/static_data.h"
#include "shared/text_util.h"

namespace tovrane::intelligence::catalog_live {

namespace {

using json = nlohmann::json;
namespace http = shared::http;

auto clive_log() { return shared::get_logger("tovrane.catalog_live"); }

// The keywords are a list, not a map, because their order decides: category_for_name takes the
// first one that matches.
struct CliveTables {
  std::vector<CategoryRow> rows;
  std::vector<std::pair<std::string, std::string>> keywords;
};

// A missing, null or non-text value gives nothing, and clive_category_entries then skips that
// provider for the category. The contains test has to come first, since operator[] on a const
// object requires the key to exist.
std::optional<std::string> clive_opt_text(const json& row, const char* key) {
  if (!row.contains(key) || !row[key].is_string()) return std::nullopt;
  return row[key].get<std::string>();
}

const CliveTables& clive_tables() {
  // Parsed once, on first use, and the language makes threads wait for that first parse. If it
  // throws, the static stays unset and the next call tries again. compare_live gets here through
  // CATEGORY_MAP before it starts a thread, so the error reaches its caller.
  static const CliveTables tables = [] {
    CliveTables t;
    auto raw = shared::static_data("catalog_live.json");
    if (!raw) throw std::runtime_error("catalog_live.json is missing from the program");
    const json doc = json::parse(*raw);
    // `at` makes category and label mandatory: a row without one throws and no table is built. The
    // three provider fields may be absent.
    for (const auto& r : doc.at("category_map"))
      t.rows.push_back({r.at("category").get<std::string>(), r.at("label").get<std::string>(),
                        clive_opt_text(r, "gelato_uid"), clive_opt_text(r, "printful_search"),
                        clive_opt_text(r, "printify_search")});
    for (const auto& k : doc.at("keywords"))
      t.keywords.emplace_back(k.at("keyword").get<std::string>(), k.at("category").get<std::string>());
    return t;
  }();
  return tables;
}

// An absent or non-text setting reads as "", the same as one that is not set. Trimming keeps a
// pasted line break or space out of the request headers and out of the keys' fingerprint.
std::string clive_setting(const json& cfg, const char* key) {
  if (!cfg.is_object() || !cfg.contains(key) || !cfg[key].is_string()) return "";
  return shared::text::trim(cfg[key].get<std::string>());
}

// Reasons of providers that were not asked.
const char* const kNoKey = "no API key set";
// compare_live compares the recorded reasons with these two texts to tell a provider that was not
// asked from a request that failed. Another wording for a skipped provider would count as a failed
// request and shorten the sweep's time in the cache.
const char* const kNoShop = "no shop id set";

// A number or numeric text; nothing otherwise (booleans and non-finite values included).
std::optional<double> clive_number(const json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const auto s = shared::text::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    // stod stops at the first character it cannot use and throws when there is no number or it is
    // out of range. Comparing pos with the length refuses such leftovers: "12.50" gives 12.5,
    // while "12.50 USD" stops at 5 of 9 characters and gives nothing.
    try {
      size_t pos = 0;
      d = std::stod(s, &pos);
      if (pos != s.size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // stod also reads "inf" and "nan", which would upset the comparisons for the lowest price.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

double clive_round2(double v) { return round_places(v, 2); }

// One GET with the sweep's time-out and no retries. The parsed body of a 200 reply, else
// nothing with `why` set from the status or the transport error (never the address).
std::optional<json> clive_get(const std::string& url, http::Headers headers, http::Params params,
                              std::string* why = nullptr, int* status = nullptr) {
  http::Options opts;
  opts.headers = std::move(headers);
  opts.params = std::move(params);
  opts.timeout = REQUEST_TIMEOUT;
  opts.total_timeout = REQUEST_TIMEOUT;
  opts.max_retries = 0;
  auto r = http::get(url, std::move(opts));
  // Set before the status is judged, so the caller has it for failed requests too. A status of 200
  // with no result means that the body was not JSON.
  if (status) *status = r.status;
  if (r.status != 200) {
    if (why) *why = r.summary(200);
    return std::nullopt;
  }
  auto j = r.json();
  if (j.is_discarded()) {
    if (why) *why = "reply is not JSON";
    return std::nullopt;
  }
  return j;
}

http::Headers clive_bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
http::Headers clive_printify_headers(const std::string& key) {
  return {{"Authorization", "Bearer " + key}, {"User-Agent", "Tovrane/1.0"}};
}

// Brings ids to text so that 12 and "12" compare equal. A floating 12.0 becomes "12.0" and does
// not match them. Null, booleans, lists and objects give "".
std::string clive_id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return v.dump();
  return "";
}

// The lowest positive numeric value among the items' `key` (cents), in USD.
std::optional<double> clive_lowest_cents(const json& variants, const char* key) {
  std::optional<double> best;
  if (!variants.is_array()) return best;
  for (const auto& v : variants) {
    if (!v.is_object() || !v.contains(key)) continue;
    auto c = clive_number(v[key]);
    // Zero and negative costs are passed over, so they cannot win as the lowest: 0, "1250" and 980
    // give 980, returned as 9.8.
    if (c && *c > 0 && (!best || *c < *best)) best = *c;
  }
  if (best) return *best / 100.0;
  return best;
}

// Changes the first byte only. The cast is needed because toupper is undefined for negative char
// values.
std::string clive_capitalised(std::string key) {
  if (!key.empty()) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  return key;
}

// `cost` is in USD, not cents. integration_status is "live" whatever the origin of the price;
// `source` is the field that tells "live", "template" and "estimate" apart.
ojson clive_entry(const std::string& provider, const std::string& name, double cost, const char* source) {
  return ojson{{"provider", provider},
               {"provider_name", name},
               {"base_cost", clive_round2(cost)},
               {"source", source},
               {"integration_status", "live"}};
}

// Equal costs keep the order in which they were added. As clive_gap_fill appends to entries
// already there, an estimate never moves ahead of a live or template price of the same amount.
void clive_sort(ojson& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ojson& a, const ojson& b) {
    return a["base_cost"].get<double>() < b["base_cost"].get<double>();
  });
}

// A Printify cost of one category: read from the shop's products now, or saved with a
// template (a cost noted when the template was made, not a live price).
struct PrintifyCost {
  double cost = 0;
  // Becomes the entry's source in clive_category_entries: "live" when set, else "template".
  bool live = false;
};

// category -> lowest Printify cost from the shop's products (scanned) and the saved templates.
std::map<std::string, PrintifyCost> clive_printify_costs(const Credentials& creds, const json& templates,
                                                         const std::function<void(int page)>& on_page,
                                                         shared::SourceReport& report) {
  std::map<std::string, PrintifyCost> costs;
  // The scan needs both the key and the shop id. Without them only the saved templates give costs.
  if (!creds.printify_key.empty() && !creds.printify_shop_id.empty()) {
    // Several shop products can share a blueprint: the title of the first one seen is kept, with
    // the lowest cost of them all. Infinity stands for "no usable cost yet", and a blueprint still
    // at infinity after the scan is left out.
    std::map<std::string, std::pair<std::string, double>> blueprints;  // id -> (name, cost)
    std::vector<std::string> order;
    const std::string url =
        std::string(kPrintifyApi) + "/shops/" + http::url_encode(creds.printify_shop_id) + "/products.json";
    // Stops at the page limit, at a page without products or at a failed request. What earlier
    // pages gave is kept in each case.
    for (int page = 1; page <= PRINTIFY_SCAN_PAGES; ++page) {
      if (on_page) on_page(page);
      std::string why;
      int status = 0;
      auto reply =
          clive_get(url, clive_printify_headers(creds.printify_key),
                    {{"limit", std::to_string(PRINTIFY_SCAN_LIMIT)}, {"page", std::to_string(page)}}, &why, &status);
      if (!reply) {
        // Other statuses are not logged here; on the first page they still reach the report
        // through `why`.
        if (status == 0 || status == 200) clive_log()->warn("compare_live: Printify shop product scan failed: {}", why);
        // A page past the shop's last may answer 404; only a failed first page is a failure.
        if (page == 1) report.failed("Printify", why);
        break;
      }
      // The first page settles the outcome for the whole scan, so a later page that fails does not
      // turn an answer into a failure.
      if (page == 1) report.answered("Printify");
      const json data = reply->is_object() && reply->contains("data") ? (*reply)["data"] : json();
      if (!data.is_array() || data.empty()) break;
      for (const auto& product : data) {
        if (!product.is_object() || !product.contains("blueprint_id") || product["blueprint_id"].is_null()) continue;
        const auto id = clive_id_text(product["blueprint_id"]);
        if (id.empty()) continue;
        auto cost = clive_lowest_cents(product.value("variants", json::array()), "cost");
        auto it = blueprints.find(id);
        if (it == blueprints.end()) {
          std::string title =
              product.contains("title") && product["title"].is_string() ? product["title"].get<std::string>() : "";
          // Keeps what follows the first " | ", so "Sunset | Unisex Tee" is matched to a category
          // as "Unisex Tee", and words of the design name cannot pick the category.
          const auto bar = title.find(" | ");
          if (bar != std::string::npos) title = title.substr(bar + 3);
          it = blueprints.emplace(id, std::pair{title, std::numeric_limits<double>::infinity()}).first;
          order.push_back(id);
        }
        if (cost && *cost < it->second.second) it->second.second = *cost;
      }
    }
    for (const auto& id : order) {
      const auto& [name, cost] = blueprints[id];
      if (!std::isfinite(cost)) continue;
      auto cat = category_for_name(name);
      if (!cat) continue;
      auto c = costs.find(*cat);
      // Different blueprints can fall into one category, and the cheapest one stands for it.
      if (c == costs.end() || cost < c->second.cost) costs[*cat] = PrintifyCost{cost, true};
    }
  }

  // Saved templates fill only the categories the shop scan left open.
  std::map<std::string, double> from_templates;
  if (templates.is_array()) {
    for (const auto& t : templates) {
      if (!t.is_object()) continue;
      // Only an explicit false turns a template off; a missing or non-boolean flag counts as
      // enabled.
      if (t.contains("enabled") && t["enabled"].is_boolean() && !t["enabled"].get<bool>()) continue;
      if (!t.contains("variant_costs") || !t["variant_costs"].is_object() || t["variant_costs"].empty()) continue;
      std::optional<double> best;
      for (const auto& v : t["variant_costs"]) {
        auto c = clive_number(v);
        if (c && *c > 0 && (!best || *c < *best)) best = *c;
      }
      if (!best) continue;
      // Template costs are in cents like the shop's: 1250 and "1199" give 11.99.
      const double cost = clive_round2(*best / 100.0);
      auto cat = category_for_name(t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : "");
      if (!cat) continue;
      auto c = from_templates.find(*cat);
      if (c == from_templates.end() || cost < c->second) from_templates[*cat] = cost;
    }
  }
  // emplace leaves an existing key alone, and this is what gives scanned costs precedence, even
  // over a cheaper template. Assigning with [] would overwrite them.
  for (const auto& [cat, cost] : from_templates) costs.emplace(cat, PrintifyCost{cost, false});
  return costs;
}

// The entries of one category, cheapest first; each request's outcome goes to `report`.
ojson clive_category_entries(const CategoryRow& row, const Credentials& creds, const ojson& printful_catalog,
                             const std::map<std::string, PrintifyCost>& printify_costs, shared::SourceReport& report) {
  ojson entries = ojson::array();
  // Needs both a key and a uid in the category's row. Three outcomes follow: a reason in `why` is
  // a failure, a price is an answer, and neither (a reply without a price list) is not reported at
  // all. A price of 0 counts as an answer but adds no entry.
  if (!creds.gelato_key.empty() && row.gelato_uid) {
    std::string why;
    auto p = _gelato_price(creds.gelato_key, *row.gelato_uid, &why);
    if (!why.empty())
      report.failed("Gelato", why);
    else if (p)
      report.answered("Gelato");
    if (p && *p > 0) entries.push_back(clive_entry("gelato", "Gelato", *p, "live"));
  }
  // An empty catalogue skips Printful here; when its fetch failed, compare_live has already
  // recorded the reason. A search that matches no product reports nothing.
  if (!creds.printful_token.empty() && !printful_catalog.empty() && row.printful_search) {
    std::string why;
    auto p = _printful_min_price(creds.printful_token, printful_catalog, *row.printful_search, &why);
    if (!why.empty())
      report.failed("Printful", why);
    else if (p)
      report.answered("Printful");
    if (p && *p > 0) entries.push_back(clive_entry("printful", "Printful", *p, "live"));
  }
  auto py = printify_costs.find(row.category);
  // Tested after rounding, so a cost of 0.004 does not appear as an entry of 0.00.
  if (py != printify_costs.end() && clive_round2(py->second.cost) > 0)
    entries.push_back(clive_entry("printify", "Printify", py->second.cost, py->second.live ? "live" : "template"));
  clive_sort(entries);
  return entries;
}

// Estimates of the reference catalogue for the providers a category has no live price from.
void clive_gap_fill(const std::string& category, ojson& entries) {
  const auto& catalog = commerce::PROVIDER_CATALOG();
  auto cat = catalog.find(category);
  if (cat == catalog.end() || !cat->is_object()) return;
  const auto& profiles = commerce::PROVIDER_PROFILES();
  for (auto it = cat->begin(); it != cat->end(); ++it) {
    const std::string& provider = it.key();
    // The reference catalogue may list other providers; estimates are taken only for the three
    // this comparison covers.
    if (provider != "gelato" && provider != "printful" && provider != "printify") continue;
    // True for any entry the provider already has, so a template cost keeps the estimate out just
    // as a live price does.
    const bool live = std::any_of(entries.begin(), entries.end(),
                                  [&](const ojson& e) { return e["provider"].get<std::string>() == provider; });
    if (live) continue;
    const double cost = number_at(*it, "base_cost", 0);
    // Written as a negation so that NaN is refused along with zero and negative costs.
    if (!(cost > 0)) continue;
    std::string name = clive_capitalised(provider);
    auto prof = profiles.find(provider);
    if (prof != profiles.end() && prof->is_object()) name = text_at(*prof, "name", name);
    entries.push_back(clive_entry(provider, name, cost, "estimate"));
  }
  // The estimates were appended at the end, so the cheapest-first order has to be restored.
  clive_sort(entries);
}

// The keys' fingerprint: a sweep is served only to settings with the same keys.
size_t clive_keys_tag(const Credentials& c) {
  // The line breaks keep the fields apart: without them "ab" + "c" and "a" + "bc" would give the
  // same text. The cache entry holds this number, not the keys.
  return std::hash<std::string>{}(c.gelato_key + '\n' + c.printful_token + '\n' + c.printify_key + '\n' +
                                  c.printify_shop_id);
}

// `at` is the time the sweep was stored, in epoch seconds, and `keys` the clive_keys_tag of the
// credentials it was made with.
struct CliveCacheEntry {
  Comparison result;
  double at = 0;
  size_t keys = 0;
};

std::mutex& clive_cache_mutex() {
  static std::mutex mu;
  return mu;
}
// Hold clive_cache_mutex for as long as this reference or an iterator into the map is in use.
std::map<std::string, CliveCacheEntry>& clive_cache() {
  static std::map<std::string, CliveCacheEntry> cache;
  return cache;
}

// Null tells the caller that a new sweep is needed: nothing stored, no prices in it, other keys,
// or too old. The returned pointer keeps the sweep alive even if its entry is replaced or erased
// later.
Comparison clive_fresh(const std::string& account, size_t keys) {
  std::lock_guard lock(clive_cache_mutex());
  auto it = clive_cache().find(account);
  if (it == clive_cache().end() || !it->second.result || it->second.result->prices.empty()) return nullptr;
  if (it->second.keys != keys) return nullptr;
  // A sweep in which a provider failed is retried after a few minutes, not half an hour.
  const double ttl = it->second.result->requests_failed ? FAILED_SWEEP_TTL : CACHE_TTL;
  if (shared::epoch_now() - it->second.at >= ttl) return nullptr;
  return it->second.result;
}

}  // namespace

// With no provider answering, the label is "estimate" even if template costs are among the prices.
// A provider without a key is recorded as failed too, so one that answered beside one that was not
// asked gives "partial".
std::string Sweep::label() const {
  const bool answered = sources.contains("answered") && !sources["answered"].empty();
  const bool failed = sources.contains("failed") && !sources["failed"].empty();
  return !answered ? "estimate" : failed ? "partial" : "live";
}

// Feeds the stored failures back into a SourceReport, so the wording comes from that class and not
// from a second copy here.
std::string Sweep::failure_text() const {
  shared::SourceReport report;
  if (sources.contains("failed"))
    for (const auto& f : sources["failed"]) report.failed(text_at(f, "source"), text_at(f, "error"));
  return report.failure_text();
}

const std::vector<CategoryRow>& CATEGORY_MAP() { return clive_tables().rows; }
const std::vector<std::pair<std::string, std::string>>& PRODUCT_KEYWORDS() { return clive_tables().keywords; }

// Matches substrings in table order, so a longer keyword has to stand before a shorter one it
// contains: with "mug" ahead of "travel mug", "Travel Mug 15oz" would get the category of "mug".
// Only the name is lower-cased, so the table's keywords must be lower case already.
std::optional<std::string> category_for_name(const std::string& name) {
  const auto low = shared::text::lower(name);
  for (const auto& [keyword, category] : PRODUCT_KEYWORDS())
    if (low.find(keyword) != std::string::npos) return category;
  return std::nullopt;
}

Credentials credentials_from(const json& cfg) {
  // The values are positional and must follow the field order of Credentials.
  return {clive_setting(cfg, "GELATO_API_KEY"), clive_setting(cfg, "PRINTFUL_TOKEN"),
          clive_setting(cfg, "PRINTIFY_API_KEY"), clive_setting(cfg, "PRINTIFY_SHOP_ID")};
}

// Uses the first element of the price list. Nothing with `failure` set means that the request
// failed; nothing with it untouched means that the reply was no list or an empty one. A first
// element without a usable price gives 0, so callers must test for a positive value. `failure` is
// not cleared on success and should be passed in empty.
std::optional<double> _gelato_price(const std::string& api_key, const std::string& product_uid, std::string* failure) {
  std::string why;
  auto reply = clive_get(std::string(kGelatoProductApi) + "/products/" + http::url_encode(product_uid) + "/prices",
                         {{"X-API-KEY", api_key}}, {{"country", "US"}, {"currency", "USD"}}, &why);
  if (!reply) {
    clive_log()->warn("compare_live: Gelato price of {} unavailable: {}", product_uid, why);
    if (failure) *failure = why;
    return std::nullopt;
  }
  if (!reply->is_array() || reply->empty()) return std::nullopt;
  const auto& first = (*reply)[0];
  double price = 0;
  if (first.is_object() && first.contains("price")) price = clive_number(first["price"]).value_or(0);
  return clive_round2(price);
}

std::optional<double> _printful_min_price(const std::string& token, const ojson& catalog, const std::string& search,
                                          std::string* failure) {
  const auto needle = shared::text::lower(search);
  auto title_of = [](const ojson& p) {
    return p.is_object() && p.contains("title") && p["title"].is_string()
               ? shared::text::lower(p["title"].get<std::string>())
               : std::string();
  };
  // Points into `catalog`. The first pass looks for the whole search phrase in a title and takes
  // the first product that has it.
  const ojson* match = nullptr;
  for (const auto& p : catalog)
    if (title_of(p).find(needle) != std::string::npos) {
      match = &p;
      break;
    }
  // The second pass accepts the words in any order and place: "mug glossy" is no phrase of "White
  // Glossy Mug", yet both words are in it.
  if (!match) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never reach `words`.
    for (char ch : needle + ' ') {
      if (ch == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += ch;
      }
    }
    for (const auto& p : catalog) {
      const auto t = title_of(p);
      // all_of is true for an empty list, so without the first test a search made of spaces would
      // take the first product.
      if (!words.empty() && std::all_of(words.begin(), words.end(),
                                        [&](const std::string& w) { return t.find(w) != std::string::npos; })) {
        match = &p;
        break;
      }
    }
  }
  if (!match || !match->contains("id")) return std::nullopt;
  const auto id = clive_id_text((*match)["id"]);
  if (id.empty()) return std::nullopt;
  std::string why;
  auto reply =
      clive_get(std::string(kPrintfulApi) + "/products/" + http::url_encode(id), clive_bearer(token), {}, &why);
  if (!reply) {
    clive_log()->warn("compare_live: Printful product {} unavailable: {}", id, why);
    if (failure) *failure = why;
    return std::nullopt;
  }
  const json result = reply->is_object() && reply->contains("result") ? (*reply)["result"] : json();
  const json variants = result.is_object() && result.contains("variants") ? result["variants"] : json();
  // These prices are in currency units, not cents, hence no division by 100 as in the Printify
  // code.
  std::optional<double> best;
  if (variants.is_array())
    for (const auto& v : variants) {
      if (!v.is_object() || !v.contains("price")) continue;
      auto p = clive_number(v["price"]);
      if (p && (!best || *p < *best)) best = *p;
    }
  if (!best) return std::nullopt;
  return clive_round2(*best);
}

// Narrows down in steps: the first blueprint whose title contains the search, that blueprint's
// first print provider, then its variants. The cost comes from a shop product with the same
// blueprint and provider, if there is one. Any step that finds nothing ends with nothing, and no
// reason is passed on.
std::optional<double> _printify_min_cost(const std::string& token, const std::string& shop_id,
                                         const std::string& search) {
  try {
    const auto headers = clive_printify_headers(token);
    const auto needle = shared::text::lower(search);
    auto blueprints = clive_get(std::string(kPrintifyApi) + "/catalog/blueprints.json", headers, {});
    if (!blueprints || !blueprints->is_array()) return std::nullopt;
    std::string bp;
    for (const auto& b : *blueprints)
      if (b.is_object() && b.contains("title") && b["title"].is_string() &&
          shared::text::lower(b["title"].get<std::string>()).find(needle) != std::string::npos) {
        bp = clive_id_text(b.value("id", json()));
        break;
      }
    if (bp.empty()) return std::nullopt;
    const std::string bp_url = std::string(kPrintifyApi) + "/catalog/blueprints/" + http::url_encode(bp);
    auto providers = clive_get(bp_url + "/print_providers.json", headers, {});
    if (!providers || !providers->is_array() || providers->empty() || !(*providers)[0].is_object()) return std::nullopt;
    const std::string pp = clive_id_text((*providers)[0].value("id", json()));
    if (pp.empty()) return std::nullopt;
    auto reply = clive_get(bp_url + "/print_providers/" + http::url_encode(pp) + "/variants.json", headers, {});
    if (!reply) return std::nullopt;
    // Accepts a bare list as well as an object with a "variants" list.
    const json variants = reply->is_array() ? *reply : reply->is_object() ? reply->value("variants", json()) : json();
    if (!variants.is_array()) return std::nullopt;

    std::map<std::string, double> shop_costs;  // variant id -> cost (cents)
    if (!shop_id.empty()) {
      const std::string url = std::string(kPrintifyApi) + "/shops/" + http::url_encode(shop_id) + "/products.json";
      bool found = false;
      // Looks through at most 5 pages of 20, 100 products, and stops at the first one with the
      // same blueprint and provider. A failed page ends the search without failing the call.
      for (int page = 1; page <= 5 && !found; ++page) {
        auto products = clive_get(url, headers, {{"limit", "20"}, {"page", std::to_string(page)}});
        if (!products || !products->is_object()) break;
        const json data = products->value("data", json());
        if (!data.is_array() || data.empty()) break;
        for (const auto& p : data) {
          if (!p.is_object() || clive_id_text(p.value("blueprint_id", json())) != bp ||
              clive_id_text(p.value("print_provider_id", json())) != pp)
            continue;
          const json pv = p.value("variants", json::array());
          if (pv.is_array())
            for (const auto& v : pv)
              if (v.is_object() && v.contains("cost"))
                if (auto c = clive_number(v["cost"])) shop_costs[clive_id_text(v.value("id", json()))] = *c;
          found = true;
          break;
        }
      }
    }
    std::optional<double> best;
    for (const auto& v : variants) {
      if (!v.is_object()) continue;
      // A shop cost counts only if its variant is also in the provider's list.
      auto it = shop_costs.find(clive_id_text(v.value("id", json())));
      if (it != shop_costs.end() && it->second > 0 && (!best || it->second < *best)) best = it->second;
    }
    if (!best) {
      // The fallback for when no shop cost matched: costs carried by the listed variants
      // themselves. clive_lowest_cents has already turned them into USD, while `best` below is
      // still in cents.
      if (auto own = clive_lowest_cents(variants, "cost")) return clive_round2(*own);
      return std::nullopt;
    }
    return clive_round2(*best / 100.0);
  } catch (const std::exception& e) {
    clive_log()->debug("_printify_min_cost failed: {}", e.what());
    return std::nullopt;
  }
}

// Never sends a request, so null can simply mean that no sweep was made with the current keys.
Comparison cached_comparison(const json& cfg, const std::string& account) {
  return clive_fresh(account, clive_keys_tag(credentials_from(cfg)));
}

// Ignores both age and keys, unlike cached_comparison, so the prices may be older than the cache
// time or come from earlier credentials.
Comparison last_comparison(const std::string& account) {
  std::lock_guard lock(clive_cache_mutex());
  auto it = clive_cache().find(account);
  if (it == clive_cache().end() || !it->second.result || it->second.result->prices.empty()) return nullptr;
  return it->second.result;
}

// Sweeps already handed out stay valid through their shared pointers. One still running stores its
// result afterwards.
void clear_cache() {
  std::lock_guard lock(clive_cache_mutex());
  clive_cache().clear();
}

// No lock is held during the requests, so two calls for one account can both sweep, and the one
// that finishes last is kept. `progress` is called on the calling thread at first and then on pool
// threads, so it must not depend on the thread.
Comparison compare_live(const json& cfg, bool force_refresh, const std::string& account, const ProgressFn& progress) {
  const Credentials creds = credentials_from(cfg);
  const size_t keys = clive_keys_tag(creds);
  if (!force_refresh)
    if (auto fresh = clive_fresh(account, keys)) return fresh;

  const double started = shared::epoch_now();
  const auto& rows = CATEGORY_MAP();
  // The two extra steps are the Printful catalogue and the Printify scan: 20 categories make 22
  // steps. `done` therefore starts at 2 and reaches the total with the last category.
  const int total = static_cast<int>(rows.size()) + 2;
  auto report = [&](int done, const std::string& label) {
    if (progress) progress(done, total, label);
  };

  shared::SourceReport sources;
  if (creds.gelato_key.empty()) sources.failed("Gelato", kNoKey);
  if (creds.printful_token.empty()) sources.failed("Printful", kNoKey);
  if (creds.printify_key.empty())
    sources.failed("Printify", kNoKey);
  else if (creds.printify_shop_id.empty())
    sources.failed("Printify", kNoShop);

  // Printful's catalogue once per sweep.
  ojson printful_catalog = ojson::array();
  if (!creds.printful_token.empty()) {
    report(0, "Printful catalogue");
    std::string why;
    auto reply = clive_get(std::string(kPrintfulApi) + "/products", clive_bearer(creds.printful_token), {}, &why);
    if (!reply) {
      clive_log()->warn("compare_live: Printful catalog fetch failed: {}", why);
      sources.failed("Printful", why);
    } else if (reply->is_object() && reply->contains("result") && (*reply)["result"].is_array()) {
      // Converted through text because the reply is a json value and the catalogue an ojson one.
      for (const auto& p : (*reply)["result"])
        if (p.is_object()) printful_catalog.push_back(ojson::parse(p.dump()));
    }
  }

  // Printify costs from the shop's products and the saved templates.
  const json templates = cfg.is_object() && cfg.contains("printify_templates") ? cfg["printify_templates"] : json();
  const auto printify_costs = clive_printify_costs(
      creds, templates, [&](int page) { report(1, "Printify shop products, page " + std::to_string(page)); }, sources);

  // One task per category on a small pool.
  std::vector<ojson> per_category(rows.size(), ojson::array());
  std::atomic<size_t> next{0};
  std::atomic<int> done{2};
  std::mutex report_mu;
  report(2, "product prices");
  auto worker = [&] {
    // The atomic increment gives each index to exactly one worker. A worker ends when it draws an
    // index past the last row.
    for (size_t i = next++; i < rows.size(); i = next++) {
      // An exception leaving a thread function ends the whole program, so a category's error is
      // caught here. Its slot is emptied and left to the estimates.
      try {
        per_category[i] = clive_category_entries(rows[i], creds, printful_catalog, printify_costs, sources);
      } catch (const std::exception& e) {
        clive_log()->warn("compare_live: category {} failed: {}", rows[i].category, e.what());
        per_category[i] = ojson::array();
      }
      // The count is raised under the same lock that covers the callback, so progress calls come
      // one at a time and with rising numbers.
      std::lock_guard lock(report_mu);
      report(++done, rows[i].label);
    }
  };
  // No more threads than categories, since a surplus one would find no index to work on.
  const size_t threads = std::min<size_t>(POOL_SIZE, rows.size());
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  // The slots may be read only after this, and the locals the workers hold by reference must
  // outlive them.
  for (auto& t : pool) t.join();

  ojson result = ojson::object();
  for (size_t i = 0; i < rows.size(); ++i) {
    ojson entries = std::move(per_category[i]);
    // If the estimates throw, the entries gathered so far are still used. A category that ends up
    // with none is left out of the result.
    try {
      clive_gap_fill(rows[i].category, entries);
    } catch (const std::exception& e) {
      clive_log()->warn("compare_live: gap fill of {} skipped: {}", rows[i].category, e.what());
    }
    if (!entries.empty()) result[rows[i].category] = std::move(entries);
  }

  // Has to stay ahead of the move of `result` below, as it reads its size. "ok" for Gelato says
  // only that a key was set, and the Printify count includes template costs.
  clive_log()->info("compare_live: {} categories in {:.1f}s (G={} PF={} PY={}, gap-filled from static)", result.size(),
                    shared::epoch_now() - started, creds.gelato_key.empty() ? "skip" : "ok",
                    creds.printful_token.empty() || printful_catalog.empty() ? "skip" : "ok",
                    creds.printify_key.empty() || creds.printify_shop_id.empty()
                        ? std::string("skip")
                        : std::to_string(printify_costs.size()) + " cats");

  // A missing key or shop id is not a failed request: asking again soon would not change it, so
  // such a sweep keeps the full cache time.
  bool requests_failed = false;
  for (const auto& [source, why] : sources.failures())
    if (why != kNoKey && why != kNoShop) requests_failed = true;
  auto shared_result = std::make_shared<const Sweep>(Sweep{std::move(result), sources.to_json(), requests_failed});
  {
    std::lock_guard lock(clive_cache_mutex());
    auto& cache = clive_cache();
    const double now = shared::epoch_now();
    // erase returns the next iterator, so the loop header advances only when the entry stays.
    for (auto it = cache.begin(); it != cache.end();)  // accounts not seen for a day are dropped
      it = now - it->second.at > 86400 ? cache.erase(it) : std::next(it);
    // Replaces the account's previous sweep. One without prices is stored too, but clive_fresh and
    // last_comparison return null for it.
    cache[account] = CliveCacheEntry{shared_result, now, keys};
  }
  return shared_result;
}

}  // namespace tovrane::intelligence::catalog_live
