#include "web/session_end.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web/router.h"
#include "web/settings_store.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {
namespace {

TEST(SessionEnd, LogoutEndsEarlierSessionsOfThatAccountAcrossRestarts) {
  testkit::TempDir dir;
  const char* old = std::getenv("TOVRANE_DATA_DIR");
  std::string saved = old ? old : "";
  ::setenv("TOVRANE_DATA_DIR", dir.path().c_str(), 1);
  testkit::ScopedFakeClock clock;
  clock->set(std::chrono::system_clock::from_time_t(5000));
  reset_session_end_cache();

  AccountScope desktop, ana{"ana@example.com"}, bo{"bo@example.com"};
  EXPECT_TRUE(session_not_ended(ana, 4000));
  end_sessions(ana);
  EXPECT_FALSE(session_not_ended(ana, 4999));
  EXPECT_FALSE(session_not_ended(ana, 5000)) << "issued in the logout's own second";
  EXPECT_TRUE(session_not_ended(ana, 5001));
  EXPECT_TRUE(session_not_ended(bo, 4999)) << "another account's sessions go on";
  EXPECT_TRUE(session_not_ended(desktop, 4999));

  // A restart forgets nothing: the time is read back from the account's state folder.
  reset_session_end_cache();
  EXPECT_FALSE(session_not_ended(ana, 4999));
  EXPECT_TRUE(fs::exists(ana.state_file(dir.path() / "session_not_before.json")));

  // The router refuses the ended cookie; the session's account decides which time applies.
  Router router;
  install_session_end_check(router);
  clock->set(std::chrono::system_clock::from_time_t(4990));
  auto ana_cookie = router.encode_session({{"_authed", true}, {"user_id", "ana@example.com"}});
  auto bo_cookie = router.encode_session({{"_authed", true}, {"user_id", "bo@example.com"}});
  clock->set(std::chrono::system_clock::from_time_t(5010));
  EXPECT_FALSE(router.decode_session(ana_cookie));
  EXPECT_TRUE(router.decode_session(bo_cookie));
  EXPECT_TRUE(router.decode_session(router.encode_session({{"_authed", true}, {"user_id", "ana@example.com"}})));
  // A session that is not signed in belongs to the shared (desktop) time.
  EXPECT_EQ(session_scope(nlohmann::json{{"user_id", "ana@example.com"}}).key, "");

  // One session's sign-out ends that session only, across restarts, and every cookie of it,
  // also one sent back after the sign-out by a request that was in flight.
  AccountScope cy{"cy@example.com"};
  end_session(cy, "phone");
  reset_session_end_cache();
  EXPECT_FALSE(session_not_ended(cy, 4999, "phone"));
  EXPECT_FALSE(session_not_ended(cy, 5020, "phone"));
  EXPECT_TRUE(session_not_ended(cy, 4999, "laptop"));
  EXPECT_TRUE(session_not_ended(cy, 4999)) << "a session without an id ends only with the whole account";
  auto phone = router.encode_session({{"_authed", true}, {"user_id", "cy@example.com"}, {"_sid", "phone"}});
  auto laptop = router.encode_session({{"_authed", true}, {"user_id", "cy@example.com"}, {"_sid", "laptop"}});
  EXPECT_FALSE(router.decode_session(phone));
  EXPECT_TRUE(router.decode_session(laptop));
  // The record of ended sessions is bounded: past its size every session of the account ends,
  // none is let back in.
  for (int i = 0; i < 600; ++i) end_session(cy, "s" + std::to_string(i));
  EXPECT_FALSE(session_not_ended(cy, 5009, "phone"));
  EXPECT_FALSE(session_not_ended(cy, 5009, "laptop"));
  EXPECT_TRUE(session_not_ended(cy, 5011, "laptop"));
  EXPECT_LT(shared::read_text_file(cy.state_file(dir.path() / "session_not_before.json")).value_or("").size(),
            64u * 1024);

  reset_session_end_cache();
  if (old)
    ::setenv("TOVRANE_DATA_DIR", saved.c_str(), 1);
  else
    ::unsetenv("TOVRANE_DATA_DIR");
}

// An account that signs in and out more often than its record of ended sessions holds: the
// sign-in right after the sign-out that overflows it, in the same second, holds; the sessions
// that ended stay ended (also after a restart), with sign-outs all in one second or one a second.
TEST(SessionEnd, SignInAfterTheRecordOverflowsInTheSameSecondHolds) {
  testkit::TempDataDir dir;
  testkit::ScopedFakeClock clock;
  Router router;
  install_session_end_check(router);
  struct Case {
    const char* name;
    int seconds_between_sign_outs;
  };
  for (const Case c : {Case{"all in one second", 0}, Case{"one a second", 1}}) {
    SCOPED_TRACE(c.name);
    reset_session_end_cache();
    const std::string account = std::string("loop-") + std::to_string(c.seconds_between_sign_outs) + "@example.com";
    AccountScope scope{account};
    auto cookie = [&](const std::string& sid) {
      return router.encode_session({{"_authed", true}, {"user_id", account}, {"_sid", sid}});
    };
    long long t = 100000;
    clock->set(std::chrono::system_clock::from_time_t(t));
    std::vector<std::string> ended_cookies;
    for (int i = 1; i <= 513; ++i) {
      t += c.seconds_between_sign_outs;
      clock->set(std::chrono::system_clock::from_time_t(t));
      ended_cookies.push_back(cookie("s" + std::to_string(i)));  // signed in, then out
      end_session(scope, "s" + std::to_string(i));
    }
    // The 513th sign-out's second: a new sign-in.
    const auto fresh = cookie("fresh");
    EXPECT_TRUE(router.decode_session(fresh)) << "a sign-in in the second of the 513th sign-out";
    EXPECT_TRUE(session_not_ended(scope, t, "fresh"));
    for (int restart = 0; restart < 2; ++restart) {
      if (restart) reset_session_end_cache();
      for (std::size_t i : {std::size_t{0}, std::size_t{255}, std::size_t{511}, std::size_t{512}})
        EXPECT_FALSE(router.decode_session(ended_cookies[i])) << "ended session s" << i + 1 << ", restart " << restart;
      // A cookie of an ended session sent back after its sign-out by a request in flight.
      EXPECT_FALSE(session_not_ended(scope, t, "s513"));
      EXPECT_TRUE(router.decode_session(fresh));
    }
    if (c.seconds_between_sign_outs == 0) {
      // The record that grew past its bound within one second is bounded again in the next.
      clock->set(std::chrono::system_clock::from_time_t(++t));
      end_session(scope, "next");
      EXPECT_LT(shared::read_text_file(scope.state_file(dir.path() / "session_not_before.json")).value_or("").size(),
                1024u);
      EXPECT_FALSE(router.decode_session(ended_cookies[512]));
      EXPECT_FALSE(router.decode_session(fresh)) << "issued before the next overflow: all the sessions end";
      EXPECT_TRUE(router.decode_session(cookie("newest")));
    }
  }
  reset_session_end_cache();
}

}  // namespace
}  // namespace tovrane::web
