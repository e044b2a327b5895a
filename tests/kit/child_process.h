#pragma once
// Starts the real tovrane program (or another program) as a child for integration
// tests, with its output captured to files.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::testkit {

class ChildProcess {
 public:
  // env entries replace or add to this process's environment; an empty value removes the name.
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string program = TOVRANE_BINARY);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; the exit status (or 128+signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the captured output (stdout + stderr) contains text.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_, out_path_, err_path_;
};

// Runs a program to its end and returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run_tovrane(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Forks a child that calls `step(0)`, `step(1)`, ... for ever, reporting after each call the line
// it returns (without its newline); kills it with SIGKILL once `lines` have been reported, while it
// is most likely inside its next call, and returns every line it reported, one per line. Empty
// when the child could not be started or stopped reporting early.
std::string report_then_kill(const std::function<std::string(int)>& step, size_t lines);

}  // namespace tovrane::testkit
