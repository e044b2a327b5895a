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

// The file's bytes for the upload; a read that fails stops the transfer rather than sending a
// shorter file as whole.
size_t ftp_read_body(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* file = static_cast<FILE*>(userdata);
  const size_t got = std::fread(buffer, 1, size * nitems, file);
  if (got == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return got;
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

// A path on the server split into its folder and its name, and the forms the transfers and the
// server's commands take them in.
struct RemotePath {
  bool from_root = false;
  std::string folder;  // without "/" at either end; "" for the root or the login folder
  std::string name;

  explicit RemotePath(const std::string& path) : from_root(!path.empty() && path.front() == '/') {
    const auto rel = strip_both(path);
    const auto slash = rel.rfind('/');
    folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  }
  std::string rel(const std::string& file) const { return folder.empty() ? file : folder + "/" + file; }
  // The address of a file of the folder, or of the folder itself (file "").
  std::string url(const std::string& base, const std::string& scheme, const std::string& file) const {
    // FTP: "%2F" starts the walk at the root. SFTP paths are absolute; "~/" is the login folder.
    const std::string start = scheme == "ftp" ? (from_root ? "%2F" : "") : (from_root ? "" : "~/");
    if (!file.empty()) return base + start + encode_key(rel(file));
    if (folder.empty()) return base + (start == "%2F" ? "%2F/" : start);
    return base + start + encode_key(folder) + "/";
  }
  // A file of the folder as an SFTP command names it: quoted; a path below the login folder is
  // relative, as the server takes it.
  std::string sftp_arg(const std::string& file) const {
    std::string out = "\"";
    for (char c : (from_root ? "/" : "") + rel(file)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
};

// The server's commands that move one file of the folder over another, and remove one. An
// FTP command runs in the file's folder (after the transfer's walk); an SFTP one names the path.
// "*" first: a failure of that command is not one of the operation.
std::vector<std::string> ftp_rename(const FtpTarget& t, const RemotePath& at, const std::string& from,
                                    const std::string& to, bool may_fail = false) {
  const std::string star = may_fail ? "*" : "";
  if (t.scheme == "ftp") return {star + "RNFR " + from, star + "RNTO " + to};
  return {star + "rename " + at.sftp_arg(from) + " " + at.sftp_arg(to)};
}
std::string ftp_remove(const FtpTarget& t, const RemotePath& at, const std::string& file) {
  return t.scheme == "ftp" ? "*DELE " + file : "*rm " + at.sftp_arg(file);
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;
Slist ftp_commands(const std::vector<std::string>& commands) {
  curl_slist* list = nullptr;
  for (const auto& c : commands) list = curl_slist_append(list, c.c_str());
  return Slist(list);
}

// The file goes to a name of its own beside the target and is renamed over it only once the
// server has it whole, so a transfer cut short (a lost connection, a server that dies or runs
// out of room) never leaves a shorter file where an earlier one was served.
void ftp_store(const std::filesystem::path& file, const FtpTarget& t) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw StorageError(t.what + " upload failed: the network library did not start");
  FtpPin pin{ftp_checked_addresses(t.what, t.host)};

  const RemotePath at(t.path);
  for (char c : t.path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw StorageError(t.what + " upload refused: the path " + t.path + " holds a control character");
  const auto temporary = temporary_name(at.name);
  const auto earlier = temporary_name(at.name, "prev");

  const bool ipv6 = t.host.find(':') != std::string::npos && t.host.front() != '[';
  const std::string authority = (ipv6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
  const std::string base = t.scheme + "://" + authority + "/";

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
  Slist resolve_owner(resolve);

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
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ftp_read_body);
  curl_easy_setopt(c, CURLOPT_READDATA, in.get());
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

  auto failure = [&](CURLcode rc) {
    return t.what + " upload to " + authority + " failed: " + curl_easy_strerror(rc) +
           (errbuf[0] ? std::string(" (") + errbuf + ")" : "");
  };
  // The server's commands alone, on the same connection where it is still open.
  auto run_commands = [&](const std::vector<std::string>& commands) {
    const auto list = ftp_commands(commands);
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, at.url(base, t.scheme, "").c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, list.get());
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_POSTQUOTE, nullptr);
    return rc;
  };

  // 1. The bytes under the temporary name, renamed over the target once the server has them all.
  const auto put_in_place = ftp_commands(ftp_rename(t, at, temporary, at.name));
  curl_easy_setopt(c, CURLOPT_URL, at.url(base, t.scheme, temporary).c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file_size_of(file)));
  curl_easy_setopt(c, CURLOPT_POSTQUOTE, put_in_place.get());
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_POSTQUOTE, nullptr);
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
  if (rc == CURLE_OK) return;
  if (rc != CURLE_QUOTE_ERROR) {
    // Cut short: the part that arrived is removed where the server still answers.
    const auto reason = failure(rc);
    run_commands({ftp_remove(t, at, temporary)});
    throw StorageError(reason);
  }

  // 2. The server has the whole file but would not rename it over the earlier one (an SFTP
  //    server refuses to replace a file by a rename): the earlier file steps aside for the
  //    moment of the rename and is removed once the new one is in place.
  std::vector<std::string> swap = ftp_rename(t, at, at.name, earlier);
  for (auto& command : ftp_rename(t, at, temporary, at.name)) swap.push_back(command);
  swap.push_back(ftp_remove(t, at, earlier));
  const CURLcode swapped = run_commands(swap);
  if (swapped == CURLE_OK) return;
  const auto reason = failure(swapped);
  // The earlier file back at its name, and the new one removed.
  std::vector<std::string> undo = ftp_rename(t, at, earlier, at.name, /*may_fail=*/true);
  undo.push_back(ftp_remove(t, at, temporary));
  run_commands(undo);
  throw StorageError(t.what + " upload could not put " + at.name + " in place; the file there was kept: " + reason);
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
  // The server's own address of the file, in the scheme it was stored by.
  logger()->warn(
      "FTP backend: FTP_BASE_URL not configured. Returning {}:// URI which is NOT a valid public URL for "
      "POD use.",
      t.scheme);
  // A path below the login folder: relative in an ftp:// address, "~/" first in an sftp:// one.
  const bool from_root = t.path.front() == '/';
  return t.scheme + "://" + t.host + (from_root ? "" : sftp ? "/~/" : "/") + encode_key(t.path);
}

}  // namespace tovrane::worker
