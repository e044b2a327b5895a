#pragma once
// A small Stripe REST client over the shared HTTP client: form-encoded nested parameters,
// the pinned API version, the secret key passed with each call (never kept process-wide)
// and an Idempotency-Key on every create.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::storefront {

inline constexpr const char* kStripeApiBase = "https://api.stripe.com";
inline constexpr const char* STRIPE_API_VERSION = "2024-12-18.acacia";
// Longest a buyer waits on one Stripe call, in seconds: one attempt, the whole exchange.
inline constexpr double STRIPE_BUYER_WAIT_SECONDS = 10;

// Who waits on a call: a buyer on a checkout button gets an answer within
// STRIPE_BUYER_WAIT_SECONDS; everything else has the shared client's time-out and retries.
enum class StripeWait { kBuyer, kBackground };

struct StripeResult {
  bool ok = false;
  nlohmann::json object;  // the decoded reply (the created or retrieved object)
  int status = 0;
  // No reply from Stripe at all (could not connect, timed out, connection dropped).
  bool unreachable = false;
  // On failure: Stripe's message for the user when it gave one, else a description.
  std::string message;
  // Stripe's error type, code and the parameter it names, when it gave them.
  std::string error_type, error_code, error_param;
};

// Nested parameters as Stripe's form encoding: a[b][0][c]=v; booleans "true"/"false".
std::vector<std::pair<std::string, std::string>> stripe_form_params(const nlohmann::json& params);

// The request options of a call (key, version, time-outs and retries).
shared::http::Options stripe_options(const std::string& secret_key, StripeWait wait);

// POST /v1/<path> with the parameters (a create or an update).
StripeResult stripe_post(const std::string& path, const nlohmann::json& params, const std::string& secret_key,
                         StripeWait wait = StripeWait::kBackground);
// GET /v1/<path>, expanding the named parts.
StripeResult stripe_get(const std::string& path, const std::string& secret_key,
                        const std::vector<std::string>& expand = {}, StripeWait wait = StripeWait::kBackground);

}  // namespace tovrane::storefront
