/*
 * Runs an HTTP server on a background thread, records each request it handles and answers from a
 * table of routes. The registered HTTP methods all lead to handle(), which copies the request into
 * a Recorded, looks for a route and sends a scripted, computed or default reply. Tests change
 * routes and read recordings while the server is answering, so mu_ guards routes_, default_reply_
 * and recorded_.
 */
#include "kit/fake_vendor.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "shared/http_client.h"

namespace tovrane::testkit {

FakeVendor::FakeVendor() {
  default_reply_ = Reply::json({{"error", "not found"}}, 404);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", h);
  server_.Post(".*", h);
  server_.Put(".*", h);
  server_.Patch(".*", h);
  server_.Delete(".*", h);
  server_.Options(".*", h);
  server_.set_keep_alive_timeout(1);
  // Binding before the thread starts makes port_ known here; the loop below then holds the
  // constructor until the server runs, so a test can connect at once.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeVendor::~FakeVendor() {
  // stop() makes listen_after_bind() return; without it join() would wait for ever.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

FakeVendor& FakeVendor::on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  // Registering the same method and path again replaces the old route along with its unused
  // replies, so a test can change an answer midway.
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                               [&](const Route& r) { return r.method == method && r.path == path; }),
                routes_.end());
  routes_.push_back(Route{method, path, std::deque<Reply>(replies.begin(), replies.end()), nullptr});
  return *this;
}

FakeVendor& FakeVendor::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                               [&](const Route& r) { return r.method == method && r.path == path; }),
                routes_.end());
  routes_.push_back(Route{method, path, {}, std::move(handler)});
  return *this;
}

void FakeVendor::set_default(Reply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

void FakeVendor::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.body = req.body;
  for (const auto& [k, v] : req.headers) {
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
    rec.headers[lk] = v;
  }
  for (const auto& [k, v] : req.params) rec.params[k] = v;
  auto qpos = req.target.find('?');
  if (qpos != std::string::npos) rec.query = req.target.substr(qpos + 1);
  // A part with a file name is recorded by that name, without its content; a plain field keeps its
  // content.
  for (const auto& [k, f] : req.files) rec.form[k] = f.filename.empty() ? f.content : f.filename;

  Reply reply;
  Handler handler;
  {
    // match points into routes_, so the reply or handler is copied out under the lock. The lock is
    // released before the handler runs and the delay passes: a handler may itself call requests()
    // or on() without deadlock, and a slow reply does not keep other requests waiting for the
    // lock.
    std::lock_guard lock(mu_);
    recorded_.push_back(rec);
    // Later registrations win; exact paths before prefixes.
    Route* match = nullptr;
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method != req.method) continue;
      if (it->path == req.path) {
        match = &*it;
        break;
      }
    }
    if (!match) {
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (it->method != req.method || it->path.empty() || it->path.back() != '*') continue;
        if (req.path.rfind(it->path.substr(0, it->path.size() - 1), 0) == 0) {
          match = &*it;
          break;
        }
      }
    }
    if (!match) {
      reply = default_reply_;
    } else if (match->handler) {
      handler = match->handler;
    } else {
      reply = match->replies.front();
      // The last reply is never popped: a script of A, B answers A, B, B, B.
      if (match->replies.size() > 1) match->replies.pop_front();
    }
  }
  if (handler) reply = handler(rec);
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  // Announces 1000 bytes, then the provider fails before writing any, so the client sees a reply
  // cut short of its declared length.
  if (reply.drop) {
    res.status = 200;
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = reply.status;
  // Closing after each reply lets the server stop at once when a test ends.
  res.set_header("Connection", "close");
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

std::vector<Recorded> FakeVendor::requests() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::vector<Recorded> FakeVendor::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : recorded_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t FakeVendor::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

void FakeVendor::clear_requests() {
  std::lock_guard lock(mu_);
  recorded_.clear();
}

void FakeVendor::redirect(const std::string& host_pattern) const {
  shared::http::set_redirect(host_pattern, base_url());
}

}  // namespace tovrane::testkit
