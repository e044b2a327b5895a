// The updater against a fake update server (manifest and installer) on 127.0.0.1: version
// comparison, the checks a download must pass before anything is staged, and a web process
// killed in the middle of a download.
#include "panel/auto_updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "web/router.h"
#include "web/security.h"
#include "kit/web_process.h"
#include "kit/fake_clock.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/settings_view.h"

namespace tovrane::panel::auto_updater {

using namespace tovrane::web;
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::Reply;

// Returns the digest as lowercase hex, two digits per byte, so SHA-256 gives 64 characters. The
// cases use it both as the manifest's checksum and to build the prefixes expected in the mismatch
// message.
std::string sha256_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits plus the NUL that snprintf writes; with less room the second digit would be cut
  // off.
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Sorted because directory_iterator gives no fixed order. The error_code overload turns a missing
// staging folder into an empty list instead of an exception, so "nothing staged" holds whether or
// not the folder was made.
std::vector<std::string> staged_files(const fs::path& program) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(program / kStagingDirName, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdaterVersions, ComparisonTable) {
  struct Case {
    std::string candidate, current;
    bool newer;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.2.0 although it sorts lower as text. Missing parts
  // count as 0 (1.2 equals 1.2.0), a part that is no number counts as 0 (1.x.5 becomes 1.0.5,
  // above 1.0.4), and a fourth part is ignored.
  const Case cases[] = {
      {"v1.10.0", "1.2.0", true},  {"1.2", "v1.2.0", false},   {"1.2.3-beta", "1.2.0", false},
      {"1.2.4", "1.2.3-beta", true}, {"", "0.0.0", false},     {" V2 ", "1.9.9", true},
      {"1.x.5", "1.0.4", true},     {"1.0.0.9", "1.0.0", false}, {"0.9.9", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  // The whole part "3-beta" becomes 0 instead of its leading 3, which is why 1.2.3-beta is not
  // newer than 1.2.0 in the table.
  EXPECT_EQ(parse_version("1.2.3-beta"), (std::array<long, 3>{1, 2, 0}));
}

// The updater is driven through free functions whose state outlives a case, so the fixture points
// it at a fresh program folder at version 1.2.0 and undoes each override afterwards.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_program_dir(program_.path());
    program_.write("version.json", R"({"version": "1.2.0"})");
    reset_for_tests();
    server_.redirect("updates.example.test");
  }
  // The wait comes first: a download still running in the background uses the program folder and
  // the fake server, and both are destroyed soon after this returns.
  void TearDown() override {
    wait_for_download();
    set_program_dir({});
    set_max_download_bytes(0);
    shared::http::clear_redirects();
    // A case may install security with a fixed token: the next tests get per-session tokens again.
    Router plain;
    install_security(plain, SecuritySettings{});
  }
  // Swaps the served manifest and drops the cached one, so that even an unforced check or a
  // download start reads the new one.
  void manifest(const json& m) {
    server_.on("GET", "/version.json", Reply::json(m));
    invalidate_remote_cache();
  }
  // Gives the refusal object if the download did not start, otherwise the final status. A case
  // that expects completion therefore fails on a refusal too, and its dump shows the reason.
  json download_and_wait() {
    auto started = download_update();
    if (!started.value("ok", false)) return started;
    wait_for_download();
    return get_download_status();
  }
  testkit::TempDir program_;
  testkit::FakeVendor server_;
  // The updater sees an https address, while the redirect made in SetUp sends that host to the
  // fake server.
  shared::ScopedSettings settings_{{{"TOVRANE_UPDATE_URL", "https://updates.example.test/version.json"}}};
  // 300003 bytes, well above the 1000-byte cap of the oversize case. The different tail makes a
  // cut-off copy differ in content as well as in length.
  const std::string installer_ = std::string(300000, 'i') + "end";
};

TEST_F(UpdaterTest, ChecksReadTheManifestWithItsFallbacks) {
  // The manifest has no download_url, so the public site is expected in its place, and
  // release_notes_url fills in for changelog_url. A min_version of 2.0.0 above the installed 1.2.0
  // is what sets force_update.
  manifest({{"version", "v1.10.0"}, {"min_version", "2.0.0"}, {"release_notes_url", "https://updates.example.test/notes"}});
  auto s = check_for_updates(true);
  EXPECT_EQ(s["update_available"], true);
  EXPECT_EQ(s["current"], "1.2.0");
  EXPECT_EQ(s["latest"], "v1.10.0");
  EXPECT_EQ(s["force_update"], true);
  EXPECT_EQ(s["changelog_url"], "https://updates.example.test/notes");
  EXPECT_EQ(s["download_url"], kPublicSite);
  EXPECT_TRUE(s["error"].is_null());
  auto req = server_.requests("GET", "/version.json").back();
  EXPECT_EQ(req.header("user-agent"), "Tovrane/1.2.0 (Linux)");
  EXPECT_EQ(req.header("accept"), "application/json");

  // Cached: a new manifest is seen only after a forced check.
  server_.on("GET", "/version.json", Reply::json({{"download_url", "https://updates.example.test/x.exe"}}));
  // The reply above was changed through server_.on because manifest() would also drop the cache,
  // and then this unforced check could not show that the cached answer is used.
  EXPECT_EQ(check_for_updates()["latest"], "v1.10.0");
  // With no version in the manifest, latest falls back to the installed 1.2.0 and min_version to
  // 0.0.0, so there is nothing to offer.
  auto fresh = check_for_updates(true);
  EXPECT_EQ(fresh["update_available"], false) << "a manifest without version offers nothing";
  EXPECT_EQ(fresh["latest"], "1.2.0");
  EXPECT_EQ(fresh["min_version"], "0.0.0");

  // A broken reply gives the same error as a server that is down, and the other fields still hold
  // usable values.
  server_.on("GET", "/version.json", Reply::malformed());
  auto down = check_for_updates(true);
  EXPECT_EQ(down["error"], kUnreachable);
  EXPECT_EQ(down["update_available"], false);
  EXPECT_EQ(down["latest"], "1.2.0");
}

// An unreachable update server is asked once: the check and the version route answer from
// that failure for a few minutes instead of waiting again, then ask anew; a forced check asks
// at once.
TEST_F(UpdaterTest, AFailedCheckIsRememberedForAFewMinutes) {
  // Installed before the first failure, so that the failure is timed on the clock that the test
  // moves.
  testkit::ScopedFakeClock clock;
  server_.on("GET", "/version.json", Reply::status_only(503));
  invalidate_remote_cache();
  EXPECT_EQ(check_for_updates()["error"], kUnreachable);
  const size_t asked = server_.count("GET", "/version.json");
  EXPECT_EQ(asked, 1u) << "one try, no retries";
  // Four minutes after the failure the remembered answer still holds; the further two minutes
  // below make six, past its end. The two steps thus place the limit between four and six minutes
  // without fixing its exact length.
  clock->advance(std::chrono::minutes(4));
  EXPECT_EQ(check_for_updates()["error"], kUnreachable);
  EXPECT_EQ(server_.count("GET", "/version.json"), asked);
  clock->advance(std::chrono::minutes(2));
  server_.on("GET", "/version.json", Reply::json({{"version", "1.3.0"}}));
  EXPECT_EQ(check_for_updates()["latest"], "1.3.0");
  EXPECT_EQ(server_.count("GET", "/version.json"), asked + 1);

  server_.on("GET", "/version.json", Reply::status_only(503));
  // The clock does not move between the two forced checks, so the second can succeed only by
  // passing over the failure just remembered.
  EXPECT_EQ(check_for_updates(true)["error"], kUnreachable);
  server_.on("GET", "/version.json", Reply::json({{"version", "1.4.0"}}));
  EXPECT_EQ(check_for_updates(true)["latest"], "1.4.0") << "a forced check asks at once";
}

TEST_F(UpdaterTest, DownloadIsStagedOnlyWhenItsDigestMatches) {
  Reply file = Reply::text(installer_, 200, "application/octet-stream");
  // The header's name wins over setup.exe from the address. Of "../../bin/Tovrane Setup.exe" the
  // folders are dropped and then the space, which leaves TovraneSetup.exe.
  file.headers["Content-Disposition"] = "attachment; filename=\"../../bin/Tovrane Setup.exe\"";
  server_.on("GET", "/dl/setup.exe", file);
  manifest({{"version", "1.3.0"}, {"download_url", "https://updates.example.test/dl/setup.exe"}, {"sha256", sha256_hex(installer_)}});
  auto s = download_and_wait();
  ASSERT_EQ(s["completed"], true) << s.dump();
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(s["progress"], installer_.size());
  EXPECT_EQ(s["total"], installer_.size());
  const fs::path staged = program_.path() / kStagingDirName / "TovraneSetup.exe";
  EXPECT_EQ(s["filename"], staged.string()) << "only the last component, inside the staging folder";
  // Comparing the whole list also shows that no partial file stays beside the finished one.
  EXPECT_EQ(staged_files(program_.path()), std::vector<std::string>{"TovraneSetup.exe"});
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  // The mask 0111 covers the execute bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the installer is never made executable";
  EXPECT_EQ(program_.read(std::string(kStagingDirName) + "/TovraneSetup.exe"), installer_);
}

// The cases share one program folder, so a file left by any of them would also show up in the
// checks of those that follow.
TEST_F(UpdaterTest, RefusedOrFailedDownloadsLeaveNothingStaged) {
  server_.on("GET", "/dl/setup.exe", Reply::text(installer_, 200, "application/octet-stream"));
  const std::string good = sha256_hex(installer_);
  const std::string wrong = sha256_hex("something else");
  // Each case fills one of the two errors: start_error if download_update itself refuses,
  // status_error if the download starts and fails later.
  struct Case {
    std::string name;
    json manifest;
    std::size_t cap = 0;
    std::string start_error;   // refused before starting
    std::string status_error;  // failed while downloading (prefix)
  };
  const std::string url = "https://updates.example.test/dl/setup.exe";
  // Each row spoils one thing in an otherwise working download, so the error can come from that
  // alone. The oversize row, for example, has the right checksum but caps 300003 bytes at 1000.
  const Case cases[] = {
      {"no newer version", {{"version", "1.2.0"}, {"download_url", url}, {"sha256", good}}, 0, "No update available.", ""},
      {"no checksum", {{"version", "1.3.0"}, {"download_url", url}}, 0,
       "No SHA-256 checksum in remote manifest; the download was not started.", ""},
      {"plain http", {{"version", "1.3.0"}, {"download_url", "http://updates.example.test/dl/setup.exe"}, {"sha256", good}},
       0, "The download address must use https.", ""},
      {"mismatch", {{"version", "1.3.0"}, {"download_url", url}, {"sha256", wrong}}, 0, "",
       "Checksum mismatch: expected " + wrong.substr(0, 12) + "..., got " + good.substr(0, 12) + "..."},
      {"oversize", {{"version", "1.3.0"}, {"download_url", url}, {"sha256", good}}, 1000, "",
       "Update is larger than the allowed size."},
      {"server error", {{"version", "1.3.0"}, {"download_url", "https://updates.example.test/dl/missing.exe"}, {"sha256", good}},
       0, "", "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so that the 1000-byte cap of the oversize case does not carry over into
    // the next one.
    set_max_download_bytes(c.cap);
    manifest(c.manifest);
    auto started = download_update();
    if (!c.start_error.empty()) {
      EXPECT_EQ(started, json({{"ok", false}, {"error", c.start_error}}));
    } else {
      ASSERT_EQ(started["ok"], true);
      wait_for_download();
      auto s = get_download_status();
      EXPECT_EQ(s["completed"], false);
      EXPECT_EQ(s["error"], c.status_error);
    }
    EXPECT_TRUE(staged_files(program_.path()).empty()) << testing::PrintToString(staged_files(program_.path()));
  }
}

TEST_F(UpdaterTest, RoutesGuardTheDownloadAndRedirectTheChangelog) {
  // The installer is held back until the test has seen the second start refused.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the handler and waited on by more than one request, unlike
  // a plain one.
  auto opened = gate->get_future().share();
  server_.on("GET", "/dl/setup.exe", [opened, this](const testkit::Recorded&) {
    // The limit keeps a test that stops early from blocking TearDown's wait for the download
    // without end.
    opened.wait_for(std::chrono::seconds(30));
    return Reply::text(installer_, 200, "application/octet-stream");
  });
  manifest({{"version", "1.3.0"},
            {"download_url", "https://updates.example.test/dl/setup.exe"},
            {"changelog_url", "https://updates.example.test/notes"},
            {"sha256", sha256_hex(installer_)}});
  reset_rate_limits();
  Router router;
  router.set_session_settings({.secret = "s", .secure = false});
  SecuritySettings sec;
  // A fixed token lets the requests below send a matching header; the origin they send must
  // likewise be in base_origins.
  sec.csrf_token = "tok";
  sec.base_origins = {"http://localhost:5100"};
  install_security(router, sec);
  register_routes(router, [](Handler h) { return csrf_protect(std::move(h)); });
  // Hands requests straight to the router without a socket, so the client address has to be filled
  // in by hand.
  auto call = [&](const std::string& method, const std::string& path, std::map<std::string, std::string> headers = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.remote_addr = "127.0.0.1";
    for (const auto& [k, v] : headers) req.headers.emplace(k, v);
    httplib::Response res;
    router.handle(req, res);
    return res;
  };
  auto check = call("GET", "/api/updates/check");
  EXPECT_EQ(check.get_header_value("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(json::parse(check.body)["update_available"], true);
  auto version = json::parse(call("GET", "/api/version").body);
  // "version" is the newest one on offer, not the installed 1.2.0, and "latest" is a flag that
  // says whether the installed one is up to date.
  EXPECT_EQ(version["version"], "1.3.0");
  EXPECT_EQ(version["latest"], false);
  auto notes = call("GET", "/api/updates/changelog");
  EXPECT_EQ(notes.status, 302);
  EXPECT_EQ(notes.get_header_value("Location"), "https://updates.example.test/notes");

  const std::map<std::string, std::string> csrf = {{"X-CSRF-Token", "tok"}, {"Origin", "http://localhost:5100"}};
  // Sent without token and origin. A 403 here, and not the admin key's 503 seen below, shows which
  // check runs first.
  EXPECT_EQ(call("POST", "/api/updates/download").status, 403) << "CSRF first";
  // The admin key comes from the process environment (FOUNDER_KEY); the process test below
  // starts downloads with it.
  if (!std::getenv("FOUNDER_KEY")) {
    auto r = call("POST", "/api/updates/download", csrf);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body)["error"], "FOUNDER_KEY not configured");
  }
  // Called directly, past the routes and their admin key. The gate holds this download open, so
  // the second start is sure to find it in progress.
  EXPECT_EQ(download_update()["ok"], true);
  EXPECT_EQ(download_update(), json({{"ok", false}, {"error", "Download already in progress."}}));
  gate->set_value();
  wait_for_download();
  EXPECT_EQ(json::parse(call("GET", "/api/updates/download/status").body)["completed"], true);
}

// The web process is killed in the middle of a download; neither the killed process nor
// the restarted one leaves a file under the final name.
TEST(UpdaterProcess, KillMidDownloadLeavesNothingUnderTheFinalName) {
  testkit::TempDir program;
  const fs::path binary = program.path() / "tovrane";
  // The program runs from a copy beside its own version.json, and the test looks for the staging
  // folder there too.
  fs::copy_file(TOVRANE_BINARY, binary);
  fs::permissions(binary, fs::perms::owner_all);
  program.write("version.json", R"({"version": "1.2.0"})");

  const std::string body(4 << 20, 'b');
  // Atomic because the server's threads read it while the test thread sets it.
  std::atomic<bool> stop{false};
  httplib::Server server;
  server.Get("/version.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json({{"version", "1.3.0"},
                          {"download_url", "https://updates.example.test/dl/Tovrane-1.3.0.exe"},
                          {"sha256", sha256_hex(body)}})
                        .dump(),
                    "application/json");
  });
  // Half the installer, then nothing until the test ends.
  server.Get("/dl/Tovrane-1.3.0.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The provider is called again with a growing offset: 32 chunks of
                               // 64 KiB make 2 MiB, half of the 4 MiB body, and from there on it
                               // only waits.
                               if (offset < body.size() / 2) {
                                 sink.write(body.data() + offset, 64 * 1024);
                                 return true;
                               }
                               while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               // False aborts the response, which frees the server thread so that
                               // the join at the end can return.
                               return false;
                             });
  });
  // Bound before the thread starts, because the port number is needed for the redirect in the
  // environment below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { server.listen_after_bind(); });
  const std::map<std::string, std::string> env = {
      {"TOVRANE_UPDATE_URL", "https://updates.example.test/version.json"},
      {"TOVRANE_HTTP_REDIRECTS", "updates.example.test=http://127.0.0.1:" + std::to_string(port)},
      {"FOUNDER_KEY", "founder"}};
  const fs::path staging = program.path() / kStagingDirName;
  {
    testkit::WebProcess web(env, binary.string());
    ASSERT_TRUE(web.started()) << web.process().err();
    auto c = web.client();
    httplib::Headers h = {{"X-CSRF-Token", testkit::WebProcess::kCsrfToken},
                          {"Origin", web.base_url()},
                          {"X-Founder-Key", "wrong"}};
    // Token and origin are valid here, so the 401 comes from the wrong admin key alone.
    auto wrong = c->Post("/api/updates/download", h, "", "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // httplib's headers are a multimap: emplace would add a second value beside the wrong one
    // instead of replacing it.
    h.erase("X-Founder-Key");
    h.emplace("X-Founder-Key", "founder");
    auto r = c->Post("/api/updates/download", h, "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    bool halfway = false;
    for (int i = 0; i < 500 && !halfway; ++i) {
      auto s = c->Get("/api/updates/download/status");
      // The server sends no more than half, so once progress reaches 2097152 bytes the download is
      // stuck in the middle and the kill cannot come too late.
      halfway = s && json::parse(s->body).value("progress", 0LL) >= static_cast<long long>(body.size() / 2);
      if (!halfway) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(halfway);
    EXPECT_FALSE(fs::exists(staging / "Tovrane-1.3.0.exe"));
    // SIGKILL cannot be caught, so the process gets no chance to clean up. Waiting for its end
    // keeps it from overlapping with the restarted one.
    web.process().signal(SIGKILL);
    web.process().wait();
  }
  // Checked before the restart, whose clearing of the folder could otherwise hide a file left by
  // the killed process.
  EXPECT_FALSE(fs::exists(staging / "Tovrane-1.3.0.exe"));
  {
    testkit::WebProcess again(env, binary.string());
    ASSERT_TRUE(again.started());
    auto s = again.client()->Get("/api/updates/download/status");
    ASSERT_TRUE(s);
    EXPECT_EQ(json::parse(s->body)["completed"], false);
    EXPECT_TRUE(staged_files(program.path()).empty()) << "the killed download's partial file is cleared at start";
  }
  // The flag must be set before the join: it ends the provider's waiting loop, and without it the
  // server thread would not finish.
  stop = true;
  server.stop();
  serve.join();
}

}  // namespace
}  // namespace tovrane::panel::auto_updater
