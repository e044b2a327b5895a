// Settings save with masked-secret filtering, backups, export and import round trips, and
// the starter packs, on a temporary desktop data directory.
#include <gtest/gtest.h>

#include "kit/fake_clock.h"
#include "kit/ops_test_support.h"
#include "kit/temp_dir.h"
#include "panel/config_routes.h"
#include "shared/tovrane_utils.h"
#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const AccountScope kDesktop = AccountScope::desktop();

class ConfigSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(make_memory_credential_store(false)); }
  void TearDown() override { reset_worker_controllers(); }

  std::pair<int, json> save(const json& body) { return save_settings_request(kDesktop, body.dump(), std::nullopt); }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(shared::get_app_dir()))
      if (e.path().filename().string().rfind("tovrane_config_backup_", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  testkit::TempDataDir data_;
};

TEST_F(ConfigSaveTest, MaskedValuesAreNeverStoredAndPrintifyTokenMoves) {
  save_config(
      kDesktop,
      {{"ANTHROPIC_API_KEY", "sk-ant-real-secret-9876"},
       {"PRINTIFY_API_KEY", "old-printify"},
       {"social",
        {{"enabled", true}, {"platforms", {{"pinterest", {{"enabled", true}, {"token", "real-pin-token"}}}}}}}});
  auto [status, answer] =
      save({{"ANTHROPIC_API_KEY", "...9876"},
            {"B2_APP_KEY", "****"},
            {"artist_name", "Ana"},
            {"PRINTIFY_TOKEN", "new-printify"},
            {"social",
             {{"enabled", true},
              {"platforms",
               {{"pinterest", {{"enabled", false}, {"token", "...oken"}}}, {"threads", {{"token", "****"}}}}}}}});
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(answer["ok"].get<bool>());
  auto cfg = load_config(kDesktop);
  EXPECT_EQ(cfg["ANTHROPIC_API_KEY"], "sk-ant-real-secret-9876");
  EXPECT_FALSE(cfg.contains("B2_APP_KEY"));
  EXPECT_EQ(cfg["artist_name"], "Ana");
  EXPECT_EQ(cfg["PRINTIFY_API_KEY"], "new-printify");
  EXPECT_FALSE(cfg.contains("PRINTIFY_TOKEN"));
  EXPECT_EQ(cfg["social"]["platforms"]["pinterest"], json({{"enabled", false}, {"token", "real-pin-token"}}));
  EXPECT_EQ(cfg["social"]["platforms"]["threads"], json::object());
  // Longer texts that only look like masks are real values.
  EXPECT_TRUE(save({{"B2_KEY_ID", "...123456789"}}).second["ok"].get<bool>());
  EXPECT_EQ(load_config(kDesktop)["B2_KEY_ID"], "...123456789");
}

TEST_F(ConfigSaveTest, BodyLimitsAndBadBodies) {
  std::string pad(65536 - std::string(R"({"artist_name":""})").size(), 'a');
  std::string exact = R"({"artist_name":")" + pad + R"("})";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(save_settings_request(kDesktop, exact, exact.size()).first, 200);
  auto big = save_settings_request(kDesktop, exact + " ", std::nullopt);
  EXPECT_EQ(big, std::make_pair(413, json({{"ok", false}, {"error", "Request too large"}})));
  EXPECT_EQ(save_settings_request(kDesktop, "{}", 70000).first, 413);

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {{"{nope", "Invalid JSON"},
               {"{}", "Invalid config data"},
               {"[1,2]", "Invalid config data"},
               {"\"text\"", "Invalid config data"}};
  for (const auto& c : cases) {
    auto [status, answer] = save_settings_request(kDesktop, c.body, std::nullopt);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(answer["error"], c.error) << c.body;
  }
  // A template key with a non-list value is dropped and the save still succeeds.
  auto before = load_config(kDesktop);
  EXPECT_TRUE(save({{"templates", "not a list"}}).second["ok"].get<bool>());
  EXPECT_EQ(load_config(kDesktop), before);
}

// A saved provider store id survives every save that does not name it in "_clear": a blank
// value from a store list that could not be read is never taken for the artist's choice.
TEST_F(ConfigSaveTest, SavedStoreIdsAreClearedOnlyOnPurpose) {
  const json saved = {{"GELATO_API_KEY", "gk"},     {"GELATO_STORE_ID", "gst-1"}, {"PRINTFUL_TOKEN", "pf"},
                      {"PRINTFUL_STORE_ID", "777"}, {"PRINTIFY_API_KEY", "py"},   {"PRINTIFY_SHOP_ID", "4242"},
                      {"artist_name", "Ana"}};
  save_config(kDesktop, saved);
  auto stores = [] {
    auto cfg = load_config(kDesktop);
    return std::vector<std::string>{cfg.value("GELATO_STORE_ID", "?"), cfg.value("PRINTFUL_STORE_ID", "?"),
                                    cfg.value("PRINTIFY_SHOP_ID", "?")};
  };
  const std::vector<std::string> all_saved = {"gst-1", "777", "4242"};

  // One blank store id alone (the blur of a box whose list failed): refused, nothing changes.
  for (const char* key : {"GELATO_STORE_ID", "PRINTFUL_STORE_ID", "PRINTIFY_SHOP_ID"}) {
    for (const json& blank_value : {json(""), json("  "), json(nullptr)}) {
      auto [status, answer] = save({{key, blank_value}});
      EXPECT_EQ(status, 400) << key << " " << blank_value;
      EXPECT_EQ(answer["ok"], false);
      EXPECT_NE(answer.value("error", "").find(std::string("Not cleared: the saved ") + key), std::string::npos)
          << answer;
      EXPECT_EQ(stores(), all_saved) << key;
    }
  }
  // A whole form with blank stores saves the rest, keeps the stores and says which it kept.
  auto [status, answer] =
      save({{"GELATO_STORE_ID", ""}, {"PRINTFUL_STORE_ID", ""}, {"PRINTIFY_SHOP_ID", "4243"}, {"artist_name", "Bo"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["kept"], json::array({"GELATO_STORE_ID", "PRINTFUL_STORE_ID"}));
  EXPECT_EQ(stores(), (std::vector<std::string>{"gst-1", "777", "4243"}));
  EXPECT_EQ(load_config(kDesktop)["artist_name"], "Bo");

  // Named in "_clear", with or without a blank value, a store id is cleared; others stay.
  answer = save({{"_clear", json::array({"GELATO_STORE_ID"})}}).second;
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_FALSE(answer.contains("kept"));
  answer = save({{"PRINTFUL_STORE_ID", ""}, {"PRINTIFY_SHOP_ID", ""}, {"_clear", json::array({"PRINTFUL_STORE_ID"})}})
               .second;
  EXPECT_EQ(answer["kept"], json::array({"PRINTIFY_SHOP_ID"}));
  EXPECT_EQ(stores(), (std::vector<std::string>{"", "", "4243"}));
  EXPECT_FALSE(load_config(kDesktop).contains("_clear"));
  // A store id with a value is saved as ever; a blank over a blank is no clearing at all.
  EXPECT_EQ(save({{"GELATO_STORE_ID", "gst-2"}}).first, 200);
  EXPECT_EQ(save({{"PRINTFUL_STORE_ID", ""}}).first, 200);
  EXPECT_EQ(stores(), (std::vector<std::string>{"gst-2", "", "4243"}));

  // "_clear" names store ids only, as a list.
  for (const json& bad : {json("GELATO_STORE_ID"), json::array({"artist_name"}), json::array({1})}) {
    auto refused = save({{"_clear", bad}, {"artist_name", "Cy"}});
    EXPECT_EQ(refused.first, 400) << bad;
    EXPECT_EQ(load_config(kDesktop)["artist_name"], "Bo") << bad;
  }
}

TEST_F(ConfigSaveTest, TemplateListsGoToTheirStoresAndReasonsExplainSetup) {
  auto [status, answer] = save({{"artist_name", "Ana"}});
  EXPECT_EQ(answer["configured"], false);
  EXPECT_EQ(answer["reasons"],
            json::array({"Shopify store URL plus either a legacy access token OR Client ID + Client Secret",
                         "At least one POD provider (Gelato, Printful, or Printify) with API credentials"}));

  // A provider pair without an active template (and no storefront yet).
  answer = save({{"GELATO_API_KEY", "gk"},
                 {"GELATO_STORE_ID", "gs"},
                 {"templates", json::array({{{"name", "Poster"}, {"gelato_id", ""}}})}})
               .second;
  EXPECT_EQ(answer["configured"], false);
  EXPECT_EQ(answer["reasons"],
            json::array({"Shopify store URL plus either a legacy access token OR Client ID + Client Secret",
                         "At least one active template for a configured POD provider - go to step 3 (Templates) and "
                         "enable a template"}));
  EXPECT_EQ(shared::read_json(shared::get_app_dir() / "templates.json"),
            json::array({{{"name", "Poster"}, {"gelato_id", ""}}}));

  answer = save({{"SHOPIFY_STORE", "moon"}, {"SHOPIFY_ACCESS_TOKEN", "shpat"}}).second;
  EXPECT_EQ(answer["configured"], true);
  EXPECT_FALSE(answer.contains("reasons"));
  answer = save({{"templates", json::array({{{"name", "Poster"}, {"gelato_id", "g-1"}}})}}).second;
  EXPECT_EQ(answer["configured"], true);
  EXPECT_EQ(load_config(kDesktop)["templates"][0]["gelato_id"], "g-1");
}

TEST_F(ConfigSaveTest, BackupsAreThrottledAndPruned) {
  testkit::ScopedFakeClock clock;
  EXPECT_EQ(save({{"artist_name", "first"}}).first, 200);
  EXPECT_TRUE(backups().empty());  // no settings file before the first save

  auto file = shared::get_app_dir() / "tovrane_config.json";
  auto before = *shared::read_text_file(file);
  save({{"artist_name", "second"}});
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(*shared::read_text_file(backups()[0]), before);

  clock->advance(std::chrono::minutes(5));
  save({{"artist_name", "third"}});
  EXPECT_EQ(backups().size(), 1u);  // a burst of field saves makes one backup
  clock->advance(std::chrono::minutes(6));
  save({{"artist_name", "fourth"}});
  EXPECT_EQ(backups().size(), 2u);

  for (int i = 0; i < 25; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "tovrane_config_backup_2001%02d%02d_120000.json", 1 + i / 28, 1 + i % 28);
    data_.write(name, "{}");
  }
  clock->advance(std::chrono::minutes(11));
  save({{"artist_name", "fifth"}});
  auto kept = backups();
  EXPECT_EQ(kept.size(), kMaxSettingsBackups);
  EXPECT_EQ(kept.back().filename().string().find("tovrane_config_backup_2001"), std::string::npos);
  EXPECT_EQ(shared::read_text_file(kept.back())->front(), '{');
}

TEST_F(ConfigSaveTest, AccountSaveMakesNoBackup) {
  save({{"artist_name", "desktop"}});
  save({{"artist_name", "again"}});
  auto count = backups().size();
  save_settings_request(AccountScope{"ana@example.com"}, R"({"artist_name":"Ana"})", std::nullopt);
  EXPECT_EQ(backups().size(), count);
}

json full_settings() {
  return {{"ANTHROPIC_API_KEY", "sk-ant-api03-secretvalue"},
          {"SHOPIFY_STORE", "moon-prints"},
          {"SHOPIFY_ACCESS_TOKEN", "shpat_abcdefgh12345"},
          {"GELATO_API_KEY", "gelato-key-0001"},
          {"GELATO_STORE_ID", "store-1"},
          {"B2_APP_KEY", "b2-application-key"},
          {"artist_name", "Ana Ödön"},
          {"thumbnail_size", 512},
          {"setup_wizard_complete", true},
          {"social",
           {{"enabled", true}, {"platforms", {{"bluesky", {{"handle", "ana"}, {"app_password", "pw-123456789"}}}}}}},
          {"_authed", true},
          {"B2_APPLICATION_KEY", "old-alias"}};
}

WorkerTemplates some_templates() {
  WorkerTemplates t;
  t.gelato = json::array({{{"name", "Poster"}, {"gelato_id", "g-1"}}});
  t.printful = json::array({{{"name", "Canvas"}, {"catalog_variant_ids", {1, 2}}}});
  t.printify = json::array();
  return t;
}

TEST_F(ConfigSaveTest, ExportFileShape) {
  auto file = build_settings_export(full_settings(), some_templates(), "  ana@example.com ", false);
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "_exported_at");
  EXPECT_EQ(keys[1], "_exported_by");
  EXPECT_EQ(keys[2], "_app_version");
  EXPECT_TRUE(std::is_sorted(keys.begin() + 3, keys.end()));
  EXPECT_EQ(file["_exported_by"], "ana@example.com");
  auto at = file["_exported_at"].get<std::string>();
  EXPECT_EQ(at.size(), 32u);
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00");
  EXPECT_FALSE(file.contains("_authed"));
  EXPECT_FALSE(file.contains("B2_APPLICATION_KEY"));
  EXPECT_EQ(file["templates"], ordered_json::parse(some_templates().gelato.dump()));
  // Without the user's confirmation secrets leave masked.
  EXPECT_EQ(file["ANTHROPIC_API_KEY"], "...alue");
  EXPECT_EQ(file["SHOPIFY_STORE"], "moon-prints");
  EXPECT_EQ(build_settings_export(full_settings(), {}, "", true)["ANTHROPIC_API_KEY"], "sk-ant-api03-secretvalue");
  EXPECT_FALSE(build_settings_export(full_settings(), {}, " ", true).contains("_exported_by"));
}

TEST_F(ConfigSaveTest, ConfirmedExportRestoresEveryKeyOnAFreshMachine) {
  save_config(kDesktop, full_settings());
  write_template_lists(kDesktop,
                       {{"templates", some_templates().gelato}, {"printful_templates", some_templates().printful}});
  auto exported = build_settings_export(load_config(kDesktop), read_template_lists(kDesktop), "ana@example.com", true)
                      .dump(2, ' ', false);

  testkit::TempDataDir fresh;
  auto [status, answer] = import_settings(kDesktop, true, exported, " ana-settings.json ");
  ASSERT_EQ(status, 200) << answer.dump();
  auto restored = load_config(kDesktop);
  auto expected = full_settings();
  expected.erase("_authed");
  expected.erase("B2_APPLICATION_KEY");
  for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(restored[it.key()], it.value()) << it.key();
  EXPECT_EQ(restored["voice_config_filename"], "ana-settings.json");
  EXPECT_FALSE(restored.contains("_exported_at"));
  EXPECT_EQ(read_template_lists(kDesktop).gelato, some_templates().gelato);
  EXPECT_EQ(read_template_lists(kDesktop).printful, some_templates().printful);
  EXPECT_EQ(answer["templates"], json({{"templates", 1}, {"printful_templates", 1}, {"printify_templates", 0}}));
  EXPECT_EQ(answer["count"], answer["updated"].size());
  auto changed = answer["changed"];
  for (const char* k : {"ANTHROPIC_API_KEY", "SHOPIFY_STORE", "GELATO_STORE_ID", "B2_APP_KEY"})
    EXPECT_NE(std::find(changed.begin(), changed.end(), k), changed.end()) << k;
  EXPECT_EQ(std::find(changed.begin(), changed.end(), "artist_name"), changed.end());
}

TEST_F(ConfigSaveTest, MaskedExportReimportedKeepsTheRealSecrets) {
  save_config(kDesktop, full_settings());
  auto masked = build_settings_export(load_config(kDesktop), {}, "", false);
  masked["artist_name"] = "Renamed";
  auto [status, answer] = import_settings(kDesktop, true, masked.dump(), "");
  ASSERT_EQ(status, 200);
  auto cfg = load_config(kDesktop);
  EXPECT_EQ(cfg["ANTHROPIC_API_KEY"], "sk-ant-api03-secretvalue");
  EXPECT_EQ(cfg["SHOPIFY_ACCESS_TOKEN"], "shpat_abcdefgh12345");
  EXPECT_EQ(cfg["social"]["platforms"]["bluesky"]["app_password"], "pw-123456789");
  EXPECT_EQ(cfg["artist_name"], "Renamed");
  EXPECT_EQ(answer["changed"], json::array());
}

TEST_F(ConfigSaveTest, ImportRefusals) {
  save_config(kDesktop, {{"B2_APP_KEY", "kept"}});
  struct Case {
    bool present;
    std::string content;
    int status;
    std::string error_start;
  } cases[] = {
      {false, "", 400, "No file uploaded"},
      {true, "{oops", 400, "Invalid JSON: "},
      {true, "[1]", 400, "File must be a JSON object"},
      {true, R"({"_exported_at":"x","_authed":true,"templates":"nope","B2_APPLICATION_KEY":"alias"})", 400,
       "File contains no importable fields"},
      {true, "{\"artist_name\":\"\xff\"}", 500, ""},
  };
  for (const auto& c : cases) {
    auto [status, answer] = import_settings(kDesktop, c.present, c.content, "");
    EXPECT_EQ(status, c.status) << c.content;
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_start, 0), 0u) << answer.dump();
  }
  auto cfg = load_config(kDesktop);
  EXPECT_EQ(cfg["B2_APP_KEY"], "kept");
  EXPECT_FALSE(cfg.contains("B2_APPLICATION_KEY"));
  // An alias fills an empty target.
  EXPECT_EQ(import_settings(kDesktop, true, R"({"PRINTFUL_API_KEY":"pf-token"})", "").first, 200);
  EXPECT_EQ(load_config(kDesktop)["PRINTFUL_TOKEN"], "pf-token");
  EXPECT_FALSE(load_config(kDesktop).contains("PRINTFUL_API_KEY"));
}

TEST_F(ConfigSaveTest, StarterPacks) {
  auto dir = data_.path() / "starter_packs";
  EXPECT_EQ(list_starter_packs(dir), json::array());
  data_.write(
      "starter_packs/oil-landscapes.json",
      R"({"_starter_pack":"Oil Landscapes","_description":"Warm oils","artwork_type":"painting","copy_voice_rules":"x"})");
  data_.write("starter_packs/Bad-Name.json", R"({"_starter_pack":"Hidden"})");
  data_.write("starter_packs/broken.json", "{nope");
  data_.write("starter_packs/minimal.json", "{}");
  EXPECT_EQ(
      list_starter_packs(dir),
      json::array(
          {{{"id", "minimal"}, {"name", "minimal"}, {"description", ""}, {"version", "1.0"}, {"artwork_type", ""}},
           {{"id", "oil-landscapes"},
            {"name", "Oil Landscapes"},
            {"description", "Warm oils"},
            {"version", "1.0"},
            {"artwork_type", "painting"}}}));
  EXPECT_EQ(fetch_starter_pack(dir, "oil-landscapes").second["copy_voice_rules"], "x");
  EXPECT_EQ(fetch_starter_pack(dir, "Bad-Name"),
            std::make_pair(400, json({{"ok", false}, {"error", "Invalid pack id"}})));
  EXPECT_EQ(fetch_starter_pack(dir, "../etc"),
            std::make_pair(400, json({{"ok", false}, {"error", "Invalid pack id"}})));
  EXPECT_EQ(fetch_starter_pack(dir, "gone"), std::make_pair(404, json({{"ok", false}, {"error", "Pack not found"}})));
  EXPECT_EQ(fetch_starter_pack(dir, "broken").first, 500);
  EXPECT_TRUE(is_valid_pack_id(std::string(41, 'a')));
  EXPECT_FALSE(is_valid_pack_id(std::string(42, 'a')));
  EXPECT_FALSE(is_valid_pack_id("-lead"));
}

TEST_F(ConfigSaveTest, RoutesSaveExportImportAndFinishSetup) {
  testkit::RouterServer server([](Router& r) { register_config_routes(r); });
  testkit::Browser browser(server);
  auto refused = browser.post("/api/config/save", R"({"artist_name":"Ana"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  auto saved = browser.post("/api/config/save", R"({"artist_name":"Ana","GELATO_API_KEY":"gelato-secret-1"})",
                            testkit::csrf_headers(), "text/plain");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(json::parse(saved->body)["ok"], true);

  auto done = browser.post("/api/setup/complete", "", testkit::csrf_headers());
  ASSERT_TRUE(done);
  EXPECT_EQ(json::parse(done->body), json({{"ok", true}}));
  EXPECT_EQ(load_config(kDesktop)["setup_wizard_complete"], true);

  auto masked = browser.get("/api/voice-config/download");
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->get_header_value("Content-Disposition"), "attachment; filename=tovrane-config.json");
  EXPECT_EQ(json::parse(masked->body)["GELATO_API_KEY"], "...et-1");
  auto clear = browser.get("/api/voice-config/download?include_secrets=1");
  ASSERT_TRUE(clear);
  EXPECT_EQ(json::parse(clear->body)["GELATO_API_KEY"], "gelato-secret-1");

  auto file = json::parse(clear->body);
  file["artist_name"] = "Imported";
  auto up =
      browser.post_form("/api/voice-config/upload",
                        {{"file", file.dump(), "mine.json", "application/json"}, {"filename", "mine.json", "", ""}},
                        testkit::csrf_headers());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  EXPECT_EQ(load_config(kDesktop)["artist_name"], "Imported");
  EXPECT_EQ(load_config(kDesktop)["voice_config_filename"], "mine.json");
  auto none = browser.post_form("/api/voice-config/upload", {{"filename", "x", "", ""}}, testkit::csrf_headers());
  ASSERT_TRUE(none);
  EXPECT_EQ(json::parse(none->body), json({{"ok", false}, {"error", "No file uploaded"}}));

  auto packs = browser.get("/api/starter-packs");
  ASSERT_TRUE(packs);
  EXPECT_EQ(json::parse(packs->body), json({{"ok", true}, {"packs", json::array()}}));
  EXPECT_EQ(browser.get("/api/starter-packs/missing")->status, 404);
}

}  // namespace
}  // namespace tovrane::panel
