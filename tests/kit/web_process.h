#pragma once
// Starts the real web application on a free port in a temporary data directory and talks
// to it over HTTP.
#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace tovrane::testkit {

class WebProcess {
 public:
  // env adds to (or, with an empty value, removes from) the defaults: PORT=0, the data
  // directory, no browser, a fixed session key and CSRF token, cookies without Secure.
  explicit WebProcess(std::map<std::string, std::string> env = {}, std::string program = TOVRANE_BINARY);
  ~WebProcess();

  int port() const { return port_; }
  bool started() const { return port_ > 0; }
  const TempDir& data_dir() const { return data_; }
  ChildProcess& process() { return *proc_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A fresh client (no keep-alive state shared between tests).
  std::unique_ptr<httplib::Client> client() const;

  static constexpr const char* kSessionKey = "test-session-key-0123456789";
  static constexpr const char* kCsrfToken = "test-csrf-token";

 private:
  TempDir data_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

// The first Set-Cookie header of a reply for the cookie name ("" when none).
std::string set_cookie_header(const httplib::Result& res, const std::string& name);
// The "name=value" part of a Set-Cookie header.
std::string cookie_pair(const std::string& set_cookie);

}  // namespace tovrane::testkit
