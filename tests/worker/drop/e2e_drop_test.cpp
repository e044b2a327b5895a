// Whole drops through the real worker program (`tovrane --worker` as a child process) against
// local fakes of every vendor it talks to: Backblaze B2 for the print files, the Anthropic
// Messages API for the analysis and copy, Gelato, Printful and Printify for the products, a
// Shopify store for the listings, collection and menu, and a Discord webhook. The providers'
// own Shopify sync is played by copying every product they make into the fake store.
//
// Covered: a complete drop with every wire detail that matters; a language-model outage and a
// storage outage; SIGTERM at four points of a drop followed by a restart.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <pqxx/pqxx>
#include <regex>
#include <set>
#include <thread>
#include <vips/vips8>

#include "fakes/fake_gelato.h"
#include "fakes/fake_llm.h"
#include "fakes/fake_printful.h"
#include "fakes/fake_printify.h"
#include "fakes/fake_shopify_store.h"
#include "kit/child_process.h"
#include "kit/contract_check.h"
#include "kit/fake_vendor.h"
#include "kit/ops_test_support.h"
#include "kit/temp_dir.h"
#include "kit/unique_suffix.h"
#include "kit/web_process.h"
#include "kit/xlsx_parts.h"
#include "panel/product_routes.h"
#include "panel/upload_routes.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "shared/xlsx_reader.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::ChildProcess;
using testkit::FakeGelato;
using testkit::FakePrintful;
using testkit::FakePrintify;
using testkit::FakeShopifyStore;
using testkit::FakeVendor;
using testkit::names_in;
using testkit::Recorded;
using testkit::Reply;

constexpr const char* kTitle = "Harbour Blue";
constexpr const char* kB2Download = "https://f001.backblazeb2.com/file/art-bucket/";
constexpr const char* kDiscordPath = "/api/webhooks/4242/e2e-hook";

// ---------------------------------------------------------------------------------------------
// Small helpers.

// Lower-case hex SHA-1, as B2 checks an upload against X-Bz-Content-Sha1.
std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Read without a throw: a stream iterator throws when a /proc file's process ends mid-read.
std::string slurp(const fs::path& p) { return shared::read_text_file(p).value_or(""); }

json file_json(const fs::path& p) { return json::parse(slurp(p), nullptr, false); }

// The arguments of a process (its /proc entry), '\0' between them; "" once it has ended, also
// while it ends during the read (a stream iterator would throw that read's ESRCH).
std::string command_line_of(const fs::path& proc_entry) {
  return shared::read_text_file(proc_entry / "cmdline").value_or("");
}

// Polls a condition (the worker runs in real time) for up to `seconds`.
bool eventually(const std::function<bool()>& cond, int seconds = 90) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The entry of the artwork's drop in a file keyed by drop id (failed_drops.json,
// drop_outcomes.json): the newest one naming the stem (by "at"), or an empty object.
json of_stem(const json& entries, const std::string& stem) {
  json found = json::object();
  if (!entries.is_object()) return found;
  for (const auto& [key, e] : entries.items()) {
    if (!e.is_object() || e.value("stem", key) != stem) continue;
    if (found.empty() || e.value("at", "") >= found.value("at", "")) found = e;
  }
  return found;
}
bool has_stem(const json& entries, const std::string& stem) { return !of_stem(entries, stem).empty(); }
// Every entry naming the stem, by key.
std::map<std::string, json> all_of_stem(const json& entries, const std::string& stem) {
  std::map<std::string, json> out;
  if (entries.is_object())
    for (const auto& [key, e] : entries.items())
      if (e.is_object() && e.value("stem", key) == stem) out[key] = e;
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A 16-bit RGB TIFF master, as artists export them, and a JPEG preview of the same picture.
// `other`: another picture of the same size, with as many bytes (an uncompressed TIFF's size
// follows from its pixel size).
void write_master(const fs::path& path, int w, int h, bool other = false) {
  static const bool ready = VIPS_INIT("tovrane-test") == 0;
  (void)ready;
  auto xy = vips::VImage::xyz(w, h);
  auto r = xy.extract_band(0) * (65535.0 / w);
  auto g = xy.extract_band(1) * (65535.0 / h);
  const auto bands = other ? std::vector<vips::VImage>{(r + g) * 0.5, r * -1.0 + 65535.0, g}
                           : std::vector<vips::VImage>{r, g, (r + g) * 0.25};
  vips::VImage::bandjoin(bands)
      .cast(VIPS_FORMAT_USHORT)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .tiffsave(path.c_str());
}

// How long the worker waits for a vendor's answer to a request (its default, in seconds).
constexpr double kRequestTimeLimit = 30;

// Holds a fake's reply until the test opens it, and tells the test that a request waits.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::atomic<bool> reached{false};
  std::once_flag once;
  int bound_seconds = 60;  // opens by itself after this long
  void wait() {
    reached = true;
    opened.wait_for(std::chrono::seconds(bound_seconds));
  }
  void open() {
    std::call_once(once, [this] { open_promise.set_value(); });
  }
};

// ---------------------------------------------------------------------------------------------
// Backblaze B2 (native API): authorisation, bucket look-up, upload URL, uploads checked against
// their SHA-1, and the public download address of every stored file.

class FakeB2 {
 public:
  FakeB2() {
    vendor_.on("GET", "/b2api/v2/b2_authorize_account", [this](const Recorded& r) {
      if (limit_auth_.fetch_sub(1) > 0) return Reply::retry_after(429, "1");
      if (r.header("authorization") != "Basic " + basic("b2-key-id:b2-app-key"))
        return Reply::json({{"status", 401}, {"code", "unauthorized"}}, 401);
      return Reply::json({{"authorizationToken", "acct-tok"},
                          {"apiUrl", "https://api001.backblazeb2.com"},
                          {"downloadUrl", "https://f001.backblazeb2.com"},
                          {"accountId", "acc-1"}});
    });
    vendor_.on("POST", "/b2api/v2/b2_list_buckets", [](const Recorded& r) {
      if (r.header("authorization") != "acct-tok") return Reply::json({{"code", "bad_auth_token"}}, 401);
      if (r.json().value("bucketName", "") != "art-bucket") return Reply::json({{"buckets", json::array()}});
      return Reply::json({{"buckets", {{{"bucketId", "bkt-1"}, {"bucketName", "art-bucket"}}}}});
    });
    vendor_.on("POST", "/b2api/v2/b2_get_upload_url", [](const Recorded& r) {
      if (r.header("authorization") != "acct-tok") return Reply::json({{"code", "bad_auth_token"}}, 401);
      return Reply::json({{"bucketId", "bkt-1"},
                          {"uploadUrl", "https://pod-000-1001-01.backblaze.com/b2api/v2/b2_upload_file/bkt-1/c001"},
                          {"authorizationToken", "up-tok"}});
    });
    vendor_.on("POST", "/b2api/v2/b2_upload_file/bkt-1/c001", [this](const Recorded& r) { return upload(r); });
    auto serve = [this](const Recorded& r) {
      std::lock_guard lock(mu_);
      auto name = percent_decode(r.path.substr(std::string("/file/art-bucket/").size()));
      if (!unreachable_prefix_.empty() && name.rfind(unreachable_prefix_, 0) == 0) return Reply::status_only(503);
      auto it = files_.find(name);
      if (it == files_.end()) return Reply::status_only(404);
      return Reply::text(r.method == "HEAD" ? "" : it->second.body, 200, it->second.content_type);
    };
    vendor_.on("HEAD", "/file/art-bucket/*", serve);
    vendor_.on("GET", "/file/art-bucket/*", serve);
    vendor_.redirect("api.backblazeb2.com");
    vendor_.redirect("*.backblazeb2.com");
    vendor_.redirect("*.backblaze.com");
  }

  struct File {
    std::string content_type, body;
  };
  // Upload requests answer 503 while the service is down.
  void set_down(bool down) { down_ = down; }
  // The next `n` upload requests answer 503 without Retry-After (an upload address whose pod is
  // busy: B2 asks for a new address and the upload again).
  void fail_uploads(int n) { failing_uploads_ = n; }
  size_t upload_address_requests() const { return vendor_.count("POST", "/b2api/v2/b2_get_upload_url"); }
  // The public addresses of stored files whose names start with the prefix answer 503 (none
  // with an empty prefix).
  void set_unreachable(const std::string& prefix) {
    std::lock_guard lock(mu_);
    unreachable_prefix_ = prefix;
  }
  // The first two authorisations and the first two uploads of a Shopify image each answer 429
  // with "Retry-After: 1": two refusals in a row of one call, waited out within B2's own retries.
  void limit_first_calls() {
    limit_auth_ = 2;
    limit_upload_ = 2;
  }
  // The next upload whose file name starts with the prefix waits at the gate.
  void hold_upload(const std::string& prefix, std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    hold_prefix_ = prefix;
    gate_ = std::move(gate);
  }
  std::map<std::string, File> files() const {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<Recorded> uploads() const { return vendor_.requests("POST", "/b2api/v2/b2_upload_file/bkt-1/c001"); }
  FakeVendor& vendor() { return vendor_; }

 private:
  static std::string basic(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                    static_cast<int>(s.size()));
    return out;
  }

  Reply upload(const Recorded& r) {
    if (percent_decode(r.header("x-bz-file-name")).rfind("shopify/", 0) == 0 && limit_upload_.fetch_sub(1) > 0)
      return Reply::retry_after(429, "1");
    if (down_ || failing_uploads_.fetch_sub(1) > 0)
      return Reply::json({{"status", 503}, {"code", "service_unavailable"}, {"message", "c001 is too busy"}}, 503);
    if (r.header("authorization") != "up-tok") return Reply::json({{"code", "bad_auth_token"}}, 401);
    const std::string name = percent_decode(r.header("x-bz-file-name"));
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu_);
      if (gate_ && name.rfind(hold_prefix_, 0) == 0) gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate->wait();
    if (r.header("x-bz-content-sha1") != sha1_hex(r.body))
      return Reply::json({{"status", 400}, {"code", "bad_request"}, {"message", "Sha1 did not match data received"}},
                         400);
    std::lock_guard lock(mu_);
    files_[name] = {r.header("content-type"), r.body};
    return Reply::json({{"fileId", "4_z" + std::to_string(files_.size())}, {"fileName", name}});
  }

  FakeVendor vendor_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::atomic<bool> down_{false};
  std::atomic<int> limit_auth_{0}, limit_upload_{0}, failing_uploads_{0};
  std::string hold_prefix_, unreachable_prefix_;
  std::shared_ptr<Gate> gate_;
};

// ---------------------------------------------------------------------------------------------
// The providers' own Shopify sync: every product a provider makes shows up in the store with
// its title and tags a moment later.

class ProviderShopifySync {
 public:
  ProviderShopifySync(FakeGelato& gelato, FakePrintful& printful, FakePrintify& printify, FakeShopifyStore& shop)
      : gelato_(gelato), printful_(printful), printify_(printify), shop_(shop), thread_([this] { run(); }) {}
  ~ProviderShopifySync() {
    stop_ = true;
    thread_.join();
  }
  // Printful's products reach the store only after Printify's (the providers' syncs race).
  void printful_after_printify() { printful_last_ = true; }
  // While held, nothing reaches the store (the providers' syncs are slow); released, what was
  // made meanwhile arrives.
  void hold(bool held) { held_ = held; }
  // Shopify ids of the products pushed, by "<provider>:<title>".
  std::map<std::string, long long> pushed() const {
    std::lock_guard lock(mu_);
    return pushed_;
  }

 private:
  void push(const std::string& provider, const std::string& id, const std::string& title, const json& tags) {
    const std::string key = provider + ":" + id;
    std::lock_guard lock(mu_);
    if (seen_.count(key)) return;
    seen_.insert(key);
    pushed_[provider + ":" + title] = shop_.add_product(title, strings(tags));
  }
  void run() {
    while (!stop_) {
      if (held_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      for (auto p : gelato_.products())
        push("gelato", p.value("id", ""), p.value("title", ""), p.value("tags", json::array()));
      bool printify_in_store = false;
      for (auto p : printify_.products()) {
        // Printify hands a product to the store only once it is published.
        if (p.value("published", false) != true) continue;
        push("printify", p["id"].dump(), p.value("title", ""), p.value("tags", json::array()));
        printify_in_store = true;
      }
      if (!printful_last_ || printify_in_store)
        for (auto p : printful_.products())
          push("printful", p["id"].dump(), p["sync_product"].value("name", ""), p["sync_product"]["tags"]);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  FakeGelato& gelato_;
  FakePrintful& printful_;
  FakePrintify& printify_;
  FakeShopifyStore& shop_;
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::map<std::string, long long> pushed_;
  std::atomic<bool> stop_{false}, printful_last_{false}, held_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The fixture: one data directory, every vendor, and the worker's environment.

const json kAnalysis = {{"subject", "boats harbour dusk"}, {"style", "photographic"},       {"mood", "calm"},
                        {"composition", "balanced"},       {"color_modifier", "deep blue"}, {"has_text", false}};
const json kCopy = {{"display_title", kTitle},
                    {"description", "Boats resting in a quiet harbour as the light goes blue."},
                    {"seo_title", "Harbour Blue Art Print"},
                    {"seo_description", "A calm harbour at dusk, printed on demand."},
                    {"alt_text", "Fishing boats moored in a harbour at dusk"}};

class E2eDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.redirect_shops();
    shop_.set_menu("main-menu", "Main menu", json::array({{{"title", "Home"}, {"type", "FRONTPAGE"}, {"url", "/"}}}));
    shop_.set_taxonomy({{"gid://shopify/TaxonomyCategory/ae-2-1-2",
                         "Arts & Entertainment > Hobbies & Creative Arts > Artwork > Posters, Prints, & Visual "
                         "Artwork"}});
    gelato_.add_simple_template("tpl-poster", "Fine Art Poster");
    gelato_.add_simple_template("tpl-canvas", "Framed Canvas", 3);
    gelato_.add_simple_template("tpl-acrylic", "Acrylic Print");
    gelato_.redirect(FakeGelato::kHost);
    printful_.redirect(FakePrintful::kHost);
    printify_.redirect(FakePrintify::kHost);
    discord_.on("POST", kDiscordPath, Reply::status_only(204));
    discord_.redirect("discord.com");
    llm_ = testkit::FakeLlmVendor::anthropic("anthropic-key");
    llm_->vendor().on("POST", "/v1/messages", [this](const Recorded& rec) {
      const bool vision = rec.json()["messages"][0]["content"].is_array();
      return llm_->text_reply((vision ? kAnalysis : kCopy).dump());
    });

    data_.write(
        "templates.json",
        json::array(
            {{{"name", "Fine Art Poster"},
              {"enabled", true},
              {"gelato_id", "tpl-poster"},
              {"type", "wall-art"},
              {"description", "Museum-grade matte paper."}},
             {{"name", "Acrylic Print"}, {"enabled", false}, {"gelato_id", "tpl-acrylic"}, {"type", "wall-art"}},
             {{"name", "Framed Canvas"}, {"enabled", true}, {"gelato_id", "tpl-canvas"}, {"type", "wall-art"}}})
            .dump(2));
    data_.write("printful_templates.json", json::array({{{"name", "Poster"},
                                                         {"enabled", true},
                                                         {"catalog_variant_ids", {4011, 4012}},
                                                         {"retail_price", "39.00"},
                                                         {"variant_prices", {{"4012", "45.00"}}}}})
                                               .dump(2));
    data_.write("printify_templates.json", json::array({{{"name", "Classic Tee"},
                                                         {"enabled", true},
                                                         {"blueprint_id", 6},
                                                         {"print_provider_id", 99},
                                                         {"variant_ids", {12100, 12101}},
                                                         {"retail_price", "24.50"}},
                                                        {{"name", "Mug"},
                                                         {"enabled", false},
                                                         {"blueprint_id", 68},
                                                         {"print_provider_id", 1},
                                                         {"variant_ids", {33719}}}})
                                               .dump(2));
    data_.write("tovrane_config.json", json{{"discord_share_enabled", true},
                                            {"DISCORD_WEBHOOK_URL", std::string("https://discord.com") + kDiscordPath}}
                                           .dump(2));
    fs::create_directories(data_ / "incoming");
  }
  void TearDown() override {
    shared::http::clear_redirects();
    expect_bodies_match_vendor_schemas();
  }

  // Every body sent to a vendor that publishes a schema (Printful v1, Discord) validates against
  // it, with no property the schema does not name.
  void expect_bodies_match_vendor_schemas() {
    std::vector<testkit::ContractBody> bodies;
    auto posts = [](const std::vector<Recorded>& all) {
      std::vector<Recorded> out;
      for (const auto& r : all)
        if (r.method == "POST" || r.method == "PUT") out.push_back(r);
      return out;
    };
    for (auto& b : testkit::contract_bodies("printful", posts(printful_.vendor().requests()))) bodies.push_back(b);
    for (auto& b : testkit::contract_bodies("discord", posts(discord_.requests()))) bodies.push_back(b);
    // Printful v1 sync products name neither tags nor a description; the program still sends both
    // (left for a decision on what the pending sync may rely on; see the issue note).
    auto report = testkit::check_request_bodies(bodies, {"body.sync_product.tags is not a property the schema names",
                                                         "body.sync_product.description is not a property the "
                                                         "schema names"});
    EXPECT_TRUE(report.ok) << report.text;
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e;
    for (const auto& n : worker_env_names()) e[n] = "";  // empty: removed from the child's environment
    for (const auto& [k, v] : testkit::llm_test_settings()) e[k] = v;
    for (const char* n :
         {"TOVRANE_TEMPLATES_DIR", "TOVRANE_INCOMING_DIR", "TOVRANE_PROCESSING_DIR", "TOVRANE_ARCHIVE_DIR",
          "TOVRANE_BATCH_HOLD_DIR", "DRY_RUN", "STORAGE_BACKEND", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY",
          "S3_BUCKET_NAME", "S3_ENDPOINT_URL", "LOCAL_STORAGE_DIR", "LOCAL_BASE_URL", "PENDING_SOFT_TIMEOUT",
          "PENDING_HARD_TIMEOUT", "PENDING_SYNC_TIMEOUT", "DISCORD_WEBHOOK_URL", "SHOPIFY_NAV_MENU_HANDLE"})
      e[n] = "";
    const std::map<std::string, std::string> values = {{"TOVRANE_DATA_DIR", data_.path().string()},
                                                       {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()},
                                                       {"POLL_INTERVAL", "1"},
                                                       {"INCOMING_SETTLE_SECONDS", "0"},
                                                       {"EXIF_MODE", "full"},
                                                       {"ANTHROPIC_API_KEY", "anthropic-key"},
                                                       {"B2_KEY_ID", "b2-key-id"},
                                                       {"B2_APP_KEY", "b2-app-key"},
                                                       {"B2_BUCKET_NAME", "art-bucket"},
                                                       {"GELATO_API_KEY", "gelato-key"},
                                                       {"GELATO_STORE_ID", "store-1"},
                                                       {"PRINTFUL_TOKEN", "pf-token"},
                                                       {"PRINTFUL_STORE_ID", "777"},
                                                       {"PRINTIFY_API_KEY", "py-token"},
                                                       {"PRINTIFY_SHOP_ID", "4242"},
                                                       {"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                                       {"SHOPIFY_ACCESS_TOKEN", "shpat_test"}};
    for (const auto& [k, v] : values) e[k] = v;
    return e;
  }

  // Drops dusk.tif and dusk.jpg into incoming/ (written beside it first, then moved in whole).
  void drop_artwork() {
    write_master(data_ / "dusk.tif", 640, 480);
    testkit::make_image(data_ / "dusk.jpg", 640, 480);
    master_bytes_ = slurp(data_ / "dusk.tif");
    preview_bytes_ = slurp(data_ / "dusk.jpg");
    fs::rename(data_ / "dusk.jpg", data_ / "incoming" / "dusk.jpg");
    fs::rename(data_ / "dusk.tif", data_ / "incoming" / "dusk.tif");
  }

  json pending() const { return file_json(data_ / "pending_sync.json"); }
  json stats() const {
    json s = file_json(data_ / "worker_stats.json");
    return s.is_object() ? s : json::object();
  }
  std::string worker_log() const { return slurp(data_ / "worker.log"); }
  // Requests the language model got: the vision passes (the image in the message) or the copy passes.
  size_t model_calls(bool vision) const {
    size_t n = 0;
    for (const auto& r : llm_->calls()) n += r.json()["messages"][0]["content"].is_array() == vision;
    return n;
  }
  // Uploads to B2 by file name.
  std::map<std::string, int> b2_uploads() const {
    std::map<std::string, int> out;
    for (const auto& r : b2_.uploads()) ++out[percent_decode(r.header("x-bz-file-name"))];
    return out;
  }
  size_t discord_posts() const { return discord_.count("POST", kDiscordPath); }

  // The drop is finished: the record has left the queue and the drop was announced.
  bool drop_finished() const {
    auto q = pending();
    return q.is_array() && q.empty() && discord_posts() >= 1;
  }
  void stop(ChildProcess& worker) {
    worker.signal(SIGTERM);
    auto status = worker.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the worker did not stop after SIGTERM";
    EXPECT_EQ(*status, 0) << worker.err();
  }

  // A worker started after a kill finishes the drop the kill interrupted and completes its listings.
  void restart_finishes_the_interrupted_drop() {
    ChildProcess again({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return drop_finished() && stats().value("queue_depth", -1) == 0; }, 180))
        << again.out() << again.err();
    stop(again);
    EXPECT_NE(again.err().find("Interrupted drop of dusk.tif - finishing the work it had not done"), std::string::npos)
        << again.err();
  }
  // The drop's print file was registered once at Printful and its image uploaded once to Printify.
  void expect_print_files_registered_once() const {
    EXPECT_EQ(printful_.files().size(), 1u) << "one registration at Printful";
    EXPECT_EQ(printify_.uploads().size(), 1u) << "one image upload at Printify";
  }

  // Every provider answers every create with this reply until stop_failing_creates.
  void fail_every_create(const Reply& reply) {
    const std::vector<Reply> replies(400, reply);
    gelato_.fail_next("POST", "/v1/stores/*", replies);
    printful_.fail_next("POST", "/store/products", replies);
    printify_.fail_next("POST", "/v1/shops/*", replies);
  }
  void stop_failing_creates() {
    gelato_.stop_failing();
    printful_.stop_failing();
    printify_.stop_failing();
  }
  // Products made at each provider, by title.
  std::map<std::string, int> creates() const {
    std::map<std::string, int> out;
    for (auto p : gelato_.products()) ++out["gelato:" + p.value("title", "")];
    for (auto p : printful_.products()) ++out["printful:" + p["sync_product"].value("name", "")];
    for (auto p : printify_.products()) ++out["printify:" + p.value("title", "")];
    return out;
  }
  void expect_no_wire_violations() const {
    EXPECT_EQ(gelato_.violations(), std::vector<std::string>{});
    EXPECT_EQ(printful_.violations(), std::vector<std::string>{});
    EXPECT_EQ(printify_.violations(), std::vector<std::string>{});
    EXPECT_EQ(shop_.violations(), std::vector<std::string>{});
  }
  // The artwork lies whole in the archive and nowhere else.
  void expect_artwork_archived() const {
    EXPECT_EQ(names_in(data_ / "archive" / "master"), (std::vector<std::string>{"dusk.jpg", "dusk.tif"}));
    EXPECT_EQ(slurp(data_ / "archive" / "master" / "dusk.tif"), master_bytes_);
    EXPECT_EQ(slurp(data_ / "archive" / "master" / "dusk.jpg"), preview_bytes_);
    EXPECT_EQ(names_in(data_ / "incoming"), std::vector<std::string>{});
    EXPECT_EQ(names_in(data_ / "processing"), std::vector<std::string>{});
  }
  // A provider retried alone once it answers again: the drop's collection holds every product,
  // nothing waits any more, the retry has left the list, and each product was made once.
  // Did the try that made a product look it up first? A look-up stands between the last refused
  // create and the create that made it, whenever the retry began.
  static bool looked_up_before_made(const std::vector<Recorded>& sent,
                                    const std::function<bool(const Recorded&)>& is_lookup,
                                    const std::function<bool(const Recorded&)>& is_create) {
    std::vector<size_t> creates, lookups;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (is_lookup(sent[i])) lookups.push_back(i);
      if (is_create(sent[i])) creates.push_back(i);
    }
    if (creates.size() < 2) return false;
    const size_t made = creates.back(), refused = creates[creates.size() - 2];
    return std::any_of(lookups.begin(), lookups.end(), [&](size_t i) { return i > refused && i < made; });
  }
  // The artist presses Retry on the drop: its retry is due now. (A retry of a create whose fate was
  // unknown would otherwise come five minutes after the drop.)
  void press_retry(const std::vector<std::string>& stems = {"dusk"}) const {
    shared::write_json_atomic(data_ / "failed_drops_retry.json", json{{"stems", stems}});
  }
  // The drop's provider retry, whenever it is due, or due now (`pressed`).
  void expect_retry_completes_the_drop(ChildProcess& worker, bool pressed = true) {
    if (pressed) press_retry();
    ASSERT_TRUE(eventually([&] { return collection()["collects"].size() == 4u && pending().empty(); }, 240))
        << worker.err();
    ASSERT_TRUE(eventually([&] { return !has_stem(file_json(data_ / "failed_drops.json"), "dusk"); })) << worker.err();
    stop(worker);
    EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                     {"gelato:Harbour Blue | Framed Canvas", 1},
                                                     {"printful:Harbour Blue | Poster", 1},
                                                     {"printify:Harbour Blue | Classic Tee", 1}}));
  }
  // How many products the store's collection of that title holds (0 without one).
  size_t collected(const std::string& title) const {
    for (const auto& c : shop_.custom_collections())
      if (c.value("title", "") == title) return c["collects"].size();
    return 0;
  }
  // Holds the next Gelato create until the returned gate opens (by itself after ten minutes, and
  // when the test ends). Held past the worker's time limit for a request, Gelato gives the create
  // up, as a vendor gives up a request whose client has hung up: how long a test holds it depends
  // on the machine's load, and a create that can no longer land must not land after all.
  std::shared_ptr<Gate> hold_next_gelato_create() {
    auto gate = std::make_shared<Gate>();
    gate->bound_seconds = 600;
    gelato_.hold_next(
        "POST", "/v1/stores/*", [gate] { gate->wait(); }, kRequestTimeLimit);
    open_at_end_.gates.push_back(gate);
    return gate;
  }
  // The drop's collection in the store, with the Shopify ids of its products.
  json collection() const {
    for (const auto& c : shop_.custom_collections())
      if (c.value("title", "") == kTitle) return c;
    return json();
  }

  testkit::TempDir data_;
  FakeB2 b2_;
  FakeShopifyStore shop_;
  FakeGelato gelato_;
  FakePrintful printful_;
  FakePrintify printify_;
  FakeVendor discord_;
  std::unique_ptr<testkit::FakeLlmVendor> llm_;
  ProviderShopifySync provider_sync_{gelato_, printful_, printify_, shop_};
  std::string master_bytes_, preview_bytes_;
  // Opens the held gates before the fakes holding them stop.
  struct OpenAtEnd {
    std::vector<std::shared_ptr<Gate>> gates;
    ~OpenAtEnd() {
      for (auto& g : gates) g->open();
    }
  } open_at_end_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(E2eDrop, OneDropFromIncomingFolderToAnnouncedCollection) {
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(120)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  // One more tick with nothing left to do, then stop.
  ASSERT_TRUE(eventually([&] { return stats().value("queue_depth", -1) == 0; })) << worker.err();
  stop(worker);
  const std::string log = worker_log();

  // The end line the control panel watches for.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"( - INFO - \[pipeline\] dusk\.tif complete in \d+\.\ds - products=4\n)")))
      << log;
  EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
  expect_artwork_archived();

  // Storage: the three print files went to B2 under their prefixes, signed and checksummed.
  const std::string shopify_png_url = std::string(kB2Download) + "shopify/dusk.jpg.shopify.png";
  const std::string printful_png_url = std::string(kB2Download) + "printful/dusk.tif.printful.png";
  auto stored = b2_.files();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored["prints/dusk.tif"].content_type, "image/tiff");
  EXPECT_EQ(stored["prints/dusk.tif"].body, master_bytes_) << "the print file is the master, unchanged";
  EXPECT_EQ(stored["shopify/dusk.jpg.shopify.png"].content_type, "image/png");
  EXPECT_EQ(stored["printful/dusk.tif.printful.png"].content_type, "image/png");
  auto shop_png = vips::VImage::new_from_buffer(stored["shopify/dusk.jpg.shopify.png"].body, "");
  EXPECT_EQ(std::max(shop_png.width(), shop_png.height()), 640) << "previews under 1000 px are never enlarged";
  auto pf_png = vips::VImage::new_from_buffer(stored["printful/dusk.tif.printful.png"].body, "");
  EXPECT_EQ(pf_png.width(), 640);
  EXPECT_EQ(pf_png.height(), 480);
  EXPECT_EQ(b2_.vendor().count("GET", "/b2api/v2/b2_authorize_account"), 1u) << "authorisation is cached";

  // Language model: the vision pass sent the picture, both passes the key and version.
  auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.header("x-api-key"), "anthropic-key");
    EXPECT_FALSE(c.header("anthropic-version").empty());
  }
  EXPECT_EQ(calls[0].json()["messages"][0]["content"][0]["type"], "image");

  // Gelato: one product per enabled template, printed from the full-size PNG on B2 (Gelato takes
  // PDF, PNG and JPEG files, never the TIFF master).
  auto gelato = gelato_.products();
  ASSERT_EQ(gelato.size(), 2u);
  EXPECT_EQ(gelato[0]["title"], "Harbour Blue | Fine Art Poster");
  EXPECT_EQ(gelato[0]["templateId"], "tpl-poster");
  EXPECT_EQ(gelato[1]["title"], "Harbour Blue | Framed Canvas");
  EXPECT_EQ(gelato[1]["templateId"], "tpl-canvas");
  for (auto p : gelato) {
    for (const auto& v : p["variants"]) EXPECT_EQ(v["imagePlaceholders"][0]["fileUrl"], printful_png_url);
    auto tags = strings(p["tags"]);
    EXPECT_TRUE(contains(tags, "pod:gelato") && contains(tags, "artwork:harbour-blue") && contains(tags, "src:dusk"))
        << p["tags"].dump();
    EXPECT_EQ(p["seo"]["title"], "Harbour Blue Art Print");
    EXPECT_NE(p.value("description", "").find("Boats resting in a quiet harbour"), std::string::npos);
  }
  EXPECT_GE(b2_.vendor().count("HEAD", "/file/art-bucket/printful/dusk.tif.printful.png"), 1u)
      << "print address checked first";

  // Printful: the full-size PNG registered by address, one sync product with its prices.
  auto pf_files = printful_.files();
  ASSERT_EQ(pf_files.size(), 1u);
  EXPECT_EQ(pf_files[0]["url"], printful_png_url);
  auto printful = printful_.products();
  ASSERT_EQ(printful.size(), 1u);
  EXPECT_EQ(printful[0]["sync_product"]["name"], "Harbour Blue | Poster");
  ASSERT_EQ(printful[0]["sync_variants"].size(), 2u);
  EXPECT_EQ(printful[0]["sync_variants"][0]["variant_id"], 4011);
  EXPECT_EQ(printful[0]["sync_variants"][0]["retail_price"], "39.00");
  EXPECT_EQ(printful[0]["sync_variants"][1]["retail_price"], "45.00");
  EXPECT_EQ(printful[0]["sync_variants"][0]["files"][0]["id"], pf_files[0]["id"]);
  for (const auto& r : printful_.requests("POST", "/store/products")) {
    EXPECT_EQ(r.header("authorization"), "Bearer pf-token");
    EXPECT_EQ(r.header("x-pf-store-id"), "777");
  }

  // Printify: the image fetched from its public address, one product with prices in cents, published.
  auto uploads = printify_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].url, printful_png_url);
  auto printify = printify_.products();
  ASSERT_EQ(printify.size(), 1u);
  EXPECT_EQ(printify[0]["title"], "Harbour Blue | Classic Tee");
  EXPECT_EQ(printify[0]["blueprint_id"], 6);
  EXPECT_EQ(printify[0]["print_provider_id"], 99);
  ASSERT_EQ(printify[0]["variants"].size(), 2u);
  for (const auto& v : printify[0]["variants"]) EXPECT_EQ(v["price"], 2450);
  EXPECT_EQ(printify[0]["published"], true);
  auto py_tags = strings(printify[0]["tags"]);
  EXPECT_TRUE(contains(py_tags, "pod:printify") && contains(py_tags, "provider:printify"));
  EXPECT_FALSE(contains(py_tags, "pod:gelato"));

  // Every call carried its vendor's credentials (and Shopify's the configured API version).
  for (const auto& r : gelato_.vendor().requests()) EXPECT_EQ(r.header("x-api-key"), "gelato-key") << r.path;
  for (const auto& r : printify_.vendor().requests()) EXPECT_EQ(r.header("authorization"), "Bearer py-token") << r.path;
  for (const auto& r : printful_.vendor().requests()) EXPECT_EQ(r.header("authorization"), "Bearer pf-token") << r.path;
  for (const auto& r : shop_.vendor().requests()) {
    EXPECT_EQ(r.header("x-shopify-access-token"), "shpat_test") << r.path;
    EXPECT_EQ(r.path.rfind("/admin/api/2026-01/", 0), 0u) << r.path;
    EXPECT_EQ(r.header("x-forwarded-host"), FakeShopifyStore::kShop) << r.path;
  }

  // Shopify: all four products completed as drafts with their copy and the drop's tags.
  auto pushed = provider_sync_.pushed();
  ASSERT_EQ(pushed.size(), 4u);
  std::set<long long> ids;
  for (const auto& [key, id] : pushed) {
    ids.insert(id);
    json p = shop_.product(id);
    EXPECT_EQ(p["status"], "draft") << key;
    EXPECT_EQ(shop_.metafield(id, "global", "title_tag"), "Harbour Blue Art Print") << key;
    EXPECT_EQ(shop_.metafield(id, "global", "description_tag"), "A calm harbour at dusk, printed on demand.") << key;
    EXPECT_NE(shop_.metafield(id, "custom", "custom_artwork_story").find("Boats resting in a quiet harbour"),
              std::string::npos)
        << key;
    auto tags = strings(p["tags"]);
    EXPECT_TRUE(contains(tags, "artwork:harbour-blue") && contains(tags, "src:dusk")) << key << p["tags"].dump();
  }
  const long long poster = pushed.at("gelato:Harbour Blue | Fine Art Poster");
  EXPECT_EQ(shop_.product(poster)["product_type"], "Fine Art Poster");
  EXPECT_EQ(shop_.product(poster)["category"], "gid://shopify/TaxonomyCategory/ae-2-1-2");
  EXPECT_TRUE(contains(strings(shop_.product(poster)["tags"]), "format:fine-art-poster"));
  EXPECT_NE(shop_.metafield(poster, "custom", "custom_shipping_notes").find("Gelato"), std::string::npos);
  EXPECT_NE(shop_.metafield(pushed.at("printify:Harbour Blue | Classic Tee"), "custom", "custom_shipping_notes")
                .find("Printify"),
            std::string::npos);

  // The other providers' products are never taken for a Gelato format: no Gelato template's
  // format tag, product type or format details reach them.
  for (const char* key : {"printful:Harbour Blue | Poster", "printify:Harbour Blue | Classic Tee"}) {
    const long long id = pushed.at(key);
    json p = shop_.product(id);
    EXPECT_NE(p["product_type"], "Framed Canvas") << key;
    EXPECT_NE(p["product_type"], "Fine Art Poster") << key;
    for (const auto& t : strings(p["tags"])) EXPECT_NE(t.rfind("format:", 0), 0u) << key << ": " << t;
    EXPECT_EQ(shop_.metafield(id, "custom", "format_details"), "") << key;
  }

  // The collection: once, with every product and the drop's Shopify image.
  ASSERT_EQ(shop_.custom_collections().size(), 1u);
  json c = collection();
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["handle"], "harbour-blue");
  EXPECT_EQ(c["image"]["src"], shopify_png_url);
  std::set<long long> members;
  for (const auto& m : c["collects"]) members.insert(m.get<long long>());
  EXPECT_EQ(members, ids);

  // The menu: managed parents first, each entry a smart collection gathering its product type.
  json items = shop_.menu("main-menu")["items"];
  ASSERT_TRUE(items.is_array() && items.size() >= 2) << items.dump();
  EXPECT_EQ(items[0]["title"], "Wall Art");
  EXPECT_EQ(items.back(), (json{{"title", "Home"}, {"type", "FRONTPAGE"}, {"url", "/"}}));
  bool poster_entry = false;
  for (auto s : shop_.smart_collections())
    if (s["rules"].dump().find("\"Fine Art Poster\"") != std::string::npos)
      for (const auto& child : items[0]["items"])
        poster_entry |= child.value("resourceId", "") == "gid://shopify/Collection/" + s["id"].dump();
  EXPECT_TRUE(poster_entry) << "the menu reaches the poster through a collection of its product type: " << items.dump();
  EXPECT_NE(log.find(" - INFO - nav synced: "), std::string::npos);

  // Discord: one announcement of the drop with its products and image.
  ASSERT_EQ(discord_posts(), 1u);
  json embed = discord_.requests("POST", kDiscordPath)[0].json()["embeds"][0];
  EXPECT_EQ(embed["title"], kTitle);
  EXPECT_EQ(embed["thumbnail"]["url"], shopify_png_url);
  EXPECT_NE(embed["fields"].dump().find("{\"inline\":true,\"name\":\"Products Created\",\"value\":\"4\"}"),
            std::string::npos)
      << embed.dump();
  EXPECT_NE(embed["fields"].dump().find("/collections/" + c["id"].dump()), std::string::npos);

  // The catalogue workbook: one row per Gelato product.
  auto wb = shared::xlsx::Workbook::open(data_ / kProductLogName);
  auto rows = wb.rows("Products");
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, size_t> col;
  for (size_t i = 0; i < rows[0].size(); ++i) col[rows[0][i].text] = i;
  auto cell = [&](size_t row, const std::string& key) {
    auto it = col.find(header_text(key));
    return it == col.end() || it->second >= rows[row].size() ? std::string("<missing>") : rows[row][it->second].text;
  };
  for (size_t r = 1; r <= 2; ++r) {
    EXPECT_EQ(cell(r, "source_filename"), "dusk.tif");
    EXPECT_EQ(cell(r, "archived_filename"), "dusk.tif");
    EXPECT_EQ(cell(r, "title"), kTitle);
    EXPECT_EQ(cell(r, "gelato_product_id"), gelato[r - 1]["id"]);
    EXPECT_EQ(cell(r, "seo_title"), "Harbour Blue Art Print");
    EXPECT_NE(cell(r, "tags").find("artwork:harbour-blue"), std::string::npos);
  }
  EXPECT_EQ(cell(1, "product_type"), "Fine Art Poster");
  EXPECT_EQ(cell(2, "product_type"), "Framed Canvas");

  // The heartbeat counters.
  json s = stats();
  EXPECT_EQ(s["artworks_processed"], 1);
  EXPECT_EQ(s["products_created"], 2);
  EXPECT_EQ(s["pod_results"], 2);
  EXPECT_EQ(s["drops_completed"], 1);
  EXPECT_EQ(s["errors"], 0);
  EXPECT_EQ(s["queue_depth"], 0);
  EXPECT_FALSE(s.contains("ai_fallback_count"));
  EXPECT_EQ(pending(), json::array());
  expect_no_wire_violations();
}

// A copy sheet of a few kilobytes beside the artwork that names the last column (XFD) in each
// of its 2,000 rows (laid out from column A, gigabytes): the worker reads the cells it holds,
// the sheet's row gives the drop its title, and the drop completes. The worker's memory with
// such a sheet is measured by bench_copy_sheet.
TEST_F(E2eDrop, SmallCopySheetNamingTheLastColumnInEveryRowGivesTheDropItsTitle) {
  testkit::write_far_column_copy_sheet(data_ / "incoming" / "copy.xlsx", 2000, "dusk.tif", "Quay Lights");
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(120)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); }, 180)) << worker.err();
  stop(worker);
  std::set<std::string> titles;
  for (const auto& p : gelato_.products()) titles.insert(p.value("title", ""));
  EXPECT_EQ(titles, (std::set<std::string>{"Quay Lights | Fine Art Poster", "Quay Lights | Framed Canvas"}));
  const auto log = worker_log();
  EXPECT_NE(log.find("Copy sidecar matched dusk.tif: title"), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not parse copy sidecar"), std::string::npos) << log;
}

TEST_F(E2eDrop, EveryProductPageNamesThePrinterThatMakesItWhateverOrderTheyArrive) {
  provider_sync_.printful_after_printify();
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.out() << worker.err();
  stop(worker);
  auto pushed = provider_sync_.pushed();
  ASSERT_EQ(pushed.size(), 4u);
  ASSERT_LT(pushed.at("printify:Harbour Blue | Classic Tee"), pushed.at("printful:Harbour Blue | Poster"));
  for (const auto& [key, id] : pushed) {
    const std::string printer = key.substr(0, key.find(':'));
    const std::string expected = std::string(1, static_cast<char>(std::toupper(printer[0]))) + printer.substr(1);
    EXPECT_NE(shop_.metafield(id, "custom", "custom_shipping_notes").find(expected + "\u2019s global print network"),
              std::string::npos)
        << key << ": " << shop_.metafield(id, "custom", "custom_shipping_notes");
  }
}

TEST_F(E2eDrop, LanguageModelOutageStillCompletesTheDropWithFallbackCopy) {
  auto n = std::make_shared<std::atomic<int>>(0);
  llm_->vendor().on("POST", "/v1/messages", [this, n](const Recorded&) {
    return (*n)++ % 2 ? llm_->error_reply(500, "Internal server error") : llm_->error_reply(529, "Overloaded");
  });
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(120)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  stop(worker);
  const std::string log = worker_log();

  EXPECT_GE(llm_->call_count(), 1u);
  EXPECT_NE(log.find("products=4"), std::string::npos);
  EXPECT_NE(log.find(" - WARNING - AI copy generation failed or was skipped - products will have minimal or blank "
                     "descriptions. Review them in the Products page."),
            std::string::npos);
  json s = stats();
  EXPECT_EQ(s["ai_fallback_count"], 1);
  EXPECT_EQ(s["last_warning"].get<std::string>().rfind("AI copy generation failed", 0), 0u);
  EXPECT_EQ(s["errors"], 0);

  // Every product was made once under the fallback title, and the listings completed.
  auto made = creates();
  ASSERT_EQ(made.size(), 4u);
  std::string title;
  for (const auto& [key, n] : made) {
    EXPECT_EQ(n, 1) << key;
    if (key.rfind("gelato:", 0) == 0) title = key.substr(7, key.find(" | ") - 7);
  }
  EXPECT_FALSE(title.empty());
  EXPECT_NE(title, kTitle);
  EXPECT_EQ(shop_.custom_collections().size(), 1u);
  EXPECT_EQ(shop_.custom_collections()[0]["title"], title);
  EXPECT_EQ(shop_.custom_collections()[0]["collects"].size(), 4u);
  EXPECT_EQ(discord_posts(), 1u);
  // Once the listings are complete the drop's outcome still says its copy needs regenerating.
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "complete") << outcome.dump();
  EXPECT_EQ(outcome["fallback_copy"], true) << outcome.dump();
  expect_artwork_archived();
  expect_no_wire_violations();
}

TEST_F(E2eDrop, StorageOutagePutsTheArtworkBackAndRetriesItWithoutARestart) {
  b2_.set_down(true);
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("dusk put back into incoming/ - trying it again in", std::chrono::seconds(120)))
      << worker.out() << worker.err();
  const std::string log = worker_log();
  EXPECT_EQ(log.find("[pipeline]"), std::string::npos) << "a failed drop is never reported complete";
  EXPECT_NE(log.find("auto-routing: backend 'b2' failed for 'dusk.tif'"), std::string::npos) << log;
  EXPECT_NE(log.find(" - ERROR - Failed processing dusk"), std::string::npos);
  // The artwork is whole, waiting in incoming/ for its next try; nothing was made.
  json failed = file_json(data_ / "failed_drops.json");
  ASSERT_TRUE(failed.is_object() && has_stem(failed, "dusk")) << failed.dump();
  EXPECT_GE(of_stem(failed, "dusk")["failures"].get<int>(), 1);
  EXPECT_FALSE(of_stem(failed, "dusk")["reason"].get<std::string>().empty());
  EXPECT_EQ(of_stem(failed, "dusk")["files"], (json{"dusk.tif", "dusk.jpg"}));
  EXPECT_TRUE(eventually([&] {
    auto in = names_in(data_ / "incoming");
    return in == std::vector<std::string>{"dusk.jpg", "dusk.tif"} || in.empty();
  }));
  EXPECT_TRUE(creates().empty());
  EXPECT_TRUE(b2_.files().empty());
  EXPECT_EQ(discord_posts(), 0u);

  // Storage is back: the same worker runs the artwork again on its own and completes it.
  b2_.set_down(false);
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(120)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  stop(worker);
  EXPECT_EQ(b2_.files().at("prints/dusk.tif").body, master_bytes_);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(creates().size(), 4u);
  expect_artwork_archived();
  EXPECT_EQ(discord_posts(), 1u);
  EXPECT_FALSE(has_stem(file_json(data_ / "failed_drops.json"), "dusk"));
  // The store's staged-upload host is pointed at no fake, so the fall-back to its Files failed as well.
  EXPECT_EQ(shop_.violations(), std::vector<std::string>{});
}

// Shopify Files is the only storage: each file is staged, created, and waited for until Shopify
// has processed it; its permanent address (never the staged one) is what the print providers,
// the reachability check, the collection and the announcement get.
TEST_F(E2eDrop, ShopifyFilesAsTheOnlyStorageHandOutThePermanentAddresses) {
  shop_.redirect(FakeShopifyStore::kStagedHost);
  shop_.redirect(FakeShopifyStore::kCdnHost);
  auto e = env();
  for (const char* n : {"B2_KEY_ID", "B2_APP_KEY", "B2_BUCKET_NAME"}) e[n] = "";
  e["TOVRANE_HTTP_REDIRECTS"] = shared::http::redirects_env_value();
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(eventually([&] { return drop_finished(); }, 180)) << worker.err();
  stop(worker);
  EXPECT_TRUE(b2_.files().empty());
  const auto ready = shop_.ready_files();
  ASSERT_FALSE(ready.empty());
  const std::string cdn = std::string("https://") + FakeShopifyStore::kCdnHost + "/s/files/";
  std::string print_url;
  for (const auto& [url, bytes] : ready)
    if (url.size() > 8 && url.compare(url.size() - 8, 8, "dusk.tif") == 0) print_url = url;
  ASSERT_FALSE(print_url.empty()) << "the master was stored";
  EXPECT_EQ(ready.at(print_url), master_bytes_);
  EXPECT_GE(shop_.graphql_count("file_status"), 2 * ready.size()) << "each file was waited for until READY";
  // Every address a vendor received is a permanent one.
  auto bodies = [](const std::vector<Recorded>& all) {
    std::string out;
    for (const auto& r : all) out += r.body + "\n";
    return out;
  };
  const std::string to_gelato = bodies(gelato_.vendor().requests());
  const std::string to_printful = bodies(printful_.vendor().requests());
  const std::string to_printify = bodies(printify_.vendor().requests());
  const std::string to_discord = bodies(discord_.requests());
  for (const auto* sent : {&to_gelato, &to_printful, &to_printify, &to_discord}) {
    EXPECT_EQ(sent->find(FakeShopifyStore::kStagedHost), std::string::npos) << *sent;
    EXPECT_NE(sent->find(cdn), std::string::npos) << *sent;
  }
  std::string png_url;
  for (const auto& [url, bytes] : ready)
    if (url.size() > 13 && url.compare(url.size() - 13, 13, ".printful.png") == 0) png_url = url;
  ASSERT_FALSE(png_url.empty()) << "the print PNG was stored";
  EXPECT_NE(to_gelato.find(png_url), std::string::npos) << "Gelato prints the full-size PNG";
  EXPECT_EQ(to_gelato.find("\"" + print_url + "\""), std::string::npos) << "never the TIFF master";
  EXPECT_EQ(collection()["image"].value("src", "").rfind(cdn, 0), 0u) << collection().dump();
  EXPECT_EQ(creates().size(), 4u);
  expect_artwork_archived();
  expect_no_wire_violations();
}

// Every provider answers every create with a fault: no product is known to exist, yet each create
// may have been carried out all the same. The drop is not run again from its files (that would
// make a product that landed a second time): it stays archived, its outcome names each vendor's
// fault in words and that it waits to see whether the product was made, nothing is announced, and
// its providers are tried again no sooner than five minutes later, looking their products up
// first. Once the providers answer again, that retry (pressed by the artist here) makes each
// product once, reusing the uploads and the copy, and the drop is announced once.
TEST_F(E2eDrop, ProvidersThatAllFailLeaveADropWaitingToSeeWhetherItsProductsWereMade) {
  fail_every_create(Reply::json({{"message", "Internal server error"}}, 500));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually(
      [&] {
        return has_stem(file_json(data_ / "failed_drops.json"), "dusk") &&
               of_stem(file_json(data_ / "drop_outcomes.json"), "dusk").value("result", "") == "failed";
      },
      300))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return worker_log().find("Failed processing dusk") != std::string::npos; }))
      << worker.err();
  const std::string log = worker_log();
  EXPECT_EQ(log.find("[pipeline]"), std::string::npos) << "a drop without products is never reported complete";
  EXPECT_EQ(log.find("put back into incoming/"), std::string::npos) << log;
  std::smatch delay;
  ASSERT_TRUE(std::regex_search(log, delay, std::regex("trying Gelato, Printful, Printify again in ([0-9]+)s"))) << log;
  EXPECT_GE(std::stoi(delay[1]), 300) << "not sooner than five minutes";
  EXPECT_TRUE(creates().empty());
  // Each create went out once.
  EXPECT_EQ(gelato_.count("POST", "/v1/stores/store-1/products:create-from-template"), 2u);
  EXPECT_EQ(printful_.count("POST", "/store/products"), 1u);
  EXPECT_EQ(printify_.count("POST", "/v1/shops/4242/products.json"), 1u);

  json failed = of_stem(file_json(data_ / "failed_drops.json"), "dusk");
  EXPECT_EQ(failed["providers"], (json{"gelato", "printful", "printify"})) << failed.dump();
  EXPECT_EQ(failed["files"], json::array()) << "the drop's files stay in the archive";
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  // Each provider's reason names the vendor and what happened in the artist's words; the request
  // path and the status are left to the log.
  for (const auto& [key, vendor] : std::vector<std::pair<std::string, std::string>>{
           {"gelato", "Gelato"}, {"printful", "Printful"}, {"printify", "Printify"}}) {
    EXPECT_EQ(outcome["providers"][key]["state"], "failed") << key << outcome.dump();
    EXPECT_EQ(outcome["providers"][key]["unsettled"], true) << key << outcome.dump();
    const std::string why = outcome["providers"][key].value("reason", "");
    EXPECT_NE(why.find(vendor + " had a fault on its side (" + vendor + " said: Internal server error)"),
              std::string::npos)
        << key << ": " << why;
    EXPECT_NE(why.find("whether it was made is not known yet"), std::string::npos) << key << ": " << why;
    EXPECT_EQ(why.find("HTTP"), std::string::npos) << key << ": " << why;
    EXPECT_EQ(why.find('/'), std::string::npos) << key << ": " << why;
  }
  // Nothing waits for products not known to exist, nothing was announced, the artwork is archived.
  json q = pending();
  EXPECT_TRUE(!q.is_array() || q.empty()) << q.dump();
  EXPECT_EQ(discord_posts(), 0u);
  expect_artwork_archived();
  json st = stats();
  EXPECT_EQ(st["drops_completed"], 0);
  EXPECT_EQ(st["products_created"], 0);

  // The providers answer again: the retry looks each product up before it makes it.
  stop_failing_creates();
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  EXPECT_TRUE(looked_up_before_made(
      gelato_.vendor().requests(),
      [](const Recorded& r) { return r.method == "GET" && r.path == "/v1/stores/store-1/products"; },
      [](const Recorded& r) { return r.method == "POST" && r.path.ends_with("/products:create-from-template"); }));
  EXPECT_EQ(discord_posts(), 1u);
  EXPECT_FALSE(has_stem(file_json(data_ / "failed_drops.json"), "dusk"));
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_artwork_archived();
  // The uploads and the copy of the drop served its retry: each file went up once and the model
  // was asked once for the analysis and once for the copy.
  EXPECT_EQ(b2_uploads(),
            (std::map<std::string, int>{
                {"prints/dusk.tif", 1}, {"shopify/dusk.jpg.shopify.png", 1}, {"printful/dusk.tif.printful.png", 1}}));
  EXPECT_EQ(llm_->call_count(), 2u);
}

// Every provider rejects the drop with a 4xx answer: run again unchanged it would only be
// rejected again (after paying for its analysis once more), so it goes back into incoming/ held
// for the artist's Retry, with no retry time. Retry, once the providers accept it, completes it.
TEST_F(E2eDrop, ProvidersThatAllRejectHoldTheDropForRetry) {
  fail_every_create(Reply::json({{"message", "Invalid product data"}}, 400));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      worker.wait_for_output("dusk put back into incoming/ - every provider refused it", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  EXPECT_TRUE(creates().empty());
  json failed = file_json(data_ / "failed_drops.json");
  EXPECT_EQ(of_stem(failed, "dusk").value("held", false), true) << failed.dump();
  EXPECT_FALSE(of_stem(failed, "dusk").contains("next_retry")) << failed.dump();
  EXPECT_EQ(of_stem(failed, "dusk").value("reason", std::string()).rfind("No product was made", 0), 0u);
  EXPECT_EQ(of_stem(failed, "dusk").value("files", json()), (json{"dusk.tif", "dusk.jpg"}));
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "failed");
  const json first_title = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["title"];

  stop_failing_creates();
  press_retry();
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  stop(worker);
  // The drop ran twice in all: once refused, once on Retry.
  const std::string log = worker_log();
  size_t runs = 0;
  for (size_t at = log.find("creating Gelato products"); at != std::string::npos;
       at = log.find("creating Gelato products", at + 1))
    ++runs;
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_FALSE(has_stem(file_json(data_ / "failed_drops.json"), "dusk"));
  // The refused try took its title back: the products carry the name the first try chose,
  // not a numbered one.
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["title"], first_title);
}

// One provider refuses: the drop completes with the products that exist, and its count and
// warning say which provider made none and why. That provider alone is tried again later: once
// Printful answers, the retry looks its product up, makes only that one, completes it in the
// store and adds it to the drop's collection, and the drop is not announced a second time.
TEST_F(E2eDrop, OneRefusingProviderLeavesACompleteDropThatNamesIt) {
  printful_.fail_next(
      "POST", "/store/products",
      std::vector<Reply>(400, Reply::json({{"code", 500}, {"error", {{"message", "Printful is down"}}}}, 500)));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  const std::string log = worker_log();
  EXPECT_NE(log.find("- products=3"), std::string::npos) << log;
  EXPECT_NE(log.find("no products from Printful"), std::string::npos) << log;
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "partial");
  EXPECT_EQ(outcome["providers"]["gelato"]["state"], "created");
  EXPECT_EQ(outcome["providers"]["gelato"]["count"], 2);
  EXPECT_EQ(outcome["providers"]["printify"], (json{{"state", "created"}, {"count", 1}}));
  EXPECT_EQ(outcome["providers"]["printful"]["state"], "failed");
  EXPECT_NE(outcome["providers"]["printful"].value("reason", "").find("Printful is down"), std::string::npos)
      << outcome.dump();
  // The collection waited only for the products that exist.
  EXPECT_EQ(collection()["collects"].size(), 3u);
  EXPECT_EQ(discord_posts(), 1u);
  expect_artwork_archived();
  // Printful waits for its own retry; the drop's files stay in the archive.
  json retry = of_stem(file_json(data_ / "failed_drops.json"), "dusk");
  EXPECT_EQ(retry["providers"], json{"printful"}) << retry.dump();
  EXPECT_NE(retry.value("reason", "").find("Printful is down"), std::string::npos) << retry.dump();

  printful_.stop_failing();
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  EXPECT_GE(printful_.vendor().requests("GET", "/store/products").size(), 1u) << "looked up before it was made";
  EXPECT_EQ(printful_.files().size(), 1u) << "every try used the file the drop registered once";
  const long long made = provider_sync_.pushed().at("printful:Harbour Blue | Poster");
  EXPECT_EQ(shop_.product(made)["status"], "draft");
  EXPECT_TRUE(contains(strings(shop_.product(made)["tags"]), "artwork:harbour-blue"));
  EXPECT_NE(shop_.metafield(made, "custom", "custom_shipping_notes").find("Printful"), std::string::npos);
  EXPECT_EQ(shop_.custom_collections().size(), 1u);
  EXPECT_EQ(discord_posts(), 1u) << "the drop is announced once, the retry adds to it quietly";
  json done = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(done["result"], "complete") << done.dump();
  EXPECT_EQ(done["providers"]["printful"], (json{{"state", "created"}, {"count", 1}}));
  EXPECT_EQ(done["providers"]["gelato"]["state"], "created");
  EXPECT_EQ(done["providers"]["gelato"]["count"], 2);
  expect_artwork_archived();
  expect_no_wire_violations();
}

// Printify's creates fail while its image upload succeeds: its retry looks the product up, then
// makes it from the image the drop already uploaded to Printify (one upload in all).
TEST_F(E2eDrop, PrintifyRetryReusesTheImageTheDropUploaded) {
  printify_.fail_next("POST", "/v1/shops/*",
                      std::vector<Reply>(400, Reply::json({{"error", "Internal Server Error"}}, 500)));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  EXPECT_EQ(of_stem(file_json(data_ / "failed_drops.json"), "dusk")["providers"], json{"printify"});
  ASSERT_EQ(printify_.uploads().size(), 1u);

  printify_.stop_failing();
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  EXPECT_EQ(printify_.uploads().size(), 1u) << "the retry used the image the drop registered";
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["providers"]["printify"],
            (json{{"state", "created"}, {"count", 1}}));
  expect_no_wire_violations();
}

// Gelato refuses every create while Printful and Printify make theirs: the drop completes with
// those two, and Gelato alone is tried again. Once it answers, the retry looks each template's
// product up at Gelato, makes the two that are missing, and they get the full completion of a
// Gelato product (its type and format) and join the drop's collection, announced only once.
TEST_F(E2eDrop, RefusingGelatoIsRetriedAloneAndItsProductsJoinTheDrop) {
  gelato_.fail_next("POST", "/v1/stores/*",
                    std::vector<Reply>(400, Reply::json({{"message", "Internal server error"}}, 500)));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  EXPECT_NE(worker_log().find("- products=2"), std::string::npos);
  EXPECT_EQ(of_stem(file_json(data_ / "failed_drops.json"), "dusk")["providers"], json{"gelato"});

  gelato_.stop_failing();
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  const long long canvas = provider_sync_.pushed().at("gelato:Harbour Blue | Framed Canvas");
  EXPECT_EQ(shop_.product(canvas)["product_type"], "Framed Canvas");
  EXPECT_TRUE(contains(strings(shop_.product(canvas)["tags"]), "format:framed-canvas"));
  EXPECT_EQ(shop_.product(canvas)["status"], "draft");
  EXPECT_EQ(discord_posts(), 1u);
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_artwork_archived();
  expect_no_wire_violations();
}

// One Gelato template fails with a 500 while the other is made: the drop is partial and names
// the template with Gelato's reason. That template alone is tried again once Gelato answers:
// looked up first, made once, added to the drop, which is announced once.
TEST_F(E2eDrop, FailingGelatoTemplateIsRetriedAlone) {
  gelato_.fail_template("tpl-canvas", 500);
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      eventually([&] { return drop_finished() && has_stem(file_json(data_ / "failed_drops.json"), "dusk"); }, 300))
      << worker.out() << worker.err();
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "partial") << outcome.dump();
  const json gelato = outcome["providers"]["gelato"];
  EXPECT_EQ(gelato["count"], 1) << outcome.dump();
  EXPECT_EQ(gelato["templates"]["Fine Art Poster"], (json{{"state", "created"}})) << outcome.dump();
  EXPECT_EQ(gelato["templates"]["Framed Canvas"]["state"], "failed") << outcome.dump();
  EXPECT_EQ(gelato["templates"]["Framed Canvas"]["retried"], true) << outcome.dump();
  // The artist reads the vendor's fault in plain words; the request path and status stay in the log.
  const std::string canvas_reason = gelato["templates"]["Framed Canvas"].value("reason", "");
  EXPECT_NE(canvas_reason.find("Gelato had a fault on its side"), std::string::npos) << canvas_reason;
  EXPECT_EQ(canvas_reason.find("/v1/"), std::string::npos) << canvas_reason;
  json retry = of_stem(file_json(data_ / "failed_drops.json"), "dusk");
  EXPECT_EQ(retry["providers"], json{"gelato"}) << retry.dump();
  EXPECT_EQ(retry["templates"], (json{{"gelato", {"Framed Canvas"}}})) << retry.dump();
  EXPECT_NE(retry.value("reason", "").find("Framed Canvas"), std::string::npos) << retry.dump();
  EXPECT_EQ(collection()["collects"].size(), 3u);

  gelato_.fail_template("tpl-canvas", 0);
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  EXPECT_TRUE(looked_up_before_made(
      gelato_.vendor().requests(),
      [](const Recorded& r) { return r.method == "GET" && r.path == "/v1/stores/store-1/products"; },
      [](const Recorded& r) {
        return r.method == "POST" && r.path.ends_with("/products:create-from-template") &&
               r.json().value("templateId", "") == "tpl-canvas";
      }))
      << "looked up before it was made";
  EXPECT_EQ(discord_posts(), 1u);
  json done = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(done["result"], "complete") << done.dump();
  EXPECT_EQ(done["providers"]["gelato"]["count"], 2) << done.dump();
  EXPECT_EQ(done["providers"]["gelato"]["templates"]["Framed Canvas"], (json{{"state", "created"}})) << done.dump();
  expect_artwork_archived();
  expect_no_wire_violations();
}

// A template Gelato refuses (a 4xx) is shown on the drop and not tried again by itself: it stays
// on the dashboard after the listings complete, and once the artist has mended the template and
// pressed Retry it is made, joins the drop, and the drop is complete.
TEST_F(E2eDrop, RefusedGelatoTemplateStaysShownUntilRetriedByTheArtist) {
  gelato_.fail_template("tpl-canvas", 422);
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return drop_finished() && collection()["collects"].size() == 3u; }, 300))
      << worker.out() << worker.err();
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "partial") << outcome.dump();
  const json canvas = outcome["providers"]["gelato"]["templates"]["Framed Canvas"];
  EXPECT_EQ(canvas["state"], "failed") << outcome.dump();
  EXPECT_EQ(canvas["retried"], false) << outcome.dump();
  // In the artist's words: the refusal and what to do, the status left to the log.
  EXPECT_EQ(canvas.value("reason", "")
                .rfind("Gelato refused this product: Template service failed - correct its "
                       "template in Product Templates",
                       0),
            0u)
      << outcome.dump();
  EXPECT_EQ(canvas.value("reason", "").find("422"), std::string::npos) << outcome.dump();
  // Held for the artist: no timer runs it again, and the dashboard shows it.
  json held = of_stem(file_json(data_ / "failed_drops.json"), "dusk");
  EXPECT_EQ(held.value("held", false), true) << held.dump();
  EXPECT_FALSE(held.contains("next_retry")) << held.dump();
  EXPECT_EQ(held["templates"], (json{{"gelato", {"Framed Canvas"}}})) << held.dump();
  const panel::QueueFolders folders{data_ / "incoming", data_ / "processing", data_.path()};
  const json shown = panel::queue_states(folders)["stems"];
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["state"], "partial") << shown.dump();
  EXPECT_EQ(shown[0]["held"], true) << shown.dump();
  EXPECT_EQ(shown[0]["made"], 3) << shown.dump();
  EXPECT_EQ(shown[0]["expected"], 4) << shown.dump();
  auto canvas_creates = [&] {
    size_t n = 0;
    for (const auto& r : gelato_.vendor().requests())
      if (r.method == "POST" && r.path.ends_with("/products:create-from-template") &&
          r.json().value("templateId", "") == "tpl-canvas")
        ++n;
    return n;
  };
  const size_t refused_creates = canvas_creates();
  const double tick = stats().value("last_tick", 0.0);
  ASSERT_TRUE(eventually([&] { return stats().value("last_tick", 0.0) > tick + 2; })) << worker.err();
  EXPECT_EQ(canvas_creates(), refused_creates) << "a refused template is not tried again by itself";

  gelato_.fail_template("tpl-canvas", 0);  // the artist mended the template
  EXPECT_EQ(panel::request_drop_retry(folders, {{"drop", shown[0]["drop"]}}).value("ok", false), true);
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  EXPECT_EQ(panel::queue_states(folders)["stems"], json::array());
  EXPECT_EQ(discord_posts(), 1u);
  expect_no_wire_violations();
}

// Gelato refuses the drop (400) while Printful and Printify make their products: once the
// listings are complete and nothing waits in the sync, the dashboard still shows that Gelato
// made nothing and why, until the artist dismisses it.
TEST_F(E2eDrop, RefusedProviderStaysShownAfterTheListingsCompleteUntilDismissed) {
  gelato_.fail_next("POST", "/v1/stores/*",
                    std::vector<Reply>(400, Reply::json({{"message", "Invalid product template"}}, 400)));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return drop_finished() && collection()["collects"].size() == 2u; }, 300))
      << worker.out() << worker.err();
  const panel::QueueFolders folders{data_ / "incoming", data_ / "processing", data_.path()};
  auto shown = [&] { return panel::queue_states(folders)["stems"]; };
  json rows = shown();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["stem"], "dusk");
  EXPECT_EQ(rows[0]["state"], "partial") << rows.dump();
  EXPECT_EQ(rows[0]["held"], true) << rows.dump();
  EXPECT_EQ(rows[0]["retry_providers"], json{"gelato"}) << rows.dump();
  EXPECT_EQ(rows[0]["providers"]["gelato"]["state"], "failed") << rows.dump();
  EXPECT_NE(rows[0]["providers"]["gelato"].value("reason", "").find("Invalid product template"), std::string::npos)
      << rows.dump();
  EXPECT_NE(rows[0].value("reason", "").find("Gelato"), std::string::npos) << rows.dump();
  // Still shown some ticks later: the pending sync is long over.
  const double tick = stats().value("last_tick", 0.0);
  ASSERT_TRUE(eventually([&] { return stats().value("last_tick", 0.0) > tick + 2; })) << worker.err();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(shown(), rows);

  EXPECT_EQ(panel::request_drop_dismiss(folders, {{"drop", rows[0]["drop"]}}).value("ok", false), true);
  EXPECT_EQ(shown(), json::array()) << "gone from the dashboard at once";
  ASSERT_TRUE(eventually([&] { return !has_stem(file_json(data_ / "failed_drops.json"), "dusk"); })) << worker.err();
  EXPECT_FALSE(fs::exists(data_ / "failed_drops_retry.json"));
  EXPECT_EQ(shown(), json::array());
  stop(worker);
  // Nothing was made again or twice, and the drop's outcome still says what happened.
  EXPECT_EQ(creates(), (std::map<std::string, int>{{"printful:Harbour Blue | Poster", 1},
                                                   {"printify:Harbour Blue | Classic Tee", 1}}));
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "partial");
  EXPECT_EQ(discord_posts(), 1u);
  expect_no_wire_violations();
}

// Two artworks with the same file name, one after the other, while the first still waits for
// Printful's retry: each drop keeps its own retry, failure count and outcome, both are listed
// side by side, and once Printful answers both get their product.
TEST_F(E2eDrop, TwoArtworksOfOneNameKeepTheirOwnRetriesAndOutcomes) {
  json second_copy = kCopy;
  second_copy["display_title"] = "Night Harbour";
  std::atomic<int> copies{0};
  llm_->vendor().on("POST", "/v1/messages", [this, second_copy, &copies](const Recorded& rec) {
    if (rec.json()["messages"][0]["content"].is_array()) return llm_->text_reply(kAnalysis.dump());
    return llm_->text_reply((copies++ == 0 ? kCopy : second_copy).dump());
  });
  printful_.fail_next(
      "POST", "/store/products",
      std::vector<Reply>(400, Reply::json({{"code", 500}, {"error", {{"message", "Printful is down"}}}}, 500)));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      eventually([&] { return drop_finished() && has_stem(file_json(data_ / "failed_drops.json"), "dusk"); }, 300))
      << worker.out() << worker.err();

  // Another image under the same name (export names repeat).
  write_master(data_ / "dusk.tif", 800, 600);
  testkit::make_image(data_ / "dusk.jpg", 800, 600);
  fs::rename(data_ / "dusk.jpg", data_ / "incoming" / "dusk.jpg");
  fs::rename(data_ / "dusk.tif", data_ / "incoming" / "dusk.tif");
  ASSERT_TRUE(eventually([&] { return discord_posts() >= 2 && pending().empty(); }, 300))
      << worker.out() << worker.err();

  const auto retries = all_of_stem(file_json(data_ / "failed_drops.json"), "dusk");
  const auto outcomes = all_of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  ASSERT_EQ(outcomes.size(), 2u) << file_json(data_ / "drop_outcomes.json").dump();
  ASSERT_EQ(retries.size(), 2u) << file_json(data_ / "failed_drops.json").dump();
  std::set<std::string> titles;
  for (const auto& [id, o] : outcomes) {
    EXPECT_EQ(o["result"], "partial") << o.dump();
    titles.insert(o.value("title", ""));
    ASSERT_TRUE(retries.count(id)) << id;
    EXPECT_EQ(retries.at(id)["providers"], json{"printful"});
    EXPECT_EQ(retries.at(id)["drop"].value("title", ""), o.value("title", ""));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Harbour Blue", "Night Harbour"}));
  // Both are shown on the dashboard, each with its own drop.
  const panel::QueueFolders folders{data_ / "incoming", data_ / "processing", data_.path()};
  std::set<std::string> shown;
  const json queue = panel::queue_states(folders);  // held: the loop below reads into it
  for (const auto& e : queue["stems"]) {
    EXPECT_EQ(e["stem"], "dusk") << e.dump();
    EXPECT_EQ(e["state"], "partial") << e.dump();
    shown.insert(e.value("drop", ""));
  }
  EXPECT_EQ(shown.size(), 2u) << queue.dump();

  printful_.stop_failing();
  press_retry();  // both drops of the name
  ASSERT_TRUE(eventually(
      [&] {
        auto made = creates();
        return made["printful:Harbour Blue | Poster"] >= 1 && made["printful:Night Harbour | Poster"] >= 1 &&
               !has_stem(file_json(data_ / "failed_drops.json"), "dusk");
      },
      400))
      << worker.err();
  ASSERT_TRUE(eventually([&] { return pending().empty(); })) << worker.err();
  stop(worker);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(creates().size(), 8u);
  for (const auto& [id, o] : all_of_stem(file_json(data_ / "drop_outcomes.json"), "dusk"))
    EXPECT_EQ(o["result"], "complete") << o.dump();
  expect_no_wire_violations();
}

// A catalogue run (`tovrane --worker --catalog`, from the command line or started by the control
// panel's route) started while the worker runs a drop reads the worker's record of that drop in
// its early state (nothing expected yet, still settling) and hands its own record to the worker.
// The worker's record keeps its own state: both drops get their collection with all their
// products and are announced once each.
class E2eCatalogueBeside : public E2eDrop, public ::testing::WithParamInterface<std::string> {
 protected:
  // The catalogue run's record, handed to the worker and settled.
  bool night_handed_settled() const {
    std::error_code ec;
    if (!fs::is_directory(data_ / "pending_sync_inbox", ec)) return false;
    for (const auto& e : fs::directory_iterator(data_ / "pending_sync_inbox", ec)) {
      // A hand-off being written (".<name>.XXXXXX.tmp") is not handed yet.
      if (e.path().filename().string().starts_with(".")) continue;
      json env = file_json(e.path());
      if (!env.is_object() || !env["record"].is_object()) continue;
      const json& r = env["record"];
      if (r.value("title", "") == "Night Harbour" && r.value("expected", 0) == 4 && !r.value("settling", false))
        return true;
    }
    return false;
  }
  // Runs the catalogue of the folder through the control panel's route and waits until its drop
  // is handed to the worker whole.
  void run_through_panel(const fs::path& folder) {
    auto e = env();
    json cfg = file_json(data_ / "tovrane_config.json");
    for (const auto& [k, v] : e)
      if (!v.empty() && is_worker_env_name(k)) cfg[k == "EXIF_MODE" ? "exif_mode" : k] = v;
    data_.write("tovrane_config.json", cfg.dump(2));
    testkit::WebProcess web(e);
    ASSERT_TRUE(web.started()) << web.process().err();
    auto res = web.client()->Post("/api/catalog/run", {{"X-CSRF-Token", testkit::WebProcess::kCsrfToken}},
                                  json{{"folder", folder.string()}}.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    EXPECT_EQ(json::parse(res->body)["queued"], 1) << res->body;
    ASSERT_TRUE(eventually([&] { return night_handed_settled(); }, 300)) << web.process().err();
    // The run ends with the web process that started it: let it finish first.
    ASSERT_TRUE(eventually([&] { return !catalogue_running(folder); }, 300)) << web.process().err();
  }
  // Whether a `--worker --catalog <folder>` process runs.
  static bool catalogue_running(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string args = command_line_of(e.path());
      if (args.find(std::string("--catalog") + '\0' + folder.string() + '\0') != std::string::npos) return true;
    }
    return false;
  }
};

TEST_P(E2eCatalogueBeside, ADropRunningMeanwhileCompletesToo) {
  json night_copy = kCopy;
  night_copy["display_title"] = "Night Harbour";
  auto copies = std::make_shared<std::atomic<int>>(0);
  llm_->vendor().on("POST", "/v1/messages", [this, night_copy, copies](const Recorded& rec) {
    if (rec.json()["messages"][0]["content"].is_array()) return llm_->text_reply(kAnalysis.dump());
    return llm_->text_reply((copies->fetch_add(1) == 0 ? kCopy : night_copy).dump());
  });
  // The worker's drop waits in its first Gelato create, its record written and not yet settled.
  auto gate = hold_next_gelato_create();
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << worker.out() << worker.err();
  ASSERT_TRUE(pending().is_array() && pending().size() == 1u) << pending().dump();
  EXPECT_EQ(pending()[0]["title"], kTitle);
  EXPECT_EQ(pending()[0]["expected"], 0);

  const fs::path folder = data_ / "catalogue";
  fs::create_directories(folder);
  write_master(folder / "night.tif", 640, 480, true);
  testkit::make_image(folder / "night.jpg", 640, 480);
  if (GetParam() == "panel") {
    ASSERT_NO_FATAL_FAILURE(run_through_panel(folder));
  } else {
    auto run = testkit::run_tovrane({"--worker", "--catalog", folder.string()}, env(), std::chrono::seconds(300));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  gate->open();
  // On a slow machine the catalogue run can outlast the worker's time limit for the held create:
  // Gelato then gives it up, the worker makes the drop's other products and keeps the poster for
  // its provider retry, which the artist presses rather than wait five minutes for.
  bool pressed = false;
  ASSERT_TRUE(eventually(
      [&] {
        if (!pressed && has_stem(file_json(data_ / "failed_drops.json"), "dusk")) {
          press_retry();
          pressed = true;
        }
        return collected(kTitle) == 4u && collected("Night Harbour") == 4u && pending().is_array() &&
               pending().empty() && discord_posts() == 2u;
      },
      300))
      << pending().dump() << worker.err();
  ASSERT_TRUE(eventually([&] { return stats().value("queue_depth", -1) == 0; })) << worker.err();
  stop(worker);
  EXPECT_EQ(shop_.custom_collections().size(), 2u);
  EXPECT_EQ(creates()["gelato:Harbour Blue | Fine Art Poster"], 1);
  std::multiset<std::string> announced;
  for (const auto& r : discord_.requests("POST", kDiscordPath))
    announced.insert(r.json()["embeds"][0].value("title", ""));
  EXPECT_EQ(announced, (std::multiset<std::string>{kTitle, "Night Harbour"}));
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(Starts, E2eCatalogueBeside, ::testing::Values("command_line", "panel"),
                         [](const auto& info) { return info.param; });

// The data folder moved aside while a catalogue run (by hand, or an item of a batch run from the
// command line) waits on its first Gelato create: the run ends without making the folder again at
// its path, and once a copy is put there, writes nothing into it.
class E2eCatalogueReplaced : public E2eCatalogueBeside {};

TEST_P(E2eCatalogueReplaced, ARunWhoseFolderIsReplacedWritesNothingMore) {
  const fs::path batch_program = fs::path(TOVRANE_BINARY).parent_path() / "tovrane-batch";
  if (GetParam() == "batch" && !fs::exists(batch_program)) GTEST_SKIP() << "tovrane-batch is not built";
  auto gate = hold_next_gelato_create();
  const fs::path dir = data_.path();
  const fs::path moved = dir.string() + ".moved";
  testkit::TempDir beside;  // the batch run's own state file
  struct RemoveMoved {
    fs::path dir;
    ~RemoveMoved() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_moved{moved};
  const fs::path folder = dir / "catalogue";
  fs::create_directories(folder);
  write_master(folder / "night.tif", 640, 480, true);
  testkit::make_image(folder / "night.jpg", 640, 480);

  std::unique_ptr<ChildProcess> run;
  if (GetParam() == "batch")
    run = std::make_unique<ChildProcess>(
        std::vector<std::string>{"--folder", folder.string(), "--delay", "0", "--state-file",
                                 (beside.path() / "batch_state.json").string()},
        env(), batch_program.string());
  else
    run = std::make_unique<ChildProcess>(std::vector<std::string>{"--worker", "--catalog", folder.string()}, env());
  ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << run->out() << run->err();

  // Every file of a tree with its size and modification time.
  auto listing = [](const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      files[fs::relative(it->path(), root).string()] = std::to_string(st.st_size) + "@" +
                                                       std::to_string(st.st_mtim.tv_sec) + "." +
                                                       std::to_string(st.st_mtim.tv_nsec);
    }
    return files;
  };
  fs::rename(dir, moved);
  gate->open();  // the create is answered: the run would record it now
  const auto status = run->wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the run on the moved folder still runs";
  EXPECT_NE(*status, 0);
  EXPECT_NE(run->err().find("The data folder " + dir.string() + " is no longer the folder this process"),
            std::string::npos)
      << run->out() << run->err();
  // No drop process of the run is left (a batch item's runs on a folder of its own in the data folder).
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string args = command_line_of(e.path());
      if (args.find(std::string("--catalog") + '\0' + dir.string() + '/') != std::string::npos) return false;
    }
    return true;
  }));
  EXPECT_FALSE(fs::exists(dir)) << run->err() << "the data folder was made again at its path: " << [&] {
    std::string names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      names += " " + fs::relative(it->path(), dir).string();
    return names;
  }();

  ChildProcess cp({"-a", moved.string(), dir.string()}, {}, "/bin/cp");
  ASSERT_EQ(cp.wait(), 0) << cp.err();
  const auto copied = listing(dir);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(listing(dir), copied) << "something wrote into the copy put at the folder's path";
  size_t creates_asked = 0;
  for (const auto& r : gelato_.vendor().requests())
    if (r.method == "POST" && r.path.starts_with("/v1/stores/")) ++creates_asked;
  EXPECT_EQ(creates_asked, 1u) << "nothing more asked of Gelato";
}

INSTANTIATE_TEST_SUITE_P(Starts, E2eCatalogueReplaced, ::testing::Values("command_line", "batch"),
                         [](const auto& info) { return info.param; });

// A catalogue run killed in the middle of its drop (a crash) while the worker runs: the worker
// takes the drop up without waiting for a restart of its own.
class E2eCatalogueCrashed : public E2eCatalogueBeside {};

TEST_P(E2eCatalogueCrashed, TheRunningWorkerTakesUpTheDropOfARunThatDied) {
  auto gate = hold_next_gelato_create();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("Master Worker started", std::chrono::seconds(120))) << worker.err();
  const fs::path folder = data_ / "catalogue";
  fs::create_directories(folder);
  write_master(folder / "night.tif", 640, 480, true);
  testkit::make_image(folder / "night.jpg", 640, 480);
  ChildProcess run({"--worker", "--catalog", folder.string()}, env());
  ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << run.err();
  run.signal(SIGKILL);
  ASSERT_TRUE(run.wait(std::chrono::seconds(30)).has_value());
  gate->open();
  EXPECT_TRUE(eventually([&] { return worker.err().find("Interrupted drop of night.tif") != std::string::npos; }, 180))
      << worker.err();
  stop(worker);
}

INSTANTIATE_TEST_SUITE_P(Starts, E2eCatalogueCrashed, ::testing::Values("command_line"),
                         [](const auto& info) { return info.param; });

// A catalogue run (by hand, or an item of a batch run) killed right after it sent a Gelato create
// that Gelato is still making, with no worker running: the run's pending record waits in the
// inbox it hands its records to. What is started next (a worker, or the batch run again) takes the
// drop up from that record, waits for the create to land as the worker beside it would, and makes
// the rest: every product once, the collection with all four, the drop complete, and a batch item
// that reads as done with its products.
class E2eDeadRunTakenUp : public E2eCatalogueBeside {
 protected:
  // Holds the next Gelato create until the gate opens; a create held past 55 s is given up, well
  // within the time the worker looks for it after it was sent (its time limit and as much again).
  std::shared_ptr<Gate> hold_create_for_taking_up() {
    auto gate = std::make_shared<Gate>();
    gate->bound_seconds = 600;
    gelato_.hold_next(
        "POST", "/v1/stores/*", [gate] { gate->wait(); }, 55);
    open_at_end_.gates.push_back(gate);
    return gate;
  }
  // The drop of night.tif is finished: four products, each made once, in its collection, and its
  // outcome complete.
  void expect_taken_up_whole(ChildProcess& by) {
    ASSERT_TRUE(eventually([&] { return collected(kTitle) == 4u && pending().is_array() && pending().empty(); }, 300))
        << pending().dump() << by.err();
    EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                     {"gelato:Harbour Blue | Framed Canvas", 1},
                                                     {"printful:Harbour Blue | Poster", 1},
                                                     {"printify:Harbour Blue | Classic Tee", 1}}));
    const json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "night");
    EXPECT_EQ(outcome.value("result", ""), "complete") << outcome.dump();
    EXPECT_EQ(outcome.value("made", 0), 4) << outcome.dump();
    EXPECT_FALSE(has_stem(file_json(data_ / "failed_drops.json"), "night"));
    EXPECT_EQ(names_in(data_ / "archive" / "master"), (std::vector<std::string>{"night.jpg", "night.tif"}));
    expect_no_wire_violations();
  }
};

TEST_P(E2eDeadRunTakenUp, TheDropIsFinishedWithEveryProductOnce) {
  const bool batch = GetParam() != "command_line";
  const fs::path batch_program = fs::path(TOVRANE_BINARY).parent_path() / "tovrane-batch";
  if (batch && !fs::exists(batch_program)) GTEST_SKIP() << "tovrane-batch is not built";
  auto gate = hold_create_for_taking_up();
  const fs::path folder = data_ / "catalogue";
  fs::create_directories(folder);
  write_master(folder / "night.tif", 640, 480, true);
  testkit::make_image(folder / "night.jpg", 640, 480);
  testkit::TempDir beside;  // the batch run's own state file
  const auto state_file = beside.path() / "batch_state.json";
  auto start_run = [&] {
    if (batch)
      return std::make_unique<ChildProcess>(
          std::vector<std::string>{"--folder", folder.string(), "--delay", "0", "--state-file", state_file.string()},
          env(), batch_program.string());
    return std::make_unique<ChildProcess>(std::vector<std::string>{"--worker", "--catalog", folder.string()}, env());
  };
  {
    auto run = start_run();
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << run->out() << run->err();
    run->signal(SIGKILL);  // a batch run's drop process dies with it
    ASSERT_TRUE(run->wait(std::chrono::seconds(30)).has_value());
  }
  // The run's record of the drop was handed off and never taken in.
  ASSERT_FALSE(pending().is_array() && !pending().empty()) << pending().dump();
  // The drop process waits to see whether the create reached Gelato (opened anyway should the
  // wait not show): the look-ups find the product once it is made.
  auto open_once_waiting = [&] {
    (void)eventually([&] { return worker_log().find("Waiting to see whether") != std::string::npos; }, 40);
    gate->open();
  };

  if (GetParam() == "command_line") {
    ChildProcess worker({"--worker"}, env());
    open_once_waiting();
    expect_taken_up_whole(worker);
    stop(worker);
    return;
  }
  std::unique_ptr<ChildProcess> worker;
  if (GetParam() == "batch_after_worker") {
    // A worker finds the run dead and finishes its drop before the batch run is started again.
    worker = std::make_unique<ChildProcess>(std::vector<std::string>{"--worker"}, env());
    open_once_waiting();
    ASSERT_TRUE(eventually([&] { return has_stem(file_json(data_ / "drop_outcomes.json"), "night"); }, 300))
        << worker->err();
  }
  auto again = start_run();
  if (!worker) open_once_waiting();
  const auto status = again->wait(std::chrono::seconds(300));
  ASSERT_TRUE(status.has_value()) << again->err();
  EXPECT_EQ(*status, 0) << again->out() << again->err();
  // The item reads as done, with the products its drop made.
  const json state = file_json(state_file);
  json item;
  for (const auto& it : state.value("queue", json::array()))
    if (it.value("stem", "") == "night") item = it;
  EXPECT_EQ(item.value("status", ""), "success") << state.dump(2) << again->err();
  EXPECT_EQ(item.value("products_gelato", -1), 2) << item.dump();
  // The worker completes the listings from the record the run handed it.
  if (!worker) worker = std::make_unique<ChildProcess>(std::vector<std::string>{"--worker"}, env());
  expect_taken_up_whole(*worker);
  stop(*worker);
}

INSTANTIATE_TEST_SUITE_P(Runs, E2eDeadRunTakenUp, ::testing::Values("command_line", "batch", "batch_after_worker"),
                         [](const auto& info) { return info.param; });

// Requests that wait for each other: each is answered once `expected` have arrived (or after the
// bound, which stays below the model client's 60 s time-out so that nobody asks twice).
struct Meeting {
  explicit Meeting(int expected) : expected(expected) {}
  void arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(45), [&] { return arrived >= expected; })) missed = true;
  }
  const int expected;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool missed = false;
};

// Two catalogue runs started together on two folders while the worker runs a drop, the language
// model giving all three artworks the same title and answering each pass only once all three
// drops have asked it, so that the three choose their titles at the same moment: every artwork
// gets a title of its own, at every provider, in the store and in the title cache, and each is
// announced once.
TEST_F(E2eDrop, CatalogueRunsStartedTogetherDuringADropKeepTheirTitlesApart) {
  json field_copy = kCopy;
  field_copy["display_title"] = "Quiet Field";
  auto vision = std::make_shared<Meeting>(3), copy = std::make_shared<Meeting>(3);
  llm_->vendor().on("POST", "/v1/messages", [this, field_copy, vision, copy](const Recorded& rec) {
    const bool is_vision = rec.json()["messages"][0]["content"].is_array();
    (is_vision ? vision : copy)->arrive();
    return llm_->text_reply((is_vision ? kAnalysis : field_copy).dump());
  });
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return stats().contains("last_update"); }, 120)) << worker.err();

  std::vector<fs::path> folders;
  for (const std::string stem : {"meadow", "hollow"}) {
    folders.push_back(data_ / ("catalogue-" + stem));
    fs::create_directories(folders.back());
    // Masters of their own (a TIFF's bytes follow from its pixel size and picture).
    write_master(folders.back() / (stem + ".tif"), stem == "meadow" ? 600 : 640, 480, stem == "hollow");
    testkit::make_image(folders.back() / (stem + ".jpg"), stem == "meadow" ? 600 : 640, 480);
  }
  drop_artwork();
  std::vector<std::future<testkit::RunResult>> runs;
  for (const auto& folder : folders)
    runs.push_back(std::async(std::launch::async, [this, folder] {
      return testkit::run_tovrane({"--worker", "--catalog", folder.string()}, env(), std::chrono::seconds(300));
    }));
  for (auto& run : runs) {
    auto r = run.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300))) << worker.err();
  {
    std::lock_guard v(vision->mu), c(copy->mu);
    ASSERT_FALSE(vision->missed || copy->missed) << "the three drops did not ask the model together";
  }

  const std::set<std::string> titles{"Quiet Field", "Quiet Field II", "Quiet Field III"};
  std::map<std::string, int> per_title;
  for (const auto& [key, n] : creates()) {
    const auto name = key.substr(key.find(':') + 1);
    per_title[name.substr(0, name.find(" | "))] += n;
  }
  ASSERT_EQ(per_title, (std::map<std::string, int>{{"Quiet Field", 4}, {"Quiet Field II", 4}, {"Quiet Field III", 4}}));

  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& t : titles)
          if (collected(t) != 4u) return false;
        return pending().is_array() && pending().empty() && discord_posts() == 3u;
      },
      300))
      << pending().dump() << worker.err();
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> cached;
    for (const auto& t : strings(file_json(data_ / "title_cache.json"))) cached.insert(t);
    return std::includes(cached.begin(), cached.end(), titles.begin(), titles.end());
  })) << slurp(data_ / "title_cache.json");
  stop(worker);
  EXPECT_EQ(shop_.custom_collections().size(), 3u);
  std::multiset<std::string> announced;
  for (const auto& r : discord_.requests("POST", kDiscordPath))
    announced.insert(r.json()["embeds"][0].value("title", ""));
  EXPECT_EQ(announced, std::multiset<std::string>(titles.begin(), titles.end()));
  expect_no_wire_violations();
}

// The print file's public address answers 503 for a while when Gelato is about to be sent to
// fetch it: a storage hiccup, not a permissions fault. The drop completes with the other
// providers, names the address's host and answer, and Gelato is tried again until it answers.
TEST_F(E2eDrop, UnreachablePrintFileIsRetriedAndGelatoMadeOnceItAnswers) {
  b2_.set_unreachable("printful/");
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      eventually([&] { return drop_finished() && has_stem(file_json(data_ / "failed_drops.json"), "dusk"); }, 300))
      << worker.out() << worker.err();
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "partial") << outcome.dump();
  EXPECT_EQ(outcome["providers"]["gelato"]["state"], "failed") << outcome.dump();
  const std::string reason = outcome["providers"]["gelato"].value("reason", "");
  // The storage that did not hand the file out, and that it is tried again; its answer is in the log.
  EXPECT_NE(reason.find("f001.backblazeb2.com"), std::string::npos) << reason;
  EXPECT_NE(reason.find("tried again later"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("503"), std::string::npos) << reason;
  EXPECT_NE(worker_log().find("(answer 503)"), std::string::npos);
  EXPECT_EQ(reason.find("permission"), std::string::npos) << reason;
  EXPECT_EQ(of_stem(file_json(data_ / "failed_drops.json"), "dusk")["providers"], json{"gelato"});
  EXPECT_EQ(worker_log().find("Check bucket permissions"), std::string::npos);
  EXPECT_TRUE(gelato_.products().empty());

  b2_.set_unreachable("");
  // No create was sent: the retry comes by itself, a poll interval later.
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker, /*pressed=*/false));
  EXPECT_EQ(discord_posts(), 1u);
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_no_wire_violations();
}

// A kill (-9) while a product's create is in flight, and the product was made all the same:
// the restart finds it at the provider instead of making it again, completes it in the store
// like every other product of the drop, settles the drop in its journal, and a later start
// raises no alarm about it.
class E2eDropKill : public E2eDrop, public ::testing::WithParamInterface<std::string> {};

TEST_P(E2eDropKill, RestartFindsTheProductInFlightAndCompletesIt) {
  const std::string point = GetParam();
  auto gate = std::make_shared<Gate>();
  auto hold = [gate] { gate->wait(); };
  if (point == "gelato") {
    // The second Gelato create (Framed Canvas) is held.
    gelato_.hold_next("POST", "/v1/stores/*", [this, hold] { gelato_.hold_next("POST", "/v1/stores/*", hold); });
  } else if (point == "printful") {
    printful_.hold_next("POST", "/store/products", hold);
  } else {
    printify_.hold_next("POST", "/v1/shops/*", hold);
  }
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  gate->open();  // the provider finishes the create the worker no longer waits for
  const std::string held = point == "gelato"     ? "gelato:Harbour Blue | Framed Canvas"
                           : point == "printful" ? "printful:Harbour Blue | Poster"
                                                 : "printify:Harbour Blue | Classic Tee";
  ASSERT_TRUE(eventually([&] { return creates().count(held) == 1; })) << "the held create went through";

  {
    ChildProcess again({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return drop_finished() && stats().value("queue_depth", -1) == 0; }, 180))
        << again.out() << again.err();
    stop(again);
    EXPECT_EQ(stats()["drops_completed"], 1) << "the resumed drop counts as completed";
    EXPECT_NE(again.err().find("Interrupted drop of dusk.tif - finishing the work it had not done"), std::string::npos)
        << again.err();
  }
  // The outcome written after the restart names what the drop made of what it asked for.
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "complete") << outcome.dump();
  EXPECT_EQ(outcome["made"], 4) << outcome.dump();
  EXPECT_EQ(outcome["expected"], 4) << outcome.dump();
  // Every product once; the one in flight was found, not made again.
  const auto made = creates();
  EXPECT_EQ(made, (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                              {"gelato:Harbour Blue | Framed Canvas", 1},
                                              {"printful:Harbour Blue | Poster", 1},
                                              {"printify:Harbour Blue | Classic Tee", 1}}));
  const auto pushed = provider_sync_.pushed();
  ASSERT_EQ(pushed.size(), 4u);
  EXPECT_EQ(collection()["collects"].size(), 4u);
  ASSERT_EQ(discord_posts(), 1u);
  const json fields = discord_.requests("POST", kDiscordPath)[0].json()["embeds"][0]["fields"];
  EXPECT_NE(fields.dump().find(R"({"inline":true,"name":"Products Created","value":"4"})"), std::string::npos)
      << fields.dump();
  // Every provider that made products is named, the one resumed after the restart too.
  EXPECT_NE(fields.dump().find(R"("name":"Providers","value":"Gelato, Printful, Printify")"), std::string::npos)
      << fields.dump();
  // Printify publishes what it makes to the store: the product found after the restart too.
  for (const auto& p : printify_.products()) EXPECT_EQ(p["published"], true) << p.dump();
  // The product in flight got the full completion of its kind.
  const long long id = pushed.at(held);
  json p = shop_.product(id);
  EXPECT_EQ(p["status"], "draft");
  EXPECT_TRUE(contains(strings(p["tags"]), "artwork:harbour-blue"));
  EXPECT_EQ(shop_.metafield(id, "global", "title_tag"), "Harbour Blue Art Print");
  if (point == "gelato") {
    // Each Gelato product has exactly one catalogue workbook row, the one found after the restart too.
    std::multiset<std::string> logged;
    for (const auto& row : read_workbook_rows(data_ / kProductLogName))
      logged.insert(row.values.value("gelato_product_id", std::string()));
    std::multiset<std::string> made_at_gelato;
    for (const auto& g : gelato_.products()) made_at_gelato.insert(g.value("id", ""));
    EXPECT_EQ(logged, made_at_gelato);
    const long long poster = pushed.at("gelato:Harbour Blue | Fine Art Poster");
    EXPECT_EQ(p["product_type"], "Framed Canvas");
    EXPECT_EQ(p["category"], shop_.product(poster)["category"]);
    EXPECT_TRUE(contains(strings(p["tags"]), "format:framed-canvas")) << p["tags"].dump();
    EXPECT_EQ(p["metafields"].size(), shop_.product(poster)["metafields"].size())
        << p["metafields"].dump() << "\n"
        << shop_.product(poster)["metafields"].dump();
  } else {
    const std::string printer = point == "printful" ? "Printful" : "Printify";
    EXPECT_NE(shop_.metafield(id, "custom", "custom_shipping_notes").find(printer), std::string::npos);
  }
  // The journal holds nothing of the drop any more, and a further start is quiet about it.
  json journal = file_json(data_ / "drop_journal.json");
  EXPECT_TRUE(!journal.is_array() || journal.empty()) << journal.dump();
  const size_t log_before = worker_log().size();
  {
    ChildProcess third({"--worker"}, env());
    const double beat = stats().value("last_update", 0.0);
    ASSERT_TRUE(eventually([&] { return stats().value("last_update", 0.0) > beat + 1; })) << third.err();
    stop(third);
  }
  const std::string third_log = worker_log().substr(log_before);
  EXPECT_EQ(third_log.find("Interrupted drop"), std::string::npos) << third_log;
  EXPECT_EQ(third_log.find("drop the artwork again"), std::string::npos) << third_log;
  EXPECT_EQ(creates(), made);
  expect_artwork_archived();
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(KillPoints, E2eDropKill, ::testing::Values("gelato", "printful", "printify"),
                         [](const auto& info) { return info.param; });

// A kill (-9) once Printful has registered the drop's print file and Printify has taken its
// image, while each one's product create is under way: held until the worker is gone and then
// refused ("create_hangs"), or answered with a 500 while the worker looks the product up before
// sending it again ("create_answers_500"). No product exists at either. The restarted worker
// makes them from the files registered before the kill: one registration at each vendor in all.
class E2eDropKillAfterRegistration : public E2eDrop, public ::testing::WithParamInterface<std::string> {};

TEST_P(E2eDropKillAfterRegistration, TheRestartReusesThePrintFilesRegisteredBeforeTheKill) {
  const bool answered = GetParam() == "create_answers_500";
  const Reply printful_down = Reply::json({{"code", 500}, {"error", {{"message", "Printful is down"}}}}, 500);
  const Reply printify_down = Reply::json({{"error", "Internal Server Error"}}, 500);
  const std::string printify_products = "/v1/shops/4242/products.json";
  auto printful_gate = std::make_shared<Gate>(), printify_gate = std::make_shared<Gate>();
  if (answered) {
    printful_.fail_next("POST", "/store/products", {printful_down});
    printify_.fail_next("POST", printify_products, {printify_down});
    printful_.hold_next("GET", "/store/products", [printful_gate] { printful_gate->wait(); });
    printify_.hold_next("GET", printify_products, [printify_gate] { printify_gate->wait(); });
  } else {
    printful_.hold_next("POST", "/store/products", [printful_gate] { printful_gate->wait(); });
    printify_.hold_next("POST", printify_products, [printify_gate] { printify_gate->wait(); });
  }
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return printful_gate->reached.load() && printify_gate->reached.load(); }, 180))
        << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  if (!answered) {
    printful_.fail_next("POST", "/store/products", {printful_down});
    printify_.fail_next("POST", printify_products, {printify_down});
  }
  printful_gate->open();
  printify_gate->open();
  ASSERT_EQ(printful_.files().size(), 1u);
  ASSERT_EQ(printify_.uploads().size(), 1u);
  ASSERT_TRUE(printful_.products().empty() && printify_.products().empty()) << "no provider product before the restart";

  ASSERT_NO_FATAL_FAILURE(restart_finishes_the_interrupted_drop());
  expect_print_files_registered_once();
  const auto made = creates();
  EXPECT_EQ(made.size(), 4u);
  for (const auto& [key, n] : made) EXPECT_EQ(n, 1) << key;
  // The products print from the files registered before the kill.
  ASSERT_EQ(printful_.products().size(), 1u);
  EXPECT_EQ(printful_.products()[0]["sync_variants"][0]["files"][0]["id"], printful_.files()[0]["id"])
      << printful_.products()[0].dump();
  ASSERT_EQ(printify_.products().size(), 1u);
  EXPECT_EQ(printify_.products()[0]["print_areas"][0]["placeholders"][0]["images"][0]["id"],
            json(printify_.uploads()[0].id))
      << printify_.products()[0].dump();
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "complete") << outcome.dump();
  EXPECT_EQ(outcome["made"], 4) << outcome.dump();
  expect_artwork_archived();
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(KillPoints, E2eDropKillAfterRegistration,
                         ::testing::Values("create_hangs", "create_answers_500"),
                         [](const auto& info) { return info.param; });

// A kill (-9) while Printify takes the drop's image, which it takes all the same after the worker
// is gone: the restarted worker waits for that image, not for products that cannot exist yet,
// finds it among the account's uploads by its name and makes the product from it. One upload.
TEST_F(E2eDrop, AnImageUploadHeldPastAKillIsFoundAndUsedByTheRestart) {
  auto gate = std::make_shared<Gate>();
  gate->bound_seconds = 300;
  open_at_end_.gates.push_back(gate);
  printify_.hold_next("POST", "/v1/uploads/images.json", [gate] { gate->wait(); });
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  ASSERT_TRUE(printify_.uploads().empty());
  ChildProcess again({"--worker"}, env());
  // The image arrives once the restarted worker waits for what it sent (or, were it sent again,
  // once the second upload has arrived).
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& w : stats().value("create_waits", json::array()))
          if (w.value("vendor", "") == "Printify") return true;
        return printify_.count("POST", "/v1/uploads/images.json") >= 2;
      },
      240))
      << again.err();
  gate->open();
  ASSERT_TRUE(eventually([&] { return drop_finished() && stats().value("queue_depth", -1) == 0; }, 240)) << again.err();
  stop(again);
  ASSERT_EQ(printify_.uploads().size(), 1u) << "the image was taken once";
  ASSERT_EQ(printify_.products().size(), 1u);
  EXPECT_EQ(printify_.products()[0]["print_areas"][0]["placeholders"][0]["images"][0]["id"],
            json(printify_.uploads()[0].id));
  EXPECT_NE(worker_log().find("Waiting to see whether the image of 'Harbour Blue' reached Printify"),
            std::string::npos);
  EXPECT_EQ(worker_log().find("the products of 'Harbour Blue'"), std::string::npos);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_no_wire_violations();
}

// A kill (-9) during a retry of Printful alone: while its create is in flight ("create": Printful
// makes the product and its sync hands it to the store after the worker is gone), or while the
// product it made joins the drop's collection ("collect": the collect reaches the store after the
// worker is gone). The restarted retry finds the product (made once), and the sync completes it
// like any other product of the drop and adds it to the drop's collection once (Shopify refuses a
// second collect of one product with 422).
class E2eRetryKill : public E2eDrop, public ::testing::WithParamInterface<std::string> {};

TEST_P(E2eRetryKill, TheProductIsMadeAndCompletedOnce) {
  const bool at_collect = GetParam() == "collect";
  printful_.fail_next(
      "POST", "/store/products",
      std::vector<Reply>(400, Reply::json({{"code", 500}, {"error", {{"message", "Printful is down"}}}}, 500)));
  drop_artwork();
  auto gate = std::make_shared<Gate>();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(
        eventually([&] { return drop_finished() && has_stem(file_json(data_ / "failed_drops.json"), "dusk"); }, 300))
        << worker.out() << worker.err();
    ASSERT_EQ(collection()["collects"].size(), 3u);
    // Printful answers again: the retry's create, or the collect of what it made, is held, and
    // the worker killed meanwhile.
    if (at_collect) {
      shop_.hold_next("POST", shop_.admin("collects.json"), [gate] { gate->wait(); });
      printful_.stop_failing();
    } else {
      printful_.hold_next("POST", "/store/products", [this, gate] {
        printful_.stop_failing();
        gate->wait();
      });
    }
    press_retry();
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 240)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  gate->open();  // what was held reaches the vendor after all
  ASSERT_TRUE(eventually([&] { return provider_sync_.pushed().count("printful:Harbour Blue | Poster") == 1; }));
  if (at_collect) {
    ASSERT_TRUE(eventually([&] { return collection()["collects"].size() == 4u; }));
  }

  ChildProcess again({"--worker"}, env());
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(again));
  const long long made = provider_sync_.pushed().at("printful:Harbour Blue | Poster");
  json p = shop_.product(made);
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(shop_.metafield(made, "global", "title_tag"), "Harbour Blue Art Print");
  EXPECT_NE(shop_.metafield(made, "custom", "custom_shipping_notes").find("Printful"), std::string::npos);
  EXPECT_TRUE(contains(strings(p["tags"]), "artwork:harbour-blue"));
  json collects = collection()["collects"];
  EXPECT_NE(std::find(collects.begin(), collects.end(), json(made)), collects.end()) << collects.dump();
  size_t collects_of_made = 0;
  for (const auto& r : shop_.requests("POST", shop_.admin("collects.json")))
    collects_of_made += r.json()["collect"].value("product_id", 0LL) == made;
  EXPECT_EQ(collects_of_made, 1u) << "the product was added to its collection once";
  EXPECT_EQ(discord_posts(), 1u) << "the drop is announced once";
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_artwork_archived();
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(KillPoints, E2eRetryKill, ::testing::Values("create", "collect"),
                         [](const auto& info) { return info.param; });

// Every provider rejects the drop seven times over: each whole-drop retry reuses the print file
// the first try registered at Printful and Printify, and the try that goes through makes its
// products from it.
TEST_F(E2eDrop, WholeDropRetriesRegisterThePrintFileOncePerProvider) {
  fail_every_create(Reply::json({{"message", "Invalid product data"}}, 400));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  const std::string refused = "dusk put back into incoming/ - every provider refused it";
  auto tries = [&] {
    const std::string log = worker_log();
    size_t n = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++n;
    return n;
  };
  for (size_t run = 1; run <= 8; ++run) {
    ASSERT_TRUE(eventually([&] { return tries() >= run; }, 180)) << "try " << run << "\n" << worker.err();
    if (run == 8) {
      stop_failing_creates();
    }
    shared::write_json_atomic(data_ / "failed_drops_retry.json", json{{"stems", {"dusk"}}});
  }
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  stop(worker);
  EXPECT_EQ(tries(), 8u);
  EXPECT_EQ(printful_.files().size(), 1u) << "one registration at Printful over eight tries";
  EXPECT_EQ(printify_.uploads().size(), 1u) << "one image upload at Printify over eight tries";
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(collection()["collects"].size(), 4u);
  expect_artwork_archived();
  expect_no_wire_violations();
}

// A drop every provider refused waits in incoming/ for its next try; meanwhile the artist puts
// another picture of the same size over its master, with the old file's time (cp -p, a sync
// client): same name, same size, same time. The next try is of the new picture: it is uploaded
// and analysed again and registered at the providers anew, never published with the old
// picture's files and copy.
TEST_F(E2eDrop, MasterReplacedUnderTheSameNameSizeAndTimeIsUploadedAndAnalysedAgain) {
  // Refused by every provider, the drop goes back into incoming/ for the artist's Retry.
  fail_every_create(Reply::json({{"message", "Invalid product data"}}, 400));
  drop_artwork();
  write_master(data_ / "other.tif", 640, 480, /*other=*/true);
  const std::string other_bytes = slurp(data_ / "other.tif");
  ASSERT_EQ(other_bytes.size(), master_bytes_.size());
  ASSERT_NE(other_bytes, master_bytes_);

  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      worker.wait_for_output("dusk put back into incoming/ - every provider refused it", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  worker.signal(SIGSTOP);  // the next try waits while the file is replaced
  EXPECT_EQ(b2_uploads()["prints/dusk.tif"], 1);
  EXPECT_EQ(model_calls(true), 1u);
  EXPECT_EQ(printful_.files().size(), 1u);
  EXPECT_EQ(printify_.uploads().size(), 1u);
  const fs::path master = data_ / "incoming" / "dusk.tif";
  struct stat before {};
  ASSERT_EQ(::stat(master.c_str(), &before), 0);
  fs::copy_file(data_ / "other.tif", master, fs::copy_options::overwrite_existing);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, master.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(master.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  stop_failing_creates();
  worker.signal(SIGCONT);
  press_retry();

  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  stop(worker);
  EXPECT_NE(worker_log().find("dusk.tif was replaced by other files of the same name since its earlier try: their "
                              "uploads, analysis and copy are made again - discarded the work kept in "),
            std::string::npos)
      << worker_log();
  // The new picture went up in place of the old one, and the model looked at it.
  EXPECT_EQ(b2_uploads()["prints/dusk.tif"], 2);
  EXPECT_EQ(b2_uploads()["printful/dusk.tif.printful.png"], 2);
  EXPECT_TRUE(b2_.files().at("prints/dusk.tif").body == other_bytes) << "the new picture is the print file";
  EXPECT_EQ(model_calls(true), 2u);
  EXPECT_EQ(model_calls(false), 2u);
  // The providers print from files registered for the new picture.
  EXPECT_EQ(printful_.files().size(), 2u);
  EXPECT_EQ(printify_.uploads().size(), 2u);
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_TRUE(slurp(data_ / "archive" / "master" / "dusk.tif") == other_bytes) << "the new picture is archived";
  EXPECT_TRUE(names_in(data_ / "drop_work").empty()) << "nothing is kept once the drop has products";
  expect_no_wire_violations();
}

// A kill (-9) while the model writes the copy: the restarted worker runs the artwork again and
// reuses its uploads and the analysis the model had already made; only the copy is asked again.
TEST_F(E2eDrop, KillDuringTheCopyReusesTheAnalysisAndTheUploads) {
  auto gate = std::make_shared<Gate>();
  llm_->vendor().on("POST", "/v1/messages", [this, gate](const Recorded& rec) {
    if (rec.json()["messages"][0]["content"].is_array()) return llm_->text_reply(kAnalysis.dump());
    gate->wait();  // the first copy request is held until the worker is gone
    return llm_->text_reply(kCopy.dump());
  });
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  gate->open();
  ASSERT_EQ(model_calls(true), 1u);

  ChildProcess again({"--worker"}, env());
  ASSERT_TRUE(again.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(180)))
      << again.out() << again.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << again.err();
  stop(again);
  EXPECT_NE(again.err().find("reusing the vision analysis of the drop's earlier try"), std::string::npos)
      << again.err();
  EXPECT_EQ(model_calls(true), 1u) << "the image was looked at once";
  EXPECT_EQ(model_calls(false), 2u);
  EXPECT_EQ(b2_uploads(),
            (std::map<std::string, int>{
                {"prints/dusk.tif", 1}, {"shopify/dusk.jpg.shopify.png", 1}, {"printful/dusk.tif.printful.png", 1}}));
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  const long long poster = provider_sync_.pushed().at("gelato:Harbour Blue | Fine Art Poster");
  EXPECT_EQ(shop_.metafield(poster, "global", "title_tag"), "Harbour Blue Art Print");
  expect_artwork_archived();
  expect_no_wire_violations();
}

// Every provider refused the first try, which registered the print file at Printful and
// Printify. The whole-drop retry (pressed by the artist) is killed (-9) while both creates are in flight, and the
// vendors refuse those two creates. The restarted worker finishes the drop with the files the
// first try registered: each was registered once, and the outcome names what was asked for.
TEST_F(E2eDrop, KillDuringAWholeDropRetryReusesTheRegisteredPrintFiles) {
  fail_every_create(Reply::json({{"message", "Invalid product data"}}, 400));
  drop_artwork();
  auto printful_gate = std::make_shared<Gate>(), printify_gate = std::make_shared<Gate>();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(
        worker.wait_for_output("dusk put back into incoming/ - every provider refused it", std::chrono::seconds(300)))
        << worker.out() << worker.err();
    worker.signal(SIGSTOP);
    ASSERT_EQ(printful_.files().size(), 1u);
    ASSERT_EQ(printify_.uploads().size(), 1u);
    stop_failing_creates();
    printful_.hold_next("POST", "/store/products", [printful_gate] { printful_gate->wait(); });
    printify_.hold_next("POST", "/v1/shops/4242/products.json", [printify_gate] { printify_gate->wait(); });
    worker.signal(SIGCONT);
    press_retry();  // the artist, once the templates are mended
    ASSERT_TRUE(eventually([&] { return printful_gate->reached.load() && printify_gate->reached.load(); }, 180))
        << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  printful_.fail_next("POST", "/store/products", {Reply::json({{"message", "Service unavailable"}}, 500)});
  printify_.fail_next("POST", "/v1/shops/4242/products.json", {Reply::json({{"message", "Service unavailable"}}, 500)});
  printful_gate->open();
  printify_gate->open();

  ASSERT_NO_FATAL_FAILURE(restart_finishes_the_interrupted_drop());
  expect_print_files_registered_once();
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "complete") << outcome.dump();
  EXPECT_EQ(outcome["made"], 4) << outcome.dump();
  EXPECT_EQ(outcome["expected"], 4) << outcome.dump();
  EXPECT_EQ(collection()["collects"].size(), 4u);
  EXPECT_TRUE(names_in(data_ / "drop_work").empty()) << "nothing is kept once the drop has products";
  expect_artwork_archived();
  expect_no_wire_violations();
}

// B2 answers an upload with 503 and no Retry-After (its upload pod is busy): a new upload
// address is asked for and the upload sent again, and the drop goes on as if nothing happened.
TEST_F(E2eDrop, BusyB2UploadAddressIsReplacedAndTheDropGoesOn) {
  b2_.fail_uploads(3);
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(180)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << worker.err();
  stop(worker);
  const std::string log = worker_log();
  EXPECT_EQ(log.find("auto-routing: backend 'b2' failed"), std::string::npos) << log;
  // Every try of an upload went to an address asked for just before it.
  EXPECT_EQ(b2_.uploads().size(), 6u);
  EXPECT_EQ(b2_.upload_address_requests(), b2_.uploads().size());
  EXPECT_EQ(b2_.files().at("prints/dusk.tif").body, master_bytes_);
  EXPECT_EQ(b2_.files().size(), 3u);
  EXPECT_EQ(creates().size(), 4u);
  EXPECT_EQ(collection()["collects"].size(), 4u);
  EXPECT_EQ(discord_posts(), 1u);
  expect_artwork_archived();
  expect_no_wire_violations();
}

// A kill (-9) while Printful's create is in flight, and Printful refuses that create and every
// one after it with a 500: the restarted worker finishes the drop with the products that exist,
// its outcome names Printful with the vendor's reason, and Printful alone is tried again (the
// same retry a drop that was never stopped gets). Once Printful answers, the retry looks the
// product up, makes only that one and adds it to the drop, which is announced once.
TEST_F(E2eDrop, KilledDropWhoseProviderThenRefusesNamesItAndRetriesItAlone) {
  auto gate = std::make_shared<Gate>();
  printful_.hold_next("POST", "/store/products", [gate] { gate->wait(); });
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  printful_.fail_next(
      "POST", "/store/products",
      std::vector<Reply>(400, Reply::json({{"code", 500}, {"error", {{"message", "Printful is down"}}}}, 500)));
  gate->open();  // the create in flight is refused too: no Printful product exists

  ChildProcess again({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return has_stem(file_json(data_ / "failed_drops.json"), "dusk"); }, 240))
      << again.out() << again.err();
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "partial") << outcome.dump();
  EXPECT_EQ(outcome["providers"]["gelato"]["state"], "created") << outcome.dump();
  EXPECT_EQ(outcome["providers"]["gelato"]["count"], 2) << outcome.dump();
  EXPECT_EQ(outcome["providers"]["printify"], (json{{"state", "created"}, {"count", 1}})) << outcome.dump();
  EXPECT_EQ(outcome["providers"]["printful"]["state"], "failed") << outcome.dump();
  EXPECT_NE(outcome["providers"]["printful"].value("reason", "").find("Printful is down"), std::string::npos)
      << outcome.dump();
  json retry = of_stem(file_json(data_ / "failed_drops.json"), "dusk");
  EXPECT_EQ(retry["providers"], json{"printful"}) << retry.dump();
  EXPECT_EQ(retry["files"], json::array()) << "the drop's files stay in the archive";
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << again.err();
  EXPECT_EQ(collection()["collects"].size(), 3u);

  printful_.stop_failing();
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(again));
  EXPECT_TRUE(looked_up_before_made(
      printful_.vendor().requests(), [](const Recorded& r) { return r.method == "GET" && r.path == "/store/products"; },
      [](const Recorded& r) { return r.method == "POST" && r.path == "/store/products"; }))
      << "looked up before it was made";
  EXPECT_EQ(discord_posts(), 1u);
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_artwork_archived();
  expect_no_wire_violations();
}

// As above, with every provider refusing from the kill on (the first Gelato create in flight):
// the resumed drop made no product, so it announced nothing. Its retry makes the products and
// they are announced then, once.
TEST_F(E2eDrop, KilledDropThatMadeNoProductIsAnnouncedWhenItsRetryMakesThem) {
  auto gate = std::make_shared<Gate>();
  gelato_.hold_next("POST", "/v1/stores/*", [gate] { gate->wait(); });
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 180)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  fail_every_create(Reply::json({{"message", "Service unavailable"}}, 500));
  gate->open();

  ChildProcess again({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return has_stem(file_json(data_ / "failed_drops.json"), "dusk"); }, 240))
      << again.out() << again.err();
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "failed");
  EXPECT_EQ(discord_posts(), 0u);
  EXPECT_TRUE(creates().empty());

  stop_failing_creates();
  ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(again));
  EXPECT_EQ(discord_posts(), 1u);
  EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
  expect_no_wire_violations();
}

// An image over the pixel limit is set aside and never tried again.
TEST_F(E2eDrop, OverLimitImageIsSetAsideAndNeverRetried) {
  drop_artwork();
  auto e = env();
  e["MAX_IMAGE_PIXELS"] = "1000";
  ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(worker.wait_for_output("Failed processing dusk", std::chrono::seconds(120))) << worker.err();
  // A few more ticks: the heartbeat moves on, nothing is staged again.
  const double beat = stats().value("last_update", 0.0);
  ASSERT_TRUE(eventually([&] { return stats().value("last_update", 0.0) > beat + 2; })) << worker.err();
  stop(worker);
  EXPECT_EQ(names_in(data_ / "archive" / "rejected"), (std::vector<std::string>{"dusk.jpg", "dusk.tif"}));
  EXPECT_EQ(names_in(data_ / "incoming"), std::vector<std::string>{});
  EXPECT_EQ(names_in(data_ / "processing"), std::vector<std::string>{});
  EXPECT_EQ(stats()["errors"], 1);
  EXPECT_FALSE(has_stem(file_json(data_ / "failed_drops.json"), "dusk"));
  EXPECT_TRUE(creates().empty());
}

// Rate limits on the first two reads and repeatable posts of each vendor (Gelato's templates, the
// store's GraphQL, storage, the model, Discord) are waited out as each vendor asks: the drop
// completes with the model's real copy and the announcement is posted once. (A create answered
// with a rate limit is one whose fate is unknown: E2eUnsettledCreate.)
TEST_F(E2eDrop, RateLimitsOnEveryVendorAreWaitedOut) {
  auto limited = [](int n) { return std::vector<Reply>(n, Reply::retry_after(429, "1")); };
  gelato_.fail_next("GET", "/v1/templates/*", limited(2));
  shop_.fail_next("POST", shop_.admin("graphql.json"), limited(2));
  b2_.limit_first_calls();  // two 429s in a row on B2's authorisation and on an upload
  auto llm_calls = std::make_shared<std::atomic<int>>(0);
  llm_->vendor().on("POST", "/v1/messages", [this, llm_calls](const Recorded& rec) {
    if ((*llm_calls)++ < 2) {
      Reply r = llm_->error_reply(429, "rate limited");
      r.headers["Retry-After"] = "1";
      return r;
    }
    const bool vision = rec.json()["messages"][0]["content"].is_array();
    return llm_->text_reply((vision ? kAnalysis : kCopy).dump());
  });
  Reply discord_limited =
      Reply::json({{"message", "You are being rate limited."}, {"retry_after", 1}, {"global", false}}, 429);
  discord_.on("POST", kDiscordPath, std::vector<Reply>{discord_limited, Reply::status_only(204)});
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(180)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return pending().is_array() && pending().empty() && discord_posts() >= 2; }, 120))
      << worker.err();
  stop(worker);
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  const std::string log = worker_log();
  EXPECT_EQ(log.find("AI copy generation failed"), std::string::npos) << "the fallback copy ran";
  EXPECT_NE(collection().value("title", ""), "") << "the collection carries the model's title";
  EXPECT_EQ(discord_posts(), 2u);  // the refused post and the one that went through
  EXPECT_EQ(stats()["errors"], 0);
}

// A create whose fate the worker cannot know, at each vendor in turn, never makes the product
// twice:
//   - "lands_after_giving_up": held past the worker's time limit (HTTP_DEFAULT_TIMEOUT=8; a stall
//     limit, so the client gives up later than that) and carried out only after the worker's look
//     for it has ended. The worker does not send it again: the drop waits to see whether it was
//     made, its retry comes no sooner than five minutes later (pressed by the artist here), finds
//     the product and makes nothing.
//   - "answered_504_lands_5s_later": the vendor's gateway answers 504 at once and the vendor makes
//     the product five seconds later: the worker finds it while it looks.
//   - "answered_429_after_it_landed": the product is made and the answer is a rate limit: the
//     worker finds it at once.
// Every product exists once, the drop is complete and announced once.
struct UnsettledVendor {
  std::string key, label, create_path, title;
};
const std::map<std::string, UnsettledVendor>& unsettled_vendors() {
  static const std::map<std::string, UnsettledVendor> v = {
      {"gelato",
       {"gelato", "Gelato", "/v1/stores/store-1/products:create-from-template", "Harbour Blue | Fine Art Poster"}},
      {"printful", {"printful", "Printful", "/store/products", "Harbour Blue | Poster"}},
      {"printify", {"printify", "Printify", "/v1/shops/4242/products.json", "Harbour Blue | Classic Tee"}}};
  return v;
}

class E2eUnsettledCreate : public E2eDrop, public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  testkit::FakeApi& fake(const std::string& key) {
    if (key == "gelato") return gelato_;
    if (key == "printful") return printful_;
    return printify_;
  }
  // The creates of one product sent to its vendor.
  size_t creates_sent(const UnsettledVendor& v) {
    size_t n = 0;
    for (const auto& r : fake(v.key).requests("POST", v.create_path)) {
      const json body = r.json();
      const std::string title = v.key == "printful" ? body["sync_product"].value("name", "") : body.value("title", "");
      n += title == v.title;
    }
    return n;
  }
};

TEST_P(E2eUnsettledCreate, TheProductIsMadeOnce) {
  const auto& [fault, key] = GetParam();
  const auto& v = unsettled_vendors().at(key);
  auto e = env();
  e["HTTP_DEFAULT_TIMEOUT"] = "8";
  auto gate = std::make_shared<Gate>();
  gate->bound_seconds = 600;
  open_at_end_.gates.push_back(gate);
  if (fault == "lands_after_giving_up") {
    fake(key).hold_next("POST", v.create_path, [gate] { gate->wait(); });
  } else if (fault == "answered_504_lands_5s_later") {
    fake(key).commit_later("POST", v.create_path, Reply::json({{"message", "upstream request timeout"}}, 504), 5.0);
  } else {
    fake(key).commit_then_fail("POST", v.create_path, Reply::retry_after(429, "1"));
  }
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  if (fault == "lands_after_giving_up") {
    // Carried out once the worker's look for it has ended (or, were it sent again, once the second
    // create has arrived).
    const std::regex ended(v.label + ": POST \\S+ did not appear by its deadline");
    ASSERT_TRUE(eventually([&] { return std::regex_search(worker_log(), ended) || creates_sent(v) >= 2; }, 300))
        << worker.err();
    gate->open();
    ASSERT_TRUE(eventually([&] { return creates().count(key + ":" + v.title) == 1; }))
        << "the held create went through";
    ASSERT_TRUE(eventually(
        [&] {
          return (has_stem(file_json(data_ / "failed_drops.json"), "dusk") &&
                  of_stem(file_json(data_ / "drop_outcomes.json"), "dusk").value("result", "") != "") ||
                 creates_sent(v) >= 2;
        },
        300))
        << worker.err();
    ASSERT_EQ(creates_sent(v), 1u) << "not sent again by the drop's run";
    // The artist reads that the drop waits to see whether it was made, and when it is looked up.
    const json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
    const json& o = outcome["providers"][key];
    const json& failed = key == "gelato" ? o["templates"]["Fine Art Poster"] : o;
    EXPECT_EQ(failed["state"], "failed") << outcome.dump();
    EXPECT_EQ(failed["unsettled"], true) << outcome.dump();
    EXPECT_NE(failed.value("reason", "").find("whether it was made is not known yet"), std::string::npos)
        << outcome.dump();
    EXPECT_NE(outcome.value("result", ""), "complete") << outcome.dump();
    std::smatch delay;
    const std::string log = worker_log();
    ASSERT_TRUE(std::regex_search(log, delay, std::regex("trying " + v.label + " again in ([0-9]+)s"))) << log;
    EXPECT_GE(std::stoi(delay[1]), 300);
    ASSERT_NO_FATAL_FAILURE(expect_retry_completes_the_drop(worker));
  } else {
    ASSERT_TRUE(eventually([&] { return drop_finished() && collection()["collects"].size() >= 4u; }, 300))
        << worker.err();
    ASSERT_TRUE(eventually([&] { return stats().value("queue_depth", -1) == 0; })) << worker.err();
    stop(worker);
    EXPECT_EQ(creates_sent(v), 1u) << "not sent again";
    EXPECT_EQ(of_stem(file_json(data_ / "drop_outcomes.json"), "dusk")["result"], "complete");
    EXPECT_FALSE(has_stem(file_json(data_ / "failed_drops.json"), "dusk"));
  }
  EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                   {"gelato:Harbour Blue | Framed Canvas", 1},
                                                   {"printful:Harbour Blue | Poster", 1},
                                                   {"printify:Harbour Blue | Classic Tee", 1}}));
  EXPECT_EQ(discord_posts(), 1u);
  expect_artwork_archived();
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(Vendors, E2eUnsettledCreate,
                         ::testing::Combine(::testing::Values("lands_after_giving_up", "answered_504_lands_5s_later",
                                                              "answered_429_after_it_landed"),
                                            ::testing::Values("gelato", "printful", "printify")),
                         [](const auto& info) { return std::get<0>(info.param) + "_at_" + std::get<1>(info.param); });

// The menu's smart collection create is held past a kill of the worker, killed as soon as it sent
// it, and lands while the restarted worker looks for it by its handle: one collection of each title.
TEST_F(E2eDrop, ASmartCollectionCreateHeldPastARestartIsMadeOnce) {
  const std::string smart = shop_.admin("smart_collections.json");
  auto gate = std::make_shared<Gate>();
  gate->bound_seconds = 300;
  shop_.hold_next("POST", smart, [gate] { gate->wait(); });
  open_at_end_.gates.push_back(gate);
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 240)) << worker.out() << worker.err();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  ChildProcess again({"--worker"}, env());
  // The held create lands once the restarted worker shows that it waits to see whether the
  // collection was made (or, were it sent again, once the second create has arrived).
  ASSERT_TRUE(eventually(
      [&] {
        const json waits = stats().value("create_waits", json::array());
        bool shown = false;
        for (const auto& w : waits)
          shown =
              shown || (w.value("vendor", "") == "Shopify" && w.value("what", "").rfind("the collection '", 0) == 0);
        return shown || shop_.count("POST", smart) >= 2;
      },
      240))
      << again.err();
  gate->open();
  ASSERT_TRUE(eventually([&] { return again.err().find("nav synced:") != std::string::npos; }, 240)) << again.err();
  stop(again);
  std::map<std::string, int> titles;
  for (const auto& c : shop_.smart_collections()) ++titles[c.value("title", "")];
  ASSERT_FALSE(titles.empty());
  for (const auto& [title, n] : titles) EXPECT_EQ(n, 1) << title << " was made " << n << " times";
  EXPECT_NE(worker_log().find("Waiting to see whether the collection '"), std::string::npos);
  EXPECT_TRUE(drop_finished());
  EXPECT_EQ(discord_posts(), 1u);
  expect_no_wire_violations();
}

// SIGTERM while the drop (or its announcement) is under way, then a restart: the artwork is
// never lost, no product is made twice and the drop is announced once.
class E2eDropSigterm : public E2eDrop, public ::testing::WithParamInterface<std::string> {};

TEST_P(E2eDropSigterm, RestartFinishesTheDropWithoutDuplicates) {
  const std::string point = GetParam();
  auto gate = std::make_shared<Gate>();
  if (point == "uploads") {
    b2_.hold_upload("shopify/", gate);
  } else if (point == "gelato") {
    // Stage D reads the second template's variants: hold that read.
    gelato_.vendor().on("GET", "/v1/templates/tpl-canvas", [gate](const Recorded& r) {
      gate->wait();
      if (r.header("x-api-key") != "gelato-key") return Reply::json({{"message", "Unauthorized"}}, 401);
      json variants = json::array();
      for (int i = 1; i <= 3; ++i)
        variants.push_back(
            {{"id", "tpl-canvas-v" + std::to_string(i)}, {"imagePlaceholders", {{{"name", "ImageFront"}}}}});
      return Reply::json(
          {{"id", "tpl-canvas"}, {"templateName", "Framed Canvas"}, {"productType", "poster"}, {"variants", variants}});
    });
  } else if (point == "provider") {
    // The Printify thread's image upload waits; the product is made once the upload answers.
    printify_.vendor().on("POST", "/v1/uploads/images.json", [gate](const Recorded& r) {
      gate->wait();
      if (r.header("authorization") != "Bearer py-token") return Reply::json({{"error", "Unauthorized"}}, 401);
      return Reply::json({{"id", "img-held"},
                          {"file_name", r.json().value("file_name", "")},
                          {"preview_url", "https://images.example/img-held"}});
    });
  } else if (point == "announcement") {
    discord_.on("POST", kDiscordPath, [gate](const Recorded&) {
      gate->wait();
      return Reply::status_only(204);
    });
  }
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 120)) << worker.out() << worker.err();
    worker.signal(SIGTERM);
    // A provider thread in flight gets its few seconds: let its request answer now.
    if (point == "provider") {
      ASSERT_TRUE(worker.wait_for_output("SIGTERM received")) << worker.err();
      gate->open();
    }
    auto status = worker.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the worker did not stop after SIGTERM";
    EXPECT_EQ(*status, 0) << worker.err();
    EXPECT_NE(worker.err().find("SIGTERM received - flushing pending queue and exiting"), std::string::npos);
    if (point == "provider") {
      EXPECT_NE(worker.err().find("Printify: created 1 products for 'Harbour Blue'"), std::string::npos)
          << "the worker waits for a provider thread that is about to finish\n"
          << worker.err();
      EXPECT_NE(worker.err().find("Shutting down with 1 pending metafield item(s)"), std::string::npos);
    }
  }
  gate->open();
  const auto made_before = creates();

  // The store catches up with whatever the providers made before the stop.
  ASSERT_TRUE(eventually([&] { return provider_sync_.pushed().size() == made_before.size(); }));

  ChildProcess again({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return drop_finished() && stats().value("queue_depth", -1) == 0; }))
      << again.out() << again.err();
  stop(again);
  const std::string log = worker_log();

  // Nothing made twice, and nothing made after the restart that the first run had begun.
  const auto made = creates();
  for (const auto& [key, n] : made) EXPECT_EQ(n, 1) << key;
  if (point == "uploads") {
    EXPECT_TRUE(made_before.empty());
    EXPECT_NE(log.find("Interrupted drop of dusk.tif (stopped before any product was made) - put back into incoming/ "
                       "to run again"),
              std::string::npos)
        << log;
    EXPECT_EQ(made.size(), 4u) << "the artwork ran again from the start";
  } else if (point == "gelato") {
    // The drop stopped inside stage D, before the second template's create was sent: the
    // restart makes exactly the products the drop had not made, and none twice.
    EXPECT_EQ(made_before, (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1}}));
    EXPECT_EQ(made, (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                {"gelato:Harbour Blue | Framed Canvas", 1},
                                                {"printful:Harbour Blue | Poster", 1},
                                                {"printify:Harbour Blue | Classic Tee", 1}}));
    EXPECT_NE(log.find("Interrupted drop of dusk.tif - finishing the work it had not done"), std::string::npos) << log;
    EXPECT_NE(log.find("Interrupted drop of dusk.tif finished - its pending Shopify sync record now expects 4 "
                       "product(s)"),
              std::string::npos)
        << log;
    json embed = discord_.requests("POST", kDiscordPath).at(0).json()["embeds"][0];
    EXPECT_NE(embed["fields"].dump().find("{\"inline\":true,\"name\":\"Products Created\",\"value\":\"4\"}"),
              std::string::npos)
        << embed.dump();
  } else {
    EXPECT_EQ(made.size(), 4u);
    EXPECT_EQ(made, made_before) << "the restart makes no product";
  }

  // Every product that exists is completed and collected, and the drop is announced once.
  json c = collection();
  ASSERT_TRUE(c.is_object()) << log;
  EXPECT_EQ(c["collects"].size(), made.size());
  for (const auto& [key, id] : provider_sync_.pushed()) {
    EXPECT_EQ(shop_.product(id)["status"], "draft") << key;
    EXPECT_TRUE(contains(strings(shop_.product(id)["tags"]), "artwork:harbour-blue")) << key;
  }
  EXPECT_EQ(shop_.custom_collections().size(), 1u);
  EXPECT_EQ(discord_posts(), 1u);
  if (point == "announcement") {
    EXPECT_NE(log.find("Discord post for 'Harbour Blue' did not finish before the worker stopped - not posted again"),
              std::string::npos)
        << log;
  }
  expect_artwork_archived();
  EXPECT_EQ(pending(), json::array());
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(StopPoints, E2eDropSigterm, ::testing::Values("uploads", "gelato", "provider", "announcement"),
                         [](const auto& info) { return info.param; });

// A failed drop stopped or killed at each point (after archiving, during the put-back, during
// shutdown): the master and the preview are found whole every time, and the next start runs them.
class E2eFailedDropStop : public E2eDrop, public ::testing::WithParamInterface<std::string> {};

TEST_P(E2eFailedDropStop, TheArtworkIsNeverLost) {
  const std::string point = GetParam();
  auto gate = std::make_shared<Gate>();
  if (point == "put_back") {
    b2_.set_down(true);
  } else {
    b2_.hold_upload("prints/", gate);  // the master is archived and its upload under way
  }
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    if (point == "put_back") {
      // Killed the moment the failure is logged: the files are being put back.
      ASSERT_TRUE(worker.wait_for_output("Failed processing dusk", std::chrono::seconds(120))) << worker.err();
      worker.signal(SIGKILL);
    } else {
      ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 120)) << worker.out() << worker.err();
      worker.signal(point == "shutdown" ? SIGTERM : SIGKILL);
    }
    auto status = worker.wait(std::chrono::seconds(30));
    gate->open();
    ASSERT_TRUE(status) << "the worker did not stop";
  }
  // Every copy of the artwork in the data directory, wherever it lies: exactly one of each.
  auto copies = [&](const std::string& bytes) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(data_.path()))
      if (e.is_regular_file() && e.file_size() == bytes.size() && slurp(e.path()) == bytes) ++n;
    return n;
  };
  EXPECT_EQ(copies(master_bytes_), 1) << "the master after the stop";
  EXPECT_EQ(copies(preview_bytes_), 1) << "the preview after the stop";

  b2_.set_down(false);
  ChildProcess again({"--worker"}, env());
  ASSERT_TRUE(again.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(120)))
      << again.out() << again.err();
  ASSERT_TRUE(eventually([&] { return drop_finished(); })) << again.err();
  stop(again);
  expect_artwork_archived();
  EXPECT_EQ(b2_.files().at("prints/dusk.tif").body, master_bytes_);
}

INSTANTIATE_TEST_SUITE_P(FailurePoints, E2eFailedDropStop, ::testing::Values("archived", "put_back", "shutdown"),
                         [](const auto& info) { return info.param; });

// Discord refuses the announcement two or three times in a row: each refusal is waited out as
// Discord asks and the drop is announced exactly once.
class E2eDiscordRefusals : public E2eDrop, public ::testing::WithParamInterface<int> {};

TEST_P(E2eDiscordRefusals, TheAnnouncementIsPostedExactlyOnce) {
  const int refusals = GetParam();
  Reply limited =
      Reply::json({{"message", "You are being rate limited."}, {"retry_after", 0.3}, {"global", false}}, 429);
  std::vector<Reply> replies(static_cast<size_t>(refusals), limited);
  replies.push_back(Reply::status_only(204));
  discord_.on("POST", kDiscordPath, replies);
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      eventually([&] { return discord_posts() >= static_cast<size_t>(refusals) + 1 && pending().empty(); }, 180))
      << worker.err();
  ASSERT_TRUE(eventually([&] {
    return worker_log().find("Discord: drop posted for 'Harbour Blue'") != std::string::npos;
  })) << worker_log();
  stop(worker);
  // Every refusal was followed by the same message, and nothing after the one Discord took.
  auto posts = discord_.requests("POST", kDiscordPath);
  ASSERT_EQ(posts.size(), static_cast<size_t>(refusals) + 1);
  for (const auto& p : posts) EXPECT_EQ(p.body, posts[0].body);
  json journal = file_json(data_ / "announcements.json");
  EXPECT_EQ(journal["active"], json::array()) << journal.dump();
}

INSTANTIATE_TEST_SUITE_P(Refusals, E2eDiscordRefusals, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "_refusals"; });

// Killed while the announcement is in flight, with the menu rebuild refused by the store: the
// restarted worker rebuilds the menu from the request kept on disk and never posts again.
TEST_F(E2eDrop, KillDuringTheAnnouncementKeepsTheMenuRebuildAndPostsAtMostOnce) {
  auto gate = std::make_shared<Gate>();
  discord_.on("POST", kDiscordPath, [gate](const Recorded&) {
    gate->wait();
    return Reply::status_only(204);
  });
  shop_.set_menu_user_errors(json::array({{{"field", {"items"}}, {"message", "Throttled, try again later"}}}));
  drop_artwork();
  {
    ChildProcess worker({"--worker"}, env());
    ASSERT_TRUE(eventually([&] { return gate->reached.load(); }, 120)) << worker.out() << worker.err();
    ASSERT_TRUE(eventually([&] { return worker_log().find("nav sync finished with errors") != std::string::npos; }))
        << worker_log();
    worker.signal(SIGKILL);
    ASSERT_TRUE(worker.wait(std::chrono::seconds(30)));
  }
  gate->open();
  EXPECT_TRUE(fs::exists(data_ / "nav_rebuild.json")) << "the refused rebuild is still asked for";
  shop_.set_menu_user_errors(json::array());

  ChildProcess again({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return worker_log().find(" - INFO - nav synced: ") != std::string::npos; }))
      << again.err();
  ASSERT_TRUE(eventually([&] { return !fs::exists(data_ / "nav_rebuild.json"); }));
  stop(again);
  json items = shop_.menu("main-menu")["items"];
  ASSERT_TRUE(items.is_array() && items.size() >= 2) << items.dump();
  EXPECT_EQ(items[0]["title"], "Wall Art");
  EXPECT_EQ(discord_posts(), 1u) << "a post whose outcome is unknown is never sent again";
  EXPECT_NE(worker_log().find("Discord post for 'Harbour Blue' did not finish before the worker stopped - not posted "
                              "again"),
            std::string::npos);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
}

// Shopify refuses a GraphQL request for its cost (HTTP 200, THROTTLED, the cost block): the
// worker waits as the cost block says and sends the same request again; the drop completes once.
TEST_F(E2eDrop, ThrottledGraphqlRequestIsRepeatedAfterTheWait) {
  Reply throttled = Reply::json(
      {{"errors", {{{"message", "Throttled"}, {"extensions", {{"code", "THROTTLED"}}}}}},
       {"extensions",
        {{"cost",
          {{"requestedQueryCost", 52},
           {"actualQueryCost", nullptr},
           {"throttleStatus", {{"maximumAvailable", 1000}, {"currentlyAvailable", 2}, {"restoreRate", 100}}}}}}}});
  shop_.fail_next("POST", shop_.admin("graphql.json"), {throttled, throttled});
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return drop_finished(); }, 120)) << worker.err();
  stop(worker);
  const std::string log = worker_log();
  EXPECT_NE(log.find("GraphQL throttled on "), std::string::npos) << log;
  EXPECT_EQ(log.find("Pending check failed"), std::string::npos) << log;
  auto calls = shop_.requests("POST", shop_.admin("graphql.json"));
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1].body, calls[0].body) << "the refused request is sent again unchanged";
  EXPECT_EQ(calls[2].body, calls[0].body);
  EXPECT_EQ(creates().size(), 4u);
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(discord_posts(), 1u);
}

// The language model fails once for each pass (a 500, or a reply that is not JSON): the same
// vendor is asked again and the drop carries the model's real copy; no alert, no fallback.
class E2eModelFaults : public E2eDrop, public ::testing::WithParamInterface<std::string> {};

TEST_P(E2eModelFaults, OneFailurePerPassIsRetriedAndTheRealCopyIsUsed) {
  const std::string fault = GetParam();
  auto failed = std::make_shared<std::set<bool>>();
  auto mu = std::make_shared<std::mutex>();
  llm_->vendor().on("POST", "/v1/messages", [this, fault, failed, mu](const Recorded& rec) {
    const bool vision = rec.json()["messages"][0]["content"].is_array();
    {
      std::lock_guard lock(*mu);
      if (failed->insert(vision).second)
        return fault == "500" ? llm_->error_reply(500, "Internal server error")
                              : llm_->text_reply("Sorry, here is a lovely harbour picture.");
    }
    return llm_->text_reply((vision ? kAnalysis : kCopy).dump());
  });
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return drop_finished(); }, 120)) << worker.err();
  stop(worker);
  EXPECT_EQ(llm_->call_count(), 4u);
  EXPECT_EQ(worker_log().find("AI copy generation failed"), std::string::npos) << worker_log();
  EXPECT_EQ(collection().value("title", ""), kTitle);
  for (const auto& [key, n] : creates()) EXPECT_NE(key.find(kTitle), std::string::npos) << key;
  EXPECT_FALSE(stats().contains("ai_fallback_count"));
}

INSTANTIATE_TEST_SUITE_P(Faults, E2eModelFaults, ::testing::Values("500", "malformed"),
                         [](const auto& info) { return info.param; });

// Every model reply is malformed: the fallback copy is used only after the retries and the
// failover, the operator is alerted, and the queue record marks the drop for the dashboard.
TEST_F(E2eDrop, AllModelRepliesMalformedUseTheFallbackCopyAndAlert) {
  llm_->vendor().on("POST", "/v1/messages",
                    [this](const Recorded&) { return llm_->text_reply("I would rather not answer in JSON."); });
  FakeVendor alerts;
  alerts.on("POST", "/hooks/llm", Reply::json({{"ok", true}}));
  alerts.redirect("alerts.example.test");
  auto e = env();
  e["LLM_ALERTS_DISABLED"] = "";
  e["LLM_ALERT_WEBHOOK"] = "https://alerts.example.test/hooks/llm";
  e["TOVRANE_HTTP_REDIRECTS"] = shared::http::redirects_env_value();
  auto record_seen = std::make_shared<std::atomic<bool>>(false);
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(eventually(
      [&] {
        json q = pending();
        if (q.is_array())
          for (const auto& r : q)
            if (r.is_object() && r.contains("metadata") && r["metadata"].value("_fallback_copy", false))
              *record_seen = true;
        return drop_finished();
      },
      180))
      << worker.err();
  ASSERT_TRUE(eventually([&] { return alerts.count("POST", "/hooks/llm") >= 1; })) << worker.err();
  stop(worker);
  // Three attempts for each pass before the fallback (Anthropic is the only vendor configured).
  EXPECT_EQ(llm_->call_count(), 3u);
  json alert = alerts.requests("POST", "/hooks/llm")[0].json();
  EXPECT_EQ(alert["event"], "all_failed");
  EXPECT_NE(worker_log().find("AI copy generation failed"), std::string::npos);
  EXPECT_TRUE(record_seen->load()) << "the drop's queue record says it went out with fallback copy";
  EXPECT_EQ(creates().size(), 4u);
}

// The providers' own Shopify sync is slower than the pending sync's hard timeout: the drop's
// listings are left unfinished, and the control panel shows the drop so, with the reason, instead
// of nothing at all. Once the products are in the store, Retry Sync brings the drop back and the
// worker completes it: every product gets its type and metafields, the collection holds all four
// and the drop is announced once.
TEST_F(E2eDrop, ASyncPastItsHardTimeoutIsShownUnfinishedAndRetrySyncCompletesIt) {
  provider_sync_.hold(true);
  auto e = env();
  e["PENDING_SYNC_TIMEOUT"] = "3";
  e["PENDING_SOFT_TIMEOUT"] = "29";
  e["PENDING_HARD_TIMEOUT"] = "30";
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  const auto unfinished = [&] { return shared::read_json(data_ / "pending_sync_unfinished.json", json::array()); };
  ASSERT_TRUE(eventually([&] { return pending().is_array() && pending().empty() && unfinished().size() == 1; }, 240))
      << worker.err();
  EXPECT_EQ(creates().size(), 4u);
  EXPECT_TRUE(shop_.custom_collections().empty());
  EXPECT_EQ(discord_posts(), 0u);

  json view = panel::pending_view(data_.path(), shared::epoch_now());
  ASSERT_EQ(view.size(), 1u) << view.dump();
  EXPECT_EQ(view[0]["title"], kTitle);
  EXPECT_EQ(view[0]["unfinished"], true);
  EXPECT_EQ(view[0]["sync_timed_out"], false);
  EXPECT_EQ(view[0]["reason"],
            "None of the 4 products made appeared in Shopify within 30 seconds: nothing was completed, no collection "
            "was made and the "
            "drop was not announced.");

  provider_sync_.hold(false);
  ASSERT_TRUE(eventually([&] { return provider_sync_.pushed().size() == 4u; })) << worker.err();
  auto retry = panel::request_sync_retry(data_.path(), {{"titles", {kTitle}}}, shared::epoch_now());
  EXPECT_EQ(retry.status, 200) << retry.body.dump();
  EXPECT_EQ(retry.body["queued"], json({kTitle}));
  EXPECT_EQ(retry.body["message"],
            std::string("Retry queued for ") + kTitle + " - the worker applies it on its next poll (~5s)");
  ASSERT_TRUE(eventually([&] {
    return collection()["collects"].size() == 4u && pending().is_array() && pending().empty() && discord_posts() == 1;
  })) << worker.err();
  stop(worker);
  for (const auto& [key, id] : provider_sync_.pushed()) {
    json p = shop_.product(id);
    EXPECT_EQ(p["status"], "draft") << key;
    if (key.rfind("gelato:", 0) == 0) {
      EXPECT_FALSE(p.value("product_type", "").empty()) << key;
    }
    EXPECT_EQ(shop_.metafield(id, "global", "title_tag"), "Harbour Blue Art Print") << key;
  }
  EXPECT_EQ(unfinished(), json::array());
  EXPECT_EQ(panel::pending_view(data_.path(), shared::epoch_now()), json::array());
  EXPECT_EQ(discord_posts(), 1u);
  expect_no_wire_violations();
}

// Two drops of dusk.tif (export names repeat), a wide image and then a tall one, made by Printful
// and Printify only (so the catalogue workbook, which lists Gelato's products, knows neither).
// Every product names the drop it came from, and Regenerate writes from that drop's own file:
// the second drop's products from the second file (not the plainly named first one), the
// first's from the first. A product that names only the file name (made before products named
// their drop) could be either artwork: nothing is written, and the answer says why.
TEST_F(E2eDrop, RegenerateWritesFromTheFileOfTheProductsOwnDrop) {
  auto e = env();
  e["GELATO_API_KEY"] = "";
  e["GELATO_STORE_ID"] = "";
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(eventually([&] { return drop_finished(); }, 240)) << worker.err();
  write_master(data_ / "dusk.tif", 480, 640);
  testkit::make_image(data_ / "dusk.jpg", 480, 640);
  fs::rename(data_ / "dusk.jpg", data_ / "incoming" / "dusk.jpg");
  fs::rename(data_ / "dusk.tif", data_ / "incoming" / "dusk.tif");
  ASSERT_TRUE(eventually([&] { return pending().is_array() && pending().empty() && discord_posts() == 2; }, 240))
      << worker.err();
  stop(worker);

  // Each drop noted the file it archived; each of its two products names it.
  json sources = shared::read_json(data_ / "drop_sources.json", json::object());
  ASSERT_EQ(sources.size(), 2u) << sources.dump();
  std::map<std::string, std::string> drop_of_file;  // archived master -> drop id
  for (const auto& [id, entry] : sources.items()) drop_of_file[entry.value("archived", "")] = id;
  ASSERT_TRUE(drop_of_file.count("dusk.tif")) << sources.dump();
  std::string second_file;
  for (const auto& [file, id] : drop_of_file)
    if (file != "dusk.tif") second_file = file;
  ASSERT_EQ(second_file.rfind("dusk__", 0), 0u) << sources.dump();
  std::map<std::string, std::vector<long long>> products_of;  // drop id -> its products
  for (const auto& [key, id] : provider_sync_.pushed()) {
    const json product = shop_.product(id);
    for (const auto& tag : product["tags"])
      if (tag.get<std::string>().rfind("drop:", 0) == 0) products_of[tag.get<std::string>().substr(5)].push_back(id);
  }
  ASSERT_EQ(products_of[drop_of_file["dusk.tif"]].size(), 2u);
  ASSERT_EQ(products_of[drop_of_file[second_file]].size(), 2u);

  // The control panel's Regenerate, on the products of each drop.
  web::set_credential_store(web::make_memory_credential_store(false));
  std::map<std::string, std::optional<std::string>> panel_env = testkit::cleared_worker_env();
  for (const auto& [k, v] : testkit::llm_test_settings()) panel_env[k] = v;
  panel_env["TOVRANE_DATA_DIR"] = data_.path().string();
  panel_env["ANTHROPIC_API_KEY"] = "anthropic-key";
  testkit::ScopedEnv scoped(panel_env);
  data_.write("tovrane_config.json", json{{"SHOPIFY_STORE", FakeShopifyStore::kShop},
                                          {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
                                          {"ANTHROPIC_API_KEY", "anthropic-key"}}
                                         .dump(2));
  testkit::RouterServer server([](web::Router& r) { panel::register_product_routes(r); });
  testkit::Browser browser(server);
  auto regenerate = [&](long long id) {
    const size_t before = llm_->calls().size();
    auto r = browser.post("/api/products/regenerate", json{{"product_id", id}}.dump(), testkit::csrf_headers());
    std::pair<int, int> seen{0, 0};
    const auto calls = llm_->calls();
    for (size_t i = before; i < calls.size(); ++i)
      if (calls[i].json()["messages"][0]["content"].is_array()) seen = testkit::sent_image_size(calls[i]);
    return std::make_tuple(r ? r->status : 0, r ? json::parse(r->body, nullptr, false) : json(), seen);
  };
  for (const auto& [file, wide] : {std::pair<std::string, bool>{"dusk.tif", true}, {second_file, false}}) {
    for (long long id : products_of[drop_of_file[file]]) {
      auto [status, reply, seen] = regenerate(id);
      ASSERT_EQ(status, 200) << reply.dump();
      EXPECT_EQ(reply["source_file"], file) << shop_.product(id)["title"];
      EXPECT_EQ(reply["source_matched"], "drop");
      EXPECT_EQ(seen.first > seen.second, wide)
          << shop_.product(id)["title"] << " saw " << seen.first << "x" << seen.second;
    }
  }
  const long long older = shop_.add_product("Harbour Blue | Poster", {"wall art", "src:dusk"});
  const size_t calls_before = llm_->calls().size();
  auto [status, reply, seen] = regenerate(older);
  EXPECT_EQ(status, 409) << reply.dump();
  const std::string error = reply.value("error", "");
  EXPECT_EQ(error.rfind("More than one archived image could be this product's artwork (dusk.jpg, dusk__", 0), 0u)
      << error;
  EXPECT_TRUE(error.ends_with(") and nothing on the product names one - no copy was written from a guess")) << error;
  EXPECT_EQ(llm_->calls().size(), calls_before) << "no model call for a product whose artwork is unknown";
  web::set_credential_store(nullptr);
}

// ---------------------------------------------------------------------------------------------
// A full data volume. The data folder lies on a small tmpfs of its own, which the test fills to
// the last byte at a vendor call and frees again once the control panel shows the wait.

// Where the volume fills: as Gelato receives the drop's first product create (the drop waits
// to keep the product in its journal), or as the store receives the drop's collection (the
// pending sync waits to keep it in pending_sync.json); and whether the worker goes on by itself
// once the volume is freed, or is killed (-9) while it waits and started again on the full volume.
struct DiskFullCase {
  std::string fills_at;  // "product", "collection"
  bool restart;
};
void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.fills_at << (c.restart ? ", restart" : ", in place"); }

// Writes one file until its volume takes not a byte more.
void fill_to_last_byte(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  const std::string block(1 << 20, 'x');
  for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{1}})
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

class E2eDropDiskFull : public E2eDrop, public ::testing::WithParamInterface<DiskFullCase> {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", data_.path().c_str(), "tmpfs", 0, "size=32m") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                   << ") - the full-disk drop is not tried";
    }
    mounted_ = true;
    E2eDrop::SetUp();
  }
  void TearDown() override {
    E2eDrop::TearDown();
    if (mounted_) ::umount2(data_.path().c_str(), MNT_DETACH);
  }

  void fill_volume() {
    ASSERT_NO_FATAL_FAILURE(fill_to_last_byte(data_ / ".filler"));
    filled_ = true;
  }
  void free_volume() { fs::remove(data_ / ".filler"); }

  // Every request each vendor has had so far.
  // Every request that asks a vendor to make, change or post something ("gelato POST /v4/products:..."), a
  // Shopify mutation with its name; a look-up makes nothing (the worker's start-up credential check or a
  // title fetch may come at any time).
  std::vector<std::string> vendor_writes() {
    std::vector<std::string> writes;
    const auto add = [&](const char* vendor, const std::vector<testkit::Recorded>& requests) {
      for (const auto& r : requests) {
        if (r.method == "GET" || r.method == "HEAD") continue;
        std::string what = std::string(vendor) + " " + r.method + " " + r.path;
        if (r.path.ends_with("graphql.json")) {
          // Shopify's reads are POSTs too: only a mutation changes the store.
          const json body = r.json();
          const std::string doc = body.is_object() ? body.value("query", std::string()) : std::string();
          const auto first = doc.find_first_not_of(" \t\r\n");
          if (first == std::string::npos || doc.compare(first, 8, "mutation") != 0) continue;
          what += " " + doc.substr(first, doc.find_first_of("({", first) - first);
        }
        writes.push_back(what);
      }
    };
    add("gelato", gelato_.vendor().requests());
    add("printful", printful_.vendor().requests());
    add("printify", printify_.vendor().requests());
    add("shopify", shop_.vendor().requests());
    add("storage", b2_.vendor().requests());
    add("discord", discord_.requests());
    return writes;
  }

  // What the control panel shows: what the worker waits for, and the artwork's queue row.
  struct PanelView {
    json disk_wait, row;
  };
  PanelView panel(testkit::WebProcess& web) const {
    PanelView v;
    auto stats = web.client()->Get("/api/worker/stats");
    if (stats && stats->status == 200)
      v.disk_wait = json::parse(stats->body, nullptr, false).value("disk_wait", json());
    auto queue = web.client()->Get("/api/queue?detail=1");
    if (queue && queue->status == 200) {
      json q = json::parse(queue->body, nullptr, false);
      if (q.is_object() && q["stems"].is_array())
        for (const auto& e : q["stems"])
          if (e.value("stem", "") == "dusk") v.row = e;
    }
    return v;
  }
  // The panel says that the worker waits for disk space on a full disk, and while the drop still
  // runs, that the drop does.
  bool panel_shows_the_wait(testkit::WebProcess& web, bool drop_runs) const {
    const auto v = panel(web);
    if (!v.disk_wait.is_object() || v.disk_wait.value("free_bytes", -1LL) != 0) return false;
    return !drop_runs || (v.disk_wait.value("drop", "") == "dusk" && v.row.is_object() &&
                          v.row.value("stage", "") == "waiting for disk space");
  }
  void expect_the_wait_shown(testkit::WebProcess& web, bool drop_runs) const {
    const auto v = panel(web);
    const json wait = v.disk_wait.is_object() ? v.disk_wait : json::object();
    EXPECT_GT(wait.value("needed_bytes", 0LL), 0) << v.disk_wait.dump();
    const std::string message = wait.value("message", "");
    const std::string who = drop_runs ? "the drop of dusk" : "the worker";
    EXPECT_EQ(
        message.rfind(
            "Waiting for disk space: the disk of the data folder is full (0 B free) and " + who + " needs about ", 0),
        0u)
        << message;
    EXPECT_NE(message.find(drop_runs ? " to save the drop's progress. It goes on by itself once space is freed; "
                                       "nothing is made twice."
                                     : " to save the pending Shopify sync queue. It goes on by itself once space is "
                                       "freed; nothing is made twice."),
              std::string::npos)
        << message;
    if (!drop_runs) return;
    EXPECT_EQ(v.row.is_object() ? v.row.value("state", "") : "", "processing") << v.row.dump();
    const json row_wait = v.row.is_object() ? v.row.value("disk_wait", json::object()) : json::object();
    EXPECT_EQ(row_wait.value("needed_bytes", 0LL), wait.value("needed_bytes", -1LL)) << v.row.dump();
  }
  // The heartbeat has been written at least `seconds` later than `since` (it beats every second).
  bool heartbeat_advanced(double since, int seconds) const {
    return stats().value("last_update", 0.0) >= since + seconds;
  }

  bool mounted_ = false;
  std::atomic<bool> filled_{false};
};

// The worker makes no vendor call while it cannot record what it did, and the panel shows the
// wait; freed, it goes on from what it kept: every product once, one print file per provider,
// one collection and one announcement.
TEST_P(E2eDropDiskFull, TheDropWaitsWhileFullAndGoesOnOnceFreed) {
  const auto [fills_at, restart] = GetParam();
  const bool in_drop = fills_at == "product";
  if (in_drop)
    gelato_.hold_next("POST", "/v1/stores/*", [this] { fill_volume(); });
  else
    shop_.hold_next("POST", shop_.admin("custom_collections.json"), [this] { fill_volume(); });
  drop_artwork();
  testkit::WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  auto worker = std::make_unique<ChildProcess>(std::vector<std::string>{"--worker"}, env());
  ASSERT_TRUE(eventually([&] { return filled_.load(); }, 180)) << worker->err();
  ASSERT_TRUE(eventually([&] { return panel_shows_the_wait(web, in_drop); }, 60))
      << panel(web).disk_wait.dump() << panel(web).row.dump() << worker->err();
  expect_the_wait_shown(web, in_drop);

  // Nothing is asked of any vendor while the worker waits.
  const auto asked = vendor_writes();
  const auto made = creates();
  const double now = stats().value("last_update", 0.0);
  ASSERT_TRUE(eventually([&] { return heartbeat_advanced(now, 3); }, 60)) << worker->err();
  EXPECT_EQ(vendor_writes(), asked);
  EXPECT_EQ(discord_posts(), 0u);
  if (in_drop) {
    EXPECT_EQ(made.size(), 1u);
    EXPECT_TRUE(printful_.files().empty() && printify_.uploads().empty());
    EXPECT_NE(worker->err().find("Waiting for disk space - the drop of dusk cannot save the drop's progress"),
              std::string::npos)
        << worker->err();
  } else {
    EXPECT_EQ(shop_.custom_collections().size(), 1u);
    EXPECT_NE(worker->err().find("Waiting for disk space - the worker cannot save the pending Shopify sync queue"),
              std::string::npos)
        << worker->err();
  }

  if (restart) {
    worker->signal(SIGKILL);
    ASSERT_TRUE(worker->wait(std::chrono::seconds(30)));
    const std::string started = stats().value("worker_started_at", "");
    worker = std::make_unique<ChildProcess>(std::vector<std::string>{"--worker"}, env());
    // The new worker waits as well, and says so, before it makes anything.
    ASSERT_TRUE(eventually(
        [&] { return stats().value("worker_started_at", "") != started && panel_shows_the_wait(web, false); }, 60))
        << worker->err();
    const double beat = stats().value("last_update", 0.0);
    ASSERT_TRUE(eventually([&] { return heartbeat_advanced(beat, 3); }, 60)) << worker->err();
    EXPECT_EQ(creates(), made);
    EXPECT_EQ(discord_posts(), 0u);
  }

  free_volume();
  ASSERT_TRUE(eventually([&] { return drop_finished() && stats().value("queue_depth", -1) == 0; }, 180))
      << worker->err();
  EXPECT_FALSE(panel(web).disk_wait.is_object()) << panel(web).disk_wait.dump();
  stop(*worker);
  EXPECT_NE(worker->err().find("Disk space is back - "), std::string::npos) << worker->err();
  if (restart && in_drop) {
    EXPECT_NE(worker->err().find("Interrupted drop of dusk.tif - finishing the work it had not done"),
              std::string::npos)
        << worker->err();
  }

  EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                   {"gelato:Harbour Blue | Framed Canvas", 1},
                                                   {"printful:Harbour Blue | Poster", 1},
                                                   {"printify:Harbour Blue | Classic Tee", 1}}));
  expect_print_files_registered_once();
  ASSERT_EQ(shop_.custom_collections().size(), 1u);
  EXPECT_EQ(collection()["collects"].size(), 4u);
  EXPECT_EQ(discord_posts(), 1u);
  // Each Gelato product has its one row in the catalogue, the one made as the disk filled too.
  std::multiset<std::string> logged, at_gelato;
  for (const auto& row : read_workbook_rows(data_ / kProductLogName))
    logged.insert(row.values.value("gelato_product_id", std::string()));
  for (const auto& g : gelato_.products()) at_gelato.insert(g.value("id", ""));
  EXPECT_EQ(logged, at_gelato);
  json outcome = of_stem(file_json(data_ / "drop_outcomes.json"), "dusk");
  EXPECT_EQ(outcome["result"], "complete") << outcome.dump();
  expect_artwork_archived();
  expect_no_wire_violations();
}

INSTANTIATE_TEST_SUITE_P(FillPoints, E2eDropDiskFull,
                         ::testing::Values(DiskFullCase{"product", false}, DiskFullCase{"product", true},
                                           DiskFullCase{"collection", false}, DiskFullCase{"collection", true}),
                         [](const auto& info) {
                           return info.param.fills_at + (info.param.restart ? "_restart" : "_in_place");
                         });

// The home and runtime folders (where libraries may put scratch files) lie on a volume full to
// the last byte, the data folder on one with room. Image work writes nothing there: a catalogue
// run and a worker drop make every product, and each Gelato product's catalogue row gets the
// artwork's picture, where mapped scratch files would end the process with SIGBUS at the first
// write (right after the first Gelato product, as its row picture is made).
class E2eScratchVolumeFull : public E2eDrop, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", home_.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                   << ") - the full home volume is not tried";
    }
    mounted_ = true;
    ASSERT_NO_FATAL_FAILURE(fill_to_last_byte(home_ / ".filler"));
    E2eDrop::SetUp();
  }
  void TearDown() override {
    E2eDrop::TearDown();
    if (mounted_) ::umount2(home_.path().c_str(), MNT_DETACH);
  }
  std::map<std::string, std::string> env_with_full_home() const {
    auto e = env();
    e["HOME"] = home_.path().string();
    e["XDG_RUNTIME_DIR"] = home_.path().string();
    return e;
  }

  testkit::TempDir home_;
  bool mounted_ = false;
};

TEST_P(E2eScratchVolumeFull, ImageWorkWritesNothingThereAndTheDropCompletes) {
  if (GetParam() == "catalogue") {
    const fs::path folder = data_ / "catalogue";
    fs::create_directories(folder);
    write_master(folder / "dusk.tif", 640, 480);
    testkit::make_image(folder / "dusk.jpg", 640, 480);
    auto run = testkit::run_tovrane({"--worker", "--catalog", folder.string()}, env_with_full_home(),
                                    std::chrono::seconds(300));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  } else {
    drop_artwork();
    ChildProcess worker({"--worker"}, env_with_full_home());
    eventually([&] { return !worker.running() || (drop_finished() && stats().value("queue_depth", -1) == 0); }, 180);
    ASSERT_TRUE(worker.running()) << "the worker ended with status " << worker.wait().value_or(-1) << "\n"
                                  << worker.err();
    ASSERT_TRUE(drop_finished() && stats().value("queue_depth", -1) == 0) << worker.err();
    stop(worker);
  }
  EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                   {"gelato:Harbour Blue | Framed Canvas", 1},
                                                   {"printful:Harbour Blue | Poster", 1},
                                                   {"printify:Harbour Blue | Classic Tee", 1}}));
  std::set<std::string> logged, at_gelato;
  for (const auto& row : read_workbook_rows(data_ / kProductLogName)) {
    const auto id = row.values.value("gelato_product_id", std::string());
    logged.insert(id);
    EXPECT_EQ(row.picture_png.rfind("\x89PNG\r\n\x1a\n", 0), 0u) << "the row of " << id << " has no picture";
  }
  for (const auto& g : gelato_.products()) at_gelato.insert(g.value("id", ""));
  EXPECT_EQ(logged, at_gelato);
}

INSTANTIATE_TEST_SUITE_P(Runs, E2eScratchVolumeFull, ::testing::Values("catalogue", "worker"),
                         [](const auto& info) { return info.param; });

// The volume keeps too little room above its reserve for the drop's print files: the drop waits
// before it archives anything, says so, and goes on once there is room.
TEST_F(E2eDrop, PrintFilesWaitForRoomAboveTheDiskReserve) {
  const fs::path probe = data_ / "volume_probe.txt";
  data_.write("volume_probe.txt", "1000 300000000");  // 1000 bytes free of 300 MB, 30 MB kept in reserve
  auto e = env();
  e["TOVRANE_DISK_PROBE_FILE"] = probe.string();
  e["TOVRANE_DISK_RESERVE_MB"] = "";
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(eventually([&] { return stats().contains("disk_wait"); }, 60)) << worker.err();
  const json wait = stats()["disk_wait"];
  EXPECT_EQ(wait.value("drop", ""), "dusk") << wait.dump();
  EXPECT_EQ(wait.value("free_bytes", 0LL), 1000) << wait.dump();
  EXPECT_EQ(wait.value("reserve_bytes", 0LL), 30000000) << wait.dump();
  // The print PNG of the gradient master (stored uncompressed) is bounded by its 640 x 480 RGB samples.
  EXPECT_GT(wait.value("needed_bytes", 0LL), 640 * 480 * 3) << wait.dump();
  EXPECT_EQ(wait.value("message", "").rfind("Waiting for disk space: the drop of dusk needs about ", 0), 0u)
      << wait.dump();
  EXPECT_NE(wait.value("message", "")
                .find(" for its print files, and the disk of the data folder has 1000 B free, 28.6 MB "
                      "of it kept in reserve. It goes on by itself once space is freed."),
            std::string::npos)
      << wait.dump();
  ASSERT_EQ(stats()["drops_running"].size(), 1u);
  EXPECT_EQ(stats()["drops_running"][0]["disk_wait"], wait);
  // Nothing archived or uploaded meanwhile: the files wait in processing/.
  EXPECT_EQ(names_in(data_ / "processing"), (std::vector<std::string>{"dusk.jpg", "dusk.tif"}));
  EXPECT_TRUE(b2_.uploads().empty());

  data_.write("volume_probe.txt", "300000000 300000000");
  ASSERT_TRUE(eventually([&] { return drop_finished() && stats().value("queue_depth", -1) == 0; }, 180))
      << worker.err();
  EXPECT_FALSE(stats().contains("disk_wait"));
  stop(worker);
  EXPECT_EQ(creates().size(), 4u);
  expect_artwork_archived();
}

// A flat artwork stored with LZW: 36 MB of samples in a file of a few hundred KB.
void write_flat_master(const fs::path& path, int w, int h, const char* compression) {
  static const bool ready = VIPS_INIT("tovrane-test") == 0;
  (void)ready;
  (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + std::vector<double>{40, 90, 150})
      .cast(VIPS_FORMAT_UCHAR)
      .tiffsave(path.c_str(), vips::VImage::option()->set("compression", compression));
}

// One artwork waits for room above the disk reserve while the worker goes on: a later artwork that
// fits is made (a flat master needs far less than its raw samples) and an earlier drop's provider
// retry runs. Once the volume turns out too small for it ever to fit, the waiting artwork fails
// with that reason and what to do, held for the artist's Retry, its files back in incoming/.
TEST_F(E2eDrop, AnArtworkWaitingForRoomHoldsUpNothingAndOneThatCanNeverFitFailsPlainly) {
  const fs::path probe = data_ / "volume_probe.txt";
  data_.write("volume_probe.txt", "20000000 1000000000");  // 20 MB free of 1 GB; 8 MB kept in reserve
  auto e = env();
  e["TOVRANE_DISK_PROBE_FILE"] = probe.string();
  e["TOVRANE_DISK_RESERVE_MB"] = "8";
  printify_.fail_next("POST", "/v1/shops/*",
                      std::vector<Reply>(400, Reply::json({{"error", "Internal Server Error"}}, 500)));
  drop_artwork();
  ChildProcess worker({"--worker"}, e);
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return has_stem(file_json(data_ / "failed_drops.json"), "dusk"); })) << worker.err();

  // atlas: 18 MB of flat samples stored plain, so its print PNG may take as much: more than the
  // 11.6 MB above the reserve now, less than the volume could give. meadow: 36 MB of flat samples
  // in a small LZW file.
  write_flat_master(data_ / "atlas.tif", 3000, 2000, "none");
  testkit::make_image(data_ / "atlas.jpg", 600, 400);
  write_flat_master(data_ / "meadow.tif", 4000, 3000, "lzw");
  testkit::make_image(data_ / "meadow.jpg", 800, 600);
  for (const char* name : {"atlas.jpg", "atlas.tif", "meadow.jpg", "meadow.tif"})
    fs::rename(data_ / name, data_ / "incoming" / name);

  ASSERT_TRUE(worker.wait_for_output("[pipeline] meadow.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  const json wait = stats().value("disk_wait", json::object());
  EXPECT_EQ(wait.value("drop", ""), "atlas") << stats().dump();
  EXPECT_EQ(wait.value("message", "").rfind("Waiting for disk space: the drop of atlas needs about ", 0), 0u)
      << wait.dump();
  EXPECT_EQ(names_in(data_ / "processing"), (std::vector<std::string>{"atlas.jpg", "atlas.tif"}));

  // The earlier drop's retry (and meadow's own, Printify refused it too) runs while atlas still waits.
  printify_.stop_failing();
  press_retry({"dusk", "meadow"});
  ASSERT_TRUE(eventually(
      [&] {
        const json failed = file_json(data_ / "failed_drops.json");
        return !has_stem(failed, "dusk") && !has_stem(failed, "meadow");
      },
      240))
      << worker.err();
  EXPECT_EQ(stats().value("disk_wait", json::object()).value("drop", ""), "atlas") << stats().dump();
  EXPECT_EQ(creates()["printify:Harbour Blue | Classic Tee"], 1);

  // The volume is 30 MB in all: 8 MB in reserve and 18 MB of atlas itself leave too little, whatever is freed.
  data_.write("volume_probe.txt", "20000000 30000000");
  ASSERT_TRUE(eventually([&] { return has_stem(file_json(data_ / "failed_drops.json"), "atlas"); }, 60))
      << worker.err();
  const json failed = of_stem(file_json(data_ / "failed_drops.json"), "atlas");
  EXPECT_EQ(failed.value("held", false), true) << failed.dump();
  const std::string reason = failed.value("reason", "");
  EXPECT_EQ(reason.rfind("atlas.tif can never fit on the data folder's disk: its print files need about ", 0), 0u)
      << reason;
  EXPECT_NE(reason.find(" and the disk holds 28.6 MB, 8.0 MB of it kept in reserve. Move the data folder to a larger "
                        "disk, lower the disk reserve (TOVRANE_DISK_RESERVE_MB) or drop a smaller export, then try it "
                        "again."),
            std::string::npos)
      << reason;
  ASSERT_TRUE(eventually([&] { return !stats().contains("disk_wait"); }, 30)) << stats().dump();
  EXPECT_EQ(names_in(data_ / "incoming"), (std::vector<std::string>{"atlas.jpg", "atlas.tif"}));
  EXPECT_TRUE(names_in(data_ / "processing").empty());
  stop(worker);
  // dusk's four products and meadow's four, each made once; none for atlas.
  EXPECT_EQ(creates().size(), 8u) << json(creates()).dump();
  for (const auto& [key, n] : creates()) EXPECT_EQ(n, 1) << key;
}

// A drop run again from its kept copy while another drop (of a process still alive) has reserved
// that copy's title meanwhile takes the next free form of it, not the other drop's title; the
// copy is still not written again.
TEST_F(E2eDrop, AKeptTitleReservedByAnotherDropMeanwhileGivesWay) {
  fail_every_create(Reply::json({{"message", "Invalid product data"}}, 400));
  drop_artwork();
  ChildProcess worker({"--worker"}, env());
  ASSERT_TRUE(
      worker.wait_for_output("dusk put back into incoming/ - every provider refused it", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  worker.signal(SIGSTOP);
  json reservations = file_json(data_ / "title_reservations.json");
  if (!reservations.is_array()) reservations = json::array();
  reservations.push_back({{"title", kTitle},
                          {"drop", "another-drop"},
                          {"pid", static_cast<long long>(::getpid())},
                          {"pid_start", ""},
                          {"at", 1.0},
                          {"used", false}});
  data_.write("title_reservations.json", reservations.dump());
  stop_failing_creates();
  worker.signal(SIGCONT);
  press_retry();
  ASSERT_TRUE(worker.wait_for_output("[pipeline] dusk.tif complete in", std::chrono::seconds(300)))
      << worker.out() << worker.err();
  ASSERT_TRUE(eventually([&] { return pending().is_array() && pending().empty(); })) << worker.err();
  stop(worker);
  EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue II | Fine Art Poster", 1},
                                                   {"gelato:Harbour Blue II | Framed Canvas", 1},
                                                   {"printful:Harbour Blue II | Poster", 1},
                                                   {"printify:Harbour Blue II | Classic Tee", 1}}));
  EXPECT_EQ(llm_->call_count(), 2u) << "the kept copy was used";
}

// ---------------------------------------------------------------------------------------------
// The hosted role: the web process with its account store starts each account's worker itself,
// with the account's settings from PostgreSQL and its snapshot, and the account works through
// the routes as the artist's browser does.

class E2eHosted : public E2eDrop {
 protected:
  // The title the model gives each account's artwork (its key names the account).
  static constexpr std::array<const char*, 5> kTitles = {"Harbour Blue", "Meadow Gold", "Quiet Dunes", "Night Ferry",
                                                         "Winter Pier"};

  void SetUp() override {
    db_ = shared::env_or("TOVRANE_TEST_DATABASE_URL");
    if (db_.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role tests";
    E2eDrop::SetUp();
    llm_->vendor().on("POST", "/v1/messages", [this](const Recorded& rec) {
      const bool vision = rec.json()["messages"][0]["content"].is_array();
      json copy = kCopy;
      const auto key = rec.header("x-api-key");
      const auto n = key.substr(key.rfind('-') + 1);
      if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0])))
        copy["display_title"] = kTitles.at(std::stoul(n));
      return llm_->text_reply((vision ? kAnalysis : copy).dump());
    });
  }
  void TearDown() override {
    web_.reset();  // its workers end with it
    if (!db_.empty() && !suffix_.empty()) {
      pqxx::connection c(db_);
      pqxx::work tx(c);
      tx.exec_params("DELETE FROM user_configs WHERE account_key LIKE $1", "%" + suffix_);
      tx.commit();
    }
    if (!db_.empty()) E2eDrop::TearDown();
  }

  void start_web(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {{"DATABASE_URL", db_},
                                            {"TOVRANE_HTTP_REDIRECTS", shared::http::redirects_env_value()}};
    for (const auto& [k, v] : extra) e[k] = v;
    web_ = std::make_unique<testkit::WebProcess>(e);
    ASSERT_TRUE(web_->started()) << web_->process().err();
  }

  // The account of the n-th artist (its model key ends in n).
  std::string account(int n) const { return std::string(kTitles.at(n)).substr(0, 4) + "-" + suffix_ + "@example.com"; }
  static json settings(int n) {
    return {{"SHOPIFY_STORE", FakeShopifyStore::kShop},
            {"SHOPIFY_ACCESS_TOKEN", "shpat_test"},
            {"GELATO_API_KEY", "gelato-key"},
            {"GELATO_STORE_ID", "store-1"},
            {"B2_KEY_ID", "b2-key-id"},
            {"B2_APP_KEY", "b2-app-key"},
            {"B2_BUCKET_NAME", "art-bucket"},
            {"ANTHROPIC_API_KEY", "anthropic-key-" + std::to_string(n)},
            {"POLL_INTERVAL", "1"},
            {"INCOMING_SETTLE_SECONDS", "0"}};
  }
  static json gelato_templates(bool enabled) {
    return json::array({{{"name", "Fine Art Poster"}, {"gelato_id", "tpl-poster"}, {"enabled", enabled}},
                        {{"name", "Framed Canvas"}, {"gelato_id", "tpl-canvas"}, {"enabled", enabled}}});
  }

  // The account's browser: its session cookie and the page's CSRF token.
  static httplib::Headers as(const std::string& account) {
    web::Router signer;
    signer.set_session_settings({testkit::WebProcess::kSessionKey});
    const json session = {{"_authed", true}, {"_login_type", "user"}, {"user_id", account}, {"user_email", account}};
    return {{"Cookie", "session=" + signer.encode_session(session)}, {"X-CSRF-Token", testkit::WebProcess::kCsrfToken}};
  }
  json post(const std::string& account, const std::string& path, const json& body) const {
    auto r = web_->client()->Post(path, as(account), body.dump(), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  json get(const std::string& account, const std::string& path) const {
    auto r = web_->client()->Get(path, as(account));
    EXPECT_TRUE(r && r->status == 200) << path << " " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json::object();
  }
  // The artist uploads dusk.tif and dusk.jpg from her browser.
  void upload(const std::string& account) const {
    const testkit::TempDir files;
    write_master(files / "dusk.tif", 640, 480);
    testkit::make_image(files / "dusk.jpg", 640, 480);
    httplib::MultipartFormDataItems items = {{"files", slurp(files / "dusk.tif"), "dusk.tif", "image/tiff"},
                                             {"files", slurp(files / "dusk.jpg"), "dusk.jpg", "image/jpeg"}};
    auto r = web_->client()->Post("/api/upload", as(account), items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(json::parse(r->body)["saved"].size(), 2u) << r->body;
  }
  // The account's worker folder in the web process's data directory.
  fs::path state_dir(const std::string& account) const {
    return web_->data_dir().path() / "users" / web::AccountScope{account}.fingerprint();
  }
  json outcome(const std::string& account) const {
    return of_stem(file_json(state_dir(account) / "drop_outcomes.json"), "dusk");
  }
  json failed_drop(const std::string& account) const {
    return of_stem(file_json(state_dir(account) / "failed_drops.json"), "dusk");
  }
  // The drop's record has left the account's sync queue (its listings are complete).
  bool synced(const std::string& account) const {
    const json q = file_json(state_dir(account) / "pending_sync.json");
    return q.is_array() && q.empty();
  }
  std::string worker_log(const std::string& account) const { return slurp(state_dir(account) / "worker.log"); }
  // Drop workers the web process runs now.
  int workers_running() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const auto name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const auto stat = slurp(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
      if (parent != web_->process().pid() || state == 'Z') continue;
      if (command_line_of(e.path()).find(std::string("--worker\0", 9)) != std::string::npos) ++n;
    }
    return n;
  }

  std::string db_, suffix_ = testkit::unique_suffix();
  std::unique_ptr<testkit::WebProcess> web_;
};

// The artist saves her settings, starts her worker, and only then saves her templates and a
// voice rule: the worker's next drop makes the templates' products and its copy request holds
// the rule.
TEST_F(E2eHosted, TemplatesAndVoiceRulesSavedAfterTheWorkerStartedReachItsNextDrop) {
  ASSERT_NO_FATAL_FAILURE(start_web());
  const auto ana = account(0);
  EXPECT_EQ(post(ana, "/api/config/save", settings(0))["configured"], true);
  EXPECT_EQ(post(ana, "/api/worker/start", json::object()), json({{"ok", true}}));
  // The worker runs on what it was started with: it has ticked once.
  ASSERT_TRUE(eventually([&] { return file_json(state_dir(ana) / "worker_stats.json").contains("last_tick"); }, 120))
      << worker_log(ana);

  EXPECT_EQ(post(ana, "/api/templates/save", gelato_templates(true))["active"], 2);
  const std::string rule = "Name the harbour's evening tide in every description.";
  EXPECT_EQ(post(ana, "/api/voice/save-rules", {{"rules", {{"copy_voice_rules", {rule}}}}})["updated"],
            json::array({"copy_voice_rules"}));
  ASSERT_NO_FATAL_FAILURE(upload(ana));

  ASSERT_TRUE(eventually([&] { return outcome(ana).value("result", "") == "complete" && synced(ana); }, 300))
      << outcome(ana).dump() << worker_log(ana);
  EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                   {"gelato:Harbour Blue | Framed Canvas", 1}}));
  size_t with_rule = 0, copy_calls = 0;
  for (const auto& r : llm_->calls()) {
    if (r.json()["messages"][0]["content"].is_array()) continue;  // the vision pass
    ++copy_calls;
    with_rule += r.body.find(rule) != std::string::npos;
  }
  EXPECT_GE(copy_calls, 1u);
  EXPECT_EQ(with_rule, copy_calls) << "every copy request holds the rule saved after the start";
  expect_no_wire_violations();
}

// A drop that made nothing because no template was enabled waits, unarchived, for the artist:
// the queue names why and what to do, and once she has enabled her templates her Retry runs it.
TEST_F(E2eHosted, ADropWithoutAnEnabledTemplateWaitsForTheArtistsRetry) {
  ASSERT_NO_FATAL_FAILURE(start_web());
  const auto ana = account(0);
  EXPECT_EQ(post(ana, "/api/config/save", settings(0))["configured"], true);
  post(ana, "/api/templates/save", gelato_templates(false));
  ASSERT_NO_FATAL_FAILURE(upload(ana));  // starts her worker

  ASSERT_TRUE(eventually([&] { return failed_drop(ana).value("held", false); }, 300)) << worker_log(ana);
  EXPECT_EQ(failed_drop(ana)["reason"],
            "No product was made - no print provider has an enabled template. Enable a template, then press Retry.");
  EXPECT_TRUE(creates().empty());
  // The artwork is back in her queue, not in the archive.
  const json queue = get(ana, "/api/queue?detail=1");
  json row = json::object();
  for (const auto& e : queue.value("stems", json::array()))
    if (e.value("stem", "") == "dusk") row = e;
  ASSERT_FALSE(row.empty()) << queue.dump();
  EXPECT_EQ(row.value("state", ""), "failed") << row.dump();
  EXPECT_EQ(row.value("held", false), true) << row.dump();
  EXPECT_EQ(row["files"], json::array({"dusk.jpg", "dusk.tif"})) << row.dump();

  EXPECT_EQ(post(ana, "/api/templates/save", gelato_templates(true))["active"], 2);
  EXPECT_EQ(post(ana, "/api/queue/retry", {{"drop", row.value("drop", "")}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return outcome(ana).value("result", "") == "complete" && synced(ana); }, 300))
      << outcome(ana).dump() << worker_log(ana);
  EXPECT_EQ(creates(), (std::map<std::string, int>{{"gelato:Harbour Blue | Fine Art Poster", 1},
                                                   {"gelato:Harbour Blue | Framed Canvas", 1}}));
  EXPECT_TRUE(failed_drop(ana).empty());
}

// Five artists upload at once with two places for workers: never more than two workers run,
// the others' artwork is shown waiting for a free worker, and every drop completes.
TEST_F(E2eHosted, AtMostTheBoundOfWorkersRunAndEveryAccountsDropCompletes) {
  ASSERT_NO_FATAL_FAILURE(start_web({{"TOVRANE_MAX_ACCOUNT_WORKERS", "2"}, {"TOVRANE_WORKER_IDLE_SECONDS", "2"}}));
  std::vector<std::string> accounts;
  for (int n = 0; n < 5; ++n) {
    accounts.push_back(account(n));
    EXPECT_EQ(post(accounts.back(), "/api/config/save", settings(n))["configured"], true);
    EXPECT_EQ(post(accounts.back(), "/api/templates/save", gelato_templates(true))["active"], 2);
  }
  // How many workers run, sampled until the end of the test.
  struct Sampler {
    std::atomic<bool> on{true};
    std::atomic<int> most{0};
    std::thread thread;
    ~Sampler() { stop(); }
    void stop() {
      on = false;
      if (thread.joinable()) thread.join();
    }
  } sampler;
  sampler.thread = std::thread([&] {
    while (sampler.on) {
      sampler.most = std::max(sampler.most.load(), workers_running());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (const auto& a : accounts) ASSERT_NO_FATAL_FAILURE(upload(a));
  // The last artist waits her turn, and her page says so.
  const auto status = get(accounts[4], "/api/worker/status");
  EXPECT_EQ(status.value("queued", false), true) << status.dump();
  const json queue = get(accounts[4], "/api/queue?detail=1");
  json row = json::object();
  for (const auto& e : queue.value("stems", json::array()))
    if (e.value("stem", "") == "dusk") row = e;
  EXPECT_EQ(row.value("waiting_for_worker", false), true) << queue.dump();

  const bool all_complete = eventually(
      [&] {
        return std::all_of(accounts.begin(), accounts.end(), [&](const std::string& a) {
          return outcome(a).value("result", "") == "complete" && synced(a);
        });
      },
      900);
  sampler.stop();
  std::string outcomes;
  for (const auto& a : accounts) outcomes += outcome(a).dump() + "\n";
  ASSERT_TRUE(all_complete) << outcomes << web_->process().err();
  EXPECT_EQ(sampler.most.load(), 2) << "never more than the bound at once";
  std::map<std::string, int> expected;
  for (const char* title : kTitles) {
    expected[std::string("gelato:") + title + " | Fine Art Poster"] = 1;
    expected[std::string("gelato:") + title + " | Framed Canvas"] = 1;
  }
  EXPECT_EQ(creates(), expected);
  expect_no_wire_violations();
}

}  // namespace
}  // namespace tovrane::worker
