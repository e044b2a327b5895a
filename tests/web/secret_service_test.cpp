// The desktop credential store on a real Secret Service: the test re-runs itself inside a
// private D-Bus session with an unlocked gnome-keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "web/settings_store.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {
namespace {

using json = nlohmann::json;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (std::filesystem::exists(std::filesystem::path(p.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

TEST(SecretServiceStore, KeepsSecretsOutOfTheSettingsFile) {
  if (std::getenv("TOVRANE_IN_KEYRING_SESSION") == nullptr) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed: no Secret Service to test against";
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    testkit::ChildProcess child(
        {"--", "sh", "-c",
         "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$0\" "
         "--gtest_filter=SecretServiceStore.*",
         self},
        // The inner run is this one case whole: not a shard of it, and no report over ours.
        {{"TOVRANE_IN_KEYRING_SESSION", "1"},
         {"GTEST_TOTAL_SHARDS", ""},
         {"GTEST_SHARD_INDEX", ""},
         {"GTEST_SHARD_STATUS_FILE", ""},
         {"GTEST_OUTPUT", ""}},
        "/usr/bin/dbus-run-session");
    auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "timed out";
    EXPECT_EQ(*status, 0) << child.out() << child.err();
    EXPECT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.out();
    return;
  }

  testkit::TempDataDir data;
  set_credential_store(nullptr);
  ASSERT_TRUE(credential_store().usable()) << "the keyring of this session answers";
  const AccountScope desktop;
  save_config(desktop, {{"ANTHROPIC_API_KEY", "sk-ant-keyring-1"}, {"artist_name", "Mira"}});
  auto file = shared::read_json(data.path() / "tovrane_config.json");
  EXPECT_FALSE(file.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(file["artist_name"], "Mira");

  // A fresh store (nothing remembered) reads it back from the keyring.
  set_credential_store(nullptr);
  EXPECT_EQ(load_config(desktop)["ANTHROPIC_API_KEY"], "sk-ant-keyring-1");

  auto cfg = load_config(desktop);
  cfg["ANTHROPIC_API_KEY"] = "";
  save_config(desktop, cfg);
  set_credential_store(nullptr);
  EXPECT_EQ(load_config(desktop)["ANTHROPIC_API_KEY"], "") << "a cleared secret stays cleared";
  set_credential_store(nullptr);
}

}  // namespace
}  // namespace tovrane::web
