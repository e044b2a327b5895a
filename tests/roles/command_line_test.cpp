// The program's command line: every role answers its own --help, and anything the program
// does not know is refused before a role starts (a mistyped --worker must never start a
// second web server).
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/child_process.h"
#include "kit/local_server.h"
#include "kit/temp_dir.h"

namespace tovrane::roles {
namespace {

using testkit::run_tovrane;

// A port nothing listens on when the case starts (the kit's closed_port gives it back at once);
// a role that started would bind it.
int free_port() { return testkit::closed_port(); }

bool listening(int port) { return testkit::accepts_connections(port); }

TEST(CommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // what the error line must name
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"--wroker"}, "--wroker"},
      {{"--worker", "--bogus"}, "--bogus"},
      {{"stray"}, "stray"},
      {{"--worker", "stray"}, "stray"},
      {{"--catalog", "/tmp"}, "--catalog goes with --worker"},
      {{"--worker", "--trends"}, "--trends must come first"},
      {{"--trends", "--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    int port = free_port();
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    testkit::TempDir data;
    auto r = run_tovrane(c.args, {{"PORT", std::to_string(port)}, {"TOVRANE_DATA_DIR", data.path().string()}},
                         std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("error"), std::string::npos) << shown << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << shown << "should name " << c.named << ":\n" << r.err;
    EXPECT_NE(r.err.find("sage: tovrane"), std::string::npos) << shown << " should show the usage:\n" << r.err;
    EXPECT_EQ(r.out.find("Opening http"), std::string::npos) << shown << " started the web application";
    EXPECT_FALSE(listening(port)) << shown << " left something listening on its port";
  }
}

TEST(CommandLine, EveryRoleAnswersItsOwnHelp) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lists;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"Usage: tovrane", "--worker", "--catalog <folder>", "--trends", "tovrane-batch --folder <dir>"}},
      {{"-h"}, {"Usage: tovrane", "--trends"}},
      {{"--worker", "--help"}, {"Usage: tovrane --worker", "--catalog <folder>"}},
      {{"--trends", "--help"}, {"usage: tovrane --trends", "--export FILE", "--availability"}},
      {{"--trends", "-h"}, {"usage: tovrane --trends"}},
  };
  for (const auto& c : cases) {
    int port = free_port();
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    testkit::TempDir data;
    auto r = run_tovrane(c.args, {{"PORT", std::to_string(port)}, {"TOVRANE_DATA_DIR", data.path().string()}},
                         std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << shown << r.err;
    for (const auto& part : c.lists)
      EXPECT_NE(r.out.find(part), std::string::npos) << shown << "lacks " << part << "\n" << r.out;
    EXPECT_FALSE(listening(port)) << shown;
  }
  auto batch = std::filesystem::path(TOVRANE_BINARY).parent_path() / "tovrane-batch";
  ASSERT_TRUE(std::filesystem::exists(batch)) << batch;
  testkit::ChildProcess p({"--help"}, {}, batch.string());
  auto status = p.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.err();
  EXPECT_NE(p.out().find("--folder"), std::string::npos) << p.out();
}

}  // namespace
}  // namespace tovrane::roles
