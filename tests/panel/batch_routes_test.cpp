#include "panel/batch_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/child_process.h"
#include "kit/temp_dir.h"

namespace fs = std::filesystem;
using namespace tovrane::panel;
using tovrane::testkit::TempDataDir;
using tovrane::testkit::TempDir;

TEST(BatchRoutes, RunFoldersStayInsideTheScopesTree) {
  TempDataDir data;
  TempDir outside;
  fs::create_directories(data / "art");
  fs::create_directory_symlink(outside.path(), data / "escape");
  AccountScope desktop;
  AccountScope alice{"alice@example.com"}, bob{"bob@example.com"};
  auto alice_dir = alice.scoped_dir(data.path(), "art");
  auto bob_dir = bob.scoped_dir(data.path(), "art");
  fs::create_directories(alice_dir);
  fs::create_directories(bob_dir);

  struct Case {
    AccountScope scope;
    std::string folder;
    int status;  // 0 = accepted
  };
  std::vector<Case> cases{
      {desktop, data.path().string(), 0},
      {desktop, (data / "art").string(), 0},
      {desktop, (data / "escape").string(), 403},
      {desktop, outside.path().string(), 403},
      {desktop, "", 400},
      {desktop, (data / "missing").string(), 400},
      {alice, alice_dir.string(), 0},
      {alice, bob_dir.string(), 403},
      {alice, (data / "art").string(), 403},
      {bob, alice_dir.string(), 403},
  };
  for (const auto& c : cases) {
    auto refusal = check_run_folder(c.scope, c.folder);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.folder;
    if (refusal && refusal->status == 403) {
      EXPECT_EQ(refusal->error, "Folder must be within the Tovrane directory");
    }
  }
  EXPECT_EQ(check_run_folder(desktop, "")->error, "Invalid folder: ''");
}

TEST(BatchRoutes, FailedChildDropGivesTheArtworkBack) {
  TempDataDir data;
  TempDir art;
  auto master = art.write("sunset.tif", "master");
  auto preview = art.write("sunset.jpg", "preview");
  // A stand-in for the program that fails its drop the way the catalogue run reports it.
  auto fake = art.write("fake_tovrane", "#!/bin/sh\necho \"  [1/1] sunset\"\necho \"    ERROR: Gelato refused the file\"\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  set_drop_child_program(fake.string());
  try {
    run_artwork_in_child(AccountScope{}, master.string(), preview.string());
    ADD_FAILURE() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Gelato refused the file");
  }
  set_drop_child_program(std::nullopt);
  EXPECT_TRUE(fs::exists(master));
  EXPECT_TRUE(fs::exists(preview));
  EXPECT_FALSE(fs::exists(data / "batch_runs") && !fs::is_empty(data / "batch_runs"));
  EXPECT_THROW(run_artwork_in_child(AccountScope{}, (art / "gone.tif").string(), (art / "gone.tif").string()),
               std::runtime_error);
}

TEST(BatchRoutes, CatalogueModeOfTheProgramPrintsItsLines) {
  TempDataDir data;
  auto folder = data / "empty_art";
  fs::create_directories(folder);
  data.write("empty_art/readme.txt", "not an artwork");
  auto r = tovrane::testkit::run_tovrane({"--worker", "--catalog", folder.string()},
                                         {{"TOVRANE_DATA_DIR", data.path().string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Tovrane Auto-Catalog Mode"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Auto Catalog Scan - " + folder.string()), std::string::npos);
  EXPECT_NE(r.out.find("  Found:  0 artworks"), std::string::npos);
  EXPECT_NE(r.out.find("\n  No artworks found.\n"), std::string::npos);
}

// The drop child's outcome file carries the item's product counts; a drop that made nothing
// fails unless it was a dry run or a drop finished after a restart.
TEST(BatchRoutes, ItemCountsComeFromTheDropChildsOutcome) {
  TempDataDir data;
  TempDir art;
  struct Case {
    std::string outcome;  // what the stand-in writes to its outcome file ("" = nothing)
    std::string error;    // "" = success
    long long gelato, printful, printify;
  };
  const std::vector<Case> cases{
      {R"({"gelato_count": 2, "printful_count": 1, "printify_count": 3, "recovered": 0, "dry_run": false})", "", 2, 1,
       3},
      {R"({"gelato_count": 0, "printful_count": 0, "printify_count": 0, "recovered": 0, "dry_run": false})",
       "no product was created", 0, 0, 0},
      {R"({"gelato_count": 0, "printful_count": 0, "printify_count": 0, "recovered": 0, "dry_run": true})", "", 0, 0,
       0},
      {R"({"gelato_count": 0, "printful_count": 0, "printify_count": 0, "recovered": 1, "dry_run": false})", "", 0, 0,
       0},
      {"", "the drop process reported no outcome", 0, 0, 0},
      {"not json", "the drop process reported no outcome", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto master = art.write("sunset.tif", "master");
    auto preview = art.write("sunset.jpg", "preview");
    art.write("outcome.json", c.outcome);
    // The stand-in takes the artwork (as a drop archives it) and writes its outcome.
    auto fake = art.write("fake_tovrane", "#!/bin/sh\nrm -f \"$3\"/*\n" +
                                              (c.outcome.empty() ? std::string()
                                                                 : "cat '" + (art / "outcome.json").string() +
                                                                       "' > \"$TOVRANE_CATALOG_RESULT_FILE\"\n") +
                                              "exit 0\n");
    ::chmod(fake.c_str(), 0755);
    set_drop_child_program(fake.string());
    try {
      auto counts = run_artwork_in_child(AccountScope{}, master.string(), preview.string());
      EXPECT_EQ(c.error, "") << c.outcome;
      EXPECT_EQ(counts.gelato_count, c.gelato);
      EXPECT_EQ(counts.printful_count, c.printful);
      EXPECT_EQ(counts.printify_count, c.printify);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.outcome;
    }
    set_drop_child_program(std::nullopt);
    // Nothing is left beside the staging folders.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "batch_runs", ec)) ADD_FAILURE() << "left behind: " << e.path();
  }
}
