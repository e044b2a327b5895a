#pragma once
// Validates request bodies that the fakes recorded against the vendors' published schemas
// (tests/contract/check_request_bodies.py over the descriptions in tests/contract/schemas).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/fake_vendor.h"

namespace tovrane::testkit {

struct ContractBody {
  std::string vendor;  // "printful", "discord", "openai", "resend", "stripe", "twilio", "etsy"
  std::string method, path;
  std::string encoding = "json";  // "json", "form" (body: the raw text) or "multipart" (body: the parts)
  nlohmann::json body;
  // The request's headers (lower-case names): the header parameters the operation declares are
  // checked against them too. Null: headers are not checked.
  nlohmann::json headers;
};

// The bodies of recorded requests, for one vendor: a form body by its Content-Type, a multipart
// body by its parts, else a JSON body. Requests without a body are left out. With_headers: each
// carries its request's headers, to be checked as well.
std::vector<ContractBody> contract_bodies(const std::string& vendor, const std::vector<Recorded>& requests,
                                          bool with_headers = false);

struct ContractReport {
  bool ok = true;
  std::string text;      // the checker's report
};
// Runs the checker (a missing checker library or schema fails; nothing is skipped). `accepted`
// names findings (exact lines after "FAIL ... : ") that are known and reported elsewhere; they
// are printed but do not fail. No bodies: ok, nothing checked.
ContractReport check_request_bodies(const std::vector<ContractBody>& bodies,
                                    const std::vector<std::string>& accepted = {});

}  // namespace tovrane::testkit
