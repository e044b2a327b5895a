#pragma once
// Validates request bodies that the fakes recorded against the vendors' published schemas
// (tests/contract/check_request_bodies.py over shared/vendor-schemas beside the repository).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/fake_vendor.h"

namespace tovrane::testkit {

struct ContractBody {
  std::string vendor;  // "printful", "discord", "openai", "resend"
  std::string method, path;
  nlohmann::json body;
};

// The bodies of recorded requests, for one vendor.
std::vector<ContractBody> contract_bodies(const std::string& vendor, const std::vector<Recorded>& requests);

struct ContractReport {
  bool skipped = false;  // no schema folder, no python3 or no jsonschema: nothing was checked
  bool ok = true;
  std::string text;      // the checker's report
};
// Runs the checker. `accepted` names findings (exact lines after "FAIL ... : ") that are known
// and reported elsewhere; they are printed but do not fail.
ContractReport check_request_bodies(const std::vector<ContractBody>& bodies,
                                    const std::vector<std::string>& accepted = {});

}  // namespace tovrane::testkit
