// The real program's --trends role against the fakes of the trend sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/fake_country_sources.h"
#include "fakes/fake_trend_sources.h"
#include "kit/child_process.h"
#include "kit/temp_dir.h"
#include "trends/trend_signals.h"

namespace tovrane::trends {
namespace {

using nlohmann::json;

// Each test gets fresh fakes and a fresh data directory, and runs the program as a child process
// that learns of them through its environment alone.
class TrendsRoleTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    auto e = fake.credentials();
    e["TOVRANE_DATA_DIR"] = dir.path().string();
    // The UK provider's own sources (none of them is TMDb) answer from the country fake.
    std::string redirects = fake.redirects_env();
    // The list is a row of host=address pairs joined by semicolons. TMDb is left out because the
    // trend fake answers for it, and a second entry would compete for the same host.
    for (const auto& h : testkit::FakeCountrySources::hosts())
      if (h != "api.themoviedb.org") redirects += ";" + h + "=" + country.vendor().base_url();
    e["TOVRANE_HTTP_REDIRECTS"] = redirects;
    // No pause between requests to one host, which would only slow the tests.
    e["TOVRANE_TREND_HOST_SPACING_MS"] = "0";
    e["PINTEREST_TRENDS_URL"] = fake.pinterest_url();
    return e;
  }
  testkit::FakeTrendSources fake;
  // Mutable because env() is const and still needs this fake's address.
  mutable testkit::FakeCountrySources country;
  // Holds the data directory and the exported batch; runs within one test share it, which is what
  // lets the second find the first one's cache.
  testkit::TempDir dir;
};

TEST_F(TrendsRoleTest, ExportWritesAValidBatchAndTheCacheSparesTheSources) {
  const auto out = (dir / "batch.json").string();
  const std::vector<std::string> args = {"--trends", "abstract art", "-k", "wall art", "--export", out, "-p",
                                         "google_trends", "youtube", "eventbrite", "pinterest", "etsy", "shopify",
                                         "reddit", "google_news", "wikipedia", "tmdb", "ticketmaster",
                                         "colourlovers", "omdb", "uk"};
  auto first = testkit::run_tovrane(args, env());
  ASSERT_EQ(first.status, 0) << first.err;
  auto batch = json::parse(dir.read("batch.json"));
  EXPECT_TRUE(validate_signal_batch_structure(batch).first);
  ASSERT_EQ(batch["provider_status"].size(), 14u);
  for (const auto& st : batch["provider_status"])
    EXPECT_EQ(st["status"], "ok") << st.dump();
  // The provider asked for as uk reports itself as uk_local, while the progress line keeps the
  // name from the command line.
  EXPECT_EQ(batch["provider_status"][13]["provider"], "uk_local");
  EXPECT_NE(first.err.find("[14/14] uk"), std::string::npos);
  // The export and both output streams are searched together, so a credential that slips into any
  // of them is caught. A failure prints just the credential's name.
  const std::string everything = dir.read("batch.json") + first.out + first.err;
  for (const auto& [name, secret] : fake.credentials())
    if (name != "SHOPIFY_STORE") {
      EXPECT_EQ(everything.find(secret), std::string::npos) << name;
    }

  // Inside the time-to-live only the artist's own store (never cached) is asked again.
  fake.vendor().clear_requests();
  // Same arguments and data directory, but a new process, so what it reuses must come from disk.
  // The requests were cleared just before, so those checked below are this run's alone.
  auto second = testkit::run_tovrane(args, env());
  ASSERT_EQ(second.status, 0) << second.err;
  for (const auto& r : fake.requests())
    EXPECT_EQ(r.header("x-forwarded-host"), testkit::FakeTrendSources::kShop) << r.path;
  EXPECT_EQ(json::parse(dir.read("batch.json"))["summary"]["signal_count"], batch["summary"]["signal_count"]);
}

TEST_F(TrendsRoleTest, AvailabilityAndRoster) {
  auto avail = testkit::run_tovrane({"--trends", "--availability"}, env());
  ASSERT_EQ(avail.status, 0) << avail.err;
  auto j = json::parse(avail.out);
  EXPECT_EQ(j["total_registered"], 40);
  // Each registered provider falls in one of the two lists, whatever the number available.
  EXPECT_EQ(j["unavailable"].size() + j["available"].size(), 40u);

  auto run = testkit::run_tovrane({"--trends", "--register", "-t", "1"}, env());
  ASSERT_EQ(run.status, 0) << run.err;
  // Nothing is added because the program has just the six country providers, the same 6 as in
  // "6/40" below.
  EXPECT_NE(run.out.find("register_extended_providers: {\"added\":0,\"already_present\":6}"), std::string::npos);
  EXPECT_NE(run.out.find("  Tovrane Trend Intelligence - Provider Roster"), std::string::npos);
  EXPECT_NE(run.out.find("6/40 providers available"), std::string::npos);
  EXPECT_NE(run.out.find("  Tovrane Trend Intelligence - Extended Signal Batch"), std::string::npos);
  EXPECT_NE(run.out.find("  UNAVAILABLE MODULES"), std::string::npos);

  // A malformed option value ends with status 2 and a message on the error stream.
  auto bad = testkit::run_tovrane({"--trends", "-l", "many"}, env());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid int value: 'many'"), std::string::npos);
}

// A provider name the command does not know runs nothing and says so, with the names it knows.
TEST_F(TrendsRoleTest, UnknownProviderNamesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
    const char* listed;  // a name the refusal lists
  };
  // The second case shows that one good name does not let a run start beside a bad one. spotify is
  // a known name whose provider is not loaded, so its message differs. With --export the other set
  // of names applies, which has brazil where the plain command has names such as local_uk.
  const std::vector<Case> cases = {
      {{"--trends", "art", "-p", "nonsense"}, "error: unknown provider: nonsense\navailable providers: ", "local_uk"},
      {{"--trends", "art", "-p", "local_uk", "uk"}, "error: unknown provider: uk\n", "local_canada"},
      {{"--trends", "art", "-p", "local_brazil"}, "error: unknown provider: local_brazil\n", "local_germany"},
      {{"--trends", "art", "-p", "spotify"}, "error: provider not available here: spotify (", "local_uk"},
      {{"--trends", "art", "--export", (dir / "x.json").string(), "-p", "google_trends", "nonsense"},
       "error: unknown provider: nonsense\nknown providers: ",
       "brazil"}};
  for (const auto& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    auto run = testkit::run_tovrane(c.args, env());
    EXPECT_EQ(run.status, 2) << label << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << label << run.err;
    EXPECT_NE(run.err.find(c.listed), std::string::npos) << label << run.err;
    // The closing summary must be missing, a sign that no provider was run.
    EXPECT_EQ(run.out.find("providers succeeded"), std::string::npos) << label;
  }
  // Checked once after the loop, since the fakes gather requests from all the cases.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(country.requests().empty());
  // The refusal comes before the export file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));
}

}  // namespace
}  // namespace tovrane::trends
