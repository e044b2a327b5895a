#include "web/session_end.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace tovrane::web
