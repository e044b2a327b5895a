#include "worker/storage/ftp_backend.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/tovrane_utils.h"
#include "worker/worker_log.h"

namespace tovrane::worker {
namespace http = shared::http;

namespace {

constexpr long kFtpConnectTimeoutSeconds = 30;
// A transfer that moves no byte for this long is given up.
constexpr long kFtpStallSeconds = 300;

// The server's addresses, checked as any address an account sets is: public, or the artist's
// own network where that is allowed. The connection is then pinned to them.
std::vector<std::string> ftp_checked_addresses(const std::string& what, const std::string& host) {
  const auto guard = http::account_guard(/*own_network=*/true);
  std::vector<std::string> addresses;
  if (auto literal = http::ip_literal(host))
    addresses.push_back(*literal);
  else
    addresses = http::resolve_host(host);
  if (addresses.empty()) throw StorageError(what + " upload failed: " + host + " does not resolve");
  for (const auto& a : addresses) {
    const auto cls = http::address_class(a);
    const bool own_network = cls == "loopback" || cls == "private" || cls == "link-local" || cls == "unique-local";
    if (cls.empty() || (guard.allow_private && own_network)) continue;
    throw StorageError(what + " upload refused: " + host + " is a " + cls + " address");
  }
  for (auto& a : addresses) a = http::ip_literal(a).value_or(a);
  return addresses;
}

struct FtpPin {
  std::vector<std::string> addresses;
  bool refused = false;
};

// Refuses any connection (control or data) to an address that was not checked.
curl_socket_t ftp_open_checked_socket(void* clientp, curlsocktype, curl_sockaddr* a) {
  auto* pin = static_cast<FtpPin*>(clientp);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
  else if (a->family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
  if (std::find(pin->addresses.begin(), pin->addresses.end(), buf) == pin->addresses.end()) {
    pin->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype, a->protocol);
}

size_t ftp_read_body(char* buffer, size_t size, size_t nitems, void* userdata) {
  return std::fread(buffer, 1, size * nitems, static_cast<FILE*>(userdata));
}

struct FtpTarget {
  std::string what;  // "FTP" or "SFTP"
  std::string scheme, host, user, password;
  long port = 0;
  std::string path;  // the file's path on the server ("/" first: from the root; else below the login folder)
};

void ftp_store(const std::filesystem::path& file, const FtpTarget& t) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw StorageError(t.what + " upload failed: the network library did not start");
  FtpPin pin{ftp_checked_addresses(t.what, t.host)};

  const bool ipv6 = t.host.find(':') != std::string::npos && t.host.front() != '[';
  const std::string authority = (ipv6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
  std::string url = t.scheme + "://" + authority + "/";
  const bool from_root = !t.path.empty() && t.path.front() == '/';
  const auto rel = strip_both(t.path);
  if (t.scheme == "ftp")
    url += (from_root ? "%2F" : "") + encode_key(rel);  // "%2F": start the walk at the root
  else
    url += (from_root ? "" : "~/") + encode_key(rel);  // SFTP paths are absolute; "~/" is the login folder

  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) throw StorageError(t.what + " upload failed: cannot read " + file.string());
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) throw StorageError(t.what + " upload failed: the network library did not start");
  CURL* c = h.get();

  curl_slist* resolve = nullptr;
  if (!http::ip_literal(t.host)) {
    std::string entry = t.host + ":" + std::to_string(t.port) + ":";
    for (size_t i = 0; i < pin.addresses.size(); ++i)
      entry += (i ? "," : "") +
               (pin.addresses[i].find(':') != std::string::npos ? "[" + pin.addresses[i] + "]" : pin.addresses[i]);
    resolve = curl_slist_append(nullptr, entry.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_owner(resolve, &curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, t.scheme.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, ftp_open_checked_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &pin);
  curl_easy_setopt(c, CURLOPT_USERNAME, t.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, t.password.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kFtpConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kFtpStallSeconds);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ftp_read_body);
  curl_easy_setopt(c, CURLOPT_READDATA, in.get());
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file_size_of(file)));
  curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
  if (t.scheme == "ftp") {
    curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);  // binary
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
    curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);  // data connections go to the checked address
  } else {
    curl_easy_setopt(c, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (pin.refused)
    throw StorageError(t.what + " upload refused: the server pointed a connection at an address that was not checked");
  if (rc != CURLE_OK)
    throw StorageError(t.what + " upload to " + authority + " failed: " + curl_easy_strerror(rc) +
                       (errbuf[0] ? std::string(" (") + errbuf + ")" : ""));
}

}  // namespace

bool FTPBackend::available(const StorageSettings& c) const {
  return !c.get("FTP_HOST").empty() && !c.get("FTP_USER").empty() && !c.get("FTP_PASS").empty();
}

std::string FTPBackend::upload(const std::filesystem::path& file, const StorageSettings& c, const std::string& prefix,
                               const UploadOptions&) {
  const auto flag = c.get("FTP_USE_SFTP");
  const bool sftp = flag == "1" || flag == "true" || flag == "yes" || flag == "True";
  FtpTarget t;
  t.what = sftp ? "SFTP" : "FTP";
  t.scheme = sftp ? "sftp" : "ftp";
  if (!network_library_speaks(t.scheme))
    throw StorageError(t.what + " client unavailable: this build's libcurl has no " + t.scheme + " support" +
                       (sftp ? " (libssh2)" : ""));
  t.host = c.get("FTP_HOST");
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty() || t.host.find_first_of("/@?# ") != std::string::npos)
    throw StorageError(t.what + ": FTP_HOST must be a host name or address, got '" + t.host + "'");
  t.user = c.get("FTP_USER");
  t.password = c.get("FTP_PASS");
  const auto port_text = c.get("FTP_PORT");
  if (port_text.empty()) {
    t.port = sftp ? 22 : 21;
  } else {
    auto port = shared::parse_int(port_text);
    if (!port || *port < 1 || *port > 65535)
      throw StorageError(t.what + ": FTP_PORT must be a port number, got '" + port_text + "'");
    t.port = static_cast<long>(*port);
  }

  const auto remote_dir = strip_trailing(c.get("FTP_REMOTE_DIR", "/"));
  const auto sub = strip_both(prefix);
  const auto below = (sub.empty() ? "" : sub + "/") + file.filename().string();
  t.path = remote_dir + "/" + below;
  ftp_store(file, t);

  const auto base = strip_trailing(c.get("FTP_BASE_URL"));
  if (!base.empty()) return base + "/" + encode_key(below);
  logger()->warn(
      "FTP backend: FTP_BASE_URL not configured. Returning ftp:// URI which is NOT a valid public URL for POD use.");
  const bool from_root = t.path.front() == '/';
  return "ftp://" + t.host + (from_root ? "" : "/") + encode_key(t.path);
}

}  // namespace tovrane::worker
