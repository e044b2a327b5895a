// Onboarding passes against PostgreSQL (TOVRANE_TEST_DATABASE_URL) in a schema of this
// process's own, with fake Resend and a set clock.
#include "shared/onboarding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include "fakes/fake_llm.h"
#include "kit/fake_clock.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/settings_view.h"

namespace tovrane::shared::onboarding {
namespace {

using json = nlohmann::json;
using testkit::Reply;
using namespace std::chrono;

// Gives each test a fresh schema, a fixed clock and e-mail settings. Tests put rows in with
// account(), call run_onboarding_pass() and compare its summary with what the fake Resend
// received. Database URL, clock and HTTP redirects are shared by the process, so TearDown puts
// them back.
class OnboardingPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TOVRANE_TEST_DATABASE_URL");
    // The skip leaves SetUp before schema_ is set. TearDown still runs, and its check for an empty
    // schema_ keeps it from connecting without a URL.
    if (!url || !*url) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set: no PostgreSQL server for this run";
    base_url_ = url;
    // The process id keeps test processes running at the same time apart. Dropping first clears
    // what a killed run with the same id may have left.
    schema_ = "nudges_" + std::to_string(::getpid());
    sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    // %3D is an encoded "=", so the server gets -csearch_path=<schema> and unqualified table names
    // resolve to this test's schema.
    db::set_database_url(base_url_ + "?options=-csearch_path%3D" + schema_);
    ASSERT_TRUE(db::ensure_schema());
    // A fixed start makes row ages exact: no nudge falls due because the test itself ran slowly.
    clock_ = std::make_shared<testkit::FakeClock>(system_clock::time_point(seconds(1'800'000'000)));
    shared::set_clock(clock_);
  }
  void TearDown() override {
    shared::set_clock(nullptr);
    shared::http::clear_redirects();
    db::set_database_url("");
    if (!schema_.empty()) sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  // Opens its own connection on the base URL, which has no search path, so statements must name
  // the schema themselves. Without a surrounding transaction the rows are visible to the pass as
  // soon as this returns.
  void sql(const std::string& stmt) {
    pqxx::connection c(base_url_);
    pqxx::nontransaction tx(c);
    tx.exec(stmt);
  }
  // An account row; times are hours before the clock's now (negative = unset).
  void account(const std::string& key, const std::string& email, double seen_h, double setup_h, double drop_h,
               const std::string& sent = "[]") {
    const double now = duration<double>(clock_->now().time_since_epoch()).count();
    // Turns an age into a timestamp: 25 hours gives now minus 90000 seconds. Any negative age
    // becomes NULL, meaning the step has not happened.
    auto at = [&](double h) { return h < 0 ? std::string("NULL") : "to_timestamp(" + std::to_string(now - h * 3600) + ")"; };
    sql("INSERT INTO " + schema_ + ".user_configs (account_key, config, email, first_seen_at, setup_completed_at, "
        "first_drop_at, nudges_sent) VALUES ('" + key + "', '{}', " + (email.empty() ? "NULL" : "'" + email + "'") +
        ", " + at(seen_h) + ", " + at(setup_h) + ", " + at(drop_h) + ", '" + sent + "')");
  }
  std::string base_url_, schema_;
  std::shared_ptr<testkit::FakeClock> clock_;
  // As a member this scope covers the whole test, SetUp and TearDown included. A test can still
  // hide one of its values with a scope of its own.
  ScopedSettings settings_{SettingsMap{{"RESEND_API_KEY", "resend-key"},
                                       {"RESEND_FROM_ADDRESS", "Tovrane <hello@example.test>"},
                                       {"TOVRANE_LOGIN_URL", "https://panel.example.test/login"},
                                       {"SUPPORT_INBOX", "help@example.test"},
                                       {"RESEND_DISABLE_TEST_ROUTING", "1"}}};
};

TEST_F(OnboardingPassTest, EachNudgeGoesOutOnceToAccountsWithAnEmail) {
  testkit::FakeResend resend;
  account("nomail-account", "", 30, -1, -1);                      // no e-mail: never nudged
  account("stalled-account", "stalled@studio.example.com", 25, -1, -1);  // setup_24h
  account("fresh-account", "fresh@studio.example.com", 23, -1, -1);      // not yet 24 h
  account("week-account", "week@studio.example.com", 200, 24 * 8, -1);   // check_in_7d
  // Set up 31 days ago, so the 7-day check-in has passed too; listing it as sent leaves the 30-day
  // one as the nudge expected.
  account("month-account", "month@studio.example.com", 800, 24 * 31, -1, R"(["check_in_7d"])");  // check_in_30d
  // Set up 40 hours ago, which is too early for the 7-day check-in, so the first drop an hour ago
  // is what makes this account due.
  account("drop-account", "drop@studio.example.com", 50, 40, 1, R"(["setup_24h"])");  // milestone_first_drop

  auto summary = run_onboarding_pass();
  // Four of the six rows: the account without an address and the one seen 23 hours ago are not
  // counted as due, nor as skipped.
  EXPECT_EQ(summary["due"], 4);
  EXPECT_EQ(summary["sent"], 4);
  EXPECT_EQ(summary["skipped"], 0);
  EXPECT_EQ(summary["errors"], 0);
  std::map<std::string, std::string> by_account;
  // The summary shortens account keys to their first eight characters, so "stalled-account" is
  // found under "stalled-". The test keys differ within those eight.
  for (const auto& d : summary["details"]) by_account[d["account"]] = d["nudge"];
  EXPECT_EQ(by_account, (std::map<std::string, std::string>{{"stalled-", "setup_24h"},
                                                             {"week-acc", "check_in_7d"},
                                                             {"month-ac", "check_in_30d"},
                                                             {"drop-acc", "milestone_first_drop"}}));

  struct Expected {
    std::string to, subject, headline, first_point;
  };
  const Expected expected[] = {
      {"stalled@studio.example.com", "Stuck on your Tovrane setup? We can help.", "Need a hand finishing setup?",
       "1. Pick a starter pack."},
      {"week@studio.example.com", "How's Tovrane working for you?", "One week in, how's it going?",
       "1. \"The copy sounds too generic.\""},
      {"month@studio.example.com", "30 days of Tovrane, your month in review", "A month in. Nice work.",
       "1. Back up your voice config."},
      {"drop@studio.example.com", "Your first Tovrane is live", "First drop shipped. Welcome to the club.",
       "1. Check the copy."},
  };
  auto calls = resend.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.to);
    // Calls are matched by recipient because the order in which accounts are mailed is not part of
    // what is checked.
    auto it = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.json()["to"][0] == e.to; });
    ASSERT_NE(it, calls.end());
    auto body = it->json();
    EXPECT_EQ(body["subject"], e.subject);
    EXPECT_EQ(body["from"], "Tovrane <hello@example.test>");
    // Searching the dumped value accepts the reply address as a string or as a list. A missing
    // field becomes null and fails the check.
    EXPECT_EQ(body.value("reply_to", json()).dump().find("help@example.test") != std::string::npos, true);
    const std::string text = body["text"];
    // Finding the headline at position 0 means the plain text starts with it, followed by a blank
    // line.
    EXPECT_EQ(text.rfind(e.headline + "\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(e.first_point), std::string::npos) << text;
    EXPECT_NE(text.find("\nOpen Tovrane: https://panel.example.test/login"), std::string::npos);
    const std::string html = body["html"];
    EXPECT_NE(html.find("Open Tovrane"), std::string::npos);
    EXPECT_NE(html.find("https://panel.example.test/login"), std::string::npos);
    EXPECT_NE(html.find("<strong>"), std::string::npos);
  }
  // The italic field names of the week check-in.
  auto week = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.json()["to"][0] == "week@studio.example.com"; });
  // The loop above has already asserted that a call to this address exists, so the iterator can be
  // dereferenced.
  EXPECT_NE(week->json()["html"].get<std::string>().find("<em>copy_never_use</em>"), std::string::npos);

  // Nothing is sent twice.
  auto again = run_onboarding_pass();
  EXPECT_EQ(again["due"], 0);
  EXPECT_EQ(resend.calls().size(), 4u);
  // Twenty-two more days: the week account is due its month check-in, once.
  clock_->advance(hours(24 * 22));
  auto later = run_onboarding_pass();
  // The week account reaches 8 + 22 = 30 days since setup. The fresh one was seen 23 + 528 = 551
  // hours ago and still has no setup. The drop account was set up 568 hours ago, over 23 days. The
  // stalled and month accounts have had their nudges already.
  EXPECT_EQ(later["due"], 3);  // check_in_30d (week), setup_24h (fresh), check_in_7d (drop)
  EXPECT_EQ(run_onboarding_pass()["due"], 0);
}

TEST_F(OnboardingPassTest, FailedSendIsCountedAndRetriedOnTheNextPass) {
  testkit::FakeResend resend;
  account("first-account", "one@studio.example.com", 30, -1, -1);
  account("second-account", "two@studio.example.com", 30, -1, -1);
  // Replies are used in order: the first pass takes the success and the 422, the second pass takes
  // the last success. One refused mail must not stop the pass or mark its account as nudged.
  resend.script({Reply::json({{"id", "email_1"}}),
                 Reply::json({{"statusCode", 422}, {"name", "validation_error"}, {"message", "bad"}}, 422),
                 Reply::json({{"id", "email_2"}})});
  auto summary = run_onboarding_pass();
  EXPECT_EQ(summary["due"], 2);
  EXPECT_EQ(summary["sent"], 1);
  EXPECT_EQ(summary["skipped"], 0);
  EXPECT_EQ(summary["errors"], 1);
  // Either account may be the one that meets the 422, so the test learns which from the summary
  // instead of assuming an order.
  std::string failed;
  for (const auto& d : summary["details"]) {
    if (d["status"] != "sent") {
      failed = d["account"];
      EXPECT_EQ(d["status"].get<std::string>().rfind("exception: ", 0), 0u) << d.dump();
    }
  }
  auto retry = run_onboarding_pass();
  EXPECT_EQ(retry["due"], 1);
  EXPECT_EQ(retry["sent"], 1);
  // The retry goes to the account that failed; the one already mailed is not due again.
  EXPECT_EQ(retry["details"][0]["account"], failed);
  EXPECT_EQ(run_onboarding_pass()["due"], 0);
}

TEST_F(OnboardingPassTest, WithoutAnEmailKeyEveryDueNudgeIsAnErrorAndStaysDue) {
  // Hides the fixture's key for this test. The second pass shows that a nudge that could not be
  // sent is not recorded as sent.
  ScopedSettings no_key(SettingsMap{{"RESEND_API_KEY", ""}});
  account("keyless-account", "k@studio.example.com", 30, -1, -1);
  for (int pass = 0; pass < 2; ++pass) {
    auto summary = run_onboarding_pass();
    EXPECT_EQ(summary["due"], 1);
    EXPECT_EQ(summary["errors"], 1);
    EXPECT_EQ(summary["details"][0]["status"], "no-resend-key");
  }
}

// Uses no fixture, so it runs without a server. An empty URL means no database is configured,
// which is an empty pass and not an error.
TEST(OnboardingWithoutDatabase, PassIsEmpty) {
  db::set_database_url("");
  auto summary = run_onboarding_pass();
  EXPECT_EQ(summary, json({{"due", 0}, {"sent", 0}, {"skipped", 0}, {"errors", 0}, {"details", json::array()}}));
}

// A store that cannot be reached fails the pass; it is not "nothing due". Needs no server:
// nothing listens on port 1.
TEST(OnboardingPassUnreadable, AnUnreachableStoreIsReportedAsAnError) {
  db::set_database_url("postgresql://tovrane@127.0.0.1:1/none?connect_timeout=2");
  auto summary = run_onboarding_pass();
  // No fixture restores the URL here, so it is cleared before the checks and later tests do not
  // inherit the dead address.
  db::set_database_url("");
  EXPECT_EQ(summary["due"], 0);
  EXPECT_EQ(summary["errors"], 1);
  ASSERT_EQ(summary["details"].size(), 1u);
  // For a failed read the details hold a plain string, not the object with account, nudge and
  // status that a due nudge gets.
  EXPECT_EQ(summary["details"][0].get<std::string>().rfind("db-import: ", 0), 0u) << summary.dump();
}

}  // namespace
}  // namespace tovrane::shared::onboarding
