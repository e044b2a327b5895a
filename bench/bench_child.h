#pragma once
// The benchmarks measure memory and time in a fresh child process of their own program (a
// child's peak resident size is its own, not the parent's); this runs one and waits for it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct ChildResult {
  int status = -1;      // exit status; -1 when it did not start or ended on a signal
  double seconds = 0;   // wall time from spawn to exit
  double peak_mb = 0;   // peak resident size
  double cpu_seconds = 0;  // user and system time
};

// Runs `self` with the arguments, the environment and `extra_env` ("NAME=value") on top; with
// `stderr_file`, the child's standard error goes to that file (replaced) instead of the parent's.
inline ChildResult spawn_child(const std::string& self, const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env, const std::string& stderr_file = "") {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {self};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildResult r;
  auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_mb = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return r;
}

}  // namespace bench
