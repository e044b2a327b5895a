/*
 * Sends HTTP requests to the catalog import routes as signed-in accounts and checks the replies
 * and the files left on disk. Each test runs its own server: it uploads a file, waits for the
 * background downloads, then goes on to preview, confirm or discard the import. The upload's reply
 * gives a session id that later calls may name; calls without one fall back on the import
 * remembered in the browser's web session. Files land in folders chosen by account, which is how
 * the tests find them and how accounts are kept apart.
 */
#include "panel/import_routes.h"

#include <gtest/gtest.h>

#include "kit/ops_test_support.h"
#include "web/router.h"
#include "kit/temp_dir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tovrane;
using testkit::Browser;
using testkit::RouterServer;

namespace {

// googletest builds a new object of this fixture for each test, so no import session or cookie
// carries over from one test to the next.
class ImportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RouterServer>([](web::Router& r) { panel::register_import_routes(r); });
  }
  // Runs before the members are destroyed, and also after a failed ASSERT, so background downloads
  // end while the server and the data folder still exist.
  void TearDown() override { batch::wait_for_downloads(); }

  // Puts a ready-made session into the cookie instead of signing in. The user_id given here is the
  // same string the tests pass to AccountScope when they look for that account's folders.
  Browser browser_for(const std::string& account) {
    Browser b(*server_);
    b.set_session(server_->session_cookie({{"_authed", true}, {"user_id", account}}));
    return b;
  }
  // The content type is the same for each file, so a refusal has to come from the file's name or
  // content, not from its declared type.
  static httplib::Result upload(Browser& b, const std::string& path, const std::string& filename,
                                const std::string& content) {
    return b.post_form(path, {{"file", content, filename, "application/octet-stream"}}, testkit::csrf_headers());
  }
  // With exceptions off, a reply that is not JSON parses to a discarded value; r must hold a
  // response, as it is dereferenced here.
  static json body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

  // Declared before server_, so it is destroyed after it.
  testkit::TempDataDir data_;
  std::unique_ptr<RouterServer> server_;
};

TEST_F(ImportRoutes, UploadPreviewConfirmDiscard) {
  auto b = browser_for("alice@example.com");
  // Refusals of the upload.
  struct Bad {
    std::string path, filename;
    int status;
    std::string error;
  };
  // Each row has one thing wrong with the name, while the content stays a readable CSV. The last
  // row shows that an empty name is reported as such and not as a wrong extension.
  for (const auto& c : std::vector<Bad>{{"/api/import/csv", "shop.txt", 400, "File must be a .csv"},
                                        {"/api/import/zip", "shop.csv", 400, "File must be a .zip"},
                                        {"/api/import/csv", "", 400, "Empty filename"}}) {
    auto r = upload(b, c.path, c.filename, "title\nA\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.filename;
    EXPECT_EQ(body(r)["error"], c.error);
  }
  // First a form whose only part is not called "file", then a proper form sent without the CSRF
  // headers.
  auto none = b.post_form("/api/import/csv", {{"other", "x", "", ""}}, testkit::csrf_headers());
  EXPECT_EQ(body(none)["error"], "No file field in request");
  auto no_token = b.post_form("/api/import/csv", {{"file", "title\nA\n", "a.csv", ""}});
  EXPECT_EQ(no_token->status, 403);

  // Three data rows: a price with a decimal comma, quoted because of that comma, a row without a
  // title, and a plain one. The untitled row is skipped, so the total is 2, and it is named "Row
  // 2" because the header is not counted.
  std::string csv = "title,price\nMoon,\"24,50\"\n,3\nSun,10\n";
  // The name mixes both kinds of path separator; only "Shop.CSV" may remain, with its case kept,
  // and the upper-case extension still counts as .csv.
  auto r = upload(b, "/api/import/csv?platform=generic", "..\\exports/Shop.CSV", csv);
  ASSERT_EQ(r->status, 200) << r->body;
  auto up = body(r);
  std::string id = up["session_id"];
  EXPECT_EQ(up["total"], 2);
  EXPECT_EQ(up["source"], "generic_csv");
  EXPECT_EQ(up["errors"], json::array({"Row 2: skipped - no title"}));
  // The folder check and the "ready" status below are only settled once the background work has
  // ended.
  batch::wait_for_downloads();
  // No temporary upload folder is left behind.
  auto imports = panel::import_roots(web::AccountScope{"alice@example.com"}).imports;
  for (const auto& e : fs::directory_iterator(imports)) EXPECT_NE(e.path().filename().string().rfind("_tmp_", 0), 0u);

  auto st = body(b.get("/api/import/status"));  // the web session's pointer
  EXPECT_EQ(st["session_id"], id);
  EXPECT_EQ(st["filename"], "Shop.CSV");
  EXPECT_EQ(st["status"], "ready");

  struct Page {
    std::string query;
    int page, per_page, count;
  };
  // With two products: page 0 becomes 1, per_page 500 is cut to 200, and an unreadable per_page
  // puts page back to its default too. Page 9 stays 9 and is empty. 4611686018427387905 is 2^62 +
  // 1, so (page - 1) * 4 is 2^64, which wraps to offset 0 in 64 bits and would show the first
  // products again; capping the page at 1000000 prevents that.
  for (const auto& p : std::vector<Page>{{"page=0", 1, 50, 2},
                                         {"per_page=500", 1, 200, 2},
                                         {"page=2&per_page=x", 1, 50, 2},
                                         {"page=2&per_page=1", 2, 1, 1},
                                         {"page=9", 9, 50, 0},
                                         // Offsets far past the end stay past the end.
                                         {"page=4611686018427387905&per_page=4", 1000000, 4, 0},
                                         {"page=99999999999999999999999&per_page=200", 1000000, 200, 0},
                                         {"page=-99999999999999999999999&per_page=-3", 1, 1, 1}}) {
    auto pv = body(b.get("/api/import/preview?" + p.query));
    EXPECT_EQ(pv["page"], p.page) << p.query;
    EXPECT_EQ(pv["per_page"], p.per_page) << p.query;
    EXPECT_EQ(pv["products"].size(), static_cast<size_t>(p.count)) << p.query;
  }
  // "24,50" from the file is stored with a decimal point.
  auto first = body(b.get("/api/import/preview"))["products"][0];
  EXPECT_EQ(first["price"], "24.50");

  // Only one of the two products is confirmed, so the count must be 1 and not the session's total.
  auto c = b.post("/api/import/confirm", json({{"product_ids", json::array({first["id"]})}}).dump(),
                  testkit::csrf_headers());
  ASSERT_EQ(c->status, 200) << c->body;
  EXPECT_EQ(body(c)["confirmed"], 1);
  EXPECT_EQ(body(c)["ai_queued"], 0);  // no image
  auto incoming = web::AccountScope{"alice@example.com"}.incoming_dir();
  auto entry = json::parse(data_.read(
      fs::relative(incoming / ("catalog_" + first["id"].get<std::string>() + ".json"), data_.path()).string()));
  EXPECT_EQ(entry["status"], "draft");
  EXPECT_EQ(entry["source"], "catalog_import");
  // A confirm closes the whole session: the product that was not chosen cannot be confirmed
  // afterwards.
  auto again = b.post("/api/import/confirm", "{}", testkit::csrf_headers());
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(body(again)["error"], "Session is not ready to confirm (status: confirmed)");

  // A confirmed session can still be discarded. That removes its folder and also the web session's
  // pointer, so below a named id gives "not found" while no id gives "no active session".
  auto d = b.post("/api/import/discard", "{}", testkit::csrf_headers());
  EXPECT_EQ(body(d)["session_id"], id);
  EXPECT_FALSE(fs::exists(imports / id));
  auto gone = b.get("/api/import/status?session_id=" + id);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(body(gone)["error"], "Session not found: " + id);
  EXPECT_EQ(body(b.get("/api/import/status"))["error"], "No active import session");
  // A second discard finds nothing to discard, and says so.
  auto twice = b.post("/api/import/discard", json({{"session_id", id}}).dump(), testkit::csrf_headers());
  EXPECT_EQ(twice->status, 404);
  EXPECT_EQ(body(twice)["error"], "Session not found: " + id);
  // Ids that are really paths get the same 404 as unknown ones, in a JSON body and in a query,
  // where %2F decodes to a slash.
  EXPECT_EQ(b.post("/api/import/discard", json({{"session_id", "../x"}}).dump(), testkit::csrf_headers())->status, 404);
  auto odd = b.get("/api/import/status?session_id=..%2F..%2Fetc");
  EXPECT_EQ(odd->status, 404);
}

// What an import leaves out or cannot read is said where the artist looks: in the upload's reply
// and in the preview, beside the products that were taken.
TEST_F(ImportRoutes, RowsLeftOutAndUnreadablePricesAreNamedInThePreview) {
  auto b = browser_for("alice@example.com");
  std::string csv = "title,price\nFirst,10-15\n";
  // "First" plus rows 2 to 2001 makes 2001 rows, one over the limit, so exactly the last one is
  // left out.
  for (int i = 2; i <= 2001; ++i) csv += "Print " + std::to_string(i) + ",5\n";
  auto r = upload(b, "/api/import/csv", "shop.csv", csv);
  ASSERT_EQ(r->status, 200) << r->body;
  // Arrays compare in order: the left-out rows come first, then the price notes. An unreadable
  // price empties the field but keeps the product.
  const json expected =
      json::array({"Row 2001 left out (1 row): one import takes at most 2000 rows; import them in another file",
                   "Row 1: price \"10-15\" left empty - a range, not one amount"});
  EXPECT_EQ(body(r)["total"], 2000);
  EXPECT_EQ(body(r)["errors"], expected);
  batch::wait_for_downloads();
  auto pv = body(b.get("/api/import/preview?per_page=1"));
  EXPECT_EQ(pv["total"], 2000);
  EXPECT_EQ(pv["products"][0]["title"], "First");
  EXPECT_EQ(pv["products"][0]["price"], "");
  EXPECT_EQ(pv["errors"], expected);
}

TEST_F(ImportRoutes, AccountsNeverReachEachOthersSessions) {
  auto alice = browser_for("alice@example.com");
  auto bob = browser_for("bob@example.com");
  auto r = upload(alice, "/api/import/csv", "a.csv", "title\nMoon\n");
  std::string id = body(r)["session_id"];
  batch::wait_for_downloads();
  // Bob names Alice's real session id and gets 404, the same status as for an id that does not
  // exist.
  for (const auto& path : {"/api/import/status?session_id=" + id, "/api/import/preview?session_id=" + id}) {
    auto g = bob.get(path);
    EXPECT_EQ(g->status, 404) << path;
  }
  EXPECT_EQ(bob.post("/api/import/confirm", json({{"session_id", id}}).dump(), testkit::csrf_headers())->status, 404);
  auto d = bob.post("/api/import/discard", json({{"session_id", id}}).dump(), testkit::csrf_headers());
  EXPECT_EQ(d->status, 404) << d->body;
  EXPECT_EQ(body(d)["ok"], false);
  // Bob's refused discard must not have touched Alice's session.
  EXPECT_EQ(alice.get("/api/import/status?session_id=" + id)->status, 200);
  EXPECT_NE(panel::import_roots(web::AccountScope{"alice@example.com"}).imports,
            panel::import_roots(web::AccountScope{"bob@example.com"}).imports);
}

TEST_F(ImportRoutes, OversizedUploadIsRefusedAndNothingKept) {
  auto b = browser_for("alice@example.com");
  // A body larger than the cap, announced by its length. It is generated as it is sent, so
  // the test holds no copy of it; the server answers before reading it.
  const std::string boundary = "tovrane-oversized-upload";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // 2 MiB above the cap, so the file part alone is too large, whatever the form's head and tail
  // add.
  const size_t file_size = static_cast<size_t>(batch::MAX_IMPORT_FILE_SIZE) + 2 * 1024 * 1024;
  const size_t total = head.size() + file_size + tail.size();
  httplib::Headers headers = testkit::csrf_headers();
  // This request goes straight to the HTTP client, so the session cookie is added by hand.
  headers.emplace("Cookie", "session=" + b.session());
  auto r = b.client().Post(
      "/api/import/zip", headers, total,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // The bytes at [offset, offset + length): the head, then the file's 'x's, then the tail.
        const size_t file_end = head.size() + file_size, end = offset + std::min<size_t>(length, 64 * 1024);
        std::string chunk;
        // A chunk may cross from one section into the next. At offset 0 the first pass copies the
        // whole head and the second fills the rest of the 64 KiB with 'x'.
        for (size_t at = offset; at < end;) {
          size_t n;
          if (at < head.size()) {
            n = std::min(end, head.size()) - at;
            chunk.append(head, at, n);
          } else if (at < file_end) {
            n = std::min(end, file_end) - at;
            chunk.append(n, 'x');
          } else {
            n = end - at;
            chunk.append(tail, at - file_end, n);
          }
          at += n;
        }
        return sink.write(chunk.data(), chunk.size());
      },
      ("multipart/form-data; boundary=" + boundary).c_str());
  if (r) {  // the server may close the connection under the client
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(body(r)["error"], "File too large (max 200 MB)");
  }
  auto imports = panel::import_roots(web::AccountScope{"alice@example.com"}).imports;
  // Either the folder was never made or it holds nothing.
  EXPECT_TRUE(!fs::exists(imports) || fs::is_empty(imports));
}

}  // namespace
