/*
 * Stores one file in the OneDrive that a refresh token belongs to and returns a web link with a
 * download query. Each upload first trades the refresh token for an access token, then builds the
 * item address from prefix and file name and sends the bytes by one PUT or through a session in
 * chunks, depending on the size. Both ways yield an item id, which the last request needs to
 * create the link. Nothing is kept between calls, and a step that fails throws StorageError, so no
 * link comes back for a half-finished upload.
 */
#include "worker/storage/onedrive_backend.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "shared/http_client.h"

namespace tovrane::worker {
namespace http = shared::http;
using json = nlohmann::json;

namespace {

constexpr const char* kMicrosoftToken = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
constexpr const char* kGraph = "https://graph.microsoft.com/v1.0";

std::string onedrive_access_token(const StorageSettings& c) {
  http::Options o = http::form_body({{"client_id", c.get("ONEDRIVE_CLIENT_ID")},
                                     {"client_secret", c.get("ONEDRIVE_CLIENT_SECRET")},
                                     {"refresh_token", c.get("ONEDRIVE_REFRESH_TOKEN")},
                                     {"grant_type", "refresh_token"},
                                     {"scope", "Files.ReadWrite offline_access"}});
  o.timeout = 20;
  o.guard = http::Guard::https_only();  // a redirect is checked like any address from outside
  auto r = http::post(kMicrosoftToken, o);
  if (r.status != 200) throw StorageError(status_error("OneDrive token refresh failed", r, 200));
  auto j = r.json();
  // A missing token becomes "" here, so the check below covers both an absent and an empty one.
  auto token = j.is_object() ? j.value("access_token", "") : "";
  if (token.empty()) throw StorageError("OneDrive token refresh failed: reply lacks access_token");
  return token;
}

// The type is checked before the id is read, so a null or numeric id ends in this error with the
// start of the reply, not in a JSON exception.
std::string onedrive_item_id(const http::Response& r, const std::string& step) {
  auto j = r.json();
  std::string id = j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : "";
  if (id.empty()) throw StorageError("OneDrive " + step + " returned no item id: " + r.body.substr(0, 300));
  return id;
}

// Sends the file through an upload session, one chunk in memory at a time; returns the item id.
std::string onedrive_upload_in_chunks(const std::filesystem::path& file, std::uintmax_t size,
                                      const std::string& item_url, const std::string& token) {
  // With "replace" a second upload to the same path overwrites the item instead of failing on the
  // name.
  http::Options so = http::json_body({{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}});
  so.headers["Authorization"] = "Bearer " + token;
  so.timeout = 20;
  so.guard = http::Guard::https_only();
  auto sr = http::post(item_url + ":/createUploadSession", so);
  if (sr.status != 200) throw StorageError(status_error("OneDrive createUploadSession failed", sr, 300));
  auto sj = sr.json();
  std::string session = sj.is_object() ? sj.value("uploadUrl", "") : "";
  if (session.empty()) throw StorageError("OneDrive createUploadSession returned no uploadUrl");

  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) throw StorageError("OneDrive: cannot read " + file.string());
  for (std::uintmax_t offset = 0; offset < size;) {
    // The last chunk is whatever remains: 25,000,000 bytes go as 10,485,760, 10,485,760 and
    // 4,028,480.
    const auto length = std::min(kOneDriveChunkBytes, size - offset);
    std::string chunk(length, '\0');
    // A short read would leave fewer bytes than the range header announces, so the upload stops
    // here.
    if (std::fread(chunk.data(), 1, length, in.get()) != length)
      throw StorageError("OneDrive: " + file.string() + " changed while it was uploaded");
    // Content-Range counts both ends, hence the -1: the first chunk of 25,000,000 bytes is "bytes
    // 0-10485759/25000000".
    http::Options po;
    // The session address carries its own authorisation; Graph refuses a bearer token on it.
    po.headers["Content-Range"] =
        "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(size);
    // Without a type of its own libcurl labels the bytes as a form.
    po.headers["Content-Type"] = "application/octet-stream";
    po.body = std::move(chunk);
    po.timeout = 120;
    po.guard = http::Guard::https_only();  // the address comes from Microsoft's reply
    auto pr = http::put(session, std::move(po));
    // The offset moves on before the status is looked at, so the error below subtracts the length
    // again to name the chunk's first byte.
    offset += length;
    // 200 or 201 comes with the finished item and ends the loop; 202 means that Graph expects more
    // bytes.
    if (pr.status == 200 || pr.status == 201) return onedrive_item_id(pr, "upload session");
    if (pr.status != 202)
      throw StorageError(
          status_error("OneDrive chunk upload failed at byte " + std::to_string(offset - length), pr, 300));
  }
  // Reached when the last chunk too was answered with 202, so there is no item id to return.
  throw StorageError("OneDrive upload session did not finish after the last chunk");
}

}  // namespace

bool OneDriveBackend::available(const StorageSettings& c) const {
  return !c.get("ONEDRIVE_CLIENT_ID").empty() && !c.get("ONEDRIVE_CLIENT_SECRET").empty() &&
         !c.get("ONEDRIVE_REFRESH_TOKEN").empty();
}

std::string OneDriveBackend::upload(const std::filesystem::path& file, const StorageSettings& c,
                                    const std::string& prefix, const UploadOptions&) {
  const auto token = onedrive_access_token(c);
  // The outer strip handles an empty prefix: "" and "a.png" give "/a.png", then "a.png";
  // "/prints/" gives "prints/a.png".
  const auto remote = strip_both(strip_both(prefix) + "/" + file.filename().string());
  const auto item_url = std::string(kGraph) + "/me/drive/root:/" + encode_key(remote);
  const auto size = file_size_of(file);

  std::string id;
  if (size <= kOneDriveSimpleMaxBytes) {
    http::Options o;
    o.headers["Authorization"] = "Bearer " + token;
    o.headers["Content-Type"] = "application/octet-stream";
    o.body_file = file.string();
    o.timeout = 120;
    // Graph may answer with a redirect: every hop is checked, the token never leaves Graph.
    o.guard = http::Guard::https_only();
    auto r = http::put(item_url + ":/content", o);
    if (r.status != 200 && r.status != 201) throw StorageError(status_error("OneDrive upload failed", r, 300));
    id = onedrive_item_id(r, "upload");
  } else {
    id = onedrive_upload_in_chunks(file, size, item_url, token);
  }

  http::Options lo = http::json_body({{"type", "view"}, {"scope", "anonymous"}});
  lo.headers["Authorization"] = "Bearer " + token;
  lo.timeout = 20;
  lo.guard = http::Guard::https_only();
  // The link is made by item id, not by path, so it belongs to the very item that the upload
  // reported.
  auto lr = http::post(std::string(kGraph) + "/me/drive/items/" + http::url_encode(id) + "/createLink", lo);
  if (lr.status != 200 && lr.status != 201) throw StorageError(status_error("OneDrive createLink failed", lr, 300));
  auto lj = lr.json();
  std::string web_url;
  if (lj.is_object() && lj.contains("link") && lj["link"].is_object()) web_url = lj["link"].value("webUrl", "");
  if (web_url.empty()) throw StorageError("OneDrive createLink returned no webUrl: " + lr.body.substr(0, 300));
  return web_url + "?download=1";
}

}  // namespace tovrane::worker
