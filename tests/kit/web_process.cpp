/*
 * Launches the application as a child process, learns its port from its output, and hands out HTTP
 * clients for it. The constructor does not throw when the application fails to announce itself;
 * the port then stays 0 and started() is false, so a test checks that before connecting. Two
 * helpers pick a cookie out of a reply and cut it down to what a Cookie header needs.
 */
#include "kit/web_process.h"

#include <csignal>
#include <regex>
#include <thread>

namespace tovrane::testkit {

WebProcess::WebProcess(std::map<std::string, std::string> env, std::string program) {
  std::map<std::string, std::string> full = {
      {"PORT", "0"},
      {"TOVRANE_DATA_DIR", data_.path().string()},
      {"TOVRANE_NO_BROWSER", "1"},
      {"APP_SECRET_KEY", kSessionKey},
      {"CSRF_TOKEN", kCsrfToken},
      {"APP_DEBUG", "1"},
      {"TOVRANE_API_KEY", ""},
      {"DATABASE_URL", ""},
      {"RAILWAY_ENVIRONMENT", ""},
      {"RAILWAY_SERVICE_NAME", ""},
      {"ALLOWED_ORIGINS", ""},
      {"ALLOWED_ORIGIN", ""},
      {"PUBLIC_APP_URL", ""},
      {"TOVRANE_BASE_URL", ""},
      {"APP_DOMAIN", ""},
      {"HOST", ""},
      {"DBUS_SESSION_BUS_ADDRESS", ""},
      {"ANTHROPIC_API_KEY", ""},
  };
  // The caller's values come last, so they win over the defaults above.
  for (const auto& [k, v] : env) full[k] = v;
  proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{}, full, std::move(program));
  // The start-up banner ends with the address line and a blank line.
  static const std::regex re(R"((?:localhost|0\.0\.0\.0):(\d+)\n)");
  if (!proc_->wait_for_output("  Tovrane v", std::chrono::seconds(120))) return;
  // Up to 500 rounds of 10 ms give the address line about 5 seconds after the banner, and a
  // process that exits ends the wait early. The newline in the pattern keeps a half-written port
  // such as "80" of "8080" from matching.
  for (int i = 0; i < 500 && proc_->running(); ++i) {
    std::smatch m;
    auto out = proc_->out();
    if (std::regex_search(out, m, re)) {
      port_ = std::stoi(m[1]);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

WebProcess::~WebProcess() {
  // Asks for an orderly stop while the data folder still exists; data_ is declared before proc_,
  // so it is destroyed after it.
  if (proc_ && proc_->running()) {
    proc_->signal(SIGTERM);
    proc_->wait(std::chrono::seconds(10));
  }
}

std::unique_ptr<httplib::Client> WebProcess::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  c->set_connection_timeout(10);
  c->set_read_timeout(30);
  return c;
}

std::string set_cookie_header(const httplib::Result& res, const std::string& name) {
  if (!res) return "";
  auto n = res->get_header_value_count("Set-Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    auto v = res->get_header_value("Set-Cookie", i);
    // The "=" keeps "session" from matching a cookie named "session2".
    if (v.rfind(name + "=", 0) == 0) return v;
  }
  return "";
}

// "session=abc; Path=/" becomes "session=abc"; without a semicolon the whole text is returned.
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

}  // namespace tovrane::testkit
