/*
 * Runs the program under test as a real process and collects its exit status and output. A
 * ChildProcess sends the child's stdout and stderr to files in a private temporary directory,
 * which the waiting methods poll and the destructor deletes. Both waiting methods and signal() go
 * through running(), which also reaps the child and records its status. A separate helper forks
 * the test itself to see what survives a sudden kill.
 */
#include "kit/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovrane::testkit {
namespace {
// A file that can't be opened reads as an empty string, so output can be asked for at any time.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env, std::string program) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovrane-child-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
  // zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  out_path_ = dir_ / "stdout";
  err_path_ = dir_ / "stderr";

  std::map<std::string, std::string> full;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The child inherits the test's environment with these entries laid over it. An empty value
  // removes the variable instead of setting it to nothing.
  for (const auto& [k, v] : env) {
    if (v.empty())
      full.erase(k);
    else
      full[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : full) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp, like argv below, points into the strings, so neither string vector may change until the
  // spawn has returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error code directly, so the result is compared with zero rather than
  // -1.
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Waits after the kill so that the child is reaped and no longer writing when its directory is
    // removed.
    wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  // The error_code overload is used because an exception must not leave a destructor.
  std::filesystem::remove_all(dir_, ec);
}

bool ChildProcess::running() {
  // Once the status is known the child has been reaped and its pid may belong to another process,
  // so it must not be waited for again.
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // The deadline is looked at only while the child still runs, so a child that has ended yields
    // its status even if time is up. On a timeout it is left running.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
    // The child may have written the text between the check above and its exit. Its output is
    // complete now, so one last look settles the answer without waiting for the deadline.
    if (!running()) return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ChildProcess::out() const { return slurp(out_path_); }
std::string ChildProcess::err() const { return slurp(err_path_); }

RunResult run_tovrane(std::vector<std::string> args, std::map<std::string, std::string> env,
                      std::chrono::milliseconds timeout) {
  ChildProcess p(std::move(args), std::move(env));
  RunResult r;
  auto st = p.wait(timeout);
  // -1 stands for a timeout, in which case p's destructor kills the child. The output is copied
  // before that, because the destructor also deletes the files.
  r.status = st ? *st : -1;
  r.out = p.out();
  r.err = p.err();
  return r;
}

// Runs step(0), step(1) and so on in a forked copy of the test, one line per result, and kills the
// copy once enough lines have arrived. An empty string means that it could not start or ended too
// soon.
std::string report_then_kill(const std::function<std::string(int)>& step, size_t lines) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (child == 0) {
    close(fds[0]);
    for (int i = 0;; ++i) {
      const auto line = step(i) + "\n";
      // _exit skips the exit handlers and stream flushing that the copy inherited from the test
      // process.
      if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    }
  }
  // While the parent held its own write end, read would never report the end of the pipe, and the
  // draining loop below would hang.
  close(fds[1]);
  std::string reported;
  char buf[256];
  ssize_t n = 0;
  while (static_cast<size_t>(std::count(reported.begin(), reported.end(), '\n')) < lines &&
         (n = read(fds[0], buf, sizeof buf)) > 0)
    reported.append(buf, static_cast<size_t>(n));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Decided before draining, which picks up lines written ahead of the kill. The result can thus
  // hold more than asked: with lines at 2 and five already in the pipe, all five are returned.
  const bool early = static_cast<size_t>(std::count(reported.begin(), reported.end(), '\n')) < lines;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return early ? std::string() : reported;
}

}  // namespace tovrane::testkit
