/*
 * Checks where a setting's value comes from when several layers define it: values overlaid on one
 * view win over scopes opened on the thread, the innermost scope first, and those win over the
 * base, which is the environment or a fixed snapshot. Views look scopes up at each read, so one
 * view sees them come and go.
 */
#include "shared/settings_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace tovrane::shared {
namespace {

TEST(SettingsView, CallValuesThenThreadScopesThenTheBase) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  SettingsView env;
  EXPECT_EQ(env.get("PATH"), std::getenv("PATH"));
  EXPECT_FALSE(env.find("TOVRANE_SURELY_UNSET_NAME"));
  EXPECT_EQ(env.get("TOVRANE_SURELY_UNSET_NAME", "fb"), "fb");

  auto base = std::make_shared<const SettingsMap>(SettingsMap{{"A", "base"}, {"EMPTY", ""}});
  SettingsView snapshot = SettingsView::on_base(base);
  EXPECT_FALSE(snapshot.find("PATH")) << "a snapshot replaces the environment";
  // A name set to an empty value counts as found, so get() ignores the fallback; get_nonempty()
  // uses it.
  EXPECT_EQ(snapshot.get("EMPTY", "fb"), "");
  EXPECT_EQ(snapshot.get_nonempty("EMPTY", "fb"), "fb");

  ScopedSettings outer(SettingsMap{{"A", "outer"}, {"B", "outer"}});
  {
    ScopedSettings inner(SettingsMap{{"A", "inner"}});
    EXPECT_EQ(snapshot.get("A"), "inner");
    EXPECT_EQ(snapshot.get("B"), "outer");
    SettingsView call = snapshot.overlaid({{"A", "call"}});
    EXPECT_EQ(call.get("A"), "call");
    // A further overlay keeps earlier values for names it does not mention and replaces those it
    // does.
    EXPECT_EQ(call.overlaid({{"B", "later"}}).get("A"), "call");
    EXPECT_EQ(call.overlaid({{"A", "later"}}).get("A"), "later");
  }
  EXPECT_EQ(snapshot.get("A"), "outer");
}

TEST(SettingsView, ScopesBelongToTheirThreadAndEndWithTheirObject) {
  auto scope = std::make_shared<ScopedSettings>(SettingsMap{{"KEY", "mine"}});
  // Starts with a value so that an empty result proves the other thread really looked and found
  // nothing.
  std::optional<std::string> seen_elsewhere = "x";
  std::thread([&] { seen_elsewhere = SettingsView::on_base(std::make_shared<SettingsMap>()).find("KEY"); }).join();
  EXPECT_FALSE(seen_elsewhere);
  EXPECT_EQ(SettingsView().get("KEY"), "mine");

  // A scope that ends on another thread (a request object released elsewhere) is gone here too.
  std::thread([s = std::move(scope)]() mutable { s.reset(); }).join();
  EXPECT_FALSE(SettingsView::on_base(std::make_shared<SettingsMap>()).find("KEY"));
}

}  // namespace
}  // namespace tovrane::shared
