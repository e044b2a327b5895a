/*
 * Starts an HTTP server that answers a health check, on the address and port taken from HOST and
 * PORT.
 */
#include "app/web_app.h"

#include <httplib.h>

#include <cstdio>

#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace tovrane::app {

int run_web_app(const std::vector<std::string>&) {
  auto log = shared::get_logger("tovrane.app");
  shared::get_app_dir();
  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"status":"ok"})", "application/json");
  });
  auto host = shared::env_or("HOST", "0.0.0.0");
  // An unparsable PORT falls back to 5100.
  auto port = shared::parse_int(shared::env_or("PORT", "5100")).value_or(5100);
  std::printf("Tovrane listening on http://%s:%lld\n", host.c_str(), port);
  std::fflush(stdout);
  // Blocks while the server runs; false, as when the port is taken, becomes exit code 1.
  if (!server.listen(host, static_cast<int>(port))) {
    log->error("Could not listen on {}:{}", host, port);
    return 1;
  }
  return 0;
}

}  // namespace tovrane::app
