// How the real program reads a request's framing: one way only, as a strict reader does, so
// that a proxy in front cannot read a request's end elsewhere and slip a second request into
// the connection; and whose bodies hold the slots of bodies read by request threads.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/raw_connection.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"
#include "web/router.h"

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
  auto hex = [](std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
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
  web::Router signer;
  signer.set_session_settings({WebProcess::kSessionKey});
  const std::string artist = "slots-" + std::to_string(::getpid()) + "@example.com";
  const std::string cookie =
      "session=" + signer.encode_session(
                       json{{"_authed", true}, {"_login_type", "user"}, {"user_id", artist}, {"user_email", artist}});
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

}  // namespace
}  // namespace tovrane
