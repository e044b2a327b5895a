// How the real program reads a request's framing: one way only, as a strict reader does, so
// that a proxy in front cannot read a request's end elsewhere and slip a second request into
// the connection; and whose bodies hold the slots of bodies read by request threads.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kit/front_proxy.h"
#include "kit/raw_connection.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "web/router.h"
#include "web/settings_store.h"

namespace tovrane {
namespace {

using nlohmann::json;
using testkit::connect_from;
using testkit::read_until_closed;
using testkit::send_text;
using testkit::status_of;
using testkit::WebProcess;

// A request that must never be answered: it hides in another request's body or after a
// framing error. Its answer would carry the robots.txt text.
const std::string kSmuggled = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kSmuggledMark = "User-agent";

// The statuses of every answer in what a connection received.
std::vector<int> statuses_in(const std::string& got) {
  std::vector<int> out;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    if (at == 0 || got[at - 1] == '\n' || got[at - 1] == '}') out.push_back(status_of(got.substr(at)));
  }
  return out;
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// The account of a signed-in artist (a fresh account per test run).
std::string artist_account(const std::string& name) { return name + "-" + std::to_string(::getpid()) + "@example.com"; }

// A session cookie of a signed-in artist.
std::string artist_cookie(const std::string& name) {
  web::Router signer;
  signer.set_session_settings({WebProcess::kSessionKey});
  const std::string artist = artist_account(name);
  return "session=" + signer.encode_session(json{
                          {"_authed", true}, {"_login_type", "user"}, {"user_id", artist}, {"user_email", artist}});
}

// The hosted role as it runs in production: accounts in PostgreSQL, the admin key set (so the
// sign-in gate is on); empty when no test database is configured.
std::map<std::string, std::string> hosted_env(const std::string& db) {
  return {{"DATABASE_URL", db},
          {"RAILWAY_ENVIRONMENT", "test"},
          {"TOVRANE_API_KEY", "framing-admin-key"},
          {"HTTP_BODY_TIMEOUT", "20"},
          {"HTTP_HEADER_TIMEOUT", "20"}};
}

// A multipart upload of one PNG under the field "files".
struct Upload {
  std::string boundary = "----tovrane-shape-7d2f";
  std::string body;
  Upload(const std::string& filename, std::size_t size) {
    body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
           "\"\r\nContent-Type: image/png\r\n\r\n" + std::string("\x89PNG\r\n\x1a\n", 8) + std::string(size, 'p') +
           "\r\n--" + boundary + "--\r\n";
  }
  std::string head(const std::string& cookie, const std::string& framing) const {
    return "POST /api/upload HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\nX-CSRF-Token: " + WebProcess::kCsrfToken +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n" + framing + "\r\n";
  }
};

TEST(RequestFraming, AmbiguousFramingIsRefusedAtOnceAndClosed) {
  std::signal(SIGPIPE, SIG_IGN);
  // A slow body would be answered 408 after this long; each of these is answered before.
  WebProcess web(std::map<std::string, std::string>{{"HTTP_BODY_TIMEOUT", "3"}, {"HTTP_HEADER_TIMEOUT", "3"}});
  ASSERT_TRUE(web.started());
  const std::string post = "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;  // followed by the smuggled request
    int status;
  };
  const Case cases[] = {
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 41\r\n\r\n{}", 400},
      {"a list of different lengths", post + "Content-Length: 2, 41\r\n\r\n{}", 400},
      {"a length with a sign", post + "Content-Length: +2\r\n\r\n{}", 400},
      {"a quoted length", post + "Content-Length: ' 2 '\r\n\r\n{}", 400},
      {"a length in hex", post + "Content-Length: 0x2\r\n\r\n{}", 400},
      {"a length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 41\r\n\r\n0\r\n\r\n", 400},
      {"a coding that only contains chunked", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked after another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"a coding after chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"two coding fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"a folded field", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"a NUL in a field", post + "X-Note: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"no Host", "GET /health HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"lines ended by bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 400},
      {"one bare line feed", "GET /health HTTP/1.1\r\nHost: x\nX-Note: a\r\n\r\n", 400},
      {"a chunk size that is not hexadecimal", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"a chunk size with a 0x", post + "Transfer-Encoding: chunked\r\n\r\n0x2\r\n{}\r\n0\r\n\r\n", 400},
      {"a chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", 400},
      {"a GET announcing a huge body", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\n", 413},
      // The contact form takes 64 KiB: the body is refused unread, with the request in it.
      {"a body past the route's cap",
       post + "Content-Length: 70000\r\n\r\n" + kSmuggled + std::string(70000 - kSmuggled.size(), ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_from("127.0.0.1", web.port());
    ASSERT_GE(fd, 0);
    send_text(fd, c.bytes + kSmuggled);
    auto [got, closed] = read_until_closed(fd, 15000);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(statuses_in(got), std::vector<int>{c.status}) << got;
    EXPECT_EQ(got.find(kSmuggledMark), std::string::npos) << got;
  }
}

TEST(RequestFraming, SoundShapesAreOneRequestEach) {
  WebProcess web(std::map<std::string, std::string>{{"HTTP_BODY_TIMEOUT", "3"}, {"HTTP_HEADER_TIMEOUT", "3"}});
  ASSERT_TRUE(web.started());
  const std::string contact = R"({"name": "Ana", "message": "Hello", "website": "x"})";
  const std::string post = "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string length = std::to_string(contact.size());
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      // A GET's body is read and dropped, never taken for a request of its own.
      {"a GET whose body is a request",
       "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n" +
           kSmuggled,
       200},
      {"the same length twice",
       post + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + contact, 200},
      {"a length between blanks", post + "Content-Length:  " + length + " \r\n\r\n" + contact, 200},
      {"a chunked body with an extension and a chunk per piece",
       post + "Transfer-Encoding: Chunked\r\n\r\n10;piece=1\r\n" + contact.substr(0, 16) + "\r\n" +
           hex(contact.size() - 16) + "\r\n" + contact.substr(16) + "\r\n0\r\n\r\n",
       200},
      {"an HTTP/1.0 request without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
      // A proxy forwarding an HTTP/1.0 request that had no Host may send the field empty.
      {"an HTTP/1.0 request with an empty Host", "GET /health HTTP/1.0\r\nHost:\r\nAccept: */*\r\n\r\n", 200},
      {"an HTTP/1.0 request with a blank Host and a body",
       "POST /api/contact HTTP/1.0\r\nHost: \r\nContent-Type: application/json\r\nContent-Length: " + length +
           "\r\n\r\n" + contact,
       200},
      {"an HTTP/1.0 request to an absolute target with an empty Host", "GET http://x/health HTTP/1.0\r\nHost:\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_from("127.0.0.1", web.port());
    ASSERT_GE(fd, 0);
    // The request, then a second one on the same connection: both answered, nothing else.
    send_text(fd, c.bytes + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto [got, closed] = read_until_closed(fd, 15000);
    ::close(fd);
    EXPECT_TRUE(closed);
    const bool http10 = c.bytes.find("HTTP/1.0") != std::string::npos;
    // An HTTP/1.0 request closes its connection after its answer.
    const std::vector<int> expected = http10 ? std::vector<int>{c.status} : std::vector<int>{c.status, 200};
    EXPECT_EQ(statuses_in(got), expected) << got;
    EXPECT_EQ(got.find(kSmuggledMark), std::string::npos) << got;
  }
}

TEST(RequestFraming, PostWithoutBodyIsAnsweredAtOnce) {
  // The operator's cron: `curl -X POST` sends neither a length nor a coding, so the body is
  // empty. Each route answers it as it answers any empty body (here: refusals for want of a
  // token or of fields), never a time-out.
  WebProcess web(std::map<std::string, std::string>{{"HTTP_BODY_TIMEOUT", "3"}});
  ASSERT_TRUE(web.started());
  for (const char* path : {"/api/morning-brief/refresh", "/api/shipping/check", "/api/analytics/refresh",
                           "/api/updates/download", "/api/contact"}) {
    SCOPED_TRACE(path);
    int fd = connect_from("127.0.0.1", web.port());
    ASSERT_GE(fd, 0);
    send_text(fd,
              std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
    auto reply = testkit::read_one_reply(fd, 15000);
    ::close(fd);
    const int status = status_of(reply);
    EXPECT_NE(status, 0) << reply;
    EXPECT_NE(status, 408) << reply;
  }
}

// A client that closes its sending side once its request is out (`nc -N`, some probes) still
// gets its answer, the same as a client that keeps it open; a request cut off by the close is
// not answered.
TEST(RequestFraming, HalfClosedClientsGetTheirAnswer) {
  std::signal(SIGPIPE, SIG_IGN);
  WebProcess web(std::map<std::string, std::string>{{"HTTP_BODY_TIMEOUT", "5"}, {"HTTP_HEADER_TIMEOUT", "5"}});
  ASSERT_TRUE(web.started());
  const std::string contact = R"({"name": "Ana", "message": "Hello", "website": "x"})";
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string close_health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string contact_post =
      "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(contact.size()) + "\r\n\r\n" + contact;
  const std::string robots = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  auto exchange = [&](const std::string& bytes, bool half_close) {
    int fd = connect_from("127.0.0.1", web.port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::make_pair(std::string(), false);
    send_text(fd, bytes);
    if (half_close) ::shutdown(fd, SHUT_WR);
    auto got = read_until_closed(fd, 30000);
    ::close(fd);
    return got;
  };
  struct Case {
    const char* name;
    std::string bytes;        // as a client that keeps its side open sends them, ending with a close
    std::string half_closed;  // the same request(s), the sending side closed after them
    std::string text;
  };
  const Case cases[] = {
      {"a GET", close_health, health, "uptime"},
      {"a POST with its body",
       contact_post.substr(0, contact_post.find("\r\n") + 2) + "Connection: close\r\n" +
           contact_post.substr(contact_post.find("\r\n") + 2),
       contact_post, ""},
      {"two requests in one send", health + close_health, health + health, "uptime"},
      {"a GET after a POST in one send", contact_post + close_health, contact_post + health, "uptime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [open_got, open_closed] = exchange(c.bytes, false);
    auto [half_got, half_closed] = exchange(c.half_closed, true);
    EXPECT_TRUE(half_closed);
    ASSERT_FALSE(statuses_in(open_got).empty()) << open_got;
    EXPECT_EQ(statuses_in(half_got), statuses_in(open_got)) << half_got;
    if (!c.text.empty()) {
      EXPECT_NE(half_got.find(c.text), std::string::npos) << half_got;
    }
  }
  // Cut off: a header without its end, a body shorter than its length. Nothing is served.
  for (const std::string& cut :
       {robots.substr(0, robots.size() - 2), contact_post.substr(0, contact_post.size() - 5)}) {
    auto [got, closed] = exchange(cut, true);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find(kSmuggledMark), std::string::npos) << got;
    EXPECT_EQ(got.find(" 200 "), std::string::npos) << got;
  }
}

// The hosted role: an anonymous crowd sending chunked bodies to the public contact form from
// many addresses holds only its own small share of the slots of bodies read by request
// threads, and a signed-in artist's upload still goes through.
TEST(RequestBodySlots, AnonymousCrowdLeavesTheArtistsUploadsTheirSlots) {
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  std::signal(SIGPIPE, SIG_IGN);
  WebProcess web(std::map<std::string, std::string>{{"DATABASE_URL", db},
                                                    {"RAILWAY_ENVIRONMENT", "test"},
                                                    {"TOVRANE_HTTP_MAX_THREADS", "64"},
                                                    {"HTTP_BODY_TIMEOUT", "60"}});
  ASSERT_TRUE(web.started());

  std::vector<int> crowd;
  const std::string head =
      "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = connect_from("127.0.0." + std::to_string(10 + i % 30), web.port());
    ASSERT_GE(fd, 0);
    send_text(fd, head);
    crowd.push_back(fd);
  }

  // A signed-in artist uploads a file too large to be gathered by the gate.
  const std::string cookie = artist_cookie("slots");
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(400 * 1024, 'p');
  auto c = web.client();
  c->set_read_timeout(30, 0);
  httplib::MultipartFormDataItems items = {{"files", png, "dawn.png", "image/png"}};
  auto up = c->Post("/api/upload", {{"Cookie", cookie}, {"X-CSRF-Token", WebProcess::kCsrfToken}}, items);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  auto saved = json::parse(up->body, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << up->body;
  EXPECT_EQ(saved.value("saved", json::array()).size(), 1u) << up->body;

  // The crowd: all but a few were told at once that the server is busy.
  std::size_t busy = 0, held = 0;
  for (int fd : crowd) {
    auto [got, closed] = read_until_closed(fd, 200);
    if (status_of(got) == 503) {
      ++busy;
    } else if (got.empty() && !closed) {
      ++held;
    }
    ::close(fd);
  }
  EXPECT_EQ(busy + held, crowd.size());
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 8u);
}

// Accounts that own nothing yet share a small part of the slots of streamed bodies. Standing
// comes from work done: a drop that made a product (its outcome, or its product's row in the
// catalogue) lifts an account out of that share; a drop that failed does not, although its
// master lies in the archive while it is retried, nor does a dry run, which asks no vendor for
// anything. Under a crowd of newcomer accounts holding the newcomers' slot, the accounts whose
// every drop failed or was a dry run are refused as they are, while the artists whose drops made
// products upload.
TEST(RequestBodySlots, OnlyADropThatMadeAProductLiftsAnAccountOutOfTheNewcomersShare) {
  namespace fs = std::filesystem;
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  std::signal(SIGPIPE, SIG_IGN);
  auto env = hosted_env(db);
  // Sixteen request threads: eight bodies read at once, one of them by an account owning nothing.
  env["TOVRANE_HTTP_MAX_THREADS"] = "16";
  env["HTTP_BODY_TIMEOUT"] = "60";
  WebProcess web(env);
  ASSERT_TRUE(web.started());
  const fs::path data = web.data_dir().path();
  auto state = [&](const std::string& name) {
    return data / "users" / web::AccountScope{artist_account(name)}.fingerprint();
  };
  auto archive_master = [&](const std::string& name, const std::string& file) {
    shared::write_text_atomic(
        data / "archive" / "users" / web::AccountScope{artist_account(name)}.fingerprint() / "master" / file, "II*");
  };
  auto outcome = [](const std::string& result, int made) {
    return json{{"stem", "tide"},
                {"title", "Tide"},
                {"result", result},
                {"at", "2026-12-14T08:15:02Z"},
                {"made", made},
                {"expected", 3},
                {"providers", {{"gelato", {{"state", made ? "created" : "failed"}}}}}};
  };
  // Flo: every drop failed (her storage refuses the files); a retry has her master in the archive.
  archive_master("flo", "tide.tif");
  shared::write_json_atomic(state("flo") / "drop_outcomes.json",
                            json{{"a1b2c3d4e5f6", outcome("failed", 0)}, {"b2c3d4e5f6a1", outcome("failed", 0)}});
  shared::write_json_atomic(state("flo") / "failed_drops.json",
                            json{{"a1b2c3d4e5f6", {{"stem", "tide"}, {"failures", 3}, {"files", {"tide.tif"}}}}});
  // Gil: a drop made one product of three.
  archive_master("gil", "dune.tif");
  shared::write_json_atomic(state("gil") / "drop_outcomes.json",
                            json{{"c3d4e5f6a1b2", outcome("failed", 0)}, {"d4e5f6a1b2c3", outcome("partial", 1)}});
  // Dex: his worker ran dry runs only, one recorded as a dry run was before it counted nothing.
  archive_master("dex", "sand.tif");
  shared::write_json_atomic(state("dex") / "drop_outcomes.json",
                            json{{"e5f6a1b2c3d4", outcome("dry_run", 0)}, {"f6a1b2c3d4e5", outcome("dry_run", 2)}});
  // Hal: his drops' outcomes are gone (the newest 50 are kept), a product's row in the catalogue stays.
  archive_master("hal", "reef.tif");
  shared::write_text_atomic(
      state("hal") / "tovrane_product_log.index.jsonl",
      json{{"row", {{"title", "Reef"}, {"gelato_product_id", "g-1"}}}, {"picture", ""}}.dump() + "\n");

  // A crowd of 20 newcomer accounts, each sending an upload a byte at a time.
  std::vector<int> crowd;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_from("127.0.0." + std::to_string(20 + i), web.port());
    ASSERT_GE(fd, 0);
    const Upload upload("crowd.png", 0);
    send_text(fd,
              upload.head(artist_cookie("crowd" + std::to_string(i)), "Transfer-Encoding: chunked\r\n") + "1\r\n-\r\n");
    crowd.push_back(fd);
  }
  struct Trickle {
    std::atomic<bool> done{false};
    std::thread thread;
    ~Trickle() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } trickle;
  trickle.thread = std::thread([&crowd, &trickle] {
    while (!trickle.done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (int fd : crowd) send_text(fd, "1\r\n-\r\n");
    }
  });
  // An upload of `name` past what the gate gathers itself (read by a request thread), from an
  // address of its own; the status and body of its answer.
  auto upload = [&](const std::string& name, const std::string& from) {
    const Upload up(name + ".png", 300 * 1024);
    int fd = connect_from(from, web.port());
    if (fd < 0) return std::make_pair(0, std::string());
    send_text(fd, up.head(artist_cookie(name),
                          "Connection: close\r\nContent-Length: " + std::to_string(up.body.size()) + "\r\n") +
                      up.body);
    auto got = read_until_closed(fd, 30000).first;
    ::close(fd);
    return std::make_pair(status_of(got), got);
  };
  // The crowd holds the newcomers' slot once another newcomer is told the server is busy.
  bool held = false;
  for (int i = 0; i < 300 && !held; ++i) {
    held = upload("newcomer", "127.0.0.60").first == 503;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(held) << "the newcomers' slot was never taken";

  const struct {
    const char* name;
    int status;
    const char* text;
  } cases[] = {
      {"flo", 503, "Server busy"},
      {"dex", 503, "Server busy"},
      {"gil", 200, "gil.png"},
      {"hal", 200, "hal.png"},
  };
  int address = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, got] = upload(c.name, "127.0.0." + std::to_string(address++));
    EXPECT_EQ(status, c.status) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
  trickle.done = true;
  trickle.thread.join();
  for (int fd : crowd) ::close(fd);
}

// Shapes that real clients send and that read one way only: each is served as what it is, on
// a connection that stays in step (the request after it is answered too). Their refused
// neighbours stay refused.
TEST(RequestFraming, ShapesRealClientsSendAreServed) {
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  std::signal(SIGPIPE, SIG_IGN);
  WebProcess web(hosted_env(db));
  ASSERT_TRUE(web.started());
  const std::string cookie = artist_cookie("shapes");
  const std::string contact = R"({"name": "Ana", "message": "Hello", "website": "x"})";
  const std::string post = "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string contact_post = post + "Content-Length: " + std::to_string(contact.size()) + "\r\n\r\n" + contact;
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  const Upload trailers("trailers.png", 3000);
  const Upload split_chunk("split-chunk.png", 3000);
  // Past what the gate gathers itself: read by a request thread as it arrives.
  const Upload split_length("split-length.png", 300 * 1024);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    // Sent one after another with a pause between, so that the server reads each apart
    // (the pause only makes the split likely; the answers hold however the pieces arrive).
    std::vector<std::string> pieces;
    std::vector<int> statuses;
    std::string text = "";  // found in what the connection received
  };
  const Case cases[] = {
      {"a chunked upload with trailer fields",
       {trailers.head(cookie, chunked) + hex(trailers.body.size()) + "\r\n" + trailers.body +
        "\r\n0\r\nX-Checksum: 5f1e\r\nX-Note: sent after the body\r\n\r\n" + next},
       {200, 200},
       R"("saved":["trailers.png"])"},
      {"a trailer field folded onto the one before",
       {post + chunked + "\r\n" + hex(contact.size()) + "\r\n" + contact + "\r\n0\r\nX-A: 1\r\n " + kSmuggled},
       {400}},
      {"a trailer line without a colon",
       {post + chunked + "\r\n" + hex(contact.size()) + "\r\n" + contact + "\r\n0\r\nX-A\r\n\r\n" + kSmuggled},
       {400}},
      {"a chunked multipart body whose first chunk is shorter than its boundary line",
       {split_chunk.head(cookie, chunked) + "5\r\n" + split_chunk.body.substr(0, 5) + "\r\n" +
        hex(split_chunk.body.size() - 5) + "\r\n" + split_chunk.body.substr(5) + "\r\n0\r\n\r\n" + next},
       {200, 200},
       R"("saved":["split-chunk.png"])"},
      {"a multipart body whose first piece is shorter than its boundary line",
       {split_length.head(cookie, "Content-Length: " + std::to_string(split_length.body.size()) + "\r\n") +
            split_length.body.substr(0, 5),
        split_length.body.substr(5) + next},
       {200, 200},
       R"("saved":["split-length.png"])"},
      {"an absolute-form target", {"GET http://x/health HTTP/1.1\r\nHost: x\r\n\r\n" + next}, {200, 200}, "uptime"},
      {"an absolute-form target with an upper-case scheme and a port",
       {"GET HTTP://x:8080/health?probe=1 HTTP/1.1\r\nHost: X:8080\r\n\r\n" + next},
       {200, 200},
       "uptime"},
      {"an absolute-form target without a path",
       {"GET http://x HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n" + next},
       {302, 200}},
      // Served as its path: behind the sign-in gate as that path is.
      {"an absolute-form target of a signed-in route, not signed in",
       {"GET http://x/api/config/status HTTP/1.1\r\nHost: x\r\n\r\n" + next},
       {401, 200}},
      {"an absolute-form target of a signed-in route, signed in",
       {"GET http://x/api/config/status HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n" + next},
       {200, 200}},
      {"an absolute-form target naming another host than Host",
       {"GET http://elsewhere.example/health HTTP/1.1\r\nHost: x\r\n\r\n" + next},
       {400}},
      {"an absolute-form target with user information",
       {"GET http://ana@x/health HTTP/1.1\r\nHost: x\r\n\r\n" + next},
       {400}},
      {"an empty line before the first request", {"\r\n" + health + next}, {200, 200}},
      {"an empty line after a body, before a kept-alive request",
       {contact_post + "\r\n" + health + next},
       {200, 200, 200}},
      {"a bare line feed before a kept-alive request", {contact_post + "\n" + next}, {200, 200}},
      {"two empty lines before a request", {"\r\n\r\n" + health + next}, {400}},
      {"a list of one length",
       {post + "Content-Length: " + std::to_string(contact.size()) + ", " + std::to_string(contact.size()) +
        "\r\n\r\n" + contact + next},
       {200, 200}},
      {"a GET with an empty chunked body",
       {"GET /health HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\n0\r\n\r\n" + next},
       {200, 200}},
      {"a GET whose empty chunked body comes after its header",
       {"GET /health HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\n", "0\r\n\r\n" + next},
       {200, 200}},
      {"a GET with a chunked body that is a request",
       {"GET /health HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\n" + hex(kSmuggled.size()) + "\r\n" + kSmuggled +
        "\r\n0\r\n\r\n" + next},
       {200, 200}},
      {"a GET with a badly framed chunked body",
       {"GET /health HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\nzz\r\n" + kSmuggled + "\r\n0\r\n\r\n" + next},
       {400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_from("127.0.0.1", web.port());
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      send_text(fd, c.pieces[i]);
    }
    auto [got, closed] = read_until_closed(fd, 30000);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(statuses_in(got), c.statuses) << got;
    EXPECT_EQ(got.find(kSmuggledMark), std::string::npos) << got;
    if (!c.text.empty()) {
      EXPECT_NE(got.find(c.text), std::string::npos) << got;
    }
  }
}

// A refusal given before the body is read (the server is busy; the page's origin is not
// allowed) reaches the client as it was given, directly and through a proxy in front that
// sends on the whole body it buffered.
TEST(RequestFraming, EarlyRefusalsReachClientsBehindAProxy) {
  const auto db = shared::env_or("TOVRANE_TEST_DATABASE_URL");
  if (db.empty()) GTEST_SKIP() << "TOVRANE_TEST_DATABASE_URL not set; skipping the hosted-role test";
  std::signal(SIGPIPE, SIG_IGN);
  auto env = hosted_env(db);
  // Four request threads: two bodies read at once, one of them a visitor's.
  env["TOVRANE_HTTP_MAX_THREADS"] = "4";
  WebProcess web(env);
  ASSERT_TRUE(web.started());
  testkit::FrontProxy proxy(web.port());

  // A visitor's slow message holds the visitors' one slot: a byte every half second.
  struct SlowMessage {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
    ~SlowMessage() {
      done = true;
      if (thread.joinable()) thread.join();
      if (fd >= 0) ::close(fd);
    }
  } holder;
  holder.fd = connect_from("127.0.0.9", web.port());
  ASSERT_GE(holder.fd, 0);
  send_text(holder.fd,
            "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n");
  holder.thread = std::thread([&holder] {
    while (!holder.done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      send_text(holder.fd, "1\r\n \r\n");
    }
  });
  // Taken once the gate has read its header: another visitor's body is refused from then on.
  const std::string probe_body(300 * 1024, ' ');
  const std::string probe =
      "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(probe_body.size()) + "\r\n\r\n" + probe_body;
  bool held = false;
  for (int i = 0; i < 300 && !held; ++i) {
    int fd = connect_from("127.0.0.1", web.port());
    ASSERT_GE(fd, 0);
    send_text(fd, probe);
    held = status_of(read_until_closed(fd, 30000).first) == 503;
    ::close(fd);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(held) << "the visitor's slot was never taken";

  const std::string cookie = artist_cookie("early");
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;
  };
  std::vector<Case> cases;
  for (std::size_t size : {300 * 1024, 4 * 1024 * 1024}) {
    const std::string body(size, ' ');
    cases.push_back({"a visitor's message while the visitors' slot is taken",
                     "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                     "Content-Length: " +
                         std::to_string(size) + "\r\n\r\n" + body,
                     503, "Server busy"});
    const Upload upload("elsewhere.png", size);
    cases.push_back({"an upload from a page of another origin",
                     upload.head(cookie, "Origin: https://elsewhere.example\r\nConnection: close\r\nContent-Length: " +
                                             std::to_string(upload.body.size()) + "\r\n") +
                         upload.body,
                     403, "Invalid origin"});
  }
  for (const auto& c : cases) {
    for (const bool through_proxy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.request.size()) + " bytes" +
                   (through_proxy ? ", through the proxy" : ", directly"));
      int fd = connect_from("127.0.0.1", through_proxy ? proxy.port() : web.port());
      ASSERT_GE(fd, 0);
      send_text(fd, c.request);
      auto [got, closed] = read_until_closed(fd, 30000);
      ::close(fd);
      EXPECT_TRUE(closed);
      EXPECT_EQ(status_of(got), c.status) << got << proxy.errors();
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace tovrane
