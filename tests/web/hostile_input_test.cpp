// Hostile and careless clients against the real program: deep and huge bodies, endless
// uploads, parallel uploads of one name, slow headers, sessions after logout.
#include <csignal>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kit/raw_connection.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"

namespace tovrane {
namespace {

using nlohmann::json;
using testkit::WebProcess;
using testkit::connect_from;
using testkit::read_one_reply;
using testkit::read_until_closed;
using testkit::send_text;
using testkit::status_of;
namespace fs = std::filesystem;

json result_json(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends a request head, then streams up to `total` body bytes (chunked when total is 0 in
// the head), stopping as soon as the server answers. Returns the answer's status.
int stream_until_answered(int port, const std::string& head, std::size_t total, bool chunked) {
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return -1;
  send_text(fd, head);
  const std::string piece(256 * 1024, 'x');
  std::string reply;
  std::size_t sent = 0;
  while (sent < total) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // the server has answered
    std::string chunk = piece;
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      chunk = size + chunk + "\r\n";
    }
    if (!send_text(fd, chunk)) break;
    sent += piece.size();
  }
  reply = read_until_closed(fd, 10000).first;
  ::close(fd);
  return status_of(reply);
}

std::string nested(int depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

httplib::Headers csrf() { return {{"X-CSRF-Token", WebProcess::kCsrfToken}}; }

TEST(HostileInput, DeepAndHugeBodiesAreRefusedWithoutHarm) {
  // The server answers 413 and closes while a huge body is still being sent: a write then
  // fails with EPIPE instead of ending the test program.
  std::signal(SIGPIPE, SIG_IGN);
  WebProcess web;
  ASSERT_TRUE(web.started());
  auto c = web.client();
  const std::string deep = nested(3000);  // about 6 KB
  const std::string huge = "{\"a\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/config/save", deep, 400, "Settings too deeply nested"},
      {"/api/config/save", "{\"a\": \"" + std::string(70000, 'x') + "\"}", 413, "Request too large"},
      {"/api/config/save", huge, 413, "Request too large"},
      {"/api/queue/delete", deep, 400, "Request too deeply nested"},
      {"/api/queue/delete", huge, 413, "Request too large"},
      {"/api/sync/retry", deep, 400, "Request too deeply nested"},
      {"/api/sync/dismiss", huge, 413, "Request too large"},
      {"/api/batch/schedule", deep, 400, "Request too deeply nested"},
      {"/api/templates/save", deep, 400, "Request too deeply nested"},
      {"/api/shopify/pending-token", huge, 413, "Request too large"},
      {"/api/test/anthropic", deep, 400, "Request too deeply nested"},
      {"/webhooks/shopify/shop/redact", deep, 400, "Request too deeply nested"},
      {"/webhooks/shopify/customers/redact", huge, 413, "Request too large"},
  };
  for (const auto& t : cases) {
    auto r = c->Post(t.path.c_str(), csrf(), t.body, "application/json");
    if (!r && t.status == 413) {
      // The server answered before the body was sent and closed the connection; the client
      // saw its write fail. The refusal held if the server still answers.
      auto health = web.client()->Get("/health");
      ASSERT_TRUE(health) << t.path;
      EXPECT_EQ(health->status, 200) << t.path;
      continue;
    }
    ASSERT_TRUE(r) << t.path;
    EXPECT_EQ(r->status, t.status) << t.path;
    EXPECT_EQ(result_json(r)["error"], t.error) << t.path;
  }

  // The settings import: a deep file, a file over 10 MiB, and not-JSON.
  auto import = [&](const std::string& content) {
    httplib::MultipartFormDataItems items = {{"file", content, "settings.json", "application/json"}};
    return c->Post("/api/voice-config/upload", csrf(), items);
  };
  auto deep_import = import(nested(200));
  ASSERT_TRUE(deep_import);
  EXPECT_EQ(deep_import->status, 400);
  EXPECT_EQ(result_json(deep_import)["error"], "Settings too deeply nested");
  auto big_import = import("{\"a\": \"" + std::string(11 * 1024 * 1024, 'x') + "\"}");
  if (big_import) {
    EXPECT_EQ(big_import->status, 413);
  } else {
    // Refused before the upload finished: the connection closed under the client's write.
    auto health = web.client()->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  auto bad_import = import("{ not json");
  ASSERT_TRUE(bad_import);
  EXPECT_EQ(bad_import->status, 400);
  // Nesting up to the limit is still a settings value like any other.
  auto fine = c->Post("/api/config/save", csrf(), nested(60), "application/json");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);

  // Multipart edge cases on the upload route: nothing fails the server.
  const std::string boundary = "----edge";
  auto multipart = [&](const std::string& parts) {
    return c->Post("/api/upload", csrf(), parts, ("multipart/form-data; boundary=" + boundary).c_str());
  };
  for (const std::string& body : {
           std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.tif\"\r\n\r\nabc",
           std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\nno file\r\n--" +
               boundary + "--\r\n",
           std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"../../x.tif\"\r\n\r\nm\r\n--" +
               boundary + "--\r\n",
           std::string("garbage without any boundary"),
       }) {
    auto u = multipart(body);
    ASSERT_TRUE(u);
    EXPECT_LT(u->status, 500) << body;
  }
  EXPECT_FALSE(fs::exists(web.data_dir().path().parent_path() / "x.tif"));

  // Endless bodies: the process answers without storing them.
  const long before = rss_kib(web.process().pid());
  const std::size_t gib = 1024ull * 1024 * 1024;
  auto head = [&](const std::string& path, const std::string& length_header) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-CSRF-Token: " +
           WebProcess::kCsrfToken + "\r\n" + length_header + "\r\n";
  };
  EXPECT_EQ(stream_until_answered(web.port(), head("/webhooks/shopify/customers/data_request",
                                                   "Content-Length: " + std::to_string(gib) + "\r\n"),
                                  gib, false),
            413);
  EXPECT_EQ(stream_until_answered(web.port(), head("/api/config/save", "Content-Length: " + std::to_string(gib) + "\r\n"),
                                  gib, false),
            413);
  EXPECT_EQ(stream_until_answered(web.port(), head("/webhooks/shopify/shop/redact", "Transfer-Encoding: chunked\r\n"),
                                  gib, true),
            413);
  EXPECT_EQ(stream_until_answered(web.port(),
                                  "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(gib) +
                                      "\r\n\r\n",
                                  gib, false),
            413);
  const long after = rss_kib(web.process().pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 32 * 1024) << "KiB grown: " << after - before;

  // Nothing bad was stored, and the server still answers.
  std::error_code ec;
  auto size = fs::file_size(web.data_dir().path() / "tovrane_config.json", ec);
  EXPECT_LT(size, 64u * 1024) << "settings file";
  auto health = c->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto login = c->Get("/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

TEST(HostileInput, ParallelUploadsOfOneNameKeepEachPairTogether) {
  WebProcess web;
  ASSERT_TRUE(web.started());
  constexpr int kUploads = 30;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kUploads, 0);
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      auto c = web.client();
      httplib::MultipartFormDataItems items = {
          {"files", "master of upload " + std::to_string(i), "same.tif", "image/tiff"},
          {"files", "preview of upload " + std::to_string(i), "same.jpg", "image/jpeg"},
      };
      auto r = c->Post("/api/upload", csrf(), items);
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(statuses[i], 200) << i;

  // Every stem holds the master and the preview of one and the same upload.
  std::map<std::string, std::map<std::string, std::string>> by_stem;
  for (const auto& e : fs::directory_iterator(web.data_dir().path() / "incoming")) {
    auto name = e.path().filename().string();
    if (name.front() == '.') continue;
    auto text = shared::read_text_file(e.path()).value_or("");
    by_stem[e.path().stem().string()][e.path().extension().string()] = text;
  }
  ASSERT_EQ(by_stem.size(), static_cast<std::size_t>(kUploads));
  std::set<std::string> uploads;
  for (const auto& [stem, files] : by_stem) {
    ASSERT_EQ(files.size(), 2u) << stem;
    const auto& master = files.at(".tif");
    const auto& preview = files.at(".jpg");
    auto id = master.substr(master.rfind(' ') + 1);
    EXPECT_EQ(preview, "preview of upload " + id) << stem << ": " << master;
    uploads.insert(id);
  }
  EXPECT_EQ(uploads.size(), static_cast<std::size_t>(kUploads));
}

TEST(HostileInput, SlowClientsDoNotStopTheServer) {
  WebProcess web(std::map<std::string, std::string>{{"HTTP_HEADER_TIMEOUT", "4"}});
  ASSERT_TRUE(web.started());
  // 500 connections from ten loopback addresses, each sending its header a line at a time.
  std::vector<int> slow;
  for (int a = 0; a < 10; ++a) {
    for (int i = 0; i < 50; ++i) {
      int fd = connect_from("127.0.0." + std::to_string(10 + a), web.port());
      ASSERT_GE(fd, 0);
      send_text(fd, "GET /health HTTP/1.1\r\n");
      slow.push_back(fd);
    }
  }
  auto health = [&] {
    httplib::Client c("127.0.0.1", web.port());
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    auto r = c.Get("/health");
    return r ? r->status : -1;
  };
  EXPECT_EQ(health(), 200);
  for (int fd : slow) send_text(fd, "X-Slow: 1\r\n");
  EXPECT_EQ(health(), 200);

  // No complete header within the deadline: each of them is closed.
  int closed = 0;
  for (int fd : slow) {
    auto [got, was_closed] = read_until_closed(fd, 15000);
    if (was_closed) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 500);

  // One address holds at most 64 connections; others are unaffected.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_from("127.0.0.30", web.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  int extra = connect_from("127.0.0.30", web.port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(read_until_closed(extra, 5000).second) << "the 65th connection is closed";
  ::close(extra);
  EXPECT_EQ(health(), 200);
  // A held connection still gets its answer.
  send_text(held[0], "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(read_until_closed(held[0], 5000).first), 200);
  for (int fd : held) ::close(fd);
}

// An IPv6 client holds a whole /64: its connections count together against the per-address cap,
// from whichever of its addresses they come, while a client of another network is served.
TEST(HostileInput, OneIpv6NetworkSharesTheConnectionCap) {
  testkit::LoopbackIpv6Addresses addresses({"2001:db8:7e57::10", "2001:db8:7e57::11", "2001:db8:7e57::12",
                                            "2001:db8:7e57::13", "2001:db8:7e57::14", "2001:db8:7e58::10"});
  if (!addresses.ok()) GTEST_SKIP() << "IPv6 addresses cannot be put on the loopback here: " << addresses.why();
  WebProcess web(std::map<std::string, std::string>{{"HOST", "::"}, {"HTTP_MAX_CONNECTIONS_PER_ADDRESS", "4"}});
  ASSERT_TRUE(web.started());
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_from("2001:db8:7e57::1" + std::to_string(i), web.port());
    ASSERT_GE(fd, 0) << i;
    send_text(fd, "GET /health HTTP/1.1\r\n");
    held.push_back(fd);
  }
  // The network's fifth, from an address of its own not used yet, is closed.
  int fifth = connect_from("2001:db8:7e57::14", web.port());
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(read_until_closed(fifth, 10000).second) << "the network's fifth connection is closed";
  ::close(fifth);
  // Another network is served.
  int other = connect_from("2001:db8:7e58::10", web.port());
  ASSERT_GE(other, 0);
  send_text(other, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(read_until_closed(other, 10000).first), 200);
  ::close(other);
  // A held connection still gets its answer, and one closed frees its place.
  send_text(held[0], "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(read_until_closed(held[0], 10000).first), 200);
  ::close(held[0]);
  bool admitted = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !admitted && std::chrono::steady_clock::now() < until;) {
    int again = connect_from("2001:db8:7e57::14", web.port());
    ASSERT_GE(again, 0);
    send_text(again, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    admitted = status_of(read_until_closed(again, 10000).first) == 200;
    ::close(again);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted) << "a place freed in the network is taken again";
  for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

// Threads of a process, from /proc.
long thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(HostileInput, SlowBodiesCannotStarveTheServer) {
  std::signal(SIGPIPE, SIG_IGN);
  WebProcess web(std::map<std::string, std::string>{{"HTTP_BODY_TIMEOUT", "10"},
                                                    {"TOVRANE_HTTP_MAX_THREADS", "64"},
                                                    {"TOVRANE_HTTP_THREAD_IDLE_SECONDS", "1"},
                                                    {"TOVRANE_API_KEY", "admin-key-1"}});
  ASSERT_TRUE(web.started());
  auto answered = [&](const httplib::Headers& headers, const std::string& path) {
    httplib::Client c("127.0.0.1", web.port());
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    auto r = c.Get(path, headers);
    return r ? r->status : -1;
  };
  const httplib::Headers signed_in = {{"Authorization", "Bearer admin-key-1"}, {"Accept", "application/json"}};
  ASSERT_EQ(answered({}, "/health"), 200);
  ASSERT_EQ(answered(signed_in, "/api/config/status"), 200);
  const long idle_threads = thread_count(web.process().pid());
  [[maybe_unused]] const long idle_rss = rss_kib(web.process().pid());
  ASSERT_GT(idle_threads, 0);

  // Six addresses: 50 connections each announce a 60000-byte body and send one byte of it;
  // 10 more each start a chunked body (read by a request thread) and send one chunk.
  const std::string small_head =
      "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{";
  const std::string chunked_head =
      "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
  std::vector<int> gathered, streamed;
  for (int a = 0; a < 6; ++a) {
    const std::string from = "127.0.0." + std::to_string(40 + a);
    for (int i = 0; i < 50; ++i) {
      int fd = connect_from(from, web.port());
      ASSERT_GE(fd, 0);
      send_text(fd, small_head);
      gathered.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
      int fd = connect_from(from, web.port());
      ASSERT_GE(fd, 0);
      send_text(fd, chunked_head);
      streamed.push_back(fd);
    }
  }
  // Meanwhile the server answers, anonymous and signed in.
  EXPECT_EQ(answered({}, "/health"), 200);
  EXPECT_EQ(answered(signed_in, "/api/config/status"), 200);

  // Every slow body ends with 408 and a closed connection; bodies read by request threads
  // beyond half the threads (32 of 64) were refused at once with 503.
  for (auto* list : {&gathered, &streamed}) {
    std::map<int, int> statuses;
    for (int fd : *list) {
      auto [reply, closed] = read_until_closed(fd, 30000);
      EXPECT_TRUE(closed);
      ++statuses[status_of(reply)];
      ::close(fd);
    }
    if (list == &gathered) {
      EXPECT_EQ(statuses[408], 300);
    } else {
      EXPECT_EQ(statuses[408] + statuses[503], 60);
      EXPECT_GE(statuses[503], 1);
    }
  }
  EXPECT_EQ(answered({}, "/health"), 200);

  // The threads that read bodies end once idle.
  long threads = -1;
  for (int i = 0; i < 300; ++i) {
    threads = thread_count(web.process().pid());
    if (threads <= idle_threads + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(threads, idle_threads + 2) << "idle: " << idle_threads;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_kib(web.process().pid()) - idle_rss, 64 * 1024) << "KiB grown";
#endif
}

// Behind a trusted proxy the bound on bodies read at once per client counts the client the
// proxy forwards; a request the proxy forwards without naming its client is not counted as
// the proxy's own (every visitor behind it would share one bound).
TEST(HostileInput, StreamedBodiesBehindAProxyAreCountedPerForwardedClient) {
  std::signal(SIGPIPE, SIG_IGN);
  WebProcess web(std::map<std::string, std::string>{{"TOVRANE_HTTP_MAX_THREADS", "64"},
                                                    {"TRUSTED_PROXY_ADDRESSES", "127.0.0.1"},
                                                    {"TRUSTED_PROXY_HOPS", "1"},
                                                    {"TOVRANE_API_KEY", "admin-key-1"}});
  ASSERT_TRUE(web.started());
  struct Case {
    const char* what;
    std::string forwarded;  // the X-Forwarded-For line, or none
    int refused;            // of 12 chunked bodies begun at once (8 per client are read)
  } cases[] = {{"one forwarded client", "X-Forwarded-For: 203.0.113.7\r\n", 4}, {"no client named", "", 0}};
  for (const auto& c : cases) {
    const std::string head = "POST /api/contact HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-key-1\r\n" +
                             c.forwarded +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 12; ++i) {
      int fd = connect_from("127.0.0.1", web.port());
      ASSERT_GE(fd, 0);
      send_text(fd, head);
      fds.push_back(fd);
    }
    int refused = 0;
    for (int fd : fds) {
      auto [reply, closed] = read_until_closed(fd, 1500);
      refused += status_of(reply) == 503;
      ::close(fd);
    }
    EXPECT_EQ(refused, c.refused) << c.what;
    // The slots of the closed connections are given back before the next case.
    for (int i = 0; i < 100; ++i) {
      httplib::Client probe("127.0.0.1", web.port());
      if (probe.Get("/health")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

TEST(HostileInput, GatheredBodiesAreServedWhole) {
  WebProcess web(std::map<std::string, std::string>{{"HTTP_BODY_TIMEOUT", "2"}});
  ASSERT_TRUE(web.started());
  // The form's trap field: answered like a sent message, without sending one.
  const std::string body = R"({"name": "Ana", "message": "Hello", "website": "x"})";
  const std::string head = "POST /api/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  auto status_sent_whole = [&](int fd) {
    send_text(fd, head + length + "\r\n" + body);
    return status_of(read_one_reply(fd, 10000));
  };
  int fd = connect_from("127.0.0.1", web.port());
  ASSERT_GE(fd, 0);
  const int whole = status_sent_whole(fd);
  EXPECT_EQ(whole, 200);

  // A client that waits for "100 Continue" hears it once, then its answer.
  send_text(fd, head + length + "Expect: 100-continue\r\n\r\n");
  auto go_on = read_one_reply(fd, 10000);
  EXPECT_EQ(status_of(go_on), 100);
  send_text(fd, body);
  auto reply = read_one_reply(fd, 10000);
  EXPECT_EQ(status_of(reply), whole) << reply;

  // The next request on the kept-alive connection sends half its body: 408, closed.
  send_text(fd, head + length + "\r\n" + body.substr(0, 10));
  auto [late, closed] = read_until_closed(fd, 15000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(status_of(late), 408) << late;
  ::close(fd);
}

TEST(HostileInput, KeptAliveConnectionsMeetTheSameLimits) {
  WebProcess web(std::map<std::string, std::string>{{"HTTP_HEADER_TIMEOUT", "2"}});
  ASSERT_TRUE(web.started());
  const std::string ask = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // What follows a first answer on the same connection, sent at once and after a pause (the
  // next header may reach the thread that answered or the gate: both hold the same limits).
  struct Case {
    const char* name;
    std::string next;
    int status;  // of the answer to `next`; 0: closed without one
  };
  const Case cases[] = {
      {"a second request", ask, 200},
      {"a GET announcing a huge body", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\n", 413},
      // One byte past the 64 KiB limit: the server has read every byte when it refuses, so its
      // answer is not lost to a reset.
      {"a header past the limit", "GET /health HTTP/1.1\r\nX-Big: " + std::string(64 * 1024 + 1 - 29, 'a'), 431},
      {"half a header, then nothing", "GET /health HTTP/1.1\r\nHost: x\r\n", 408},
  };
  for (const auto& c : cases) {
    for (int pause_ms : {0, 50}) {
      SCOPED_TRACE(std::string(c.name) + ", pause " + std::to_string(pause_ms) + " ms");
      int fd = connect_from("127.0.0.1", web.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_text(fd, ask));
      EXPECT_EQ(status_of(read_one_reply(fd, 5000)), 200);
      if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      send_text(fd, c.next);
      if (c.status == 200) {
        EXPECT_EQ(status_of(read_one_reply(fd, 5000)), 200);
      } else {
        auto [reply, closed] = read_until_closed(fd, 10000);
        EXPECT_TRUE(closed);
        EXPECT_EQ(status_of(reply), c.status);
      }
      ::close(fd);
    }
  }
  // Requests sent together (pipelined): each is answered, and a refused one ends the connection.
  int fd = connect_from("127.0.0.1", web.port());
  ASSERT_GE(fd, 0);
  send_text(fd, ask + ask + "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\n" + ask);
  auto [all, closed] = read_until_closed(fd, 10000);
  ::close(fd);
  EXPECT_TRUE(closed);
  std::size_t ok = 0, refused = 0;
  for (std::size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    const int status = status_of(all.substr(at));
    ok += status == 200;
    refused += status == 413;
  }
  EXPECT_EQ(ok, 2u);
  EXPECT_EQ(refused, 1u);
}

TEST(HostileInput, LogoutEndsTheSessionOnTheServer) {
  WebProcess web(std::map<std::string, std::string>{{"TOVRANE_API_KEY", "admin-key-1"}});
  ASSERT_TRUE(web.started());
  auto c = web.client();
  auto signed_in =
      c->Get("/api/config/status", {{"Authorization", "Bearer admin-key-1"}, {"Accept", "application/json"}});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200);
  auto cookie = testkit::cookie_pair(testkit::set_cookie_header(signed_in, "session"));
  ASSERT_FALSE(cookie.empty());
  auto with_cookie = [&] {
    return c->Get("/api/config/status", {{"Cookie", cookie}, {"Accept", "application/json"}});
  };
  EXPECT_EQ(with_cookie()->status, 200);

  // A POST logout needs the token, like every state-changing route; GET stays as it is.
  auto refused = c->Post("/logout", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(result_json(refused)["error"], "Invalid origin");
  auto no_token = c->Post("/logout", {{"Cookie", cookie}}, "", "text/plain");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  EXPECT_EQ(result_json(no_token)["error"], "Invalid CSRF token");
  EXPECT_EQ(with_cookie()->status, 200) << "a refused logout ends nothing";
  // The pending Shopify token is handed out only with the token too.
  auto token = c->Post("/api/shopify/pending-token", {{"Cookie", cookie}}, R"({"shop": "a.myshopify.com"})",
                       "application/json");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 403);
  EXPECT_EQ(result_json(token)["error"], "Invalid CSRF token");

  // A sign-out link on another site signs out that browser only; the artist's other sessions
  // (here the same cookie, kept elsewhere) go on.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Sec-Fetch-Site", "cross-site"}, {"Referer", "https://evil.example/page"}}) {
    for (const char* path : {"/logout", "/api/auth/logout"}) {
      auto foreign = c->Get(path, {{"Cookie", cookie}, {name, value}});
      ASSERT_TRUE(foreign);
      EXPECT_EQ(foreign->status, 302) << path;
      EXPECT_EQ(with_cookie()->status, 200) << path << " with " << name << " ended every session";
    }
  }

  auto out = c->Get("/logout", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  // The copied cookie no longer signs anyone in.
  auto after = with_cookie();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

// The token a page hands to its scripts ("" when none).
std::string page_csrf_token(const std::string& html) {
  const std::string key = "\"csrf\":\"";
  auto at = html.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return html.substr(at, html.find('"', at) - at);
}

TEST(HostileInput, CsrfTokensBelongToTheirSession) {
  WebProcess web(std::map<std::string, std::string>{{"CSRF_TOKEN", ""}});
  ASSERT_TRUE(web.started());
  struct Visitor {
    std::string cookie, token;
  };
  auto visit = [&] {
    auto page = web.client()->Get("/login");
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return Visitor{};
    return Visitor{testkit::cookie_pair(testkit::set_cookie_header(page, "session")), page_csrf_token(page->body)};
  };
  const Visitor ana = visit(), eve = visit();
  ASSERT_EQ(ana.token.size(), 64u);
  ASSERT_FALSE(ana.cookie.empty());
  EXPECT_NE(ana.token, eve.token);
  // The same visitor keeps the token of its session.
  auto again = web.client()->Get("/login", {{"Cookie", ana.cookie}});
  ASSERT_TRUE(again);
  EXPECT_EQ(page_csrf_token(again->body), ana.token);

  struct Case {
    const char* name;
    std::string cookie, token;
    bool accepted;
  } cases[] = {
      {"another visitor's token", ana.cookie, eve.token, false},
      {"a token without its session", "", ana.token, false},
      {"a session without a token", ana.cookie, "", false},
      {"own session and token", ana.cookie, ana.token, true},
  };
  for (const auto& c : cases) {
    httplib::Headers h = {{"X-CSRF-Token", c.token}};
    if (!c.cookie.empty()) h.emplace("Cookie", c.cookie);
    auto r = web.client()->Post("/logout", h, "", "text/plain");
    ASSERT_TRUE(r) << c.name;
    if (c.accepted) {
      EXPECT_NE(r->status, 403) << c.name << ": " << r->body;
    } else {
      EXPECT_EQ(r->status, 403) << c.name;
      EXPECT_EQ(result_json(r).value("error", ""), "Invalid CSRF token") << c.name;
    }
  }
}

}  // namespace
}  // namespace tovrane
