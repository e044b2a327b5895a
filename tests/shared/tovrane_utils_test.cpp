// Data directory, JSON state files and the admin-key check.
#include "shared/tovrane_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/temp_dir.h"

namespace u = tovrane::shared;
using tovrane::testkit::TempDir;

namespace {

// Sets an environment variable for the length of a scope and puts the former state back. A null
// value removes the variable, while "" sets it to empty, and the tests rely on that difference.
// Guards on the same name must end in reverse order, which nested scopes ensure.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may no longer hold the old value once
    // setenv has run.
    if (const char* p = std::getenv(name)) old_ = p;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDir, EnvironmentFolderIsCreatedAndEmptyCountsAsUnset) {
  TempDir dir;
  {
    // Neither a nor b exists yet, so the parent folders have to be created too.
    EnvGuard g("TOVRANE_DATA_DIR", (dir.path() / "a/b").c_str());
    EXPECT_EQ(u::get_app_dir(), dir.path() / "a/b");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b"));
  }
  {
    EnvGuard g("TOVRANE_DATA_DIR", "");
    // Fixed to "0" so that a value from the surrounding environment cannot choose the packaged
    // branch.
    EnvGuard p("TOVRANE_PACKAGED", "0");
    EXPECT_EQ(u::get_app_dir(), u::executable_dir());
  }
}

TEST(AppDir, PackagedBuildUsesAppdataElseHome) {
  TempDir dir;
  EnvGuard g("TOVRANE_DATA_DIR", "");
  EnvGuard p("TOVRANE_PACKAGED", "1");
  EnvGuard h("HOME", dir.path().c_str());
  {
    EnvGuard a("APPDATA", (dir.path() / "roaming").c_str());
    EXPECT_EQ(u::get_app_dir(), dir.path() / "roaming" / "Tovrane");
  }
  {
    // With APPDATA removed the home folder takes its place, and the Tovrane folder is placed
    // directly under it.
    EnvGuard a("APPDATA", nullptr);
    EXPECT_EQ(u::get_app_dir(), dir.path() / "Tovrane");
  }
}

TEST(ReadJson, DefaultsAndLiterals) {
  TempDir dir;
  EXPECT_EQ(u::read_json(dir / "missing.json"), u::json::object());
  EXPECT_EQ(u::read_json(dir / "missing.json", u::json::array()), u::json::array());
  // A file holding the literal null was read successfully, so it gives null and not the default.
  // The default is for missing or malformed files.
  EXPECT_TRUE(u::read_json(dir.write("null.json", "null")).is_null());
  EXPECT_EQ(u::read_json(dir.write("bad.json", "{oops"), u::json{{"d", 1}}), (u::json{{"d", 1}}));
  EXPECT_EQ(u::read_json(dir.write("ok.json", R"({"a":[1,2]})"))["a"][1], 2);
}

// Unlike read_json, which just returns the default, this reader renames a file it cannot parse, so
// the next write of the state cannot destroy the old content.
TEST(ReadJsonState, CorruptFileIsKeptAsideNotLost) {
  TempDir dir;
  dir.write("pending_sync.json", "[{\"title\": \"Half");
  auto v = u::read_json_state(dir / "pending_sync.json", u::json::array());
  EXPECT_EQ(v, u::json::array());
  EXPECT_FALSE(std::filesystem::exists(dir / "pending_sync.json"));
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("pending_sync.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(dir.read(e.path().filename().string()), "[{\"title\": \"Half");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(WriteJsonAtomic, WritesIndentedCreatesFoldersAndLeavesNoTemporaries) {
  TempDir dir;
  auto target = dir / "deep/state.json";
  u::write_json_atomic(target, u::json{{"b", 1}, {"a", {1, 2}}});
  EXPECT_EQ(u::read_json(target)["b"], 1);
  EXPECT_NE(dir.read("deep/state.json").find("\n  \"a\""), std::string::npos);
  u::ordered_json o;
  // The ordered type keeps the order of insertion, so "z" must come before "a" in the file; plain
  // json would sort the keys.
  o["z"] = 1;
  o["a"] = 2;
  u::write_json_atomic(target, o);
  EXPECT_LT(dir.read("deep/state.json").find("\"z\""), dir.read("deep/state.json").find("\"a\""));
  for (auto& e : std::filesystem::directory_iterator(dir / "deep")) EXPECT_EQ(e.path().filename(), "state.json");
}

TEST(WriteJsonAtomic, FailureKeepsThePreviousFileAndThrows) {
  TempDir dir;
  auto target = dir / "s.json";
  u::write_json_atomic(target, u::json{{"v", 1}});
  // A folder in the way of the rename target makes the replace fail.
  auto blocked = dir / "blocked.json";
  // The child makes the blocking folder non-empty, so renaming a file over it must fail. The
  // temporary file has to be removed on that path as well, which the loop at the end checks.
  std::filesystem::create_directories(blocked / "child");
  EXPECT_THROW(u::write_json_atomic(blocked, u::json{{"v", 2}}), std::runtime_error);
  EXPECT_EQ(u::read_json(target)["v"], 1);
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
}

TEST(WriteJsonAtomic, KilledWriterNeverLeavesATruncatedFile) {
  TempDir dir;
  auto target = dir / "big.json";
  u::json big = u::json::array();
  // Twenty thousand records make a write take long enough for the kill to have a chance of landing
  // in the middle of one.
  for (int i = 0; i < 20000; ++i) big.push_back({{"title", "artwork " + std::to_string(i)}, {"n", i}});
  u::write_json_atomic(target, big);
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child writes until it is killed and never returns into the test runner, which would
    // otherwise carry on in two processes.
    if (pid == 0) {
      for (;;) u::write_json_atomic(target, big);
    }
    // Waits 20, 27, 34, 41 and 48 milliseconds in turn, so the kills fall at different points of a
    // write.
    usleep(20000 + round * 7000);
    kill(pid, SIGKILL);
    int st;
    // Waiting ends the round only when the child is gone, so the file is not being replaced while
    // it is read.
    waitpid(pid, &st, 0);
    // Null as the default makes a missing or truncated file show up, since it is not an array.
    auto v = u::read_json(target, u::json(nullptr));
    ASSERT_TRUE(v.is_array()) << "round " << round;
    EXPECT_EQ(v.size(), big.size());
  }
}

TEST(FounderKey, Table) {
  // Keys that merely start like the right one, or go on after it, are refused. A missing
  // configuration gives 503 whatever the caller sends, so an empty key never matches an empty
  // header.
  struct Case {
    const char* key;
    const char* header;
    const char* cookie;
    int status;  // 0 = allowed
  } cases[] = {
      {"", "anything", "", 503},          {"s3cret", "s3cret", "", 0},
      {"s3cret", "", "s3cret", 0},        {"s3cret", "s3cret-longer", "", 401},
      {"s3cret", "s3cre", "", 401},       {"s3cret", "", "", 401},
      {"s3cret", "wrong", "s3cret", 401},  // the header wins over the cookie
  };
  for (const auto& c : cases) {
    EnvGuard g("FOUNDER_KEY", c.key);
    auto r = u::require_founder_key(c.header, c.cookie);
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value()) << c.key << "/" << c.header;
    } else {
      ASSERT_TRUE(r.has_value()) << c.key << "/" << c.header;
      EXPECT_EQ(r->first, c.status);
      EXPECT_EQ(r->second["ok"], false);
      EXPECT_EQ(r->second["error"], c.status == 503 ? "FOUNDER_KEY not configured" : "Unauthorized");
    }
  }
}

TEST(SmallHelpers, BoolsAndInts) {
  for (auto t : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(u::str_to_bool(t)) << t;
  // "on" and "y" are not accepted as true, although other programs often read them so.
  for (auto f : {"0", "false", "on", "", "y"}) EXPECT_FALSE(u::str_to_bool(f)) << f;
  EXPECT_EQ(u::parse_int(" 42 "), 42);
  EXPECT_EQ(u::parse_int("-3"), -3);
  // The whole text must be an integer apart from spaces around it: 4.5 gives nothing and is not
  // cut to 4.
  EXPECT_FALSE(u::parse_int("4.5"));
  EXPECT_FALSE(u::parse_int("x"));
  EXPECT_FALSE(u::parse_int(""));
  EXPECT_EQ(u::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
