#pragma once
// nginx in front of a local server, configured as a hosted deployment puts it: HTTP/1.1 and
// kept-alive connections to the server, the client's address in X-Forwarded-For, the original
// Host, no cap on a body's size, bodies buffered before they are sent on (or, as some hosting
// platforms' proxies do, sent on as they arrive).
#include <memory>
#include <string>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace tovrane::testkit {

class FrontProxy {
 public:
  enum class Bodies { buffered, streamed };
  // Who nginx takes a request's client to be: the connecting address (every connection of a
  // test comes from loopback), or the address the test names in the request's kClientHeader,
  // as if the request had come from there over the internet (nginx's realip module).
  enum class Clients { connecting, named };
  static constexpr const char* kClientHeader = "X-Test-Client-Address";
  // Throws std::runtime_error when nginx cannot start.
  explicit FrontProxy(int upstream_port, Bodies bodies = Bodies::buffered, Clients clients = Clients::connecting);
  int port() const { return port_; }
  // What nginx logged about the server behind it (why an answer became a 502).
  std::string errors() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tovrane::testkit
