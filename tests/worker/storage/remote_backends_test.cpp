// The FTP/SFTP and WebDAV backends against real servers started for the test, and what the
// three backends outside the registry declare.
#include <gtest/gtest.h>

#include <fstream>

#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "storage_servers.h"
#include "worker/storage/ftp_backend.h"
#include "worker/storage/onedrive_backend.h"
#include "worker/storage/webdav_backend.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testkit::names_in;
using testkit::read_file;

constexpr std::size_t kLargeBytes = (1u << 20) + 3;  // many transfer buffers, not a round number
// A print sent over a stored one and cut off at the server's limit, half-way.
constexpr std::size_t kCutBytes = (6u << 20) + 17;
constexpr std::size_t kServerFileLimit = 3u << 20;

// How a server cuts an upload off: it dies, or its disk takes no more.
const testkit::WriteLimit kServerFaults[] = {{kServerFileLimit, /*dies=*/true}, {kServerFileLimit, /*dies=*/false}};
std::string fault_name(const testkit::WriteLimit& limit) {
  return limit.dies ? "the server dies mid-transfer" : "the server's disk takes no more";
}

StorageSettings remote_settings(const json& config) { return StorageSettings(config, {}); }

// A request line with the random part of a temporary name as "*".
std::string without_random_part(std::string line) {
  const auto at = line.find(".part-");
  if (at != std::string::npos && line.size() >= at + 6 + 12) line.replace(at + 6, 12, "*");
  return line;
}

class RemoteBackendTest : public ::testing::Test {
 protected:
  fs::path make_file(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The StorageError message of an upload that must fail.
  static std::string failure(StorageBackend& b, const fs::path& file, const json& cfg, const std::string& prefix) {
    try {
      auto url = b.upload(file, remote_settings(cfg), prefix, {});
      return "no error; address " + url;
    } catch (const StorageError& e) {
      return e.what();
    }
  }
  testkit::TempDir dir_;
};

TEST(UnregisteredBackends, DeclareTheirNamesSettingsAndAvailability) {
  OneDriveBackend onedrive;
  FTPBackend ftp;
  WebDAVBackend webdav;
  struct Case {
    StorageBackend* backend;
    std::string name, label;
    std::vector<std::string> keys;
    json required;
  } cases[] = {
      {&onedrive,
       "onedrive",
       "Microsoft OneDrive (your OneDrive)",
       {"ONEDRIVE_CLIENT_ID", "ONEDRIVE_CLIENT_SECRET", "ONEDRIVE_REFRESH_TOKEN"},
       {{"ONEDRIVE_CLIENT_ID", "c"}, {"ONEDRIVE_CLIENT_SECRET", "s"}, {"ONEDRIVE_REFRESH_TOKEN", "r"}}},
      {&ftp,
       "ftp",
       "FTP / SFTP (your own server)",
       {"FTP_HOST", "FTP_PORT", "FTP_USER", "FTP_PASS", "FTP_REMOTE_DIR", "FTP_BASE_URL", "FTP_USE_SFTP"},
       {{"FTP_HOST", "h"}, {"FTP_USER", "u"}, {"FTP_PASS", "p"}}},
      {&webdav,
       "webdav",
       "WebDAV (Nextcloud, Owncloud, NAS)",
       {"WEBDAV_URL", "WEBDAV_USER", "WEBDAV_PASS", "WEBDAV_BASE_URL"},
       {{"WEBDAV_URL", "https://dav.example"}, {"WEBDAV_USER", "u"}, {"WEBDAV_PASS", "p"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.backend->name(), c.name);
    EXPECT_EQ(c.backend->label(), c.label);
    EXPECT_EQ(c.backend->config_keys(), c.keys);
    EXPECT_TRUE(c.backend->can_serve_public_url());
    EXPECT_TRUE(c.backend->available(remote_settings(c.required)));
    for (const auto& [key, _] : c.required.items()) {
      json missing = c.required;
      missing[key] = " ";  // blank after trimming
      EXPECT_FALSE(c.backend->available(remote_settings(missing))) << key;
    }
  }
}

TEST_F(RemoteBackendTest, UploadFileRefusesTheThreeNamesAsUnknown) {
  auto file = make_file("a.png", "x");
  for (const std::string name : {"onedrive", "ftp", "webdav"}) {
    try {
      upload_file(file, "", remote_settings({}), name);
      ADD_FAILURE() << name << " was accepted";
    } catch (const StorageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown storage backend: '" + name +
                    "'. Valid options: ['b2', 'dropbox', 'google_drive', 'local', 'provider_direct', 'r2', 's3', "
                    "'shopify_files']");
    }
  }
}

// ---- FTP (pyftpdlib) ----

TEST_F(RemoteBackendTest, FtpStoresBinaryFilesInFoldersItCreates) {
  testkit::FtpServer server("artist", "s3cret word");
  const auto small_bytes = testkit::patterned_bytes(1500), large_bytes = testkit::patterned_bytes(kLargeBytes);
  auto small = make_file("Dusk Harbour.tif", small_bytes);
  auto large = make_file("big.png", large_bytes);
  json cfg = {{"FTP_HOST", "127.0.0.1"},        {"FTP_PORT", std::to_string(server.port())},
              {"FTP_USER", "artist"},           {"FTP_PASS", "s3cret word"},
              {"FTP_REMOTE_DIR", "/shop/art/"}, {"FTP_BASE_URL", "https://cdn.example.com/art/"}};
  FTPBackend ftp;
  // Four missing levels, then the same folder again.
  EXPECT_EQ(ftp.upload(small, remote_settings(cfg), "prints/2026/", {}),
            "https://cdn.example.com/art/prints/2026/Dusk%20Harbour.tif");
  EXPECT_EQ(ftp.upload(large, remote_settings(cfg), "/prints/2026", {}),
            "https://cdn.example.com/art/prints/2026/big.png");
  EXPECT_TRUE(read_file(server.home() / "shop/art/prints/2026/Dusk Harbour.tif") == small_bytes);
  EXPECT_TRUE(read_file(server.home() / "shop/art/prints/2026/big.png") == large_bytes);
  // Stored again under its name: the new bytes replace the old, and nothing else is left there.
  const auto again = make_file("big.png", small_bytes);
  EXPECT_EQ(ftp.upload(again, remote_settings(cfg), "prints/2026", {}),
            "https://cdn.example.com/art/prints/2026/big.png");
  EXPECT_TRUE(read_file(server.home() / "shop/art/prints/2026/big.png") == small_bytes);
  EXPECT_EQ(names_in(server.home() / "shop/art/prints/2026"),
            (std::vector<std::string>{"Dusk Harbour.tif", "big.png"}));
  make_file("big.png", large_bytes);

  // No base address: the remote folder defaults to the root, and the address is the ftp:// form.
  testkit::LogCapture log;
  cfg.erase("FTP_BASE_URL");
  cfg.erase("FTP_REMOTE_DIR");
  EXPECT_EQ(ftp.upload(large, remote_settings(cfg), "", {}), "ftp://127.0.0.1/big.png");
  EXPECT_TRUE(read_file(server.home() / "big.png") == large_bytes);
  EXPECT_TRUE(
      log.has("FTP backend: FTP_BASE_URL not configured. Returning ftp:// URI which is NOT a "
              "valid public URL for POD use."));
}

TEST_F(RemoteBackendTest, FtpFailuresNameTheBackendAndKeepThePasswordOut) {
  testkit::FtpServer server("artist", "right-pass");
  auto file = make_file("a.png", "abc");
  const json base = {{"FTP_HOST", "127.0.0.1"},
                     {"FTP_PORT", std::to_string(server.port())},
                     {"FTP_USER", "artist"},
                     {"FTP_PASS", "wrong-pass"}};
  struct Case {
    std::string what;
    json changes;
    std::vector<std::string> expected;
  } cases[] = {
      {"wrong password", json::object(), {"FTP upload to 127.0.0.1:", "Login denied"}},
      {"nothing listens", {{"FTP_PORT", std::to_string(testkit::refusing_port())}}, {"FTP upload", "connect"}},
      {"cloud metadata address", {{"FTP_HOST", "169.254.169.254"}}, {"FTP upload refused", "cloud metadata"}},
      {"bad port", {{"FTP_PORT", "twenty-one"}}, {"FTP: FTP_PORT must be a port number"}},
  };
  FTPBackend ftp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json cfg = base;
    cfg.update(c.changes);
    auto error = failure(ftp, file, cfg, "prints");
    for (const auto& part : c.expected) EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-pass"), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(server.home() / "prints" / "a.png"));
}

// A whole print stored, then a larger one sent to the same address and cut off by the server:
// the failure is reported, and the address still holds the whole earlier print. A server that
// still answers keeps no part of the later one.
TEST_F(RemoteBackendTest, FtpUploadCutOffOverAStoredPrintKeepsThatPrintWhole) {
  for (const auto& fault : kServerFaults) {
    SCOPED_TRACE(fault_name(fault));
    testkit::FtpServer server("artist", "pw", fault);
    const json cfg = {{"FTP_HOST", "127.0.0.1"},
                      {"FTP_PORT", std::to_string(server.port())},
                      {"FTP_USER", "artist"},
                      {"FTP_PASS", "pw"},
                      {"FTP_REMOTE_DIR", "/prints"}};
    FTPBackend ftp;
    const auto earlier = testkit::patterned_bytes(kLargeBytes);
    ASSERT_NO_THROW(ftp.upload(make_file("dusk.tif", earlier), remote_settings(cfg), "", {}));
    const auto error = failure(ftp, make_file("dusk.tif", testkit::patterned_bytes(kCutBytes)), cfg, "");
    EXPECT_EQ(error.rfind("FTP upload to 127.0.0.1:" + std::to_string(server.port()) + " failed: ", 0), 0u) << error;
    const auto kept = read_file(server.home() / "prints/dusk.tif");
    EXPECT_TRUE(kept == earlier) << "the address holds " << kept.size() << " bytes";
    EXPECT_EQ(server.running(), !fault.dies);
    if (!fault.dies) {
      EXPECT_EQ(names_in(server.home() / "prints"), std::vector<std::string>{"dusk.tif"});
    }
  }
}

// ---- SFTP (OpenSSH) ----

class SftpBackendTest : public RemoteBackendTest {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = std::make_unique<testkit::SftpServer>("sftp pass 9");
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_) << start_error_; }
  static json config() {
    return {{"FTP_USE_SFTP", "true"},
            {"FTP_HOST", "127.0.0.1"},
            {"FTP_PORT", std::to_string(server_->port())},
            {"FTP_USER", server_->user()},
            {"FTP_PASS", "sftp pass 9"}};
  }
  static inline std::unique_ptr<testkit::SftpServer> server_;
  static inline std::string start_error_;
  testkit::TempDataDir data_;  // where the servers' host keys are recorded
};

TEST_F(SftpBackendTest, StoresFilesInFoldersItCreates) {
  const auto small_bytes = testkit::patterned_bytes(1500), large_bytes = testkit::patterned_bytes(kLargeBytes);
  auto small = make_file("Dusk Harbour.tif", small_bytes);
  auto large = make_file("big.png", large_bytes);
  const auto home = server_->home();
  json cfg = config();
  cfg["FTP_REMOTE_DIR"] = (home / "shop").string() + "/";
  cfg["FTP_BASE_URL"] = "https://cdn.example.com/art";
  FTPBackend sftp;
  EXPECT_EQ(sftp.upload(small, remote_settings(cfg), "prints/2026/", {}),
            "https://cdn.example.com/art/prints/2026/Dusk%20Harbour.tif");
  EXPECT_EQ(sftp.upload(large, remote_settings(cfg), "prints/2026", {}),
            "https://cdn.example.com/art/prints/2026/big.png");
  EXPECT_TRUE(read_file(home / "shop/prints/2026/Dusk Harbour.tif") == small_bytes);
  EXPECT_TRUE(read_file(home / "shop/prints/2026/big.png") == large_bytes);
  // Stored again under its name (an SFTP server renames nothing over a file): the new bytes
  // replace the old, and nothing else is left there.
  const auto again = make_file("big.png", small_bytes);
  EXPECT_EQ(sftp.upload(again, remote_settings(cfg), "prints/2026", {}),
            "https://cdn.example.com/art/prints/2026/big.png");
  EXPECT_TRUE(read_file(home / "shop/prints/2026/big.png") == small_bytes);
  EXPECT_EQ(names_in(home / "shop/prints/2026"), (std::vector<std::string>{"Dusk Harbour.tif", "big.png"}));

  // A relative remote folder lies below the login folder; no base address gives the server's
  // own sftp:// address of the file.
  testkit::LogCapture log;
  cfg.erase("FTP_BASE_URL");
  cfg["FTP_REMOTE_DIR"] = "uploads";
  EXPECT_EQ(sftp.upload(small, remote_settings(cfg), "", {}), "sftp://127.0.0.1/~/uploads/Dusk%20Harbour.tif");
  EXPECT_TRUE(read_file(home / "uploads/Dusk Harbour.tif") == small_bytes);
  EXPECT_TRUE(log.has("FTP backend: FTP_BASE_URL not configured. Returning sftp:// URI"));
}

// As over FTP: a print cut off by the server (its session dies, or its disk takes no more)
// leaves the whole earlier print at the address, and no part of the later one.
TEST_F(SftpBackendTest, UploadCutOffOverAStoredPrintKeepsThatPrintWhole) {
  for (const auto& fault : kServerFaults) {
    SCOPED_TRACE(fault_name(fault));
    testkit::SftpServer server("cut pass", fault);
    const json cfg = {
        {"FTP_USE_SFTP", "1"},       {"FTP_HOST", "127.0.0.1"}, {"FTP_PORT", std::to_string(server.port())},
        {"FTP_USER", server.user()}, {"FTP_PASS", "cut pass"},  {"FTP_REMOTE_DIR", "prints"}};
    FTPBackend sftp;
    const auto earlier = testkit::patterned_bytes(kLargeBytes);
    ASSERT_NO_THROW(sftp.upload(make_file("dusk.tif", earlier), remote_settings(cfg), "", {}));
    const auto error = failure(sftp, make_file("dusk.tif", testkit::patterned_bytes(kCutBytes)), cfg, "");
    EXPECT_EQ(error.rfind("SFTP upload to 127.0.0.1:" + std::to_string(server.port()) + " failed: ", 0), 0u) << error;
    const auto kept = read_file(server.home() / "prints/dusk.tif");
    EXPECT_TRUE(kept == earlier) << "the address holds " << kept.size() << " bytes";
    EXPECT_EQ(names_in(server.home() / "prints"), std::vector<std::string>{"dusk.tif"});
  }
}

TEST_F(SftpBackendTest, FailuresNameTheBackend) {
  auto file = make_file("a.png", "abc");
  struct Case {
    std::string what;
    json changes;
    std::vector<std::string> expected;
  } cases[] = {
      {"wrong password", {{"FTP_PASS", "not it"}}, {"SFTP upload to 127.0.0.1:", "Login denied"}},
      {"nothing listens", {{"FTP_PORT", std::to_string(testkit::refusing_port())}}, {"SFTP upload", "connect"}},
      {"cloud metadata address", {{"FTP_HOST", "169.254.169.254"}}, {"SFTP upload refused", "cloud metadata"}},
  };
  FTPBackend sftp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json cfg = config();
    cfg.update(c.changes);
    auto error = failure(sftp, file, cfg, "prints");
    for (const auto& part : c.expected) EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

TEST_F(SftpBackendTest, RecordsTheHostKeyOnFirstUseAndRefusesAChangedOne) {
  const auto known_hosts = data_ / "sftp_known_hosts";
  const auto authority = "127.0.0.1:" + std::to_string(server_->port());
  const auto host_entry = "[127.0.0.1]:" + std::to_string(server_->port());  // known_hosts' form off port 22
  const auto entry = host_entry + " " + server_->host_public_key() + "\n";
  json cfg = config();
  cfg["FTP_REMOTE_DIR"] = (server_->home() / "keys").string();
  FTPBackend sftp;
  {
    testkit::LogCapture log;
    sftp.upload(make_file("a.png", "first"), remote_settings(cfg), "", {});
    EXPECT_EQ(read_file(known_hosts), entry);
    EXPECT_EQ(log.count("SFTP: first connection to " + authority + " - its host key ssh-ed25519 " +
                        server_->host_key_fingerprint() + " is now trusted"),
              1u)
        << log.text();
    // Known from now on: the next upload neither records nor announces it again.
    sftp.upload(make_file("b.png", "second"), remote_settings(cfg), "", {});
    EXPECT_EQ(read_file(known_hosts), entry);
    EXPECT_EQ(log.count("SFTP: first connection"), 1u) << log.text();
  }
  EXPECT_EQ(read_file(server_->home() / "keys/b.png"), "second");

  // Another sshd with another key answers on the same address.
  server_->restart_with_new_host_key();
  ASSERT_NE(server_->host_public_key() + "\n", entry.substr(entry.find(' ') + 1));
  const auto error = failure(sftp, make_file("c.png", "third"), cfg, "");
  for (const std::string& part :
       {"SFTP upload refused: the host key of " + authority + " changed", std::string("Nothing was uploaded")})
    EXPECT_NE(error.find(part), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(server_->home() / "keys/c.png"));
  EXPECT_EQ(read_file(known_hosts), entry);

  // A key of another type on record: the server's key of its own type does not pass as new.
  const auto rsa_entry =
      host_entry + " ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAIQDBwsPExcbHyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4A==\n";
  std::ofstream(known_hosts, std::ios::trunc) << rsa_entry;
  const auto other_type = failure(sftp, make_file("d.png", "fourth"), cfg, "");
  EXPECT_NE(other_type.find("SFTP upload refused: " + authority + " does not offer the ssh-rsa host key"),
            std::string::npos)
      << other_type;
  EXPECT_FALSE(fs::exists(server_->home() / "keys/d.png"));
  EXPECT_EQ(read_file(known_hosts), rsa_entry);
}

// ---- WebDAV (nginx) ----

TEST_F(RemoteBackendTest, WebDavCreatesTheFolderOnceAndServesTheFile) {
  testkit::DavServer server("artist", "dav pass");
  const auto small_bytes = testkit::patterned_bytes(1500), large_bytes = testkit::patterned_bytes(kLargeBytes);
  auto small = make_file("Dusk Harbour.tif", small_bytes);
  auto large = make_file("big.png", large_bytes);
  json cfg = {{"WEBDAV_URL", server.dav_url() + "/"},
              {"WEBDAV_USER", "artist"},
              {"WEBDAV_PASS", "dav pass"},
              {"WEBDAV_BASE_URL", server.public_url()}};
  WebDAVBackend dav;
  auto small_url = dav.upload(small, remote_settings(cfg), "prints/2026/", {});
  EXPECT_EQ(small_url, server.public_url() + "/prints/2026/Dusk%20Harbour.tif");
  auto large_url = dav.upload(large, remote_settings(cfg), "/prints/2026", {});
  EXPECT_EQ(large_url, server.public_url() + "/prints/2026/big.png");
  // The addresses answer without credentials, with the bytes sent.
  for (const auto& [url, bytes] : {std::pair{small_url, small_bytes}, std::pair{large_url, large_bytes}}) {
    auto r = shared::http::get(url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_TRUE(r.body == bytes) << url;
  }
  // Missing levels made one by one on the first upload; the second finds the folder. Each file
  // goes under a name of its own and is moved over its address once whole.
  std::vector<std::string> dav_requests;
  for (const auto& line : server.requests())
    if (line.rfind("GET", 0) != 0) dav_requests.push_back(without_random_part(line));
  EXPECT_EQ(dav_requests, (std::vector<std::string>{
                              "PROPFIND /dav/prints/2026/ 404",
                              "MKCOL /dav/prints/ 201",
                              "MKCOL /dav/prints/2026/ 201",
                              "PUT /dav/prints/2026/.Dusk Harbour.tif.part-* 201",
                              "MOVE /dav/prints/2026/.Dusk Harbour.tif.part-* 204",
                              "PROPFIND /dav/prints/2026/ 207",
                              "PUT /dav/prints/2026/.big.png.part-* 201",
                              "MOVE /dav/prints/2026/.big.png.part-* 204",
                          }));
  // Stored again under its name: the address serves the new bytes, and nothing else is left.
  const auto again = make_file("big.png", small_bytes);
  EXPECT_EQ(dav.upload(again, remote_settings(cfg), "prints/2026", {}), large_url);
  EXPECT_TRUE(shared::http::get(large_url).body == small_bytes);
  EXPECT_EQ(names_in(server.root() / "prints/2026"), (std::vector<std::string>{"Dusk Harbour.tif", "big.png"}));

  // No base address: the WebDAV address itself, with the warning.
  testkit::LogCapture log;
  cfg.erase("WEBDAV_BASE_URL");
  auto url = dav.upload(small, remote_settings(cfg), "", {});
  EXPECT_EQ(url, server.dav_url() + "/Dusk%20Harbour.tif");
  EXPECT_TRUE(read_file(server.root() / "Dusk Harbour.tif") == small_bytes);
  EXPECT_TRUE(
      log.has("WebDAV backend: WEBDAV_BASE_URL not configured. Returning WebDAV URL which is "
              "NOT a valid public URL for POD use."));
}

TEST_F(RemoteBackendTest, WebDavFailuresNameTheBackend) {
  testkit::ScopedFakeClock clock;  // the connection retries wait between them
  testkit::DavServer server("artist", "dav pass");
  auto file = make_file("a.png", "abc");
  const json base = {{"WEBDAV_URL", server.dav_url()}, {"WEBDAV_USER", "artist"}, {"WEBDAV_PASS", "dav pass"}};
  struct Case {
    std::string what;
    json changes;
    std::string prefix;
    std::vector<std::string> expected;
  } cases[] = {
      {"wrong password, folder step", {{"WEBDAV_PASS", "nope"}}, "prints", {"WebDAV PROPFIND prints failed 401"}},
      {"wrong password, file step", {{"WEBDAV_PASS", "nope"}}, "", {"WebDAV upload failed 401"}},
      {"nothing listens",
       {{"WEBDAV_URL", "http://127.0.0.1:" + std::to_string(testkit::refusing_port()) + "/dav"}},
       "",
       {"WebDAV upload failed 0", "onnect"}},
      {"cloud metadata address",
       {{"WEBDAV_URL", "http://169.254.169.254/dav"}},
       "",
       {"WebDAV upload failed 0", "refused", "cloud metadata"}},
      {"not an http address", {{"WEBDAV_URL", "ftp://127.0.0.1/dav"}}, "", {"WebDAV: WEBDAV_URL must be"}},
  };
  WebDAVBackend dav;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json cfg = base;
    cfg.update(c.changes);
    auto error = failure(dav, file, cfg, c.prefix);
    for (const auto& part : c.expected) EXPECT_NE(error.find(part), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(server.root() / "a.png"));
  EXPECT_FALSE(fs::exists(server.root() / "prints"));
}

}  // namespace
}  // namespace tovrane::worker
