/*
 * Runs an ordered script of file operations in a child process that watches a data folder while
 * that folder is renamed away. Each step is a named predicate that relies on the moves made by
 * earlier steps, so the order of the list is part of the test. The child reports the first failing
 * step through its exit status, and the parent turns that number back into the step's text.
 */
#include "shared/held_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/temp_dir.h"
#include "shared/file_lock.h"
#include "shared/request_file.h"
#include "shared/tovrane_utils.h"

namespace tovrane::shared {
namespace {

namespace fs = std::filesystem;

// The data folder root/a/data is held (watched) by a child process, which then meets it moved
// away (and a folder put at its path): a lock taken, a sub-folder made or a state file written
// lands in the folder it holds, or fails; nothing makes the data folder, or one above it, again.
TEST(HeldFolder, NothingIsMadeAgainAtTheMovedFoldersPath) {
  testkit::TempDir root;
  const fs::path a = root / "a", data = a / "data", old = a / "data.old";
  fs::create_directories(data);
  struct Step {
    std::string what;
    std::function<bool()> holds;
  };
  // Only exceptions derived from std::exception count as a refusal; returning false means that the
  // call went through.
  const auto throws = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception&) {
      return true;
    }
    return false;
  };
  const std::vector<Step> steps = {
      {"a state file in a new sub-folder is written while the folder is in place",
       [&] {
         write_text_atomic(data / "state" / "a.json", "{}");
         return read_text_file(data / "state" / "a.json") == "{}";
       }},
      {"the folder is moved away", [&] { return ::rename(data.c_str(), old.c_str()) == 0; }},
      {"a lock taken now is the held folder's, and the folder is not made again",
       [&] {
         // Both sides are checked while the lock is held: the file must appear under the folder's
         // new name, and the old path must stay absent.
         FileLock lock(data / ".orders.lock");
         return fs::exists(old / ".orders.lock") && !fs::exists(data);
       }},
      {"a sub-folder made now is made in the held folder",
       [&] {
         make_folders(data / "pending_sync_inbox");
         return fs::is_directory(old / "pending_sync_inbox") && !fs::exists(data);
       }},
      {"a request for the worker is refused, and its folder is not made again at the path",
       [&] {
         // The throw alone is not enough, since a call could recreate the folder first and fail
         // afterwards; hence the second condition.
         return throws([&] {
                  update_request_file(data / "retry_request.json", [](nlohmann::json& r) { r = {{"all", true}}; });
                }) &&
                !fs::exists(data);
       }},
      {"a folder is put at the path", [&] { return fs::create_directory(data); }},
      {"a lock taken now is not in the folder put at the path",
       [&] {
         FileLock lock(data / ".shipping.lock");
         return fs::exists(old / ".shipping.lock") && !fs::exists(data / ".shipping.lock");
       }},
      {"a state file is refused", [&] { return throws([&] { write_text_atomic(data / "b.json", "{}"); }); }},
      {"the folder above is moved away too", [&] { return ::rename(a.c_str(), (root / "a.moved").c_str()) == 0; }},
      {"a folder beside the data folder is not made: it would make the folder above it again",
       [&] {
         // This overload reports failure by its return value, so the step needs no throws wrapper.
         std::error_code ec;
         return !make_folders(a / "elsewhere", ec) && !fs::exists(a);
       }},
      {"a lock beside it is refused alike",
       [&] { return throws([&] { FileLock lock(a / ".beside.lock"); }) && !fs::exists(a); }},
      {"folders elsewhere are made as before",
       [&] {
         make_folders(root / "other" / "deep");
         return fs::is_directory(root / "other" / "deep");
       }},
  };
  // One held folder per process: the child holds it, the test's own process never does.
  const pid_t child = ::fork();
  // The steps are built before the fork, so the child has its own copy to run and the parent keeps
  // the texts for its message.
  if (child == 0) {
    watch_held_folder(
        data, -1, [](const std::string&) {}, 3600);
    // Stops at the first failure, because later steps would start from a state that was never
    // reached.
    for (size_t i = 0; i < steps.size(); ++i) {
      bool ok = false;
      // An unexpected exception leaves ok false and is reported as a failure of this step.
      try {
        ok = steps[i].holds();
      } catch (const std::exception&) {
      }
      // Zero is kept for success, so the status is the index plus one: if the second step fails,
      // index 1 exits with 2 and the parent reads steps[1].
      if (!ok) ::_exit(static_cast<int>(i) + 1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to decode, so the test stops here.
  ASSERT_TRUE(WIFEXITED(status));
  const int failed = WEXITSTATUS(status);
  EXPECT_EQ(failed, 0) << "fails at: "
                       << (failed > 0 && failed <= static_cast<int>(steps.size()) ? steps[failed - 1].what : "?");
}

}  // namespace
}  // namespace tovrane::shared
