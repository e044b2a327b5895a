/*
 * Runs both WebAuthn ceremonies for a relying party. The caller gets a challenge from
 * new_challenge, puts it into the options for the browser and hands it back, with the browser's
 * answer, to verify_registration or verify_authentication. Both check the client data first and
 * then the authenticator data. Registration cuts the COSE public key out of that data and returns
 * its bytes; authentication turns those bytes into an OpenSSL key and checks the signature with
 * it. Nothing is kept here between calls, so challenge, key and sign count are the caller's to
 * store.
 */
#include "shared/webauthn.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <optional>

#include "shared/magic_auth.h"

namespace tovrane::shared::webauthn {
namespace {

constexpr std::uint8_t kFlagUserPresent = 0x01;
constexpr std::uint8_t kFlagUserVerified = 0x04;
constexpr std::uint8_t kFlagAttestedData = 0x40;
// COSE algorithm numbers as they stand under label 3 of a key. registration_options offers these
// three and cose_to_pkey accepts the same three; an algorithm offered but not accepted would let a
// browser make a credential that verify_registration then refuses.
constexpr int kAlgES256 = -7;
constexpr int kAlgEdDSA = -8;
constexpr int kAlgRS256 = -257;

using CborPtr = std::unique_ptr<cbor_item_t, void (*)(cbor_item_t*)>;
// cbor_decref takes the address of the pointer and so cannot be the unique_ptr's deleter itself.
void cbor_release(cbor_item_t* item) { cbor_decref(&item); }

// Decodes one CBOR item from the front of bytes; `read` gets the bytes it took.
CborPtr cbor_parse(const std::string& bytes, std::size_t* read = nullptr) {
  cbor_load_result result{};
  cbor_item_t* item = cbor_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &result);
  if (!item || result.error.code != CBOR_ERR_NONE) {
    if (item) cbor_decref(&item);
    throw VerificationError("malformed CBOR");
  }
  // Bytes after the first item are no error here; a caller that must know where the item ended
  // asks for `read`.
  if (read) *read = result.read;
  return CborPtr(item, cbor_release);
}

// CBOR stores a negative number as its distance below -1: the stored 6 gives -1 - 6 = -7 (ES256),
// and 256 gives -257 (RS256). An item that is no integer gives nullopt.
std::optional<long long> cbor_int(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) return static_cast<long long>(cbor_get_int(item));
  if (cbor_isa_negint(item)) return -1 - static_cast<long long>(cbor_get_int(item));
  return std::nullopt;
}

// An indefinite-length string is kept as separate chunks with no single buffer to copy from, so it
// is refused along with items of another type.
std::optional<std::string> cbor_bytes(const cbor_item_t* item) {
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

std::optional<std::string> cbor_text(const cbor_item_t* item) {
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

// A map's value under a text key or an integer key.
const cbor_item_t* map_text(const cbor_item_t* map, const std::string& key) {
  // A key of another type reads as nullopt and never equals the wanted one, so mixed key types do
  // no harm. With duplicate keys the first one counts. The returned pointer belongs to the map and
  // lives only as long as it does.
  if (!cbor_isa_map(map)) return nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (cbor_text(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}
const cbor_item_t* map_int(const cbor_item_t* map, long long key) {
  if (!cbor_isa_map(map)) return nullptr;
  auto* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (cbor_int(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}

// The digest as 32 raw bytes, not hex: it is compared with, and appended to, binary authenticator
// data.
std::string sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// A field that is absent, not a string or not base64url ends as a VerificationError naming the
// key, so the verify functions need no checks of their own on the fields they read this way.
std::string b64_field(const nlohmann::json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) {
    throw VerificationError("missing " + key);
  }
  auto raw = magic_auth::b64url_decode(obj[key].get<std::string>());
  if (!raw) throw VerificationError("bad base64url in " + key);
  return *raw;
}

// Ties the browser's answer to this ceremony: `type` keeps a registration answer from passing as a
// login and the other way round.
void check_client_data(const std::string& client_data, const std::string& type, const std::string& challenge,
                       const RelyingParty& rp) {
  auto j = nlohmann::json::parse(client_data, nullptr, false);
  if (!j.is_object()) throw VerificationError("clientDataJSON is not JSON");
  if (j.value("type", "") != type) throw VerificationError("unexpected client data type");
  auto got = magic_auth::b64url_decode(j.value("challenge", ""));
  auto want = magic_auth::b64url_decode(challenge);
  // The decoded bytes are compared, not the texts. An empty expected challenge is refused
  // outright, or an answer with an empty challenge would match it.
  if (!got || !want || want->empty() || *got != *want) throw VerificationError("challenge mismatch");
  const std::string origin = j.value("origin", "");
  bool allowed = false;
  // Origins must match to the letter, scheme and port included; with an empty list nothing is
  // accepted.
  for (const auto& o : rp.origins) allowed = allowed || o == origin;
  if (!allowed) throw VerificationError("unexpected origin " + origin);
}

// The fixed head of the authenticator data. The two strings stay empty unless parse_auth_data was
// asked for the attested credential.
struct AuthData {
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::string credential_id, cose_key;
};

// Layout: 32 bytes of relying-party id hash, the flags at 32, the sign count at 33 to 36, which
// makes the minimum of 37. With an attested credential, 16 bytes of authenticator model id follow,
// then the credential id's length at 53 and 54, the id from 55 on, and the COSE key.
AuthData parse_auth_data(const std::string& data, const RelyingParty& rp, bool need_attested) {
  if (data.size() < 37) throw VerificationError("authenticator data too short");
  if (data.substr(0, 32) != sha256(rp.id)) throw VerificationError("relying-party id hash mismatch");
  AuthData out;
  out.flags = static_cast<std::uint8_t>(data[32]);
  if (!(out.flags & kFlagUserPresent)) throw VerificationError("user not present");
  if (!(out.flags & kFlagUserVerified)) throw VerificationError("user not verified");
  // Big-endian: the bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast keeps bytes from 0x80 up
  // from being sign-extended.
  for (int i = 0; i < 4; ++i) out.sign_count = (out.sign_count << 8) | static_cast<std::uint8_t>(data[33 + i]);
  if (need_attested) {
    if (!(out.flags & kFlagAttestedData) || data.size() < 37 + 18) throw VerificationError("no attested credential");
    std::size_t len = (static_cast<std::uint8_t>(data[53]) << 8) | static_cast<std::uint8_t>(data[54]);
    if (data.size() < 55 + len) throw VerificationError("credential id truncated");
    out.credential_id = data.substr(55, len);
    std::size_t read = 0;
    const std::string rest = data.substr(55 + len);
    cbor_parse(rest, &read);  // validates the key item and tells its length
    // Extension data may follow the key, so only the bytes the CBOR item took are kept as the key.
    out.cose_key = rest.substr(0, read);
  }
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Takes over `bld` and frees it on success and failure alike, before it throws; callers must not
// free it again.
PkeyPtr pkey_from_fromdata(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!pkey) throw VerificationError("unusable public key");
  return PkeyPtr(pkey, EVP_PKEY_free);
}

// The COSE key as an OpenSSL key and its algorithm.
std::pair<PkeyPtr, int> cose_to_pkey(const std::string& cose) {
  auto key = cbor_parse(cose);
  auto int_at = [&](long long label) -> std::optional<long long> {
    auto* item = map_int(key.get(), label);
    return item ? cbor_int(item) : std::nullopt;
  };
  const auto kty_field = int_at(1), alg_field = int_at(3);
  if (!kty_field || !alg_field) throw VerificationError("COSE key without kty or alg");
  const long long kty = *kty_field, alg = *alg_field;
  auto bytes_at = [&](long long label) {
    auto* item = map_int(key.get(), label);
    auto b = item ? cbor_bytes(item) : std::nullopt;
    if (!b) throw VerificationError("COSE key field missing");
    return *b;
  };
  if (alg == kAlgES256 && kty == 2) {
    // A missing curve field is nullopt, which also differs from 1, so it is refused by the same
    // test.
    if (int_at(-1) != 1) throw VerificationError("unsupported curve");
    std::string x = bytes_at(-2), y = bytes_at(-3);
    if (x.size() != 32 || y.size() != 32) throw VerificationError("bad P-256 point");
    // 0x04 marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes. This is why both
    // coordinates must be exactly 32 bytes long.
    std::string point = "\x04" + x + y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return {pkey_from_fromdata("EC", bld), kAlgES256};
  }
  if (alg == kAlgEdDSA && kty == 1) {
    if (int_at(-1) != 6) throw VerificationError("unsupported curve");
    std::string x = bytes_at(-2);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(x.data()), x.size());
    if (!pkey) throw VerificationError("bad Ed25519 key");
    return {PkeyPtr(pkey, EVP_PKEY_free), kAlgEdDSA};
  }
  if (alg == kAlgRS256 && kty == 3) {
    std::string n = bytes_at(-1), e = bytes_at(-2);
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    auto pkey = pkey_from_fromdata("RSA", bld);
    // The builder holds on to these two numbers until the parameters are made from it, so they may
    // only be freed once pkey_from_fromdata has returned.
    BN_free(bn_n);
    BN_free(bn_e);
    return {std::move(pkey), kAlgRS256};
  }
  throw VerificationError("unsupported COSE algorithm");
}

// False means the signature does not fit; a key that cannot be used throws from cose_to_pkey
// instead.
bool signature_ok(const std::string& cose, const std::string& data, const std::string& sig) {
  auto [pkey, alg] = cose_to_pkey(cose);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes within the signature scheme and OpenSSL wants no digest for it; it also works
  // only through the one-shot EVP_DigestVerify.
  const EVP_MD* md = alg == kAlgEdDSA ? nullptr : EVP_sha256();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string new_challenge() {
  std::string raw(32, '\0');
  // Without this check a failing generator would leave the challenge as 32 zero bytes, the same
  // for everyone.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) throw std::runtime_error("no randomness");
  return magic_auth::b64url(raw);
}

// The user id is the email in base64url, so the same email always gives the same user. A resident
// key is required because authentication_options sends no credential list: the authenticator has
// to find the credential by itself.
nlohmann::json registration_options(const RelyingParty& rp, const std::string& email, const std::string& challenge) {
  return {
      {"rp", {{"id", rp.id}, {"name", rp.name}}},
      {"user", {{"id", magic_auth::b64url(email)}, {"name", email}, {"displayName", email}}},
      {"challenge", challenge},
      {"pubKeyCredParams",
       nlohmann::json::array({{{"type", "public-key"}, {"alg", kAlgES256}},
                              {{"type", "public-key"}, {"alg", kAlgEdDSA}},
                              {{"type", "public-key"}, {"alg", kAlgRS256}}})},
      {"timeout", 60000},
      {"excludeCredentials", nlohmann::json::array()},
      {"authenticatorSelection",
       {{"authenticatorAttachment", "platform"},
        {"residentKey", "required"},
        {"requireResidentKey", true},
        {"userVerification", "required"}}},
      {"attestation", "none"},
  };
}

nlohmann::json authentication_options(const RelyingParty& rp, const std::string& challenge) {
  return {{"challenge", challenge},
          {"timeout", 60000},
          {"rpId", rp.id},
          {"allowCredentials", nlohmann::json::array()},
          {"userVerification", "required"}};
}

// Returns what the caller must store for later logins. The attestation statement is not looked at;
// only authData is taken from the attestation object.
Registration verify_registration(const nlohmann::json& credential, const std::string& challenge,
                                 const RelyingParty& rp) {
  if (!credential.is_object()) throw VerificationError("credential is not an object");
  const auto response = credential.value("response", nlohmann::json::object());
  check_client_data(b64_field(response, "clientDataJSON"), "webauthn.create", challenge, rp);
  auto attestation = cbor_parse(b64_field(response, "attestationObject"));
  auto* auth_item = map_text(attestation.get(), "authData");
  auto auth_bytes = auth_item ? cbor_bytes(auth_item) : std::nullopt;
  if (!auth_bytes) throw VerificationError("attestation without authData");
  AuthData auth = parse_auth_data(*auth_bytes, rp, true);
  const std::string raw_id = b64_field(credential, credential.contains("rawId") ? "rawId" : "id");
  // The id the browser names must be the one inside the authenticator data, since that is the one
  // returned for storing.
  if (raw_id != auth.credential_id) throw VerificationError("credential id mismatch");
  cose_to_pkey(auth.cose_key);  // the key must be one we can use
  return {magic_auth::b64url(auth.credential_id), auth.cose_key, auth.sign_count};
}

std::uint32_t verify_authentication(const nlohmann::json& credential, const std::string& challenge,
                                    const RelyingParty& rp, const std::string& public_key,
                                    std::uint32_t stored_sign_count) {
  if (!credential.is_object()) throw VerificationError("credential is not an object");
  const auto response = credential.value("response", nlohmann::json::object());
  const std::string client_data = b64_field(response, "clientDataJSON");
  check_client_data(client_data, "webauthn.get", challenge, rp);
  const std::string auth_bytes = b64_field(response, "authenticatorData");
  AuthData auth = parse_auth_data(auth_bytes, rp, false);
  // The signature covers the authenticator data followed by the SHA-256 of the client data, both
  // exactly as received; rebuilding the JSON before hashing would break it.
  if (!signature_ok(public_key, auth_bytes + sha256(client_data), b64_field(response, "signature"))) {
    throw VerificationError("bad signature");
  }
  // With 5 stored, 6 passes while 5 and 0 are refused. Zero on both sides passes, for
  // authenticators that keep no counter. The caller has to store the returned count for the next
  // comparison to mean anything.
  if ((auth.sign_count != 0 || stored_sign_count != 0) && auth.sign_count <= stored_sign_count) {
    throw VerificationError("sign count did not rise");
  }
  return auth.sign_count;
}

}  // namespace tovrane::shared::webauthn
