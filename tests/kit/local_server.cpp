/*
 * Finds loopback ports and brings up child servers on them. start_nginx passes start_on_free_port
 * a launcher that writes the configuration for a given port; start_on_free_port gets a number from
 * closed_port(), launches the child and polls with accepts_connections(). closed_port() gives the
 * port up before the server binds it, and that gap is why a start may have to be repeated.
 */
#include "kit/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tovrane::testkit {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// Binds a socket to a port of 127.0.0.1 the system picks; returns the socket, its port in `port`.
int bind_any_port(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname() then reads the chosen number back, in network
  // byte order.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

int closed_port() {
  int port = 0;
  ::close(bind_any_port(port));
  return port;
}

int refusing_port() {
  int port = 0;
  (void)bind_any_port(port);  // kept open until the program ends
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<ChildProcess> start_on_free_port(const std::string& what, int& port,
                                                 const std::function<std::unique_ptr<ChildProcess>(int)>& start) {
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = closed_port();
    auto p = start(port);
    // Polling ends at the first of three events: 30 seconds pass, the child exits, or the port
    // answers.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && p->running() && !accepts_connections(port))
      std::this_thread::sleep_for(20ms);
    // Both conditions are tested again because the loop does not tell why it ended. An answering
    // port alone is not enough: another program may hold it while the child has already exited.
    if (p->running() && accepts_connections(port)) return p;
    last_error = p->err() + p->out();
    // Only a lost port is worth another attempt, recognised by "in use" in the child's output; a
    // different failure, such as a bad configuration, would just repeat and is reported at once.
    if (last_error.find("in use") == std::string::npos) break;
  }
  throw std::runtime_error(what + " did not start: " + (last_error.empty() ? "no answer on its port" : last_error));
}

std::unique_ptr<ChildProcess> start_nginx(const std::string& what, const TempDir& dir, int& port,
                                          const std::function<std::string(int port)>& http, const std::string& main) {
  const std::string nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) throw std::runtime_error(what + ": " + nginx + " is not installed");
  const auto d = dir.path().string();
  fs::create_directories(dir / "tmp");
  // The launcher runs once per attempt, so the configuration is rewritten from scratch with each
  // new port.
  return start_on_free_port(what, port, [&](int p) {
    const auto config = dir / "nginx.conf";
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    // With no daemon and no separate master, the process started here is the server itself, so the
    // ChildProcess tracks the right pid. Errors go to stderr, where start_on_free_port looks for
    // "in use".
    out << main << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log stderr notice;\n"
        << "events { worker_connections 512; }\nhttp {\n"
        << "  log_format lines '$request_method $uri $status';\n  access_log " << d << "/access.log lines;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      out << "  " << temp << "_temp_path " << d << "/tmp/" << temp << ";\n";
    out << http(p) << "}\n";
    // Closing flushes the buffer, so the check below also catches a failed final write, and nginx
    // reads a complete file.
    out.close();
    if (!out) throw std::runtime_error(what + ": cannot write " + config.string());
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"-e", "stderr", "-p", d + "/", "-c", config.string()},
        std::map<std::string, std::string>{}, nginx);
  });
}

}  // namespace tovrane::testkit
