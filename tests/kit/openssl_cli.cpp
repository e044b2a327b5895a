/*
 * Computes HMACs and base64 with the openssl command-line tool, giving tests values to compare
 * that come from a separate program. Data passes through files in a TempDir that lives as long as
 * the call, and a non-zero exit or a time-out throws.
 */
#include "kit/openssl_cli.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace tovrane::testkit {

namespace {

std::string run_openssl(const std::vector<std::string>& args) {
  ChildProcess openssl(args, {}, "/usr/bin/openssl");
  auto status = openssl.wait(std::chrono::seconds(30));
  if (!status || *status != 0) throw std::runtime_error("openssl failed: " + openssl.err());
  return openssl.out();
}

// -A puts the whole encoding on one line, so only line ends at the very end need stripping.
std::string base64_of_file(const std::filesystem::path& file) {
  std::string b64 = run_openssl({"base64", "-A", "-in", file.string()});
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  return b64;
}

}  // namespace

std::string openssl_hmac_base64(const std::string& digest, const std::string& key, const std::string& data) {
  TempDir dir;
  const auto in = dir.path() / "data", mac = dir.path() / "mac";
  std::ofstream(in, std::ios::binary) << data;
  // -binary writes the raw digest instead of hex text, so the base64 step encodes the MAC's own
  // bytes.
  run_openssl({"dgst", "-" + digest, "-hmac", key, "-binary", "-out", mac.string(), in.string()});
  return base64_of_file(mac);
}

std::string openssl_base64(const std::string& data) {
  TempDir dir;
  const auto in = dir.path() / "data";
  std::ofstream(in, std::ios::binary) << data;
  return base64_of_file(in);
}

// Swaps the two characters that differ in the URL alphabet and drops the padding: "+/8=" becomes
// "-_8".
std::string base64_to_base64url(std::string b64) {
  for (auto& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace tovrane::testkit
