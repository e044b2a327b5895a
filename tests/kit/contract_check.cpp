/*
 * Turns requests recorded by a fake into input for a Python schema checker and runs that checker
 * as a child process. contract_bodies picks each entry's encoding from the Content-Type;
 * check_request_bodies writes the entries and the accepted findings to two JSON files in a
 * temporary directory, waits for the checker and reports its exit status and output. The directory
 * is removed before the report is returned.
 */
#include "kit/contract_check.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include "kit/child_process.h"
#include "kit/unique_suffix.h"

namespace tovrane::testkit {
namespace fs = std::filesystem;

std::vector<ContractBody> contract_bodies(const std::string& vendor, const std::vector<Recorded>& requests,
                                          bool with_headers) {
  std::vector<ContractBody> out;
  for (const auto& r : requests) {
    nlohmann::json headers = with_headers ? nlohmann::json(r.headers) : nlohmann::json();
    if (r.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      out.push_back({vendor, r.method, r.path, "form", r.body, headers});
      continue;
    }
    if (r.header("content-type").rfind("multipart/form-data", 0) == 0) {
      out.push_back({vendor, r.method, r.path, "multipart", r.form, headers});
      continue;
    }
    auto body = r.json();
    // Recorded::json() parses without throwing, so an empty body, such as a plain GET's, comes
    // back discarded and adds no entry; so does text that is not JSON.
    if (body.is_discarded()) continue;
    out.push_back({vendor, r.method, r.path, "json", body, headers});
  }
  return out;
}

ContractReport check_request_bodies(const std::vector<ContractBody>& bodies, const std::vector<std::string>& accepted) {
  ContractReport report;
  if (bodies.empty()) return report;
  const fs::path source = TOVRANE_SOURCE_DIR;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& b : bodies) {
    list.push_back(
        {{"vendor", b.vendor}, {"method", b.method}, {"path", b.path}, {"encoding", b.encoding}, {"body", b.body}});
    if (b.headers.is_object()) list.back()["headers"] = b.headers;
  }
  nlohmann::json known = accepted;
  std::error_code ec;
  // The counter gives each call in this process a directory name of its own, whatever the suffix
  // is.
  static std::atomic<int> calls{0};
  const fs::path dir =
      fs::temp_directory_path() / ("tovrane-contract-" + unique_suffix() + "-" + std::to_string(++calls));
  fs::create_directories(dir, ec);
  const fs::path file = dir / "bodies.json", accepted_file = dir / "accepted.json";
  std::ofstream(file) << list.dump();
  std::ofstream(accepted_file) << known.dump();
  int status = -1;
  {
    const fs::path contract = source / "tests" / "contract";
    ChildProcess checker({(contract / "check_request_bodies.py").string(), file.string(),
                          (contract / "schemas").string(), accepted_file.string()},
                         {}, "/usr/bin/python3");
    auto s = checker.wait(std::chrono::seconds(120));
    // A checker still running after 120 seconds gives no status; that becomes -1 and so a failed
    // report, as only 0 is ok.
    status = s ? *s : -1;
    report.text = checker.out() + checker.err();
  }
  fs::remove_all(dir, ec);
  report.ok = status == 0;
  return report;
}

}  // namespace tovrane::testkit
