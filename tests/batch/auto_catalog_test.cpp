/*
 * Checks a folder scan that groups image files by stem into artworks, and a command-line run that
 * passes each artwork's two paths to a callback. Both work on temporary folders of one-byte files,
 * so names alone decide the outcome. The run is judged by its exit code and its captured stdout.
 */
#include "batch/auto_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/temp_dir.h"

using namespace tovrane::batch;
using tovrane::testkit::TempDir;

TEST(AutoCatalog, ScanPairsByStemInCodePointOrder) {
  TempDir d;
  for (const char* n : {"b.tif", "b.JPG", "a.png", "Z.tiff", "notes.txt", "noext"}) d.write(n, "x");
  auto r = scan_catalog(d.path().string());
  // Four image files share three stems, since b.tif and b.JPG form one artwork; the other two
  // names are not counted.
  ASSERT_EQ(r.total_found, 3);
  EXPECT_EQ(r.items[0].stem, "Z");  // upper case sorts first
  EXPECT_EQ(r.items[1].artwork_name(), "a");
  EXPECT_EQ(r.items[1].tif_path, r.items[1].meta_path);
  EXPECT_EQ(r.items[2].tif_path, d.path().string() + "/b.tif");
  EXPECT_EQ(r.items[2].meta_path, d.path().string() + "/b.JPG");
  auto dict = r.to_dict();
  EXPECT_EQ(dict["folder"], d.path().string());
  EXPECT_EQ(dict["items"][0]["stem"], "Z");
  EXPECT_EQ(r.summary().substr(0, 20), "Auto Catalog Scan - ");
  EXPECT_NE(r.summary().find("\n  Found:  3 artworks\n  Time:   "), std::string::npos);
  EXPECT_EQ(scan_catalog((d.path() / "missing").string()).total_found, 0);
}

TEST(AutoCatalog, CommandLineRunGoesOnAfterAFailure) {
  TempDir d;
  for (const char* n : {"a.png", "b.png", "c.png"}) d.write(n, "x");
  std::vector<std::string> seen;
  testing::internal::CaptureStdout();
  int rc = run_catalog_cli(d.path(), [&](const std::filesystem::path& tif, const std::filesystem::path&) {
    // Recorded before the throw, so the refused b still counts among the three calls.
    seen.push_back(tif.stem().string());
    if (tif.stem() == "b") throw std::runtime_error("upload refused");
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_NE(out.find("\n  Processing 3 artworks...\n\n  [1/3] a\n  [2/3] b\n    ERROR: upload refused\n  [3/3] c\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  Catalog run complete - 2 processed, 1 errors.\n"), std::string::npos);

  TempDir empty;
  testing::internal::CaptureStdout();
  // No artwork means no call, so a null callback will do, and the run ends with 0.
  EXPECT_EQ(run_catalog_cli(empty.path(), nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\n  No artworks found.\n"), std::string::npos);
}
