/*
 * Looks up files embedded in the program by their name relative to the data folder and checks that
 * the list of names is sorted.
 */
#include "shared/static_data.h"

#include <gtest/gtest.h>

#include <algorithm>

using tovrane::shared::static_data;
using tovrane::shared::static_data_names;

TEST(StaticData, EmbeddedFilesAreFoundByTheirNameUnderData) {
  auto readme = static_data("README.md");
  ASSERT_TRUE(readme.has_value());
  EXPECT_NE(readme->find("static_data"), std::string_view::npos);
  auto names = static_data_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "README.md"), names.end());
  // Names must match exactly: a folder prefix, a parent path or a trailing slash finds nothing.
  for (const char* missing : {"", "missing.json", "data/README.md", "../README.md", "README.md/"}) {
    EXPECT_FALSE(static_data(missing).has_value()) << missing;
  }
}
