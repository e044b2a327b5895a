// Uploads into the incoming folder, the queue, pending syncs and the drip schedule, through
// the real router on a local port.
#include "panel/upload_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "kit/ops_test_support.h"
#include "web/settings_store.h"
#include "panel/worker_control.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/tovrane_utils.h"
#include "panel/drip_schedule.h"
#include "worker/possible_duplicates.h"
#include "worker/shopify/pending_sync.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovrane;

namespace {

// The background releaser never runs in unit tests (they move the clock by hand).
const bool kUploadTesting = [] {
  ::setenv("TOVRANE_TESTING", "1", 0);
  // The lambda runs while this file's statics are initialised, so the variable is set before any
  // test here starts a server. The last argument of setenv is 0, which keeps a value already
  // present in the environment.
  return true;
}();

// Builds a moment from local wall-clock fields. struct tm counts years from 1900 and months from
// 0, so 2026-12-14 becomes 126, 11, 14. Working in local time keeps expectations such as the
// suffix 20261214_081502 or "03:00 PM" the same in whatever time zone the tests run.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date. A fixed 0
  // would move the result by an hour for dates that fall in summer time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A file that is absent or cannot be read gives the text "<missing>", so a failed comparison shows
// that in its message and the test carries on.
std::string slurp(const fs::path& path) { return shared::read_text_file(path).value_or("<missing>"); }

// Lists the names in a folder, hidden ones included. The error_code overload does not throw, so a
// folder that does not exist yet gives an empty list. Directory order is unspecified, hence the
// sort; it goes by byte value, which puts "Sunset.TIF" before "big.tif".
std::vector<std::string> listed_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own data folder, a server with the upload routes registered and a browser
// talking to it. Tests lay out state by writing files under data_, often after the server has
// started, and then check both the replies and what is left on disk.
class UploadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    web::set_credential_store(web::make_memory_credential_store(false));
    server_ = std::make_unique<testkit::RouterServer>([](web::Router& r) { panel::register_upload_routes(r); });
    browser_ = std::make_unique<testkit::Browser>(*server_);
  }
  // Undoes SetUp in reverse: the browser was built from the server, so it goes first, and the
  // server stops before the credential store it may use is taken away. The store is process-wide,
  // so it is reset here and does not carry over into the next test.
  void TearDown() override {
    browser_.reset();
    server_.reset();
    web::set_credential_store(nullptr);
  }

  fs::path incoming() const { return data_.path() / "incoming"; }
  // Files handed to the drip schedule wait here, beside incoming/ and out of the queue's sight,
  // until their slot comes.
  fs::path hold() const { return data_.path() / "batch_hold"; }

  // Sends a multipart upload with the CSRF token and returns the parsed reply. Without a response
  // it records a failure and returns a null json instead of dereferencing an empty result. A wrong
  // status is recorded but does not stop the test, and the body is parsed whatever the status, so
  // refusals have to answer in JSON too.
  json upload(const httplib::MultipartFormDataItems& items, int expect_status = 200) {
    auto r = browser_->post_form("/api/upload", items, testkit::csrf_headers());
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, expect_status) << r->body;
    return json::parse(r->body);
  }
  // The JSON counterpart of upload(). A test that expects a refusal passes its status, for example
  // 400 or 409; leaving it out asserts 200, even where the reply itself says ok is false.
  json post(const std::string& path, const json& body, int expect_status = 200) {
    auto r = browser_->post(path, body.dump(), testkit::csrf_headers());
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, expect_status) << r->body;
    return json::parse(r->body);
  }
  // Checks that a response came and parses it, but does not look at the status. Tests that expect
  // an error from a GET call browser_->get themselves and compare the status there.
  json get(const std::string& path) {
    auto r = browser_->get(path);
    EXPECT_TRUE(r);
    return r ? json::parse(r->body) : json();
  }

  // Declared before the server and the browser because members are destroyed in reverse order: the
  // folder outlives both, even if TearDown were skipped. For the desktop account this path is also
  // the worker's state folder, so files written at its root are what the routes read without a
  // hosted session.
  testkit::TempDataDir data_;
  std::unique_ptr<testkit::RouterServer> server_;
  std::unique_ptr<testkit::Browser> browser_;
};

// The aggregate's order is form field, content, file name, content type, so the content comes
// before the name. The field must be "files", and the generic content type means that acceptance
// rests on the file name and size.
httplib::MultipartFormData file_part(const std::string& name, const std::string& content) {
  return {"files", content, name, "application/octet-stream"};
}

// The table fixes how a client's name becomes a safe one. Only what follows the last slash or
// backslash stays, letters are folded to ASCII, a run of blanks becomes one underscore and leading
// dots and underscores go, while "_x_.jpg" keeps the underscore before its extension. A name of
// which nothing remains gives an empty string, which the upload route reports as an invalid
// filename.
TEST(SecureFilename, FoldsUnicodeAndRefusesPathParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Art.tif", "My_Art.tif"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"C:\\Users\\ana\\sunset.JPG", "sunset.JPG"},
      {"Ünïcödé façade.png", "Unicode_facade.png"},
      {"\xEF\xAC\x81le.png", "file.png"},  // the "fi" ligature folds to two letters
      {"a  b\tc.jpeg", "a_b_c.jpeg"},
      {"_x_.jpg", "x_.jpg"},
      {"..", ""},
      {"...", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ""},  // only non-ASCII letters
      {"what?*<>|.tif", "what.tif"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(panel::secure_filename(in), want) << in;
}

// Parts are judged one by one: a refused part adds a line to errors and the request still answers
// 200 with the others saved. Both lists keep the order in which the parts were sent.
TEST_F(UploadRoutes, SavesArtworkAndReportsPerFileErrors) {
  // The same 3 MiB goes in as a sidecar and as artwork, to show that the two have separate limits:
  // 3 * 1024 KB is 3072 KB, over the sidecar maximum of 2048 KB, while big.tif passes under the
  // artwork limit that holds when nothing is configured.
  const std::string three_mib(3 * 1024 * 1024, 'x');
  auto reply = upload({file_part("Sunset.TIF", "II*\0tiff"), file_part("sunset.jpg", "jpeg"),
                       file_part("layered.psd", "psd"), file_part("copy.json", three_mib),
                       file_part("big.tif", three_mib), file_part("\xE6\x97\xA5\xE6\x9C\xAC", "x")});
  EXPECT_EQ(reply["saved"], json({"Sunset.TIF", "sunset.jpg", "big.tif"}));
  // Errors name the file as the client sent it, not in its cleaned form; for the last part the
  // cleaned form is empty and would tell the user nothing.
  EXPECT_EQ(reply["errors"], json({"layered.psd: unsupported type", "copy.json: sidecar is 3072 KB, maximum is 2048 KB",
                                   "\xE6\x97\xA5\xE6\x9C\xAC: invalid filename"}));
  EXPECT_EQ(listed_names(incoming()), (std::vector<std::string>{"Sunset.TIF", "big.tif", "sunset.jpg"}));
  EXPECT_EQ(slurp(incoming() / "big.tif").size(), three_mib.size());
}

// The limit is given as a string and still counts as a number. The five extra bytes show the
// rounding: 3 * 1024 * 1024 + 5 bytes is reported as 3 MB, in whole megabytes rounded down. The
// refused file leaves nothing in incoming/, and the part after it is still saved.
TEST_F(UploadRoutes, ArtworkAboveTheSizeSettingIsRefusedWithItsSize) {
  data_.write("tovrane_config.json", R"({"UPLOAD_MAX_MB": "1"})");
  auto reply = upload({file_part("huge.tif", std::string(3 * 1024 * 1024 + 5, 'x')), file_part("ok.png", "png")});
  EXPECT_EQ(reply["saved"], json({"ok.png"}));
  EXPECT_EQ(reply["errors"], json({"huge.tif: file is 3 MB, maximum is 1 MB"}));
  EXPECT_EQ(listed_names(incoming()), (std::vector<std::string>{"ok.png"}));
}

TEST_F(UploadRoutes, CollidingNamesKeepEveryFileAndOneStemPerArtwork) {
  // The suffix given to a colliding name is the current local time, so the clock is held at
  // 08:15:02 to make the names predictable and to let several uploads fall within one second.
  testkit::ScopedFakeClock clock;
  clock->set(local_time(2026, 12, 14, 8, 15, 2));
  data_.write("incoming/art.tif", "old master");

  // The master collides, its preview does not: both take the same suffix.
  auto first = upload({file_part("art.tif", "new master"), file_part("art.jpg", "new preview")});
  // The queue groups files by stem. Had only the colliding master been renamed, art.jpg would have
  // been paired with the old art.tif and the new master would have stood alone.
  EXPECT_EQ(first["saved"], json({"art_20261214_081502.tif", "art_20261214_081502.jpg"}));
  // The same artwork again within the same second: nothing is replaced.
  auto second = upload({file_part("art.tif", "third master")});
  // Both art.tif and the name with the time suffix are taken by now, and the clock has not moved,
  // so a counter is added after the time.
  EXPECT_EQ(second["saved"], json({"art_20261214_081502_2.tif"}));
  // Two parts of the same name in one request.
  auto third = upload({file_part("twin.png", "a"), file_part("twin.png", "b")});
  // The first part gets the plain name because twin.png is free; the second must see the first as
  // taken although both belong to the same request, or "b" would overwrite "a".
  EXPECT_EQ(third["saved"], json({"twin.png", "twin_20261214_081502.png"}));

  EXPECT_EQ(slurp(incoming() / "art.tif"), "old master");
  EXPECT_EQ(slurp(incoming() / "art_20261214_081502.tif"), "new master");
  EXPECT_EQ(slurp(incoming() / "art_20261214_081502_2.tif"), "third master");
}

TEST_F(UploadRoutes, RefusesWithoutTheCsrfToken) {
  // The headers are left empty on purpose. The 403 must come without any of the upload staying on
  // disk, which is why the folder is checked as well as the status.
  auto r = browser_->post_form("/api/upload", {file_part("a.tif", "x")}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(listed_names(incoming()).empty());
}

// A large upload goes to disk as it arrives: the process's peak memory does not grow by
// anything near the file's size, and no half-written file is ever visible under its name.
TEST_F(UploadRoutes, StreamsALargeFileToDiskWithFlatMemory) {
  // At 256 MiB, holding the body in memory even once would raise the peak by four times the 64 MiB
  // allowed below, so the two behaviours cannot be mistaken for each other.
  constexpr std::size_t kSize = 256u * 1024 * 1024;
  constexpr std::size_t kChunk = 1024 * 1024;
  const std::string boundary = "----tovrane-test-boundary";
  // In a multipart body a delimiter line is two dashes plus the boundary, and the closing one has
  // two more dashes at its end. The blank line after the part's headers marks where the file's
  // bytes begin, so these strings must match the format exactly.
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"large.tif\"\r\n"
                           "Content-Type: image/tiff\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string chunk(kChunk, 'T');

  // ru_maxrss is the highest resident size the process has reached and it does not fall again, so
  // comparing it before and after also catches memory that was held only briefly during the
  // upload.
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  httplib::Headers headers = testkit::csrf_headers();
  // Client and server share this process, so a body built as one string would itself raise the
  // measured peak. The provider hands it out in pieces instead, while the total length is
  // announced up front and must equal the head, the file and the tail together.
  auto r = browser_->client().Post(
      "/api/upload", headers, head.size() + kSize + tail.size(),
      [&](size_t offset, size_t, httplib::DataSink& sink) {
        // httplib calls this again with the offset reached so far until the announced length has
        // been sent. An offset inside the head sends the rest of it. After that the offset is
        // counted from the start of the file: 0 sends the first 1 MiB, and once 256 such chunks
        // are out body_off equals kSize and the tail follows.
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        size_t body_off = offset - head.size();
        // The minimum keeps the last chunk from running past the file's end; without it a size
        // that is not a multiple of kChunk would push file bytes into the place of the closing
        // delimiter.
        if (body_off < kSize) return sink.write(chunk.data(), std::min(kChunk, kSize - body_off));
        size_t tail_off = body_off - kSize;
        return sink.write(tail.data() + tail_off, tail.size() - tail_off);
      },
      ("multipart/form-data; boundary=" + boundary).c_str());
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);

  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["saved"], json({"large.tif"}));
  EXPECT_EQ(fs::file_size(incoming() / "large.tif"), kSize);
  // On Linux ru_maxrss is in KiB, so the limit of 64 * 1024 below means 64 MiB.
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grown_kib, 64 * 1024) << "peak memory grew by " << grown_kib << " KiB for a 256 MiB upload";
}

// Drives the session directly, because stopping between two writes is hard to time over HTTP. It
// begins a part, writes three bytes and abandons the session without ever finishing the part.
TEST_F(UploadRoutes, InterruptedUploadLeavesNothingBehind) {
  panel::UploadSession session(incoming(), 1 << 20);
  session.begin_part("files", "half.tif");
  session.write("abc", 3);
  ASSERT_EQ(listed_names(incoming()).size(), 1u);  // the hidden temporary file
  // rfind with position 0 only looks at the start of the string, so a result of 0 means that the
  // name begins with ".upload-". The bytes gather under this name, and half.tif does not appear in
  // the folder.
  EXPECT_EQ(listed_names(incoming())[0].rfind(".upload-", 0), 0u);
  session.abandon();
  EXPECT_TRUE(listed_names(incoming()).empty());
  EXPECT_TRUE(get("/api/queue").empty());
}

TEST_F(UploadRoutes, QueueListsImagesAndDeleteStaysInsideTheFolder) {
  // The mix covers the listing rule: image extensions count in either case, so c.TIFF is listed,
  // while copy.json and notes.txt lie in the folder without showing in the queue.
  for (auto n : {"b.tif", "a.jpg", "a__src.png", "copy.json", "c.TIFF", "notes.txt"})
    data_.write("incoming/" + std::string(n), "x");
  data_.write("outside.tif", "keep me");
  EXPECT_EQ(get("/api/queue"), json({"a.jpg", "a__src.png", "b.tif", "c.TIFF"}));

  // Names in "filename" and "filenames" are taken together. The path that leads out of the folder
  // and the name that does not exist are passed over without failing the request, and deleting
  // a.jpg takes a__src.png, which belongs to the same stem, with it.
  auto reply = post("/api/queue/delete", {{"filename", "../outside.tif"}, {"filenames", {"a.jpg", "missing.tif"}}});
  EXPECT_EQ(reply, json({{"ok", true}, {"removed", {"a.jpg", "a__src.png"}}}));
  EXPECT_TRUE(fs::exists(data_.path() / "outside.tif"));

  // "all" empties the folder and not just the listed queue: copy.json and notes.txt go too,
  // although /api/queue did not show them.
  reply = post("/api/queue/delete", {{"all", true}});
  EXPECT_EQ(reply["removed"], json({"b.tif", "c.TIFF", "copy.json", "notes.txt"}));
  EXPECT_TRUE(get("/api/queue").empty());
}

// Each waiting artwork with its state: queued in incoming/, running in processing/, or failed
// as the worker recorded it (reason and next retry), read with the queue; Retry asks the worker.
TEST_F(UploadRoutes, QueueDetailShowsEachStemStateAndRetryRequestsMerge) {
  data_.write("incoming/waiting.tif", "x");
  data_.write("incoming/waiting.jpg", "x");
  data_.write("incoming/broken.tif", "x");  // a failed drop's files wait here for the retry
  data_.write("processing/running.tif", "x");
  data_.write("processing/running.jpg", "x");
  // These entries carry no "stem" of their own, so the key serves as both drop and stem. The first
  // records two files of which only broken.tif is in incoming/; the second records a file that is
  // in neither folder. The expectations below depend on that difference.
  shared::write_json_atomic(data_.path() / "failed_drops.json",
                            json{{"broken",
                                  {{"failures", 2},
                                   {"next_retry", "2026-12-14T10:15:00Z"},
                                   {"reason", "Storage refused the upload (HTTP 403)"},
                                   {"files", {"broken.tif", "broken.jpg"}}}},
                                 {"elsewhere", {{"failures", 1}, {"reason", "x"}, {"files", {"elsewhere.tif"}}}}});

  // The plain reply is unchanged: the list of names.
  EXPECT_EQ(get("/api/queue"), json({"broken.tif", "waiting.jpg", "waiting.tif"}));
  // With detail=1 the reply is an object holding the same names under "files" plus one entry per
  // artwork under "stems", sorted by stem, so the indexes below run broken, elsewhere, running,
  // waiting.
  auto detail = get("/api/queue?detail=1");
  EXPECT_EQ(detail["files"], json({"broken.tif", "waiting.jpg", "waiting.tif"}));
  ASSERT_EQ(detail["stems"].size(), 4u);
  // The recorded broken.jpg is missing from "files" because it is not in incoming/: while
  // something still waits, the entry lists what is really there. With nothing waiting, as for
  // "elsewhere", the recorded names are shown and files_waiting is left out.
  EXPECT_EQ(detail["stems"][0], json({{"key", "broken"},
                                      {"drop", "broken"},
                                      {"stem", "broken"},
                                      {"state", "failed"},
                                      {"files", {"broken.tif"}},
                                      {"files_waiting", true},
                                      {"reason", "Storage refused the upload (HTTP 403)"},
                                      {"next_retry", "2026-12-14T10:15:00Z"},
                                      {"failures", 2}}));
  EXPECT_EQ(detail["stems"][1]["state"], "failed");  // recorded, its files elsewhere
  EXPECT_EQ(detail["stems"][1]["files"], json({"elsewhere.tif"}));
  EXPECT_FALSE(detail["stems"][1].contains("files_waiting")) << "nothing of it to remove from the queue";
  // Whole-object comparison also proves what is absent: an artwork that has not failed has no
  // drop, reason or failures field.
  EXPECT_EQ(detail["stems"][2],
            json({{"key", "running"}, {"stem", "running"}, {"state", "processing"}, {"files", {"running.jpg", "running.tif"}}}));
  EXPECT_EQ(detail["stems"][3],
            json({{"key", "waiting"}, {"stem", "waiting"}, {"state", "queued"}, {"files", {"waiting.jpg", "waiting.tif"}}}));

  // A retry of a drop that is not failed is refused; two retries before the worker's tick merge.
  EXPECT_EQ(post("/api/queue/retry", {{"stem", "waiting"}}, 400)["ok"], false);
  EXPECT_EQ(post("/api/queue/retry", json::object(), 400)["ok"], false);
  EXPECT_EQ(post("/api/queue/retry", {{"stem", "broken"}})["ok"], true);
  EXPECT_EQ(post("/api/queue/retry", {{"stem", "elsewhere"}})["ok"], true);
  EXPECT_EQ(post("/api/queue/retry", {{"stem", "broken"}})["ok"], true);
  // "broken" was asked for twice and appears once. The request is written to a file of its own and
  // failed_drops.json is not touched, as that is the worker's record.
  EXPECT_EQ(json::parse(data_.read("failed_drops_retry.json")), json({{"stems", {"broken", "elsewhere"}}}));
  auto r = browser_->post("/api/queue/retry", json({{"stem", "broken"}}).dump());
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200) << "the retry route is behind the CSRF guard";
  // Asked for again: queued at once, while the request waits for the worker, while the worker
  // takes it in, and once it has marked the drop as retrying, until the retry has run.
  auto states = [&] {
    // The route is asked again on every call, so each step below sees the files as they are at
    // that moment. State and flag are joined into one string, which lets a single comparison check
    // both.
    std::map<std::string, std::string> out;
    const json detail = get("/api/queue?detail=1");
    for (const auto& e : detail["stems"])
      out[e["stem"].get<std::string>()] =
          e["state"].get<std::string>() + (e.value("retry_requested", false) ? "+requested" : "");
    return out;
  };
  EXPECT_EQ(states()["broken"], "queued+requested");
  EXPECT_EQ(states()["elsewhere"], "queued+requested");
  // Stands in for the worker, which renames the request file while it takes it in. Were the
  // .applying name ignored, the row would flip back to failed for that moment.
  fs::rename(data_.path() / "failed_drops_retry.json", data_.path() / "failed_drops_retry.json.applying");
  EXPECT_EQ(states()["broken"], "queued+requested");
  fs::remove(data_.path() / "failed_drops_retry.json.applying");
  // With both request files gone and no mark on the entry yet, nothing shows that a retry is under
  // way, so the recorded failure is what counts again.
  EXPECT_EQ(states()["broken"], "failed");
  json marked = json::parse(data_.read("failed_drops.json"));
  marked["broken"]["retrying"] = true;
  // A completed drop whose failed provider is tried again alone.
  marked["dusk"] = {{"failures", 1},
                    {"next_retry", "2026-12-14T10:20:00Z"},
                    {"reason", "Printful (Poster: HTTP 500)"},
                    {"files", json::array()},
                    {"providers", {"printful"}},
                    {"drop", {{"title", "Harbour Blue"}}}};
  shared::write_json_atomic(data_.path() / "failed_drops.json", marked);
  shared::write_json_atomic(data_.path() / "drop_outcomes.json",
                            json{{"dusk",
                                  {{"title", "Harbour Blue"},
                                   {"result", "partial"},
                                   {"providers",
                                    {{"gelato", {{"state", "created"}, {"count", 2}}},
                                     {"printful", {{"state", "failed"}, {"reason", "Poster: HTTP 500"}}}}}}}});
  // No request file exists at this point, so the "retrying" mark in the entry is what keeps the
  // drop queued.
  EXPECT_EQ(states()["broken"], "queued+requested");
  // Sorted by stem, dusk comes right after broken. It has no files in any folder and is listed
  // from its failure entry alone; the outcome adds what became of the providers. Gelato made its
  // products and Printful did not, so it reads partial and not failed.
  auto dusk = get("/api/queue?detail=1")["stems"][1];
  EXPECT_EQ(dusk["stem"], "dusk");
  EXPECT_EQ(dusk["state"], "partial");
  EXPECT_EQ(dusk["retry_providers"], json({"printful"}));
  EXPECT_EQ(dusk["providers"]["printful"]["reason"], "Poster: HTTP 500");
  EXPECT_EQ(post("/api/queue/retry", {{"stem", "dusk"}})["ok"], true);
  EXPECT_EQ(states()["dusk"], "queued+requested");

  // An unreadable failed-drops file never breaks the queue.
  data_.write("failed_drops.json", "{ half");
  fs::remove(data_.path() / "failed_drops_retry.json");
  // Without the failure entries "elsewhere" and "dusk" have nothing to be listed from. What
  // remains comes from the folders: broken, running and waiting.
  EXPECT_EQ(get("/api/queue?detail=1")["stems"].size(), 3u);
}

// Two drops of one file name are two entries, each with its own drop id, retry and outcome; a
// drop the worker runs shows as creating products once its files have left processing/; the
// refusals of a drop that has products can be dismissed, and the pending list reads each
// record's own drop.
TEST_F(UploadRoutes, DropsOfOneNameAreListedApartWithTheirStageAndOutcome) {
  // All three drops share the stem "dusk", so nothing but these ids can tell them apart. An entry
  // with an id as its key carries the stem in a field.
  const std::string first = "a1b2c3d4e5f6", second = "0f0e0d0c0b0a", running = "9a9a9a9a9a9a";
  shared::write_json_atomic(data_.path() / "failed_drops.json",
                            json{{first,
                                  {{"stem", "dusk"},
                                   {"failures", 3},
                                   {"next_retry", "2026-12-14T10:20:00Z"},
                                   {"reason", "Printful (Poster: HTTP 500)"},
                                   {"files", json::array()},
                                   {"providers", {"printful"}},
                                   {"drop", {{"title", "Harbour Blue"}}}}},
                                 {second,
                                  {{"stem", "dusk"},
                                   {"failures", 1},
                                   {"held", true},
                                   {"reason", "Gelato (HTTP 400: Invalid product template)"},
                                   {"files", json::array()},
                                   {"providers", {"gelato"}},
                                   {"drop", {{"title", "Night Harbour"}}}}}});
  auto outcome = [](const std::string& title, const std::string& result, int made, int expected) {
    return json{{"stem", "dusk"}, {"title", title}, {"result", result}, {"at", "2026-12-14T10:00:00Z"},
                {"made", made},   {"expected", expected}, {"providers", json::object()}};
  };
  shared::write_json_atomic(data_.path() / "drop_outcomes.json",
                            json{{first, outcome("Harbour Blue", "partial", 3, 4)},
                                 {second, outcome("Night Harbour", "partial", 2, 4)},
                                 // written before drops had ids: keyed by the stem, no counts
                                 {"copper", {{"title", "Copper Tide"},
                                             {"result", "complete"},
                                             {"at", "2026-12-13T09:00:00Z"},
                                             {"providers", {{"gelato", {{"state", "created"}, {"count", 2}}}}}}}});
  // A drop counts as running only while last_update is recent. No file is placed in processing/
  // here, so this list is the one source from which the running drop can be shown.
  shared::write_json_atomic(data_.path() / "worker_stats.json",
                            json{{"last_update", shared::epoch_now()},
                                 {"drops_running", {{{"drop", running}, {"stem", "dusk"}}}}});

  json detail = get("/api/queue?detail=1");
  // Indexing by key would fold two entries with the same key into one, so the size of 3 checked
  // below also proves that the keys differ.
  std::map<std::string, json> by_key;
  for (const auto& e : detail["stems"]) {
    EXPECT_EQ(e["stem"], "dusk") << e.dump();
    by_key[e["key"].get<std::string>()] = e;
  }
  ASSERT_EQ(by_key.size(), 3u) << detail.dump();
  EXPECT_EQ(by_key[first]["state"], "partial");
  EXPECT_EQ(by_key[first]["failures"], 3);
  EXPECT_EQ(by_key[first]["made"], 3);
  EXPECT_EQ(by_key[first]["expected"], 4);
  // The flag is left out when a drop is not held, so a reader has to test for its presence and not
  // expect false.
  EXPECT_FALSE(by_key[first].contains("held"));
  EXPECT_EQ(by_key[second]["held"], true);
  EXPECT_EQ(by_key[second]["failures"], 1);
  EXPECT_EQ(by_key[second]["retry_providers"], json({"gelato"}));
  EXPECT_EQ(by_key[running]["state"], "processing");
  EXPECT_EQ(by_key[running]["stage"], "creating products");
  EXPECT_EQ(by_key[running]["drop"], running);
  // This older outcome has no "made" field, so the 2 is taken from Gelato's count. "expected"
  // cannot be derived from it and is left out of the reply.
  EXPECT_EQ(detail["outcomes"]["copper"],
            json({{"stem", "copper"}, {"title", "Copper Tide"}, {"result", "complete"}, {"at", "2026-12-13T09:00:00Z"},
                  {"made", 2}}));
  EXPECT_EQ(detail["outcomes"][second]["made"], 2);
  // A UTC stamp such as 2026-12-14T10:20:00Z, the form that next_retry uses, is 20 characters
  // long.
  EXPECT_EQ(detail["now"].get<std::string>().size(), 20u);

  // Only held refusals can be dismissed; a dismissed drop leaves the list at once.
  EXPECT_EQ(post("/api/queue/dismiss", {{"drop", first}}, 400)["ok"], false);
  EXPECT_EQ(post("/api/queue/dismiss", {{"drop", "nope"}}, 400)["ok"], false);
  EXPECT_EQ(post("/api/queue/dismiss", {{"drop", second}})["ok"], true);
  EXPECT_EQ(post("/api/queue/retry", {{"drop", first}})["ok"], true);
  EXPECT_EQ(post("/api/queue/retry", {{"drop", "nope"}}, 400)["ok"], false);
  // Retries and dismissals go to the worker in the same file under separate lists. Requests made
  // by drop id land in "drops", those made by stem in "stems", and the refused ones have left no
  // trace.
  EXPECT_EQ(json::parse(data_.read("failed_drops_retry.json")), json({{"dismiss", {second}}, {"drops", {first}}}));
  detail = get("/api/queue?detail=1");
  ASSERT_EQ(detail["stems"].size(), 2u) << detail.dump();
  EXPECT_EQ(detail["stems"][0]["key"], running);  // sorted by stem, then drop id
  for (const auto& e : detail["stems"]) {
    if (e["key"] != first) continue;
    EXPECT_EQ(e["state"], "queued");
    EXPECT_EQ(e["retry_requested"], true);
  }

  // A worker gone quiet runs nothing.
  shared::write_json_atomic(data_.path() / "worker_stats.json",
                            json{{"last_update", shared::epoch_now() - 600},
                                 {"drops_running", {{{"drop", running}, {"stem", "dusk"}}}}});
  // A last_update 600 seconds old counts as a silent worker, so the running drop disappears from
  // the list. The second drop stays dismissed, which leaves the first.
  EXPECT_EQ(get("/api/queue?detail=1")["stems"].size(), 1u);

  // Each pending record reads its own drop's outcome, the same count the queue shows.
  auto record = [](const std::string& title, const std::string& drop) {
    // Builds a pending record with or without a drop id. Its own "expected" counts the products of
    // the sync, while the view reports the number from the drop's outcome separately as
    // drop_expected.
    json r = {{"title", title}, {"expected", 4}, {"done_ids", json::array()}, {"queued_at", 1000},
              {"source_filename", "dusk.tif"}, {"sync_timed_out", false}};
    if (!drop.empty()) r["drop_id"] = drop;
    return r;
  };
  shared::write_json_atomic(data_.path() / "pending_sync.json",
                            json::array({record("Night Harbour", second), record("Harbour Blue", "")}));
  const json pending = get("/api/pending");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["drop"], second);
  EXPECT_EQ(pending[0]["made"], 2);
  EXPECT_EQ(pending[0]["drop_expected"], 4);
  // Both outcomes share the stem dusk from dusk.tif, so the title has to decide: "Harbour Blue"
  // leads to the first drop with 3 made, where the stem alone could just as well give the second
  // with 2.
  EXPECT_EQ(pending[1]["made"], 3) << "a record without a drop id finds the outcome of its stem and title";
}

// A failed drop's files removed from the queue (the Remove of its dashboard row) take its entry
// with them, so a new export dropped under the same name, as the refusal of an unreadable file
// says to do, is saved under that name and waits as new artwork instead of being held as the old
// one. A drop with a file left in the queue, and a provider retry (its artwork archived), stay.
TEST_F(UploadRoutes, RemovingAFailedDropsFilesForgetsItsEntry) {
  const std::string unreadable = "a1b2c3d4e5f6", pair = "0f0e0d0c0b0a", retry = "9a9a9a9a9a9a";
  data_.write("incoming/broken.tif", "not a tiff");
  data_.write("incoming/pair.tif", "x");
  data_.write("incoming/pair.jpg", "x");
  shared::write_json_atomic(
      data_.path() / "failed_drops.json",
      json{{unreadable,
            {{"stem", "broken"},
             {"failures", 1},
             {"held", true},
             {"reason", "broken.tif cannot be read as an image - remove it from the queue and drop a new export"},
             {"files", {"broken.tif"}}}},
           {pair,
            {{"stem", "pair"},
             {"failures", 2},
             {"next_retry", "2026-12-14T10:15:00Z"},
             {"reason", "Storage refused the upload (HTTP 403)"},
             {"files", {"pair.tif", "pair.jpg"}}}},
           {retry,
            {{"stem", "broken"},
             {"failures", 1},
             {"held", true},
             {"reason", "Printful refused"},
             {"files", json::array()},
             {"providers", {"printful"}},
             {"drop", {{"title", "Old Broken"}}}}}});
  // Reads the queue afresh and indexes it by key. Two of the entries have the stem "broken", so an
  // index by stem would lose one of them.
  auto entries = [&] {
    std::map<std::string, json> by_key;
    const json detail = get("/api/queue?detail=1");
    for (const auto& e : detail["stems"]) by_key[e["key"].get<std::string>()] = e;
    return by_key;
  };
  auto before = entries();
  EXPECT_EQ(before[unreadable]["state"], "failed");
  EXPECT_EQ(before[unreadable]["files_waiting"], true);
  EXPECT_FALSE(before[retry].contains("files_waiting")) << "a provider retry has nothing in the queue";

  auto reply = post("/api/queue/delete", {{"filenames", {"broken.tif", "pair.jpg"}}});
  EXPECT_EQ(reply["removed"], json({"broken.tif", "pair.jpg"}));
  const json failed = json::parse(data_.read("failed_drops.json"));
  EXPECT_FALSE(failed.contains(unreadable)) << failed.dump();
  EXPECT_TRUE(failed.contains(pair)) << "pair.tif still waits";
  // This entry has the same stem as the removed file and an empty file list, so none of its files
  // is left in the queue either. It must stay all the same: an entry is forgotten because one of
  // its own files was removed, not by its stem or because its list is empty.
  EXPECT_TRUE(failed.contains(retry));
  auto after = entries();
  EXPECT_EQ(after.count(unreadable), 0u);
  EXPECT_EQ(after[pair]["state"], "failed");

  // The new export, under the old name.
  EXPECT_EQ(upload({file_part("broken.tif", "II*\0new tiff")})["saved"], json({"broken.tif"}));
  after = entries();
  EXPECT_EQ(after.count(unreadable), 0u);
  // New artwork has no drop id yet, so its key is its stem. The provider retry with that stem is
  // still recorded, yet it neither claims the new file nor holds it back.
  ASSERT_EQ(after.count("broken"), 1u);
  EXPECT_EQ(after["broken"]["state"], "queued");
  EXPECT_EQ(after["broken"]["files"], json({"broken.tif"}));

  // Removing the rest of the pair forgets it too; removing nothing changes nothing.
  post("/api/queue/delete", {{"filename", "pair.tif"}});
  // Compares the whole file with the copy parsed earlier, so the remaining entry must be unchanged
  // in each field as well as present.
  EXPECT_EQ(json::parse(data_.read("failed_drops.json")), json({{retry, failed[retry]}}));
  EXPECT_EQ(post("/api/queue/delete", {{"filename", "missing.tif"}})["removed"], json::array());
}

TEST_F(UploadRoutes, HostedAccountQueueStateComesFromItsOwnWorkerFolder) {
  web::AccountScope mine{"ana@example.com"};
  auto folders = panel::QueueFolders::of(mine);
  // The folder is taken from where the account keeps pending_sync.json, so queue and sync routes
  // are held to the same place.
  EXPECT_EQ(folders.state_dir, mine.state_file("pending_sync.json").parent_path());
  EXPECT_EQ(folders.processing, folders.state_dir / "processing");
  EXPECT_EQ(folders.incoming, mine.incoming_dir());
  shared::write_json_atomic(folders.state_dir / "failed_drops.json",
                            json{{"mine", {{"failures", 1}, {"reason", "r"}, {"files", {"mine.tif"}}}}});
  // A decoy in the desktop folder: had the route read the wrong folder, or both, the stem or the
  // count below would differ.
  shared::write_json_atomic(data_.path() / "failed_drops.json",
                            json{{"desktop", {{"failures", 1}, {"reason", "r"}, {"files", {"desktop.tif"}}}}});
  browser_->set_session(server_->session_cookie({{"_authed", true}, {"user_id", "ana@example.com"}}));
  auto stems = get("/api/queue?detail=1")["stems"];
  ASSERT_EQ(stems.size(), 1u);
  EXPECT_EQ(stems[0]["stem"], "mine");
  // The desktop's failed drop is unknown to this account, so the answer is the same 400 as for a
  // drop that never failed.
  EXPECT_EQ(post("/api/queue/retry", {{"stem", "desktop"}}, 400)["ok"], false);
}

// ---------------------------------------------------------------- pending syncs

namespace {

// A record as it stands in pending_sync.json, with two of its three products done. queued_at is in
// epoch seconds, which is how a clock set to 1075 gives an age of 75.
json pending_record(const std::string& title, bool timed_out, const std::string& archived = "",
                    double queued_at = 1000) {
  return {{"title", title},
          {"expected", 3},
          {"done_ids", {1, 2}},
          {"queued_at", queued_at},
          {"sync_timed_out", timed_out},
          {"source_filename", title + ".tif"},
          {"archived_path", archived}};
}

}  // namespace

// What the worker of a scope has to do, judged from its folders: each case lays out one state
// and names whether there is work now and, when not, the next timed retry.
TEST(AccountWork, TellsWorkNowTimedWorkAndNone) {
  testkit::TempDataDir data;
  const double now = 1'900'000'000;  // 2030-03-17T17:46:40Z
  const std::string past = "2030-03-17T17:40:00Z", soon = "2030-03-17T17:50:00Z", later = "2030-03-17T18:30:00Z";
  // 200 seconds after 17:46:40 is 17:50:00, the same moment as the text in soon, so the number
  // expected from account_work can be compared with the stamp in the file.
  const double soon_epoch = now + 200;
  // One layout of files and the verdict expected for it. next_due stays empty both when nothing is
  // timed and when there is work right now, since a later time does not matter then.
  struct Case {
    const char* name;
    std::map<std::string, std::string> incoming, state;  // file name -> content
    bool now;
    std::optional<double> next_due;
    bool syncs_only = false;
  };
  auto failed = [](const json& entries) { return entries.dump(); };
  // Artwork in incoming/ does not by itself mean work: a failure entry that is held or timed for
  // later takes its stem out, and only a time that has passed brings it back. Two timed entries
  // give the earlier one, 17:50 before 18:30. syncs_only is true just where pending syncs are the
  // whole work; adding artwork turns it off.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, false, std::nullopt},
      {"artwork waiting", {{"dusk.tif", "m"}, {"dusk.jpg", "p"}}, {}, true, std::nullopt},
      {"a sidecar alone is no artwork", {{"dusk.json", "{}"}}, {}, false, std::nullopt},
      {"held for the artist's Retry",
       {{"dusk.tif", "m"}},
       {{"failed_drops.json", failed({{"a1b2", {{"stem", "dusk"}, {"held", true}, {"failures", 1}}}})}},
       false,
       std::nullopt},
      {"a failed drop timed for later",
       {{"dusk.tif", "m"}},
       {{"failed_drops.json", failed({{"a1b2", {{"stem", "dusk"}, {"next_retry", soon}, {"failures", 1}}}})}},
       false,
       soon_epoch},
      {"a failed drop whose retry is due",
       {{"dusk.tif", "m"}},
       {{"failed_drops.json", failed({{"a1b2", {{"stem", "dusk"}, {"next_retry", past}, {"failures", 2}}}})}},
       true,
       std::nullopt},
      {"the earliest of two timed retries",
       {{"dusk.tif", "m"}},
       {{"failed_drops.json",
         failed({{"a1b2", {{"stem", "dusk"}, {"next_retry", later}}},
                 {"c3d4",
                  {{"stem", "tide"}, {"providers", {"printful"}}, {"next_retry", soon}, {"files", json::array()}}}})}},
       false,
       soon_epoch},
      {"a held provider retry waits for the artist",
       {},
       {{"failed_drops.json", failed({{"c3d4", {{"stem", "tide"}, {"providers", {"printful"}}, {"held", true}}}})}},
       false,
       std::nullopt},
      {"a retry the artist asked for", {}, {{"failed_drops_retry.json", R"({"drops": ["c3d4"]})"}}, true, std::nullopt},
      {"pending Shopify syncs", {}, {{"pending_sync.json", R"([{"title": "Dusk"}])"}}, true, std::nullopt, true},
      {"pending syncs and artwork",
       {{"dusk.tif", "m"}},
       {{"pending_sync.json", R"([{"title": "Dusk"}])"}},
       true,
       std::nullopt,
       false},
      {"an empty sync queue", {}, {{"pending_sync.json", "[]"}}, false, std::nullopt},
      {"an unfinished drop", {}, {{"drop_journal.json", R"([{"id": "a1b2"}])"}}, true, std::nullopt},
      {"a drop staged in processing/", {}, {{"processing/dusk.tif", "m"}}, true, std::nullopt},
      {"a sync retry asked for", {}, {{"pending_sync_retry.json", "{}"}}, true, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new account for each case gives it empty folders of its own, so files laid out for an
    // earlier case cannot change the verdict.
    const web::AccountScope scope{"work-" + std::to_string(n++) + "@example.com"};
    const auto f = panel::QueueFolders::of(scope);
    // The helper writes relative to the data folder while the account's folders are full paths,
    // hence the conversion. State names may hold a subfolder, as in processing/dusk.tif.
    for (const auto& [name, content] : c.incoming) data.write(fs::relative(f.incoming / name, data.path()), content);
    for (const auto& [name, content] : c.state) data.write(fs::relative(f.state_dir / name, data.path()), content);
    const auto work = panel::account_work(f, now);
    EXPECT_EQ(work.now, c.now) << c.name << ": " << work.what;
    EXPECT_EQ(work.next_due, c.next_due) << c.name;
    EXPECT_EQ(work.syncs_only, c.syncs_only) << c.name;
    // The reason is required only when there is work now; otherwise the test leaves it open.
    if (c.now) {
      EXPECT_FALSE(work.what.empty()) << c.name;
    }
  }
}

TEST_F(UploadRoutes, PendingViewRetryAndDismiss) {
  json fallback = pending_record("Calm", false);
  fallback["metadata"] = {{"title", "Calm"}, {"_fallback_copy", true}};
  shared::write_json_atomic(data_.path() / "pending_sync.json",
                            json::array({pending_record("Dawn, over the hills", true), fallback}));
  testkit::ScopedFakeClock clock;
  // The records were queued at 1000, so 1075 makes age_seconds exactly 75.
  clock->set(std::chrono::system_clock::from_time_t(1075));
  auto view = get("/api/pending");
  ASSERT_EQ(view.size(), 2u);
  // "done" is the number of ids in done_ids, 2 here; the ids themselves and the archive path are
  // not part of the view.
  EXPECT_EQ(view[0], json({{"title", "Dawn, over the hills"},
                           {"expected", 3},
                           {"done", 2},
                           {"collection", false},
                           {"age_seconds", 75},
                           {"sync_timed_out", true},
                           {"source_filename", "Dawn, over the hills.tif"},
                           {"fallback_copy", false}}));
  EXPECT_EQ(view[1]["fallback_copy"], true) << "every model failed for this drop: the dashboard says so";

  // A title the account holds no pending sync for is not queued as though it were.
  auto unknown = post("/api/sync/retry", {{"titles", {"Dawn, over the hills", "Nowhere"}}}, 404);
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "No pending sync named Nowhere");
  EXPECT_FALSE(worker::read_retry_sentinel().present);

  // Two retries before the worker's next tick are both kept.
  EXPECT_EQ(post("/api/sync/retry", {{"titles", {"Dawn, over the hills"}}})["ok"], true);
  // Calm is written again as timed out, because a sync still under way is not accepted for a
  // retry. The sentinel already names the other title and must keep it.
  shared::write_json_atomic(data_.path() / "pending_sync.json",
                            json::array({pending_record("Dawn, over the hills", true), pending_record("Calm", true)}));
  EXPECT_EQ(post("/api/sync/retry", {{"titles", {"Calm"}}})["ok"], true);
  auto sentinel = worker::read_retry_sentinel();
  EXPECT_EQ(sentinel.titles, (std::vector<std::string>{"Calm", "Dawn, over the hills"}));

  // Without titles only timed-out records go; the worker learns it through the sentinel.
  worker::clear_pending_queue();
  // The worker's queue lives in memory and is process-wide, which is why it is cleared before and
  // after. It is filled with the same two titles as the file, so that the route's effect on the
  // file and the sentinel's effect on the queue can be checked separately.
  worker::enqueue_pending(worker::PendingArtworkSync::make("Dawn, over the hills", 3));
  worker::enqueue_pending(worker::PendingArtworkSync::make("Calm", 1));
  shared::write_json_atomic(data_.path() / "pending_sync.json",
                            json::array({pending_record("Dawn, over the hills", true), pending_record("Calm", false)}));
  EXPECT_EQ(post("/api/sync/dismiss", json::object()), json({{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(get("/api/pending").size(), 1u);
  // The route has shortened the file, but the queue in memory still holds both records until the
  // sentinel is applied. That removes the one dismissed title, leaves Calm and deletes the
  // sentinel so that it is not applied again.
  EXPECT_EQ(worker::apply_dismiss_sentinel(), 1u);
  EXPECT_EQ(worker::pending_queue_size(), 1u);
  EXPECT_FALSE(fs::exists(worker::pending_dismiss_file()));
  worker::clear_pending_queue();
}

// Retry Sync answers what it queued: a sync still under way is not queued (and the answer says
// so instead of "Retry queued"), a drop left unfinished at the sync's hard timeout is listed with
// its reason and can be retried or dismissed.
TEST_F(UploadRoutes, RetrySyncAnswersWhatItQueued) {
  shared::write_json_atomic(data_.path() / "pending_sync.json", json::array({pending_record("Calm", false)}));
  auto none = post("/api/sync/retry", json::object(), 409);
  // Calm has not timed out and no title was named, so there is nothing to queue: the reply is 409
  // and lists that as an empty array. Naming Calm, as below, gets the same status with a reason
  // that speaks of that title.
  EXPECT_EQ(none, json({{"ok", false},
                        {"queued", json::array()},
                        {"error", "Nothing to retry - no sync has timed out or been left unfinished."}}));
  auto waiting = post("/api/sync/retry", {{"titles", {"Calm"}}}, 409);
  EXPECT_EQ(waiting["error"],
            "Nothing to retry - Calm is still syncing; only a sync that timed out or was left unfinished can be "
            "retried.");
  EXPECT_FALSE(worker::read_retry_sentinel().present);

  // Left unfinished by the worker (as it keeps such a record), with a worker that runs.
  const std::string reason =
      "No product appeared in Shopify within 2 hours: nothing was completed, no collection was made and the drop was "
      "not announced.";
  json tide = pending_record("Tide", false);
  // Unfinished records are kept in a file of their own, each wrapped with a key, the reason and
  // the time. The sync itself sits under "record", from which the view must take title and counts.
  shared::write_json_atomic(
      data_.path() / "pending_sync_unfinished.json",
      json::array({{{"key", "Tide\x1f\x1fTide.tif"}, {"reason", reason}, {"unfinished_at", 8200}, {"record", tide}}}));
  shared::write_json_atomic(data_.path() / "worker_stats.json", json{{"last_update", shared::epoch_now()}});
  auto view = get("/api/pending");
  // The view joins both files, the running syncs first and the unfinished ones after them.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1]["title"], "Tide");
  EXPECT_EQ(view[1]["unfinished"], true);
  EXPECT_EQ(view[1]["reason"], reason);
  EXPECT_EQ(view[1]["done"], 2);

  // A known title that cannot be retried does not fail the request as long as another can: Tide is
  // queued and Calm is reported under not_queued. Compare the unknown title above, which refuses
  // everything.
  auto queued = post("/api/sync/retry", {{"titles", {"Calm", "Tide"}}});
  EXPECT_EQ(queued, json({{"ok", true},
                          {"queued", {"Tide"}},
                          {"not_queued", {"Calm"}},
                          {"message", "Retry queued for Tide - the worker applies it on its next poll (~5s)"}}));
  EXPECT_EQ(worker::read_retry_sentinel().titles, std::vector<std::string>{"Tide"});

  EXPECT_EQ(post("/api/sync/dismiss", {{"titles", {"Tide"}}}), json({{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(get("/api/pending").size(), 1u);
  // Dismissing the last unfinished record leaves an empty array in the file. Calm lies in the
  // other file and is not affected.
  EXPECT_EQ(shared::read_json(data_.path() / "pending_sync_unfinished.json"), json::array());
}

// If an unreadable file were taken for an empty queue and written back, the pending records in it
// would be lost. Dismiss therefore answers 200 with ok false and leaves the bytes alone, while the
// view answers 500 with an error instead of an empty list.
TEST_F(UploadRoutes, DismissNeverRewritesAnUnreadableQueueFile) {
  data_.write("pending_sync.json", "{ not json");
  auto reply = post("/api/sync/dismiss", json::object());
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(data_.read("pending_sync.json"), "{ not json");
  auto r = browser_->get("/api/pending");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(json::parse(r->body).contains("error"));
}

// The possible duplicates a look-up left are listed as the worker keeps them and dismissed one
// by one, each account's from its own worker's folder; a list that cannot be read answers 500
// with why (never an empty list) and is left as it is.
TEST_F(UploadRoutes, PossibleDuplicatesAreListedAndDismissed) {
  EXPECT_EQ(get("/api/duplicates"), json({{"notices", json::array()}}));
  providers::DuplicateLeft left;
  left.vendor = "Printful";
  left.kind = "product";
  left.name = "Dusk | Poster";
  left.ids = {"7001", "7002"};
  left.kept = "7001";
  // Uses the worker's own function to leave the notice, so the route is tested against the format
  // the worker really writes.
  worker::note_possible_duplicate(left);
  auto view = get("/api/duplicates");
  ASSERT_EQ(view["notices"].size(), 1u) << view.dump();
  EXPECT_EQ(view["notices"][0]["message"],
            "Printful holds 2 products named 'Dusk | Poster' (ids 7001, 7002) - this drop uses 7001; check them in "
            "Printful and delete the one you do not want");
  // The key is taken from the reply and sent back as it is, so the test does not depend on how it
  // is composed.
  const std::string key = view["notices"][0]["key"];

  auto r = browser_->post("/api/duplicates/dismiss", json{{"key", key}}.dump(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << "without the CSRF token nothing is dismissed";
  // A request without a key is malformed and gets 400; a key that matches no notice gets 404.
  // After these and the one without a token the notice must still be there.
  EXPECT_EQ(post("/api/duplicates/dismiss", json::object(), 400)["ok"], false);
  EXPECT_EQ(post("/api/duplicates/dismiss", {{"key", "printful/product/Other/1,2"}}, 404)["ok"], false);
  EXPECT_EQ(get("/api/duplicates")["notices"].size(), 1u);
  EXPECT_EQ(post("/api/duplicates/dismiss", {{"key", key}}), json({{"ok", true}}));
  EXPECT_EQ(get("/api/duplicates"), json({{"notices", json::array()}}));

  // A hosted account reads its own worker's list, not the desktop's nor another account's.
  web::AccountScope ana{"ana@example.com"};
  const auto ana_dir = panel::WorkerScope::of(ana).base_dir;
  fs::create_directories(ana_dir);
  left.name = "Ana | Canvas";
  // The notice goes straight into the folder of Ana's worker. No worker runs in this test, so the
  // folder had to be created first.
  shared::write_json_atomic(worker::possible_duplicates_file(ana_dir),
                            json{{"notices", {worker::duplicate_notice(left, 1000)}}});
  browser_->set_session(server_->session_cookie({{"_authed", true}, {"user_id", "ana@example.com"}}));
  view = get("/api/duplicates");
  ASSERT_EQ(view["notices"].size(), 1u);
  EXPECT_EQ(view["notices"][0]["name"], "Ana | Canvas");
  browser_->set_session(server_->session_cookie({{"_authed", true}, {"user_id", "bo@example.com"}}));
  EXPECT_EQ(get("/api/duplicates"), json({{"notices", json::array()}}));
  browser_->set_session(server_->session_cookie({{"_authed", true}, {"user_id", "ana@example.com"}}));

  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // request below finds the broken content on disk.
  std::ofstream(worker::possible_duplicates_file(ana_dir), std::ios::trunc) << "{ not json";
  auto unreadable = browser_->get("/api/duplicates");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 500);
  EXPECT_NE(json::parse(unreadable->body).value("error", "").find("possible_duplicates.json cannot be read"),
            std::string::npos)
      << unreadable->body;
  EXPECT_EQ(post("/api/duplicates/dismiss", {{"key", key}}, 500)["ok"], false);
  EXPECT_EQ(shared::read_text_file(worker::possible_duplicates_file(ana_dir)), std::string("{ not json"));
}

TEST_F(UploadRoutes, HostedAccountsSeeRetryAndDismissOnlyTheirOwnWorkersRecords) {
  // Each hosted account's worker keeps its queue in its own state folder (where the worker
  // is started for that account); the routes must read and signal that folder.
  web::AccountScope ana{"ana@example.com"}, bo{"bo@example.com"};
  const auto ana_dir = panel::WorkerScope::of(ana).base_dir;
  const auto bo_dir = panel::WorkerScope::of(bo).base_dir;
  // Everything below relies on the two folders being different; if they were the same, the checks
  // that Bo's files stay untouched would mean nothing.
  ASSERT_NE(ana_dir, bo_dir);
  EXPECT_EQ(panel::pending_state_dir(ana), ana_dir);
  EXPECT_EQ(panel::pending_state_dir(web::AccountScope::desktop()), data_.path());
  fs::create_directories(ana_dir);
  fs::create_directories(bo_dir);
  // All three scopes hold a timed-out sync, so a retry or dismiss that reached the wrong folder
  // would find something to act on there and be noticed.
  shared::write_json_atomic(ana_dir / "pending_sync.json",
                            json::array({pending_record("Ana late", true), pending_record("Ana fresh", false)}));
  shared::write_json_atomic(bo_dir / "pending_sync.json", json::array({pending_record("Bo late", true)}));
  shared::write_json_atomic(data_.path() / "pending_sync.json", json::array({pending_record("Desk", true)}));

  browser_->set_session(server_->session_cookie({{"_authed", true}, {"user_id", "ana@example.com"}}));
  auto view = get("/api/pending");
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["title"], "Ana late");
  EXPECT_EQ(view[1]["title"], "Ana fresh");

  // A retry reaches only Ana's worker: the sentinel lies where that worker reads it.
  EXPECT_EQ(post("/api/sync/retry", json::object())["ok"], true);
  auto sentinel = shared::read_json(ana_dir / "pending_sync_retry.json", json::object());
  // A retry without titles is passed on as an empty list. "Ana late" has timed out, which is what
  // lets the request through instead of ending in 409.
  EXPECT_EQ(sentinel["titles"], json::array());
  EXPECT_FALSE(fs::exists(bo_dir / "pending_sync_retry.json"));
  EXPECT_FALSE(fs::exists(data_.path() / "pending_sync_retry.json"));

  // Dismissing a title Ana does not hold changes nothing of Bo's.
  EXPECT_EQ(post("/api/sync/dismiss", {{"titles", {"Bo late", "Ana late"}}})["removed"], 1);
  EXPECT_EQ(shared::read_json(bo_dir / "pending_sync.json").size(), 1u);
  EXPECT_EQ(shared::read_json(ana_dir / "pending_sync.json").size(), 1u);
  EXPECT_TRUE(fs::exists(worker::pending_dismiss_file(ana_dir)));
  EXPECT_FALSE(fs::exists(worker::pending_dismiss_file(bo_dir)));

  browser_->set_session(server_->session_cookie({{"_authed", true}, {"user_id", "bo@example.com"}}));
  view = get("/api/pending");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]["title"], "Bo late");
}

// ---------------------------------------------------------------- drip schedule

TEST_F(UploadRoutes, ScheduleRefusesBadRatesAndAcceptsZero) {
  data_.write("incoming/a.tif", "x");
  // A rate must be a whole number that is not negative, so -1, "abc" and 2.5 are refused before
  // any file is moved. An empty file list is refused even with a good rate.
  EXPECT_EQ(post("/api/batch/schedule", {{"rate", -1}, {"files", {"a.tif"}}}, 400)["ok"], false);
  EXPECT_EQ(post("/api/batch/schedule", {{"rate", "abc"}, {"files", {"a.tif"}}}, 400)["ok"], false);
  EXPECT_EQ(post("/api/batch/schedule", {{"rate", 2.5}, {"files", {"a.tif"}}}, 400)["ok"], false);
  EXPECT_EQ(post("/api/batch/schedule", {{"rate", 2}, {"files", json::array()}}, 400),
            json({{"ok", false}, {"error", "No files provided."}}));
  // Zero turns scheduling off and is not an error: nothing is held and a.tif stays in incoming/,
  // where it counts as queued at once.
  EXPECT_EQ(post("/api/batch/schedule", {{"rate", 0}, {"files", {"a.tif"}}}),
            json({{"ok", true}, {"scheduled", 0}, {"message", "No scheduling - all at once."}}));
  EXPECT_TRUE(fs::exists(incoming() / "a.tif"));
  // Numeric text and a float with no fraction are accepted, a missing rate means 2, and a boolean
  // is refused.
  EXPECT_EQ(panel::parse_rate({{"rate", "5"}}), 5);
  EXPECT_EQ(panel::parse_rate({{"rate", 4.0}}), 4);
  EXPECT_EQ(panel::parse_rate(json::object()), 2);
  EXPECT_EQ(panel::parse_rate({{"rate", true}}), std::nullopt);
}

TEST_F(UploadRoutes, ReleasesOneArtworkPerSlotCountedFromTheLastRelease) {
  testkit::ScopedFakeClock clock;
  clock->set(local_time(2026, 12, 14, 9, 0, 0));
  // Five files but four artworks, since a.tif and a.jpg share a stem. "scheduled" and
  // "total_queued" count files, while slots are spent per artwork: a rate of 4 a day makes one
  // slot every 6 hours.
  for (auto n : {"a.tif", "a.jpg", "b.tif", "c.tif", "d.png"}) data_.write("incoming/" + std::string(n), n);
  auto reply =
      post("/api/batch/schedule", {{"rate", 4}, {"files", {"a.tif", "a.jpg", "b.tif", "c.tif", "d.png", "nope.tif"}}});
  EXPECT_EQ(reply["scheduled"], 5);
  EXPECT_EQ(reply["skipped"], json({"nope.tif"}));
  EXPECT_EQ(reply["total_queued"], 5);
  EXPECT_TRUE(get("/api/queue").empty());

  // 5 h 59 min: nothing is due yet.
  clock->advance(std::chrono::minutes(359));
  auto status = get("/api/batch/status");
  EXPECT_EQ(status["released_this_tick"], json::array());
  // The schedule began at 9:00, so the first slot is 15:00. It is 14:59 now, one minute short of
  // it.
  EXPECT_EQ(status["next_drop_at"], "03:00 PM");
  EXPECT_EQ(status["estimated_completion"], "Dec 15 at 02:59 PM");  // 4 artworks x 6 h from now

  // A held file deleted by hand is dropped, not counted.
  fs::remove(hold() / "b.tif");
  // 13 h after the schedule started: two slots, two artworks (a master with its preview).
  clock->advance(std::chrono::minutes(13 * 60 - 359));
  // At 22:00 the slots of 15:00 and 21:00 are due. The first releases a.tif with a.jpg; the second
  // falls to b.tif, which is gone, so c.tif is not moved up and stays queued. processed_count
  // counts files, hence 2 for one artwork.
  status = get("/api/batch/status");
  EXPECT_EQ(status["released_this_tick"], json({"a.tif", "a.jpg"}));
  EXPECT_EQ(status["processed_count"], 2);
  EXPECT_EQ(status["queued_names"], json({"c.tif", "d.png"}));
  // A second dashboard polling at the same moment releases nothing more.
  EXPECT_EQ(get("/api/batch/status")["released_this_tick"], json::array());
  EXPECT_EQ(get("/api/queue"), json({"a.jpg", "a.tif"}));

  // Without any dashboard: the background pass releases what is due.
  clock->advance(std::chrono::hours(6));
  // Takes the time as an argument and finds the schedule itself, without a request. Six hours more
  // open one slot, so c.tif is released and d.png stays held.
  panel::release_all_due(shared::epoch_now());
  EXPECT_EQ(get("/api/queue"), json({"a.jpg", "a.tif", "c.tif"}));

  auto cleared = post("/api/batch/clear", json::object());
  EXPECT_EQ(cleared, json({{"ok", true}, {"restored", {"d.png"}}}));
  // Clearing keeps the rate for the next schedule and resets the rest. The times become null, so a
  // new schedule does not count its slots from the old release.
  auto saved = shared::read_json(data_.path() / "batch_schedule.json");
  EXPECT_EQ(saved, json({{"rate", 4},
                         {"queued", json::array()},
                         {"processed", 0},
                         {"created_at", nullptr},
                         {"last_drop_at", nullptr}}));
}

TEST_F(UploadRoutes, HoldAndReleaseCollisionsNeverReplaceAFile) {
  testkit::ScopedFakeClock clock;
  clock->set(local_time(2026, 12, 14, 9, 0, 0));
  // This file lies in the hold folder without belonging to a schedule, and it must survive when
  // artwork of the same name is moved in.
  data_.write("batch_hold/art.tif", "held earlier");
  data_.write("incoming/art.tif", "new master");
  data_.write("incoming/art.jpg", "new preview");
  auto reply = post("/api/batch/schedule", {{"rate", 1}, {"files", {"art.tif", "art.jpg"}}});
  EXPECT_EQ(reply["scheduled"], 2);
  EXPECT_EQ(slurp(hold() / "art.tif"), "held earlier");
  EXPECT_EQ(slurp(hold() / "art_20261214_090000.tif"), "new master");
  // The preview's name was free in the hold folder, yet it takes the master's suffix so that both
  // still share a stem and are released together.
  EXPECT_TRUE(fs::exists(hold() / "art_20261214_090000.jpg"));

  // Releasing into a folder that already holds the name keeps both.
  data_.write("incoming/art_20261214_090000.tif", "dropped meanwhile");
  // A rate of 1 makes a slot 24 hours long, so 25 hours are enough for the single artwork, whose
  // two files leave in one slot.
  clock->advance(std::chrono::hours(25));
  auto status = get("/api/batch/status");
  EXPECT_EQ(status["released_this_tick"].size(), 2u);
  EXPECT_EQ(slurp(incoming() / "art_20261214_090000.tif"), "dropped meanwhile");
  // The file dropped meanwhile plus the released master and preview. Two would mean that one had
  // been overwritten.
  EXPECT_EQ(get("/api/queue").size(), 3u);
}

}  // namespace
