/*
 * Opens, feeds and reads plain TCP sockets, and looks at the kernel's connection table, so that a
 * test controls each byte and the address it comes from. A connection starts with a descriptor
 * that the caller owns and must close; the send and read functions only borrow it. IPv6 source
 * addresses have to be on the loopback interface before a connection can bind to them, so the
 * object that adds them must live as long as they are needed. Failures come back as return values:
 * -1, false, partial text or a reason.
 */
#include "kit/raw_connection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tovrane::testkit {

namespace {

int connect_from_ipv6(const std::string& source, int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(static_cast<uint16_t>(port));
  // The source port stays 0, so the kernel picks a free one and many connections can share one
  // source address. The socket is closed on each failing path.
  if (::inet_pton(AF_INET6, source.c_str(), &src.sin6_addr) != 1 || ::inet_pton(AF_INET6, "::1", &dst.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel's request to add or remove an interface's IPv6 address (struct in6_ifreq).
struct Ipv6InterfaceRequest {
  // The kernel reads this struct by its raw layout: 16 bytes of address, then two 4-byte numbers.
  // Reordering or resizing a field would break the request.
  in6_addr address;
  uint32_t prefix_length;
  int interface_index;
};

// Returns "" on success and otherwise the reason, which becomes why().
std::string change_loopback_address(const std::string& address, bool add) {
  Ipv6InterfaceRequest request{};
  if (::inet_pton(AF_INET6, address.c_str(), &request.address) != 1) return "not an IPv6 address: " + address;
  request.prefix_length = 128;
  request.interface_index = static_cast<int>(::if_nametoindex("lo"));
  if (request.interface_index == 0) return "no loopback interface";
  // The datagram socket sends nothing; ioctl only needs some IPv6 socket to act through.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("no IPv6 socket: ") + std::strerror(errno);
  const int done = ::ioctl(fd, add ? SIOCSIFADDR : SIOCDIFADDR, &request);
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Adding an address that is already there counts as success.
  return done == 0 || (add && err == EEXIST) ? "" : std::string("cannot change ") + address + ": " + std::strerror(err);
}

}  // namespace

LoopbackIpv6Addresses::LoopbackIpv6Addresses(std::vector<std::string> addresses) {
  for (const auto& a : addresses) {
    // The first failure stops the loop. Addresses added before it stay in added_, so the
    // destructor still takes them off.
    why_ = change_loopback_address(a, true);
    if (!why_.empty()) return;
    added_.push_back(a);
  }
}

LoopbackIpv6Addresses::~LoopbackIpv6Addresses() {
  for (const auto& a : added_) change_loopback_address(a, false);
}

int connect_from(const std::string& source, int port) {
  if (source.find(':') != std::string::npos) return connect_from_ipv6(source, port);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process. send() may take only part of the text, hence the offset.
    auto n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::pair<std::string, bool> read_until_closed(int fd, int wait_ms) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // wait_ms limits each silence, not the whole read: a peer that keeps trickling bytes keeps the
    // loop going.
    if (::poll(&p, 1, wait_ms) <= 0) return {got, false};
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed, just like an orderly end.
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_one_reply(int fd, int wait_ms) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto lower = got.substr(0, end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("content-length:");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
      // The blank line takes 4 bytes: with the header ending at 40 and a length of 5, the reply is
      // complete at 49 bytes. A reply without Content-Length is complete at its blank line.
      if (got.size() >= end + 4 + length) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return got;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

int status_of(const std::string& reply) {
  // The prefix is 9 characters and the status 3, hence at least 12: "HTTP/1.1 204 No Content"
  // gives 204.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

int established_connections(int port) {
  std::ifstream in("/proc/net/tcp");
  char want[8];
  // The table prints ports as four upper-case hex digits, so 8080 is looked up as ":1F90".
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 01 is an established connection. The client's end of a local connection has the port
    // in the remote column, so each connection counts once.
    if (state == "01" && local.size() > 5 && local.substr(local.size() - 5) == want) ++count;
  }
  return count;
}

}  // namespace tovrane::testkit
