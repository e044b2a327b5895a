// The account store against a real PostgreSQL server (TOVRANE_TEST_DATABASE_URL).
#include "shared/db.h"

#include <gtest/gtest.h>

#include "kit/unique_suffix.h"
#include <unistd.h>

#include <cstdlib>
#include <pqxx/pqxx>

namespace tovrane::shared::db {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

TEST(NudgeRules, FirstRuleThatHoldsWins) {
  const TimePoint now = system_clock::now();
  auto ago = [&](int hours_ago) { return std::optional<TimePoint>(now - hours(hours_ago)); };
  const std::optional<TimePoint> none;
  struct Case {
    std::string name;
    std::optional<TimePoint> seen, setup, drop;
    std::vector<std::string> sent;
    std::string due;
  };
  const Case cases[] = {
      {"new account", ago(1), none, none, {}, ""},
      {"a day without setup", ago(24), none, none, {}, "setup_24h"},
      {"setup nudge already sent, still incomplete after 10 days", ago(240), none, none, {"setup_24h"}, ""},
      {"setup done 8 days ago", ago(300), ago(8 * 24), none, {}, "check_in_7d"},
      {"setup done 40 days ago, nothing sent: 7-day first", ago(1000), ago(40 * 24), none, {}, "check_in_7d"},
      {"then the 30-day one", ago(1000), ago(40 * 24), none, {"check_in_7d"}, "check_in_30d"},
      {"milestone waits for the setup nudge", ago(48), none, ago(1), {}, "setup_24h"},
      {"milestone once setup nudge sent", ago(48), none, ago(1), {"setup_24h"}, "milestone_first_drop"},
      {"everything sent",
       ago(1000),
       ago(40 * 24),
       ago(1),
       {"setup_24h", "check_in_7d", "check_in_30d", "milestone_first_drop", "check_in_7d"},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_due_nudge(now, c.seen, c.setup, c.drop, c.sent), c.due) << c.name;
  }
}

TEST(AccountStoreWithoutDatabase, DegradesToEmpty) {
  set_database_url("");
  EXPECT_FALSE(has_database());
  EXPECT_EQ(load_user_config("k"), json::object());
  EXPECT_FALSE(save_user_config("k", {{"a", 1}}));
  EXPECT_EQ(load_user_templates("k", "templates"), json::array());
  EXPECT_FALSE(save_user_templates("k", "templates", json::array()));
  EXPECT_TRUE(find_due_onboarding_nudges().empty());
}

class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TOVRANE_TEST_DATABASE_URL");
    if (!url || !*url) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set: no PostgreSQL server for this run";
    url_ = url;
    set_database_url(url_);
    ASSERT_TRUE(ensure_schema());
    ASSERT_TRUE(ensure_schema()) << "the schema statements are idempotent";
    key_ = "acct-" + testkit::unique_suffix() + "-" + std::to_string(counter_++) + "@example.com";
  }
  void TearDown() override { set_database_url(""); }

  // Runs SQL with its own connection (test set-up only).
  pqxx::result sql(const std::string& stmt) {
    pqxx::connection c(url_);
    pqxx::nontransaction tx(c);
    return tx.exec(stmt);
  }

  static inline int counter_ = 0;
  std::string url_, key_;
};

TEST_F(AccountStore, ConfigRoundTripAndUpsertKeepsOtherColumns) {
  EXPECT_EQ(load_user_config(key_), json::object()) << "no row";
  ASSERT_TRUE(save_user_templates(key_, "printful_templates", json::array({{{"name", "Poster"}}})));
  ASSERT_TRUE(save_user_config(key_, {{"artist_name", "O'Brien; DROP TABLE user_configs; --"}, {"n", 3}}));
  EXPECT_EQ(load_user_config(key_), (json{{"artist_name", "O'Brien; DROP TABLE user_configs; --"}, {"n", 3}}));
  EXPECT_EQ(load_user_templates(key_, "printful_templates"), json::array({{{"name", "Poster"}}}));
  ASSERT_TRUE(save_user_config(key_, {{"artist_name", "B"}}));
  EXPECT_EQ(load_user_config(key_), (json{{"artist_name", "B"}}));
  EXPECT_EQ(load_user_templates(key_, "printful_templates").size(), 1u) << "a config save leaves templates alone";
}

TEST_F(AccountStore, TemplateColumnsAreWhitelisted) {
  EXPECT_EQ(load_user_templates(key_, "config"), json::array());
  EXPECT_FALSE(save_user_templates(key_, "config", json::array({1})));
  EXPECT_FALSE(save_user_templates(key_, "templates = '[]'; --", json::array({1})));
  EXPECT_EQ(load_user_config(key_), json::object()) << "nothing was written";

  // A template save for a new account creates its row with empty settings and lists.
  ASSERT_TRUE(save_user_templates(key_, "templates", json::array({{{"gelato_id", "g1"}}})));
  EXPECT_EQ(load_user_config(key_), json::object());
  EXPECT_EQ(load_user_templates(key_, "printify_templates"), json::array());
  EXPECT_EQ(load_user_templates(key_, "templates"), json::array({{{"gelato_id", "g1"}}}));
}

TEST_F(AccountStore, JsonStoredAsTextIsParsed) {
  ASSERT_TRUE(save_user_config(key_, json::object()));
  sql("UPDATE user_configs SET config = to_jsonb('{\"a\": 1}'::text), templates = to_jsonb('[1]'::text) "
      "WHERE account_key = '" +
      key_ + "'");
  EXPECT_EQ(load_user_config(key_), (json{{"a", 1}}));
  EXPECT_EQ(load_user_templates(key_, "templates"), json::array({1}));
}

TEST_F(AccountStore, StampsAreSetOnce) {
  EXPECT_TRUE(mark_setup_complete(key_)) << "no row: nothing to change, no error";
  ASSERT_TRUE(set_user_email(key_, "  Mira@Example.COM "));
  ASSERT_TRUE(mark_setup_complete(key_));
  auto first = sql("SELECT setup_completed_at::text, email FROM user_configs WHERE account_key = '" + key_ + "'");
  ASSERT_FALSE(first[0][0].is_null());
  EXPECT_EQ(std::string(first[0][1].c_str()), "mira@example.com");
  ASSERT_TRUE(mark_setup_complete(key_));
  ASSERT_TRUE(mark_first_drop(key_));
  auto second =
      sql("SELECT setup_completed_at::text, first_drop_at IS NOT NULL FROM user_configs WHERE account_key = '" + key_ +
          "'");
  EXPECT_EQ(std::string(second[0][0].c_str()), std::string(first[0][0].c_str()));
  EXPECT_TRUE(second[0][1].as<bool>());
}

TEST_F(AccountStore, DueNudgesFollowTheRuleOrder) {
  ASSERT_TRUE(set_user_email(key_, "n@example.com"));
  sql("UPDATE user_configs SET first_seen_at = now() - interval '2 days', first_drop_at = now() "
      "WHERE account_key = '" +
      key_ + "'");
  auto due_for_me = [&]() -> std::string {
    for (const auto& n : find_due_onboarding_nudges()) {
      if (n.account_key == key_) {
        EXPECT_EQ(n.email, "n@example.com");
        return n.nudge_id;
      }
    }
    return "";
  };
  EXPECT_EQ(due_for_me(), "setup_24h");
  ASSERT_TRUE(record_nudge_sent(key_, "setup_24h"));
  EXPECT_EQ(due_for_me(), "milestone_first_drop");
  ASSERT_TRUE(record_nudge_sent(key_, "milestone_first_drop"));
  EXPECT_EQ(due_for_me(), "");
  auto sent =
      sql("SELECT nudges_sent::text, last_nudge_at IS NOT NULL FROM user_configs WHERE account_key = '" + key_ + "'");
  EXPECT_EQ(json::parse(sent[0][0].c_str()), json::array({"setup_24h", "milestone_first_drop"}));
  EXPECT_TRUE(sent[0][1].as<bool>());
}

TEST_F(AccountStore, ReconnectsAfterTheConnectionDies) {
  ASSERT_TRUE(save_user_config(key_, {{"v", 1}}));
  // Kill every server process of this role's connections except our own set-up one.
  ASSERT_TRUE(with_connection("terminate",
                              [](pqxx::connection& c) {
                                pqxx::nontransaction tx(c);
                                tx.exec("SELECT pg_terminate_backend(pg_backend_pid())");
                              }) == false)
      << "the statement kills its own connection and reports failure";
  EXPECT_EQ(load_user_config(key_), (json{{"v", 1}})) << "the next call reconnects";
}

TEST_F(AccountStore, ReadErrorIsAnErrorAndSchemaIsMadeWhenTheDatabaseComesBack) {
  ASSERT_TRUE(save_user_config(key_, {{"v", 1}}));
  set_database_url("postgresql://tovrane:tovrane@127.0.0.1:1/none?connect_timeout=2");
  EXPECT_THROW(load_user_config(key_), DbError);
  EXPECT_EQ(try_load_user_templates(key_, "templates"), std::nullopt);
  EXPECT_EQ(load_user_templates(key_, "templates"), json::array());
  EXPECT_FALSE(save_user_config(key_, {{"v", 2}}));

  // A database that had no schema when the process started gets it on first use.
  auto name = "tovrane_fresh_" + std::to_string(::getpid());
  sql("DROP DATABASE IF EXISTS " + name);
  sql("CREATE DATABASE " + name);
  auto fresh = url_.substr(0, url_.rfind('/') + 1) + name;
  set_database_url(fresh);
  EXPECT_TRUE(save_user_config(key_, {{"v", 3}}));
  EXPECT_EQ(load_user_config(key_), (json{{"v", 3}}));
  set_database_url(url_);
  sql("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  EXPECT_EQ(load_user_config(key_), (json{{"v", 1}}));
}

}  // namespace
}  // namespace tovrane::shared::db
