// Title reservations: a title chosen by one drop is kept from every other drop of the shop, in
// this process or another, from the choice on; one that no vendor saw goes back when its drop
// fails or its process is killed, one a vendor may carry stays taken until the store lists it.
// Other processes are played by forked children.
#include "worker/shopify/title_reservations.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "worker/copy/engine.h"
#include "worker/shopify/shopify_client.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class TitleReservations : public ::testing::Test {
 protected:
  void SetUp() override { use_folder(dir_.path()); }
  void TearDown() override { set_shopify_settings(ShopifySettings{}); }

  static void use_folder(const fs::path& dir) {
    ShopifySettings s;
    s.state_dir = dir;
    set_shopify_settings(s);
  }
  // A drop's choice: the model's title kept apart from everything taken.
  static std::string choose(const std::string& drop, const std::string& title = "Quiet Field") {
    return reserve_title(drop, [&](const TitlesTaken& taken) { return distinct_title(title, taken.all()); });
  }
  // Another process reserves the title for its drop (and marks it used when asked), then is
  // killed while it still runs.
  static void reserved_by_killed_process(const std::string& drop, bool used) {
    const std::string reported = testkit::report_then_kill(
        [&](int i) {
          if (i > 0) ::pause();
          const auto title = choose(drop);
          if (used) mark_title_used(drop, title);
          return title;
        },
        1);
    ASSERT_EQ(reported, "Quiet Field\n");
  }

  // The titles the reservations file holds.
  std::set<std::string> reserved() const {
    std::set<std::string> out;
    for (const auto& e : json::parse(dir_.read("title_reservations.json"))) out.insert(e.value("title", ""));
    return out;
  }

  testkit::TempDir dir_;
};

TEST_F(TitleReservations, EachDropGetsATitleOfItsOwnAndKeepsItWhenItChoosesAgain) {
  EXPECT_EQ(choose("drop-a"), "Quiet Field");
  EXPECT_EQ(choose("drop-b"), "Quiet Field II");
  // A drop that chooses again (its next try) is not kept from its own title.
  EXPECT_EQ(choose("drop-a"), "Quiet Field");
  EXPECT_EQ(choose("drop-c", "quiet field"), "quiet field III") << "titles are compared without case";
}

TEST_F(TitleReservations, ChoicesMadeAtOnceByManyProcessesNeverMeet) {
  // Four processes, let go at the same moment, each choose for three drops and live on until all
  // have chosen.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < 4; ++p) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      ::close(go[1]);
      ::close(done[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      std::string lines;
      try {
        for (int i = 0; i < 3; ++i) lines += choose("proc-" + std::to_string(p) + "-" + std::to_string(i)) + "\n";
      } catch (...) {
        ::_exit(1);
      }
      (void)!::write(out[1], lines.data(), lines.size());
      ::close(out[1]);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(done[0]);
  ::close(go[1]);  // every child's read ends at once
  std::multiset<std::string> titles;
  for (const auto& [pid, fd] : children) {
    std::string reported;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reported.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::istringstream in(reported);
    for (std::string t; std::getline(in, t);) titles.insert(t);
  }
  ::close(done[1]);
  for (const auto& [pid, fd] : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(titles.size(), 12u);
  EXPECT_EQ(std::set<std::string>(titles.begin(), titles.end()).size(), 12u) << "a title was given twice";
}

TEST_F(TitleReservations, TitleCacheWrittenByAnotherProcessIsReadAgain) {
  // The cache in the format stored folders hold: a sorted array of base titles.
  choose("warm-up", "Something Else");  // this process has read the folder already
  dir_.write("title_cache.json", R"(["Quiet Field", "Quiet Field II"])");
  EXPECT_EQ(choose("drop-a"), "Quiet Field III");
}

TEST_F(TitleReservations, KilledProcessFreesOnlyTheTitlesNoVendorSaw) {
  ASSERT_NO_FATAL_FAILURE(reserved_by_killed_process("killed-before-products", false));
  EXPECT_EQ(choose("drop-a"), "Quiet Field") << "the killed drop's reservation lapsed";
  release_title("drop-a", "Quiet Field");

  ASSERT_NO_FATAL_FAILURE(reserved_by_killed_process("killed-after-first-product", true));
  EXPECT_EQ(choose("drop-b"), "Quiet Field II") << "a vendor may carry the killed drop's title";

  // A reservation naming a live pid that started at another time is of an earlier process.
  json entries = json::parse(dir_.read("title_reservations.json"));
  entries.push_back({{"title", "Quiet Field III"},
                     {"drop", "before-a-reboot"},
                     {"pid", ::getpid()},
                     {"pid_start", "1"},
                     {"at", 0},
                     {"used", false}});
  dir_.write("title_reservations.json", entries.dump());
  EXPECT_EQ(choose("drop-c"), "Quiet Field III");
}

TEST_F(TitleReservations, FailedDropGivesItsTitleBackUnlessAVendorSawIt) {
  EXPECT_EQ(choose("failed-early"), "Quiet Field");
  release_title("failed-early", "Quiet Field");
  EXPECT_EQ(choose("next"), "Quiet Field");

  mark_title_used("next", "Quiet Field");
  release_title("next", "Quiet Field");
  EXPECT_EQ(choose("after"), "Quiet Field II") << "a title that reached a vendor stays taken";

  // Once the store lists it and the title cache holds it, the store keeps it taken.
  forget_titles_listed({"Quiet Field", "Another"});
  EXPECT_EQ(reserved(), (std::set<std::string>{"Quiet Field", "Quiet Field II"})) << "not in the cache file yet";
  dir_.write("title_cache.json", R"(["Another", "Quiet Field"])");
  forget_titles_listed({"Quiet Field", "Another"});
  EXPECT_EQ(reserved(), std::set<std::string>{"Quiet Field II"});
}

TEST_F(TitleReservations, EachAccountKeepsItsOwnTitles) {
  testkit::TempDir other;
  EXPECT_EQ(choose("drop-a"), "Quiet Field");
  use_folder(other.path());
  EXPECT_EQ(choose("drop-b"), "Quiet Field") << "another account's shop";
  EXPECT_TRUE(fs::exists(other.path() / "title_reservations.json"));
  use_folder(dir_.path());
  EXPECT_EQ(choose("drop-c"), "Quiet Field II");
}

}  // namespace
}  // namespace tovrane::worker
