#pragma once
// Real file servers for the storage backends' tests, each started on a free port of 127.0.0.1
// with its own configuration under a temporary folder and stopped at the end of the scope:
// pyftpdlib (FTP), OpenSSH's sshd (SFTP, a password user made for the run) and nginx with its
// DAV modules (WebDAV behind basic authentication). A server that cannot start throws
// std::runtime_error with the reason (its own output included).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/child_process.h"
#include "kit/local_server.h"
#include "kit/temp_dir.h"

namespace tovrane::testkit {

// n bytes of every value 0-255 in a varying order (CR, LF and NUL included: a text-mode
// transfer changes them).
std::string patterned_bytes(std::size_t n);
std::string read_file(const std::filesystem::path& p);

// How a server fails once a file it writes would pass `bytes` (the file size limit of its
// process): it dies at once (`dies`), or its disk takes no more, as a full disk does: the write
// fails and the server goes on. 0 bytes: no limit.
struct WriteLimit {
  std::size_t bytes = 0;
  bool dies = false;
};

class FtpServer {
 public:
  FtpServer(std::string user, std::string password, WriteLimit limit = {});
  // Whether the server's process still runs.
  bool running() const { return process_->running(); }
  int port() const { return port_; }
  // The user's home: "/" on the server.
  const std::filesystem::path& home() const { return home_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

class SftpServer {
 public:
  // Makes a system user with this password for the run (needs root) and removes it afterwards.
  // The limit holds for every session's process.
  explicit SftpServer(std::string password, WriteLimit limit = {});
  ~SftpServer();
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // The user's home folder (an absolute path on the server, writable by the user).
  const std::filesystem::path& home() const { return home_; }
  // The host key's public half as OpenSSH writes it: "<type> <base64>".
  std::string host_public_key() const;
  // Its fingerprint as ssh-keygen shows it ("SHA256:...").
  std::string host_key_fingerprint() const;
  // Stops sshd and starts another on the same port with a newly made host key: what a client
  // sees when the server was replaced, or when someone else answers in its place.
  void restart_with_new_host_key();

 private:
  void make_host_key();
  std::string write_limited_sftp_server();
  std::unique_ptr<ChildProcess> start_sshd(int port);

  TempDir dir_;
  std::string user_;
  std::filesystem::path home_;
  WriteLimit limit_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  bool user_made_ = false;
};

class DavServer {
 public:
  DavServer(std::string user, std::string password);
  int port() const { return port_; }
  // The WebDAV root (basic authentication), e.g. "http://127.0.0.1:PORT/dav".
  std::string dav_url() const;
  // The same files served read-only without authentication.
  std::string public_url() const;
  // The folder on disk behind both.
  const std::filesystem::path& root() const { return root_; }
  // The requests served so far, one "METHOD /path STATUS" line each.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tovrane::testkit
