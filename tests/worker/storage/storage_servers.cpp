/*
 * Starts real FTP, SFTP and WebDAV servers as child processes for storage tests and gives the
 * tests the ports, URLs, keys and files they need to check results. Each constructor prepares a
 * home or root folder under its own temporary folder, writes or passes the configuration, starts
 * the server and throws if a needed program or module is absent. FTP lets the kernel pick the port
 * and reads it back from the child's output, while the other two write a given port into their
 * configuration. The SFTP server also changes the machine itself by adding a system user, so its
 * destructor has work beyond stopping the process.
 */
#include "storage_servers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovrane::testkit {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds the wait for the FTP server's first line and for sshd after a restart.
constexpr auto kStartBound = 30s;

// Command output ends in a newline, which would otherwise become part of the password hash handed
// to useradd or written to htpasswd.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs a helper program to its end; throws with its output when it fails.
std::string run(const std::string& program, std::vector<std::string> args, const std::string& what) {
  if (!fs::exists(program)) throw std::runtime_error(what + ": " + program + " is not installed");
  ChildProcess p(std::move(args), {}, program);
  // An empty status means the program was still running after 60 seconds; it is reported as
  // "time-out" in place of an exit code.
  auto status = p.wait(60s);
  if (!status || *status != 0)
    throw std::runtime_error(what + ": " + program + " failed (" + (status ? std::to_string(*status) : "time-out") +
                             "): " + p.err() + p.out());
  return p.out();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

// ---- FTP: pyftpdlib ----

// The program that applies a write limit to the process it becomes (Python ignores SIGXFSZ
// unless told otherwise; an ignored one makes a write past the limit fail with EFBIG).
constexpr const char* kWriteLimitPrelude = R"(
import resource, signal
def apply_write_limit(limit, dies):
    if limit > 0:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL if dies else signal.SIG_IGN)
)";

// With "-c", Python's sys.argv[0] is "-c" itself, so the arguments after the script start at
// sys.argv[1]: home, user, password, limit in bytes, and "1" or "0" for dies. The limit is set
// before the server object exists and so covers all it writes. Port 0 makes the kernel choose a
// free port, and the flush is needed because Python buffers output to a pipe while serve_forever
// keeps the program from ending.
FtpServer::FtpServer(std::string user, std::string password, WriteLimit limit) : home_(dir_ / "home") {
  fs::create_directories(home_);
  static const std::string script = std::string(kWriteLimitPrelude) + R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
home, user, password = sys.argv[1:4]
apply_write_limit(int(sys.argv[4]), sys.argv[5] == "1")
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, home, perm="elradfmwMT")
class Handler(FTPHandler):
    pass
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), Handler)
print("LISTENING", server.address[1], flush=True)
server.serve_forever()
)";
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) throw std::runtime_error("FTP server: " + python + " is not installed");
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"-c", script, home_.string(), user, password,
                                                              std::to_string(limit.bytes), limit.dies ? "1" : "0"},
                                     std::map<std::string, std::string>{}, python);
  // The whole line, port and newline, not only its first word (the output can be read mid-line).
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  std::string out;
  size_t at = std::string::npos;
  while (true) {
    out = process_->out();
    at = out.find("LISTENING ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) break;
    // A child that has already ended, for instance because pyftpdlib cannot be imported, stops the
    // wait at once, and its error output goes into the exception.
    if (std::chrono::steady_clock::now() > deadline || !process_->running())
      throw std::runtime_error("FTP server (pyftpdlib) did not start: " + process_->err() + out);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // "LISTENING " is 10 characters long: for "LISTENING 40213\n" found at 0, the text from 10 on is
  // "40213\n", and stoi stops at the newline.
  port_ = std::stoi(out.substr(at + 10));
}

// ---- SFTP: OpenSSH ----

SftpServer::SftpServer(std::string password, WriteLimit limit)
    : user_([] {
        // The process id separates test programs running side by side, the counter separates
        // servers within one: the second server of process 4321 gets "tovsftp4321x2".
        static std::atomic<int> made{0};
        return "tovsftp" + std::to_string(::getpid()) + "x" + std::to_string(++made);
      }()),
      limit_(limit) {
  if (::geteuid() != 0)
    throw std::runtime_error("SFTP server: sshd authenticates a password user only when the tests run as root");
  // The user's home lies in the temporary folder, which the user must be able to reach.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  home_ = dir_ / "home";
  fs::create_directories(home_);
  // useradd's -p takes a hash that is already made, not the plain password.
  const auto hash = trimmed(run("/usr/bin/openssl", {"passwd", "-6", password}, "SFTP server"));
  run("/usr/sbin/useradd", {"-M", "-d", home_.string(), "-s", "/bin/sh", "-p", hash, user_}, "SFTP server");
  user_made_ = true;
  // The folder was made by root and -M keeps useradd from touching it, so it must be handed over.
  // The colon with nothing after it also sets the user's login group.
  run("/usr/bin/chown", {user_ + ":", home_.string()}, "SFTP server");
  // The key must exist before sshd starts, as the configuration names it.
  make_host_key();
  // sshd refuses to start without its privilege separation folder.
  std::error_code ec;
  // A failure here is not thrown; sshd's own start then fails and gives the reason.
  fs::create_directories("/run/sshd", ec);
  process_ = start_on_free_port("SFTP server (sshd)", port_, [&](int port) { return start_sshd(port); });
}

// The SFTP server of a session under the write limit: OpenSSH's sftp-server with the limit. When
// it dies of the limit, the session's sshd process, which holds the connection, dies with it (as
// a server that goes down takes its connections along).
std::string SftpServer::write_limited_sftp_server() {
  // Without dies, execv turns this process into sftp-server, keeping both the limit and the
  // ignored signal; Popen would set SIGXFSZ back to its default. With dies, Python stays as the
  // parent, waits, then climbs the parent chain to the nearest process named "sshd" and kills it.
  // The climb is needed because sshd runs a subsystem through the user's shell. In a stat line
  // such as "812 (sh) S 790 ...", the text after the last ")" splits into "S", "790", so the
  // parent is 790; cutting there copes with names that hold spaces or brackets.
  const auto script = dir_ / "limited_sftp_server.py";
  // Python spells its booleans with a capital. A limit of 4096 with dies gives
  // "apply_write_limit(4096, True)" followed by "dies = True".
  const std::string dies = limit_.dies ? "True" : "False";
  write_file(script, std::string(kWriteLimitPrelude) + "apply_write_limit(" + std::to_string(limit_.bytes) + ", " +
                         dies + ")\ndies = " + dies + R"PY(
import os, subprocess
server = "/usr/lib/openssh/sftp-server"
if not dies:
    os.execv(server, [server])
subprocess.Popen([server]).wait()
pid = os.getppid()
while pid > 1:
    with open("/proc/%d/comm" % pid) as f:
        if f.read().strip() == "sshd":
            os.kill(pid, 9)
            break
    with open("/proc/%d/stat" % pid) as f:
        pid = int(f.read().rsplit(")", 1)[1].split()[1])
)PY");
  if (!fs::exists("/usr/lib/openssh/sftp-server"))
    throw std::runtime_error("SFTP server: /usr/lib/openssh/sftp-server is not installed");
  return script.string();
}

void SftpServer::make_host_key() {
  std::error_code ec;
  // ssh-keygen asks before it overwrites a key, so the old pair has to go first when the server
  // restarts.
  for (const char* name : {"host_key", "host_key.pub"}) fs::remove(dir_ / name, ec);
  run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()}, "SFTP server");
}

std::unique_ptr<ChildProcess> SftpServer::start_sshd(int port) {
  const std::string sshd = "/usr/sbin/sshd";
  if (!fs::exists(sshd)) throw std::runtime_error("SFTP server: " + sshd + " is not installed");
  const auto config = dir_ / "sshd_config";
  // The file is written anew for each start, with the port of that start. Without a limit, sshd
  // serves SFTP itself through internal-sftp; with one, the subsystem is a separate Python
  // program, since the limit belongs to a process.
  write_file(config, "Port " + std::to_string(port) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         (dir_ / "host_key").string() +
                         "\n"
                         "PidFile " +
                         (dir_ / "sshd.pid").string() +
                         "\n"
                         "UsePAM no\n"
                         "PasswordAuthentication yes\n"
                         "KbdInteractiveAuthentication no\n"
                         "PubkeyAuthentication no\n"
                         "PermitRootLogin no\n"
                         "AllowUsers " +
                         user_ +
                         "\n"
                         "StrictModes no\n"
                         "AuthorizedKeysFile none\n" +
                         (limit_.bytes ? "Subsystem sftp /usr/bin/python3 " + write_limited_sftp_server() + "\n"
                                       : std::string("Subsystem sftp internal-sftp\n"
                                                     "ForceCommand internal-sftp\n")));
  // -D keeps sshd in the foreground, so the child process held here is the server itself and can
  // be signalled and watched; -e sends its log to the error output, which the start-up exceptions
  // quote.
  return std::make_unique<ChildProcess>(std::vector<std::string>{"-D", "-e", "-f", config.string()},
                                        std::map<std::string, std::string>{}, sshd);
}

std::string SftpServer::host_public_key() const {
  // The file holds type, key and a comment; only the first two are kept.
  std::istringstream fields(read_file(dir_ / "host_key.pub"));
  std::string type, key;
  fields >> type >> key;
  return type + " " + key;
}

std::string SftpServer::host_key_fingerprint() const {
  // The line reads like "256 SHA256:... comment (ED25519)", so the fingerprint is the second
  // field.
  std::istringstream fields(run("/usr/bin/ssh-keygen", {"-l", "-f", (dir_ / "host_key.pub").string()}, "SFTP server"));
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

// The order matters: the old sshd must have let go of the port before another can bind it, and the
// new key must be in place before the start because sshd loads it then. The port stays the same,
// so clients see a changed key at a known address.
void SftpServer::restart_with_new_host_key() {
  process_->signal(SIGTERM);
  process_->wait(10s);
  process_.reset();
  make_host_key();
  process_ = start_sshd(port_);
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline && process_->running() && !accepts_connections(port_))
    std::this_thread::sleep_for(20ms);
  // The loop also ends on the deadline or when sshd exits, so this last probe decides whether the
  // restart worked.
  if (!accepts_connections(port_))
    throw std::runtime_error("SFTP server (sshd) did not start again on port " + std::to_string(port_) + ": " +
                             process_->err() + process_->out());
}

SftpServer::~SftpServer() {
  if (process_) {
    process_->signal(SIGTERM);
    process_->wait(10s);
  }
  if (user_made_) {
    try {
      // sshd is stopped first; -f removes the account even if a process of the user is still
      // around. An exception must not leave a destructor, so a failure is dropped.
      run("/usr/sbin/userdel", {"-f", user_}, "SFTP server");
    } catch (const std::exception&) {
    }
  }
}

// ---- WebDAV: nginx with its DAV modules ----

DavServer::DavServer(std::string user, std::string password) : root_(dir_ / "srv" / "dav") {
  fs::create_directories(root_);
  const auto hash = trimmed(run("/usr/bin/openssl", {"passwd", "-apr1", password}, "WebDAV server"));
  write_file(dir_ / "htpasswd", user + ":" + hash + "\n");
  const std::string module = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
  if (!fs::exists(module)) throw std::runtime_error("WebDAV server: " + module + " is not installed");
  const auto d = dir_.path().string();
  process_ = start_nginx(
      "WebDAV server (nginx)", dir_, port_,
      [&](int port) {
        // Both locations lead to the same folder: /dav/a.txt is looked up under root as
        // srv/dav/a.txt, and /public/a.txt has its prefix replaced by srv/dav/. A body size of 0
        // turns off nginx's upload limit. Allowing GET in limit_except allows HEAD too.
        return "  client_max_body_size 0;\n"
               "  server {\n"
               "    listen 127.0.0.1:" +
               std::to_string(port) +
               ";\n"
               "    root " +
               d +
               "/srv;\n"
               "    location /dav/ {\n"
               "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
               "      dav_ext_methods PROPFIND OPTIONS;\n"
               "      auth_basic \"storage\";\n"
               "      auth_basic_user_file " +
               d +
               "/htpasswd;\n"
               "    }\n"
               "    location /public/ { alias " +
               d +
               "/srv/dav/; limit_except GET { deny all; } }\n"
               "  }\n";
      },
      "load_module " + module + ";\n");
}

// Reads the log afresh on each call; a log that cannot be opened gives an empty list. nginx logs a
// request when it finishes it, so one just answered may not be listed yet.
std::vector<std::string> DavServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string patterned_bytes(std::size_t n) {
  std::string out(n, '\0');
  // A fixed start value makes the bytes the same on every run, and a shorter result is a prefix of
  // a longer one. It must not be zero, as these shifts and xors would then yield zero forever.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Every seventh byte counts upwards, the rest are pseudo-random: index 70 holds 10 (LF) and
    // index 91 holds 13 (CR). The count reaches 255 at index 1785, so all values are certain to
    // occur only from n = 1786.
    out[i] = static_cast<char>(i % 7 == 0 ? (i / 7) % 256 : x & 0xff);
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file gives a text naming it instead of an exception, so a comparison in a test fails
  // with the path in view and differs from an empty file.
  if (!in) return "<missing " + p.string() + ">";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// There is no slash at the end; callers add "/name", which then matches the "/dav/" location.
std::string DavServer::dav_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }
std::string DavServer::public_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/public"; }

}  // namespace tovrane::testkit
