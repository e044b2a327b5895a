/*
 * Sends REST calls to Stripe and turns each outcome into one StripeResult, so callers test a
 * single ok flag. A POST flattens its nested JSON into form pairs and a GET adds expand[]
 * parameters; both start from stripe_options and end in finish. No state is kept between calls,
 * since the secret key arrives as an argument each time.
 */
#include "storefront/stripe_client.h"

#include "web/security.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;

// Walks the value depth first and emits one pair per leaf, so {"items":[{"qty":2}]} becomes
// items[0][qty]=2. A null is sent as an empty value, while an empty object or array emits nothing.
void flatten(const std::string& prefix, const json& v, std::vector<std::pair<std::string, std::string>>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      flatten(prefix.empty() ? it.key() : prefix + "[" + it.key() + "]", it.value(), out);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) flatten(prefix + "[" + std::to_string(i) + "]", v[i], out);
  } else if (v.is_string()) {
    out.emplace_back(prefix, v.get<std::string>());
  } else if (v.is_boolean()) {
    out.emplace_back(prefix, v.get<bool>() ? "true" : "false");
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    out.emplace_back(prefix, v.dump());
  } else if (v.is_number()) {
    out.emplace_back(prefix, v.dump());
  } else if (v.is_null()) {
    out.emplace_back(prefix, "");
  }
}

StripeResult finish(const shared::http::Response& res) {
  StripeResult r;
  r.status = res.status;
  if (res.network_error()) {
    r.unreachable = true;
    r.message = "Could not connect to Stripe: " + res.error;
    return r;
  }
  auto j = res.json();
  // A successful status with a body that is not a JSON object falls through and is reported as a
  // failure, so ok also means that r.object is a JSON object.
  if (res.ok() && j.is_object()) {
    r.ok = true;
    r.object = j;
    return r;
  }
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    auto text = [&](const char* key) {
      return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
    };
    r.message = text("message");
    r.error_type = text("type");
    r.error_code = text("code");
    r.error_param = text("param");
  }
  if (r.message.empty()) r.message = "Stripe answered " + res.summary(120);
  return r;
}

}  // namespace

shared::http::Options stripe_options(const std::string& key, StripeWait wait) {
  shared::http::Options o;
  o.headers["Authorization"] = "Bearer " + key;
  o.headers["Stripe-Version"] = STRIPE_API_VERSION;
  if (wait == StripeWait::kBuyer) {
    // A buyer hears back within the bound: one attempt, the whole exchange capped.
    o.timeout = STRIPE_BUYER_WAIT_SECONDS / 2;
    o.total_timeout = STRIPE_BUYER_WAIT_SECONDS;
    o.max_retries = 0;
  } else {
    o.timeout = 30;
  }
  return o;
}

std::vector<std::pair<std::string, std::string>> stripe_form_params(const json& params) {
  std::vector<std::pair<std::string, std::string>> out;
  flatten("", params, out);
  return out;
}

StripeResult stripe_post(const std::string& path, const json& params, const std::string& secret_key, StripeWait wait) {
  auto o = stripe_options(secret_key, wait);
  o.headers["Content-Type"] = "application/x-www-form-urlencoded";
  // Made once per call, before the request goes out, so a retry sent with these options repeats
  // the key and Stripe does not create twice. Another stripe_post call gets a new key and counts
  // as a new request.
  o.headers["Idempotency-Key"] = web::token_hex(16);
  o.body = shared::http::build_query(stripe_form_params(params));
  return finish(shared::http::post(std::string(kStripeApiBase) + "/v1/" + path, o));
}

StripeResult stripe_get(const std::string& path, const std::string& secret_key, const std::vector<std::string>& expand,
                        StripeWait wait) {
  auto o = stripe_options(secret_key, wait);
  for (const auto& e : expand) o.params.emplace_back("expand[]", e);
  return finish(shared::http::get(std::string(kStripeApiBase) + "/v1/" + path, o));
}

}  // namespace tovrane::storefront
