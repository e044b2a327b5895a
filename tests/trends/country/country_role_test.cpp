// The real program's --trends role with the sixteen country providers against the fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_country_sources.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "trends/trend_signals.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;

// Runs the program as a child process, so the in-process clock and fetch context of the other
// country tests are not used. The child learns of the fake through its environment, and no date is
// fixed, so the checks avoid date-bound content.
class CountryRoleTest : public ::testing::Test {
 protected:
  // Both runs of a test get the same data directory, which lets the second find what the first
  // stored.
  std::map<std::string, std::string> env() const {
    auto e = fake.credentials();
    e["TOVRANE_DATA_DIR"] = dir.path().string();
    e["TOVRANE_HTTP_REDIRECTS"] = fake.redirects_env();
    e["TOVRANE_TREND_HOST_SPACING_MS"] = "0";
    return e;
  }
  testkit::FakeCountrySources fake;
  testkit::TempDir dir;
};

TEST_F(CountryRoleTest, SixteenCountriesUnderTheirOwnLabels) {
  const auto out = (dir / "batch.json").string();
  std::vector<std::string> args = {"--trends", "abstract art", "-k", "wall art", "--export", out, "-p"};
  // The order matters: status entry i is compared with label i of the list further down, so a
  // country added here needs its label at the same position there.
  const std::vector<std::string> names = {"uk",     "canada", "australia", "japan",    "korea", "germany",
                                          "brazil", "france", "spain",     "mexico",   "india", "italy",
                                          "poland", "turkey", "nigeria",   "indonesia"};
  // The names go last because they are the values of the closing "-p".
  args.insert(args.end(), names.begin(), names.end());
  auto run = testkit::run_tovrane(args, env());
  ASSERT_EQ(run.status, 0) << run.err;
  auto batch = json::parse(dir.read("batch.json"));
  EXPECT_TRUE(validate_signal_batch_structure(batch).first);
  const std::vector<std::string> labels = {"uk_local",      "canada_local",    "australia_local", "japan_signals",
                                           "korea_signals", "germany_signals", "brazil_local",    "france_local",
                                           "spain_local",   "mexico_local",    "india_local",     "italy_local",
                                           "poland_local",  "turkey_local",    "nigeria_local",   "indonesia_local"};
  ASSERT_EQ(batch["provider_status"].size(), 16u);
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& st = batch["provider_status"][i];
    EXPECT_EQ(st["provider"], labels[i]);
    EXPECT_EQ(st["status"], "ok") << st.dump();
  }
  // Credentials are looked for in the exported file and in both output streams, since a log line
  // could leak a key as easily as the batch.
  const std::string everything = dir.read("batch.json") + run.out + run.err;
  for (const auto& [name, secret] : fake.credentials()) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << name;
  }

  // A second run within the day answers every country from the cache.
  fake.vendor().clear_requests();
  // Same arguments and environment, so this run overwrites the export that is read next. The
  // request log was emptied just before, so an empty log means this run asked no source.
  auto second = testkit::run_tovrane(args, env());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(fake.requests().empty());
  const json cached_batch = json::parse(dir.read("batch.json"));
  for (const auto& st : cached_batch["provider_status"]) {
    // The exact word also shows that the first run was free of source errors, because a stored
    // failure would be appended as "cached; ...".
    EXPECT_EQ(st["reason"], "cached");
  }
}

TEST_F(CountryRoleTest, ExtendedCandidatesAreInstalled) {
  auto avail = testkit::run_tovrane({"--trends", "--availability"}, env());
  ASSERT_EQ(avail.status, 0) << avail.err;
  auto j = json::parse(avail.out);
  std::set<std::string> available;
  // An entry may be a plain string or an object with a `name`; both forms are accepted.
  for (const auto& a : j["available"]) available.insert(a.is_string() ? a.get<std::string>() : a.value("name", ""));
  for (const char* name :
       {"local_uk", "local_canada", "local_australia", "local_japan", "local_korea", "local_germany"})
    EXPECT_TRUE(available.count(name)) << name << " " << avail.out;
  // The six names checked above are already installed when the program starts, so registering
  // again must add none and report 6 as present.
  auto reg = testkit::run_tovrane({"--trends", "--register", "-t", "1"}, env());
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_NE(reg.out.find("register_extended_providers: {\"added\":0,\"already_present\":6}"), std::string::npos)
      << reg.out;
}

}  // namespace
}  // namespace tovrane::trends
