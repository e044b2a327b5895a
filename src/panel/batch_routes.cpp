/*
 * Answers the batch engine's and the catalogue's routes and starts the child processes that drop
 * artwork. Each batch route first calls prepare, which gets the processor for the scope's state
 * file and gives it a loader whose function ends in run_artwork_in_child. That function stages the
 * files, runs a child through run_catalog_child and turns its outcome file into product counts. A
 * catalogue run stages nothing: it checks, scans and claims the folder, then leaves the child to a
 * detached thread that releases the claim. A failed artwork travels as an exception, a refused
 * request as a status and text.
 */
#include "panel/batch_routes.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "batch/auto_catalog.h"
#include "batch/batch_api.h"
#include "panel/route_groups.h"
#include "panel/worker_control.h"
#include "shared/held_folder.h"
#include "shared/http_guard.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "web/app_log.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "worker/worker_master.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace tovrane::panel {

using namespace tovrane::web;

namespace {

// Guards the override below. Both are statics inside functions, so they are built at first use,
// whatever order the statics of other source files are initialised in.
std::mutex& child_program_mu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference, so a caller must hold child_program_mu for as long as it reads or writes
// through it.
std::optional<std::string>& child_program_override() {
  static std::optional<std::string> p;
  return p;
}

std::string drop_child_program() {
  {
    std::lock_guard lk(child_program_mu());
    // The string is copied while the lock is held, so a concurrent set_drop_child_program cannot
    // change it under the caller.
    if (child_program_override()) return *child_program_override();
  }
  std::error_code ec;
  // The link names the running binary itself, so neither PATH nor the working directory plays a
  // part.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find this program's executable: " + ec.message());
  return p.string();
}

// The account's worker environment, as the drop worker gets it: its settings as worker
// variables over the host environment without the web process's own secrets.
std::map<std::string, std::string> drop_child_environment(const AccountScope& scope) {
  auto ws = WorkerScope::of(scope);
  json settings = load_config(scope);
  if (!settings.is_object()) settings = json::object();
  WorkerEnv wenv = config_to_env(settings);
  // The folder variables are set after config_to_env, so they replace whatever the settings gave
  // under the same names.
  wenv["TOVRANE_DATA_DIR"] = ws.base_dir.string();
  wenv["TOVRANE_INCOMING_DIR"] = ws.incoming_dir.string();
  wenv["TOVRANE_ARCHIVE_DIR"] = ws.archive_dir.string();
  wenv["TOVRANE_BATCH_HOLD_DIR"] = ws.batch_hold_dir.string();
  if (scope.has_account()) {
    if (auto dir = worker_controller(scope).refresh_snapshot()) wenv["TOVRANE_TEMPLATES_DIR"] = dir->string();
  }
  // run_catalog_child makes this folder the child's working directory, and a failed chdir ends the
  // child with 127, so it has to exist before the fork.
  shared::make_folders(ws.base_dir);
  return build_worker_environment(shared::environment_map(), wenv, shared::http::hosted_role());
}

// What a finished child leaves its caller: both kinds of run treat a status other than 0 as a
// failure and give last_error as the reason.
struct ChildOutcome {
  int exit_status = -1;
  std::string last_error;  // the last "ERROR" line, else the last line
};

// Runs `<program> --worker --catalog <folder>` without a shell and waits for it. The child
// dies with the thread that started it (the web process ending), never outliving it.
ChildOutcome run_catalog_child(const AccountScope& scope, const fs::path& folder,
                               const std::optional<fs::path>& result_file = std::nullopt) {
  // The folder is an argument of its own, so spaces or quotes in its name reach the child
  // unchanged.
  std::vector<std::string> argv{drop_child_program(), "--worker", "--catalog", folder.string()};
  auto env = drop_child_environment(scope);
  // A value inherited from the host or the settings is removed first, so the child sees this
  // variable only when the caller passed a result file.
  env.erase(worker::kCatalogResultEnv);
  if (result_file) env[worker::kCatalogResultEnv] = result_file->string();
  auto cwd = WorkerScope::of(scope).base_dir;
  // Strings and pointer arrays are built before the fork, because allocating memory in the child
  // of a threaded process can wait forever on a lock another thread held. The pointers aim into
  // env_strings and argv, so neither may change before execve.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a write end
  // leaked there would keep the read loop below from reaching its end.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create pipe: ") + std::strerror(errno));
  // Taken before the fork, so the child can tell whether its parent is still the same process.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("cannot start the drop process: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after prctl. One that died before it has already
    // been replaced as parent, so the ids differ and the child quits here.
    if (::getppid() != parent) ::_exit(127);
    // A child that reads its standard input gets end of file at once instead of taking the web
    // process's input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close_range(3, ~0U, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // The signal mask survives execve, so without this the child would start with whatever signals
    // the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now. With it open the read loop would never
  // end, since a pipe reports end of file only after its last writer is gone.
  ChildOutcome out;
  std::string pending, last_line;
  char buf[4096];
  // Remembers the last line that is not blank, and apart from it the text behind "ERROR"; a later
  // error line replaces an earlier one.
  auto take_line = [&](std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (shared::text::trim(line).empty()) return;
    last_line = shared::text::trim(line);
    auto at = line.find("ERROR");
    if (at != std::string::npos) {
      // "12:00 ERROR: no space left" yields "no space left": the five letters, then the colon or
      // dash, then the blanks are cut. A line ending in a bare "ERROR" is kept whole.
      auto text = shared::text::trim(line.substr(at + 5));
      if (!text.empty() && (text[0] == ':' || text[0] == '-')) text = shared::text::trim(text.substr(1));
      out.last_error = text.empty() ? last_line : text;
    }
  };
  // The output is drained to its end before waitpid. Waiting first could hang both sides, because
  // a child blocked on a full pipe never exits.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read can end in the middle of a line: "ERR" and then "OR: x" are joined in pending and
    // handed on once the newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      take_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // A child that dies in mid-line leaves text without a newline, and that is often the reason
  // itself.
  if (!pending.empty()) take_line(pending);
  ::close(fds[0]);
  int status = 0;
  // A signal may interrupt the wait, so it is repeated; the child stays a zombie until it has been
  // collected here.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a child killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // Without an error line the last line has to serve; the text stays empty when the child printed
  // nothing.
  if (out.last_error.empty()) out.last_error = last_line;
  return out;
}

// Moves a file, across file systems too.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // The source is removed only after the copy has succeeded. copy_file throws on failure, and also
  // when the target exists, which leaves the source where it was.
  fs::copy_file(from, to, fs::copy_options::none);
  fs::remove(from);
}

std::string stable_hex(const std::string& text) {
  // FNV-1a: a stable name for an artwork's staging folder across restarts.
  unsigned long long h = 1469598103934665603ULL;
  // Bytes are taken as unsigned: a negative char would be sign-extended, change the upper bits of
  // h and give another folder name.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Sixteen hexadecimal digits for 64 bits, plus the closing zero byte.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", h);
  return out;
}

// The product counts of a finished drop child's outcome file. A run that wrote none, or whose
// drop made no product (outside a dry run, and not a drop finished after a restart whose
// products may already exist), is a failure.
batch::ProcessCounts item_counts(const json& result) {
  if (!result.is_object()) throw std::runtime_error("the drop process reported no outcome");
  // A count that is missing, not an integer or negative is taken as 0, so a -2 cannot cancel out
  // another provider's 2 in the sum below.
  auto count = [&](const char* key) {
    auto it = result.find(key);
    return it != result.end() && it->is_number_integer() ? std::max(0LL, it->get<long long>()) : 0LL;
  };
  batch::ProcessCounts counts{count("gelato_count"), count("printful_count"), count("printify_count")};
  const bool dry_run = result.value("dry_run", false);
  if (counts.gelato_count + counts.printful_count + counts.printify_count == 0 && !dry_run && count("recovered") == 0)
    throw std::runtime_error("no product was created");
  return counts;
}

// Compares text only, so both paths must be resolved beforehand. With the root "/data/a1",
// "/data/a1/x" is inside but "/data/a10" is not, because the character after the root must be a
// slash.
bool is_within(const fs::path& child, const fs::path& root) {
  auto c = child.string(), r = root.string();
  return c == r || (c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/');
}

// Writes the route's record, or the refusal of a request error.
void answer(Response& res, const std::function<ordered_json()>& route) {
  // Only BatchRequestError becomes an answer here; other exceptions go on to the caller.
  try {
    res.json_ordered(route());
  } catch (const batch::BatchRequestError& e) {
    res.error(e.what(), e.status);
  }
}

}  // namespace

// Passing nullopt goes back to this program's own executable.
void set_drop_child_program(std::optional<std::string> program) {
  std::lock_guard lk(child_program_mu());
  child_program_override() = std::move(program);
}

fs::path batch_state_path(const AccountScope& scope) {
  return scope.state_file(shared::get_app_dir() / batch::BATCH_PROCESSOR_STATE_FILE);
}

// The order of the checks differs by scope. For a path that does not exist, the desktop gets 400,
// while an account gets 403 if the path lies outside its folders and 400 if it lies inside them.
std::optional<FolderRefusal> check_run_folder(const AccountScope& scope, const std::string& folder) {
  std::error_code ec;
  const FolderRefusal invalid{400, "Invalid folder: " + worker::py_repr(folder)};
  const FolderRefusal outside{403, "Folder must be within the Tovrane directory"};
  auto data = shared::get_app_dir();
  std::vector<fs::path> roots;
  if (scope.has_account()) {
    roots = {scope.scoped_dir(data), scope.incoming_dir()};
  } else {
    roots = {data};
  }
  auto inside = [&](const fs::path& path) {
    for (const auto& root : roots) {
      // The roots are resolved like the folder, so a data directory that is itself reached through
      // a link still matches.
      auto r = fs::weakly_canonical(root, ec);
      if (!ec && is_within(path, r)) return true;
    }
    return false;
  };
  if (folder.empty()) return invalid;
  // An account is told only that a folder is not its own, whether or not it exists, so the
  // answer says nothing about other accounts' folders.
  if (scope.has_account()) {
    // weakly_canonical accepts a path whose last parts do not exist, where canonical would fail
    // and so reveal what exists.
    auto resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec || !inside(resolved)) return outside;
  }
  if (!fs::is_directory(folder, ec)) return invalid;
  // Here the folder is known to exist and its links are resolved, so a link inside the tree that
  // leads elsewhere is judged by its target.
  auto real = fs::canonical(folder, ec);
  if (ec) return invalid;
  if (!inside(real)) return outside;
  return std::nullopt;
}

batch::ProcessCounts run_artwork_in_child(const AccountScope& scope, const std::string& tif_path,
                                          const std::string& meta_path) {
  // The name depends on the artwork's path alone, so another try at the same artwork finds the
  // same folder and whatever was left in it.
  auto staging = WorkerScope::of(scope).base_dir / "batch_runs" / stable_hex(tif_path);
  std::error_code ec;
  // Must be asked before make_folders creates the folder. If it was already there, a source
  // missing from its old place is no error, since an earlier run may have moved it here.
  bool resumed = fs::is_directory(staging, ec);
  shared::make_folders(staging);
  std::vector<fs::path> sources{tif_path};
  // Equal paths are listed once; a second move would find the file gone and report it as missing.
  if (meta_path != tif_path) sources.push_back(meta_path);
  for (const auto& src : sources) {
    if (fs::exists(src, ec)) {
      move_file(src, staging / src.filename());
    } else if (!resumed) {
      fs::remove(staging, ec);
      throw std::runtime_error("Artwork file not found: " + src.string());
    }
  }
  // The child's outcome file sits beside the staging folder, never inside it (the scan
  // would see it).
  fs::path result_file = staging;
  result_file += ".result.json";
  // An outcome left by an interrupted run must not be read as the outcome of this one.
  fs::remove(result_file, ec);
  // A resumed item whose drop was interrupted: the child recovers it from the drop journal
  // (runs it again, or completes it without re-creating products) before its scan.
  auto outcome = run_catalog_child(scope, staging, result_file);
  json result = shared::read_json(result_file, json());
  fs::remove(result_file, ec);
  // Whatever the drop did not take stays the artist's: back where it came from.
  for (const auto& src : sources) {
    auto left = staging / src.filename();
    // A file is moved back only if nothing has appeared at its old path in the meantime, so a
    // newer file there is not replaced.
    if (fs::exists(left, ec) && !fs::exists(src, ec)) {
      // A failed move is logged and not thrown, so it cannot hide the result of the drop.
      try {
        move_file(left, src);
      } catch (const std::exception& e) {
        logger()->error("[batch] Could not move {} back to {}: {}", left.string(), src.string(), e.what());
      }
    }
  }
  // A folder that still holds files stays, and the next run of this artwork counts as resumed.
  if (fs::is_empty(staging, ec)) fs::remove(staging, ec);
  // Thrown only now, so that files the child left have been moved back after a failed drop too.
  if (outcome.exit_status != 0) {
    std::string why = outcome.last_error.empty()
                          ? "drop process exited with status " + std::to_string(outcome.exit_status)
                          : outcome.last_error;
    throw std::runtime_error(why);
  }
  return item_counts(result);
}

void register_batch_routes(Router& router) {
  module_flags().batch_processor = true;
  auto prepare = [](const AccountScope& scope) -> batch::BatchProcessor& {
    auto& bp = batch::get_processor(batch_state_path(scope));
    // Both lambdas hold their own copy of the scope, because the processor can call them after the
    // request that brought it has ended.
    bp.set_process_fn_loader([scope]() -> batch::BatchProcessFn {
      return
          [scope](const std::string& tif, const std::string& meta) { return run_artwork_in_child(scope, tif, meta); };
    });
    return bp;
  };
  router.get("/api/batch/processor/status", [prepare](Request& req, Response& res) {
    prepare(req.scope());
    answer(res, [&] { return batch::route_batch_status(batch_state_path(req.scope())); });
  });
  router.post("/api/batch/processor/load", csrf_protect([prepare](Request& req, Response& res) {
                prepare(req.scope());
                json body = req.json_object();
                // An account loads only folders of its own tree.
                if (req.scope().has_account() && body.contains("folder") && body["folder"].is_string()) {
                  auto folder = shared::text::trim(body["folder"].get<std::string>());
                  if (!folder.empty()) {
                    if (auto refusal = check_run_folder(req.scope(), folder)) {
                      res.error(refusal->error, refusal->status);
                      return;
                    }
                  }
                }
                answer(res, [&] { return batch::route_batch_load(body, batch_state_path(req.scope())); });
              }));
  router.post("/api/batch/processor/start", csrf_protect([prepare](Request& req, Response& res) {
                auto& bp = prepare(req.scope());
                json body = req.json_object();
                // Start accepts a folder in its own body, so the check made by load has to be made
                // here again.
                if (req.scope().has_account() && body.contains("folder") && body["folder"].is_string()) {
                  auto folder = shared::text::trim(body["folder"].get<std::string>());
                  if (!folder.empty()) {
                    if (auto refusal = check_run_folder(req.scope(), folder)) {
                      res.error(refusal->error, refusal->status);
                      return;
                    }
                  }
                }
                // Must follow prepare, which sets the loader that supplies the function.
                bp.ensure_process_fn();
                answer(res, [&] { return batch::route_batch_start(body, batch_state_path(req.scope())); });
              }));
  router.post("/api/batch/processor/pause", csrf_protect([prepare](Request& req, Response& res) {
                prepare(req.scope());
                answer(res, [&] { return batch::route_batch_pause(batch_state_path(req.scope())); });
              }));
  router.post("/api/batch/processor/cancel", csrf_protect([prepare](Request& req, Response& res) {
                prepare(req.scope());
                answer(res, [&] { return batch::route_batch_cancel(batch_state_path(req.scope())); });
              }));
  router.get("/api/batch/processor/report", [prepare](Request& req, Response& res) {
    auto& bp = prepare(req.scope());
    // The CSV export is a download for the browser: the file never has to exist on the server
    // (in the hosted role a server path would mean nothing to the artist).
    if (req.query("csv") == "1") {
      res.bytes(bp.get_report().to_csv_text(), "text/csv; charset=utf-8")
          .header("Content-Disposition", std::string("attachment; filename=\"") + batch::BATCH_REPORT_CSV + "\"")
          .header("Cache-Control", "no-store");
      return;
    }
    answer(res, [&] { return batch::route_batch_report("", batch_state_path(req.scope())); });
  });
}

void register_catalog_routes(Router& router) {
  router.post("/api/catalog/scan", csrf_protect([](Request& req, Response& res) {
                json body = req.json_object();
                // A folder that is missing or not text becomes "", which check_run_folder refuses
                // with 400.
                std::string folder =
                    body.contains("folder") && body["folder"].is_string() ? body["folder"].get<std::string>() : "";
                if (auto refusal = check_run_folder(req.scope(), folder)) {
                  res.error(refusal->error, refusal->status);
                  return;
                }
                try {
                  res.json_ordered({{"ok", true}, {"result", batch::scan_catalog(folder).to_dict()}});
                } catch (const std::exception& e) {
                  res.error(clean_error(e.what()), 500);
                }
              }));
  // Answers before the artworks are dropped: the client learns what was found and queued, while a
  // later failure of the child appears only in the log.
  router.post(
      "/api/catalog/run", csrf_protect([](Request& req, Response& res) {
        json body = req.json_object();
        std::string folder =
            body.contains("folder") && body["folder"].is_string() ? body["folder"].get<std::string>() : "";
        if (auto refusal = check_run_folder(req.scope(), folder)) {
          res.error(refusal->error, refusal->status);
          return;
        }
        batch::CatalogScanResult result;
        try {
          result = batch::scan_catalog(folder);
        } catch (const std::exception& e) {
          res.error(std::string("Scan failed: ") + e.what(), 500);
          return;
        }
        // Answered before the claim, so an empty folder is never marked as busy.
        if (result.items.empty()) {
          res.json_ordered({{"ok", true},
                            {"queued", 0},
                            {"result", result.to_dict()},
                            {"message", "No artwork files found - nothing queued."}});
          return;
        }
        // Claimed on the request's thread, so a second request for the same folder gets 409 at
        // once, until the thread below has released it.
        if (!batch::claim_run_folder(folder)) {
          res.error(batch::FOLDER_BUSY_ERROR, 409);
          return;
        }
        AccountScope scope = req.scope();
        // The thread outlives the request, so it takes copies of the scope and the folder, never
        // references.
        std::thread([scope, folder] {
          pthread_setname_np(pthread_self(), "catalog_run");
          // An exception leaving a thread's function would end the whole program; caught here, it
          // also lets control reach the release below.
          try {
            auto outcome = run_catalog_child(scope, folder);
            if (outcome.exit_status != 0)
              logger()->error("Catalog run: process_image failed for {}: {}", folder, outcome.last_error);
          } catch (const std::exception& e) {
            logger()->error("Catalog run: process_image failed for {}: {}", folder, e.what());
          }
          batch::release_run_folder(folder);
        }).detach();
        res.json_ordered({{"ok", true},
                          {"queued", result.total_found},
                          {"result", result.to_dict()},
                          {"message", "Queued " + std::to_string(result.total_found) + " artworks for processing."}});
      }));
}

}  // namespace tovrane::panel
