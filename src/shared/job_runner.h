#pragma once
// Background jobs of the web process: at most one job per kind and account runs at a time;
// a second start joins the running one. A job reports progress as done/total/label, and its
// outcome (a JSON result or an error text) stays readable until the next run of that kind
// and account starts. Routes start or join a job, wait a short bound, then answer with the
// job's state.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrane::shared {

// Handed to a job body to report how far it is.
class JobProgress {
 public:
  virtual ~JobProgress() = default;
  virtual void report(long long done, long long total, const std::string& label) = 0;
};

struct JobState {
  bool known = false;    // a job of this kind and account ran or runs in this process
  bool running = false;  // still running
  bool ok = false;       // finished without an error
  long long done = 0, total = 0;
  std::string label;
  nlohmann::json result;                   // the body's return value once finished ok (null otherwise)
  std::string error;                       // the failure's text when the body threw
  double started_at = 0, finished_at = 0;  // epoch seconds (0 = not yet)

  // {"running", "done", "total", "label"} plus "ok"/"error"/"result" once finished.
  nlohmann::json to_json() const;
};

class JobRunner {
 public:
  using Body = std::function<nlohmann::json(JobProgress&)>;

  // Starts the body on its own thread unless a job of this kind and account runs already.
  // Returns true when this call started it, false when it joined the running one.
  bool start_or_join(const std::string& kind, const std::string& account, Body body);
  // The job's state after waiting at most `bound` for it to finish.
  JobState wait(const std::string& kind, const std::string& account, std::chrono::milliseconds bound);
  JobState state(const std::string& kind, const std::string& account) const;
  // True while a job of this kind and account runs.
  bool running(const std::string& kind, const std::string& account) const;

  JobRunner();
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  struct Impl;  // shared with the running jobs' threads

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's runner.
JobRunner& job_runner();

}  // namespace tovrane::shared
