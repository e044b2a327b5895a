#include "worker/storage/ftp_backend.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "shared/file_lock.h"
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

// ---- SFTP host keys: trust on first use ----
// The keys of SFTP servers live in the data directory in OpenSSH's known_hosts form. A server
// met for the first time has its key recorded (and logged); a server whose key differs from
// the recorded one is refused before the login, so nothing is sent to it.

constexpr const char* kKnownHostsFile = "sftp_known_hosts";

struct HostKeyCheck {
  std::filesystem::path file;
  std::string host_entry;  // "host" on port 22, else "[host]:port", as known_hosts names it
  std::string authority;   // "host:port", for messages
  std::string refusal;     // why the key was refused; empty when it was accepted
  bool offered = false;    // whether the server showed a key at all
};

std::string standard_base64(const unsigned char* data, size_t length) {
  std::string out(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

// The key type named at the start of an SSH public key blob ("ssh-ed25519", ...); "" when unreadable.
std::string ssh_key_type(const std::string& blob) {
  if (blob.size() < 4) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
  if (length == 0 || length > 64 || blob.size() < 4 + length) return "";
  return blob.substr(4, length);
}

// OpenSSH's fingerprint form: "SHA256:" and the unpadded base64 of the blob's digest.
std::string ssh_fingerprint(const std::string& blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr);
  auto text = standard_base64(digest, length);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

// What the file records for the host: {type, base64 key} pairs of its plain entries.
std::vector<std::pair<std::string, std::string>> recorded_host_keys(const HostKeyCheck& check) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::ifstream in(check.file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hosts, type, key;
    if (!(fields >> hosts >> type >> key) || hosts.front() == '#') continue;
    std::istringstream names(hosts);
    for (std::string name; std::getline(names, name, ',');)
      if (name == check.host_entry) keys.emplace_back(type, key);
  }
  return keys;
}

int sftp_check_host_key(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch match, void* clientp) {
  auto* check = static_cast<HostKeyCheck*>(clientp);
  check->offered = true;
  try {
    if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
    const std::string blob = found && found->len ? std::string(found->key, found->len) : "";
    const auto type = ssh_key_type(blob);
    if (type.empty()) {
      check->refusal = "SFTP upload refused: " + check->authority + " offered a host key that cannot be read";
      return CURLKHSTAT_REJECT;
    }
    const auto key = standard_base64(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
    const auto changed = [&] {
      check->refusal = "SFTP upload refused: the host key of " + check->authority +
                       " changed since it was first recorded (it now offers " + type + " " + ssh_fingerprint(blob) +
                       "). Nothing was uploaded. If the server's key was replaced on purpose, remove the line of " +
                       check->host_entry + " from " + check->file.string() +
                       "; otherwise someone may be intercepting the connection.";
      return CURLKHSTAT_REJECT;
    };
    if (match == CURLKHMATCH_MISMATCH) return changed();
    // Another upload may have recorded this server since the file was read, or the file may
    // hold a key of another type for it (libcurl then asks for that type, but a key of another
    // type must not pass as new): decide under the lock, on the file as it is now.
    shared::FileLock lock(shared::account_lock_path(check->file.parent_path(), kKnownHostsFile));
    const auto recorded = recorded_host_keys(*check);
    if (std::find(recorded.begin(), recorded.end(), std::pair{type, key}) != recorded.end()) return CURLKHSTAT_FINE;
    if (!recorded.empty()) return changed();
    std::ofstream out(check->file, std::ios::app);
    out << check->host_entry << ' ' << type << ' ' << key << '\n';
    out.flush();
    if (!out) {
      check->refusal = "SFTP upload refused: the host key of " + check->authority + " could not be recorded in " +
                       check->file.string();
      return CURLKHSTAT_REJECT;
    }
    logger()->warn("SFTP: first connection to {} - its host key {} {} is now trusted and recorded in {}",
                   check->authority, type, ssh_fingerprint(blob), check->file.string());
    return CURLKHSTAT_FINE;
  } catch (const std::exception& e) {
    check->refusal = "SFTP upload refused: the host key of " + check->authority + " could not be checked: " + e.what();
    return CURLKHSTAT_REJECT;
  }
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

  HostKeyCheck host_keys;
  if (t.scheme == "sftp") {
    try {
      host_keys.file = shared::get_app_dir() / kKnownHostsFile;
    } catch (const std::filesystem::filesystem_error& e) {
      throw StorageError("SFTP upload failed: no data folder for the servers' host keys: " + std::string(e.what()));
    }
    host_keys.host_entry = t.port == 22 ? t.host : "[" + t.host + "]:" + std::to_string(t.port);
    host_keys.authority = authority;
  }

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
    curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, host_keys.file.c_str());
    curl_easy_setopt(c, CURLOPT_SSH_KEYFUNCTION, sftp_check_host_key);
    curl_easy_setopt(c, CURLOPT_SSH_KEYDATA, &host_keys);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (!host_keys.refusal.empty()) throw StorageError(host_keys.refusal);
  if (pin.refused)
    throw StorageError(t.what + " upload refused: the server pointed a connection at an address that was not checked");
  if (rc == CURLE_FAILED_INIT && t.scheme == "sftp" && !host_keys.offered) {
    // libcurl asks only for the type of the recorded key; a server without one fails the key exchange.
    const auto recorded = recorded_host_keys(host_keys);
    if (!recorded.empty())
      throw StorageError("SFTP upload refused: " + authority + " does not offer the " + recorded.front().first +
                         " host key recorded for it in " + host_keys.file.string() +
                         ": its key may have changed. Nothing was uploaded (" + curl_easy_strerror(rc) +
                         (errbuf[0] ? std::string(": ") + errbuf : "") + ")");
  }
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
