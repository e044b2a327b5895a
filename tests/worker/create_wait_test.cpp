// A request of this run that got no answer is looked for until it can no longer land; meanwhile
// the worker shows the wait under the drop that sent it, as it shows a wait after a restart.
#include "worker/create_wait.h"

#include <gtest/gtest.h>

#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "providers/provider_module.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "worker/disk_wait.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using testkit::FakeVendor;
using testkit::Reply;
using testkit::ScopedFakeClock;
namespace http = shared::http;

TEST(CreateWaitTest, ARequestWithoutAnAnswerIsShownUnderItsDropWhileItIsLookedFor) {
  FakeVendor vendor;
  vendor.redirect("api.slowvendor.example");
  ScopedFakeClock clock;
  show_unanswered_creates();
  providers::ProviderModule module{providers::ModuleProfile{.module = "slowvendor",
                                                            .display = "Slowvendor",
                                                            .base_env = "",
                                                            .default_base = "https://api.slowvendor.example/v1"}};
  const Reply slow = Reply::after_timeout({{"late", true}});
  vendor.on("POST", "/v1/things", std::vector<Reply>{slow, Reply::json({{"id", "sent-again"}}, 201)});

  int looks = 0;
  json shown_while_looking;
  providers::CallPolicy policy;
  policy.lookup_before_repeat = [&]() -> std::optional<http::Response> {
    if (++looks == 2) shown_while_looking = create_waits();
    if (looks < 3) return std::nullopt;
    return testkit::found_response({{"id", "landed"}});
  };
  http::Options opts;
  opts.timeout = 0.2;
  {
    DropScope scope("dusk");
    EXPECT_EQ(module.http("POST", "/things", opts, policy).json()["id"], "landed");
  }
  EXPECT_EQ(vendor.count("POST", "/v1/things"), 1u);
  ASSERT_EQ(shown_while_looking.size(), 1u) << shown_while_looking.dump();
  const auto& w = shown_while_looking[0];
  EXPECT_EQ(w["stem"], "dusk");
  EXPECT_EQ(w["vendor"], "Slowvendor");
  const auto message = w["message"].get<std::string>();
  EXPECT_NE(message.find("Slowvendor gave no answer in time"), std::string::npos) << message;
  EXPECT_NE(message.find("nothing is made twice"), std::string::npos) << message;
  EXPECT_TRUE(create_waits().empty()) << "the wait ends with the call";

  providers::set_landing_shown(nullptr);
  http::clear_redirects();
}

// After a restart the deadline of a request a stopped run sent comes from its journal record: on
// the machine's steady clock while it has not rebooted (a step of the wall clock changes nothing),
// else from the wall-clock time, never more than the time limit and margin from now (a clock set
// back an hour would otherwise hold the drop for an hour).
TEST(CreateWaitTest, AJournalledSendTimeGivesADeadlineThatNoClockStepStretches) {
  ScopedFakeClock clock;
  const double window = providers::landing_window(30);  // 30 s and the margin of 30 s
  json sent = sent_now(30);
  clock->advance(std::chrono::seconds(20));
  const double now = shared::steady_seconds();
  EXPECT_NEAR(landing_deadline(sent) - now, window - 20, 0.01);
  clock->set(clock->now() + std::chrono::hours(2));  // the wall clock steps forward
  EXPECT_NEAR(landing_deadline(sent) - now, window - 20, 0.01);
  clock->set(clock->now() - std::chrono::hours(3));  // ... and back
  EXPECT_NEAR(landing_deadline(sent) - now, window - 20, 0.01);

  // Written before a reboot (another boot id): the wall clock, capped.
  json rebooted = sent;
  rebooted["boot"] = "another-boot";
  rebooted["sent_at"] = shared::epoch_now() + 3600;  // the clock is an hour behind the one that wrote it
  EXPECT_NEAR(landing_deadline(rebooted) - now, window, 0.01);
  rebooted["sent_at"] = shared::epoch_now() - 25;
  EXPECT_NEAR(landing_deadline(rebooted) - now, window - 25, 0.01);
  // A record of an older version, without times: a whole time limit and margin from now.
  EXPECT_NEAR(landing_deadline(json{{"limit", 30}}) - now, window, 0.01);
}

}  // namespace
}  // namespace tovrane::worker
