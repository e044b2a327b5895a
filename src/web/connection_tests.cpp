#include "web/connection_tests.h"

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "web/app_log.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::web {

using nlohmann::json;
using nlohmann::ordered_json;
namespace http = shared::http;
using ops::cfg_flag;
using ops::lower;
using ops::trim;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Shopify token cache ----

struct CachedToken {
  std::string token;
  double expires_at = 0;
};
std::mutex g_token_mu;
std::map<std::pair<std::string, std::string>, CachedToken> g_token_cache;

}  // namespace

http::Options check_options(double timeout) {
  http::Options o;
  o.timeout = timeout;
  o.max_retries = 0;
  return o;
}

// ---- text helpers ----

namespace {

// The message of a failure to reach a service at all; nullopt for any other text.
std::optional<std::string> transport_error(const std::string& text) {
  if (contains(text, "getaddrinfo") || contains(text, "Name or service") || contains(text, "resolve host") ||
      contains(text, "NameResolutionError"))
    return "Cannot reach server - check the URL";
  if (contains(text, "ConnectionRefused") || contains(text, "Connection refused"))
    return "Connection refused - is the server running?";
  if (contains(text, "Max retries exceeded") || contains(text, "Couldn't connect to server") ||
      contains(text, "Failed to connect to"))
    return "Cannot connect - check URL and network";
  if (contains(lower(text), "timed out") || contains(text, "Timeout")) return "Connection timed out";
  if (contains(text, "SSL") || contains(text, "CERTIFICATE_VERIFY"))
    return "SSL certificate error - check URL uses https://";
  return std::nullopt;
}

}  // namespace

std::string clean_error(const std::string& text) {
  if (trim(text).empty()) return "Unknown error";
  if (auto transport = transport_error(text)) return *transport;
  if (contains(text, "401")) return "Invalid credentials (401)";
  if (contains(text, "403")) return "Access denied (403) - check token permissions";
  if (contains(text, "400")) return "Bad request (400) - check credentials format";
  if (contains(text, "404")) return "Not found (404) - check store URL or ID";
  auto first = trim(text.substr(0, text.find('\n')));
  if (ops::utf8_length(first) > 80) return ops::utf8_prefix(first, 80) + "\xE2\x80\xA6";
  return first;
}

std::string adapter_error(const std::string& text) {
  if (trim(text).empty()) return "Unknown error";
  if (auto transport = transport_error(text)) return *transport;
  auto first = trim(text.substr(0, text.find('\n')));
  if (ops::utf8_length(first) <= kAdapterMessageMax) return first;
  // Leave room for the ellipsis and end on a whole word (a single over-long word is cut).
  auto cut = ops::utf8_prefix(first, kAdapterMessageMax - 1);
  if (const auto blank = cut.find_last_of(' '); blank != std::string::npos && blank > cut.size() / 2) cut.erase(blank);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ';' || cut.back() == ':'))
    cut.pop_back();
  return cut + "\xE2\x80\xA6";
}

std::string vendor_status_error(const std::string& vendor, const std::string& credential, int status,
                                const std::string& where) {
  // "Key ID and Application Key", "API credentials": several things, checked together.
  const bool several = contains(credential, " and ") || (!credential.empty() && credential.back() == 's');
  const std::string it_is = several ? "they're" : "it's";
  const std::string at = where.empty() ? "" : " " + where;
  const std::string later = " Try again in a few minutes.";
  if (status == 401) return vendor + " rejected your " + credential + ". Check that " + it_is + " correct" + at + ".";
  if (status == 403)
    return vendor + " refused your " + credential + ". Check that " + it_is + " correct" + at + " and that " +
           (several ? "they have" : "it has") + " the access Tovrane needs.";
  if (status == 404)
    return vendor + " could not find what Tovrane asked for. Check the address and IDs you entered" + at + ".";
  if (status == 408) return vendor + " did not answer in time." + later;
  if (status == 429) return vendor + " is busy and asked Tovrane to slow down. Wait a minute, then try again.";
  if (status >= 500) return vendor + " had a fault on its side." + later;
  if (status >= 400) return vendor + " refused the request. Check your " + credential + at + ", then try again.";
  return vendor + " gave an answer Tovrane could not use." + later;
}

int http_status_of(const std::string& text) {
  if (text.rfind("HTTP ", 0) != 0 || text.size() < 8) return 0;
  for (size_t i = 5; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  if (text.size() > 8 && text[8] != ':' && text[8] != ' ') return 0;
  return std::stoi(text.substr(5, 3));
}

std::string normalize_shop_domain(const std::string& store) {
  std::string s = lower(trim(store));
  for (const char* scheme : {"https://", "http://"}) {
    for (size_t pos; (pos = s.find(scheme)) != std::string::npos;) s.erase(pos, std::string(scheme).size());
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (!s.empty() && s.find('.') == std::string::npos) s += std::string(".") + kShopDomainSuffix;
  return s;
}

bool is_valid_shop_host(const std::string& host) {
  if (host.empty() || host.find_first_of("/?#@") != std::string::npos) return false;
  const std::string suffix = std::string(".") + kShopDomainSuffix;
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (size_t i = 0; i < host.size() - suffix.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (!(std::isalnum(c) || c == '-') || c >= 0x80) return false;
  }
  return true;
}

// ---- Shopify token ----

ShopifyTokenGrant shopify_exchange_client_credentials(const std::string& store, const std::string& client_id,
                                                      const std::string& client_secret) {
  ShopifyTokenGrant g;
  auto shop = normalize_shop_domain(store);
  auto id = trim(client_id), secret = trim(client_secret);
  if (shop.empty() || id.empty() || secret.empty()) {
    g.error = "Missing store, client_id, or client_secret";
    return g;
  }
  if (!is_valid_shop_host(shop)) {
    g.error = "Invalid Shopify store address: " + shop;
    return g;
  }
  auto opts = check_options(10);
  opts.headers["Content-Type"] = "application/x-www-form-urlencoded";
  opts.body = http::build_query({{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}});
  auto r = http::post("https://" + shop + "/admin/oauth/access_token", opts);
  if (r.network_error()) {
    g.error = r.error;
    return g;
  }
  if (r.status != 200) {
    g.status = r.status;
    g.error = "Shopify token exchange failed: HTTP " + std::to_string(r.status) + " " + r.body.substr(0, 200);
    return g;
  }
  auto j = r.json();
  auto tok = j.is_object() && j.contains("access_token") ? ops::value_text(j["access_token"]) : "";
  if (tok.empty()) {
    g.error = "Shopify token exchange missing access_token: " + r.body.substr(0, 200);
    return g;
  }
  long long life = 0;
  if (j.contains("expires_in") && j["expires_in"].is_number()) life = j["expires_in"].get<long long>();
  if (j.contains("expires_in") && j["expires_in"].is_string())
    life = std::atoll(j["expires_in"].get<std::string>().c_str());
  g.ok = true;
  g.token = tok;
  g.expires_in = life > 0 ? life : 86399;
  return g;
}

ShopifyToken shopify_token_for(const json& cfg, double min_remaining) {
  ShopifyToken out;
  auto pasted = cfg_text(cfg, "SHOPIFY_ACCESS_TOKEN");
  if (!pasted.empty()) {
    out.token = pasted;
    return out;
  }
  auto shop = normalize_shop_domain(cfg_text(cfg, "SHOPIFY_STORE"));
  auto id = cfg_text(cfg, "SHOPIFY_CLIENT_ID");
  auto secret = cfg_text(cfg, "SHOPIFY_CLIENT_SECRET");
  if (shop.empty() || id.empty() || secret.empty()) return out;
  auto key = std::make_pair(shop, id);
  double now = shared::epoch_now();
  {
    std::lock_guard lock(g_token_mu);
    auto it = g_token_cache.find(key);
    if (it != g_token_cache.end() && it->second.expires_at - now > min_remaining) {
      out.token = it->second.token;
      out.expires_at = it->second.expires_at;
      out.from_client_credentials = true;
      return out;
    }
  }
  auto g = shopify_exchange_client_credentials(shop, id, secret);
  if (!g.ok) {
    logger()->warn("Shopify token exchange failed: {}", g.error);
    out.error = g.error;
    out.status = g.status;
    return out;
  }
  out.token = g.token;
  out.expires_at = shared::epoch_now() + static_cast<double>(g.expires_in);
  out.from_client_credentials = true;
  std::lock_guard lock(g_token_mu);
  g_token_cache[key] = {out.token, out.expires_at};
  return out;
}

std::string shopify_access_token(const json& cfg) { return shopify_token_for(cfg).token; }

json ensure_shopify_token(json cfg) {
  if (!cfg.is_object()) return cfg;
  if (!cfg_text(cfg, "SHOPIFY_ACCESS_TOKEN").empty()) return cfg;
  auto tok = shopify_access_token(cfg);
  if (!tok.empty()) cfg["SHOPIFY_ACCESS_TOKEN"] = tok;
  return cfg;
}

void clear_shopify_token_cache() {
  std::lock_guard lock(g_token_mu);
  g_token_cache.clear();
}

}  // namespace tovrane::web
