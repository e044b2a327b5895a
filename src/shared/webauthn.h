#pragma once
// A WebAuthn relying party of our own (libcbor for CBOR, OpenSSL for keys and signatures).
//
// Registration accepts ES256, EdDSA and RS256 credentials; attestation statements are not
// relied on (the key is taken from the authenticator data). Every ceremony checks the
// client data (type, challenge, origin), the relying-party id hash, user presence and user
// verification; an assertion's signature is checked with the stored COSE key and its sign
// count must rise, except that zero on both sides passes.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrane::shared::webauthn {

struct RelyingParty {
  std::string id;
  std::string name;
  std::vector<std::string> origins;
};

// A credential the relying party rejects (the message says why).
class VerificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 32 random bytes as unpadded base64url.
std::string new_challenge();

// Registration options in the standard JSON form (binary fields as base64url).
nlohmann::json registration_options(const RelyingParty& rp, const std::string& email, const std::string& challenge);
// Authentication options: user verification required, no credential list.
nlohmann::json authentication_options(const RelyingParty& rp, const std::string& challenge);

struct Registration {
  std::string credential_id;  // unpadded base64url
  std::string public_key;     // COSE key bytes
  std::uint32_t sign_count = 0;
};
// Checks a browser registration credential ({id, rawId, type, response: {clientDataJSON,
// attestationObject}}). Throws VerificationError on rejection.
Registration verify_registration(const nlohmann::json& credential, const std::string& challenge,
                                 const RelyingParty& rp);
// Checks an assertion ({id, rawId, response: {clientDataJSON, authenticatorData, signature,
// userHandle}}) and returns the new sign count. Throws VerificationError on rejection.
std::uint32_t verify_authentication(const nlohmann::json& credential, const std::string& challenge,
                                    const RelyingParty& rp, const std::string& public_key,
                                    std::uint32_t stored_sign_count);

}  // namespace tovrane::shared::webauthn
