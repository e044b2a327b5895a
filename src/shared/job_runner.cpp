/*
 * Runs each job on a detached thread and keeps its latest state in a map under one mutex.
 * start_or_join marks the entry as running before the thread starts; the body reports through a
 * Reporter, and the thread then stores the outcome and wakes the waiters. Readers get copies of
 * the state.
 */
#include "shared/job_runner.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "shared/clock.h"

namespace tovrane::shared {

using json = nlohmann::json;

json JobState::to_json() const {
  json j = {{"running", running}, {"done", done}, {"total", total}, {"label", label}};
  // A job that never ran has no "ok" at all, which tells it apart from one that failed with "ok"
  // false.
  if (known && !running) {
    j["ok"] = ok;
    if (ok)
      j["result"] = result;
    else
      j["error"] = error;
  }
  return j;
}

struct JobRunner::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, JobState> jobs;  // "kind\naccount"

  // The newline keeps pairs such as "ab", "c" and "a", "bc" apart.
  static std::string key(const std::string& kind, const std::string& account) { return kind + "\n" + account; }
};

namespace {

class Reporter : public JobProgress {
 public:
  Reporter(std::shared_ptr<JobRunner::Impl> impl, std::string key) : impl_(std::move(impl)), key_(std::move(key)) {}
  void report(long long done, long long total, const std::string& label) override;

 private:
  // Shared ownership keeps the map alive for a job that outlasts its JobRunner.
  std::shared_ptr<JobRunner::Impl> impl_;
  std::string key_;
};

}  // namespace

void Reporter::report(long long done, long long total, const std::string& label) {
  std::lock_guard lock(impl_->mu);
  auto& st = impl_->jobs[key_];
  st.done = done;
  st.total = total;
  st.label = label;
}

JobRunner::JobRunner() : impl_(std::make_shared<Impl>()) {}
JobRunner::~JobRunner() = default;

bool JobRunner::start_or_join(const std::string& kind, const std::string& account, Body body) {
  const std::string key = Impl::key(kind, account);
  {
    std::lock_guard lock(impl_->mu);
    auto& st = impl_->jobs[key];
    // Check and marking happen under one lock, so two simultaneous callers cannot both start the
    // job.
    if (st.running) return false;
    st = JobState{};
    st.known = true;
    st.running = true;
    st.started_at = epoch_now();
  }
  std::thread([impl = impl_, key, body = std::move(body)] {
    // Lives on this thread's stack, so a body must not keep the JobProgress reference after it
    // returns. The body runs without the lock, which report() takes itself.
    Reporter reporter(impl, key);
    json result;
    std::string error;
    bool ok = false;
    try {
      result = body(reporter);
      ok = true;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      // An exception leaving a thread function would end the process, so other thrown types are
      // caught too.
      error = "unknown error";
    }
    {
      std::lock_guard lock(impl->mu);
      auto& st = impl->jobs[key];
      st.running = false;
      st.ok = ok;
      st.result = ok ? std::move(result) : json();
      st.error = error;
      st.finished_at = epoch_now();
    }
    // All jobs share one condition variable, so every waiter is woken and checks its own key.
    impl->cv.notify_all();
  }).detach();
  return true;
}

JobState JobRunner::wait(const std::string& kind, const std::string& account, std::chrono::milliseconds bound) {
  const std::string key = Impl::key(kind, account);
  std::unique_lock lock(impl_->mu);
  // An unknown job returns at once with `known` false; after a timeout the copy still says
  // `running`.
  impl_->cv.wait_for(lock, bound, [&] {
    auto it = impl_->jobs.find(key);
    return it == impl_->jobs.end() || !it->second.running;
  });
  auto it = impl_->jobs.find(key);
  return it == impl_->jobs.end() ? JobState{} : it->second;
}

JobState JobRunner::state(const std::string& kind, const std::string& account) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(Impl::key(kind, account));
  return it == impl_->jobs.end() ? JobState{} : it->second;
}

bool JobRunner::running(const std::string& kind, const std::string& account) const {
  return state(kind, account).running;
}

JobRunner& job_runner() {
  static JobRunner* runner = new JobRunner();  // never destroyed: detached jobs may outlive main
  return *runner;
}

}  // namespace tovrane::shared
