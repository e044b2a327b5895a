// Worker control: the worker's environment, the log ring, starting and stopping children
// (small shell programs standing in for a worker, and the real program's worker role), the
// live log stream and the per-account separation.
#include "panel/worker_control.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <pqxx/pqxx>
#include <thread>

#include "kit/child_process.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/ops_test_support.h"
#include "kit/temp_dir.h"
#include "kit/unique_suffix.h"
#include "panel/upload_routes.h"
#include "providers/template_routes.h"
#include "shared/db.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_lock.h"
#include "shared/worker_settings.h"
#include "web/connection_tests.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "worker/copy/voice_trainer.h"
#include "worker/worker_test_util.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testkit::FakeVendor;
using testkit::Reply;

// Polls a condition (real time) until it holds or the generous limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The limit is measured on the steady clock and the sleeps are real ones, so the deadline does
  // not depend on a fake clock that a test has put in place. The condition may run many times and
  // must therefore tolerate being called again.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition that became true during the final 20 ms
  // sleep. It also means the condition is evaluated once even when the limit is zero.
  return cond();
}

// Searches each entry the ring still holds, from sequence 0 on. The ring outlives a restart of the
// worker, so text from an earlier run of the same controller matches too, while text that has
// dropped out of the ring is no longer found.
bool ring_has(WorkerController& w, const std::string& text) {
  for (const auto& e : w.log().since(0))
    if (e.line.find(text) != std::string::npos) return true;
  return false;
}

// Returns a copy of the oldest entry still in the ring that carries the crash flag, not one whose
// text merely mentions a crash. An empty result therefore means no crash line has arrived yet,
// which is why most callers poll for it.
std::optional<LogEntry> crash_entry(WorkerController& w) {
  for (const auto& e : w.log().since(0))
    if (e.crash) return e;
  return std::nullopt;
}

// Builds a settings source whose three callbacks own copies of the arguments, so it can outlive
// the call that made it. The is_configured callback ignores the settings it is given and returns
// the fixed flag, which lets a test separate "setup not complete" from what the settings contain.
WorkerSettingsSource source_of(json cfg, bool configured = true, WorkerTemplates templates = {}) {
  WorkerSettingsSource s;
  s.load_settings = [cfg] { return cfg; };
  s.is_configured = [configured](const json&) { return configured; };
  s.load_templates = [templates] { return templates; };
  return s;
}

// Gives an argument vector for /bin/sh. The shell itself is the controller's child, so signals,
// traps and the exit status in these tests are those of the script.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A stand-in worker that exits 0 on SIGTERM like the real one.
const char* kPoliteWorker = "trap 'echo bye; exit 0' TERM; echo hello; while :; do sleep 0.05; done";

class WorkerControlTest : public ::testing::Test {
 protected:
  // Credentials and the Shopify token cache are process-wide. Both are reset before each test, or
  // a token fetched by one test could be reused in the next and the count of token requests would
  // come out wrong.
  void SetUp() override {
    set_credential_store(make_memory_credential_store(false));
    clear_shopify_token_cache();
  }
  // GoogleTest calls this before it destroys the fixture, so the shared controllers are reset
  // while data_ still exists. Redirects are process-wide as well and would otherwise lead a later
  // test's requests to a server that is gone.
  void TearDown() override {
    reset_worker_controllers();
    shared::http::clear_redirects();
  }
  testkit::TempDataDir data_;
};

// Covers three things: the full set of names, the defaults for an empty configuration, and how a
// configured value turns into the text of an environment variable.
TEST(ConfigToEnvTest, NamesDefaultsAndConversions) {
  auto env = config_to_env(json::object());
  EXPECT_EQ(env.size(), 122u);
  // Ties the mapping to the worker's own list of names. A setting added on one side only makes the
  // two counts differ, and a name added on both sides still needs the literal 122 above changed on
  // purpose.
  EXPECT_EQ(env.size(), worker::worker_env_names().size());
  struct Case {
    const char* name;
    const char* value;
  } defaults[] = {{"SHOPIFY_API_VERSION", "2026-01"},
                  {"TITLE_MODE", "ai"},
                  {"ALT_TEXT_MODE", "ai"},
                  {"POLL_INTERVAL", "5"},
                  {"INCOMING_SETTLE_SECONDS", "10"},
                  {"STORAGE_BACKEND", "b2"},
                  {"B2_ENDPOINT", kDefaultB2Endpoint},
                  {"PRODIGI_SANDBOX", "False"},
                  {"ETSY_LIST_PHYSICAL", "True"},
                  {"ETSY_LIST_DIGITAL", "False"},
                  {"ETSY_PHYSICAL_PRICE", "49.99"},
                  {"ETSY_DIGITAL_PRICE", "9.99"},
                  {"WOO_PRICE", "49.99"},
                  {"WOO_CATEGORY", "Art Prints"},
                  {"THUMBNAIL_ENABLED", "False"},
                  {"THUMBNAIL_SIZE", "1024"},
                  {"THUMBNAIL_CROP_MODE", "center"},
                  {"EXIF_MODE", "full"},
                  {"ANTHROPIC_ENABLED", "True"},
                  {"GELATO_ENABLED", "True"},
                  {"PRINTROVE_ENABLED", "True"},
                  {"JETPRINT_ENABLED", "False"},
                  {"GELATO_API_KEY", ""},
                  {"STORE_BASE_TAGS", ""},
                  {"TITLE_TEMPLATE", ""}};
  // The map's at() throws when a name is missing, so a lost default ends the test there instead of
  // passing as an empty string.
  for (const auto& c : defaults) EXPECT_EQ(env.at(c.name), c.value) << c.name;

  // Each entry picks a case. JSON true becomes "True", but the string "false" passes through
  // unchanged as "false". The number 10 becomes "10". Where both spellings are present, title_mode
  // wins over TITLE_MODE, giving "filename".
  json cfg = {{"thumbnail_enabled", true},     {"POLL_INTERVAL", 10},      {"GELATO_ENABLED", "false"},
              {"PRINTFUL_ENABLED", false},     {"title_mode", "filename"}, {"TITLE_MODE", "ignored"},
              {"artist_name", "Ana"},          {"analysis_stats", "x"},    {"exif_mode", "tags"},
              {"thumbnail_size", 512},         {"SHOPIFY_STORE", "moon"},  {"store_base_tags", ""},
              {"SHOPIFY_API_VERSION", nullptr}};
  env = config_to_env(cfg);
  EXPECT_EQ(env.at("THUMBNAIL_ENABLED"), "True");
  EXPECT_EQ(env.at("POLL_INTERVAL"), "10");
  EXPECT_EQ(env.at("GELATO_ENABLED"), "false");
  EXPECT_EQ(env.at("PRINTFUL_ENABLED"), "False");
  EXPECT_EQ(env.at("TITLE_MODE"), "filename");
  EXPECT_EQ(env.at("ARTIST_NAME"), "Ana");
  EXPECT_EQ(env.at("ANALYSIS_STATS"), "x");
  EXPECT_EQ(env.at("EXIF_MODE"), "tags");
  EXPECT_EQ(env.at("THUMBNAIL_SIZE"), "512");
  EXPECT_EQ(env.at("SHOPIFY_STORE"), "moon");
  EXPECT_EQ(env.at("STORE_BASE_TAGS"), "");
  // A null counts as not set, so the default comes back instead of the text "null".
  EXPECT_EQ(env.at("SHOPIFY_API_VERSION"), "2026-01");
}

TEST(WorkerEnvironmentTest, HostEnvironmentWithoutWebSecretsPlusWorkerNames) {
  std::map<std::string, std::string> host = {
      {"PATH", "/usr/bin"},           {"APP_SECRET_KEY", "s"}, {"DATABASE_URL", "postgres://x"},
      {"TOVRANE_API_KEY", "admin"},   {"CSRF_TOKEN", "c"},     {"SHOPIFY_CLIENT_SECRET", "cs"},
      {"GELATO_API_KEY", "host-key"}, {"OPENAI_API_KEY", "o"}};
  FakeVendor fake;
  // The redirect must be registered before the environment is built, because the table is copied
  // into TOVRANE_HTTP_REDIRECTS at that moment. That variable is how a child process learns to
  // send its requests to the test server.
  fake.redirect("api.example.com");
  // The host environment is the base, the web-only secrets are taken out, and the worker's names
  // are laid over the rest. GELATO_API_KEY stands in both maps, and "user-key" replaces
  // "host-key".
  auto env = build_worker_environment(host, {{"GELATO_API_KEY", "user-key"}, {"DRY_RUN", "1"}});
  EXPECT_EQ(env.at("PATH"), "/usr/bin");
  EXPECT_EQ(env.at("OPENAI_API_KEY"), "o");
  EXPECT_EQ(env.at("GELATO_API_KEY"), "user-key");
  EXPECT_EQ(env.at("DRY_RUN"), "1");
  for (const auto& secret : web_only_secret_names()) EXPECT_EQ(env.count(secret), 0u) << secret;
  EXPECT_EQ(env.at("TOVRANE_HTTP_REDIRECTS"), shared::http::redirects_env_value());
  // This test does not use the fixture, so no TearDown clears the process-wide redirect table for
  // it.
  shared::http::clear_redirects();
}

TEST(WorkerEnvironmentTest, AHostedWorkerGetsOnlyWhatADropNeedsAndKnowsItIsHosted) {
  const std::map<std::string, std::string> host = {
      {"PATH", "/usr/bin"},
      {"LC_ALL", "C.UTF-8"},
      {"HTTP_DEFAULT_TIMEOUT", "20"},
      {"TOVRANE_TESTING", "1"},
      {"TOVRANE_HTTP_REDIRECTS", "api.example.com=http://127.0.0.1:9"},
      // The platform's own keys and addresses: none of them reaches an account's worker.
      {"STRIPE_SECRET_KEY", "sk_live_platform"},
      {"STRIPE_WEBHOOK_SECRET", "whsec_platform"},
      {"RESEND_API_KEY", "re_platform"},
      {"FOUNDER_KEY", "founder"},
      {"TOVRANE_API_KEY", "admin"},
      {"DATABASE_URL", "postgres://platform"},
      {"APP_SECRET_KEY", "s"},
      {"OPENAI_API_KEY", "sk-platform-model"},
      {"TWILIO_AUTH_TOKEN", "tw"},
      {"EIA_API_KEY", "eia"},
      {"GELATO_API_KEY", "platform-gelato"},
      {"R2_ACCOUNT_ID", "platform-r2"}};
  // With the last argument true the host environment is filtered by what may pass, not by what
  // must be removed. OPENAI_API_KEY shows the difference: it is dropped here and kept in the
  // desktop call below.
  auto env = build_worker_environment(host, {{"GELATO_API_KEY", "user-key"}, {"R2_ACCOUNT_ID", ""}}, true);
  const std::map<std::string, std::string> want = {{"PATH", "/usr/bin"},
                                                   {"LC_ALL", "C.UTF-8"},
                                                   {"HTTP_DEFAULT_TIMEOUT", "20"},
                                                   {"TOVRANE_TESTING", "1"},
                                                   {"TOVRANE_HTTP_REDIRECTS", "api.example.com=http://127.0.0.1:9"},
                                                   {"EIA_API_KEY", "eia"},
                                                   {"TOVRANE_HOSTED", "1"},
                                                   {"GELATO_API_KEY", "user-key"},
                                                   {"R2_ACCOUNT_ID", ""}};
  // The whole map is compared, so any additional host variable that starts to leak into an
  // account's worker fails the test. R2_ACCOUNT_ID stays present but empty: the account's empty
  // value hides the platform's "platform-r2" and does not fall back to it.
  EXPECT_EQ(env, want);

  // On the desktop the worker keeps the artist's own environment, without the platform's keys.
  auto desktop = build_worker_environment(host, {{"GELATO_API_KEY", "user-key"}});
  EXPECT_EQ(desktop.count("TOVRANE_HOSTED"), 0u);
  EXPECT_EQ(desktop.at("OPENAI_API_KEY"), "sk-platform-model");
  for (const char* secret : {"STRIPE_SECRET_KEY", "STRIPE_WEBHOOK_SECRET", "RESEND_API_KEY", "FOUNDER_KEY"})
    EXPECT_EQ(desktop.count(secret), 0u) << secret;
}

// Sequence numbers start at 1 and keep counting as old entries drop out. After 700 appends the 500
// kept entries are therefore 201 to 700, and a reader can tell from the numbers that it missed
// some.
TEST(LogRingTest, KeepsTheLast500WithGrowingSequence) {
  LogRing ring;
  for (int i = 1; i <= 700; ++i) ring.append("line " + std::to_string(i));
  auto all = ring.since(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().seq, 201);
  EXPECT_EQ(all.front().line, "line 201");
  EXPECT_EQ(all.back().seq, 700);
  // since() excludes the number it is given: after 698 come 699 and 700. The log stream relies on
  // this to resume without repeating an entry.
  EXPECT_EQ(ring.since(698).size(), 2u);
  auto e = ring.append("\xE2\x9A\xA0 crash", true);
  // Compared as text, not as parsed JSON, so the order of the keys is part of the check, and so is
  // the warning sign being written as plain UTF-8 without an escape. The _crash key belongs to
  // this entry because it was appended with the crash flag.
  EXPECT_EQ(log_entry_json(e).dump(),
            "{\"ts\":\"" + e.ts + "\",\"line\":\"\xE2\x9A\xA0 crash\",\"_seq\":701,\"_crash\":true}");
  EXPECT_EQ(e.ts.size(), 8u);
}

TEST_F(WorkerControlTest, StartStopAndTheLog) {
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of({{"artist_name", "Ana"}}));
  w.set_command(sh(kPoliteWorker));
  // Stopping with no child is an ordinary error answer, not an exception. The same answer is
  // expected again after a completed stop.
  EXPECT_EQ(w.stop(), json({{"ok", false}, {"error", "Worker is not running."}}));
  EXPECT_EQ(w.start(), json({{"ok", true}}));
  EXPECT_TRUE(w.is_running());
  EXPECT_EQ(w.start(), json({{"ok", false}, {"error", "Worker is already running."}}));
  ASSERT_TRUE(eventually([&] { return ring_has(w, "hello"); }));

  EXPECT_EQ(w.stop(), json({{"ok", true}}));
  EXPECT_FALSE(w.is_running());
  // The child's last output is read separately from the stop call, so the line may reach the ring
  // a little after stop() has returned. Checking without polling would fail now and then.
  ASSERT_TRUE(eventually([&] { return ring_has(w, "bye"); }));
  // The trap exits with 0 after a requested stop, and that ending must not leave a crash line in
  // the ring.
  EXPECT_FALSE(crash_entry(w));
  EXPECT_EQ(w.stop(), json({{"ok", false}, {"error", "Worker is not running."}}));

  auto log = data_.read("worker.log");
  EXPECT_NE(log.find("] hello\n"), std::string::npos);
  EXPECT_EQ(log[0], '[');

  // A restart keeps the ring and its numbering.
  auto before = w.log().last_seq();
  EXPECT_EQ(w.start(), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return w.log().last_seq() > before; }));
  EXPECT_EQ(w.log().since(before).front().seq, before + 1);
  EXPECT_EQ(w.stop(), json({{"ok", true}}));
}

TEST_F(WorkerControlTest, WorkerIgnoringSigtermIsKilledAfterTheGraceTime) {
  // Installed before the controller is used, so that the waiting inside stop() goes through this
  // clock. The clock records the sleeps, and the test can add them up without depending on how
  // long it really took.
  testkit::ScopedFakeClock clock;
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of(json::object()));
  // An empty trap makes the shell ignore SIGTERM, and an ignored signal stays ignored in the sleep
  // commands it starts. "ready" is printed after the trap is set, so waiting for it makes sure
  // that the later SIGTERM is really ignored.
  w.set_command(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_EQ(w.start(), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return ring_has(w, "ready"); }));

  EXPECT_EQ(w.stop(), json({{"ok", true}}));
  double waited = 0;
  for (double s : clock->sleeps()) waited += s;
  // The recorded sleeps must add up to at least the whole grace time. The small tolerance is for
  // rounding when many short fractions of a second are summed.
  EXPECT_GE(waited + 1e-6, kWorkerStopGraceSeconds);
  ASSERT_TRUE(eventually([&] { return crash_entry(w).has_value(); }));
  // A child ended by a signal is reported with the negative signal number, so SIGKILL gives -9.
  // Even though the stop was requested, this ending counts as a crash because the worker did not
  // leave by itself.
  EXPECT_EQ(crash_entry(w)->line, "\xE2\x9A\xA0 Worker crashed (exit code -9). Check the log above for errors.");
  EXPECT_FALSE(w.is_running());
  // The crash line is not copied to worker.log.
  EXPECT_EQ(data_.read("worker.log").find("crashed"), std::string::npos);
}

// Puts four cases into one short run: a byte that is not valid UTF-8, trailing spaces with a
// carriage return, a line on stderr, and a last line without a newline.
TEST_F(WorkerControlTest, CrashLineAndUndecodableOutput) {
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of(json::object()));
  w.set_command(sh("printf 'caf\\351 au lait  \\r\\n'; echo boom >&2; printf 'no newline'; exit 3"));
  ASSERT_EQ(w.start(), json({{"ok", true}}));
  // Waiting for the crash line is enough: it is added after the child's remaining output, so the
  // three lines before it are already in the ring.
  ASSERT_TRUE(eventually([&] { return crash_entry(w).has_value(); }));
  auto lines = w.log().since(0);
  ASSERT_EQ(lines.size(), 4u);
  // Octal 351 is the single byte 0xE9, which is not valid UTF-8 before a space. It becomes the
  // replacement character EF BF BD, so the entry can still be written as JSON. The two spaces and
  // the carriage return at the end are removed.
  EXPECT_EQ(lines[0].line, "caf\xEF\xBF\xBD au lait");
  EXPECT_EQ(lines[1].line, "boom");
  // Output without a final newline is still logged once the child has ended. Otherwise the last
  // words of a crashing worker would be lost.
  EXPECT_EQ(lines[2].line, "no newline");
  EXPECT_EQ(lines[3].line, "\xE2\x9A\xA0 Worker crashed (exit code 3). Check the log above for errors.");
  EXPECT_FALSE(w.is_running());
}

// worker.log is rotated by size (WORKER_LOG_MAX_BYTES, WORKER_LOG_BACKUPS): the files hold the
// newest lines in order, each once, and the ring that the live stream and the log view read
// goes on across the rotations.
TEST_F(WorkerControlTest, WorkerLogIsRotatedBySizeAndTheRingReadsOnAcrossIt) {
  testkit::ScopedEnv env({{"WORKER_LOG_MAX_BYTES", "4096"}, {"WORKER_LOG_BACKUPS", "2"}});
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of(json::object()));
  // The first line prints the variable named by kWorkerOutputLoggedEnv as the child sees it; the
  // 400 numbered lines after it fill the files. Together they stay below the ring's 500 entries,
  // so the ring keeps all 401 while the files have to rotate.
  w.set_command(sh("echo \"copied=$" + std::string(shared::kWorkerOutputLoggedEnv) +
                   "\"; i=1; while [ $i -le 400 ]; do echo \"output line $i of the worker\"; i=$((i+1)); done"));
  ASSERT_EQ(w.start(), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return ring_has(w, "output line 400 "); }));
  ASSERT_TRUE(eventually([&] { return !w.is_running(); }));

  auto ring = w.log().since(0);
  ASSERT_EQ(ring.size(), 401u);
  EXPECT_EQ(ring[0].line, "copied=1");  // the worker was told its output is written for it
  for (size_t i = 1; i < ring.size(); ++i) {
    EXPECT_EQ(ring[i].seq, ring[i - 1].seq + 1);
    EXPECT_EQ(ring[i].line, "output line " + std::to_string(i) + " of the worker");
  }

  std::string kept;
  // Read from the oldest backup to the current file, so the joined text is in the order the lines
  // were written. The highest number is the oldest, and with two backups no worker.3.log may
  // appear.
  for (const char* name : {"worker.2.log", "worker.1.log", "worker.log"}) {
    ASSERT_TRUE(fs::exists(data_.path() / name)) << name;
    EXPECT_LE(fs::file_size(data_.path() / name), 4096u) << name;
    kept += data_.read(name);
  }
  EXPECT_FALSE(fs::exists(data_.path() / "worker.3.log"));
  // The kept lines are the last ones, in order, each once.
  std::vector<std::string> lines;
  // Cuts the joined text at each newline. A rest without a newline would not be counted, so a line
  // torn apart by a rotation shows up as a wrong text in the checks below.
  for (size_t start = 0, nl; (nl = kept.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(kept.substr(start, nl - start));
  // Keeps the loop below from passing on an almost empty list.
  ASSERT_GT(lines.size(), 100u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int n = 400 - static_cast<int>(lines.size() - 1 - i);
    EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), "output line " + std::to_string(n) + " of the worker") << i;
    EXPECT_EQ(lines[i][0], '[');
  }
}

// The real worker started by the panel: each of its log lines stands in worker.log once (as the
// pump copied it), not also as the worker's own record.
TEST_F(WorkerControlTest, EachWorkerLineIsWrittenOnce) {
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of(json::object()));
  w.set_command({TOVRANE_BINARY, "--worker"});
  ASSERT_EQ(w.start(), json({{"ok", true}}));
  // Without providers the worker warns about its settings and refuses to start.
  ASSERT_TRUE(eventually([&] { return !w.is_running() && crash_entry(w).has_value(); }));
  ASSERT_TRUE(ring_has(w, "ANTHROPIC_API_KEY not set"));
  const auto log = data_.read("worker.log");
  // Counts occurrences in the log text read above. Searching again from one character after each
  // hit finds every place where the text begins.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ANTHROPIC_API_KEY not set"), 1u) << log;
  // rfind with position 0 can match only at the very start, so this tests that the file begins
  // with the stamp the panel puts before each line. The next check finds the worker's own " -
  // WARNING - " format inside such a line.
  EXPECT_EQ(log.rfind("[", 0), 0u) << log;
  EXPECT_NE(log.find(" - WARNING - ANTHROPIC_API_KEY not set"), std::string::npos) << log;
}

TEST_F(WorkerControlTest, RefusesBeforeSetupAndReportsLaunchFailures) {
  // The second argument makes is_configured answer false. The command itself would run, so the
  // refusal can only come from the setup check.
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of(json::object(), false));
  w.set_command(sh(kPoliteWorker));
  EXPECT_EQ(w.start(), json({{"ok", false}, {"error", "Setup not complete."}}));

  WorkerController missing(WorkerScope::of(AccountScope::desktop()), source_of(json::object()));
  missing.set_command({"/nonexistent/tovrane", "--worker"});
  // The failed launch is reported by start() itself, with the path in the message. A caller does
  // not have to wait for a crash line to learn that nothing was started.
  auto r = missing.start();
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_NE(r["error"].get<std::string>().find("/nonexistent/tovrane"), std::string::npos);
  EXPECT_FALSE(missing.is_running());
}

TEST_F(WorkerControlTest, ChildEnvironmentFoldersAndDryRunOnTheDesktop) {
  WorkerController w(WorkerScope::of(AccountScope::desktop()),
                     source_of({{"thumbnail_enabled", true}, {"POLL_INTERVAL", 10}}));
  // ${NAME-unset} prints "unset" only when the variable does not exist; an empty variable would
  // print nothing. So "S=unset" proves that the templates folder is absent from the environment
  // and not just blank.
  w.set_command(
      sh("echo \"T=$THUMBNAIL_ENABLED P=$POLL_INTERVAL D=$DRY_RUN S=${TOVRANE_TEMPLATES_DIR-unset}\"; "
         "echo \"IN=$TOVRANE_INCOMING_DIR\"; pwd"));
  // The argument asks for a dry run and reaches the child as DRY_RUN=1, which is the D=1 in the
  // first line.
  ASSERT_EQ(w.start(true), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return w.log().since(0).size() >= 3; }));
  auto lines = w.log().since(0);
  EXPECT_EQ(lines[0].line, "T=True P=10 D=1 S=unset");
  auto data = fs::canonical(data_.path());
  EXPECT_EQ(lines[1].line, "IN=" + (fs::path(shared::get_app_dir()) / "incoming").string());
  // Both sides are made canonical because pwd may print a path with its symbolic links resolved
  // while the test's path still contains them.
  EXPECT_EQ(fs::canonical(lines[2].line), data);
  EXPECT_TRUE(fs::is_directory(data / "archive" / "master"));
  EXPECT_TRUE(fs::is_directory(data / "batch_hold"));
  // Plain desktop settings need no snapshot: neither the folder nor the variable that points to it
  // exists. The client-credentials test further down shows the desktop case that does get one.
  EXPECT_FALSE(fs::exists(data / ".templates"));
  auto env = w.last_environment();
  EXPECT_EQ(env.count("TOVRANE_TEMPLATES_DIR"), 0u);
  EXPECT_EQ(env.at("TOVRANE_ARCHIVE_DIR"), (fs::path(shared::get_app_dir()) / "archive").string());
}

TEST_F(WorkerControlTest, AccountWorkersHaveTheirOwnSnapshotStateAndLog) {
  AccountScope ana{"ana@example.com"}, ben{"ben@example.com"};
  // Mixes three kinds of setting: a credential, a value with an environment name, and two values
  // without one. The checks at the end follow each to its place, either env.json or the worker's
  // own settings file.
  json ana_cfg = {{"GELATO_API_KEY", "ana-key"},
                  {"artist_name", "Ana"},
                  {"social", {{"enabled", true}}},
                  {"discord_share_enabled", true}};
  WorkerTemplates ana_templates;
  ana_templates.gelato = json::array({{{"name", "Poster"}, {"gelato_id", "g1"}}});
  WorkerController wa(WorkerScope::of(ana), source_of(ana_cfg, true, ana_templates));
  WorkerController wb(WorkerScope::of(ben), source_of({{"GELATO_API_KEY", "ben-key"}}));
  for (auto* w : {&wa, &wb}) {
    // Both children print the key and the data folder they were given, so one line per worker is
    // enough to show that neither received the other's values.
    w->set_command(sh("echo \"key=$GELATO_API_KEY base=$TOVRANE_DATA_DIR\"; exit 0"));
    ASSERT_EQ(w->start(), json({{"ok", true}}));
  }
  ASSERT_TRUE(eventually([&] { return ring_has(wa, "key=") && ring_has(wb, "key="); }));
  EXPECT_TRUE(ring_has(wa, "key=ana-key base=" + wa.scope().base_dir.string()));
  EXPECT_FALSE(ring_has(wa, "ben-key"));
  EXPECT_TRUE(ring_has(wb, "key=ben-key base=" + wb.scope().base_dir.string()));

  EXPECT_NE(wa.scope().base_dir, wb.scope().base_dir);
  // An account's folders are named by its fingerprint, so the e-mail address does not appear in
  // the path. The incoming folder lies in a separate tree beside the account's data, not inside
  // it.
  EXPECT_EQ(wa.scope().base_dir, data_.path() / "users" / ana.fingerprint());
  EXPECT_EQ(wa.scope().incoming_dir, data_.path() / "incoming" / "users" / ana.fingerprint());
  ASSERT_TRUE(eventually([&] { return fs::exists(wa.scope().log_file()) && fs::exists(wb.scope().log_file()); }));
  EXPECT_EQ(shared::read_text_file(wa.scope().log_file())->find("ben-key"), std::string::npos);

  auto snap = wa.scope().snapshot_dir;
  EXPECT_EQ(wa.last_environment().at("TOVRANE_TEMPLATES_DIR"), snap.string());
  struct stat st {};
  ASSERT_EQ(::stat((snap / "env.json").c_str(), &st), 0);
  // The mask leaves only the permission bits, because st_mode also holds the file type. env.json
  // contains keys, so only its owner may read it, and the folder around it is closed to others as
  // well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(snap.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto env = shared::read_json(snap / "env.json");
  EXPECT_EQ(env["GELATO_API_KEY"], "ana-key");
  EXPECT_EQ(env["ARTIST_NAME"], "Ana");
  EXPECT_EQ(shared::read_json(snap / "templates.json"), ana_templates.gelato);
  // A list without templates is written as an empty array instead of being left out, so a reader
  // can tell "no templates" from a file that is not there.
  EXPECT_EQ(shared::read_json(snap / "printify_templates.json"), json::array());
  // The worker's own settings file holds what has no environment name, never credentials.
  auto settings = shared::read_json(wa.scope().base_dir / "tovrane_config.json");
  EXPECT_EQ(settings["social"], json({{"enabled", true}}));
  EXPECT_EQ(settings["discord_share_enabled"], true);
  EXPECT_FALSE(settings.contains("GELATO_API_KEY"));
}

TEST_F(WorkerControlTest, ClientCredentialsTokenReachesTheWorkerAndIsRenewedBeforeExpiry) {
  testkit::ScopedFakeClock clock;
  FakeVendor shop;
  shop.redirect("*.myshopify.com");
  // The replies are given in order: the first token request gets tok-1 and the second tok-2. Which
  // token appears therefore tells which request it came from.
  shop.on("POST", "/admin/oauth/access_token",
          std::vector<Reply>{Reply::json({{"access_token", "tok-1"}, {"expires_in", 3600}}),
                             Reply::json({{"access_token", "tok-2"}, {"expires_in", 3600}})});
  json cfg = {{"SHOPIFY_STORE", "moon"}, {"SHOPIFY_CLIENT_ID", "cid"}, {"SHOPIFY_CLIENT_SECRET", "sec"}};
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of(cfg));
  // The script prints the token once, at its start. The environment of a running process cannot be
  // changed from outside, so the renewed token has to reach the worker through env.json in the
  // snapshot folder.
  w.set_command(sh("echo \"token=$SHOPIFY_ACCESS_TOKEN\"; while :; do sleep 0.05; done"));
  ASSERT_EQ(w.start(), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return ring_has(w, "token="); }));
  EXPECT_TRUE(ring_has(w, "token=tok-1"));
  auto snap = w.scope().snapshot_dir;
  EXPECT_EQ(w.last_environment().at("TOVRANE_TEMPLATES_DIR"), snap.string());
  EXPECT_EQ(shared::read_json(snap / "env.json")["SHOPIFY_ACCESS_TOKEN"], "tok-1");

  EXPECT_FALSE(w.renew_shopify_token_if_due());
  // The token lives for 3600 seconds. Moving on by 3600 - 800 = 2800 leaves 800 seconds, which is
  // already close enough to the end to be renewed, though the old token has not yet expired.
  clock->advance(std::chrono::seconds(3600 - 800));
  EXPECT_TRUE(w.renew_shopify_token_if_due());
  EXPECT_EQ(shared::read_json(snap / "env.json")["SHOPIFY_ACCESS_TOKEN"], "tok-2");
  EXPECT_EQ(shop.count("POST", "/admin/oauth/access_token"), 2u);
  // The new token again has its full 3600 seconds, so nothing is due. The two requests counted
  // above are the one at the start and the one renewal.
  EXPECT_FALSE(w.renew_shopify_token_if_due());
}

// ---- the real worker role and the routes ----

// Settings with which the real worker starts: one provider pair and a Shopify store.
json runnable_settings() {
  return {{"SHOPIFY_STORE", "moon-prints"},
          {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
          {"GELATO_API_KEY", "gk"},
          {"GELATO_STORE_ID", "store-1"},
          {"POLL_INTERVAL", "1"}};
}

// Reads the live stream, which does not end by itself, until the given text has arrived and at
// least min_events events were seen. It returns everything received, including what came in the
// same piece after the text.
std::string read_events(testkit::Browser& browser, const std::string& until, size_t min_events = 0,
                        httplib::Headers headers = {}) {
  std::string got;
  browser.client().set_read_timeout(60, 0);
  headers.emplace("Accept", "text/event-stream");
  browser.get_stream("/api/worker/log-stream", headers, [&](const char* data, size_t len) {
    got.append(data, len);
    size_t events = 0;
    // Counts again from the beginning for each piece received, because an event may be split
    // between two pieces. The leading newline belongs to the pattern: each data line follows its
    // id line.
    for (size_t pos = 0; (pos = got.find("\ndata: ", pos)) != std::string::npos; ++pos) ++events;
    // Returning false makes the client drop the connection. If the text never arrives, the read
    // timeout of 60 seconds ends the wait instead, and the caller's checks fail on what was
    // collected.
    return !(got.find(until) != std::string::npos && events >= min_events);
  });
  return got;
}

// Shopify and Gelato for a worker that starts: every call answered with an empty object.
void answer_worker_vendors(FakeVendor& vendors) {
  vendors.redirect("*.myshopify.com");
  vendors.redirect("ecommerce.gelatoapis.com");
  vendors.set_default(Reply::json({{"data", json::object()}}));
}

TEST_F(WorkerControlTest, RoutesStartTheRealWorkerStreamItsLogAndStopIt) {
  FakeVendor vendors;
  answer_worker_vendors(vendors);
  save_config(AccountScope::desktop(), runnable_settings());
  // The routes look up this same shared controller for the desktop scope, so the command has to be
  // set before the first request starts a worker. The path to the built program is needed because
  // the test itself runs in a different binary.
  worker_controller(AccountScope::desktop()).set_command({TOVRANE_BINARY, "--worker"});

  testkit::RouterServer server([](Router& r) { register_worker_routes(r); });
  testkit::Browser browser(server);
  auto stats = browser.get("/api/worker/stats");
  ASSERT_TRUE(stats);
  // With no heartbeat file yet, the route answers with zeros and a null start time, so the page
  // needs no special case for a worker that has never run.
  EXPECT_EQ(json::parse(stats->body), json({{"images_processed", 0},
                                            {"products_created", 0},
                                            {"pod_results", 0},
                                            {"errors", 0},
                                            {"queue_depth", 0},
                                            {"running", false},
                                            {"worker_started_at", nullptr},
                                            {"last_update", 0}}));

  auto start = browser.post("/api/worker/start", "", testkit::csrf_headers());
  ASSERT_TRUE(start);
  EXPECT_EQ(json::parse(start->body), json({{"ok", true}}));
  EXPECT_EQ(json::parse(browser.get("/api/worker/status")->body), json({{"running", true}}));

  auto events = read_events(browser, "Tovrane Worker starting");
  EXPECT_NE(events.find("data: {\"ts\":"), std::string::npos);
  EXPECT_NE(events.find("\"_seq\":1"), std::string::npos);

  // The heartbeat file of the running worker is served as it is.
  ASSERT_TRUE(eventually([&] { return fs::exists(data_.path() / "worker_stats.json"); }));
  auto heartbeat = json::parse(browser.get("/api/worker/stats")->body);
  EXPECT_EQ(heartbeat["running"], true);
  EXPECT_TRUE(heartbeat.contains("last_heartbeat"));

  auto stop = browser.post("/api/worker/stop", "", testkit::csrf_headers());
  ASSERT_TRUE(stop);
  EXPECT_EQ(json::parse(stop->body), json({{"ok", true}}));
  EXPECT_EQ(json::parse(browser.get("/api/worker/status")->body), json({{"running", false}}));
  auto& w = worker_controller(AccountScope::desktop());
  ASSERT_TRUE(eventually([&] { return ring_has(w, "SIGTERM received"); }));
  auto buffer = json::parse(browser.get("/api/worker/log-buffer")->body);
  ASSERT_TRUE(buffer.is_array());
  // The log buffer is the ring as one JSON array. Its length is compared with the same
  // controller's ring, which ties the HTTP view to the object behind it.
  EXPECT_EQ(buffer.size(), w.log().since(0).size());
  EXPECT_FALSE(crash_entry(w));

  auto page = browser.get("/stats");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>Tovrane Stats</title>"), std::string::npos);
  EXPECT_NE(page->body.find("Tovrane - Worker Health"), std::string::npos);
}

TEST_F(WorkerControlTest, RealWorkerRefusingToStartLeavesTheCrashLine) {
  // Configured for the control panel, but the worker finds no provider credential.
  WorkerController w(WorkerScope::of(AccountScope::desktop()), source_of({{"SHOPIFY_STORE", "x"}}));
  w.set_command({TOVRANE_BINARY, "--worker"});
  ASSERT_EQ(w.start(), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return crash_entry(w).has_value(); }));
  // No polling is needed here, since the crash line found just before comes after the worker's
  // last output.
  EXPECT_TRUE(ring_has(w, "Worker cannot start - no print-on-demand provider configured."));
  EXPECT_EQ(crash_entry(w)->line, "\xE2\x9A\xA0 Worker crashed (exit code 1). Check the log above for errors.");
}

TEST_F(WorkerControlTest, StreamSendsTheRingThenOnlyNewEntriesAndResumesAfterLastEventId) {
  auto& w = worker_controller(AccountScope::desktop());
  for (int i = 1; i <= 700; ++i) w.log().append("line " + std::to_string(i));
  testkit::RouterServer server([](Router& r) { register_worker_routes(r); });
  testkit::Browser browser(server);

  // Asking for 500 events makes the read go on until the whole ring has been sent: 700 appended
  // entries leave 201 to 700.
  auto events = read_events(browser, "\"line 700\"", 500);
  // The quotation marks belong to the search text, so only a whole line value matches.
  EXPECT_EQ(events.find("\"line 200\""), std::string::npos);
  auto first = events.find("data: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(events.compare(first, 40, "data: {\"ts\":\"" + w.log().since(200).front().ts + "\",\"line\":\"line 201\""),
            0);
  // The event id is the sequence number. A browser sends the last id it saw back as Last-Event-ID
  // when it reconnects, so 698 in the request below must be answered from 699 on.
  EXPECT_NE(events.find("id: 700\ndata: "), std::string::npos);

  auto resumed = read_events(browser, "\"line 700\"", 0, {{"Last-Event-ID", "698"}});
  EXPECT_EQ(resumed.find("\"line 698\""), std::string::npos);
  EXPECT_NE(resumed.find("\"line 699\""), std::string::npos);
}

TEST_F(WorkerControlTest, RealProgramServesWorkerControlEndToEnd) {
  FakeVendor vendors;
  answer_worker_vendors(vendors);
  save_config(AccountScope::desktop(), runnable_settings());

  // Port 0 lets the system choose a free port, so that tests can run side by side. The redirect
  // table is handed over in the environment; the panel passes it on to the worker it starts, and
  // both then talk to the test's vendors.
  testkit::ChildProcess web({}, {{"PORT", "0"},
                                 {"HOST", "127.0.0.1"},
                                 {"CSRF_TOKEN", "ops-test-csrf"},
                                 {"TOVRANE_NO_BROWSER", "1"},
                                 {"TOVRANE_API_KEY", ""},
                                 {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()}});
  ASSERT_TRUE(web.wait_for_output("Opening http://localhost:")) << web.out() << web.err();
  auto out = web.out();
  // The 10 is the length of "localhost:". stoi then reads the digits after it and stops at the
  // first character that is not one.
  auto pos = out.find("localhost:") + 10;
  int port = std::stoi(out.substr(pos));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Headers csrf = {{"X-CSRF-Token", "ops-test-csrf"}};

  auto start = client.Post("/api/worker/start", csrf, "{}", "application/json");
  ASSERT_TRUE(start);
  EXPECT_EQ(json::parse(start->body), json({{"ok", true}})) << start->body;
  std::string got;
  // Returning false once the text is there cancels this request, so its result is not checked.
  // What was collected in got is checked instead.
  client.Get("/api/worker/log-stream", [&](const char* data, size_t len) {
    got.append(data, len);
    return got.find("Master Worker started") == std::string::npos;
  });
  EXPECT_NE(got.find("Master Worker started"), std::string::npos);
  auto stop = client.Post("/api/worker/stop", csrf, "", "application/json");
  ASSERT_TRUE(stop);
  EXPECT_EQ(json::parse(stop->body), json({{"ok", true}}));
  EXPECT_EQ(json::parse(client.Get("/api/worker/status")->body), json({{"running", false}}));
  web.signal(SIGTERM);
  web.wait();
}

// ---- one worker per data folder, whatever happens to the control panel ----

// The control panel as the artist runs it: the real program on a free port.
struct Panel {
  // The client stays null when the program did not announce its port in time. Tests must therefore
  // check it before they call post() or get(), which use it without looking.
  std::unique_ptr<testkit::ChildProcess> proc;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers csrf = {{"X-CSRF-Token", "ops-test-csrf"}};

  Panel() {
    proc = std::make_unique<testkit::ChildProcess>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"PORT", "0"},
                                           {"HOST", "127.0.0.1"},
                                           {"CSRF_TOKEN", "ops-test-csrf"},
                                           {"TOVRANE_NO_BROWSER", "1"},
                                           {"TOVRANE_API_KEY", ""},
                                           {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()}});
    if (!proc->wait_for_output("Opening http://localhost:")) return;
    auto out = proc->out();
    client = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(out.substr(out.find("localhost:") + 10)));
    client->set_read_timeout(60, 0);
  }
  json post(const std::string& path) {
    auto r = client->Post(path, csrf, "{}", "application/json");
    // Parsing without exceptions turns a body that is not JSON into a discarded value, and a
    // failed connection gives null. Either one simply fails the caller's comparison.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json get(const std::string& path) {
    auto r = client->Get(path);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
};

// Alive and not a zombie waiting for a parent that is gone.
bool process_alive(pid_t pid) {
  auto stat = shared::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The file has the form "pid (name) state ...", and the name may itself contain spaces and
  // parentheses. Only the last closing parenthesis ends it for certain. For "42 (a) b) Z 1" it is
  // the one before " Z", and the state stands two characters further on.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The worker that holds the data folder's lock, read from its own record.
pid_t worker_pid_of(const fs::path& dir) {
  pid_t pid = 0;
  // The result of the wait is ignored because pid already carries it: it stays 0 when no worker
  // took the lock within the limit. Callers must reject 0 before using the number.
  eventually([&] {
    pid = shared::running_worker_pid(dir).value_or(0);
    return pid > 0;
  });
  return pid;
}

// A control panel that dies leaves its worker working (it keeps its own log from then on); the
// next panel takes that worker over instead of starting a second one, and stops it when it
// quits. A second worker started by hand for the same folder refuses to run.
TEST_F(WorkerControlTest, TheWorkerOfAPanelThatDiedIsTakenOverAndStoppedWhenThePanelQuits) {
  FakeVendor vendors;
  answer_worker_vendors(vendors);
  auto settings = runnable_settings();
  // With no settling time the worker can take the picture dropped further down without waiting for
  // the file to come to rest.
  settings["INCOMING_SETTLE_SECONDS"] = "0";
  save_config(AccountScope::desktop(), settings);
  const fs::path dir = WorkerScope::of(AccountScope::desktop()).base_dir;
  const fs::path log_file = dir / "worker.log";
  // A log that does not exist yet reads as empty text, so the polling below can begin before the
  // worker has written anything.
  auto log_text = [&] { return shared::read_text_file(log_file).value_or(""); };

  pid_t worker = 0;
  {
    Panel first;
    ASSERT_TRUE(first.client) << first.proc->out() << first.proc->err();
    ASSERT_EQ(first.post("/api/worker/start"), json({{"ok", true}}));
    worker = worker_pid_of(dir);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(eventually([&] { return log_text().find("Master Worker started") != std::string::npos; }));
    // SIGKILL leaves the panel no chance to stop its worker or to tidy up, which is the case under
    // test. The wait that follows makes sure the panel is gone before the picture arrives.
    first.proc->signal(SIGKILL);
    first.proc->wait();
  }
  // An artwork arrives with nobody reading the worker's output: the worker takes it and logs
  // what it does to worker.log.
  testkit::make_image(AccountScope::desktop().incoming_dir() / "dusk.tif", 64, 48);
  ASSERT_TRUE(eventually([&] {
    return log_text().find("Single-file drop: generated PNG sidecar dusk.png") != std::string::npos;
  })) << log_text();
  EXPECT_NE(log_text().find("The control panel that started this worker"), std::string::npos);
  EXPECT_TRUE(process_alive(worker));

  // A second worker for the same folder refuses to start.
  auto second = testkit::run_tovrane({"--worker"}, {{"GELATO_API_KEY", "gk"},
                                                    {"GELATO_STORE_ID", "store-1"},
                                                    {"SHOPIFY_STORE", "moon-prints"},
                                                    {"SHOPIFY_ACCESS_TOKEN", "shpat_test"}});
  EXPECT_EQ(second.status, 1);
  // The refusal names the process id of the worker that holds the folder. This shows that the
  // second one really found the first and did not exit with 1 for some other reason.
  EXPECT_NE(second.err.find("another worker (pid " + std::to_string(worker) + ") already runs"), std::string::npos)
      << second.err;

  {
    Panel next;
    ASSERT_TRUE(next.client) << next.proc->out() << next.proc->err();
    EXPECT_EQ(next.get("/api/worker/status"), json({{"running", true}}));
    EXPECT_EQ(next.post("/api/worker/start"), json({{"ok", false}, {"error", "Worker is already running."}}));
    EXPECT_NE(next.get("/api/worker/log-buffer").dump().find("A worker started earlier (pid " + std::to_string(worker)),
              std::string::npos);
    EXPECT_EQ(shared::running_worker_pid(dir).value_or(0), worker) << "still the one worker";
    // Unlike the SIGKILL above, SIGTERM lets the panel shut down in order. It must stop the worker
    // it took over although it never started that process itself.
    next.proc->signal(SIGTERM);
    EXPECT_EQ(next.proc->wait(), 0);
  }
  EXPECT_FALSE(shared::running_worker_pid(dir).has_value());
  // Polled because the process entry can outlive the released lock for a moment. This worker is
  // not a child of the test, so the test cannot wait for it directly.
  EXPECT_TRUE(eventually([&] { return !process_alive(worker); }));
  EXPECT_NE(log_text().find("SIGTERM received - flushing pending queue and exiting"), std::string::npos);

  // The panel's own worker goes with it too.
  Panel last;
  ASSERT_TRUE(last.client);
  ASSERT_EQ(last.post("/api/worker/start"), json({{"ok", true}}));
  const pid_t own = worker_pid_of(dir);
  ASSERT_GT(own, 0);
  // A different process id shows that this panel started a worker of its own and did not pick up
  // the earlier one.
  EXPECT_NE(own, worker);
  last.proc->signal(SIGTERM);
  EXPECT_EQ(last.proc->wait(), 0);
  EXPECT_FALSE(shared::running_worker_pid(dir).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(own); }));
}

// The folder made read-only in place (a bind mount of itself, remounted read-only) until now()
// or the end of the scope. `bound` is false where this machine allows no bind mount, and
// `read_only` false where the remount failed, each with `why`.
struct ReadOnlyBind {
  fs::path dir;
  // `mounted` says that there is something to unmount and is cleared by now(). `bound` keeps the
  // result of the constructor, so a test can still ask afterwards whether the machine allowed the
  // mount.
  bool mounted = false;
  bool bound = false;
  bool read_only = false;
  std::string why;
  explicit ReadOnlyBind(fs::path d) : dir(std::move(d)) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::strerror(errno);
      return;
    }
    mounted = bound = true;
    // Linux does not apply the read-only flag when a bind mount is created, so a second call has
    // to remount it. The flag then applies to this mount only; the file system underneath stays
    // writable.
    read_only = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!read_only) why = std::strerror(errno);
  }
  // A copy would carry the same `mounted` flag, and its destructor would unmount the folder a
  // second time.
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  void now() {
    // The lazy form detaches the mount even while a file in it is still open. Clearing the flag
    // lets now() be called early and the destructor do nothing later.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    mounted = false;
  }
  ~ReadOnlyBind() { now(); }
};

// A worker whose data folder became read-only under a drop (a read-only bind mount, a volume
// remounted read-only after an error) holds its lock and waits, but can rewrite neither its
// heartbeat nor its lock file. The panel still finds it by its lock, shows it running and waiting,
// names the cause, and keeps its drop's queue row; once the folder takes writes again, an old
// heartbeat is a stalled worker's, with no wait.
TEST_F(WorkerControlTest, AWorkerWaitingOnAReadOnlyFolderIsShownRunningAndWaiting) {
  const fs::path dir = data_.path();
  fs::create_directories(dir / "incoming");
  // Five minutes old, like the heartbeat of a worker that could not write for that long. The file
  // has to be written before the mount, because afterwards the test cannot change it either.
  const double old = shared::epoch_now() - 300;
  data_.write("worker_stats.json", json{{"running", true},
                                        {"last_update", old},
                                        {"last_tick", old},
                                        {"drop_running", true},
                                        {"drops_running", json::array({{{"drop", "dusk-1"}, {"stem", "dusk"}}})}}
                                       .dump());
  // This process stands for the worker: it holds the lock and names itself.
  auto lock = shared::take_worker_lock(dir);
  ASSERT_TRUE(lock);
  ReadOnlyBind unmount(dir);
  if (!unmount.bound) GTEST_SKIP() << "no bind mount here (" << unmount.why << ")";
  ASSERT_TRUE(unmount.read_only) << unmount.why;
  // Confirms that the mount took effect. The permission bits would not stop a test that runs as
  // root, but a read-only file system refuses the write check for root as well.
  ASSERT_NE(::access(dir.c_str(), W_OK), 0);

  testkit::RouterServer server([](Router& r) {
    register_worker_routes(r);
    register_upload_routes(r);
  });
  testkit::Browser browser(server);
  const json status = json::parse(browser.get("/api/worker/status")->body);
  EXPECT_EQ(status.value("running", false), true) << status.dump();
  EXPECT_EQ(status.value("waiting", false), true) << status.dump();
  EXPECT_EQ(status.value("wait_cause", ""), "read_only") << status.dump();
  // Compares only the beginning of the message: rfind from position 0 gives 0 when the text starts
  // that way and npos otherwise. Whatever follows may change without breaking the test.
  EXPECT_EQ(status.value("wait_message", "")
                .rfind("Waiting for the data folder to take writes again: its volume is "
                       "read-only, so the drop of dusk cannot save its work.",
                       0),
            0u)
      << status.dump();

  const json stats = json::parse(browser.get("/api/worker/stats")->body);
  EXPECT_EQ(stats["disk_wait"].value("cause", ""), "read_only") << stats.dump();
  json row;
  const json queue = json::parse(browser.get("/api/queue?detail=1")->body);
  for (const auto& e : queue.value("stems", json::array()))
    if (e.value("stem", "") == "dusk") row = e;
  ASSERT_TRUE(row.is_object()) << "the waiting drop's row is gone: " << queue.dump();
  EXPECT_EQ(row.value("stage", ""), "waiting for disk space") << row.dump();
  EXPECT_EQ(row["disk_wait"].value("cause", ""), "read_only") << row.dump();
  EXPECT_NE(row["disk_wait"].value("message", "").find("read-only, so the drop of dusk cannot save its work"),
            std::string::npos)
      << row.dump();

  // Writable again, the old heartbeat is a stalled worker's: running, no wait.
  unmount.now();
  // The heartbeat file is the same as before; only the folder has changed. Exact equality shows
  // that the waiting fields are gone and not just set to false.
  EXPECT_EQ(json::parse(browser.get("/api/worker/status")->body), json({{"running", true}}));
  EXPECT_FALSE(json::parse(browser.get("/api/worker/stats")->body).contains("disk_wait"));
  lock.reset();
  // The file still says that a worker is running, yet the answer is false as soon as the lock is
  // released. The lock decides whether a worker runs, not the heartbeat.
  EXPECT_EQ(json::parse(browser.get("/api/worker/status")->body), json({{"running", false}}));
}

// A worker that told of a wait for disk space just before its data folder turned read-only cannot
// say so any more: its heartbeat is fresh, and the panel names the cause the folder gives now, on
// the status and on the drop's row. Once the folder takes writes again, the worker's own account
// stands.
TEST_F(WorkerControlTest, AFreshWaitReadsAsTheCauseTheFolderGivesNow) {
  const fs::path dir = data_.path();
  fs::create_directories(dir / "incoming");
  const double now = shared::epoch_now();
  // The worker's own account of its wait, used twice below: for the worker as a whole and for its
  // one running drop. Both must be overruled while the folder is read-only.
  const json full = {{"record", "its print files"},
                     {"drop", "dusk"},
                     {"no_space", true},
                     {"cause", "no_space"},
                     {"free_bytes", 0},
                     {"needed_bytes", 4096},
                     {"message", "Waiting for disk space: the drop of dusk needs about 4.0 KB for its print files."}};
  data_.write("worker_stats.json",
              json{{"running", true},
                   {"last_update", now},
                   {"last_tick", now},
                   {"drop_running", true},
                   {"disk_wait", full},
                   {"drops_running", json::array({{{"drop", "dusk-1"}, {"stem", "dusk"}, {"disk_wait", full}}})}}
                  .dump());
  auto lock = shared::take_worker_lock(dir);
  ASSERT_TRUE(lock);
  ReadOnlyBind unmount(dir);
  if (!unmount.bound) GTEST_SKIP() << "no bind mount here (" << unmount.why << ")";
  ASSERT_TRUE(unmount.read_only) << unmount.why;

  testkit::RouterServer server([](Router& r) {
    register_worker_routes(r);
    register_upload_routes(r);
  });
  testkit::Browser browser(server);
  // Asks for the queue anew on each call, so the same check serves before and after the unmount. A
  // missing row gives null, on which value() throws, so the test fails there instead of passing
  // quietly.
  auto row_wait = [&] {
    const json queue = json::parse(browser.get("/api/queue?detail=1")->body);
    for (const auto& e : queue.value("stems", json::array()))
      if (e.value("stem", "") == "dusk") return e.value("disk_wait", json());
    return json();
  };
  json status = json::parse(browser.get("/api/worker/status")->body);
  EXPECT_EQ(status.value("wait_cause", ""), "read_only") << status.dump();
  EXPECT_EQ(row_wait().value("cause", ""), "read_only") << row_wait().dump();

  unmount.now();
  status = json::parse(browser.get("/api/worker/status")->body);
  // Nothing has rewritten the heartbeat since. The "no_space" seen now is the stored cause, so the
  // earlier "read_only" was worked out when the request was answered and was not saved.
  EXPECT_EQ(status.value("wait_cause", ""), "no_space") << status.dump();
  EXPECT_EQ(row_wait().value("cause", ""), "no_space") << row_wait().dump();
}

// The data folder moved aside and a copy put at its path while the panel serves (a move to a
// larger disk, a restore): the panel started on it before writes nothing more there and ends,
// naming the folder, and its worker ends with it; a second start on the path is the one writer.
// A worker started by hand stops alike when its folder is replaced, and a new one takes the copy.
TEST_F(WorkerControlTest, ADataFolderReplacedUnderItsProcessesHasOneWriter) {
  FakeVendor vendors;
  answer_worker_vendors(vendors);
  save_config(AccountScope::desktop(), runnable_settings());
  const fs::path dir = data_.path();
  const fs::path config_file = dir / "tovrane_config.json";
  std::vector<fs::path> moved_away;
  // Declared before the panels and workers below and so destroyed after them, which means the
  // folders are deleted only when those objects are gone. The error code keeps a failed deletion
  // from throwing inside a destructor.
  struct RemoveAll {
    std::vector<fs::path>& dirs;
    ~RemoveAll() {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    }
  } remove_moved{moved_away};
  // After the rename a running process still holds the old folder through its open files, while
  // the path leads to a different folder with the same content. The ASSERT inside returns from
  // this lambda only; the test goes on after a failed copy.
  auto replace_by_copy = [&](const std::string& suffix) {
    const fs::path moved = dir.string() + suffix;
    fs::rename(dir, moved);
    moved_away.push_back(moved);
    testkit::ChildProcess cp({"-a", moved.string(), dir.string()}, {}, "/bin/cp");
    ASSERT_EQ(cp.wait(), 0) << cp.err();
  };
  const std::string says = "The data folder " + dir.string() + " is no longer the folder this process locked";
  auto save_artist = [](httplib::Client& c, const httplib::Headers& csrf, const std::string& name) {
    return c.Post("/api/config/save", csrf, json{{"artist_name", name}}.dump(), "application/json");
  };

  Panel first;
  ASSERT_TRUE(first.client) << first.proc->out() << first.proc->err();
  ASSERT_EQ(first.post("/api/worker/start"), json({{"ok", true}}));
  const pid_t worker = worker_pid_of(dir);
  ASSERT_GT(worker, 0);

  replace_by_copy(".moved");
  auto late = save_artist(*first.client, first.csrf, "Old panel");
  // Two outcomes are right: the panel has already ended and there is no answer, or it still
  // answers but refuses with 503. A 200 would mean that it accepted a save after losing its
  // folder.
  EXPECT_TRUE(!late || late->status == 503) << late->status << " " << late->body;
  const auto status = first.proc->wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the panel on the replaced folder still runs";
  EXPECT_NE(*status, 0);
  EXPECT_NE(first.proc->err().find(says), std::string::npos) << first.proc->err();
  EXPECT_TRUE(eventually([&] { return !process_alive(worker); })) << "its worker still runs";
  // The copy was made before the save was tried and holds no artist name, so an empty value here
  // shows that the refused save did not reach the new folder.
  EXPECT_EQ(shared::read_json(config_file).value("artist_name", ""), "") << "the old panel wrote into the copy";

  Panel second;
  ASSERT_TRUE(second.client) << second.proc->out() << second.proc->err();
  auto saved = save_artist(*second.client, second.csrf, "New panel");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(shared::read_json(config_file).value("artist_name", ""), "New panel");
  second.proc->signal(SIGTERM);
  EXPECT_EQ(second.proc->wait(), 0);

  // A worker of its own, started by hand.
  const std::map<std::string, std::string> creds = {{"GELATO_API_KEY", "gk"},
                                                    {"GELATO_STORE_ID", "store-1"},
                                                    {"SHOPIFY_STORE", "moon-prints"},
                                                    {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                                    {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()}};
  testkit::ChildProcess by_hand({"--worker"}, creds);
  ASSERT_TRUE(by_hand.wait_for_output("Master Worker started")) << by_hand.err();
  // Needs a suffix of its own because the folder from the first move still exists, and a rename
  // onto a folder that is not empty fails.
  replace_by_copy(".moved-again");
  const auto ended = by_hand.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the worker on the replaced folder still runs";
  EXPECT_NE(*ended, 0);
  EXPECT_NE(by_hand.err().find(says), std::string::npos) << by_hand.err();
  testkit::ChildProcess next({"--worker"}, creds);
  EXPECT_TRUE(next.wait_for_output("Master Worker started")) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
}

}  // namespace
}  // namespace tovrane::panel

namespace tovrane::panel {
namespace {

TEST_F(WorkerControlTest, TwoAccountsEachControlOnlyTheirOwnWorker) {
  auto url = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (url.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-account test";
  shared::db::set_database_url(url);
  ASSERT_TRUE(shared::db::ensure_schema());
  FakeVendor vendors;
  answer_worker_vendors(vendors);
  // The database may be shared with other runs, so process id and time make the account keys
  // unique. The same suffix later selects exactly these rows for deletion.
  auto suffix = std::to_string(::getpid()) + "-" + std::to_string(shared::epoch_now());
  AccountScope ana{"ana@example.com-" + suffix}, ben{"ben@example.com-" + suffix};
  for (const auto& a : {ana, ben}) {
    ASSERT_TRUE(shared::db::save_user_config(a.key, runnable_settings()));
    worker_controller(a).set_command({TOVRANE_BINARY, "--worker"});
  }
  testkit::RouterServer server([](Router& r) { register_worker_routes(r); });
  // The third browser gets no session, and its requests are answered for the desktop scope. It
  // shows that neither account's worker appears there.
  testkit::Browser as_ana(server), as_ben(server), as_desktop(server);
  as_ana.set_session(server.session_cookie({{"_authed", true}, {"user_id", ana.key}}));
  as_ben.set_session(server.session_cookie({{"_authed", true}, {"user_id", ben.key}}));

  EXPECT_EQ(json::parse(as_ana.post("/api/worker/start", "", testkit::csrf_headers())->body), json({{"ok", true}}));
  EXPECT_EQ(json::parse(as_ben.get("/api/worker/status")->body), json({{"running", false}}));
  EXPECT_EQ(json::parse(as_ben.post("/api/worker/start", "", testkit::csrf_headers())->body), json({{"ok", true}}));
  EXPECT_EQ(json::parse(as_desktop.get("/api/worker/status")->body), json({{"running", false}}));

  auto ana_base = worker_controller(ana).scope().base_dir.string();
  auto ben_base = worker_controller(ben).scope().base_dir.string();
  auto ana_events = read_events(as_ana, "BASE_DIR: ");
  EXPECT_NE(ana_events.find("BASE_DIR: " + ana_base), std::string::npos);
  // Looking for the other account's folder in the stream is the real test of separation; finding
  // the own folder only proves that the stream works.
  EXPECT_EQ(ana_events.find(ben_base), std::string::npos);
  auto ben_events = read_events(as_ben, "BASE_DIR: ");
  EXPECT_NE(ben_events.find("BASE_DIR: " + ben_base), std::string::npos);

  // Stopping one account's worker leaves the other running.
  EXPECT_EQ(json::parse(as_ana.post("/api/worker/stop", "", testkit::csrf_headers())->body), json({{"ok", true}}));
  EXPECT_EQ(json::parse(as_ben.get("/api/worker/status")->body), json({{"running", true}}));
  // The desktop scope has no worker, so its stop must fail. Had it reached Ben's worker, the stop
  // for Ben after it would report that nothing was running.
  EXPECT_EQ(json::parse(as_desktop.post("/api/worker/stop", "", testkit::csrf_headers())->body),
            json({{"ok", false}, {"error", "Worker is not running."}}));
  EXPECT_EQ(json::parse(as_ben.post("/api/worker/stop", "", testkit::csrf_headers())->body), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(ana_base) / "worker.log"); }));
  EXPECT_EQ(shared::read_text_file(fs::path(ana_base) / "worker.log")->find(ben_base), std::string::npos);

  pqxx::connection c(url);
  pqxx::work tx(c);
  // The suffix consists of digits, a hyphen and a dot, none of which is a wildcard for LIKE. The
  // pattern therefore matches only keys that end in this run's suffix, which are the two accounts.
  tx.exec_params("DELETE FROM user_configs WHERE account_key LIKE $1", "%" + suffix);
  tx.commit();
  shared::db::set_database_url("");
}

// A running account worker reads its snapshot: every save that changes what it reads (the
// templates, the voice rules), whichever route makes it, rewrites the snapshot before it answers.
TEST_F(WorkerControlTest, EverySaveOfAnAccountRewritesItsWorkersSnapshot) {
  auto url = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (url.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-account test";
  shared::db::set_database_url(url);
  ASSERT_TRUE(shared::db::ensure_schema());
  const AccountScope ana{"ana@example.com-" + testkit::unique_suffix()};
  ASSERT_TRUE(shared::db::save_user_config(ana.key, runnable_settings()));
  auto& worker = worker_controller(ana);
  // A small shell program is enough here. The snapshot is written by the panel's side, and the
  // routes only need a worker that is running.
  worker.set_command(sh(kPoliteWorker));
  ASSERT_EQ(worker.start(), json({{"ok", true}}));
  const auto snap = worker.scope().snapshot_dir;
  // The start has already written an empty list. The poster found there later must therefore come
  // from the save and not from the start.
  ASSERT_EQ(shared::read_json(snap / "templates.json"), json::array());

  testkit::RouterServer server([](Router& r) {
    register_worker_routes(r);
    providers::register_template_routes(r);
    worker::register_voice_routes(r);
  });
  testkit::Browser as_ana(server);
  as_ana.set_session(server.session_cookie({{"_authed", true}, {"user_id", ana.key}}));

  const json poster = {{"name", "Fine Art Poster"}, {"gelato_id", "tpl-poster"}, {"enabled", true}};
  auto saved = as_ana.post("/api/templates/save", json::array({poster}).dump(), testkit::csrf_headers());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // Read straight after the answer and without polling, on purpose: the snapshot has to be
  // rewritten before the route replies. Waiting here would hide a rewrite that happens too late.
  const auto templates = shared::read_json(snap / "templates.json");
  ASSERT_EQ(templates.size(), 1u) << templates.dump();
  EXPECT_EQ(templates[0]["gelato_id"], "tpl-poster");
  // The worker takes the Gelato list from its settings file first: the same list is there.
  EXPECT_EQ(shared::read_json(worker.scope().base_dir / "tovrane_config.json")["templates"], templates);

  const json tee = {{"name", "Classic Tee"}, {"blueprint_id", 6}, {"print_provider_id", 99}, {"variant_ids", {12100}}};
  saved = as_ana.post("/api/printify-templates/save", json::array({tee}).dump(), testkit::csrf_headers());
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(shared::read_json(snap / "printify_templates.json")[0]["blueprint_id"], 6);

  saved =
      as_ana.post("/api/voice/save-rules", json{{"rules", {{"copy_voice_rules", {"Always name the tide."}}}}}.dump(),
                  testkit::csrf_headers());
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The rules are saved as a JSON array, but the worker reads them from an environment name, so
  // the one rule arrives as plain text without brackets or quotation marks.
  EXPECT_EQ(shared::read_json(snap / "env.json")["COPY_VOICE_RULES"], "Always name the tide.");

  // The worker is stopped before its account's row is deleted, so no running worker is left behind
  // for an account that has no settings.
  EXPECT_EQ(worker.stop(), json({{"ok", true}}));
  pqxx::connection c(url);
  pqxx::work tx(c);
  tx.exec_params("DELETE FROM user_configs WHERE account_key = $1", ana.key);
  tx.commit();
  shared::db::set_database_url("");
}

}  // namespace
}  // namespace tovrane::panel
