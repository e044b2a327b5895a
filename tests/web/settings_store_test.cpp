// The per-user settings store: desktop file + credential store + overrides, the hosted
// account row, scopes and folders.
#include "web/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "kit/unique_suffix.h"
#include "kit/temp_dir.h"
#include "shared/db.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {
namespace {

using json = nlohmann::json;

// Sets (or, with nullptr, removes) an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class DesktopSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& key : env_override_keys()) cleared_.push_back(std::make_unique<ScopedEnv>(key.c_str(), nullptr));
    store_ = make_memory_credential_store(true);
    set_credential_store(store_);
  }
  void TearDown() override { set_credential_store(nullptr); }
  json file() { return shared::read_json(data_.path() / "tovrane_config.json"); }

  testkit::TempDataDir data_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::shared_ptr<CredentialStore> store_;
  const AccountScope desktop_{};
};

TEST_F(DesktopSettings, MissingOrBrokenFileIsEmpty) {
  EXPECT_EQ(load_config(desktop_), json::object());
  data_.write("tovrane_config.json", "{not json");
  EXPECT_EQ(load_config(desktop_), json::object());
  data_.write("tovrane_config.json", "[1,2]");
  EXPECT_EQ(load_config(desktop_), json::object());
}

TEST_F(DesktopSettings, SecretsGoToTheCredentialStoreAndComeBack) {
  json cfg = {{"artist_name", "Mira"},
              {"GELATO_API_KEY", "gk-123"},
              {"GELATO_STORE_ID", "store-1"},
              {"social", {{"enabled", true}}},
              {"thumbnail_size", "1024"}};
  save_config(desktop_, cfg);
  auto on_disk = file();
  EXPECT_FALSE(on_disk.contains("GELATO_API_KEY")) << "the store took it";
  EXPECT_EQ(on_disk["GELATO_STORE_ID"], "store-1");
  EXPECT_EQ(store_->get("GELATO_API_KEY"), "gk-123");
  EXPECT_EQ(load_config(desktop_), cfg);
  struct stat st {};
  ASSERT_EQ(::stat((data_.path() / "tovrane_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DesktopSettings, UnusableCredentialStoreKeepsSecretsInAPrivateFile) {
  set_credential_store(make_memory_credential_store(false));
  save_config(desktop_, {{"PRINTFUL_TOKEN", "pt-9"}, {"artist_name", "Mira"}});
  EXPECT_EQ(file()["PRINTFUL_TOKEN"], "pt-9");
  EXPECT_EQ(load_config(desktop_)["PRINTFUL_TOKEN"], "pt-9");
  struct stat st {};
  ASSERT_EQ(::stat((data_.path() / "tovrane_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DesktopSettings, ClearedSecretStaysCleared) {
  save_config(desktop_, {{"ANTHROPIC_API_KEY", "sk-ant-old"}});
  auto cfg = load_config(desktop_);
  ASSERT_EQ(cfg["ANTHROPIC_API_KEY"], "sk-ant-old");
  cfg["ANTHROPIC_API_KEY"] = "";
  save_config(desktop_, cfg);
  EXPECT_EQ(load_config(desktop_)["ANTHROPIC_API_KEY"], "");
  EXPECT_FALSE(store_->get("ANTHROPIC_API_KEY"));
}

TEST_F(DesktopSettings, EnvironmentOverridesWinOnLoadButAreNeverSaved) {
  save_config(desktop_, {{"GELATO_STORE_ID", "from-file"}, {"artist_name", "Mira"}});
  ScopedEnv env("GELATO_STORE_ID", "from-env");
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-env");
  ScopedEnv empty("SHOPIFY_STORE", "");
  auto cfg = load_config(desktop_);
  EXPECT_EQ(cfg["GELATO_STORE_ID"], "from-env");
  EXPECT_EQ(cfg["ANTHROPIC_API_KEY"], "sk-env");
  EXPECT_FALSE(cfg.contains("SHOPIFY_STORE")) << "an empty variable overrides nothing";

  cfg["artist_name"] = "Mira Q";
  save_config(desktop_, cfg);
  auto on_disk = file();
  EXPECT_EQ(on_disk["GELATO_STORE_ID"], "from-file");
  EXPECT_FALSE(on_disk.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(store_->get("ANTHROPIC_API_KEY"));
  EXPECT_EQ(on_disk["artist_name"], "Mira Q");

  // A value the user changed away from the override is theirs and is stored.
  cfg["GELATO_STORE_ID"] = "typed";
  save_config(desktop_, cfg);
  EXPECT_EQ(file()["GELATO_STORE_ID"], "typed");
}

TEST_F(DesktopSettings, AliasAndRetiredBridgeScrub) {
  data_.write("tovrane_config.json",
              R"({"PRINTIFY_TOKEN": "tok-1", "OAUTH_BRIDGE_URL": "https://TOVRANE-OAUTH-BRIDGE.up.railway.app/x"})");
  auto cfg = load_config(desktop_);
  EXPECT_EQ(cfg["PRINTIFY_API_KEY"], "tok-1");
  EXPECT_EQ(cfg["OAUTH_BRIDGE_URL"], "");
  data_.write(
      "tovrane_config.json",
      R"({"PRINTIFY_TOKEN": "tok-1", "PRINTIFY_API_KEY": "key-2", "OAUTH_BRIDGE_URL": "https://mine.example"})");
  cfg = load_config(desktop_);
  EXPECT_EQ(cfg["PRINTIFY_API_KEY"], "key-2");
  EXPECT_EQ(cfg["OAUTH_BRIDGE_URL"], "https://mine.example");
}

TEST_F(DesktopSettings, ConcurrentUpdatesKeepEveryKey) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) {
        update_config(desktop_, [&](json& cfg) { cfg["k" + std::to_string(i) + "_" + std::to_string(j)] = j; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_config(desktop_).size(), 40u);
}

TEST(SettingsScope, FingerprintAndFolders) {
  testkit::TempDataDir data;
  AccountScope desktop;
  AccountScope a{"artist@example.com"};
  AccountScope b{"Artist@example.com"};
  EXPECT_EQ(desktop.fingerprint(), "");
  EXPECT_EQ(a.fingerprint(), shared::sha256_hex("artist@example.com").substr(0, 16));
  EXPECT_NE(a.fingerprint(), b.fingerprint()) << "no case folding";
  auto root = data.path();
  auto fp = a.fingerprint();
  EXPECT_EQ(desktop.incoming_dir(), root / "incoming");
  EXPECT_EQ(a.incoming_dir(), root / "incoming" / "users" / fp);
  EXPECT_EQ(desktop.archive_master_dir(), root / "archive" / "master");
  EXPECT_EQ(a.archive_master_dir(), root / "archive" / "users" / fp / "master");
  EXPECT_EQ(a.batch_hold_dir(), root / "batch_hold" / "users" / fp);
  EXPECT_EQ(desktop.state_file("pending_sync.json"), root / "pending_sync.json");
  EXPECT_EQ(a.state_file("pending_sync.json"), root / "users" / fp / "pending_sync.json");
  EXPECT_EQ(a.state_file("cache/trends.json"), root / "cache" / "users" / fp / "trends.json");
  EXPECT_EQ(_scoped_dir(a, "/x", "sub"), fs::path("/x/users") / fp / "sub");
  EXPECT_EQ(_scoped_dir(desktop, "/x"), fs::path("/x"));
  EXPECT_FALSE(_config_storage_key(desktop));
  EXPECT_EQ(_config_storage_key(a), "artist@example.com");
}

TEST(SettingsRules, IsConfigured) {
  const json shop_creds = {
      {"SHOPIFY_STORE", "s.myshopify.com"}, {"SHOPIFY_CLIENT_ID", "id"}, {"SHOPIFY_CLIENT_SECRET", "sec"}};
  struct Case {
    std::string name;
    json cfg;
    bool shopify, storage, configured;
  };
  auto with = [](json a, const json& b) {
    a.update(b);
    return a;
  };
  const Case cases[] = {
      {"empty", json::object(), false, false, false},
      {"client credentials + printify", with(shop_creds, {{"PRINTIFY_API_KEY", "k"}, {"PRINTIFY_SHOP_ID", 7}}), true,
       false, true},
      {"printify key without shop", with(shop_creds, {{"PRINTIFY_API_KEY", "k"}}), true, false, false},
      {"blank token does not count", {{"SHOPIFY_STORE", "s"}, {"SHOPIFY_ACCESS_TOKEN", "  "}}, false, false, false},
      {"b2 + gelato without shopify",
       {{"B2_KEY_ID", "a"},
        {"B2_APP_KEY", "b"},
        {"B2_BUCKET_NAME", "c"},
        {"B2_BUCKET_ID", "d"},
        {"B2_ENDPOINT", "e"},
        {"GELATO_API_KEY", "g"},
        {"GELATO_STORE_ID", "s"}},
       false,
       true,
       false},
      {"token + printful",
       {{"SHOPIFY_STORE", "s"}, {"SHOPIFY_ACCESS_TOKEN", "t"}, {"PRINTFUL_TOKEN", "p"}, {"PRINTFUL_STORE_ID", "1"}},
       true,
       false,
       true},
      {"dropbox",
       {{"DROPBOX_APP_KEY", "a"}, {"DROPBOX_APP_SECRET", "b"}, {"DROPBOX_REFRESH_TOKEN", "c"}},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_has_shopify(c.cfg), c.shopify) << c.name;
    EXPECT_EQ(_has_any_storage_backend(c.cfg), c.storage) << c.name;
    EXPECT_EQ(is_configured(c.cfg), c.configured) << c.name;
  }
}

TEST(SettingsRules, MaskingCoversUnlistedSecrets) {
  json cfg = {{"ANTHROPIC_API_KEY", "sk-ant-1234567890"},
              {"WOO_WP_APP_PASSWORD", "abcd efgh ijkl"},
              {"DISCORD_WEBHOOK_URL", "https://discord.com/api/webhooks/1/abcdef"},
              {"FRED_API_KEY", "short"},
              {"artist_name", "Mira"},
              {"SHOPIFY_STORE", "s.myshopify.com"},
              {"social",
               {{"platforms",
                 {{"bluesky", {{"handle", "mira"}, {"app_password", "xxxx-yyyy-zzzz"}}},
                  {"pinterest", {{"token", "pina_1234567890"}, {"board_id", "42"}}}}}}}};
  auto m = mask_secrets(cfg);
  EXPECT_EQ(m["ANTHROPIC_API_KEY"], "...7890");
  EXPECT_EQ(m["WOO_WP_APP_PASSWORD"], "...ijkl");
  EXPECT_EQ(m["DISCORD_WEBHOOK_URL"], "...cdef");
  EXPECT_EQ(m["FRED_API_KEY"], "****");
  EXPECT_EQ(m["artist_name"], "Mira");
  EXPECT_EQ(m["SHOPIFY_STORE"], "s.myshopify.com");
  EXPECT_EQ(m["social"]["platforms"]["bluesky"]["app_password"], "...zzzz");
  EXPECT_EQ(m["social"]["platforms"]["bluesky"]["handle"], "mira");
  EXPECT_EQ(m["social"]["platforms"]["pinterest"]["token"], "...7890");
  EXPECT_EQ(m["social"]["platforms"]["pinterest"]["board_id"], "42");
  EXPECT_EQ(mask_value(""), "");

  // Names ending like a credential are secrets, listed or not, in either case.
  for (const char* name : {"FTP_PASS", "WEBDAV_PASS", "ftp_pass", "NAS_PASSWORD", "CALENDARIFIC_KEY", "MET_OFFICE_KEY",
                           "SERPAPI_KEY", "WOO_CONSUMER_KEY", "ANY_NEW_SECRET", "ANY_NEW_TOKEN"})
    EXPECT_TRUE(is_secret_like_key(name)) << name;
  for (const char* name : {"FTP_USER", "FTP_HOST", "WEBDAV_URL", "PASS", "KEY", "KEYWORDS", "PASSAGE_TEXT",
                           "ANALYSIS_CLASSIFICATION_KEY", "analysis_classification_key"})
    EXPECT_FALSE(is_secret_like_key(name)) << name;
}

// ---- hosted: the account's row ----

class HostedSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TOVRANE_TEST_DATABASE_URL");
    if (!url || !*url) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set: no PostgreSQL server for this run";
    url_ = url;
    shared::db::set_database_url(url_);
    ASSERT_TRUE(shared::db::ensure_schema());
    auto suffix = testkit::unique_suffix() + "-" + std::to_string(counter_++) + "@example.com";
    a_ = AccountScope{"a-" + suffix};
    b_ = AccountScope{"b-" + suffix};
  }
  void TearDown() override { shared::db::set_database_url(""); }

  static inline int counter_ = 0;
  std::string url_;
  AccountScope a_, b_;
  testkit::TempDataDir data_;
};

TEST_F(HostedSettings, RoundTripAndAccountsAreSeparate) {
  ScopedEnv env("GELATO_STORE_ID", "from-env");
  EXPECT_EQ(load_config(a_), json::object());
  save_config(a_, {{"artist_name", "A"}, {"GELATO_API_KEY", "ka"}});
  save_config(b_, {{"artist_name", "B"}});
  auto a = load_config(a_);
  EXPECT_EQ(a, (json{{"artist_name", "A"}, {"GELATO_API_KEY", "ka"}})) << "no overrides for an account";
  EXPECT_EQ(load_config(b_), (json{{"artist_name", "B"}}));
  EXPECT_FALSE(fs::exists(data_.path() / "tovrane_config.json")) << "the desktop file is untouched";
}

TEST_F(HostedSettings, OutageDuringSaveLosesNothing) {
  save_config(a_, {{"artist_name", "A"}, {"ANTHROPIC_API_KEY", "sk-a"}});
  shared::db::set_database_url("postgresql://tovrane:tovrane@127.0.0.1:1/none?connect_timeout=2");
  EXPECT_THROW(load_config(a_), shared::db::DbError) << "a read error is never an empty map";
  EXPECT_THROW(save_config(a_, {{"artist_name", "changed"}}), shared::db::DbError);
  EXPECT_THROW(update_config(a_, [](json& c) { c["x"] = 1; }), shared::db::DbError);
  shared::db::set_database_url(url_);
  EXPECT_EQ(load_config(a_), (json{{"artist_name", "A"}, {"ANTHROPIC_API_KEY", "sk-a"}}));
}

}  // namespace
}  // namespace tovrane::web
