// Storage router: the automatic order, the URL contract, each backend's wire format against
// local fakes, S3 request signing and B2's cached authorisation.
#include "worker/storage/storage_router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "worker/storage/b2_upload.h"

namespace tovrane::worker {
namespace {

using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
using json = nlohmann::json;
namespace fs = std::filesystem;

// ---- an independent SigV4 signer (AWS's published algorithm), used to check what libcurl sends ----

std::string hex(const unsigned char* d, size_t n) {
  // The high half of a byte comes out before the low half, in lower case, so 0xAF gives "af".
  // SigV4 compares the text form, so upper-case digits would give a different signature.
  static const char* h = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {h[d[i] >> 4], h[d[i] & 15]};
  return out;
}
std::string sha256_hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}
// Returns the raw digest bytes and not hex, because sigv4_signature feeds one result in as the key
// of the next call.
std::string hmac(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  // md has room for the longest digest OpenSSL knows, while SHA-256 fills 32 bytes of it. The
  // length must come from len, since a raw digest may hold zero bytes that would end a C string
  // early.
  return std::string(reinterpret_cast<char*>(md), len);
}

// payload_hash goes into the signature as given, so it can be a hex digest or the literal
// UNSIGNED-PAYLOAD. The short date of the scope is not a field: it is cut from amz_date, so the
// two cannot disagree.
struct SigInput {
  std::string method, uri, query;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, sorted, trimmed values
  std::string payload_hash, amz_date, region, service, secret;
};

// The headers are used in the order and spelling given; nothing is sorted, trimmed or lower-cased
// here, so the caller must hand them over in canonical form.
std::string sigv4_signature(const SigInput& in) {
  std::string canon_headers, signed_headers;
  for (const auto& [k, v] : in.headers) {
    canon_headers += k + ":" + v + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + k;
  }
  // Each header line already ends in a newline, so the one added after canon_headers makes the
  // blank line the canonical form needs. An empty query still takes up its own empty line;
  // dropping it would change the hash.
  std::string canonical = in.method + "\n" + in.uri + "\n" + in.query + "\n" + canon_headers + "\n" + signed_headers +
                          "\n" + in.payload_hash;
  // The first eight characters are the day: "20130524T000000Z" gives "20130524".
  std::string date = in.amz_date.substr(0, 8);
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  // The signing key is a chain: the secret signs the date, that result signs the region, then the
  // service, then the fixed ending. The order is the same as in scope, and another order gives
  // another key.
  auto k = hmac("AWS4" + in.secret, date);
  k = hmac(k, in.region);
  k = hmac(k, in.service);
  k = hmac(k, "aws4_request");
  auto sig = hmac(k, to_sign);
  // Hex is applied to the last result alone; the steps of the key chain stay raw bytes.
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// Checks the test's own signer against a known answer. The S3 and R2 tests rely on it through
// expect_valid_signature, so if this one fails, a signature mismatch there says nothing about the
// upload code.
TEST(SigV4, SignerMatchesThePublishedExampleVector) {
  // AWS S3 documentation, "Example: GET Object".
  SigInput in;
  in.method = "GET";
  in.uri = "/test.txt";
  // Already in canonical form: lower-case names in alphabetical order. The content hash stands
  // here as a signed header and again in payload_hash, and both must hold the same text.
  in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                {"range", "bytes=0-9"},
                {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                {"x-amz-date", "20130524T000000Z"}};
  in.payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  in.amz_date = "20130524T000000Z";
  in.region = "us-east-1";
  in.service = "s3";
  in.secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  EXPECT_EQ(sigv4_signature(in), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// Recomputes the signature of a recorded request from its own headers.
void expect_valid_signature(const Recorded& r, const std::string& uri, const std::string& region,
                            const std::string& access, const std::string& secret) {
  // The ASSERT lines below return from this helper alone; the calling test goes on after a failure
  // here.
  auto auth = r.header("authorization");
  ASSERT_EQ(auth.rfind("AWS4-HMAC-SHA256 ", 0), 0u) << auth;
  // Takes the text after "Name=" up to the next comma or space. Signature is the last field and
  // has no such mark after it, so there the rest of the string is taken.
  auto field = [&](const std::string& name) {
    auto p = auth.find(name + "=");
    EXPECT_NE(p, std::string::npos) << name;
    p += name.size() + 1;
    auto e = auth.find_first_of(", ", p);
    return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
  };
  auto credential = field("Credential");
  auto amz_date = r.header("x-amz-date");
  ASSERT_FALSE(amz_date.empty());
  EXPECT_EQ(credential, access + "/" + amz_date.substr(0, 8) + "/" + region + "/s3/aws4_request");
  SigInput in;
  in.method = r.method;
  in.uri = uri;
  // Rebuilds the header list from what the client says it signed, in its own order:
  // "host;x-amz-date" gives two entries. The values come from the recorded request, so a header
  // changed after signing makes the signatures differ.
  auto signed_list = field("SignedHeaders");
  size_t start = 0;
  while (start <= signed_list.size()) {
    auto end = signed_list.find(';', start);
    auto name = signed_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    in.headers.emplace_back(name, r.header(name));
    // The last name has no semicolon after it. Without this break, npos + 1 would wrap round to 0
    // and the walk would start again from the first name.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With UNSIGNED-PAYLOAD the signature does not cover the body, so a test that cares about the
  // bytes sent has to compare the body itself.
  in.payload_hash = r.header("x-amz-content-sha256");
  EXPECT_EQ(in.payload_hash, "UNSIGNED-PAYLOAD");
  in.amz_date = amz_date;
  in.region = region;
  in.service = "s3";
  in.secret = secret;
  EXPECT_EQ(field("Signature"), sigv4_signature(in));
  // A recomputed signature matches even if these headers were left out of the signed list, so
  // their presence is checked separately.
  EXPECT_NE(signed_list.find("host"), std::string::npos);
  EXPECT_NE(signed_list.find("x-amz-date"), std::string::npos);
}

// ---- fixtures ----

class StorageTest : public ::testing::Test {
 protected:
  // Redirects and the B2 authorisation live outside the fixture object. An authorisation carried
  // over into the next test would spare it a request and throw off its counts.
  void TearDown() override {
    shared::http::clear_redirects();
    reset_b2_cache();
  }
  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before the path is used. Bodies are one repeated character, which lets tests compare them with
  // std::string(size, fill).
  fs::path make_file(const std::string& name, size_t size, char fill = 'x') {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
    return p;
  }
  // Gives a file of a stated size without writing its content, for sizes near the Shopify limit.
  // The file is created empty first because resize_file needs one that exists; the added part
  // reads as zeros.
  fs::path make_sparse(const std::string& name, std::uintmax_t size) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
    return p;
  }
  // GoogleTest builds a new fixture for each test, so names such as a.png can be used again
  // without meeting an earlier test's file.
  testkit::TempDir dir_;
};

StorageSettings settings(json config) { return StorageSettings(config, {}); }

// A B2 fake that accepts uploads and records them.
void script_b2(FakeVendor& b2, const std::string& token = "tok") {
  // The replies form a chain: authorisation names the API host and account, the bucket list gives
  // the bucket id, and the upload URL call gives the address and token for the upload itself. A
  // test can replace one link with a later on() for the same path.
  b2.on("GET", "/b2api/v2/b2_authorize_account",
        Reply::json({{"authorizationToken", token},
                     {"apiUrl", "https://api001.backblazeb2.com"},
                     {"downloadUrl", "https://f001.backblazeb2.com"},
                     {"accountId", "acc"}}));
  b2.on("POST", "/b2api/v2/b2_list_buckets", Reply::json({{"buckets", {{{"bucketId", "bkt-1"}}}}}));
  // This token differs from the account token, so a test can tell which of the two a request
  // carried.
  b2.on("POST", "/b2api/v2/b2_get_upload_url",
        Reply::json({{"uploadUrl", "https://pod-000-1.backblaze.com/b2api/v2/b2_upload_file/bkt-1/c001"},
                     {"authorizationToken", "up-tok"}}));
  b2.on("POST", "/b2api/v2/b2_upload_file/bkt-1/c001", Reply::json({{"fileId", "f1"}}));
  // Three kinds of host need catching: the fixed authorisation host, the API host named in its
  // reply, and the upload host, which is under a different domain.
  b2.redirect("api.backblazeb2.com");
  b2.redirect("api001.backblazeb2.com");
  b2.redirect("*.backblaze.com");
}

// There is no B2_BUCKET_ID here, so the id has to be looked up by name through b2_list_buckets.
json b2_config() { return {{"B2_KEY_ID", "kid"}, {"B2_APP_KEY", "appkey"}, {"B2_BUCKET_NAME", "art-bucket"}}; }

TEST_F(StorageTest, B2UploadSendsTheNativeApiWireFormat) {
  FakeVendor b2;
  script_b2(b2);
  // The space in the name shows where encoding applies: the public address must hold %20, while
  // the object name, once decoded, keeps the space.
  auto file = make_file("Dusk Harbour.tif", 1000);
  auto url = upload_file(file, "prints", settings(b2_config()));
  EXPECT_EQ(url, "https://f001.backblazeb2.com/file/art-bucket/prints/Dusk%20Harbour.tif");

  auto auth = b2.requests("GET", "/b2api/v2/b2_authorize_account");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].header("authorization"), "Basic a2lkOmFwcGtleQ==");  // kid:appkey
  auto list = b2.requests("POST", "/b2api/v2/b2_list_buckets");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].json(), (json{{"accountId", "acc"}, {"bucketName", "art-bucket"}}));
  // Calls to the API host carry the account token from authorisation; the upload below must carry
  // the one handed out with its upload address instead.
  EXPECT_EQ(list[0].header("authorization"), "tok");
  auto up = b2.requests("POST", "/b2api/v2/b2_upload_file/bkt-1/c001");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("authorization"), "up-tok");
  EXPECT_EQ(up[0].header("x-bz-file-name"), "prints/Dusk Harbour.tif");  // the fake decodes header values
  EXPECT_EQ(up[0].header("content-type"), "image/tiff");
  EXPECT_EQ(up[0].header("content-length"), "1000");
  EXPECT_EQ(up[0].header("x-bz-content-sha1"), file_sha1_hex(file));
  EXPECT_EQ(up[0].body, std::string(1000, 'x'));
}

TEST_F(StorageTest, B2ReauthorisesOnceAfterA401) {
  FakeVendor b2;
  script_b2(b2);
  // Replaces the reply set by script_b2. The replies are given out in order, so the first upload
  // is told its token has expired and the second is accepted.
  b2.on("POST", "/b2api/v2/b2_upload_file/bkt-1/c001",
        std::vector<Reply>{Reply::json({{"code", "expired_auth_token"}}, 401), Reply::json({{"fileId", "f1"}})});
  auto url = upload_file(make_file("a.png", 10), "shopify/", settings(b2_config()));
  EXPECT_EQ(url, "https://f001.backblazeb2.com/file/art-bucket/shopify/a.png");
  // Two authorisations show that the cached token was dropped after the 401. Sending the upload
  // again with the same token would have left this at 1.
  EXPECT_EQ(b2.count("GET", "/b2api/v2/b2_authorize_account"), 2u);
  EXPECT_EQ(b2.count("POST", "/b2api/v2/b2_upload_file/bkt-1/c001"), 2u);
}

// B2's own attempts are the only retry layer: each 429 (or 503 naming a wait) waits the
// Retry-After it names (capped) and the call is sent again, a few times at most; a failing
// authorisation GET is sent twice, not twelve times.
TEST_F(StorageTest, B2WaitsOutRateLimitsInItsOwnRetryLayer) {
  // Waits are recorded instead of slept, so the test runs at once and can check their exact
  // lengths and order.
  testkit::ScopedFakeClock clock;
  FakeVendor b2;
  script_b2(b2);
  const Reply authorised = Reply::json({{"authorizationToken", "tok"},
                                        {"apiUrl", "https://api001.backblazeb2.com"},
                                        {"downloadUrl", "https://f001.backblazeb2.com"},
                                        {"accountId", "acc"}});
  b2.on("GET", "/b2api/v2/b2_authorize_account",
        std::vector<Reply>{Reply::retry_after(429, "3"), Reply::retry_after(429, "2"), authorised});
  b2.on(
      "POST", "/b2api/v2/b2_upload_file/bkt-1/c001",
      std::vector<Reply>{Reply::retry_after(503, "4"), Reply::retry_after(429, "1"), Reply::json({{"fileId", "f1"}})});
  // Calls the B2 code directly. Going through upload_file, a B2 failure would lead the router on
  // to another backend and hide what B2 itself reported.
  EXPECT_EQ(upload_to_b2(make_file("a.png", 10), B2Credentials::from(settings(b2_config())), "a.png", "shopify/"),
            "https://f001.backblazeb2.com/file/art-bucket/shopify/a.png");
  EXPECT_EQ(b2.count("GET", "/b2api/v2/b2_authorize_account"), 3u);
  EXPECT_EQ(b2.count("POST", "/b2api/v2/b2_upload_file/bkt-1/c001"), 3u);
  // The first two waits belong to the authorisation and the last two to the upload, each exactly
  // what the reply named. An extra wait from another retry layer would show up in this list.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{3.0, 2.0, 4.0, 1.0}));

  // A B2 that never stops refusing: five waits, then the failure reaches the caller.
  reset_b2_cache();
  // Everything counted has to start again: the cache so that authorisation is requested once more,
  // the recorded requests so that counts begin at zero, and the sleeps so that earlier waits are
  // not compared.
  b2.clear_requests();
  clock->clear_sleeps();
  b2.on("GET", "/b2api/v2/b2_authorize_account", Reply::retry_after(429, "1"));
  EXPECT_THROW(upload_to_b2(make_file("c.png", 10), B2Credentials::from(settings(b2_config())), "c.png", "shopify/"),
               StorageError);
  // One first try and one more after each of five waits make six; the sixth refusal is not waited
  // on but reported.
  EXPECT_EQ(b2.count("GET", "/b2api/v2/b2_authorize_account"), 6u);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>(5, 1.0)));

  reset_b2_cache();
  b2.clear_requests();
  clock->clear_sleeps();
  b2.on("GET", "/b2api/v2/b2_authorize_account", Reply::status_only(500));
  EXPECT_THROW(upload_to_b2(make_file("b.png", 10), B2Credentials::from(settings(b2_config())), "b.png", "shopify/"),
               StorageError);
  EXPECT_EQ(b2.count("GET", "/b2api/v2/b2_authorize_account"), 2u);
  // A plain 500 names no wait, so the second try follows at once.
  EXPECT_TRUE(clock->sleeps().empty());
}

// An upload address that fails on B2's side (a 5xx naming no wait) is replaced: a new upload
// address is asked for and the upload sent again, at once and then after a growing wait, without
// a new authorisation; the budget of one upload still ends, and the failure reaches the caller.
TEST_F(StorageTest, B2AsksForANewUploadAddressAfterAServerFailure) {
  testkit::ScopedFakeClock clock;
  FakeVendor b2;
  script_b2(b2);
  // The fake hands out the same address each time it is asked, so this one path counts the uploads
  // of all tries. Whether a new address was requested shows in the b2_get_upload_url count.
  const std::string upload = "/b2api/v2/b2_upload_file/bkt-1/c001";
  b2.on("POST", upload,
        std::vector<Reply>{Reply::json({{"status", 503}, {"code", "service_unavailable"}}, 503),
                           Reply::json({{"status", 500}, {"code", "internal_error"}}, 500),
                           Reply::json({{"fileId", "f1"}})});
  EXPECT_EQ(upload_to_b2(make_file("a.png", 10), B2Credentials::from(settings(b2_config())), "a.png", "shopify/"),
            "https://f001.backblazeb2.com/file/art-bucket/shopify/a.png");
  EXPECT_EQ(b2.count("POST", upload), 3u);
  // As many address requests as uploads: a failed address is not used a second time. The account
  // token stays good through this, hence the single authorisation below.
  EXPECT_EQ(b2.count("POST", "/b2api/v2/b2_get_upload_url"), 3u);
  EXPECT_EQ(b2.count("GET", "/b2api/v2/b2_authorize_account"), 1u);
  // Three tries have two gaps: the first replacement goes out at once, the second after one
  // second.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.0}));

  reset_b2_cache();
  // Forgets the recorded requests but keeps the scripted replies, so authorisation, bucket list
  // and upload address still answer in this second half.
  b2.clear_requests();
  clock->clear_sleeps();
  b2.on("POST", upload, Reply::json({{"status", 503}, {"code", "service_unavailable"}}, 503));
  EXPECT_THROW(upload_to_b2(make_file("b.png", 10), B2Credentials::from(settings(b2_config())), "b.png", "shopify/"),
               StorageError);
  // Six tries have five gaps: none for the first, then 1, 2, 4 and 8 seconds. That is why the list
  // of sleeps holds four values.
  EXPECT_EQ(b2.count("POST", upload), 6u);
  EXPECT_EQ(b2.count("POST", "/b2api/v2/b2_get_upload_url"), 6u);
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.0, 2.0, 4.0, 8.0}));
}

TEST_F(StorageTest, B2AuthorisationIsCachedPerCredentials) {
  FakeVendor b2;
  script_b2(b2);
  auto file = make_file("a.png", 10);
  upload_file(file, "p", settings(b2_config()));
  upload_file(file, "p", settings(b2_config()));
  EXPECT_EQ(b2.count("GET", "/b2api/v2/b2_authorize_account"), 1u);
  auto other = b2_config();
  // The key id alone changes, with the same application key and bucket, so the cached
  // authorisation must depend on it.
  other["B2_KEY_ID"] = "kid2";
  upload_file(file, "p", settings(other));
  auto auths = b2.requests("GET", "/b2api/v2/b2_authorize_account");
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[1].header("authorization"), "Basic a2lkMjphcHBrZXk=");  // kid2:appkey
  // A configured bucket id skips the look-up for credentials that never resolved one.
  auto with_id = b2_config();
  // A third key id is needed: the first two already have a bucket looked up, and a skipped look-up
  // would prove nothing for them.
  with_id["B2_KEY_ID"] = "kid3";
  with_id["B2_BUCKET_ID"] = "given";
  // Hands the bucket id it was asked for back as the upload token. The upload's authorization
  // header then shows which id was used, without reading the earlier request.
  b2.on("POST", "/b2api/v2/b2_get_upload_url", [](const Recorded& r) {
    return Reply::json({{"uploadUrl", "https://pod-000-1.backblaze.com/b2api/v2/b2_upload_file/bkt-1/c001"},
                        {"authorizationToken", r.json().value("bucketId", "")}});
  });
  upload_file(file, "p", settings(with_id));
  EXPECT_EQ(b2.requests("POST", "/b2api/v2/b2_upload_file/bkt-1/c001").back().header("authorization"), "given");
  // One look-up for kid, one for kid2, none for kid3. The second upload with kid added none
  // either, so the resolved bucket id is kept along with the authorisation.
  EXPECT_EQ(b2.count("POST", "/b2api/v2/b2_list_buckets"), 2u);
}

TEST_F(StorageTest, S3PutIsSignedWithSigV4AndPublicRead) {
  FakeVendor s3;
  s3.on("PUT", "/art-bucket/prints/x.tif", Reply::text("", 200));
  s3.redirect("minio.example.test");
  // The double slash after the prefix and the slash at the end of the endpoint must both
  // disappear: the address below has a single slash between its parts.
  auto url = upload_file(make_file("x.tif", 64), "prints//",
                         settings({{"S3_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                   {"S3_SECRET_ACCESS_KEY", "secret/key"},
                                   {"S3_BUCKET_NAME", "art-bucket"},
                                   {"S3_ENDPOINT_URL", "https://minio.example.test/"},
                                   {"S3_REGION", "eu-west-2"}}),
                         "s3");
  // With an endpoint of its own the bucket goes into the path; without one, as in the next test,
  // it becomes part of the host name. The signed path has to follow the same choice.
  EXPECT_EQ(url, "https://minio.example.test/art-bucket/prints/x.tif");
  auto puts = s3.requests("PUT", "/art-bucket/prints/x.tif");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("x-amz-acl"), "public-read");
  EXPECT_EQ(puts[0].header("content-type"), "image/tiff");
  EXPECT_EQ(puts[0].body, std::string(64, 'x'));
  expect_valid_signature(puts[0], "/art-bucket/prints/x.tif", "eu-west-2", "AKIDEXAMPLE", "secret/key");
}

TEST_F(StorageTest, S3BucketThatRefusesAclsStillTakesTheUpload) {
  FakeVendor s3;
  // Refuses the request for as long as it carries an ACL header, so the upload can succeed only if
  // the client sends it again without one.
  s3.on("PUT", "/prints/x.png", [](const Recorded& r) {
    if (!r.header("x-amz-acl").empty())
      return Reply::text(
          "<Error><Code>AccessControlListNotSupported</Code><Message>The bucket does not allow ACLs"
          "</Message></Error>",
          400, "application/xml");
    return Reply::text("", 200);
  });
  s3.redirect("*.amazonaws.com");
  auto url = upload_file(make_file("x.png", 5), "prints",
                         settings({{"S3_ACCESS_KEY_ID", "AK"},
                                   {"S3_SECRET_ACCESS_KEY", "SK"},
                                   {"S3_BUCKET_NAME", "bkt"},
                                   {"S3_PUBLIC_BASE_URL", "https://cdn.example.com/"}}),
                         "s3");
  // The address handed out comes from the public base URL and not from the host that took the
  // upload.
  EXPECT_EQ(url, "https://cdn.example.com/prints/x.png");
  auto puts = s3.requests("PUT", "/prints/x.png");
  ASSERT_EQ(puts.size(), 2u);
  // x-forwarded-host shows the host the client meant to reach before the redirect to the fake. No
  // region is configured, so us-east-1 is used, and the bucket stands in the host name.
  EXPECT_EQ(puts[0].header("x-forwarded-host"), "bkt.s3.us-east-1.amazonaws.com");
  EXPECT_TRUE(puts[1].header("x-amz-acl").empty());
}

TEST_F(StorageTest, R2UsesTheAccountEndpointRegionAutoAndNoAcl) {
  FakeVendor r2;
  r2.on("PUT", "/art/shopify/a.png", Reply::text("", 200));
  r2.redirect("*.r2.cloudflarestorage.com");
  // Neither an endpoint nor a region is given: the upload host has to be built from the account
  // id, and the signature below uses the region "auto".
  auto cfg = settings({{"R2_ACCESS_KEY_ID", "AK"},
                       {"R2_SECRET_ACCESS_KEY", "SK"},
                       {"R2_BUCKET_NAME", "art"},
                       {"R2_ACCOUNT_ID", "acct1"}});
  auto url = upload_file(make_file("a.png", 3), "shopify", cfg, "r2");
  // The public address differs from the upload address: the bucket is part of the host here, while
  // the PUT has it in the path.
  EXPECT_EQ(url, "https://art.acct1.r2.dev/shopify/a.png");
  auto puts = r2.requests("PUT", "/art/shopify/a.png");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("x-forwarded-host"), "acct1.r2.cloudflarestorage.com");
  EXPECT_TRUE(puts[0].header("x-amz-acl").empty());
  expect_valid_signature(puts[0], "/art/shopify/a.png", "auto", "AK", "SK");
  // A backend asked for by name with part of its settings missing is an error; the router does not
  // turn to another backend in its place.
  EXPECT_THROW(upload_file(make_file("b.png", 3), "", settings({{"R2_ACCESS_KEY_ID", "AK"}}), "r2"), StorageError);
}

TEST_F(StorageTest, DropboxReusesAnExistingSharedLinkAsADirectDownload) {
  FakeVendor api, content;
  api.on("POST", "/oauth2/token", Reply::json({{"access_token", "dbx"}}));
  // The 409 stands for a link that exists already. The client must then ask for the existing links
  // and not treat the upload as failed.
  api.on("POST", "/2/sharing/create_shared_link_with_settings", Reply::json({{"error_summary", "exists"}}, 409));
  api.on("POST", "/2/sharing/list_shared_links",
         Reply::json({{"links", {{{"url", "https://www.dropbox.com/s/abc/a.png?dl=0"}}}}}));
  content.on("POST", "/2/files/upload", Reply::json({{"id", "id:1"}}));
  api.redirect("api.dropboxapi.com");
  content.redirect("content.dropboxapi.com");
  auto url = upload_file(
      make_file("a.png", 7), "/shopify/",
      settings({{"DROPBOX_APP_KEY", "k"}, {"DROPBOX_APP_SECRET", "s"}, {"DROPBOX_REFRESH_TOKEN", "r"}}), "dropbox");
  // The stored link ends in dl=0, which opens a preview page; it is rewritten to dl=1 so that the
  // address gives the file itself.
  EXPECT_EQ(url, "https://www.dropbox.com/s/abc/a.png?dl=1");
  auto token = api.requests("POST", "/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].params.at("grant_type"), "refresh_token");
  EXPECT_EQ(token[0].params.at("client_id"), "k");
  auto up = content.requests("POST", "/2/files/upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("authorization"), "Bearer dbx");
  // The upload's parameters travel as JSON in a header, since the body is the file. The slashes
  // round the prefix "/shopify/" come down to one on each side, and overwrite mode lets a file be
  // stored again under its name.
  EXPECT_EQ(json::parse(up[0].header("dropbox-api-arg")),
            (json{{"path", "/shopify/a.png"}, {"mode", "overwrite"}, {"autorename", true}, {"mute", false}}));
  auto list = api.requests("POST", "/2/sharing/list_shared_links");
  ASSERT_EQ(list.size(), 1u);
  // direct_only leaves out links to a parent folder, which would not address the file.
  EXPECT_EQ(list[0].json(), (json{{"path", "/shopify/a.png"}, {"direct_only", true}}));
}

TEST_F(StorageTest, GoogleDriveResumableUploadGivesADownloadAddressById) {
  FakeVendor oauth, apis;
  oauth.on("POST", "/token", Reply::json({{"access_token", "g"}}));
  Reply init = Reply::json(json::object());
  // The upload_id appears nowhere but in this header, so finding U1 on the PUT later proves that
  // the client followed the address it was given.
  init.headers["Location"] = "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=U1";
  apis.on("POST", "/upload/drive/v3/files", init);
  apis.on("PUT", "/upload/drive/v3/files", Reply::json({{"id", "FILE9"}}));
  // Sharing is refused here, yet the test expects an address: a failed permission call does not
  // undo an upload that went through.
  apis.on("POST", "/drive/v3/files/FILE9/permissions", Reply::json(json::object(), 403));
  oauth.redirect("oauth2.googleapis.com");
  apis.redirect("www.googleapis.com");
  auto url =
      upload_file(make_file("a.jpg", 9), "prints/",
                  settings({{"GDRIVE_CLIENT_ID", "c"}, {"GDRIVE_CLIENT_SECRET", "s"}, {"GDRIVE_REFRESH_TOKEN", "r"}}),
                  "google_drive");
  EXPECT_EQ(url, "https://drive.google.com/uc?export=download&id=FILE9");
  auto start = apis.requests("POST", "/upload/drive/v3/files");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].params.at("uploadType"), "resumable");
  EXPECT_EQ(start[0].header("x-upload-content-type"), "image/jpeg");
  EXPECT_EQ(start[0].header("x-upload-content-length"), "9");
  // The prefix "prints/" is not part of the Drive name; the address is built from the file id
  // instead of a path.
  EXPECT_EQ(start[0].json(), (json{{"name", "a.jpg"}}));
  auto put = apis.requests("PUT", "/upload/drive/v3/files");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].params.at("upload_id"), "U1");
  EXPECT_EQ(put[0].body, std::string(9, 'x'));
}

// The staged target of one upload (a temporary bucket address).
Reply staged_target_reply() {
  // The entries under parameters are not form fields for this kind of target: the client has to
  // send them as headers of the PUT, as x-goog-meta shows in the test that follows.
  return Reply::json({{"data",
                       {{"stagedUploadsCreate",
                         {{"stagedTargets",
                           {{{"url", "https://shopify-staged-uploads.storage.googleapis.com/tmp/1/a.png"},
                             {"resourceUrl", "https://shopify-staged-uploads.storage.googleapis.com/tmp/1/a.png"},
                             {"parameters", {{{"name", "x-goog-meta"}, {"value", "m1"}}}}}}},
                          {"userErrors", json::array()}}}}}});
}

// A Shopify fake for staged uploads: GraphQL plus the staged target host.
void script_shopify_files(FakeVendor& shop) {
  // The counter is shared through a pointer because the handler outlives this function. It belongs
  // to one call of script_shopify_files, so a new fake starts from zero again.
  auto polls = std::make_shared<int>(0);
  // The three GraphQL calls share one address, so they are told apart by the text of the query.
  // Whatever is neither a staged upload nor a fileCreate is taken as a status check.
  shop.on("POST", "/admin/api/2026-01/graphql.json", [polls](const Recorded& r) {
    auto q = r.json().value("query", "");
    if (q.find("stagedUploadsCreate") != std::string::npos) return staged_target_reply();
    // As the Admin API documents: no image until the file is processed.
    if (q.find("fileCreate") != std::string::npos)
      return Reply::json(
          {{"data",
            {{"fileCreate",
              {{"files", {{{"id", "gid://shopify/MediaImage/1"}, {"fileStatus", "UPLOADED"}, {"image", nullptr}}}},
               {"userErrors", json::array()}}}}}});
    if (r.json()["variables"].value("id", "") != "gid://shopify/MediaImage/1")
      return Reply::json({{"data", {{"node", nullptr}}}});
    // The first check raises the counter to 1 and reports PROCESSING; the second makes it 2 and
    // gets READY with the image address. Later checks get READY at once.
    if (++*polls < 2)
      return Reply::json(
          {{"data",
            {{"node", {{"id", "gid://shopify/MediaImage/1"}, {"fileStatus", "PROCESSING"}, {"image", nullptr}}}}}});
    return Reply::json({{"data",
                         {{"node",
                           {{"id", "gid://shopify/MediaImage/1"},
                            {"fileStatus", "READY"},
                            {"image", {{"url", "https://cdn.shopify.com/a.png"}}}}}}}});
  });
  shop.on("PUT", "/tmp/1/a.png", Reply::text("", 200));
  shop.redirect("*.myshopify.com");
  shop.redirect("shopify-staged-uploads.storage.googleapis.com");
}

TEST_F(StorageTest, ShopifyFilesStagesThePutAndCreatesTheFile) {
  testkit::ScopedFakeClock clock;  // the file status checks wait between them
  FakeVendor shop;
  script_shopify_files(shop);
  auto url = upload_file(make_file("a.png", 11), "shopify/",
                         settings({{"SHOPIFY_STORE", "my-shop"}, {"SHOPIFY_ACCESS_TOKEN", "shpat"}}), "shopify_files");
  EXPECT_EQ(url, "https://cdn.shopify.com/a.png") << "the permanent address once READY, never the staged one";
  auto gql = shop.requests("POST", "/admin/api/2026-01/graphql.json");
  ASSERT_EQ(gql.size(), 4u);  // staged upload, fileCreate, two status checks (PROCESSING, READY)
  EXPECT_EQ(gql[2].json()["variables"], (json{{"id", "gid://shopify/MediaImage/1"}}));
  EXPECT_EQ(gql[0].header("x-shopify-access-token"), "shpat");
  // The setting holds the bare shop name, and the domain is added to it. The size limit test gives
  // the full host name, which works as well.
  EXPECT_EQ(gql[0].header("x-forwarded-host"), "my-shop.myshopify.com");
  auto input = gql[0].json()["variables"]["input"][0];
  // The size is sent as the string "11" and not as a number, which is the form Shopify's schema
  // takes for large integers.
  EXPECT_EQ(input, (json{{"resource", "FILE"},
                         {"filename", "a.png"},
                         {"mimeType", "image/png"},
                         {"fileSize", "11"},
                         {"httpMethod", "PUT"}}));
  auto file = gql[1].json()["variables"]["files"][0];
  // This is the resourceUrl of the staged reply: fileCreate tells Shopify where to fetch the bytes
  // that the PUT left there.
  EXPECT_EQ(file["originalSource"], "https://shopify-staged-uploads.storage.googleapis.com/tmp/1/a.png");
  EXPECT_EQ(file["contentType"], "IMAGE");
  auto put = shop.requests("PUT", "/tmp/1/a.png");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("x-goog-meta"), "m1");
  EXPECT_EQ(put[0].body, std::string(11, 'x'));
}

// A file Shopify cannot process, or one still processing after the bounded checks, is a clear
// failure: the staged address is never handed out.
TEST_F(StorageTest, ShopifyFilesThatNeverBecomeReadyFail) {
  testkit::ScopedFakeClock clock;
  for (const std::string status : {"FAILED", "PROCESSING"}) {
    SCOPED_TRACE(status);
    FakeVendor shop;
    script_shopify_files(shop);
    // Takes over the GraphQL calls from script_shopify_files; its staged PUT and its redirects
    // stay in use. The status no longer changes, so PROCESSING lasts until the client gives up.
    shop.on("POST", "/admin/api/2026-01/graphql.json", [status](const Recorded& r) {
      auto q = r.json().value("query", "");
      if (q.find("stagedUploadsCreate") != std::string::npos) return staged_target_reply();
      // The same file object answers both fileCreate and the status checks, so the FAILED case is
      // visible from the first reply on.
      json file = {{"id", "gid://shopify/MediaImage/1"},
                   {"fileStatus", status},
                   {"image", nullptr},
                   {"fileErrors", status == "FAILED" ? json::array({{{"code", "UNKNOWN"}, {"message", "bad image"}}})
                                                     : json::array()}};
      if (q.find("fileCreate") != std::string::npos)
        return Reply::json({{"data", {{"fileCreate", {{"files", {file}}, {"userErrors", json::array()}}}}}});
      return Reply::json({{"data", {{"node", file}}}});
    });
    try {
      upload_file(make_file("a.png", 11), "shopify/",
                  settings({{"SHOPIFY_STORE", "my-shop"}, {"SHOPIFY_ACCESS_TOKEN", "shpat"}}), "shopify_files");
      FAIL() << "a file that is not READY has no address to hand out";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find("storage.googleapis.com"), std::string::npos) << what;
      // A refused file must carry Shopify's own reason, while one that ran out of checks says it
      // is not ready. The two cases call for different action, so the messages must not be mixed.
      EXPECT_NE(what.find(status == "FAILED" ? "bad image" : "not ready"), std::string::npos) << what;
    }
  }
}

TEST_F(StorageTest, ShopifyFilesSizeLimitInTheAutomaticOrder) {
  testkit::ScopedFakeClock clock;  // the file status checks wait between them
  FakeVendor shop;
  script_shopify_files(shop);
  auto cfg = settings({{"SHOPIFY_STORE", "my-shop.myshopify.com"},
                       {"SHOPIFY_ACCESS_TOKEN", "shpat"},
                       {"LOCAL_STORAGE_DIR", (dir_ / "store").string()}});
  // The limit is exclusive: a file of exactly kShopifyMaxBytes is already too large and goes to
  // local storage, while one byte less is accepted.
  auto at_limit = make_sparse("big.png", kShopifyMaxBytes);
  EXPECT_EQ(upload_file(at_limit, "shopify", cfg).rfind("file://", 0), 0u);
  // Shopify is passed over before anything is sent, rather than tried and refused.
  EXPECT_EQ(shop.count("PUT", "/tmp/1/a.png"), 0u);
  auto under = make_sparse("under.png", kShopifyMaxBytes - 1);
  EXPECT_EQ(upload_file(under, "shopify", cfg), "https://cdn.shopify.com/a.png");
}

TEST_F(StorageTest, AutomaticOrderFallsThroughEachFailingBackendInTurn) {
  testkit::ScopedFakeClock clock;  // each failing backend's retries wait between tries
  FakeVendor b2, r2, s3, dbx_api, dbx_content, g_oauth, g_api, shop;
  script_b2(b2);
  r2.on("PUT", "/art/prints/a.png", Reply::text("", 200));
  r2.redirect("acct.r2.cloudflarestorage.com");
  s3.on("PUT", "/prints/a.png", Reply::text("", 200));
  s3.redirect("*.amazonaws.com");
  dbx_api.on("POST", "/oauth2/token", Reply::json({{"access_token", "dbx"}}));
  dbx_api.on("POST", "/2/sharing/create_shared_link_with_settings",
             Reply::json({{"url", "https://www.dropbox.com/s/x/a.png?dl=0"}}));
  dbx_content.on("POST", "/2/files/upload", Reply::json({{"id", "1"}}));
  dbx_api.redirect("api.dropboxapi.com");
  dbx_content.redirect("content.dropboxapi.com");
  g_oauth.on("POST", "/token", Reply::json({{"access_token", "g"}}));
  Reply init = Reply::json(json::object());
  init.headers["Location"] = "https://www.googleapis.com/upload/drive/v3/files?upload_id=U";
  g_api.on("POST", "/upload/drive/v3/files", init);
  g_api.on("PUT", "/upload/drive/v3/files", Reply::json({{"id", "G1"}}));
  g_api.on("POST", "/drive/v3/files/G1/permissions", Reply::json(json::object()));
  g_oauth.redirect("oauth2.googleapis.com");
  g_api.redirect("www.googleapis.com");
  script_shopify_files(shop);

  json cfg = b2_config();
  cfg.update({{"R2_ACCESS_KEY_ID", "a"},
              {"R2_SECRET_ACCESS_KEY", "b"},
              {"R2_BUCKET_NAME", "art"},
              {"R2_ACCOUNT_ID", "acct"},
              {"S3_ACCESS_KEY_ID", "a"},
              {"S3_SECRET_ACCESS_KEY", "b"},
              {"S3_BUCKET_NAME", "bkt"},
              {"DROPBOX_APP_KEY", "k"},
              {"DROPBOX_APP_SECRET", "s"},
              {"DROPBOX_REFRESH_TOKEN", "r"},
              {"GDRIVE_CLIENT_ID", "c"},
              {"GDRIVE_CLIENT_SECRET", "s"},
              {"GDRIVE_REFRESH_TOKEN", "r"},
              {"SHOPIFY_STORE", "my-shop"},
              {"SHOPIFY_ACCESS_TOKEN", "t"},
              {"LOCAL_STORAGE_DIR", (dir_ / "local").string()}});
  auto file = make_file("a.png", 4);
  // A step first breaks one backend and then names the start of the address expected from the next
  // in line. Nothing is repaired between steps, so at step i the i backends before the expected
  // one are failing.
  struct Step {
    std::function<void()> break_it;
    std::string expect_prefix;
  };
  // The first step breaks nothing, so B2, the head of the order, must answer. The rest follow the
  // order R2, S3, Dropbox, Google Drive, Shopify and local, so a change to the automatic order has
  // to be made here too.
  std::vector<Step> steps = {
      {[] {}, "https://f001.backblazeb2.com/file/art-bucket/prints/a.png"},
      {[&] { b2.on("POST", "/b2api/v2/b2_upload_file/bkt-1/c001", Reply::status_only(503)); },
       "https://art.acct.r2.dev/prints/a.png"},
      {[&] { r2.on("PUT", "/art/prints/a.png", Reply::status_only(403)); },
       "https://bkt.s3.us-east-1.amazonaws.com/prints/a.png"},
      {[&] { s3.on("PUT", "/prints/a.png", Reply::status_only(500)); }, "https://www.dropbox.com/s/x/a.png?dl=1"},
      {[&] { dbx_content.on("POST", "/2/files/upload", Reply::status_only(507)); },
       "https://drive.google.com/uc?export=download&id=G1"},
      {[&] { g_api.on("PUT", "/upload/drive/v3/files", Reply::status_only(500)); }, "https://cdn.shopify.com/a.png"},
      {[&] { shop.on("PUT", "/tmp/1/a.png", Reply::status_only(500)); }, "file://"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].break_it();
    // Makes B2 start from a new authorisation in each step, so no step depends on what the one
    // before left in the cache.
    reset_b2_cache();
    auto url = upload_file(file, "prints/", settings(cfg));
    EXPECT_EQ(url.rfind(steps[i].expect_prefix, 0), 0u) << url;
  }
  // With the local copy refused too, the error names each backend tried with its error.
  fs::create_directories(dir_ / "blocked");
  // A plain file stands at the path of the prefix folder, so the folder cannot be created. The
  // other backends are still broken from the loop, which leaves nowhere to store the file.
  std::ofstream(dir_ / "blocked" / "prints") << "a file where the folder should be";
  cfg["LOCAL_STORAGE_DIR"] = (dir_ / "blocked").string();
  try {
    upload_file(file, "prints/", settings(cfg));
    FAIL() << "expected every backend to fail";
  } catch (const StorageError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Storage upload of ", 0), 0u) << what;
    EXPECT_NE(what.find("local: "), std::string::npos) << what;
    EXPECT_NE(what.find("Settings -> Storage"), std::string::npos) << what;
  }
}

TEST_F(StorageTest, ChosenBackendGoesFirstAndPodMeansAutomatic) {
  json base = {{"S3_ACCESS_KEY_ID", "a"}, {"S3_SECRET_ACCESS_KEY", "b"}, {"S3_BUCKET_NAME", "bkt"}};
  base.update(b2_config());
  // Works on a copy of base, so one choice does not carry over into the next call.
  auto order = [&](const std::string& choice) {
    json cfg = base;
    cfg["STORAGE_BACKEND"] = choice;
    return effective_auto_order(settings(cfg));
  };
  EXPECT_EQ(order("s3").front(), "s3");
  // The chosen backend is moved to the front, not added: a second entry for s3 would make the list
  // one longer.
  EXPECT_EQ(order("s3").size(), auto_priority().size());
  EXPECT_EQ(order("pod"), auto_priority());
  EXPECT_EQ(order("auto"), auto_priority());
  // An unknown name in the setting falls back to the automatic order. The same kind of name passed
  // directly to upload_file is an error, as the next test shows.
  EXPECT_EQ(order("ftp"), auto_priority());
  EXPECT_EQ(order("S3").front(), "s3");

  json cfg = base;
  cfg["STORAGE_BACKEND"] = "s3";
  cfg["LOCAL_STORAGE_DIR"] = (dir_ / "l").string();
  // B2 has credentials as well, so the answer s3 comes from the choice and not from B2 being
  // unavailable.
  EXPECT_EQ(public_backend_for(10, settings(cfg)), "s3");
}

TEST_F(StorageTest, UnknownBackendListsTheEightRegisteredNames) {
  auto file = make_file("a.png", 1);
  try {
    upload_file(file, "", settings({}), "onedrive");
    FAIL();
  } catch (const StorageError& e) {
    // The names are in alphabetical order, not in the order of trying. A new backend changes this
    // text.
    EXPECT_STREQ(e.what(),
                 "Unknown storage backend: 'onedrive'. Valid options: ['b2', 'dropbox', 'google_drive', 'local', "
                 "'provider_direct', 'r2', 's3', 'shopify_files']");
  }
  EXPECT_THROW(upload_file(dir_ / "missing.png", "", settings({})), StorageError);
}

TEST_F(StorageTest, LocalBackendAddressesAndPrefixForms) {
  auto file = make_file("a b.png", 3);
  json cfg = {{"LOCAL_STORAGE_DIR", (dir_ / "store").string()}};
  auto plain = upload_file(file, "prints", settings(cfg), "local");
  EXPECT_EQ(plain, "file://" + (dir_ / "store" / "prints" / "a b.png").string());
  EXPECT_TRUE(fs::exists(dir_ / "store" / "prints" / "a b.png"));
  cfg["LOCAL_BASE_URL"] = "https://files.example.com/";
  EXPECT_EQ(upload_file(file, "prints/", settings(cfg), "local"), "https://files.example.com/prints/a%20b.png");
  EXPECT_EQ(upload_file(file, "/prints/", settings(cfg), "local"), "https://files.example.com/prints/a%20b.png");
  // A prefix that climbs out of the storage folder is refused with an error instead of being cut
  // back to a path inside.
  EXPECT_THROW(upload_file(file, "../outside", settings(cfg), "local"), StorageError);
}

// A file stored again under its name on a volume without room for the new copy: the copy fails
// with an error and the file already at that address stays whole (nothing is cut short in place).
TEST_F(StorageTest, LocalBackendKeepsTheStoredFileWholeWhenTheNewCopyFindsNoRoom) {
  testkit::TempDir volume;
  // Mounting needs rights that an ordinary user may not have, so the test is skipped there instead
  // of failing.
  if (::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << ")";
  // Declared after volume and so destroyed before it: the mount is gone by the time TempDir
  // removes its folder. It also runs when an ASSERT leaves the test early, and MNT_DETACH works
  // even if a file on the volume is still open.
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{volume.path()};
  json cfg = {{"LOCAL_STORAGE_DIR", (volume.path() / "store").string()}};
  const std::string first(200 * 1024, 'a');
  std::ofstream(dir_ / "print.png", std::ios::binary) << first;
  ASSERT_NO_THROW(upload_file(dir_ / "print.png", "prints", settings(cfg), "local"));
  {
    // The rest of the volume taken, to the last byte.
    std::ofstream filler(volume.path() / ".filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes until the stream reports failure. The file stays on the volume after the stream
    // closes, so the room remains taken for the second upload.
    while (filler.write(block.data(), block.size())) {
    }
  }
  // The source is rewritten in dir_, outside the small volume. At 600 KiB the new copy would not
  // fit even if the 200 KiB of the stored one were given up first.
  std::ofstream(dir_ / "print.png", std::ios::binary | std::ios::trunc) << std::string(600 * 1024, 'b');
  try {
    upload_file(dir_ / "print.png", "prints", settings(cfg), "local");
    // Records the failure without leaving the test, so the checks on the stored file below still
    // run.
    ADD_FAILURE() << "the copy found room";
  } catch (const StorageError& e) {
    // Said as the system says it, not as a general input/output error.
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  std::ifstream in(volume.path() / "store" / "prints" / "print.png", std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing inside EXPECT_TRUE prints the size on failure; EXPECT_EQ would print both contents.
  EXPECT_TRUE(kept == first) << "the stored file now holds " << kept.size() << " bytes";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(volume.path() / "store" / "prints")) names.push_back(e.path().filename());
  // The iterator lists hidden files too, so a partial copy left behind by the failed upload would
  // show up here.
  EXPECT_EQ(names, std::vector<std::string>{"print.png"});
}

// Copies into local storage that a killed process left on their way are removed (the worker
// does it when it starts); those of a process that still runs, and every other file, stay.
TEST_F(StorageTest, LocalCopiesLeftByAnEndedProcessAreRemoved) {
  // Gets the id of a process that has certainly ended. The child leaves with _exit so that it runs
  // none of the test program's exit handlers, and waitpid is needed because an ended child that
  // nobody has waited for still holds its id.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto store = dir_ / "store";
  auto put = [&](const std::string& rel) {
    fs::create_directories((store / rel).parent_path());
    std::ofstream(store / rel) << "x";
    return store / rel;
  };
  // The form that counts as a leftover: a leading dot, the file name, then ".part-", the process
  // id and a number. The second name has spaces, more dots and deeper folders, so the search must
  // go down the whole tree.
  const auto cut_off = put(fmt::format("prints/.dusk.tif.part-{}-7", ended));
  const auto nested = put(fmt::format("printful/2026/.a b.png.printful.png.part-{}-1", ended));
  // Each entry misses the form or the condition in one point: the process still runs (parent, then
  // this one), there is no suffix, the number after the id is missing, the leading dot is missing,
  // or a letter follows the number.
  const std::vector<fs::path> kept = {
      put(fmt::format("prints/.live.tif.part-{}-2", ::getppid())),  // its process runs
      put(fmt::format("prints/.own.tif.part-{}-3", ::getpid())),
      put("prints/dusk.tif"),
      put(fmt::format("prints/.notes.part-{}", ended)),
      put(fmt::format("prints/dusk.part-{}-7", ended)),  // not hidden: not such a copy
      put(fmt::format("prints/.x.part-{}-7b", ended)),
  };
  auto removed = remove_local_storage_leftovers(settings({{"LOCAL_STORAGE_DIR", store.string()}}));
  // The order in which folders are walked is not fixed, so the result is sorted. "printful" sorts
  // before "prints", which puts nested first in the expected list.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{nested, cut_off}));
  EXPECT_FALSE(fs::exists(cut_off));
  EXPECT_FALSE(fs::exists(nested));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // A storage folder that does not exist yet gives an empty result, not an error.
  EXPECT_TRUE(remove_local_storage_leftovers(settings({{"LOCAL_STORAGE_DIR", (dir_ / "none").string()}})).empty());
}

TEST_F(StorageTest, PublicAddressAvailability) {
  json local_only = {{"LOCAL_STORAGE_DIR", (dir_ / "l").string()}};
  EXPECT_EQ(public_backend_for(10, settings(local_only)), "");
  json with_base = local_only;
  with_base["LOCAL_BASE_URL"] = "https://files.example.com";
  EXPECT_EQ(public_backend_for(10, settings(with_base)), "local");
  json shopify_only = {{"SHOPIFY_STORE", "s"}, {"SHOPIFY_ACCESS_TOKEN", "t"}};
  EXPECT_EQ(public_backend_for(1000, settings(shopify_only)), "shopify_files");
  // The same exclusive limit as in the automatic order: at kShopifyMaxBytes Shopify drops out, and
  // nothing else is configured here.
  EXPECT_EQ(public_backend_for(kShopifyMaxBytes, settings(shopify_only)), "");
  // public_only never falls back to a file:// address.
  EXPECT_THROW(upload_file(make_file("a.png", 1), "x", settings(local_only), "auto", UploadOptions{"", true}),
               StorageError);
}

TEST_F(StorageTest, ProviderDirectPrintifyStreamsBase64Json) {
  FakeVendor pfy;
  pfy.on("POST", "/v1/uploads/images.json", Reply::json({{"preview_url", "https://images.printify.com/a.png"}}));
  pfy.redirect("api.printify.com");
  auto file = make_file("a.png", 5, 'A');
  UploadOptions o;
  // The capital letter is deliberate input: the provider has to be recognised in this spelling
  // too.
  o.provider = "Printify";
  auto url = upload_file(file, "", settings({{"PRINTIFY_API_KEY", "pk"}}), "provider_direct", o);
  EXPECT_EQ(url, "https://images.printify.com/a.png");
  auto req = pfy.requests("POST", "/v1/uploads/images.json");
  ASSERT_EQ(req.size(), 1u);
  // Five bytes are not a multiple of three, so the end of the encoding is tested as well: "AAA"
  // gives QUFB and the remaining "AA" gives QUE= with one padding sign.
  EXPECT_EQ(req[0].json(), (json{{"file_name", "a.png"}, {"contents", "QUFBQUE="}}));
  // A provider without a direct upload is an error even though a key for Printify is configured;
  // the file is not sent to another provider.
  EXPECT_THROW(upload_file(file, "", settings({{"PRINTIFY_API_KEY", "pk"}}), "provider_direct", {"gelato", false}),
               StorageError);
}

TEST(StorageKeys, PrefixFormsGiveTheSameKey) {
  EXPECT_EQ(object_key("prints", "a.tif", true), "prints/a.tif");
  EXPECT_EQ(object_key("prints/", "a.tif", true), "prints/a.tif");
  EXPECT_EQ(object_key("prints///", "a.tif", true), "prints/a.tif");
  // With no prefix the key must not begin with a slash, which would make it a different object.
  EXPECT_EQ(object_key("", "a.tif", true), "a.tif");
  // The slash stays because it separates the parts of the key. The plus sign is encoded because
  // some servers read a bare + as a space.
  EXPECT_EQ(encode_key("prints/a b+c.tif"), "prints/a%20b%2Bc.tif");
}

}  // namespace
}  // namespace tovrane::worker
