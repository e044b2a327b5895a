// The hosted role under abuse, on the real program with PostgreSQL and two signed-in
// accounts (Ana and Ben) beside an anonymous visitor: store ownership from creation,
// look-alike slugs, the customiser's cross-site guard, bounded imports, page-view floods,
// Stripe lookups of the public pages, return addresses, passkey challenges, vendor refresh
// limits, quantities, missing fields and logout.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fakes/fake_stripe.h"
#include "kit/temp_dir.h"
#include "kit/web_process.h"
#include "shared/clock.h"
#include "shared/db.h"
#include "shared/magic_auth.h"
#include "shared/tovrane_utils.h"
#include "storefront/storefront_checkout.h"
#include "storefront/stripe_lookup_cache.h"
#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane::web {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::FakeStripe;
using testkit::WebProcess;

constexpr const char* kFounder = "founder-key-for-tests";
// Request threads of the web process: half of them may read streamed bodies (uploads), and one
// account an eighth of those, 16; past that its next upload is answered 503 "Server busy".
constexpr int kHttpThreads = 256;
// Uploads one account sends together here: within its share, with room for the slot of its
// request answered just before (given back a moment after the answer has gone out). More
// would be refused or not as the uploads happen to overlap.
constexpr int kSentTogether = 12;
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

json body_of(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

// A crowd of `addresses` clients (prefix + "a.b") asking `per_address` times each, from eight
// connections at once; the number of requests not answered 200.
using Ask = std::function<httplib::Result(httplib::Client&, const std::string& ip)>;
int crowd_asks(const WebProcess& web, int addresses, const std::string& prefix, int per_address, const Ask& ask) {
  std::vector<std::thread> crowd;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t) {
    crowd.emplace_back([&, t] {
      auto c = web.client();
      c->set_keep_alive(true);
      for (int a = t; a < addresses; a += 8) {
        const std::string ip = prefix + std::to_string(a / 250) + "." + std::to_string(a % 250);
        for (int i = 0; i < per_address; ++i) {
          auto r = ask(*c, ip);
          if (!r || r->status != 200) ++refused;
        }
      }
    });
  }
  for (auto& t : crowd) t.join();
  return refused.load();
}

class HostedAbuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = shared::env_or("TOVRANE_TEST_DATABASE_URL");
    if (db_.empty()) return;
    stripe_ = new FakeStripe();
    web_ = new WebProcess(env());
    auto suffix = std::to_string(::getpid()) + "-" + std::to_string(static_cast<long long>(shared::epoch_now()));
    ana_ = "ana-" + suffix + "@example.com";
    ben_ = "ben-" + suffix + "@example.com";
  }
  static void TearDownTestSuite() {
    delete web_;
    delete stripe_;
    web_ = nullptr;
    stripe_ = nullptr;
  }
  static std::map<std::string, std::string> env() {
    return {{"DATABASE_URL", db_},
            {"STRIPE_SECRET_KEY", FakeStripe::kSecretKey},
            {"STRIPE_PUBLISHABLE_KEY", "pk_test_1"},
            {"STRIPE_CONNECT_ENABLED", "true"},
            {"TOVRANE_BASE_URL", "https://shops.example"},
            {"TRUST_CF_CONNECTING_IP", "1"},
            // Every request comes through the operator's proxy on this machine, as in a hosted
            // deployment: the visitors are told apart by their CF-Connecting-IP, so the
            // connection layer's per-address bounds do not fall on the proxy.
            {"TRUSTED_PROXY_ADDRESSES", "127.0.0.1"},
            {"FOUNDER_KEY", kFounder},
            {"TOVRANE_IMPORT_QUOTA_BYTES", std::to_string(3 << 20)},
            {"TOVRANE_IMPORT_QUOTA_SESSIONS", "2"},
            // The operator's upload limits: 1 MB a file, 2 MB of waiting artwork an account.
            {"UPLOAD_MAX_MB", "1"},
            {"TOVRANE_UPLOAD_QUOTA_MB", "2"},
            // Each shop: 20 products and 1 MB of products.json.
            {"TOVRANE_SHOP_MAX_PRODUCTS", "20"},
            {"TOVRANE_SHOP_CATALOG_MB", "1"},
            {"TOVRANE_HTTP_MAX_THREADS", std::to_string(kHttpThreads)},
            {"TOVRANE_HTTP_REDIRECTS", "api.stripe.com=" + stripe_->vendor().base_url()}};
  }
  void SetUp() override {
    if (db_.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role tests";
    ASSERT_TRUE(web_ && web_->started());
  }

  // A signed-in account's cookie (the operator's when the account is empty).
  static std::string cookie(const std::string& account) {
    Router signer;
    signer.set_session_settings({WebProcess::kSessionKey});
    json data = {{"_authed", true}};
    if (!account.empty()) data.update({{"_login_type", "user"}, {"user_id", account}, {"user_email", account}});
    return "session=" + signer.encode_session(data);
  }
  static httplib::Headers as(const std::string& account, const std::string& ip = "10.0.0.1") {
    return {{"Cookie", cookie(account)}, {"X-CSRF-Token", WebProcess::kCsrfToken}, {"CF-Connecting-IP", ip}};
  }
  static httplib::Result post(const std::string& path, const json& body, httplib::Headers h) {
    return web_->client()->Post(path, h, body.dump(), "application/json");
  }
  // The account's store-admin cookie after the owner sign-in route, or "" when refused.
  static httplib::Result open_store(const std::string& account, const std::string& slug, json extra = json::object()) {
    extra["shop_slug"] = slug;
    return post("/api/storefront/admin-session", extra, as(account));
  }
  static fs::path shop_dir(const std::string& slug) {
    return web_->data_dir().path() / "quorvintal_data" / "storefront" / slug;
  }
  static void make_shop(const std::string& slug, const std::string& products = "[]") {
    shared::write_text_atomic(shop_dir(slug) / "config.json", R"({"shop_name":"Luna","shop_slug":")" + slug + "\"}");
    shared::write_text_atomic(shop_dir(slug) / "products.json", products);
  }
  // Files and folders under every import area of the data directory.
  static std::vector<fs::path> import_entries() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(web_->data_dir().path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory() && it->path().filename() == "imports")
        for (const auto& e : fs::recursive_directory_iterator(it->path()))
          if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  // The folders of every import area (imports/users/<account>/<session>): one per import
  // session and per upload being read. What is inside them is not looked at: an open session's
  // files are rewritten (by way of a temporary file) while its downloads run.
  static std::set<fs::path> import_folders() {
    std::set<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(web_->data_dir().path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory() || it->path().filename() != "imports") continue;
      for (auto e = fs::recursive_directory_iterator(it->path()); e != fs::recursive_directory_iterator(); ++e) {
        if (e->is_directory() && e.depth() <= 2) out.insert(e->path());
        if (e.depth() >= 2) e.disable_recursion_pending();
      }
    }
    return out;
  }

  static inline std::string db_, ana_, ben_;
  static inline FakeStripe* stripe_ = nullptr;
  static inline WebProcess* web_ = nullptr;
};

TEST_F(HostedAbuse, StoresHaveAnOwnerFromTheirCreation) {
  // A store older than ownership: no account may take it by asking for its slug.
  make_shop("old-gallery");
  auto r = open_store(ana_, "old-gallery");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_FALSE(fs::exists(shop_dir("old-gallery") / "owner.json"));

  // One the operator makes with the admin key is the operator's from the start.
  auto made = web_->client()->Get("/store/operator-shop/admin", {{"X-Founder-Key", kFounder}});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(open_store(ana_, "operator-shop")->status, 403);

  // The operator hands the old store to Ana; then only she may open it.
  r = open_store("", "old-gallery", {{"owner_account", ana_}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(open_store(ana_, "old-gallery")->status, 200);
  EXPECT_EQ(open_store(ben_, "old-gallery")->status, 403);
  EXPECT_EQ(open_store(ben_, "old-gallery", {{"owner_account", ben_}})->status, 403);
  // A new store goes to the account that creates it.
  EXPECT_EQ(open_store(ben_, "ben-prints")->status, 200);
  EXPECT_EQ(open_store(ana_, "ben-prints")->status, 403);
}

TEST_F(HostedAbuse, LookAlikeSlugsAreRefusedOrNameTheSameStore) {
  ASSERT_EQ(open_store(ana_, "alpha-shop")->status, 200);
  // A Cyrillic "а" in place of the Latin one.
  auto r = open_store(ben_, "\xD0\xB0lpha-shop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(body_of(r).value("error", ""), "Shop slug must use only the letters a-z, digits and hyphens");
  EXPECT_FALSE(fs::exists(shop_dir("\xD0\xB0lpha-shop")));
  // Full-width letters fold to the plain store, which is Ana's.
  r = open_store(ben_, "\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x90\xEF\xBD\x88\xEF\xBD\x81-shop");
  EXPECT_EQ(r->status, 403) << r->body;
  EXPECT_EQ(web_->client()->Get("/store/%EF%BD%81lpha-shop/about")->status, 200);
}

TEST_F(HostedAbuse, CustomiserWritesNeedTheCsrfToken) {
  auto r = open_store(ana_, "ana-tags");
  ASSERT_EQ(r->status, 200);
  auto store_cookie = testkit::cookie_pair(testkit::set_cookie_header(r, "session"));
  ASSERT_FALSE(store_cookie.empty());
  // A foreign page posting plain text that reads as JSON, without the token.
  auto forged = web_->client()->Post("/store/ana-tags/admin/config",
                                     {{"Cookie", store_cookie}, {"Origin", "https://evil.example"}},
                                     R"({"tagline":"pwned"})", "text/plain; x=application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  auto no_token = web_->client()->Post("/store/ana-tags/admin/config", {{"Cookie", store_cookie}},
                                       R"({"tagline":"pwned"})", "application/json");
  EXPECT_EQ(no_token->status, 403);
  auto ok = web_->client()->Post("/store/ana-tags/admin/config",
                                 {{"Cookie", store_cookie}, {"X-CSRF-Token", WebProcess::kCsrfToken}},
                                 R"({"tagline":"Moons and tides"})", "application/json");
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto config = json::parse(shared::read_text_file(shop_dir("ana-tags") / "config.json").value_or("{}"));
  EXPECT_EQ(config.value("tagline", ""), "Moons and tides");
  // The customiser page carries the token its own requests send.
  auto page = web_->client()->Get("/store/ana-tags/admin", {{"Cookie", store_cookie}});
  EXPECT_NE(page->body.find(std::string("data-csrf=\"") + WebProcess::kCsrfToken + "\""), std::string::npos);
}

// Writes a ZIP of the members (deflated) and returns its bytes.
std::string zip_bytes(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  std::vector<std::string> keep;
  keep.reserve(members.size());
  for (const auto& [name, data] : members) {
    keep.push_back(data);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return shared::read_text_file(file).value_or("");
}

TEST_F(HostedAbuse, ImportsStayWithinTheAccountsQuota) {
  testkit::TempDir tmp;
  auto upload = [&](const std::string& route, const std::string& name, const std::string& content,
                    const std::string& account) {
    httplib::MultipartFormDataItems items = {{"file", content, name, "application/octet-stream"}};
    return web_->client()->Post(route, as(account), items);
  };
  // A bomb: 16 MB of zeros packed into a few kilobytes.
  auto bomb = zip_bytes(tmp / "bomb.zip", {{"a.png", kPng + std::string(16 << 20, '\0')}});
  ASSERT_LT(bomb.size(), 1u << 20);
  auto r = upload("/api/import/zip", "bomb.zip", bomb, ana_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_TRUE(import_entries().empty()) << import_entries().front();

  // A field larger than a cell may be.
  r = upload("/api/import/csv", "big.csv", "title,description\nMoon," + std::string(200 * 1024, 'y') + "\n", ana_);
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_TRUE(import_entries().empty());

  // (The byte budget shared by a CSV's images is shown by the importer's own tests: the
  // outbound guard lets no test address through from the real program.)
  r = upload("/api/import/csv", "many.csv", "title,image_url\nMoon,\n", ana_);
  ASSERT_EQ(r->status, 200) << r->body;

  // Two open sessions are all an account may keep; a refused one leaves nothing.
  r = upload("/api/import/csv", "small.csv", "title\nSun\n", ana_);
  EXPECT_EQ(r->status, 200) << r->body;
  const auto before = import_folders();
  r = upload("/api/import/csv", "small.csv", "title\nSea\n", ana_);
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_NE(body_of(r).value("error", "").find("Too many open imports"), std::string::npos);
  EXPECT_EQ(import_folders(), before);
  // Ben's area is his own.
  r = upload("/api/import/csv", "small.csv", "title\nSky\n", ben_);
  EXPECT_EQ(r->status, 200) << r->body;
}

// Bytes and session folders of one account's part of the imports or incoming folder:
// <area>/users/<fingerprint>, where the account's import sessions and uploads live.
struct AreaUse {
  long long bytes = 0;
  int folders = 0;
};
AreaUse area_use(const fs::path& data, const std::string& area, const std::string& fingerprint) {
  AreaUse u;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& dir = it->path();
    if (!it->is_directory() || dir.filename() != fingerprint || dir.parent_path().filename() != "users" ||
        dir.parent_path().parent_path().filename() != area)
      continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_directory() && e.path().filename().string().rfind("_tmp_", 0) != 0) ++u.folders;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) u.bytes += static_cast<long long>(e.file_size());
  }
  return u;
}

// Random bytes do not compress: an archive of them is as large as what it unpacks to.
std::string noise(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

TEST_F(HostedAbuse, ImportsSentTogetherCannotPassTheQuotaTogether) {
  // Cara's area: 3 MB and two sessions. Each archive is 0.6 MB and unpacks to as much again.
  const std::string cara = "cara-" + ana_;
  testkit::TempDir tmp;
  std::vector<std::string> zips;
  for (unsigned i = 0; i < kSentTogether; ++i)
    zips.push_back(zip_bytes(tmp / ("z" + std::to_string(i) + ".zip"), {{"art.png", kPng + noise(600 << 10, i)}}));
  std::vector<int> statuses(zips.size(), 0);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < zips.size(); ++i)
    senders.emplace_back([&, i] {
      auto c = web_->client();
      c->set_read_timeout(60, 0);
      httplib::MultipartFormDataItems items = {{"file", zips[i], "art.zip", "application/zip"}};
      auto r = c->Post("/api/import/zip", as(cara, "10.9.0." + std::to_string(i)), items);
      statuses[i] = r ? r->status : -1;
    });
  for (auto& t : senders) t.join();
  const int accepted = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
  EXPECT_GE(accepted, 1);
  EXPECT_LE(accepted, 2);
  for (int st : statuses) EXPECT_TRUE(st == 200 || st == 413) << st;
  const auto use = area_use(web_->data_dir().path(), "imports", AccountScope{cara}.fingerprint());
  EXPECT_LE(use.bytes, 3 << 20);
  EXPECT_EQ(use.folders, accepted);
}

TEST_F(HostedAbuse, UploadsKeepToTheOperatorsLimits) {
  const std::string dan = "dan-" + ana_;
  // Dan's own setting cannot raise the operator's 1 MB a file.
  auto saved = post("/api/config/save", {{"UPLOAD_MAX_MB", "999999"}}, as(dan));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto upload = [&](const std::string& name, const std::string& content, const std::string& ip) {
    auto c = web_->client();
    c->set_read_timeout(60, 0);
    httplib::MultipartFormDataItems items = {{"files", content, name, "image/png"}};
    return c->Post("/api/upload", as(dan, ip), items);
  };
  auto big = upload("big.png", kPng + noise(1536 << 10, 7), "10.9.1.1");
  ASSERT_TRUE(big);
  EXPECT_EQ(body_of(big)["saved"], json::array()) << big->body;
  EXPECT_NE(big->body.find("maximum is 1 MB"), std::string::npos) << big->body;

  // Uploads of 0.3 MB sent together, more than 2 MB of them: at most 2 MB stay.
  std::vector<json> replies(kSentTogether);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < replies.size(); ++i)
    senders.emplace_back([&, i] {
      auto r = upload("art" + std::to_string(i) + ".png", kPng + noise(300 << 10, 100 + static_cast<unsigned>(i)),
                      "10.9.2." + std::to_string(i));
      replies[i] = body_of(r);
    });
  for (auto& t : senders) t.join();
  size_t kept = 0, full = 0;
  for (const auto& r : replies) {
    // Every sender has the upload route's own answer: what was saved and what was refused.
    ASSERT_TRUE(r.is_object() && r.contains("saved") && r["saved"].is_array() && r.contains("errors") &&
                r["errors"].is_array())
        << r.dump();
    kept += r["saved"].size();
    for (const auto& e : r["errors"])
      full += e.is_string() && e.get<std::string>().find("upload storage is full") != std::string::npos;
  }
  EXPECT_GE(kept, 1u);
  EXPECT_EQ(kept + full, replies.size());
  const auto use = area_use(web_->data_dir().path(), "incoming", AccountScope{dan}.fingerprint());
  EXPECT_LE(use.bytes, 2 << 20);
  EXPECT_GE(use.bytes, static_cast<long long>(kept) * (300 << 10));
}

TEST_F(HostedAbuse, RejectedArtworkCountsAgainstTheUploadQuota) {
  const std::string hal = "hal-" + ana_;
  // What the worker set aside for Hal: 1.5 MB of artwork it could not read.
  const auto rejected =
      web_->data_dir().path() / "archive" / "users" / AccountScope{hal}.fingerprint() / "rejected";
  shared::write_text_atomic(rejected / "moon.tif", noise(1536 << 10, 41));
  auto upload = [&](const std::string& name, std::size_t size) {
    httplib::MultipartFormDataItems items = {{"files", kPng + noise(size, 43), name, "image/png"}};
    return body_of(web_->client()->Post("/api/upload", as(hal, "10.9.4.1"), items));
  };
  // 0.6 MB more would pass the operator's 2 MB.
  auto refused = upload("tide.png", 600 << 10);
  EXPECT_EQ(refused["saved"], json::array()) << refused.dump();
  ASSERT_EQ(refused["errors"].size(), 1u) << refused.dump();
  EXPECT_NE(refused["errors"][0].get<std::string>().find("upload storage is full"), std::string::npos);

  // Hal sees what was rejected and deletes it; then there is room again.
  auto list = body_of(web_->client()->Get("/api/uploads/rejected", as(hal)));
  ASSERT_EQ(list["files"].size(), 1u) << list.dump();
  EXPECT_EQ(list["files"][0]["name"], "moon.tif");
  EXPECT_EQ(list["bytes"], 1536 << 10);
  // Ben's list is his own, and he cannot delete Hal's files.
  EXPECT_EQ(body_of(web_->client()->Get("/api/uploads/rejected", as(ben_)))["files"], json::array());
  auto foreign = post("/api/uploads/rejected/delete", {{"names", {"moon.tif"}}}, as(ben_));
  EXPECT_EQ(foreign->status, 404) << foreign->body;
  EXPECT_TRUE(fs::exists(rejected / "moon.tif"));
  auto outside = post("/api/uploads/rejected/delete", {{"names", {"../master/x.tif"}}}, as(hal));
  EXPECT_EQ(outside->status, 404) << outside->body;
  auto gone = post("/api/uploads/rejected/delete", {{"names", {"moon.tif"}}}, as(hal));
  ASSERT_EQ(gone->status, 200) << gone->body;
  EXPECT_EQ(body_of(gone)["removed"], json::array({"moon.tif"}));
  EXPECT_FALSE(fs::exists(rejected / "moon.tif"));
  auto saved = upload("tide.png", 600 << 10);
  EXPECT_EQ(saved["saved"], json::array({"tide.png"})) << saved.dump();
}

TEST_F(HostedAbuse, FinishedDropsNeverLockAnAccountOut) {
  const std::string ivy = "ivy-" + ana_, jo = "jo-" + ana_;
  // What an upload answers the signed-in account ("" the operator).
  auto upload_as = [](const std::string& account, const std::string& name, std::size_t bytes, const std::string& ip) {
    httplib::MultipartFormDataItems items = {{"files", kPng + noise(bytes, 47), name, "image/png"}};
    auto c = web_->client();
    c->set_read_timeout(60, 0);
    return body_of(c->Post("/api/upload", as(account, ip), items));
  };
  const auto data = web_->data_dir().path();
  const auto ivy_fp = AccountScope{ivy}.fingerprint(), jo_fp = AccountScope{jo}.fingerprint();
  // Ivy's finished drops: 3 MB of archived masters, more than the operator's 2 MB quota.
  shared::write_text_atomic(data / "archive" / "users" / ivy_fp / "master" / "tide.tif", noise(3 << 20, 51));
  auto saved = upload_as(ivy, "moon.png", 300 << 10, "10.9.5.1");
  EXPECT_EQ(saved["saved"], json::array({"moon.png"})) << saved.dump();

  // The operator's area is the shared folders, not every account's under users/: Jo's 3 MB
  // waiting in his incoming folder and his archive are his, not the operator's.
  shared::write_text_atomic(data / "incoming" / "users" / jo_fp / "sea.tif", noise(3 << 20, 52));
  shared::write_text_atomic(data / "batch_hold" / "users" / jo_fp / "sky.tif", noise(3 << 20, 53));
  shared::write_text_atomic(data / "archive" / "users" / jo_fp / "rejected" / "fog.tif", noise(3 << 20, 54));
  saved = upload_as("", "operator.png", 300 << 10, "10.9.5.2");
  EXPECT_EQ(saved["saved"], json::array({"operator.png"})) << saved.dump();
  // And Jo himself is full: what waits for his worker counts.
  auto refused = upload_as(jo, "wave.png", 300 << 10, "10.9.5.3");
  EXPECT_EQ(refused["saved"], json::array()) << refused.dump();

  // A failed drop waiting for its retry in Ivy's processing folder counts too; the refusal
  // names only what the artist can do.
  shared::write_text_atomic(data / "users" / ivy_fp / "processing" / "storm.tif", noise(1800 << 10, 55));
  refused = upload_as(ivy, "storm2.png", 300 << 10, "10.9.5.4");
  EXPECT_EQ(refused["saved"], json::array()) << refused.dump();
  ASSERT_EQ(refused["errors"].size(), 1u) << refused.dump();
  EXPECT_EQ(refused["errors"][0],
            "upload storage is full (2 MB for this account's files waiting for the worker and its rejected uploads); "
            "delete rejected uploads on the dashboard, or wait for the worker to take in the artwork that waits");
}

// The catalogue entry files of an account's incoming folder.
std::vector<fs::path> hand_off_files(const fs::path& data, const std::string& account, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "incoming" / "users" / AccountScope{account}.fingerprint(), ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

TEST_F(HostedAbuse, ImportHandOffFilesAreBoundedByTheUploadQuota) {
  // Kai imports 300 drafts with 2.5 KB descriptions, confirms, discards, and starts again: each
  // confirm leaves about 0.9 MB of catalogue entries in his incoming folder (2 MB quota).
  const std::string kai = "kai-" + ana_;
  std::string csv = "title,description,price\n";
  for (int i = 0; i < 300; ++i) csv += "Print " + std::to_string(i) + "," + std::string(2500, 'd') + ",24\n";
  auto cycle = [&](int round) {
    httplib::MultipartFormDataItems items = {{"file", csv, "catalogue.csv", "text/csv"}};
    auto up = web_->client()->Post("/api/import/csv", as(kai, "10.9.6." + std::to_string(round)), items);
    EXPECT_EQ(up->status, 200) << up->body;
    const auto id = body_of(up).value("session_id", "");
    auto confirmed = post("/api/import/confirm", {{"session_id", id}}, as(kai));
    return std::make_pair(id, std::move(confirmed));
  };
  for (int round = 1; round <= 2; ++round) {
    auto [id, confirmed] = cycle(round);
    ASSERT_EQ(confirmed->status, 200) << confirmed->body;
    EXPECT_EQ(body_of(confirmed)["confirmed"], 300);
    ASSERT_EQ(post("/api/import/discard", {{"session_id", id}}, as(kai))->status, 200);
  }
  const auto data = web_->data_dir().path();
  ASSERT_EQ(hand_off_files(data, kai, "catalog_").size(), 600u);

  // The third would pass the quota: refused whole, with what it needed and what is left.
  auto [id, refused] = cycle(3);
  EXPECT_EQ(refused->status, 413) << refused->body;
  const auto error = body_of(refused).value("error", "");
  EXPECT_EQ(error.rfind("Not enough upload storage for this import's hand-off files: ", 0), 0u) << error;
  EXPECT_NE(error.find("left of this account's 2 MB. Nothing was written."), std::string::npos) << error;
  EXPECT_EQ(hand_off_files(data, kai, "catalog_").size(), 600u);
  EXPECT_TRUE(hand_off_files(data, kai, "import_").empty());
  // The import is still there to confirm in part (ready once its downloads, none here, are over).
  json status;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    status = body_of(web_->client()->Get("/api/import/status?session_id=" + id, as(kai)));
    if (status.value("status", "") != "downloading" || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status.value("status", ""), "ready") << status.dump();
  auto preview = body_of(web_->client()->Get("/api/import/preview?per_page=10&session_id=" + id, as(kai)));
  json ten = json::array();
  for (const auto& p : preview["products"]) ten.push_back(p["id"]);
  ASSERT_EQ(ten.size(), 10u);
  auto part = post("/api/import/confirm", {{"session_id", id}, {"product_ids", ten}}, as(kai));
  EXPECT_EQ(part->status, 200) << part->body;
  EXPECT_EQ(hand_off_files(data, kai, "catalog_").size(), 610u);
}

TEST_F(HostedAbuse, ShopCataloguesHaveALimit) {
  const httplib::Headers founder = {{"X-Founder-Key", kFounder}, {"CF-Connecting-IP", "10.9.7.1"}};
  auto add = [&](const std::string& slug, const json& product) {
    return web_->client()->Post("/store/" + slug + "/admin/product", founder, product.dump(), "application/json");
  };
  auto products_of = [&](const std::string& slug) {
    return json::parse(shared::read_text_file(shop_dir(slug) / "products.json").value_or("[]"), nullptr, false);
  };
  // Twenty products a shop; the next is refused and nothing is written.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(add("cap-shop", {{"title", "Print " + std::to_string(i)}, {"price", 20}})->status, 200) << i;
  auto r = add("cap-shop", {{"title", "One more"}, {"price", 20}});
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_EQ(body_of(r).value("error", ""),
            "This shop holds 20 products; a shop may hold at most 20. Delete a product before adding another.");
  ASSERT_EQ(products_of("cap-shop").size(), 20u);
  const auto first = products_of("cap-shop")[0].value("id", "");
  ASSERT_EQ(web_->client()->Delete("/store/cap-shop/admin/product/" + first, founder)->status, 200);
  EXPECT_EQ(add("cap-shop", {{"title", "One more"}, {"price", 20}})->status, 200);

  // A megabyte of products.json: long descriptions fill it before twenty products do.
  int added = 0;
  for (; added < 20; ++added) {
    r = add("long-shop", {{"title", "Essay " + std::to_string(added)}, {"description", std::string(60000, 'w')}});
    if (r->status != 200) break;
  }
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_GE(added, 15);
  const auto full = body_of(r).value("error", "");
  EXPECT_NE(full.find("a shop's catalogue may take at most 1 MB. Shorten descriptions or delete products first."),
            std::string::npos)
      << full;
  const auto stored = products_of("long-shop");
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(added));
  EXPECT_LE(fs::file_size(shop_dir("long-shop") / "products.json"), 1u << 20);
  // Changes that grow the file are refused once it would pass the limit; one that shrinks it
  // always passes.
  std::size_t grown = 0;
  for (; grown < stored.size(); ++grown) {
    r = add("long-shop", {{"id", stored[grown].value("id", "")}, {"description", std::string(65000, 'w')}});
    if (r->status != 200) break;
  }
  EXPECT_LT(grown, stored.size());
  EXPECT_EQ(r->status, 413) << r->body;
  EXPECT_LE(fs::file_size(shop_dir("long-shop") / "products.json"), 1u << 20);
  EXPECT_EQ(add("long-shop", {{"id", stored[0].value("id", "")}, {"description", "Short."}})->status, 200);
}

TEST_F(HostedAbuse, PageSignOutEndsOnlyTheAskingSession) {
  // Lea signs in by e-mailed link on her phone and on her laptop.
  const std::string lea = "lea-" + ana_;
  shared::db::set_database_url(db_);
  auto sign_in = [&](const std::string& ip) {
    auto token = shared::magic_auth::create_magic_token(lea);
    EXPECT_TRUE(token);
    auto r = web_->client()->Get("/auth/verify?token=" + token.value_or(""), {{"CF-Connecting-IP", ip}});
    EXPECT_TRUE(r && r->status == 302);
    return testkit::cookie_pair(testkit::set_cookie_header(r, "session"));
  };
  const auto phone = sign_in("10.9.8.1"), laptop = sign_in("10.9.8.2");
  auto signed_in = [](const std::string& c) {
    auto r = web_->client()->Get("/api/auth/me", {{"Cookie", c}, {"CF-Connecting-IP", "10.9.8.3"}});
    return r && r->status == 200 && body_of(r).value("authenticated", false);
  };
  ASSERT_TRUE(signed_in(phone));
  ASSERT_TRUE(signed_in(laptop));
  // The phone's plain sign-out (no Sec-Fetch-Site, no Referer) ends the phone's session only.
  auto out = web_->client()->Get("/logout", {{"Cookie", phone}, {"CF-Connecting-IP", "10.9.8.1"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  EXPECT_FALSE(signed_in(phone)) << "the copied phone cookie still signs in";
  EXPECT_TRUE(signed_in(laptop)) << "signing out on the phone ended the laptop's session";
  // The API's sign-out does the same for the laptop.
  out = web_->client()->Get("/api/auth/logout", {{"Cookie", laptop}, {"CF-Connecting-IP", "10.9.8.2"}});
  ASSERT_TRUE(out);
  EXPECT_FALSE(signed_in(laptop));
}

TEST_F(HostedAbuse, VendorCallingRoutesShareOneLimitPerAccount) {
  const std::string eve = "eve-" + ana_, fay = "fay-" + ana_;
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"GET", "/api/printify/blueprints?q=poster"},
                {"GET", "/api/printful/catalog?q=poster"},
                {"GET", "/api/theme/health"},
                {"GET", "/api/theme/analyze"},
                {"POST", "/api/theme/optimize"},
                {"POST", "/api/theme/revert"},
                {"POST", "/api/printful-stores"},
                {"POST", "/api/printify-shops"},
                {"POST", "/api/gelato-stores"},
                {"POST", "/api/test-connections"}};
  int n = 0;
  auto call = [&](const Route& route, const std::string& account) {
    auto h = as(account, "10.9.3." + std::to_string(++n % 250));
    return std::string(route.method) == "GET" ? web_->client()->Get(route.path, h)
                                              : web_->client()->Post(route.path, h, "{}", "application/json");
  };
  for (int i = 0; i < kVendorCallsPerWindow; ++i) {
    const auto& route = routes[i % std::size(routes)];
    auto r = call(route, eve);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 429) << route.path << " call " << i << ": " << r->body;
  }
  // Every vendor-calling route is now refused to Eve, whichever spent her budget.
  for (const auto& route : routes) {
    auto r = call(route, eve);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << route.path << ": " << r->body;
    EXPECT_GT(std::atoi(r->get_header_value("Retry-After").c_str()), 0) << route.path;
    EXPECT_EQ(body_of(r).value("error", "").rfind("The panel is limiting requests: try again in ", 0), 0u) << r->body;
    EXPECT_EQ(body_of(r).value("limited_by", ""), "panel");
  }
  // Her other routes, and Fay's vendor calls, are untouched.
  EXPECT_EQ(web_->client()->Get("/api/queue", as(eve))->status, 200);
  EXPECT_NE(call(routes[0], fay)->status, 429);
}

TEST_F(HostedAbuse, PageViewFloodsKeepTheEventFileSmall) {
  make_shop("flood-shop");
  const std::string long_tail(8000, 'a');
  for (int i = 0; i < 200; ++i) {
    auto path = "/store/flood-shop/" + (i % 2 ? "product/" + long_tail + std::to_string(i) : long_tail);
    web_->client()->Get(path, {{"CF-Connecting-IP", "10.7.0." + std::to_string(i % 250)}});
  }
  web_->client()->Get("/store/flood-shop/about");
  // The owner's report writes out what is queued.
  auto report = web_->client()->Get("/store/flood-shop/admin/api/analytics", {{"X-Founder-Key", kFounder}});
  ASSERT_EQ(report->status, 200) << report->body;
  auto file = shop_dir("flood-shop") / "analytics.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LT(fs::file_size(file), 200u * 600u);
  auto events = json::parse(shared::read_text_file(file).value_or("{}")).value("events", json::array());
  ASSERT_EQ(events.size(), 201u);
  std::set<std::string> paths;
  for (const auto& e : events) paths.insert(e["props"].value("path", ""));
  EXPECT_EQ(paths, (std::set<std::string>{"(not found)", "/store/flood-shop/about"}));
}

TEST_F(HostedAbuse, PublicStripePagesCallStripeOncePerSession) {
  make_shop("tide-shop", R"([{"id":"p1","title":"Tide","price":19.99,"published":true}])");
  auto token = body_of(web_->client()->Get("/store/tide-shop/api/csrf-token")).value("csrf_token", "");
  auto made = post("/store/tide-shop/api/checkout", {{"items", {{{"product_id", "p1"}}}}, {"csrf_token", token}},
                   {{"CF-Connecting-IP", "10.3.0.1"}});
  ASSERT_EQ(made->status, 200) << made->body;
  auto id = body_of(made).value("session_id", "");
  stripe_->set_payment_status(id, "paid");
  const std::string path = "/v1/checkout/sessions/" + id;
  auto calls = stripe_->count("GET", path);
  for (int i = 0; i < 30; ++i) {
    auto page = web_->client()->Get("/store/tide-shop/checkout/success?session_id=" + id,
                                    {{"CF-Connecting-IP", "10.3.1." + std::to_string(i)}});
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Order Confirmed"), std::string::npos);
  }
  EXPECT_EQ(stripe_->count("GET", path), calls + 1);

  // Made-up session ids from one address: Stripe is asked a bounded number of times.
  int limited = 0;
  for (int i = 0; i < 15; ++i) {
    auto page = web_->client()->Get("/store/tide-shop/checkout/success?session_id=cs_made_up_" + std::to_string(i),
                                    {{"CF-Connecting-IP", "10.3.2.1"}});
    if (page->status == 429) ++limited;
  }
  EXPECT_EQ(limited, 15 - storefront::STRIPE_LOOKUP_PER_ADDRESS);

  // The Connect return page: one account status call for thirty views.
  auto onboard =
      post("/store/tide-shop/connect/onboard", {{"email", "tide@example.com"}}, {{"X-Founder-Key", kFounder}});
  ASSERT_EQ(onboard->status, 200) << onboard->body;
  auto record = json::parse(shared::read_text_file(shop_dir("tide-shop") / "connect_account.json").value_or("{}"));
  auto account = record.value("account_id", "");
  ASSERT_FALSE(account.empty());
  stripe_->set_charges_enabled(account, true);
  calls = stripe_->count("GET", "/v1/accounts/" + account);
  for (int i = 0; i < 30; ++i) {
    auto page =
        web_->client()->Get("/store/tide-shop/connect/complete", {{"CF-Connecting-IP", "10.3.3." + std::to_string(i)}});
    ASSERT_EQ(page->status, 200);
  }
  EXPECT_EQ(stripe_->count("GET", "/v1/accounts/" + account), calls + 1);
}

TEST_F(HostedAbuse, CheckoutReturnAddressesNeverComeFromTheRequest) {
  make_shop("host-shop", R"([{"id":"p1","title":"Tide","price":19.99,"published":true}])");
  auto before = stripe_->created_sessions().size();
  auto r = post("/store/host-shop/checkout", {{"items", {{{"id", "p1"}}}}},
                {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example"}, {"CF-Connecting-IP", "10.4.0.1"}});
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(stripe_->created_sessions().size(), before + 1);
  auto sent = stripe_->created_sessions().back();
  EXPECT_EQ(sent["success_url"], "https://shops.example/store/host-shop/cart?checkout=success");
  EXPECT_EQ(sent["cancel_url"], "https://shops.example/store/host-shop/cart");

  // Without a configured public address the page checkout refuses.
  auto no_base = env();
  no_base["TOVRANE_BASE_URL"] = "";
  WebProcess bare(no_base);
  ASSERT_TRUE(bare.started());
  shared::write_text_atomic(bare.data_dir().path() / "quorvintal_data" / "storefront" / "host-shop" / "config.json",
                            R"({"shop_name":"Luna","shop_slug":"host-shop"})");
  shared::write_text_atomic(bare.data_dir().path() / "quorvintal_data" / "storefront" / "host-shop" / "products.json",
                            R"([{"id":"p1","title":"Tide","price":19.99,"published":true}])");
  r = bare.client()->Post("/store/host-shop/checkout", {{"Host", "evil.example"}},
                          json{{"items", {{{"id", "p1"}}}}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503) << r->body;
  EXPECT_EQ(body_of(r).value("error", ""), "Checkout is not configured: the store's public address is not set.");
  EXPECT_EQ(stripe_->created_sessions().size(), before + 1);
}

TEST_F(HostedAbuse, OverflowingQuantitiesNeverReachStripe) {
  make_shop("big-shop", R"([{"id":"p1","title":"Mural","price":100000,"published":true}])");
  auto before = stripe_->created_sessions().size();
  int ip = 0;
  for (const json& q : {json(9223372036854775807LL), json(100), json(-1)}) {
    auto token = body_of(web_->client()->Get("/store/big-shop/api/csrf-token")).value("csrf_token", "");
    auto r = post("/store/big-shop/api/checkout",
                  {{"items", {{{"product_id", "p1"}, {"quantity", q}, {"name", "Mural"}}}}, {"csrf_token", token}},
                  {{"CF-Connecting-IP", "10.5.0." + std::to_string(++ip)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << q << " " << r->body;
    EXPECT_EQ(body_of(r).value("error", ""), "Invalid quantity for item: Mural");
  }
  EXPECT_EQ(stripe_->created_sessions().size(), before);
  // The fee arithmetic refuses goods past 64 bits rather than wrapping.
  std::vector<storefront::PricedLine> lines(2);
  lines[0].unit_amount = lines[1].unit_amount = 90000000000000000LL;
  lines[0].quantity = lines[1].quantity = 99;
  EXPECT_FALSE(storefront::connect_fee(lines, 15));
  lines[0].unit_amount = 9000000000000000LL;
  lines[0].quantity = 1;
  lines.pop_back();
  EXPECT_EQ(storefront::connect_fee(lines, 15), 1350000000000000LL);
}

TEST_F(HostedAbuse, PasskeyChallengesStayBounded) {
  // A flood from one address fills only that address's share.
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = web_->client()->Post("/api/auth/passkey/init", {{"CF-Connecting-IP", "10.6.0.1"}}, "", "application/json");
    ASSERT_TRUE(r);
    if (r->status == 429) {
      ++refused;
      EXPECT_FALSE(r->get_header_value("Retry-After").empty());
    }
  }
  EXPECT_EQ(refused, 60 - static_cast<int>(shared::magic_auth::kMaxPendingChallengesPerAddress));
  auto lone =
      web_->client()->Post("/api/auth/passkey/init", {{"CF-Connecting-IP", "10.6.0.2"}}, "", "application/json");
  EXPECT_EQ(lone->status, 200);
  EXPECT_FALSE(body_of(lone).value("challenge", "").empty()) << lone->body;

  // The table (in this process): per network, an IPv6 address counting by its /64.
  namespace ma = shared::magic_auth;
  ma::clear_pending_challenges();
  for (int i = 0; i < 50; ++i) ma::remember_challenge("login", "c" + std::to_string(i), "10.0.0.1");
  EXPECT_EQ(ma::pending_challenge_count(), ma::kMaxPendingChallengesPerAddress);
  for (std::size_t i = 0; i < ma::kMaxPendingChallengesPerAddress; ++i)
    EXPECT_TRUE(ma::remember_challenge("login", "v6-" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1)));
  EXPECT_FALSE(ma::remember_challenge("login", "v6-next", "2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_TRUE(ma::remember_challenge("login", "v6-other", "2001:db8:1:3::1"));
  ma::clear_pending_challenges();

  // A crowd fills the anonymous share: its own oldest make way; a visitor who came before it
  // and a signed-in artist keep theirs.
  ASSERT_TRUE(ma::remember_challenge("enroll", "ana-before", "10.0.0.9", "ana@example.com"));
  ASSERT_TRUE(ma::remember_challenge("login", "visitor-before", "203.0.113.10"));
  const std::size_t crowd = ma::kMaxPendingChallenges + 500;
  for (std::size_t i = 0; i < crowd; ++i)
    ASSERT_TRUE(ma::remember_challenge("login", "d" + std::to_string(i), "10.1." + std::to_string(i / 20)));
  EXPECT_EQ(ma::pending_challenge_count(), ma::kMaxPendingChallenges - ma::kReservedSignedInChallenges + 1);
  EXPECT_TRUE(ma::take_challenge("login", "visitor-before"));
  EXPECT_FALSE(ma::take_challenge("login", "d0"));
  EXPECT_TRUE(ma::take_challenge("login", "d" + std::to_string(crowd - 1)));
  EXPECT_TRUE(ma::take_challenge("enroll", "ana-before"));
  EXPECT_FALSE(ma::take_challenge("enroll", "ana-before"));
  // Signed-in artists may use the reserved places and beyond, anonymous ones making way.
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(ma::remember_challenge("enroll", "e" + std::to_string(i), "10.2.0.1", "a" + std::to_string(i / 20)));
  EXPECT_LE(ma::pending_challenge_count(), ma::kMaxPendingChallenges);
  EXPECT_TRUE(ma::take_challenge("enroll", "e0"));
  // A crowd of addresses with one challenge each makes way for itself too.
  ma::clear_pending_challenges();
  ASSERT_TRUE(ma::remember_challenge("login", "visitor-first", "203.0.113.11"));
  for (std::size_t i = 0; i < ma::kMaxPendingChallenges; ++i)
    ASSERT_TRUE(ma::remember_challenge("login", "s" + std::to_string(i),
                                       "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  EXPECT_TRUE(ma::take_challenge("login", "visitor-first"));
  EXPECT_TRUE(ma::take_challenge("login", "s0"));
  // A visitor who begins once the table is full again keeps the challenge while newcomers come.
  ASSERT_TRUE(ma::remember_challenge("login", "s-again-1", "10.3.200.1"));
  ASSERT_TRUE(ma::remember_challenge("login", "s-again-2", "10.3.200.2"));
  ASSERT_TRUE(ma::remember_challenge("login", "visitor-after", "203.0.113.12"));
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(ma::remember_challenge("login", "n" + std::to_string(i), "10.4.0." + std::to_string(i)));
  EXPECT_TRUE(ma::take_challenge("login", "visitor-after"));
  ma::clear_pending_challenges();
}

TEST_F(HostedAbuse, PasskeyFloodsLeaveSignInAndEnrolmentOpen) {
  // Ana starts enrolling a passkey and a visitor starts signing in with one; then a crowd of
  // 640 addresses asks for sign-in challenges.
  auto enrol = post("/api/auth/passkey/enroll/init", json::object(), as(ana_, "10.6.1.1"));
  ASSERT_EQ(enrol->status, 200) << enrol->body;
  const auto ana_cookie = testkit::cookie_pair(testkit::set_cookie_header(enrol, "session"));
  ASSERT_FALSE(ana_cookie.empty());
  auto begun =
      web_->client()->Post("/api/auth/passkey/init", {{"CF-Connecting-IP", "203.0.113.61"}}, "", "application/json");
  ASSERT_EQ(begun->status, 200);
  const auto earlier = testkit::cookie_pair(testkit::set_cookie_header(begun, "session"));
  ASSERT_FALSE(earlier.empty());
  EXPECT_EQ(crowd_asks(*web_, 640, "10.60.", 20,
                       [](httplib::Client& c, const std::string& ip) {
                         return c.Post("/api/auth/passkey/init", {{"CF-Connecting-IP", ip}}, "", "application/json");
                       }),
            0);

  // A visitor signs in afterwards: the challenge is there when the answer comes.
  auto init =
      web_->client()->Post("/api/auth/passkey/init", {{"CF-Connecting-IP", "10.61.0.1"}}, "", "application/json");
  ASSERT_EQ(init->status, 200);
  const auto visitor = testkit::cookie_pair(testkit::set_cookie_header(init, "session"));
  auto login = web_->client()->Post("/api/auth/passkey/complete",
                                    {{"Cookie", visitor}, {"CF-Connecting-IP", "10.61.0.1"}}, "{}", "application/json");
  ASSERT_TRUE(login);
  EXPECT_NE(body_of(login).value("error", ""), "no-challenge") << login->body;
  // The visitor who began before the crowd finishes too.
  login = web_->client()->Post("/api/auth/passkey/complete",
                               {{"Cookie", earlier}, {"CF-Connecting-IP", "203.0.113.61"}}, "{}", "application/json");
  ASSERT_TRUE(login);
  EXPECT_NE(body_of(login).value("error", ""), "no-challenge") << login->body;
  // Ana's enrolment challenge outlived the crowd.
  auto done =
      web_->client()->Post("/api/auth/passkey/enroll/complete",
                           {{"Cookie", ana_cookie}, {"CF-Connecting-IP", "10.6.1.1"}}, "{}", "application/json");
  ASSERT_TRUE(done);
  EXPECT_NE(body_of(done).value("error", ""), "no-challenge") << done->body;
  EXPECT_NE(done->status, 429);
}

TEST_F(HostedAbuse, CheckoutTokenFloodsLeaveBuyersTheirTokens) {
  make_shop("token-shop", R"([{"id":"p1","title":"Tide","price":19.99,"published":true}])");
  auto token_for = [](const std::string& ip) {
    return web_->client()->Get("/store/token-shop/api/csrf-token", {{"CF-Connecting-IP", ip}});
  };
  auto buyer = token_for("10.9.0.1");
  ASSERT_EQ(buyer->status, 200);
  const auto buyer_token = body_of(buyer).value("csrf_token", "");
  ASSERT_FALSE(buyer_token.empty());

  // One address: a minute's share of tokens, then 429; none of it counts as a page view.
  int issued = 0, limited = 0;
  for (int i = 0; i < storefront::CSRF_TOKEN_FETCHES_PER_MINUTE + 40; ++i) {
    auto r = token_for("10.9.1.1");
    ASSERT_TRUE(r);
    if (r->status == 200) ++issued;
    if (r->status == 429) {
      ++limited;
      EXPECT_FALSE(r->get_header_value("Retry-After").empty());
    }
  }
  EXPECT_EQ(issued, storefront::CSRF_TOKEN_FETCHES_PER_MINUTE);
  EXPECT_EQ(limited, 40);
  ASSERT_EQ(web_->client()->Get("/store/token-shop/admin/api/analytics", {{"X-Founder-Key", kFounder}})->status, 200);
  auto analytics =
      json::parse(shared::read_text_file(shop_dir("token-shop") / "analytics.json").value_or("{}"), nullptr, false);
  EXPECT_TRUE(!analytics.is_object() || analytics.value("events", json::array()).empty()) << analytics.dump();

  // The buyer's token still pays.
  auto pays = [](const std::string& token, const std::string& ip) {
    auto paid = post("/store/token-shop/api/checkout", {{"items", {{{"product_id", "p1"}}}}, {"csrf_token", token}},
                     {{"CF-Connecting-IP", ip}});
    EXPECT_EQ(paid->status, 200) << ip << ": " << paid->body;
  };
  pays(buyer_token, "10.9.0.1");

  // A crowd of 10,050 addresses with one token each, after another buyer took hers: the
  // crowd's tokens make way for each other, hers stays and pays.
  auto token_crowd = [](int addresses, const std::string& prefix) {
    return crowd_asks(*web_, addresses, prefix, 1, [](httplib::Client& c, const std::string& ip) {
      return c.Get("/store/token-shop/api/csrf-token", {{"CF-Connecting-IP", ip}});
    });
  };
  auto second = token_for("203.0.113.9");
  ASSERT_EQ(second->status, 200);
  const auto second_token = body_of(second).value("csrf_token", "");
  EXPECT_EQ(token_crowd(10050, "10.91."), 0);
  pays(second_token, "203.0.113.9");
  // The table is full of the crowd's tokens; a buyer takes one, then newcomers from 200 more
  // addresses take theirs: the buyer's stays and pays.
  auto third = token_for("203.0.113.12");
  ASSERT_EQ(third->status, 200);
  const auto third_token = body_of(third).value("csrf_token", "");
  EXPECT_EQ(token_crowd(200, "10.93."), 0);
  pays(third_token, "203.0.113.12");

  // The table (in this process): a crowd of networks fills it; a buyer holding one token
  // keeps it, and a network past its share gives up its own oldest.
  namespace sf = storefront;
  sf::reset_checkout_limits();
  const auto kept = sf::generate_csrf_token("10.9.0.1");
  const auto own_oldest = sf::generate_csrf_token("2001:db8:9::1");
  for (std::size_t i = 1; i < sf::CSRF_TOKENS_PER_NETWORK; ++i)
    sf::generate_csrf_token("2001:db8:9::" + std::to_string(i + 1));
  sf::generate_csrf_token("2001:db8:9:0:ffff::1");  // the same /64
  EXPECT_FALSE(sf::validate_csrf_token(own_oldest));
  for (std::size_t i = 0; i < sf::CSRF_TOKEN_CAP + 2000; ++i)
    sf::generate_csrf_token("10.90." + std::to_string(i / 20 / 250) + "." + std::to_string(i / 20 % 250));
  EXPECT_EQ(sf::csrf_token_count(), sf::CSRF_TOKEN_CAP);
  EXPECT_TRUE(sf::validate_csrf_token(kept));
  EXPECT_FALSE(sf::validate_csrf_token(kept));
  // Networks holding as many: the crowd's make way, not the one that came before it,
  // whatever its address.
  sf::reset_checkout_limits();
  const auto first = sf::generate_csrf_token("203.0.113.9");
  std::vector<std::string> singles;
  for (std::size_t i = 0; i < sf::CSRF_TOKEN_CAP + 50; ++i)
    singles.push_back(sf::generate_csrf_token("10.92." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  EXPECT_EQ(sf::csrf_token_count(), sf::CSRF_TOKEN_CAP);
  EXPECT_TRUE(sf::validate_csrf_token(first));
  EXPECT_TRUE(sf::validate_csrf_token(singles.front()));
  EXPECT_TRUE(sf::validate_csrf_token(singles.back()));
  sf::reset_checkout_limits();
}

TEST_F(HostedAbuse, VendorRefreshesAreLimitedPerAccount) {
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {{"POST", "/api/shipping/check"},
                {"POST", "/api/analytics/refresh"},
                {"POST", "/api/morning-brief/refresh"},
                {"POST", "/api/intelligence/refresh"}};
  int ip = 0;
  for (const auto& route : routes) {
    auto call = [&](const std::string& account) {
      auto h = as(account, "10.8.0." + std::to_string(++ip % 250));
      return std::string(route.method) == "GET" ? web_->client()->Get(route.path, h)
                                                : web_->client()->Post(route.path, h, "{}", "application/json");
    };
    for (int i = 0; i < kVendorRefreshesPerWindow; ++i) {
      auto r = call(ana_);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 429) << route.path << " call " << i << ": " << r->body;
    }
    auto r = call(ana_);
    EXPECT_EQ(r->status, 429) << route.path << ": " << r->body;
    auto retry = r->get_header_value("Retry-After");
    EXPECT_FALSE(retry.empty()) << route.path;
    EXPECT_GT(std::atoi(retry.c_str()), 0) << route.path;
    EXPECT_NE(call(ben_)->status, 429) << route.path;
  }
  // The brief's page refresh shares the brief's budget.
  EXPECT_EQ(web_->client()->Get("/api/morning-brief?refresh=1", as(ana_, "10.8.1.1"))->status, 429);
}

TEST_F(HostedAbuse, MissingFeedbackFieldsAndApiLogout) {
  auto r = post("/api/intelligence/feedback", json::object(), as(ana_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(body_of(r).value("error", ""), "signal_id and feedback (up/down) required");

  // A session cookie copied before the logout is worth nothing after it.
  const auto copied = cookie("logout-" + ana_);
  auto me = web_->client()->Get("/api/auth/me", {{"Cookie", copied}});
  ASSERT_TRUE(body_of(me).value("authenticated", false)) << me->body;
  auto out = web_->client()->Get("/api/auth/logout", {{"Cookie", copied}});
  ASSERT_TRUE(out);
  me = web_->client()->Get("/api/auth/me", {{"Cookie", copied}});
  EXPECT_FALSE(body_of(me).value("authenticated", true)) << me->body;
}

TEST_F(HostedAbuse, PageSignOutEndsOnlyTheAskersSessions) {
  // The operator's session (the shared scope: no user_id), with an address to show on /api/auth/me.
  Router signer;
  signer.set_session_settings({WebProcess::kSessionKey});
  const auto op = "session=" + signer.encode_session({{"_authed", true}, {"user_email", "operator@example.com"}});
  const auto ben = cookie("page-logout-" + ben_);
  // This server has no admin key, so any route answers a client without a session: whether a
  // cookie still signs in shows on /api/auth/me.
  auto signed_in = [](const std::string& c) {
    auto r = web_->client()->Get("/api/auth/me", {{"Cookie", c}, {"CF-Connecting-IP", "10.5.0.1"}});
    return r && r->status == 200 && body_of(r).value("authenticated", false);
  };
  ASSERT_TRUE(signed_in(op));
  ASSERT_TRUE(signed_in(ben));
  // Clients without a session sign out: there is nobody's session to end.
  auto out = web_->client()->Get("/logout", {{"CF-Connecting-IP", "10.5.0.2"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  out = web_->client()->Post("/logout", {{"X-CSRF-Token", WebProcess::kCsrfToken}, {"CF-Connecting-IP", "10.5.0.3"}},
                             "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_TRUE(signed_in(op)) << "an anonymous sign-out ended the operator's session";
  EXPECT_TRUE(signed_in(ben));
  // Ben's own sign-out ends his sessions, and only his.
  out = web_->client()->Get("/logout", {{"Cookie", ben}, {"CF-Connecting-IP", "10.5.0.4"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  EXPECT_FALSE(signed_in(ben));
  EXPECT_TRUE(signed_in(op));
}

TEST_F(HostedAbuse, PasswordSettingsNeverLeaveInClear) {
  const std::string gus = "gus-" + ana_;
  auto saved = post("/api/config/save",
                    {{"FTP_HOST", "ftp.example.com"},
                     {"FTP_USER", "gus"},
                     {"FTP_PASS", "ftp-pass-123456"},
                     {"WEBDAV_PASS", "dav-pass-654321"}},
                    as(gus));
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto out = web_->client()->Get("/api/voice-config/download", as(gus));
  ASSERT_EQ(out->status, 200) << out->body;
  auto file = body_of(out);
  EXPECT_EQ(file.value("FTP_PASS", ""), "...3456");
  EXPECT_EQ(file.value("WEBDAV_PASS", ""), "...4321");
  EXPECT_EQ(file.value("FTP_USER", ""), "gus");
  EXPECT_EQ(out->body.find("pass-123456"), std::string::npos);
  // The page the artist reads carries no stored password either.
  auto page = web_->client()->Get("/", as(gus));
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("ftp-pass-123456"), std::string::npos);
  EXPECT_EQ(page->body.find("dav-pass-654321"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::web
