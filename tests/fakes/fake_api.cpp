/*
 * Wraps each registered route in one fixed sequence: a held request waits first, then injected
 * replies are looked up, then authentication is checked, and the route's own function runs last.
 * Tests queue these faults under mu_, and the wrapper uses them up as requests arrive. Work put
 * off by commit_later runs on its own threads, which must be joined before the members it touches
 * are destroyed.
 */
#include "fakes/fake_api.h"

#include <chrono>

namespace tovrane::testkit {

FakeApi::FakeApi(std::string auth_header, std::string auth_value)
    : auth_header_(std::move(auth_header)), auth_value_(std::move(auth_value)) {}

FakeApi::~FakeApi() { finish_delayed(); }

// The flag is set under the lock so no waiter can miss it between its check and its sleep. The
// joins come after the lock is released because each waking thread needs it. A second call finds
// no threads left.
void FakeApi::finish_delayed() {
  {
    std::lock_guard lock(delayed_mu_);
    stopping_ = true;
  }
  delayed_cv_.notify_all();
  for (auto& t : delayed_)
    if (t.joinable()) t.join();
  delayed_.clear();
}

void FakeApi::commit_later(const std::string& method, const std::string& path, Reply reply, double delay) {
  std::lock_guard lock(mu_);
  injected_[method + " " + path].later.emplace_back(std::move(reply), delay);
}

void FakeApi::fail_next(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  auto& inj = injected_[method + " " + path];
  for (auto& r : replies) inj.replies.push_back(std::move(r));
}

void FakeApi::hold_next(const std::string& method, const std::string& path, std::function<void()> hook,
                        double abandon_after) {
  std::lock_guard lock(mu_);
  held_.push_back({method, path, std::move(hook), abandon_after});
}

void FakeApi::stop_failing() {
  std::lock_guard lock(mu_);
  injected_.clear();
}

// A second call replaces the reply and the count, while fail_next and commit_later add to their
// queues.
void FakeApi::commit_then_fail(const std::string& method, const std::string& path, Reply reply, int times) {
  std::lock_guard lock(mu_);
  auto& inj = injected_[method + " " + path];
  inj.after_commit = std::move(reply);
  inj.commit_times = times;
}

std::vector<std::string> FakeApi::violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

// Locks mu_, which is not recursive, so a caller already holding it must use violation_unlocked
// instead.
void FakeApi::violation(const std::string& what) {
  std::lock_guard lock(mu_);
  violations_.push_back(what);
}

bool FakeApi::expect(bool condition, const std::string& what) {
  if (!condition) violation(what);
  return condition;
}

Reply FakeApi::error(int status, const std::string& message) {
  return Reply::json({{"error", message}, {"message", message}}, status);
}

bool FakeApi::matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == path;
}

void FakeApi::route(const std::string& method, const std::string& path, RouteFn fn) {
  vendor_.on(method, path, [this, method, fn = std::move(fn)](const Recorded& rec) -> Reply {
    std::optional<Reply> commit_reply;
    std::optional<std::pair<Reply, double>> later;
    std::function<void()> hold;
    double abandon_after = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = held_.begin(); it != held_.end(); ++it)
        if (it->method == method && matches(it->path, rec.path)) {
          // The entry is taken out before the hook runs, so it serves one request, and mu_ is free
          // while the hook blocks.
          hold = std::move(it->hook);
          abandon_after = it->abandon_after;
          held_.erase(it);
          break;
        }
    }
    if (hold) {
      const auto held_from = std::chrono::steady_clock::now();
      hold();
      const std::chrono::duration<double> held_for = std::chrono::steady_clock::now() - held_from;
      if (abandon_after > 0 && held_for.count() > abandon_after) return Reply::dropped();
    }
    {
      std::lock_guard lock(mu_);
      for (auto& [key, inj] : injected_) {
        auto space = key.find(' ');
        if (key.substr(0, space) != method || !matches(key.substr(space + 1), rec.path)) continue;
        if (!inj.replies.empty()) {
          Reply r = inj.replies.front();
          inj.replies.pop_front();
          return r;
        }
        if (!inj.later.empty()) {
          later = inj.later.front();
          inj.later.pop_front();
          break;
        }
        if (inj.commit_times > 0) {
          --inj.commit_times;
          commit_reply = inj.after_commit;
        }
      }
    }
    // Replies from fail_next are returned above this check, so they reach a client even with wrong
    // credentials; delayed and replaced replies need valid ones.
    if (!authorized(rec)) return error(401, "Unauthorized");
    if (later) {
      std::lock_guard lock(delayed_mu_);
      // fn and rec are copied because the thread outlives this call. A wait that ends through
      // stopping_ skips the work; otherwise the lock is dropped so a running fn does not hold up
      // other delayed requests.
      delayed_.emplace_back([this, fn, rec, delay = later->second] {
        std::unique_lock wait(delayed_mu_);
        if (delayed_cv_.wait_for(wait, std::chrono::duration<double>(delay), [this] { return stopping_; })) return;
        wait.unlock();
        fn(rec);
      });
      return later->first;
    }
    Reply r = fn(rec);
    return commit_reply ? *commit_reply : r;
  });
}

std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string path_part(const std::string& path, size_t i) {
  auto parts = path_parts(path);
  return i < parts.size() ? parts[i] : "";
}

}  // namespace tovrane::testkit
