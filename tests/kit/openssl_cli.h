#pragma once
// Signatures computed by OpenSSL's command-line program (/usr/bin/openssl), so that a test checks
// the program's signing against an implementation that is not its own.
#include <string>

namespace tovrane::testkit {

// HMAC of `data` keyed with `key` ("sha1", "sha256"), as standard base64 with padding.
// Throws std::runtime_error when the program cannot run.
std::string openssl_hmac_base64(const std::string& digest, const std::string& key, const std::string& data);
// Standard base64 of `data` with padding.
std::string openssl_base64(const std::string& data);
// Standard base64 in the URL alphabet, padding removed.
std::string base64_to_base64url(std::string b64);

}  // namespace tovrane::testkit
