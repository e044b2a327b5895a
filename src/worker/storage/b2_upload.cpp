#include "worker/storage/b2_upload.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/http_retry.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "worker/storage/storage_router.h"

namespace tovrane::worker {
namespace http = shared::http;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kB2ApiHost = "https://api.backblazeb2.com";
constexpr size_t kShaBlock = 8388608;  // 8 MiB

struct B2Auth {
  std::string token, api_url, download_url, account_id;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<const B2Auth>> g_auth;  // by credentials
std::map<std::string, std::string> g_bucket_ids;              // by credentials and bucket name

std::string creds_key(const B2Credentials& c) { return c.key_id + "\n" + shared::sha256_hex(c.app_key); }

std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A refusal that asks the caller to come back later (429, or 503 with Retry-After): upload_to_b2
// waits this long before it sends the call again.
struct B2Busy : StorageError {
  B2Busy(const std::string& what, double wait) : StorageError(what), wait_seconds(wait) {}
  double wait_seconds;
};

// A server-side failure of an upload address (a 5xx without a wait, 408, or no answer at all):
// B2 asks for a new upload address and the upload again.
struct B2NewAddress : StorageError {
  using StorageError::StorageError;
};

constexpr double kB2DefaultBusyWait = 5.0;
constexpr int kB2MaxBusyRetries = 5;        // refusals waited out per upload
constexpr int kB2MaxNewAddressRetries = 5;  // new upload addresses asked for per upload

[[noreturn]] void throw_for_status(const http::Response& r, const std::string& message) {
  if (r.status == 429 || r.status == 503) {
    auto wait = http::retry_after(r);
    if (r.status == 429 || wait) throw B2Busy(message, wait.value_or(kB2DefaultBusyWait));
  }
  throw StorageError(message);
}

std::shared_ptr<const B2Auth> authorize(const B2Credentials& c) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_auth.find(creds_key(c));
    if (it != g_auth.end()) return it->second;
  }
  http::Options opts;
  opts.userpwd = c.key_id + ":" + c.app_key;
  opts.timeout = 20;
  opts.max_retries = 0;  // upload_to_b2's attempts are the one retry layer
  auto resp = http::get(std::string(kB2ApiHost) + "/b2api/v2/b2_authorize_account", opts);
  if (resp.status != 200)
    throw_for_status(resp, "B2 auth failed " + std::to_string(resp.status) + ": " +
                               (resp.status ? resp.body : resp.error).substr(0, 200));
  auto j = resp.json();
  if (!j.is_object()) throw StorageError("B2 auth failed: reply is not JSON");
  auto auth = std::make_shared<B2Auth>();
  auth->token = j.value("authorizationToken", "");
  auth->api_url = strip_slash(j.value("apiUrl", ""));
  auth->download_url = j.value("downloadUrl", "");
  auth->account_id = j.value("accountId", "");
  if (auth->token.empty() || auth->api_url.empty()) throw StorageError("B2 auth failed: reply lacks token or apiUrl");
  std::lock_guard lock(g_mu);
  g_auth[creds_key(c)] = auth;
  return auth;
}

// Drops the cached authorisation as a whole; uploads that hold the old one keep it.
void reset_auth(const B2Credentials& c) {
  std::lock_guard lock(g_mu);
  g_auth.erase(creds_key(c));
}

std::string bucket_id(const B2Credentials& c, const B2Auth& auth) {
  const auto key = creds_key(c) + "\n" + c.bucket_name;
  {
    std::lock_guard lock(g_mu);
    auto it = g_bucket_ids.find(key);
    if (it != g_bucket_ids.end()) return it->second;
  }
  if (!c.bucket_id.empty()) return c.bucket_id;
  http::Options opts = http::json_body({{"accountId", auth.account_id}, {"bucketName", c.bucket_name}});
  opts.headers["Authorization"] = auth.token;
  opts.timeout = 20;
  opts.max_retries = 0;
  opts.guard = http::Guard::https_only();  // the API host comes from the authorisation reply
  auto resp = http::post(auth.api_url + "/b2api/v2/b2_list_buckets", opts);
  if (resp.status != 200)
    throw_for_status(resp, "B2 list_buckets failed: " + (resp.status ? resp.body : resp.error).substr(0, 200));
  auto j = resp.json();
  if (!j.is_object() || !j.contains("buckets") || !j["buckets"].is_array() || j["buckets"].empty())
    throw StorageError("B2 bucket '" + c.bucket_name + "' not found");
  auto id = j["buckets"][0].value("bucketId", "");
  if (id.empty()) throw StorageError("B2 bucket '" + c.bucket_name + "' not found");
  std::lock_guard lock(g_mu);
  g_bucket_ids[key] = id;
  return id;
}

std::string attempt_upload(const fs::path& file, const B2Credentials& c, const std::string& b2_name,
                           const std::string& sha1, const std::string& content_type) {
  auto auth = authorize(c);
  auto bid = bucket_id(c, *auth);

  http::Options uo = http::json_body({{"bucketId", bid}});
  uo.headers["Authorization"] = auth->token;
  uo.timeout = 20;
  uo.max_retries = 0;
  uo.guard = http::Guard::https_only();
  auto ur = http::post(auth->api_url + "/b2api/v2/b2_get_upload_url", uo);
  if (ur.status != 200) {
    const std::string message = "B2 get_upload_url failed " + std::to_string(ur.status) + ": " +
                                (ur.status ? ur.body : ur.error).substr(0, 200);
    if (ur.status >= 500 && ur.status != 503) throw B2NewAddress(message);
    if (ur.status == 503 && !http::retry_after(ur)) throw B2NewAddress(message);
    throw_for_status(ur, message);
  }
  auto uj = ur.json();
  if (!uj.is_object() || uj.value("uploadUrl", "").empty())
    throw StorageError("B2 get_upload_url failed: reply lacks uploadUrl");

  http::Options po;
  po.body_file = file.string();
  po.headers["Authorization"] = uj.value("authorizationToken", "");
  po.headers["X-Bz-File-Name"] = encode_key(b2_name);
  po.headers["Content-Type"] = content_type;
  po.headers["X-Bz-Content-Sha1"] = sha1;
  po.timeout = 300;
  po.max_retries = 0;
  po.guard = http::Guard::https_only();  // the upload address comes from the reply
  auto pr = http::post(uj.value("uploadUrl", ""), po);
  if (pr.status != 200) {
    const std::string message =
        "B2 upload failed " + std::to_string(pr.status) + ": " + (pr.status ? pr.body : pr.error).substr(0, 300);
    // The upload address is busy or gone: any 5xx that names no wait, a time-out or no answer.
    const bool names_wait = (pr.status == 503 && http::retry_after(pr)) || pr.status == 429;
    if (!names_wait && (pr.status == 0 || pr.status == 408 || pr.status >= 500)) throw B2NewAddress(message);
    throw_for_status(pr, message);
  }
  auto base = strip_slash(auth->download_url.empty() ? c.endpoint : auth->download_url);
  return base + "/file/" + encode_key(c.bucket_name) + "/" + encode_key(b2_name);
}

}  // namespace

B2Credentials B2Credentials::from(const StorageSettings& cfg) {
  B2Credentials c;
  c.key_id = cfg.get("B2_KEY_ID");
  c.app_key = cfg.get("B2_APP_KEY");
  c.bucket_name = cfg.get("B2_BUCKET_NAME");
  if (c.bucket_name.empty()) c.bucket_name = "gelato-prints";
  c.bucket_id = cfg.get("B2_BUCKET_ID");
  c.endpoint = cfg.get("B2_ENDPOINT");
  return c;
}

std::string file_sha1_hex(const fs::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) throw StorageError("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  std::vector<unsigned char> buf(kShaBlock);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
  if (std::ferror(f.get())) throw StorageError("cannot read " + file.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return shared::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string upload_to_b2(const fs::path& local_path, const B2Credentials& creds, const std::string& remote_name,
                         const std::string& prefix) {
  if (creds.key_id.empty() || creds.app_key.empty())
    throw StorageError(
        "B2 credentials not set. Run the setup wizard in the app and fill in your Backblaze B2 key ID and "
        "application key.");
  std::error_code ec;
  if (!fs::exists(local_path, ec)) throw StorageError("upload_to_b2: file not found: " + local_path.string());
  auto name = remote_name.empty() ? local_path.filename().string() : remote_name;
  std::string b2_name = prefix;
  if (!b2_name.empty() && b2_name.back() != '/') b2_name += '/';
  b2_name += name;
  auto sha1 = file_sha1_hex(local_path);
  auto type = guess_content_type(local_path);
  // The one retry layer of B2 calls: a refusal that asks for a wait (429, 503 with Retry-After)
  // is waited out and sent again a few times, as with the other vendors; an upload address that
  // fails on B2's side (a 5xx without a wait, a time-out, no answer) is replaced by a new one and
  // the upload sent again, at once and then after 1, 2, 4 and 8 s; any other failure is tried
  // once more after a fresh authorisation. Each kind has its own budget per upload, so the
  // upload always ends.
  int busy = 0, new_address = 0;
  bool reauthorised = false;
  auto log = shared::get_logger("tovrane_worker");
  for (;;) {
    try {
      return attempt_upload(local_path, creds, b2_name, sha1, type);
    } catch (const B2Busy& e) {
      if (++busy > kB2MaxBusyRetries) throw;
      log->warn("B2 upload refused ({}) - waiting {:.1f}s as asked, then retrying ({} of {})", e.what(), e.wait_seconds,
                busy, kB2MaxBusyRetries);
      shared::sleep_seconds(e.wait_seconds);
    } catch (const B2NewAddress& e) {
      if (++new_address > kB2MaxNewAddressRetries) throw;
      const double wait = new_address == 1 ? 0.0 : static_cast<double>(1 << (new_address - 2));
      log->warn("B2 upload address failed ({}) - asking for a new one and retrying in {:.0f}s ({} of {})", e.what(),
                wait, new_address, kB2MaxNewAddressRetries);
      if (wait > 0) shared::sleep_seconds(wait);
    } catch (const StorageError& e) {
      if (reauthorised) throw;
      reauthorised = true;
      log->warn("B2 upload attempt failed ({}) - re-authorising and retrying", e.what());
      reset_auth(creds);
    }
  }
}

void reset_b2_cache() {
  std::lock_guard lock(g_mu);
  g_auth.clear();
  g_bucket_ids.clear();
}

}  // namespace tovrane::worker
