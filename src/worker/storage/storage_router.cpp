/*
 * Stores a file with one of several backends and returns the address it can be fetched from. In
 * upload_file a named backend is used alone, while "auto" walks an ordered list, skips backends
 * that lack settings or cannot take the file, and returns the first address an upload yields.
 * Backends are made anew from a fixed registry and read their settings through StorageSettings,
 * where the config object wins over the environment. They report failure by throwing, which the
 * auto walk catches and collects. Local copies pass through a part file whose name lets a later
 * cleanup find those of ended processes.
 */
#include "worker/storage/storage_router.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "shared/shopify_graphql_documents.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/shopify/shopify_client.h"
#include "worker/storage/b2_upload.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace http = shared::http;
using json = nlohmann::json;

namespace {

constexpr const char* kDropboxApi = "https://api.dropboxapi.com";
constexpr const char* kDropboxContent = "https://content.dropboxapi.com";
constexpr const char* kGoogleToken = "https://oauth2.googleapis.com/token";
constexpr const char* kGoogleApis = "https://www.googleapis.com";
constexpr const char* kGoogleDriveDownload = "https://drive.google.com/uc";
constexpr const char* kPrintfulApi = "https://api.printful.com";
constexpr const char* kPrintifyApi = "https://api.printify.com";

// ---- S3-compatible object PUT, signed by libcurl (SigV4) ----

struct S3Target {
  std::string put_url;  // where the object is PUT
  std::string region;
  std::string access_key, secret_key;
  // Asks for a public-read ACL on the first try; the generic S3 backend sets it, R2 does not.
  bool acl_public_read = false;
};

// The status alone is not enough: a 403 also stands for wrong keys, where a second try without the
// ACL would be pointless. The body has to name the ACL as the reason.
bool acl_refused(const http::Response& r) {
  return (r.status == 400 || r.status == 403 || r.status == 501) &&
         (r.body.find("AccessControlListNotSupported") != std::string::npos ||
          r.body.find("does not allow ACLs") != std::string::npos);
}

// Sends the file once, or a second time without the ACL header when the bucket refuses ACLs; other
// failures are not retried. `what` only labels the log line and the error text.
void s3_put(const std::filesystem::path& file, const S3Target& t, const std::string& what) {
  auto send = [&](bool with_acl) {
    http::Options o;
    o.body_file = file.string();
    o.headers["Content-Type"] = guess_content_type(file);
    if (with_acl) o.headers["x-amz-acl"] = "public-read";
    // The body is streamed, so it is not hashed: S3 accepts the unsigned-payload form.
    o.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
    // libcurl reads the signing scheme from this string, for example "aws:amz:us-east-1:s3", and
    // the two keys from userpwd. The region enters the signature, so it has to be the one the
    // endpoint expects.
    o.aws_sigv4 = "aws:amz:" + t.region + ":s3";
    o.userpwd = t.access_key + ":" + t.secret_key;
    o.timeout = 300;
    // The endpoint is a setting: guarded; a NAS on the artist's own network where allowed.
    o.guard = http::account_guard(/*own_network=*/true);
    return http::put(t.put_url, o);
  };
  auto resp = send(t.acl_public_read);
  if (t.acl_public_read && acl_refused(resp)) {
    logger()->info("{}: bucket refuses ACL headers - uploading without one (the bucket policy decides access)", what);
    // The lambda builds fresh options from the file path, so the second request sends the whole
    // body again and carries no trace of the ACL header.
    resp = send(false);
  }
  if (resp.status != 200 && resp.status != 201 && resp.status != 204)
    throw StorageError(status_error(what + " upload failed", resp, 300));
}

// ---- backends ----

class BackblazeB2Backend : public StorageBackend {
 public:
  std::string name() const override { return "b2"; }
  std::string label() const override { return "Backblaze B2"; }
  std::vector<std::string> config_keys() const override {
    return {"B2_KEY_ID", "B2_APP_KEY", "B2_BUCKET_NAME", "B2_BUCKET_ID", "B2_ENDPOINT"};
  }
  bool available(const StorageSettings& c) const override {
    // Only the two keys are required here; the bucket settings are not looked at, so a B2 setup
    // with keys alone still gets its turn in the auto order.
    return !c.get("B2_KEY_ID").empty() && !c.get("B2_APP_KEY").empty();
  }
  bool can_serve_public_url() const override { return true; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions&) override {
    return upload_to_b2(file, B2Credentials::from(c), file.filename().string(), prefix);
  }
};

class CloudflareR2Backend : public StorageBackend {
 public:
  std::string name() const override { return "r2"; }
  std::string label() const override { return "Cloudflare R2 (zero egress)"; }
  std::vector<std::string> config_keys() const override {
    return {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY", "R2_BUCKET_NAME",
            "R2_ACCOUNT_ID",    "R2_ENDPOINT",          "R2_PUBLIC_BASE_URL"};
  }
  bool available(const StorageSettings& c) const override {
    // Either the account id or the endpoint is enough, because upload derives the endpoint from
    // the account when none is set.
    return !c.get("R2_ACCESS_KEY_ID").empty() && !c.get("R2_SECRET_ACCESS_KEY").empty() &&
           !c.get("R2_BUCKET_NAME").empty() && (!c.get("R2_ACCOUNT_ID").empty() || !c.get("R2_ENDPOINT").empty());
  }
  bool can_serve_public_url() const override { return true; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions&) override {
    auto account = c.get("R2_ACCOUNT_ID");
    auto endpoint = strip_trailing(c.get("R2_ENDPOINT"));
    // A backend chosen by name is called without available(), so the requirement is checked again
    // here.
    if (endpoint.empty() && account.empty())
      throw StorageError("R2_ACCOUNT_ID or R2_ENDPOINT is required for Cloudflare R2.");
    if (endpoint.empty()) endpoint = "https://" + account + ".r2.cloudflarestorage.com";
    auto bucket = c.get("R2_BUCKET_NAME");
    // The key stays unencoded and is encoded once for each address built from it. Prefix
    // "prints//" and "a.png" give "prints/a.png".
    auto key = object_key(prefix, file.filename().string(), true);
    // The bucket is the first path segment, the region is the fixed word "auto" that R2 takes for
    // signing, and the final false leaves out the ACL header.
    S3Target t{endpoint + "/" + encode_key(bucket) + "/" + encode_key(key), "auto", c.get("R2_ACCESS_KEY_ID"),
               c.get("R2_SECRET_ACCESS_KEY"), false};
    s3_put(file, t, "R2");
    auto public_base = strip_trailing(c.get("R2_PUBLIC_BASE_URL"));
    if (public_base.empty()) public_base = "https://" + bucket + "." + account + ".r2.dev";
    return public_base + "/" + encode_key(key);
  }
};

class GenericS3Backend : public StorageBackend {
 public:
  std::string name() const override { return "s3"; }
  std::string label() const override { return "S3-Compatible (AWS / GCS / DO Spaces / Wasabi / Vultr / MinIO)"; }
  std::vector<std::string> config_keys() const override {
    return {"S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY", "S3_BUCKET_NAME", "S3_ENDPOINT_URL",
            "S3_REGION",        "S3_PUBLIC_BASE_URL"};
  }
  // The endpoint is not required: without one, upload goes to the AWS address of the bucket's
  // region.
  bool available(const StorageSettings& c) const override {
    return !c.get("S3_ACCESS_KEY_ID").empty() && !c.get("S3_SECRET_ACCESS_KEY").empty() &&
           !c.get("S3_BUCKET_NAME").empty();
  }
  bool can_serve_public_url() const override { return true; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions&) override {
    auto region = c.get("S3_REGION", "us-east-1");
    // The fallback of get() only serves a key that is absent. A region that is present but blank
    // comes back as "", which would break both the host name and the signature.
    if (region.empty()) region = "us-east-1";
    auto bucket = c.get("S3_BUCKET_NAME");
    auto endpoint = strip_trailing(c.get("S3_ENDPOINT_URL"));
    auto key = object_key(prefix, file.filename().string(), true);
    // For AWS the bucket is part of the host name. With an endpoint of its own it becomes the
    // first path segment, so the server needs no host name for each bucket.
    std::string bucket_base = endpoint.empty() ? "https://" + bucket + ".s3." + region + ".amazonaws.com"
                                               : endpoint + "/" + encode_key(bucket);
    // The final true asks for a public-read object, so that the plain address returned below can
    // be opened without a signature. Where the bucket refuses ACLs, its policy decides that
    // instead.
    S3Target t{bucket_base + "/" + encode_key(key), region, c.get("S3_ACCESS_KEY_ID"), c.get("S3_SECRET_ACCESS_KEY"),
               true};
    s3_put(file, t, "S3");
    auto public_base = strip_trailing(c.get("S3_PUBLIC_BASE_URL"));
    // The bucket name is not added here, so S3_PUBLIC_BASE_URL has to lead to the root of the
    // bucket already.
    if (!public_base.empty()) return public_base + "/" + encode_key(key);
    return bucket_base + "/" + encode_key(key);
  }
};

// Works in four steps: trade the refresh token for an access token, upload the file, get a shared
// link for its path, and turn that link into a direct download.
class DropboxBackend : public StorageBackend {
 public:
  std::string name() const override { return "dropbox"; }
  std::string label() const override { return "Dropbox (your Dropbox account)"; }
  std::vector<std::string> config_keys() const override {
    return {"DROPBOX_APP_KEY", "DROPBOX_APP_SECRET", "DROPBOX_REFRESH_TOKEN"};
  }
  bool available(const StorageSettings& c) const override {
    return !c.get("DROPBOX_APP_KEY").empty() && !c.get("DROPBOX_APP_SECRET").empty() &&
           !c.get("DROPBOX_REFRESH_TOKEN").empty();
  }
  bool can_serve_public_url() const override { return true; }
  // public_backend_for asks for this limit beforehand. The auto route in upload_file does not, so
  // upload checks the same limit itself.
  std::uintmax_t max_bytes() const override { return kDropboxMaxBytes; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions&) override {
    http::Options to;
    to.headers["Content-Type"] = "application/x-www-form-urlencoded";
    to.body = http::build_query({{"grant_type", "refresh_token"},
                                 {"refresh_token", c.get("DROPBOX_REFRESH_TOKEN")},
                                 {"client_id", c.get("DROPBOX_APP_KEY")},
                                 {"client_secret", c.get("DROPBOX_APP_SECRET")}});
    to.timeout = 20;
    auto tr = http::post(std::string(kDropboxApi) + "/oauth2/token", to);
    if (tr.status != 200) throw StorageError(status_error("Dropbox token refresh failed", tr, 200));
    auto token = tr.json().is_object() ? tr.json().value("access_token", "") : "";
    if (token.empty()) throw StorageError("Dropbox token refresh failed: reply lacks access_token");

    std::string path = "/" + strip_both(prefix) + "/" + file.filename().string();
    // Each round removes one slash of a pair until no pair is left. An empty prefix first gives
    // "//a.png" and ends as "/a.png".
    for (auto pos = path.find("//"); pos != std::string::npos; pos = path.find("//")) path.erase(pos, 1);
    // In the auto order this error makes upload_file go on to the next backend.
    if (file_size_of(file) > kDropboxMaxBytes)
      throw StorageError(
          "Dropbox chunked upload session not yet implemented. File must be <= 150 MB for Dropbox backend.");

    http::Options uo;
    uo.body_file = file.string();
    uo.headers["Authorization"] = "Bearer " + token;
    uo.headers["Content-Type"] = "application/octet-stream";
    // Dropbox-API-Arg must be ASCII: non-ASCII characters go as \uXXXX escapes.
    uo.headers["Dropbox-API-Arg"] =
        ascii_json(json{{"path", path}, {"mode", "overwrite"}, {"autorename", true}, {"mute", false}});
    uo.timeout = 300;
    auto ur = http::post(std::string(kDropboxContent) + "/2/files/upload", uo);
    if (ur.status != 200) throw StorageError(status_error("Dropbox upload failed", ur, 300));

    // Fresh options with the token for each JSON call, so that no header or body of the file
    // upload carries over.
    auto auth = [&] {
      http::Options o;
      o.headers["Authorization"] = "Bearer " + token;
      o.timeout = 20;
      return o;
    };
    auto lr = http::post(std::string(kDropboxApi) + "/2/sharing/create_shared_link_with_settings",
                         http::json_body({{"path", path}, {"settings", {{"requested_visibility", "public"}}}}, auth()));
    std::string link;
    if (lr.status == 200) {
      link = lr.json().is_object() ? lr.json().value("url", "") : "";
    } else if (lr.status == 409) {
      // 409 is the answer when the path already has a shared link, as after an earlier upload of
      // the same name. The existing link is looked up instead, and direct_only keeps links to a
      // parent folder out of the list.
      auto er = http::post(std::string(kDropboxApi) + "/2/sharing/list_shared_links",
                           http::json_body({{"path", path}, {"direct_only", true}}, auth()));
      auto j = er.json();
      if (er.status == 200 && j.is_object() && j.contains("links") && j["links"].is_array() && !j["links"].empty())
        link = j["links"][0].value("url", "");
      if (link.empty()) throw StorageError("Dropbox: link already exists but could not retrieve it.");
    } else {
      throw StorageError(status_error("Dropbox create_shared_link failed", lr, 300));
    }
    if (link.empty()) throw StorageError("Dropbox create_shared_link returned no url");
    const std::string dl0 = "?dl=0";
    // A link ending in dl=0 opens a preview page, while dl=1 delivers the file itself. The size
    // test comes first because the unsigned subtraction would wrap around on a shorter link.
    if (link.size() >= dl0.size() && link.compare(link.size() - dl0.size(), dl0.size(), dl0) == 0)
      link.replace(link.size() - dl0.size(), dl0.size(), "?dl=1");
    return link;
  }

 private:
  static std::string ascii_json(const json& j) { return j.dump(-1, ' ', true); }
};

// Uploads in two requests: the first sends only the name, type and size and gets an upload address
// back, the second PUTs the bytes there. The prefix is not used, and an upload creates a new Drive
// file even when the name exists.
class GoogleDriveBackend : public StorageBackend {
 public:
  std::string name() const override { return "google_drive"; }
  std::string label() const override { return "Google Drive (your Google Drive)"; }
  std::vector<std::string> config_keys() const override {
    return {"GDRIVE_CLIENT_ID", "GDRIVE_CLIENT_SECRET", "GDRIVE_REFRESH_TOKEN"};
  }
  bool available(const StorageSettings& c) const override {
    return !c.get("GDRIVE_CLIENT_ID").empty() && !c.get("GDRIVE_CLIENT_SECRET").empty() &&
           !c.get("GDRIVE_REFRESH_TOKEN").empty();
  }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string&,
                     const UploadOptions&) override {
    http::Options to;
    to.headers["Content-Type"] = "application/x-www-form-urlencoded";
    to.body = http::build_query({{"client_id", c.get("GDRIVE_CLIENT_ID")},
                                 {"client_secret", c.get("GDRIVE_CLIENT_SECRET")},
                                 {"refresh_token", c.get("GDRIVE_REFRESH_TOKEN")},
                                 {"grant_type", "refresh_token"}});
    to.timeout = 20;
    auto tr = http::post(kGoogleToken, to);
    if (tr.status != 200) throw StorageError(status_error("Google Drive token refresh failed", tr, 200));
    auto token = tr.json().is_object() ? tr.json().value("access_token", "") : "";
    if (token.empty()) throw StorageError("Google Drive token refresh failed: reply lacks access_token");

    const auto type = guess_content_type(file);
    http::Options io = http::json_body({{"name", file.filename().string()}});
    io.headers["Authorization"] = "Bearer " + token;
    io.headers["X-Upload-Content-Type"] = type;
    io.headers["X-Upload-Content-Length"] = std::to_string(file_size_of(file));
    io.timeout = 20;
    auto ir = http::post(std::string(kGoogleApis) + "/upload/drive/v3/files?uploadType=resumable", io);
    if (ir.status != 200) throw StorageError(status_error("Google Drive upload init failed", ir, 300));
    auto location = ir.header("Location");
    // The upload address arrives in a header, not in the body; without it there is nowhere to send
    // the bytes.
    if (location.empty()) throw StorageError("Google Drive upload init returned no upload address");

    // No Authorization header is set: the session address stands for the upload that was
    // authorised in the first request.
    http::Options po;
    po.body_file = file.string();
    po.headers["Content-Type"] = type;
    po.timeout = 300;
    po.guard = http::Guard::https_only();  // the address comes from Google's reply
    auto pr = http::put(location, po);
    if (pr.status != 200 && pr.status != 201) throw StorageError(status_error("Google Drive upload failed", pr, 300));
    auto pj = pr.json();
    std::string id = pj.is_object() ? pj.value("id", "") : "";
    if (id.empty()) throw StorageError("Google Drive upload returned no file ID: " + pr.body.substr(0, 300));

    http::Options mo = http::json_body({{"type", "anyone"}, {"role", "reader"}});
    mo.headers["Authorization"] = "Bearer " + token;
    mo.timeout = 20;
    auto mr = http::post(std::string(kGoogleApis) + "/drive/v3/files/" + http::url_encode(id) + "/permissions", mo);
    // A refused permission is only logged. The file is stored by then, and its address is returned
    // either way, so this warning is the clue when the address cannot be opened from outside.
    if (!mr.ok()) logger()->warn("Google Drive: could not set public permission on {}: {}", id, mr.summary(200));
    return std::string(kGoogleDriveDownload) + "?export=download&id=" + http::url_encode(id);
  }
};

// Shopify takes files in stages: ask for a staged target, PUT the bytes there, register the result
// with fileCreate, then poll until the file has a permanent address. The prefix plays no part.
class ShopifyFilesBackend : public StorageBackend {
 public:
  std::string name() const override { return "shopify_files"; }
  std::string label() const override { return "Shopify Files (zero config)"; }
  std::vector<std::string> config_keys() const override {
    return {"SHOPIFY_STORE", "SHOPIFY_ACCESS_TOKEN", "SHOPIFY_API_VERSION"};
  }
  bool available(const StorageSettings& c) const override {
    return !c.get("SHOPIFY_STORE").empty() && !c.get("SHOPIFY_ACCESS_TOKEN").empty();
  }
  bool can_serve_public_url() const override { return true; }
  // max_bytes is the largest size accepted, while upload_file already skips a file of exactly
  // kShopifyMaxBytes; the -1 makes both agree.
  std::uintmax_t max_bytes() const override { return kShopifyMaxBytes - 1; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string&,
                     const UploadOptions&) override {
    auto store = c.get("SHOPIFY_STORE");
    auto token = c.get("SHOPIFY_ACCESS_TOKEN");
    // Checked again because upload_file calls a backend chosen by name without asking available()
    // first.
    if (store.empty() || token.empty())
      throw StorageError("Shopify credentials not configured. SHOPIFY_STORE and SHOPIFY_ACCESS_TOKEN are required.");
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw StorageError("shopify_files: file not found: " + file.string());
    auto host = shopify_shop_host(store);
    if (host.empty()) throw StorageError("Shopify store '" + store + "' is not a valid shop host");
    auto version = c.get("SHOPIFY_API_VERSION", shared::kDefaultShopifyApiVersion);
    if (version.empty()) version = shared::kDefaultShopifyApiVersion;
    const std::string url = "https://" + host + "/admin/api/" + version + "/graphql.json";
    // Runs one GraphQL request and throws on a bad status, a reply that is not an object, or a
    // non-empty "errors" entry. GraphQL reports such errors with status 200, so the status alone
    // proves nothing. The userErrors of a mutation sit deeper and are checked by the steps below.
    auto graphql = [&](const std::string& query, const json& variables, const std::string& step) {
      http::Options o = http::json_body({{"query", query}, {"variables", variables}});
      o.headers["X-Shopify-Access-Token"] = token;
      o.timeout = 30;
      auto r = http::post(url, o);
      if (r.status != 200) throw StorageError(status_error("Shopify " + step + " failed", r, 300));
      auto j = r.json();
      if (!j.is_object()) throw StorageError("Shopify " + step + " failed: reply is not JSON");
      if (j.contains("errors") && !j["errors"].empty())
        throw StorageError("Shopify " + step + " failed: " + j["errors"].dump());
      return j;
    };

    const auto type = guess_content_type(file);
    const auto filename = file.filename().string();
    // The size goes as a string, since Shopify's 64-bit integers travel as strings in JSON. The
    // PUT method asked for here has to match the http::put that sends the bytes.
    auto staged = graphql(std::string(shared::shopify_gql::kStagedUploadsCreate),
                          {{"input", json::array({{{"resource", "FILE"},
                                                   {"filename", filename},
                                                   {"mimeType", type},
                                                   {"fileSize", std::to_string(file_size_of(file))},
                                                   {"httpMethod", "PUT"}}})}},
                          "stagedUploadsCreate");
    // A missing "data" reads as null here, so a reply without it and one with a null result both
    // end in the same check below. The const reference keeps the temporary value alive to the end
    // of the method.
    const auto& result = staged["data"].is_object() ? staged["data"].value("stagedUploadsCreate", json()) : json();
    if (result.is_null()) throw StorageError("Shopify stagedUploadsCreate returned null data");
    if (result.contains("userErrors") && !result["userErrors"].empty())
      throw StorageError("Shopify stagedUploadsCreate userErrors: " + result["userErrors"].dump());
    if (!result.contains("stagedTargets") || !result["stagedTargets"].is_array() || result["stagedTargets"].empty())
      throw StorageError("Shopify stagedUploadsCreate returned no targets");
    // One file was asked for, so the first target is the one to use.
    const auto target = result["stagedTargets"][0];

    http::Options po;
    po.body_file = file.string();
    po.headers["Content-Type"] = type;
    // For a PUT target the parameters are request headers. They are set after Content-Type, so a
    // parameter of that name replaces the guessed type.
    if (target.contains("parameters") && target["parameters"].is_array())
      for (const auto& p : target["parameters"]) po.headers[p.value("name", "")] = p.value("value", "");
    po.timeout = 300;
    po.guard = http::Guard::https_only();  // the address comes from Shopify's reply
    auto pr = http::put(target.value("url", ""), po);
    if (pr.status != 200 && pr.status != 201 && pr.status != 204)
      throw StorageError(status_error("Shopify staged PUT failed", pr, 300));

    // This address ties the two mutations together: fileCreate fetches the staged bytes from it.
    const auto resource_url = target.value("resourceUrl", "");
    auto created =
        graphql(std::string(shared::shopify_gql::kFileCreate),
                {{"files",
                  json::array({{{"originalSource", resource_url}, {"contentType", "IMAGE"}, {"filename", filename}}})}},
                "fileCreate");
    const auto& fc = created["data"].is_object() ? created["data"].value("fileCreate", json()) : json();
    if (fc.is_null()) throw StorageError("Shopify fileCreate returned null data");
    if (fc.contains("userErrors") && !fc["userErrors"].empty())
      throw StorageError("Shopify fileCreate userErrors: " + fc["userErrors"].dump());
    if (!fc.contains("files") || !fc["files"].is_array() || fc["files"].empty() || !fc["files"][0].is_object())
      throw StorageError("Shopify fileCreate returned no file");
    // The staged address is temporary: the file's own address exists once Shopify has
    // processed it (fileStatus READY). Until then fileCreate and the file answer image: null.
    json created_file = fc["files"][0];
    const std::string id = created_file.value("id", "");
    // The reply of fileCreate is examined first, then up to 30 status checks follow with 2 seconds
    // before each. The loop thus gives up after about a minute of waiting plus the time of the
    // requests.
    for (int poll = 0;; ++poll) {
      const std::string status = created_file.value("fileStatus", "");
      const std::string permanent = permanent_file_url(created_file);
      // Both conditions are needed: a file that is READY but has no address yet is polled again.
      if (status == "READY" && !permanent.empty()) return permanent;
      if (status == "FAILED")
        throw StorageError("Shopify could not process " + filename + ": " +
                           created_file.value("fileErrors", json()).dump());
      // Checked only now, because a file that is ready at once needs no id; polling does.
      if (id.empty()) throw StorageError("Shopify fileCreate returned a file without an id");
      if (poll >= kFileReadyPolls)
        throw StorageError("Shopify file " + filename + " not ready after " + std::to_string(kFileReadyPolls) +
                           " checks (status " + (status.empty() ? "unknown" : status) + ")");
      shared::sleep_seconds(kFileReadyWait);
      auto found = graphql(std::string(shared::shopify_gql::kFileStatus), {{"id", id}}, "file status");
      // The next round judges this fresh answer. A null node means that Shopify does not know the
      // id, and the check below ends the loop.
      created_file = found["data"].is_object() ? found["data"].value("node", json()) : json();
      if (!created_file.is_object()) throw StorageError("Shopify file " + id + " was not found after fileCreate");
    }
  }

 private:
  static constexpr int kFileReadyPolls = 30;     // checks of a created file's status
  static constexpr double kFileReadyWait = 2.0;  // seconds between them

  // The file's permanent address: the image's for a media image, else the file's own.
  static std::string permanent_file_url(const json& file) {
    // Each level is tested before it is read, because image is null while Shopify still works on
    // the file and value() throws on anything but an object.
    if (file.contains("image") && file["image"].is_object() && file["image"].value("url", json()).is_string())
      return file["image"]["url"].get<std::string>();
    if (file.contains("url") && file["url"].is_string()) return file["url"].get<std::string>();
    return "";
  }
};

// A local copy on its way: ".<name>.part-<pid>-<n>" beside its target.
constexpr const char* kLocalPartMark = ".part-";

// Both the upload and the cleanup of leftovers take the folder from here, so they look in the same
// place. Without a setting it is .tovrane/storage under HOME, or under the current folder when
// HOME is missing.
std::filesystem::path local_storage_root(const StorageSettings& c) {
  std::filesystem::path root = c.get("LOCAL_STORAGE_DIR");
  if (root.empty()) root = std::filesystem::path(shared::env_or("HOME", ".")) / ".tovrane" / "storage";
  return root;
}

// The process that made a local copy on its way, from its name; 0 when the name is no such copy.
pid_t local_part_owner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  // The last mark counts, since a file name may contain the mark itself:
  // ".a.part-1.png.part-4711-3" belongs to process 4711. At least one character has to stand
  // between the leading dot and the mark.
  const auto mark = name.rfind(kLocalPartMark);
  if (mark == std::string::npos || mark < 2) return 0;
  const auto tail = name.substr(mark + std::strlen(kLocalPartMark));
  const auto dash = tail.find('-');
  // The tail needs text on both sides of its first dash, as in "4711-3"; "-3", "4711" and "4711-"
  // are no part names.
  if (dash == 0 || dash == std::string::npos || dash + 1 == tail.size()) return 0;
  const auto all_digits = [](const std::string& t) {
    // At most 18 digits always fit a long long, so std::stoll below cannot throw for overflow.
    return !t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(tail.substr(0, dash)) || !all_digits(tail.substr(dash + 1))) return 0;
  const auto pid = std::stoll(tail.substr(0, dash));
  // A number beyond pid_t would turn into another process id when cast. Zero and below are refused
  // because kill() takes them for process groups; the file then counts as not ours and stays.
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

class LocalFileBackend : public StorageBackend {
 public:
  std::string name() const override { return "local"; }
  std::string label() const override { return "Local File System (dev / desktop)"; }
  std::vector<std::string> config_keys() const override { return {"LOCAL_STORAGE_DIR", "LOCAL_BASE_URL"}; }
  bool available(const StorageSettings&) const override { return true; }
  bool gives_public_address(const StorageSettings& c) const override { return !c.get("LOCAL_BASE_URL").empty(); }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                     const UploadOptions&) override {
    namespace fs = std::filesystem;
    const fs::path root = local_storage_root(c);
    // Stripping the slashes also matters for the join below: root / "/prints" would drop the root,
    // since an absolute right side replaces the left.
    auto sub = strip_both(prefix);
    fs::path dir = sub.empty() ? root : root / sub;
    // Compares the paths as text, after resolving "..". Prefix "a/../b" stays inside and passes;
    // "a/../../x" comes out as "../x" and is refused before a folder is made.
    auto rel_dir = dir.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel_dir.empty() || *rel_dir.begin() == "..")
      throw StorageError("local storage prefix leaves the folder: " + prefix);
    std::error_code ec;
    shared::make_folders(dir, ec);
    if (ec) throw StorageError("local storage: cannot create " + dir.string() + ": " + ec.message());
    auto target = dir / file.filename();
    // Copied under a name of its own and renamed over the target: a file already at the address
    // is never cut short in place, neither for its readers nor by a copy that runs out of room.
    // A copy left behind by a killed process is removed when the worker starts next
    // (remove_local_storage_leftovers).
    static std::atomic<unsigned> copies{0};
    // The part file lies in the target's own folder, because a rename is atomic only within one
    // file system. The process id separates processes and the counter separates copies within one:
    // the third copy of a.png in process 4711 is ".a.png.part-4711-3".
    const auto part = dir / fmt::format(".{}{}{}-{}", file.filename().string(), kLocalPartMark, ::getpid(), ++copies);
    auto failure = copy_whole(file, part);
    if (failure.empty()) {
      fs::rename(part, target, ec);
      if (ec) failure = ec.message();
    }
    if (!failure.empty()) {
      // The removal has an error code of its own and its result is ignored, so the message still
      // names the first failure.
      std::error_code gone;
      fs::remove(part, gone);
      throw StorageError("local storage: cannot copy to " + target.string() + ": " + failure);
    }
    auto base = strip_trailing(c.get("LOCAL_BASE_URL"));
    // The address mirrors the path below the root: prints/a b.png is added to the base as
    // "/prints/a%20b.png". The base therefore has to serve the root folder itself.
    if (!base.empty()) return base + "/" + encode_key(target.lexically_relative(root).generic_string());
    return "file://" + fs::absolute(target).string();
  }

 private:
  // The file's bytes, permission bits and times into `to`, flushed to the disk before it is
  // renamed into place; "" or why not, as the system names it ("No space left on device").
  static std::string copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Closes the descriptor on every early return below.
    struct Fd {
      int fd = -1;
      ~Fd() {
        if (fd >= 0) ::close(fd);
      }
    };
    // The text is built from errno before the descriptors are closed on return, because that close
    // could change errno.
    auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
    Fd in, out;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return failed("cannot read the file");
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return failed("cannot read the file");
    // Only the owner may read the copy while it grows; the source's permission bits follow once it
    // is whole. O_NOFOLLOW refuses a symbolic link lying at this name.
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) return failed("cannot create the copy");
    std::vector<char> buffer(1 << 20);
    while (true) {
      const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
      // A signal can interrupt the read before any byte has arrived; that is no failure and the
      // read is repeated.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return failed("cannot read the file");
      if (got == 0) break;
      // write may take fewer bytes than offered, so the loop goes on from where it stopped until
      // the whole block is out.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.fd, buffer.data() + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return failed("cannot write the copy");
        done += put;
      }
    }
    // The times are set after the last write, since a write would move the modification time
    // again, and before fsync so that they are flushed too.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::fchmod(out.fd, st.st_mode & 07777);
    ::futimens(out.fd, times);
    // Without this flush a power cut after the rename could leave the final name on a file whose
    // bytes never reached the disk.
    if (::fsync(out.fd) != 0) return failed("cannot write the copy");
    const int fd = out.fd;
    // Taken out of the guard first, so that its destructor does not close the same number again.
    // The close is checked because some file systems report a failed write only here.
    out.fd = -1;
    if (::close(fd) != 0) return failed("cannot write the copy");
    return "";
  }
};

// Puts the file into the print provider's own library and returns the address found in the reply.
// It is not part of auto_priority, so the auto route only tries it when STORAGE_BACKEND names it.
class ProviderDirectBackend : public StorageBackend {
 public:
  std::string name() const override { return "provider_direct"; }
  std::string label() const override { return "Provider Direct (Printful / Printify library)"; }
  std::vector<std::string> config_keys() const override {
    return {"PRINTFUL_API_KEY", "PRINTIFY_API_KEY", "PRINTIFY_SHOP_ID"};
  }
  bool available(const StorageSettings& c) const override {
    return !c.get("PRINTFUL_API_KEY").empty() || !c.get("PRINTIFY_API_KEY").empty();
  }
  bool can_serve_public_url() const override { return true; }
  std::string upload(const std::filesystem::path& file, const StorageSettings& c, const std::string&,
                     const UploadOptions& opts) override {
    // The caller's choice wins in any letter case, so "Printify" works. Without one the first
    // configured key decides, Printful before Printify; with neither key the name stays empty and
    // the error below shows it as ''.
    std::string provider = opts.provider;
    std::transform(provider.begin(), provider.end(), provider.begin(), ::tolower);
    if (provider.empty()) {
      if (!c.get("PRINTFUL_API_KEY").empty())
        provider = "printful";
      else if (!c.get("PRINTIFY_API_KEY").empty())
        provider = "printify";
    }
    if (provider == "printful") return printful(file, c);
    if (provider == "printify") return printify(file, c);
    throw StorageError("provider_direct requires provider='printful' or provider='printify'. Got: '" + provider +
                       "'. Gelato has no file library - use a different backend for Gelato orders.");
  }

 private:
  static std::string printful(const std::filesystem::path& file, const StorageSettings& c) {
    auto key = c.get("PRINTFUL_API_KEY");
    if (key.empty()) throw StorageError("PRINTFUL_API_KEY is not configured.");
    http::Options o;
    o.headers["Authorization"] = "Bearer " + key;
    if (!c.get("PRINTFUL_STORE_ID").empty()) o.headers["X-PF-Store-Id"] = c.get("PRINTFUL_STORE_ID");
    http::FormPart part;
    part.name = "file";
    part.file_path = file.string();
    part.filename = file.filename().string();
    part.content_type = guess_content_type(file);
    o.form.push_back(part);
    o.timeout = 120;
    auto r = http::post(std::string(kPrintfulApi) + "/files", o);
    if (r.status != 200 && r.status != 201) throw StorageError(status_error("Printful file upload failed", r, 300));
    auto j = r.json();
    // The file sits under "result"; a reply of another shape becomes an empty object and ends in
    // the error below.
    json result = j.is_object() ? j.value("result", json::object()) : json::object();
    // The first entry that is a non-empty string wins, so a null preview_url falls through to url.
    // The type test has to come before get, which throws on null.
    for (const char* k : {"preview_url", "url", "thumbnail_url"})
      if (result.is_object() && result.contains(k) && result[k].is_string() && !result[k].get<std::string>().empty())
        return result[k].get<std::string>();
    throw StorageError("Printful upload succeeded but returned no URL. Response: " + r.body.substr(0, 300));
  }

  // The JSON body with the base64 contents is written to a temporary file and streamed from
  // there, so the image is never held in memory whole.
  static std::string printify(const std::filesystem::path& file, const StorageSettings& c) {
    auto key = c.get("PRINTIFY_API_KEY");
    if (key.empty()) throw StorageError("PRINTIFY_API_KEY is not configured.");
    // A private file created exclusively (mkstemp), never a predictable name in /tmp.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrane-printify-XXXXXX").string();
    // mkstemp replaces the six X characters inside tmpl, so the path may be read from tmpl only
    // after this call.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw StorageError("Printify upload: cannot create a temporary file");
    const std::filesystem::path body_path = tmpl;
    // Removes the temporary file on success and on every throw. It has to exist before the body is
    // written, so that a failure there cleans up as well.
    struct Remove {
      std::filesystem::path p;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove(p, ec);
      }
    } remove_body{body_path};
    // The function takes over fd and closes it on return, which flushes its buffer before the
    // request opens the file by path.
    write_base64_body(file, fd);
    http::Options o;
    o.headers["Authorization"] = "Bearer " + key;
    o.headers["Content-Type"] = "application/json";
    o.body_file = body_path.string();
    o.timeout = 120;
    auto r = http::post(std::string(kPrintifyApi) + "/v1/uploads/images.json", o);
    if (r.status != 200 && r.status != 201) throw StorageError(status_error("Printify image upload failed", r, 300));
    auto j = r.json();
    for (const char* k : {"preview_url", "url"})
      if (j.is_object() && j.contains(k) && j[k].is_string() && !j[k].get<std::string>().empty())
        return j[k].get<std::string>();
    throw StorageError("Printify upload succeeded but returned no URL. Response: " + r.body.substr(0, 300));
  }

  static void write_base64_body(const std::filesystem::path& in_path, int out_fd) {
    std::unique_ptr<FILE, int (*)(FILE*)> out(::fdopen(out_fd, "wb"), &std::fclose);
    // When fdopen fails, nothing else owns the descriptor, so it is closed by hand; otherwise
    // closing the FILE closes it.
    if (!out) ::close(out_fd);
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(in_path.c_str(), "rb"), &std::fclose);
    if (!in || !out) throw StorageError("Printify upload: cannot prepare the request body");
    auto head = json{{"file_name", in_path.filename().string()}}.dump();
    // dump gives {"file_name":"a.png"} with the name properly escaped. Without its last brace the
    // object can take the contents, which are streamed behind this head; base64 has no character
    // that JSON would need to escape.
    head.pop_back();  // reopen the object
    head += ",\"contents\":\"";
    std::fwrite(head.data(), 1, head.size(), out.get());
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The buffer size is a multiple of 3, so a full block encodes without padding and "=" can
    // appear only at the very end. A size that is not would put padding in the middle of the text
    // and spoil it.
    std::vector<unsigned char> buf(3 * 1024 * 1024);
    std::string enc;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
      enc.clear();
      // Three bytes become four characters of 6 bits each. "Man" gives "TWFu"; at the end of the
      // file "Ma" gives "TWE=" and "M" gives "TQ==", with "=" standing for each missing byte.
      for (size_t i = 0; i < n; i += 3) {
        unsigned v = buf[i] << 16;
        if (i + 1 < n) v |= buf[i + 1] << 8;
        if (i + 2 < n) v |= buf[i + 2];
        enc += tbl[(v >> 18) & 63];
        enc += tbl[(v >> 12) & 63];
        enc += i + 1 < n ? tbl[(v >> 6) & 63] : '=';
        enc += i + 2 < n ? tbl[v & 63] : '=';
      }
      std::fwrite(enc.data(), 1, enc.size(), out.get());
    }
    std::fwrite("\"}", 1, 2, out.get());
    // A read error ends the loop just as the end of the file does; only this flag tells the two
    // apart and keeps a cut-off image from being sent.
    if (std::ferror(in.get()) || std::ferror(out.get()))
      throw StorageError("Printify upload: cannot prepare the request body");
  }
};

// Maps each name to a function that makes a new backend, so no backend object is shared between
// uploads. The map is built on first use and sorts its names, which is also the order
// registered_backends returns.
const std::map<std::string, std::function<std::unique_ptr<StorageBackend>()>>& backend_registry() {
  static const std::map<std::string, std::function<std::unique_ptr<StorageBackend>()>> r = {
      {"shopify_files", [] { return std::make_unique<ShopifyFilesBackend>(); }},
      {"b2", [] { return std::make_unique<BackblazeB2Backend>(); }},
      {"r2", [] { return std::make_unique<CloudflareR2Backend>(); }},
      {"s3", [] { return std::make_unique<GenericS3Backend>(); }},
      {"provider_direct", [] { return std::make_unique<ProviderDirectBackend>(); }},
      {"dropbox", [] { return std::make_unique<DropboxBackend>(); }},
      {"google_drive", [] { return std::make_unique<GoogleDriveBackend>(); }},
      {"local", [] { return std::make_unique<LocalFileBackend>(); }},
  };
  return r;
}

// A limit of 0 means that the backend states none.
bool accepts_size(const StorageBackend& b, std::uintmax_t size) { return b.max_bytes() == 0 || size <= b.max_bytes(); }

}  // namespace

// ---- settings ----

StorageSettings::StorageSettings() : config_(json::object()), env_(current_env()) {}
// A config that is not an object becomes an empty one, since get() looks up keys and relies on
// that.
StorageSettings::StorageSettings(const json& config)
    : config_(config.is_object() ? config : json::object()), env_(current_env()) {}
// The map given here takes the place of the process environment altogether; nothing is merged.
StorageSettings::StorageSettings(const json& config, std::map<std::string, std::string> env)
    : config_(config.is_object() ? config : json::object()),
      env_(std::make_shared<const std::map<std::string, std::string>>(std::move(env))) {}

// Looks in the config, then the environment, then takes the fallback. Being present decides, not
// the content: a blank S3_REGION in the config hides one in the environment and the fallback as
// well, so callers that need a value test for "" themselves.
std::string StorageSettings::get(const std::string& key, const std::string& fallback) const {
  if (config_.contains(key)) return trim(json_text(config_[key]));
  auto it = env_->find(key);
  if (it != env_->end()) return trim(it->second);
  return trim(fallback);
}

// ---- helpers ----

std::string strip_trailing(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// Only the ends are trimmed: "//a/b/" gives "a/b". A string of nothing but that character gives
// "", which the test for npos handles before the length is computed.
std::string strip_both(const std::string& s, char c) {
  auto b = s.find_first_not_of(c);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

// Status 0 means that no reply arrived, so the transport's own error text is shown instead of a
// body. The text is cut to n bytes to keep a long error page out of the message.
std::string status_error(const std::string& what, const http::Response& r, size_t n) {
  return what + " " + std::to_string(r.status) + ": " + (r.status ? r.body : r.error).substr(0, n);
}

// Asks the libcurl in use at run time, since its builds differ in the protocols they carry. The
// list ends with a null pointer, and letter case does not matter.
bool network_library_speaks(const std::string& scheme) {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  for (auto p = info->protocols; p && *p; ++p)
    if (strcasecmp(*p, scheme.c_str()) == 0) return true;
  return false;
}

// A size that cannot be read counts as 0, so callers cannot tell it from an empty file. Such a
// file passes the size limits, and the failure then shows when its bytes are read.
std::uintmax_t file_size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Only the extension counts, in any letter case: "A.TIF" is image/tiff. The content is not opened,
// and an unknown or missing extension gives the general binary type.
std::string guess_content_type(const std::filesystem::path& file) {
  auto ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  static const std::map<std::string, std::string> types = {
      {".tif", "image/tiff"},    {".tiff", "image/tiff"},     {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".png", "image/png"},     {".gif", "image/gif"},       {".webp", "image/webp"},       {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"}, {".pdf", "application/pdf"}, {".json", "application/json"}, {".txt", "text/plain"},
      {".csv", "text/csv"},      {".zip", "application/zip"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Without a prefix the key has no leading slash. Collapsing turns "prints//" and "a.png" into
// "prints/a.png"; otherwise the prefix keeps its slashes, and one is added only when the last is
// missing.
std::string object_key(const std::string& prefix, const std::string& base_name, bool collapse_slashes) {
  if (prefix.empty()) return base_name;
  std::string p = collapse_slashes ? strip_trailing(prefix) : prefix;
  if (p.empty() || p.back() != '/') p += '/';
  return p + base_name;
}

// Encodes the text between slashes and keeps the slashes, as they separate the parts of the
// address: "prints/a b.png" becomes "prints/a%20b.png". Encoding the whole key at once would turn
// them into %2F.
std::string encode_key(const std::string& key) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto slash = key.find('/', start);
    out += http::url_encode(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// ---- routing ----

std::vector<std::string> registered_backends() {
  std::vector<std::string> names;
  for (const auto& [n, _] : backend_registry()) names.push_back(n);
  return names;
}

// Returns null for an unknown name, which a caller with a free name has to check. The auto
// functions skip that check because their names are all in the registry.
std::unique_ptr<StorageBackend> make_backend(const std::string& name) {
  auto it = backend_registry().find(name);
  return it == backend_registry().end() ? nullptr : it->second();
}

// The local folder has to stay last: it is always available and would otherwise be taken before
// the configured services. A name added here also needs a registry entry, since the auto functions
// use the backend without a null check.
const std::vector<std::string>& auto_priority() {
  static const std::vector<std::string> order = {"b2", "r2", "s3", "dropbox", "google_drive", "shopify_files", "local"};
  return order;
}

// Moves the chosen backend to the front and keeps the others as fallbacks: "Dropbox" gives
// dropbox, b2, r2, s3, google_drive, shopify_files, local. Erasing it first avoids a second try of
// the same backend. An unknown name leaves the order unchanged.
std::vector<std::string> effective_auto_order(const StorageSettings& cfg) {
  auto order = auto_priority();
  auto chosen = cfg.get("STORAGE_BACKEND");
  std::transform(chosen.begin(), chosen.end(), chosen.begin(), ::tolower);
  if (chosen.empty() || chosen == "auto" || !backend_registry().count(chosen)) return order;
  std::erase(order, chosen);
  order.insert(order.begin(), chosen);
  return order;
}

// A backend given by name gets one try: available(), the size and public_only are not checked, and
// its exception goes straight to the caller. Only "auto" filters the backends and falls back from
// one to the next.
std::string upload_file(const std::filesystem::path& file, const std::string& prefix, const StorageSettings& cfg,
                        const std::string& backend, const UploadOptions& opts) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw StorageError("upload_file: file not found: " + file.string());
  if (backend != "auto") {
    auto b = make_backend(backend);
    if (!b) {
      std::string names;
      for (const auto& n : registered_backends()) names += (names.empty() ? "'" : ", '") + n + "'";
      throw StorageError("Unknown storage backend: '" + backend + "'. Valid options: [" + names + "]");
    }
    return b->upload(file, cfg, prefix, opts);
  }
  const auto size = file_size_of(file);
  std::string failures;  // "<backend>: <error>" of each backend tried
  for (const auto& name : effective_auto_order(cfg)) {
    auto b = make_backend(name);
    if (!b->available(cfg)) continue;
    if (name == "shopify_files" && size >= kShopifyMaxBytes) {
      logger()->debug("auto-routing: skipping shopify_files (file {:.1f} MB >= 20 MB limit)", size / 1048576.0);
      continue;
    }
    if (opts.public_only && !b->gives_public_address(cfg)) {
      logger()->debug("auto-routing: skipping '{}' (no public address configured)", name);
      continue;
    }
    logger()->debug("auto-routing: trying backend '{}'", name);
    // Catches every standard exception, so a JSON error from an odd reply also leads on to the
    // next backend, not only a StorageError.
    try {
      auto url = b->upload(file, cfg, prefix, opts);
      logger()->debug("auto-routing: '{}' succeeded -> {}", name, url);
      return url;
    } catch (const std::exception& e) {
      logger()->warn("auto-routing: backend '{}' failed for '{}': {} - trying next backend", name,
                     file.filename().string(), e.what());
      std::string what = e.what();
      // Only the first line of each error is kept, so the joined text stays readable: "b2: ...;
      // r2: ...".
      failures += (failures.empty() ? "" : "; ") + name + ": " + what.substr(0, what.find('\n'));
    }
  }
  // The backends that were tried come first: their errors are what the artist has to fix.
  if (!failures.empty())
    throw StorageError("Storage upload of " + file.filename().string() + " failed - " + failures +
                       ". The files stay for the next try; check the storage settings in Settings -> Storage.");
  // Reached when every backend was skipped and none was tried. The local folder is skipped only
  // under public_only, so without that option the walk ends in an address or in the error above.
  throw StorageError(
      "No storage backend is configured or all attempted backends failed. Tovrane needs at least one storage "
      "backend configured. Connect Shopify, or add Backblaze B2, Cloudflare R2, S3, Dropbox or Google Drive "
      "credentials in Settings -> Storage; the local folder only works with LOCAL_BASE_URL pointing at a public "
      "web server.");
}

// Names the first backend in the auto order that has its settings, gives a public address and
// takes this size, without sending anything. The upload itself may still fail there. "" means that
// none fits.
std::string public_backend_for(std::uintmax_t size, const StorageSettings& cfg) {
  for (const auto& name : effective_auto_order(cfg)) {
    auto b = make_backend(name);
    if (b->available(cfg) && b->gives_public_address(cfg) && accepts_size(*b, size)) return name;
  }
  return "";
}

// Lists the backends in the fixed order, not the one STORAGE_BACKEND produces, and with the names
// of their settings but not the values. provider_direct does not appear, as it is not in that
// order.
json list_backends(const StorageSettings& cfg) {
  json out = json::array();
  for (const auto& name : auto_priority()) {
    auto b = make_backend(name);
    out.push_back({{"name", b->name()},
                   {"label", b->label()},
                   {"available", b->available(cfg)},
                   {"can_serve_public_url", b->can_serve_public_url()},
                   {"config_keys", b->config_keys()}});
  }
  return out;
}

std::string temporary_name(const std::string& name, const std::string& mark) {
  unsigned char bytes[6];
  // Only a result of 1 means that the bytes were filled; the name must not be built from anything
  // else.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw StorageError("no randomness for a temporary file name");
  std::string out = "." + name + "." + mark + "-";
  // Two hex digits for each byte, leading zero included, so the ending always has 12 characters:
  // "a.png" with mark "tmp" gives a name like ".a.png.tmp-3f09a2c4d1e7".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Walks the local storage folder and deletes part files whose process has ended, then returns the
// paths it deleted. Files whose names do not match the part pattern are left alone.
std::vector<std::filesystem::path> remove_local_storage_leftovers(const StorageSettings& cfg) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const auto root = local_storage_root(cfg);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return removed;
  constexpr int kDeepestPrefix = 8;  // prefixes are a few folders deep ("prints/", "printful/")
  // The error code keeps the walk from throwing: an error in the iteration ends it, and what was
  // removed so far is still logged and returned.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries directly in the root have depth 0, so files inside up to eight nested folders are
    // still seen and deeper folders are not entered.
    if (it.depth() >= kDeepestPrefix) it.disable_recursion_pending();
    std::error_code type_ec;
    // is_regular_file follows symbolic links, so a link to a file has to be ruled out separately.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const pid_t owner = local_part_owner(it->path().filename().string());
    // Copies of this very process may be under way in another thread, so they are left alone.
    if (owner == 0 || owner == ::getpid()) continue;
    // A copy whose process still runs (another worker, an import in the web process) is its own.
    if (::kill(owner, 0) == 0 || errno == EPERM) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) removed.push_back(it->path());
  }
  for (const auto& p : removed)
    logger()->info("Local storage: removed {}, left by a copy that was cut off (process {} has ended)", p.string(),
                   static_cast<long long>(local_part_owner(p.filename().string())));
  return removed;
}

// The second argument is ignored; settings, backend and options are the defaults of upload_file.
std::string upload_to_storage(const std::filesystem::path& local_path, const std::string&, const std::string& prefix) {
  return upload_file(local_path, prefix);
}

}  // namespace tovrane::worker
