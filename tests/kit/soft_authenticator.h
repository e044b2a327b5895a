#pragma once
// A software passkey authenticator for tests: P-256 (ES256) or Ed25519 (EdDSA) keys, real
// CBOR attestation objects (fmt "none") and signed assertions, with switches that make
// each fault a relying party must reject.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovrane::testkit {

// The faults an authenticator can be told to make.
struct SoftFaults {
  std::string origin;     // client data origin in place of the authenticator's
  std::string rp_id;      // relying-party id hashed into the authenticator data
  std::string challenge;  // challenge in place of the options' one
  bool uv_off = false;    // user-verified flag cleared
  bool bad_signature = false;
  std::optional<std::uint32_t> sign_count;  // count reported in place of the next one
};

class SoftAuthenticator {
 public:
  enum class Alg { ES256, EdDSA };
  using Faults = SoftFaults;

  SoftAuthenticator(Alg alg, std::string origin);
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // A registration credential for registration options (rp.id, user.id, challenge).
  nlohmann::json create(const nlohmann::json& options, const Faults& faults = {});
  // An assertion for authentication options (rpId, challenge) with the stored user handle.
  nlohmann::json get(const nlohmann::json& options, const Faults& faults = {});

  const std::string& credential_id() const { return credential_id_; }  // base64url
  std::uint32_t sign_count() const { return sign_count_; }
  // Counts up by this much per assertion (0 = an authenticator without a counter).
  void set_count_step(std::uint32_t step) { count_step_ = step; }

 private:
  std::string auth_data(const std::string& rp_id, bool uv, std::uint32_t count, bool attested) const;
  std::string cose_key() const;
  std::string sign(const std::string& data) const;

  Alg alg_;
  std::string origin_, rp_id_, user_handle_, credential_id_, raw_id_;
  void* key_ = nullptr;  // EVP_PKEY
  std::uint32_t sign_count_ = 0, count_step_ = 1;
};

}  // namespace tovrane::testkit
