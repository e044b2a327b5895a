/*
 * Runs a real HTTP server around the router inside the test process and drives it with a client
 * that remembers its session. A test builds the server with a callback that registers routes, then
 * builds a client from it, which reads the server's port once. Requests cross a loopback socket
 * and are answered on the server's own threads. The session travels as a cookie value: the server
 * can encode one to start from, and replies to the client's plain requests replace it. The server
 * has to outlive the clients that talk to it.
 */
#pragma once
// A small in-process web server over the real router for the control-panel operation tests,
// and a browser-like client that keeps the session cookie.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::testkit {

class RouterServer {
 public:
  explicit RouterServer(const std::function<void(web::Router&)>& register_routes) {
    web::Router::SessionSettings s;
    s.secret = "ops-test-session-key";
    s.secure = false;
    router_.set_session_settings(s);
    register_routes(router_);
    router_.install(server_);
    // Each open connection or unfinished streamed reply holds one pool thread, so sixteen of them
    // leave room for other requests meanwhile. httplib owns and deletes the returned queue.
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Binding comes before the thread starts, so the port is already known when the constructor
    // returns. The loop below then waits until the server is accepting requests.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, which lets the join finish. Without the join,
  // destroying a joinable std::thread would end the whole process.
  ~RouterServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  web::Router& router() { return router_; }
  // A session cookie value for the given session data (e.g. a signed-in account).
  std::string session_cookie(const nlohmann::json& data) const { return router_.encode_session(data); }

 private:
  web::Router router_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Keeps the "session" cookie between requests, like a browser.
class Browser {
 public:
  explicit Browser(const RouterServer& server) : client_("127.0.0.1", server.port()) {
    client_.set_read_timeout(30, 0);
  }
  void set_session(const std::string& value) { session_ = value; }
  const std::string& session() const { return session_; }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    add_cookie(headers);
    auto r = client_.Get(path.c_str(), headers);
    take_cookie(r);
    return r;
  }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                       const std::string& type = "application/json") {
    add_cookie(headers);
    auto r = client_.Post(path.c_str(), headers, body, type.c_str());
    take_cookie(r);
    return r;
  }
  httplib::Result post_form(const std::string& path, const httplib::MultipartFormDataItems& items,
                            httplib::Headers headers = {}) {
    add_cookie(headers);
    auto r = client_.Post(path.c_str(), headers, items);
    take_cookie(r);
    return r;
  }
  // A streamed GET (server-sent events): the receiver returns false to stop reading.
  httplib::Result get_stream(const std::string& path, httplib::Headers headers, httplib::ContentReceiver receiver) {
    // Unlike the other requests, this one leaves session_ as it was, whatever cookie the reply
    // sets.
    add_cookie(headers);
    return client_.Get(path.c_str(), headers, std::move(receiver));
  }
  httplib::Client& client() { return client_; }

 private:
  void add_cookie(httplib::Headers& h) const {
    if (!session_.empty()) h.emplace("Cookie", "session=" + session_);
  }
  void take_cookie(const httplib::Result& r) {
    if (!r) return;
    for (auto it = r->headers.find("Set-Cookie"); it != r->headers.end() && it->first == "Set-Cookie"; ++it) {
      const auto& v = it->second;
      if (v.rfind("session=", 0) != 0) continue;
      auto end = v.find(';');
      // "session=" is 8 characters long. For "session=abc; Path=/" the semicolon is at 11, so 3
      // characters from 8 give "abc". An empty value clears session_, and add_cookie then sends no
      // cookie.
      session_ = v.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    }
  }
  httplib::Client client_;
  std::string session_;
};

inline httplib::Headers csrf_headers() { return {{"X-CSRF-Token", web::csrf_token()}}; }

// The query value of an address ("" when absent).
inline std::string query_value(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    auto part = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name) return httplib::detail::decode_url(part.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    // Steps past the ampersand. In "a=1&b=2" the first part ends at 3, so the next one starts at
    // 4.
    pos = amp + 1;
  }
  return "";
}

}  // namespace tovrane::testkit
