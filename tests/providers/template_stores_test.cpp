// The three template stores: desktop files in a temporary data directory, the settings
// mirror, concurrent updates, and (with a test database) the account store.
#include "providers/template_stores.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "web/settings_store.h"
#include "kit/temp_dir.h"
#include "shared/db.h"
#include "shared/tovrane_utils.h"

namespace tovrane::providers {
namespace {

using json = nlohmann::json;
using testkit::TempDataDir;

// Each test gets a new fixture object from gtest, and with it its own `data` directory, so a list
// saved by one test isn't there when the next one starts.
struct StoreTest : ::testing::Test {
  TempDataDir data;
  web::AccountScope desktop = web::AccountScope::desktop();
  // The credential store is set through a free function and would outlive the fixture object, so
  // `TearDown` hands back null once the test is over.
  void SetUp() override { web::set_credential_store(web::make_memory_credential_store()); }
  void TearDown() override { web::set_credential_store(nullptr); }
};

TEST_F(StoreTest, DesktopSaveWritesTheFileAndMirrorsIntoTheSettings) {
  json list = json::array({json{{"name", "Café Poster ☕"}, {"gelato_id", "g1"}, {"enabled", true}}});
  _write_templates(list, desktop);

  // Reading the raw text, not going through `_read_templates`, pins the on-disk form too:
  // two-space indentation and the key order of `dump(2)`.
  auto text = data.read("templates.json");
  EXPECT_EQ(text, list.dump(2));
  EXPECT_NE(text.find("Café Poster ☕"), std::string::npos);  // UTF-8 as itself, not escaped
  EXPECT_EQ(_read_templates(desktop), list);
  EXPECT_EQ(web::load_config(desktop)["templates"], list);

  _write_printify_templates(json::array({json{{"name", "Mug"}}}), desktop);
  auto cfg = web::load_config(desktop);
  EXPECT_EQ(cfg["templates"], list);  // one mirror never drops another
  EXPECT_EQ(cfg["printify_templates"][0]["name"], "Mug");
}

TEST_F(StoreTest, MissingOddOrBrokenFilesReadAsEmptyLists) {
  EXPECT_EQ(_read_printful_templates(desktop), json::array());
  // This is valid JSON of the wrong shape, while the `printify_templates.json` text further down
  // breaks off inside a string and can't be parsed at all.
  data.write("templates.json", R"({"name": "not a list"})");
  EXPECT_EQ(_read_templates(desktop), json::array());
  data.write("printify_templates.json", R"([{"name": "half)");
  EXPECT_EQ(_read_printify_templates(desktop), json::array());
  // The broken file is kept aside, not lost to the next save.
  bool kept = false;
  // `rfind(prefix, 0) == 0` is a starts-with check, so whatever follows `corrupt-` in the name may
  // vary.
  for (const auto& e : std::filesystem::directory_iterator(data.path()))
    kept |= e.path().filename().string().rfind("printify_templates.json.corrupt-", 0) == 0;
  EXPECT_TRUE(kept);
}

TEST_F(StoreTest, AValueThatIsNotAListNeverReplacesTheStoredList) {
  json list = json::array({json{{"name", "Poster"}}});
  _write_printful_templates(list, desktop);
  // The refusal has to come before either copy is touched, which is why both the file and the
  // settings mirror are compared afterwards.
  EXPECT_THROW(_write_printful_templates(json{{"name", "oops"}}, desktop), TemplateStoreError);
  EXPECT_EQ(_read_printful_templates(desktop), list);
  EXPECT_EQ(web::load_config(desktop)["printful_templates"], list);
}

TEST_F(StoreTest, ConcurrentUpdatesKeepEveryChange) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The callback gets the stored list and returns its whole replacement. If two threads could
      // start from the same list, the later write would drop the other's entry and the count would
      // end below 8.
      update_template_list(TemplateKind::kPrintful, desktop, [&](const json& stored) {
        json next = stored;
        next.push_back({{"name", "T" + std::to_string(i)}});
        return next;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(_read_printful_templates(desktop).size(), 8u);
  EXPECT_EQ(web::load_config(desktop)["printful_templates"].size(), 8u);
}

TEST_F(StoreTest, AnAccountWithoutAReachableStoreReportsTheFailedSave) {
  shared::db::set_database_url("");
  web::AccountScope account{"artist@example.com"};
  EXPECT_THROW(_write_templates(json::array({json{{"name", "P"}}}), account), TemplateStoreError);
  // A failed account save must surface as an error and not fall back to the desktop file.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "templates.json"));
}

TEST_F(StoreTest, AnAccountKeepsItsListsInItsRowAndLeavesTheDesktopFilesAlone) {
  const char* url = std::getenv("TOVRANE_TEST_DATABASE_URL");
  // An unset and an empty variable are treated alike. `GTEST_SKIP` returns from the test body, so
  // no line below it runs.
  if (!url || !*url) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL is not set; skipping the account-store test";
  shared::db::set_database_url(url);
  web::AccountScope account{"templates-test-" + std::to_string(std::rand()) + "@example.com"};
  json list = json::array({json{{"name", "Poster"}, {"gelato_id", "g1"}}});

  _write_templates(list, account);

  // The same list is checked by three routes: the database row itself, the store's reader and the
  // loaded settings.
  EXPECT_EQ(shared::db::load_user_templates(account.key, "templates"), list);
  EXPECT_EQ(_read_templates(account), list);
  EXPECT_EQ(web::load_config(account)["templates"], list);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "templates.json"));
  EXPECT_EQ(_read_templates(desktop), json::array());
  shared::db::set_database_url("");
}

}  // namespace
}  // namespace tovrane::providers
