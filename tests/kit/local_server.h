#pragma once
// Servers a test starts on a free port of 127.0.0.1 from a configuration of its own: the port
// is chosen, the server started, and the start repeated on another port when something took
// the port in between. A server that cannot start throws std::runtime_error with the reason
// (its own output included).
#include <functional>
#include <memory>
#include <string>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace tovrane::testkit {

// A port on 127.0.0.1 that nothing listens on (bound once, then released): free for a server
// the test starts on it, though another program may take it in between.
int closed_port();
// A port on 127.0.0.1 that refuses connections for as long as the test program runs: it stays
// bound without listening, so no other program on the machine can take it meanwhile.
int refusing_port();
// Does something accept connections on 127.0.0.1:port?
bool accepts_connections(int port);

// Starts the server `start` makes for a port, on a free port (written to `port`), and waits
// until it accepts connections.
std::unique_ptr<ChildProcess> start_on_free_port(const std::string& what, int& port,
                                                 const std::function<std::unique_ptr<ChildProcess>(int)>& start);

// nginx in the foreground with its files under `dir`: `main` goes before everything (modules),
// `http` inside its http block, given the port to listen on. Its access log is `dir`/access.log,
// one line per request: method, path and status.
std::unique_ptr<ChildProcess> start_nginx(const std::string& what, const TempDir& dir, int& port,
                                          const std::function<std::string(int port)>& http,
                                          const std::string& main = "");

}  // namespace tovrane::testkit
