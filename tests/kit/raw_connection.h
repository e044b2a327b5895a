#pragma once
// Raw TCP connections to a local server, for tests that send what no HTTP client would:
// byte-exact request heads, trickled bodies, many source addresses.
#include <string>
#include <utility>
#include <vector>

namespace tovrane::testkit {

// A TCP connection to 127.0.0.1:port from a chosen loopback source address, or to [::1]:port
// from an IPv6 one (an address of this machine's; -1 on failure).
int connect_from(const std::string& source, int port);

// IPv6 addresses put on the loopback interface for a test (each its own /128) and taken off
// again; needs the right to configure the network (ok() false, why() says, when it is missing).
class LoopbackIpv6Addresses {
 public:
  explicit LoopbackIpv6Addresses(std::vector<std::string> addresses);
  ~LoopbackIpv6Addresses();
  LoopbackIpv6Addresses(const LoopbackIpv6Addresses&) = delete;
  LoopbackIpv6Addresses& operator=(const LoopbackIpv6Addresses&) = delete;
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::vector<std::string> added_;
  std::string why_;
};
// Sends all of `text`; false when the connection refused it.
bool send_text(int fd, const std::string& text);
// Reads until the peer closes or nothing arrives for wait_ms; returns what arrived and
// whether it closed.
std::pair<std::string, bool> read_until_closed(int fd, int wait_ms);
// Reads one answer of a kept-alive connection (its header and Content-Length bytes of body).
std::string read_one_reply(int fd, int wait_ms);
// The status of an answer that begins with "HTTP/1.1 " (0 for anything else).
int status_of(const std::string& reply);
// The established IPv4 connections that a server on this machine holds on the local port
// (from /proc/net/tcp, counted by the server's end).
int established_connections(int port);

}  // namespace tovrane::testkit
