#pragma once
// A small Stripe REST client over the shared HTTP client: form-encoded nested parameters,
// the pinned API version, the secret key passed with each call (never kept process-wide)
// and an Idempotency-Key on every create.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::storefront {

inline constexpr const char* kStripeApiBase = "https://api.stripe.com";
inline constexpr const char* STRIPE_API_VERSION = "2024-12-18.acacia";

struct StripeResult {
  bool ok = false;
  nlohmann::json object;  // the decoded reply (the created or retrieved object)
  int status = 0;
  // On failure: Stripe's message for the user when it gave one, else a description.
  std::string message;
};

// Nested parameters as Stripe's form encoding: a[b][0][c]=v; booleans "true"/"false".
std::vector<std::pair<std::string, std::string>> stripe_form_params(const nlohmann::json& params);

// POST /v1/<path> with the parameters (a create or an update).
StripeResult stripe_post(const std::string& path, const nlohmann::json& params, const std::string& secret_key);
// GET /v1/<path>, expanding the named parts.
StripeResult stripe_get(const std::string& path, const std::string& secret_key,
                        const std::vector<std::string>& expand = {});

}  // namespace tovrane::storefront
