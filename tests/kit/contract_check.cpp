#include "kit/contract_check.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/child_process.h"

namespace tovrane::testkit {
namespace fs = std::filesystem;

std::vector<ContractBody> contract_bodies(const std::string& vendor, const std::vector<Recorded>& requests) {
  std::vector<ContractBody> out;
  for (const auto& r : requests) {
    auto body = r.json();
    if (body.is_discarded()) continue;
    out.push_back({vendor, r.method, r.path, body});
  }
  return out;
}

ContractReport check_request_bodies(const std::vector<ContractBody>& bodies, const std::vector<std::string>& accepted) {
  ContractReport report;
  const fs::path source = TOVRANE_SOURCE_DIR;
  // shared/ lies beside the repository (CI, the main checkout) or beside its worktree folder.
  fs::path schemas = source.parent_path() / "shared" / "vendor-schemas";
  std::error_code ec;
  if (!fs::exists(schemas, ec)) schemas = source.parent_path().parent_path() / "shared" / "vendor-schemas";
  if (!fs::exists(schemas, ec) || bodies.empty()) {
    report.skipped = true;
    return report;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& b : bodies)
    list.push_back({{"vendor", b.vendor}, {"method", b.method}, {"path", b.path}, {"body", b.body}});
  nlohmann::json known = accepted;
  const fs::path dir = fs::temp_directory_path() / ("tovrane-contract-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  const fs::path file = dir / "bodies.json", accepted_file = dir / "accepted.json";
  std::ofstream(file) << list.dump();
  std::ofstream(accepted_file) << known.dump();
  int status = -1;
  {
    ChildProcess checker({(source / "tests" / "contract" / "check_request_bodies.py").string(), file.string(),
                          schemas.string(), accepted_file.string()},
                         {}, "/usr/bin/python3");
    auto s = checker.wait(std::chrono::seconds(120));
    status = s ? *s : -1;
    report.text = checker.out() + checker.err();
  }
  fs::remove_all(dir, ec);
  if (status == 77) {
    report.skipped = true;
    return report;
  }
  report.ok = status == 0;
  return report;
}

}  // namespace tovrane::testkit
