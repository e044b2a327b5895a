#pragma once
// A fake vendor: a small HTTP server on 127.0.0.1 (random port) that answers scripted
// replies per method and path, can be told to fail, and records every request.
#include <httplib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shared/http_client.h"

namespace tovrane::testkit {

struct Recorded {
  std::string method;
  std::string path;
  std::string query;                           // raw query string
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> form;  // multipart text fields and file names
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// A reply as the client hands it back (not one the fake sends): what a look-up that found what an
// earlier request made answers with.
inline shared::http::Response found_response(const nlohmann::json& body, int status = 200) {
  shared::http::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  int delay_ms = 0;   // wait before answering (for time-outs)
  bool drop = false;  // close the connection without a complete reply

  static Reply json(const nlohmann::json& j, int status = 200) {
    Reply r;
    r.status = status;
    r.body = j.dump();
    return r;
  }
  static Reply text(std::string body, int status = 200, std::string type = "text/plain") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
  }
  static Reply status_only(int status) { return text("", status); }
  static Reply retry_after(int status, const std::string& value) {
    Reply r = text("", status);
    r.headers["Retry-After"] = value;
    return r;
  }
  static Reply malformed() { return text("{not json", 200, "application/json"); }
  // An answer that comes well after a client's time-out of a second or less has ended its wait.
  // A time-out is a stall of whole seconds to the HTTP client, and a loaded machine can see it
  // end half a second late: a reply only just past it would still be read.
  static Reply after_timeout(const nlohmann::json& j) {
    Reply r = json(j);
    r.delay_ms = 4000;
    return r;
  }
  static Reply dropped() {
    Reply r;
    r.drop = true;
    return r;
  }
};

using Handler = std::function<Reply(const Recorded&)>;

class FakeVendor {
 public:
  FakeVendor();
  ~FakeVendor();
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripted replies for METHOD and an exact path (or a path prefix ending in '*').
  // Each request takes the next reply; the last one repeats.
  FakeVendor& on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  FakeVendor& on(const std::string& method, const std::string& path, Reply reply) {
    return on(method, path, std::vector<Reply>{std::move(reply)});
  }
  // A computed reply.
  FakeVendor& on(const std::string& method, const std::string& path, Handler handler);
  // Reply for requests no route matches (default 404 {"error":"not found"}).
  void set_default(Reply reply);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

  // Points a vendor host (or "*.family") of the HTTP client at this fake.
  void redirect(const std::string& host_pattern) const;

 private:
  struct Route {
    std::string method, path;
    std::deque<Reply> replies;
    Handler handler;
  };
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  Reply default_reply_;
  std::vector<Recorded> recorded_;
};

}  // namespace tovrane::testkit
