#pragma once
// Base of the stateful vendor fakes: a FakeVendor whose routes check authentication, take
// injected failures first, and record every wire-format problem they see.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_vendor.h"

namespace tovrane::testkit {

class FakeApi {
 public:
  // `auth_header` (lower-case) must equal `auth_value` on every request, else 401.
  FakeApi(std::string auth_header, std::string auth_value);
  virtual ~FakeApi();

  FakeVendor& vendor() { return vendor_; }
  // Points the vendor's API host at this fake.
  void redirect(const std::string& host) const { vendor_.redirect(host); }

  // The next requests of METHOD and path (exact, or a prefix ending in '*') get these replies
  // before the normal behaviour resumes.
  void fail_next(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // The next request of METHOD and path first runs `hook` (which may block, holding the request
  // in flight), then is carried out as usual. With `abandon_after` (seconds), a request held
  // longer than that is given up instead, as a vendor gives up a request whose client has hung
  // up: nothing is carried out and the connection closes without a reply.
  void hold_next(const std::string& method, const std::string& path, std::function<void()> hook,
                 double abandon_after = 0);
  // Drops every injected reply not yet given: the normal behaviour resumes at once.
  void stop_failing();
  // The next `times` calls of METHOD and path are carried out (the product is made) but
  // answered with `reply` instead: a create whose outcome the client cannot know.
  void commit_then_fail(const std::string& method, const std::string& path, Reply reply, int times = 1);
  // The next call of METHOD and path is answered with `reply` at once and carried out `delay`
  // seconds later: a gateway gave up on it (a 504, say) while the vendor went on making it.
  void commit_later(const std::string& method, const std::string& path, Reply reply, double delay);

  // Wire-format problems seen so far (empty when every request was as the vendor expects).
  std::vector<std::string> violations() const;
  size_t count(const std::string& method, const std::string& path) const { return vendor_.count(method, path); }
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const {
    return vendor_.requests(method, path);
  }

 protected:
  using RouteFn = std::function<Reply(const Recorded&)>;
  // Registers a route (exact path or prefix ending in '*') with the auth check and injection.
  void route(const std::string& method, const std::string& path, RouteFn fn);
  void violation(const std::string& what);
  // The same while mu_ is held.
  void violation_unlocked(const std::string& what) { violations_.push_back(what); }
  // Records a violation unless the condition holds; returns the condition.
  bool expect(bool condition, const std::string& what);
  static Reply error(int status, const std::string& message);
  // Ends the work commit_later put off (what has not been carried out yet is not): a fake calls it
  // from its destructor, before its own members go.
  void finish_delayed();
  // Whether a request may reach its route; by default the fixed header check.
  virtual bool authorized(const Recorded& rec) const { return rec.header(auth_header_) == auth_value_; }
  mutable std::mutex mu_;

 private:
  struct Injected {
    std::deque<Reply> replies;
    Reply after_commit;
    int commit_times = 0;
    std::deque<std::pair<Reply, double>> later;  // answered at once, carried out after the delay
  };
  static bool matches(const std::string& pattern, const std::string& path);

  FakeVendor vendor_;
  std::string auth_header_, auth_value_;
  std::vector<std::string> violations_;
  std::map<std::string, Injected> injected_;  // "METHOD path-pattern"
  struct Held {
    std::string method, path;
    std::function<void()> hook;
    double abandon_after = 0;
  };
  std::vector<Held> held_;
  std::mutex delayed_mu_;
  std::condition_variable delayed_cv_;
  bool stopping_ = false;
  std::vector<std::thread> delayed_;
};

// Splits a path at "/" (empty pieces dropped).
std::vector<std::string> path_parts(const std::string& path);
// The i-th segment of a path, or "" past its end.
std::string path_part(const std::string& path, size_t i);

}  // namespace tovrane::testkit
