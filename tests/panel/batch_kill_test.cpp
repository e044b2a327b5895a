// A batch run of the real program against local fakes (storage, model, Gelato, Shopify): each
// item drops in a child of the program, with its real product counts; SIGKILL of the web
// process while the second item drops, then a restart, loses nothing and makes nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kit/web_process.h"
#include "fakes/fake_gelato.h"
#include "fakes/fake_llm.h"
#include "fakes/fake_shopify_store.h"
#include "kit/fake_vendor.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "worker/worker_test_util.h"

namespace tovrane::panel {

using namespace tovrane::web;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::FakeGelato;
using testkit::FakeShopifyStore;
using testkit::FakeVendor;
using testkit::Recorded;
using testkit::Reply;
using testkit::WebProcess;

// The web process's batch routes, with the test CSRF token.
json batch_kill_post(WebProcess& web, const std::string& path, const json& body) {
  auto c = web.client();
  auto r = c->Post(path.c_str(), {{"X-CSRF-Token", WebProcess::kCsrfToken}}, body.dump(), "application/json");
  // No reply at all becomes an object of its own, so callers can read it with value() and print it
  // when a check fails.
  if (!r) return json{{"transport_error", true}};
  auto j = json::parse(r->body, nullptr, false);
  // The HTTP status is added only to a JSON object; a body that does not parse comes back as a
  // discarded value without it.
  if (j.is_object()) j["_status"] = r->status;
  return j;
}

// Gives null when no reply came and a discarded value when the body is not JSON; neither throws
// here.
json batch_kill_get(WebProcess& web, const std::string& path) {
  auto r = web.client()->Get(path.c_str());
  return r ? json::parse(r->body, nullptr, false) : json();
}

// Polls the condition for up to 120 s (the drops run in real time in child processes).
bool batch_kill_eventually(const std::function<bool()>& cond) {
  // 1200 rounds of 100 ms make the 120 s, plus the time the condition itself takes.
  for (int i = 0; i < 1200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// The program runs as separate processes, so the fakes here are reached through redirects passed
// in the environment. The data folder outlives each process, which is what lets a restarted one
// pick up the batch.
class BatchKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_.on("PUT", "/art/*", Reply::text("", 200));
    bucket_.on("HEAD", "/art/*", Reply::text("", 200));
    bucket_.redirect("s3.fake.test");
    shop_.redirect_shops();
    gelato_.add_simple_template("tpl-1", "Fine Art Poster");
    gelato_.redirect(FakeGelato::kHost);
    llm_ = testkit::FakeLlmVendor::anthropic("anthropic-key");
    llm_->answer(json{{"subject", "harbour at dusk"},
                      {"style", "photographic"},
                      {"mood", "calm"},
                      {"composition", "balanced"},
                      {"color_modifier", "deep blue"},
                      {"has_text", false},
                      {"display_title", "Harbour Blue"},
                      {"description", "Boats resting in a quiet harbour."},
                      {"seo_title", "Harbour Blue Art Print"},
                      {"seo_description", "A calm harbour at dusk."},
                      {"alt_text", "Boats in a harbour at dusk"}}
                     .dump());
    data_.write("templates.json",
                R"([{"name": "Fine Art Poster", "gelato_id": "tpl-1", "type": "wall-art", "bullets": ["A"]}])");
    data_.write("tovrane_config.json", json{{"GELATO_API_KEY", "gelato-key"},
                                            {"GELATO_STORE_ID", "store-1"},
                                            {"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                            {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                            {"ANTHROPIC_API_KEY", "anthropic-key"},
                                            {"setup_wizard_complete", true}}
                                           .dump());
    // Three pairs, a lone preview and a text file, oldest first in that order.
    art_ = data_.path() / "art";
    fs::create_directories(art_);
    // Dated from an hour back in one-minute steps: alpha +1, bravo +2, charlie +3, delta +4. This
    // order makes bravo the second drop, the one the test holds and kills.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
    int n = 0;
    for (const char* stem : {"alpha", "bravo", "charlie"}) {
      testkit::make_image(art_ / (std::string(stem) + ".tif"), 320, 240);
      testkit::make_image(art_ / (std::string(stem) + ".jpg"), 320, 240);
      fs::last_write_time(art_ / (std::string(stem) + ".tif"), when + std::chrono::minutes(++n));
    }
    testkit::make_image(art_ / "delta.jpg", 320, 240);
    fs::last_write_time(art_ / "delta.jpg", when + std::chrono::minutes(++n));
    data_.write("art/notes.txt", "not an artwork");
  }
  void TearDown() override { shared::http::clear_redirects(); }

  // Reads the redirects registered so far, so it must be called after SetUp has set up the fakes.
  std::map<std::string, std::string> env() const {
    return {{"TOVRANE_DATA_DIR", data_.path().string()},
            {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()},
            {"S3_ACCESS_KEY_ID", "AKIDTEST"},
            {"S3_SECRET_ACCESS_KEY", "secret"},
            {"S3_BUCKET_NAME", "art"},
            {"S3_ENDPOINT_URL", "https://s3.fake.test"},
            {"S3_REGION", "us-east-1"},
            {"S3_PUBLIC_BASE_URL", ""},
            {"R2_ACCESS_KEY_ID", ""},
            {"LOCAL_STORAGE_DIR", ""},
            {"STORAGE_BACKEND", ""},
            {"DRY_RUN", ""}};
  }
  // Product titles made at Gelato, in order.
  std::vector<std::string> gelato_titles() const {
    // Counts what the fake shop was really asked to make, independently of the counts in the
    // program's own report.
    std::vector<std::string> out;
    for (const auto& p : gelato_.products()) out.push_back(p.value("title", std::string()));
    return out;
  }
  // Finds an item by its stem and returns null if the report has none.
  json item(const json& report, const std::string& stem) const {
    for (const auto& it : report.value("items", json::array()))
      if (it.value("stem", std::string()) == stem) return it;
    return json();
  }

  testkit::TempDir data_;
  fs::path art_;
  FakeVendor bucket_;
  FakeShopifyStore shop_;
  FakeGelato gelato_;
  std::unique_ptr<testkit::FakeLlmVendor> llm_;
};

// Holds the second item at its upload, kills the web process there, restarts on the same data
// folder and compares the report with what the fakes and the folders really hold.
TEST_F(BatchKillTest, KilledMidBatchResumesWithoutLosingOrRepeatingAnything) {
  // The second artwork's print upload waits until the test has killed the web process.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  // Shared pointers, because the handler is kept in the fixture's bucket_ and outlives the local
  // variables of this test.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  bucket_.on("PUT", "/art/prints/bravo.tif", [opened, reached](const Recorded&) {
    *reached = true;
    // Bounded, so that a test which fails early does not hold the upload for good.
    opened.wait_for(std::chrono::seconds(30));
    return Reply::text("", 200);
  });
  const json run = {{"folder", art_.string()}, {"delay_seconds", 0}};
  {
    WebProcess web(env());
    ASSERT_TRUE(web.started()) << web.process().out() << web.process().err();
    auto loaded = batch_kill_post(web, "/api/batch/processor/load", run);
    // Three pairs and the lone preview make four; notes.txt is not counted.
    ASSERT_EQ(loaded.value("loaded", 0), 4) << loaded;
    auto started = batch_kill_post(web, "/api/batch/processor/start", run);
    ASSERT_EQ(started.value("action", ""), "started") << started;
    // Bravo's upload starting means that alpha is finished and bravo is under way, which the
    // counts of one success and one processing confirm.
    ASSERT_TRUE(batch_kill_eventually([&] { return reached->load(); })) << web.process().out() << web.process().err();
    auto status = batch_kill_get(web, "/api/batch/processor/status");
    EXPECT_EQ(status["success"], 1) << status;
    EXPECT_EQ(status["processing"], 1);
    web.process().signal(SIGKILL);
    web.process().wait();
  }
  // Opened only after the web process is gone, so the killed run cannot record bravo as done.
  gate->set_value();
  // This one is alpha's: bravo was held at its print upload and had made no product.
  ASSERT_EQ(gelato_titles().size(), 1u);
  // The killed item's files are in its staging folder, not lost.
  EXPECT_FALSE(fs::exists(art_ / "bravo.tif"));

  WebProcess again(env());
  ASSERT_TRUE(again.started()) << again.process().out() << again.process().err();
  auto restored = batch_kill_get(again, "/api/batch/processor/report");
  // The interrupted item goes back to pending with a note in its error field, while alpha keeps
  // its success and so is not dropped again.
  EXPECT_EQ(item(restored, "bravo").value("error", ""), "Requeued after restart") << restored;
  EXPECT_EQ(item(restored, "bravo").value("status", ""), "pending");
  EXPECT_EQ(item(restored, "alpha").value("status", ""), "success");
  // The empty body names no folder: the start has to go on with the restored queue.
  auto resumed = batch_kill_post(again, "/api/batch/processor/start", json::object());
  ASSERT_EQ(resumed.value("action", ""), "started") << resumed;
  ASSERT_TRUE(batch_kill_eventually([&] {
    auto s = batch_kill_get(again, "/api/batch/processor/status");
    return s.value("state", "") == "complete";
  })) << again.process().out();

  auto report = batch_kill_get(again, "/api/batch/processor/report");
  // The total of four includes alpha, finished before the kill, so the report spans both
  // processes.
  EXPECT_EQ(report["total"], 4) << report;
  EXPECT_EQ(report["success"], 4);
  EXPECT_EQ(report["failed"], 0);
  EXPECT_EQ(report["products_gelato"], 4);
  // Read only to show the drops' log when one of the checks below fails.
  std::ifstream log_in(data_.path() / "worker.log");
  const std::string drop_log((std::istreambuf_iterator<char>(log_in)), {});
  for (const char* stem : {"alpha", "bravo", "charlie", "delta"}) {
    auto it = item(report, stem);
    EXPECT_EQ(it.value("status", ""), "success") << it << "\n" << drop_log;
    EXPECT_EQ(it.value("products_gelato", -1), 1) << it;
    // The default of -1 makes a missing count fail, where a default of 0 would pass unnoticed.
    EXPECT_EQ(it.value("products_printful", -1), 0);
  }
  // Each artwork made its product once; the text file was never a drop.
  auto titles = gelato_titles();
  // One from before the kill and three from after it; repeating alpha or bravo would give five.
  EXPECT_EQ(titles.size(), 4u);
  EXPECT_TRUE(fs::exists(art_ / "notes.txt"));
  // Every artwork reached the archive; the partner the lone preview's drop generated is gone
  // with its drop, and nothing waits in the staging folders.
  auto archive = testkit::names_in(data_.path() / "archive" / "master");
  // Seven names: both files of each pair, but only the preview for delta.
  EXPECT_EQ(archive, (std::vector<std::string>{"alpha.jpg", "alpha.tif", "bravo.jpg", "bravo.tif", "charlie.jpg",
                                               "charlie.tif", "delta.jpg"}));
  std::error_code ec;
  // Anything found here is a failure. If the folder does not exist, the error code makes the loop
  // empty and the check passes.
  for (const auto& e : fs::directory_iterator(data_.path() / "batch_runs", ec)) ADD_FAILURE() << e.path();
  // The CSV report is a download that carries the counts; no file is left on the server.
  auto csv = again.client()->Get("/api/batch/processor/report?csv=1");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=\"batch_report.csv\"");
  // Only the start is compared, so a charset after the type is allowed.
  EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  const std::string& text = csv->body;
  EXPECT_EQ(text.rfind("Stem,Status,Elapsed (s),Error,Gelato Products,Printful Products,Printify Products\r\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("bravo,success,"), std::string::npos) << text;
  // The three counts in column order: one Gelato product, none at Printful, none at Printify.
  EXPECT_NE(text.find(",1,0,0"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(data_.path() / "batch_report.csv"));
}

}  // namespace
}  // namespace tovrane::panel
