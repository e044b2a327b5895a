#include "worker/storage/webdav_backend.h"

#include <cctype>

#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace http = shared::http;

bool WebDAVBackend::available(const StorageSettings& c) const {
  return !c.get("WEBDAV_URL").empty() && !c.get("WEBDAV_USER").empty() && !c.get("WEBDAV_PASS").empty();
}

std::string WebDAVBackend::upload(const std::filesystem::path& file, const StorageSettings& c,
                                  const std::string& prefix, const UploadOptions&) {
  const auto root = strip_trailing(c.get("WEBDAV_URL"));
  const auto scheme_end = root.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : root.substr(0, scheme_end);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https")
    throw StorageError("WebDAV: WEBDAV_URL must be an http:// or https:// address, got '" + root + "'");
  if (!network_library_speaks(scheme))
    throw StorageError("WebDAV client unavailable: this build's HTTP library has no " + scheme + " support");

  auto options = [&](double timeout) {
    http::Options o;
    o.userpwd = c.get("WEBDAV_USER") + ":" + c.get("WEBDAV_PASS");
    o.timeout = timeout;
    // The server is the artist's own: guarded, a NAS on the artist's own network where allowed.
    o.guard = http::account_guard(/*own_network=*/true);
    return o;
  };

  const auto folder = strip_both(prefix);
  if (!folder.empty()) {
    // A collection's address ends in "/" (servers such as nginx refuse MKCOL without it).
    auto probe = options(20);
    probe.headers["Depth"] = "0";
    auto pr = http::request("PROPFIND", root + "/" + encode_key(folder) + "/", probe);
    if (pr.status == 404) {
      // Created level by level: MKCOL makes one collection and needs its parent.
      std::string path;
      size_t start = 0;
      while (start <= folder.size()) {
        auto slash = folder.find('/', start);
        auto level = folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? folder.size() + 1 : slash + 1;
        if (level.empty()) continue;
        path += (path.empty() ? "" : "/") + level;
        auto mr = http::request("MKCOL", root + "/" + encode_key(path) + "/", options(20));
        // 405: the collection exists already.
        if (mr.status != 201 && mr.status != 405)
          throw StorageError(status_error("WebDAV MKCOL " + path + " failed", mr, 300));
      }
    } else if (pr.status != 207 && pr.status != 200) {
      throw StorageError(status_error("WebDAV PROPFIND " + folder + " failed", pr, 300));
    }
  }

  // The bytes go under a name of their own and are moved over the target once the server has
  // them all: a transfer cut short never leaves a shorter file where an earlier one was served.
  const auto remote = (folder.empty() ? "" : folder + "/") + file.filename().string();
  const auto temporary = (folder.empty() ? "" : folder + "/") + temporary_name(file.filename().string());
  auto remove_temporary = [&] { http::request("DELETE", root + "/" + encode_key(temporary), options(20)); };
  auto put = options(300);
  put.body_file = file.string();
  put.headers["Content-Type"] = guess_content_type(file);
  auto ur = http::request("PUT", root + "/" + encode_key(temporary), put);
  if (ur.status != 200 && ur.status != 201 && ur.status != 204) {
    remove_temporary();
    throw StorageError(status_error("WebDAV upload failed", ur, 300));
  }
  auto move = options(60);
  move.headers["Destination"] = root + "/" + encode_key(remote);
  move.headers["Overwrite"] = "T";
  auto mv = http::request("MOVE", root + "/" + encode_key(temporary), move);
  if (mv.status != 201 && mv.status != 204) {
    remove_temporary();
    throw StorageError(status_error(
        "WebDAV upload could not put " + file.filename().string() + " in place (the file there was kept): MOVE failed",
        mv, 300));
  }

  const auto base = strip_trailing(c.get("WEBDAV_BASE_URL"));
  if (!base.empty()) return base + "/" + encode_key(remote);
  logger()->warn(
      "WebDAV backend: WEBDAV_BASE_URL not configured. Returning WebDAV URL which is NOT a valid public URL for POD "
      "use.");
  return root + "/" + encode_key(remote);
}

}  // namespace tovrane::worker
