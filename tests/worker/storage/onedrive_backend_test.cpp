// OneDrive uploads against a fake of Microsoft's token endpoint and Graph drive routes.
#include "worker/storage/onedrive_backend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_onedrive.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "storage_servers.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::FakeOneDrive;

// Sizes in the cases are multiples of this; the type matches the {offset, length} pairs, so they
// compare without casts.
constexpr std::uintmax_t kOneMiB = 1024 * 1024;

// Every test gets its own fake drive and temporary folder. The redirects live in the shared HTTP
// client rather than in the fixture, so TearDown clears them, or later tests in the process would
// still be sent to a fake that is gone.
class OneDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { drive_.redirect_all(); }
  void TearDown() override { shared::http::clear_redirects(); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. Using a name again truncates the earlier file.
  fs::path make_file(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Changes replace single keys of a complete configuration, so a case that alters one credential
  // keeps the other two valid.
  static StorageSettings config(const json& changes = json::object()) {
    json c = {{"ONEDRIVE_CLIENT_ID", "od-client"},
              {"ONEDRIVE_CLIENT_SECRET", "od-secret"},
              {"ONEDRIVE_REFRESH_TOKEN", "od-refresh"}};
    c.update(changes);
    return StorageSettings(c, {});
  }
  FakeOneDrive drive_;
  testkit::TempDir dir_;
};

// The cases sit on both sides of the size limit: exactly 4 MiB goes as one PUT, one byte more
// opens an upload session. Sessions send 10 MiB pieces, so 20 MiB + 12345 bytes gives two full
// chunks and a last one of 12345 at offset 20 MiB. The prefixes also show that outer slashes do
// not matter: "/shopify/" and "printful" both become a plain folder name.
TEST_F(OneDriveTest, UploadsBySizeAndAnswersTheAnonymousViewLink) {
  struct Case {
    std::uintmax_t size;
    std::string prefix, name, path;
    std::vector<std::pair<std::uintmax_t, std::uintmax_t>> chunks;  // {offset, length}; none: one simple PUT
  } cases[] = {
      {1000, "prints/", "Dusk Harbour.tif", "prints/Dusk Harbour.tif", {}},
      {4 * kOneMiB, "", "four.png", "four.png", {}},
      {4 * kOneMiB + 1, "/shopify/", "just-over.png", "shopify/just-over.png", {{0, 4 * kOneMiB + 1}}},
      {20 * kOneMiB + 12345,
       "printful",
       "large.printful.png",
       "printful/large.printful.png",
       {{0, 10 * kOneMiB}, {10 * kOneMiB, 10 * kOneMiB}, {20 * kOneMiB, 12345}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    drive_.vendor().clear_requests();
    // The chunk list is compared from this position on, so chunks of earlier cases don't count:
    // the third case records one, and the fourth then checks only the entries after it.
    const auto before = drive_.chunks().size();
    const auto bytes = testkit::patterned_bytes(c.size);
    auto url = OneDriveBackend().upload(make_file(c.name, bytes), config(), c.prefix, {});
    EXPECT_EQ(url, FakeOneDrive::web_url_for(c.path) + "?download=1");
    auto files = drive_.files();
    ASSERT_TRUE(files.count(c.path));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(files[c.path] == bytes);
    auto chunks = drive_.chunks();
    EXPECT_EQ(std::vector(chunks.begin() + static_cast<long>(before), chunks.end()), c.chunks);
    // Together with the next check this proves that exactly one of the two routes was taken, once.
    EXPECT_EQ(drive_.count("PUT", "/v1.0/me/drive/root:/" + c.path + ":/content"), c.chunks.empty() ? 1u : 0u);
    EXPECT_EQ(drive_.count("POST", "/v1.0/me/drive/root:/" + c.path + ":/createUploadSession"),
              c.chunks.empty() ? 0u : 1u);
  }
  EXPECT_EQ(drive_.violations(), std::vector<std::string>{});
}

TEST_F(OneDriveTest, FailuresNameOneDrive) {
  testkit::ScopedFakeClock clock;  // the connection retries wait between them
  auto small = make_file("a.png", "abc");
  // Ten bytes over the 4 MiB limit, so this file goes through an upload session and reaches the
  // chunk route.
  auto large = make_file("large.png", testkit::patterned_bytes(4 * kOneMiB + 10));
  struct Case {
    std::string what;
    json changes;
    fs::path file;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"wrong client secret",
       {{"ONEDRIVE_CLIENT_SECRET", "nope"}},
       small,
       nullptr,
       "OneDrive token refresh failed 401: "},
      {"expired refresh token",
       {{"ONEDRIVE_REFRESH_TOKEN", "old"}},
       small,
       nullptr,
       "OneDrive token refresh failed 400: "},
      {"upload refused", json::object(), small,
       [&] {
         drive_.fail_next("PUT", "/v1.0/me/drive/root:*",
                          {testkit::Reply::json({{"error", "quotaLimitReached"}}, 507)});
       },
       "OneDrive upload failed 507: "},
      {"chunk refused", json::object(), large,
       [&] {
         drive_.fail_next("PUT", "/up/*", {testkit::Reply::json({{"error", "invalidRange"}}, 416)});
       },
       "OneDrive chunk upload failed at byte 0 416: "},
      {"link refused", json::object(), small,
       [&] {
         // The link is requested after the content is stored, so this case fails an upload whose
         // bytes have already arrived.
         drive_.fail_next("POST", "/v1.0/me/drive/items/*", {testkit::Reply::json({{"error", "denied"}}, 403)});
       },
       "OneDrive createLink failed 403: "},
      {"identity platform unreachable", json::object(), small,
       [&] {
         // Replaces the token host's redirect only; status 0 in the expected message means that no
         // HTTP reply came.
         shared::http::set_redirect(FakeOneDrive::kTokenHost,
                                    "http://127.0.0.1:" + std::to_string(testkit::refusing_port()));
       },
       "OneDrive token refresh failed 0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Run for each case, so a redirect changed by one arrange step does not carry over into the
    // next.
    drive_.redirect_all();
    // The credential cases have no arrange step, as their changed setting is enough to be refused;
    // calling an empty std::function would throw.
    if (c.arrange) c.arrange();
    try {
      auto url = OneDriveBackend().upload(c.file, config(c.changes), "", {});
      ADD_FAILURE() << "uploaded: " << url;
    } catch (const StorageError& e) {
      // rfind from position 0 matches only at the start, so the message must begin with the
      // expected text while whatever follows it stays free.
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(drive_.violations(), std::vector<std::string>{});
}

TEST_F(OneDriveTest, RedirectsFromGraphAreCheckedAtEveryHop) {
  // A reply that sends the upload (with its bearer token and the artwork) to an address inside
  // the server's own network is refused; nothing reaches that address.
  testkit::FakeVendor inside;
  auto small = make_file("a.png", "abc");
  auto large = make_file("large.png", testkit::patterned_bytes(4 * kOneMiB + 10));
  struct Case {
    std::string method, path;
    fs::path file;
    std::string expected;
  } cases[] = {
      {"PUT", "/v1.0/me/drive/root:*", small, "OneDrive upload failed"},
      {"POST", "/v1.0/me/drive/root:*", large, "OneDrive createUploadSession failed"},
      {"POST", "/v1.0/me/drive/items/*", small, "OneDrive createLink failed"},
      {"POST", "/common/oauth2/v2.0/token", small, "OneDrive token refresh failed"},
  };
  for (const auto& c : cases) {
    for (const std::string scheme : {"http", "https"}) {
      SCOPED_TRACE(c.method + " " + c.path + " to " + scheme);
      // Status 307 keeps the method and body, so a client that followed it would send the same
      // request again to the new address.
      testkit::Reply hop = testkit::Reply::status_only(307);
      hop.headers["Location"] = scheme + "://127.0.0.1:" + std::to_string(inside.port()) + "/collect";
      drive_.fail_next(c.method, c.path, {hop});
      try {
        auto url = OneDriveBackend().upload(c.file, config(), "", {});
        ADD_FAILURE() << "uploaded: " << url;
      } catch (const StorageError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
      }
      // The same inner server serves all eight rounds, so checking in each round ties a stray
      // request to the case that caused it.
      EXPECT_TRUE(inside.requests().empty());
    }
  }
}

}  // namespace
}  // namespace tovrane::worker
