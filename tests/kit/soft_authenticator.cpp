/*
 * Plays the authenticator's side of a WebAuthn registration and login with a real key pair made by
 * OpenSSL. Registration remembers the relying party and the user handle from its options, and
 * returns the public key inside a CBOR attestation object. A later assertion reuses both, moves
 * the signature counter on, and signs the authenticator data followed by the hash of the client
 * data. So registration has to come first for the user handle to be filled in. Faults replace
 * single inputs just before the bytes are built, which leaves the rest of the reply consistent.
 */
#include "kit/soft_authenticator.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "shared/magic_auth.h"

namespace tovrane::testkit {
namespace {

using shared::magic_auth::b64url;

// Returns the 32 raw bytes, not hex, because they are joined directly into the binary data.
std::string soft_sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Uses up the caller's reference: the item is released here and must not be touched afterwards.
// The buffer comes from libcbor's allocator and is freed once copied.
std::string serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char*>(buf), len);
  free(buf);
  cbor_decref(&item);
  return out;
}

// cbor_map_add takes its own references, and cbor_move gives up the caller's, so the map ends up
// as sole owner. Key and value must therefore be fresh items. A definite map accepts no more pairs
// than it was created for.
void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

// CBOR stores a negative number n as -1 - n, so -7 is stored as 6. One byte limits v to -256..255.
cbor_item_t* cint(int v) { return v >= 0 ? cbor_build_uint8(static_cast<uint8_t>(v)) : cbor_build_negint8(static_cast<uint8_t>(-1 - v)); }
cbor_item_t* cbytes(const std::string& s) {
  return cbor_build_bytestring(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

SoftAuthenticator::SoftAuthenticator(Alg alg, std::string origin) : alg_(alg), origin_(std::move(origin)) {
  EVP_PKEY* key = alg == Alg::ES256 ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("key generation failed");
  key_ = key;
  raw_id_.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(raw_id_.data()), 16);
  // The raw id goes into the authenticator data; this text form goes into the JSON replies. Both
  // must describe the same 16 bytes.
  credential_id_ = b64url(raw_id_);
}

SoftAuthenticator::~SoftAuthenticator() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Builds the public key as a COSE map. The labels are added in the order of their encoded bytes
// (01, 03, 20, 21, 22), which is the canonical order. Ed25519 has no second coordinate, so it
// fills four of the five places.
std::string SoftAuthenticator::cose_key() const {
  auto* pkey = static_cast<EVP_PKEY*>(key_);
  cbor_item_t* map = cbor_new_definite_map(5);
  if (alg_ == Alg::ES256) {
    unsigned char point[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    std::string p(reinterpret_cast<char*>(point), len);
    put(map, cint(1), cint(2));
    put(map, cint(3), cint(-7));
    put(map, cint(-1), cint(1));
    // The uncompressed point is one format byte, 32 bytes of x and 32 of y, so x starts at 1 and y
    // at 33.
    put(map, cint(-2), cbytes(p.substr(1, 32)));
    put(map, cint(-3), cbytes(p.substr(33, 32)));
  } else {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey, raw, &len);
    put(map, cint(1), cint(1));
    put(map, cint(3), cint(-8));
    put(map, cint(-1), cint(6));
    put(map, cint(-2), cbytes(std::string(reinterpret_cast<char*>(raw), len)));
  }
  return serialize(map);
}

std::string SoftAuthenticator::auth_data(const std::string& rp_id, bool uv, std::uint32_t count,
                                         bool attested) const {
  std::string out = soft_sha256(rp_id);
  // User presence (0x01) is always set. A normal registration gives 0x45, a normal assertion 0x05,
  // and one with uv_off 0x01.
  out += static_cast<char>(0x01 | (uv ? 0x04 : 0) | (attested ? 0x40 : 0));
  // Big-endian: a count of 258 becomes 00 00 01 02. The hash, flags and counter together make 37
  // bytes.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((count >> shift) & 0xFF);
  if (attested) {
    out += std::string(16, '\0');  // AAGUID
    // The id length takes two bytes, high byte first: 00 10 for 16 bytes.
    out += static_cast<char>(raw_id_.size() >> 8);
    out += static_cast<char>(raw_id_.size() & 0xFF);
    out += raw_id_;
    out += cose_key();
  }
  return out;
}

std::string SoftAuthenticator::sign(const std::string& data) const {
  auto* pkey = static_cast<EVP_PKEY*>(key_);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally and takes no separate digest, so it gets nullptr.
  EVP_DigestSignInit(ctx, nullptr, alg_ == Alg::ES256 ? EVP_sha256() : nullptr, nullptr, pkey);
  std::size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  // The first call reported only an upper limit. An ES256 signature is DER and often shorter, so
  // the unused tail is cut off.
  sig.resize(len);
  return sig;
}

// The result must be hashed and sent as the same string, since a signature covers its exact bytes.
static std::string client_data(const std::string& type, const std::string& challenge, const std::string& origin) {
  return nlohmann::json{{"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", false}}.dump();
}

nlohmann::json SoftAuthenticator::create(const nlohmann::json& options, const Faults& faults) {
  rp_id_ = options["rp"]["id"].get<std::string>();
  user_handle_ = options["user"]["id"].get<std::string>();
  const std::string challenge = faults.challenge.empty() ? options["challenge"].get<std::string>() : faults.challenge;
  const std::string cdj = client_data("webauthn.create", challenge, faults.origin.empty() ? origin_ : faults.origin);
  // A faulty rp_id changes only the hash here; rp_id_ keeps the value from the options for later
  // assertions.
  const std::string data = auth_data(faults.rp_id.empty() ? rp_id_ : faults.rp_id, !faults.uv_off,
                                     faults.sign_count.value_or(sign_count_), true);
  cbor_item_t* att = cbor_new_definite_map(3);
  put(att, cbor_build_string("fmt"), cbor_build_string("none"));
  // Format "none" carries no signature, so the statement is empty and bad_signature has no effect
  // on registration.
  put(att, cbor_build_string("attStmt"), cbor_new_definite_map(0));
  put(att, cbor_build_string("authData"), cbytes(data));
  return {{"id", credential_id_},
          {"rawId", credential_id_},
          {"type", "public-key"},
          {"response", {{"clientDataJSON", b64url(cdj)}, {"attestationObject", b64url(serialize(att))}}}};
}

nlohmann::json SoftAuthenticator::get(const nlohmann::json& options, const Faults& faults) {
  const std::string rp_id = options.value("rpId", rp_id_);
  const std::string challenge = faults.challenge.empty() ? options["challenge"].get<std::string>() : faults.challenge;
  const std::string cdj = client_data("webauthn.get", challenge, faults.origin.empty() ? origin_ : faults.origin);
  std::uint32_t count = faults.sign_count.value_or(sign_count_ + count_step_);
  // A forced count is reported but not stored: after 5, a forced 2 is followed by 6.
  if (!faults.sign_count) sign_count_ = count;
  const std::string data = auth_data(faults.rp_id.empty() ? rp_id : faults.rp_id, !faults.uv_off, count, false);
  std::string sig = sign(data + soft_sha256(cdj));
  // Damaged after signing, so the length and the signed data stay as they were.
  if (faults.bad_signature) sig[sig.size() / 2] ^= 0x55;
  return {{"id", credential_id_},
          {"rawId", credential_id_},
          {"type", "public-key"},
          {"response",
           {{"clientDataJSON", b64url(cdj)},
            {"authenticatorData", b64url(data)},
            {"signature", b64url(sig)},
            {"userHandle", user_handle_}}}};
}

}  // namespace tovrane::testkit
