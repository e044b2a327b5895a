// Two hosted accounts on PostgreSQL (as CI starts it) using the batch, catalogue and import
// routes side by side: each has its own engine, state, folders, drop environment and import
// sessions, and neither reaches the other's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "panel/batch_routes.h"
#include "panel/import_routes.h"
#include "kit/ops_test_support.h"
#include "web/router.h"
#include "batch/catalog_importer.h"
#include "kit/temp_dir.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Browser;
using testkit::RouterServer;

json accounts_body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

std::string accounts_read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(BatchAccounts, TwoAccountsNeverReachEachOthersFoldersRunsOrSessions) {
  auto url = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (url.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-account test";
  shared::db::set_database_url(url);
  ASSERT_TRUE(shared::db::ensure_schema());
  testkit::TempDataDir data;
  testkit::TempDir tools;
  auto suffix = std::to_string(::getpid()) + "-" + std::to_string(static_cast<long long>(shared::epoch_now()));
  AccountScope ana{"ana-" + suffix + "@example.com"}, ben{"ben-" + suffix + "@example.com"};
  ASSERT_TRUE(shared::db::save_user_config(ana.key, {{"GELATO_API_KEY", "ana-key"}, {"GELATO_STORE_ID", "ana-store"}}));
  ASSERT_TRUE(shared::db::save_user_config(ben.key, {{"GELATO_API_KEY", "ben-key"}, {"GELATO_STORE_ID", "ben-store"}}));

  // A stand-in drop child: records whose settings and folders it was given, takes the artwork
  // and reports one Gelato product.
  auto seen = tools / "seen.txt";
  auto fake =
      tools.write("fake_tovrane", "#!/bin/sh\necho \"$GELATO_STORE_ID $TOVRANE_INCOMING_DIR\" >> '" + seen.string() +
                                      "'\nrm -f \"$3\"/*\n"
                                      "echo '{\"gelato_count\": 1, \"printful_count\": 0, "
                                      "\"printify_count\": 0, \"recovered\": 0, \"dry_run\": false}' > "
                                      "\"$TOVRANE_CATALOG_RESULT_FILE\"\n");
  ::chmod(fake.c_str(), 0755);
  set_drop_child_program(fake.string());

  RouterServer server([](Router& r) {
    register_batch_routes(r);
    register_catalog_routes(r);
    register_import_routes(r);
  });
  Browser as_ana(server), as_ben(server);
  as_ana.set_session(server.session_cookie({{"_authed", true}, {"user_id", ana.key}}));
  as_ben.set_session(server.session_cookie({{"_authed", true}, {"user_id", ben.key}}));
  auto post = [](Browser& b, const std::string& path, const json& body) {
    return b.post(path, body.dump(), testkit::csrf_headers());
  };

  // Each account's artwork lies in its own tree; a link in Ana's tree points out of it.
  auto ana_art = ana.scoped_dir(data.path(), "art");
  auto ben_art = ben.scoped_dir(data.path(), "art");
  fs::create_directories(ana_art);
  fs::create_directories(ben_art);
  for (const auto& [dir, stem] : {std::pair{ana_art, "moon"}, std::pair{ben_art, "sun"}}) {
    std::ofstream(dir / (std::string(stem) + ".tif")) << "master";
    std::ofstream(dir / (std::string(stem) + ".jpg")) << "preview";
  }
  fs::create_directory_symlink(ben_art, ana.scoped_dir(data.path(), "to-ben"));
  fs::create_directories(data.path() / "incoming");

  // Every folder outside Ana's own gets one answer, whether it exists or not (another
  // account's folder, one that no account has, a path that leaves her tree with "..").
  const std::string refused = "Folder must be within the Tovrane directory";
  AccountScope nobody{"nobody-" + suffix + "@example.com"};
  for (const auto& folder :
       {ben_art, ana.scoped_dir(data.path(), "to-ben"), data.path() / "incoming", ben.scoped_dir(data.path(), "none"),
        nobody.scoped_dir(data.path(), "art"), ana.scoped_dir(data.path(), "art") / ".." / ".." / ".." / "elsewhere"}) {
    for (const char* path : {"/api/batch/processor/load", "/api/batch/processor/start", "/api/catalog/scan"}) {
      auto r = post(as_ana, path, {{"folder", folder.string()}, {"delay_seconds", 0}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403) << path << " " << folder;
      EXPECT_EQ(accounts_body(r).value("error", ""), refused);
    }
  }

  // Ana's run: her engine only, her settings and folders in the drop child.
  auto loaded =
      accounts_body(post(as_ana, "/api/batch/processor/load", {{"folder", ana_art.string()}, {"delay_seconds", 0}}));
  EXPECT_EQ(loaded.value("loaded", 0), 1) << loaded;
  EXPECT_EQ(accounts_body(as_ben.get("/api/batch/processor/status")).value("total", -1), 0);
  auto started = accounts_body(post(as_ana, "/api/batch/processor/start", json::object()));
  EXPECT_EQ(started.value("action", ""), "started") << started;
  json status;
  for (int i = 0; i < 300; ++i) {
    status = accounts_body(as_ana.get("/api/batch/processor/status"));
    if (status.value("state", "") == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status.value("success", 0), 1) << status;
  auto report = accounts_body(as_ana.get("/api/batch/processor/report"));
  EXPECT_EQ(report.value("products_gelato", 0), 1) << report;
  EXPECT_EQ(accounts_read(seen), "ana-store " + ana.incoming_dir().string() + "\n");
  EXPECT_EQ(accounts_body(as_ben.get("/api/batch/processor/report")).value("total", -1), 0);
  EXPECT_NE(batch_state_path(ana), batch_state_path(ben));
  EXPECT_TRUE(fs::exists(ben_art / "sun.tif"));

  // Import sessions: Ben cannot see, confirm or discard Ana's; Ana's hand-off files land in
  // her own incoming folder.
  auto up = as_ana.post_form("/api/import/csv", {{"file", "title,price\nMoon Print,24.50\n", "shop.csv", "text/csv"}},
                             testkit::csrf_headers());
  ASSERT_TRUE(up);
  std::string id = accounts_body(up).value("session_id", "");
  ASSERT_FALSE(id.empty()) << up->body;
  batch::wait_for_downloads();
  EXPECT_EQ(as_ben.get("/api/import/status?session_id=" + id)->status, 404);
  EXPECT_EQ(as_ben.get("/api/import/preview?session_id=" + id)->status, 404);
  EXPECT_EQ(post(as_ben, "/api/import/confirm", {{"session_id", id}})->status, 404);
  post(as_ben, "/api/import/discard", {{"session_id", id}});
  ASSERT_EQ(as_ana.get("/api/import/status?session_id=" + id)->status, 200);
  auto confirmed = post(as_ana, "/api/import/confirm", {{"session_id", id}});
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->status, 200) << confirmed->body;
  std::vector<std::string> handed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ana.incoming_dir(), ec))
    if (e.path().filename().string().rfind("catalog_", 0) == 0) handed.push_back(e.path().filename().string());
  EXPECT_EQ(handed.size(), 1u);
  for (const auto& dir : {ben.incoming_dir(), data.path() / "incoming"})
    for (const auto& e : fs::directory_iterator(dir, ec))
      EXPECT_TRUE(e.is_directory()) << "stray hand-off file " << e.path();

  set_drop_child_program(std::nullopt);
}

}  // namespace
}  // namespace tovrane::panel
