// The orders of the real program under load: a burst of paid orders all notified, a restart
// that overlaps the old process under a stream of Stripe deliveries losing none, and a write
// cut short by a full volume, finished on a copy of the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/fake_stripe.h"
#include "kit/child_process.h"
#include "kit/fake_vendor.h"
#include "kit/orders_file.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"

namespace tovrane::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSecret = "whsec_orders_process";
constexpr const char* kFounderKey = "founder-orders-process";

bool within(std::chrono::seconds bound, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::string paid_session_event(const std::string& slug, const std::string& id) {
  return FakeStripe::paid_shop_session_event(slug, id);
}
int deliver(int port, const std::string& body) { return FakeStripe::deliver(port, body, kSecret); }

class OrdersProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mail service answers in a fraction of a second.
    mail_.on("POST", "/emails", [](const Recorded&) {
      auto r = Reply::json({{"id", "em_order"}});
      r.delay_ms = 150;
      return r;
    });
  }
  std::map<std::string, std::string> env(const std::string& data_dir = "") {
    std::map<std::string, std::string> e = {
        {"STRIPE_SECRET_KEY", FakeStripe::kSecretKey},
        {"STRIPE_WEBHOOK_SECRET", kSecret},
        {"TOVRANE_BASE_URL", "http://shop.example"},
        {"RESEND_API_KEY", "re_test"},
        {"STORE_ADMIN_EMAIL", "admin@example.test"},
        {"FROM_EMAIL", "shop@example.test"},
        {"TOVRANE_HTTP_REDIRECTS",
         "api.stripe.com=" + stripe_.vendor().base_url() + ";api.resend.com=" + mail_.base_url()},
    };
    if (!data_dir.empty()) e["TOVRANE_DATA_DIR"] = data_dir;
    e["FOUNDER_KEY"] = kFounderKey;
    return e;
  }
  static void write_shop(const fs::path& data, const std::string& slug) {
    auto dir = data / "quorvintal_data" / "storefront" / slug;
    shared::write_text_atomic(dir / "config.json", R"({"shop_name":"Burst","shop_slug":")" + slug + "\"}");
    shared::write_text_atomic(dir / "products.json", R"([{"id":"p1","title":"Blue Moon","price":19.99}])");
  }
  static json orders(const fs::path& data, const std::string& slug) {
    try {
      return testkit::read_orders_file(data / "quorvintal_data" / "storefront" / slug / "orders.json");
    } catch (const json::exception&) {
      return json::value_t::discarded;
    }
  }

  FakeStripe stripe_;
  FakeVendor mail_;
};

// Thirty orders paid at once: every notice goes out in the rounds that follow each other while
// notices are due, one e-mail per order, without waiting for another delivery or the timer.
TEST_F(OrdersProcess, ABurstOfPaidOrdersIsAllNotified) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  write_shop(data, "burst");
  std::vector<std::thread> buyers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 30; ++i)
    buyers.emplace_back([&, i] {
      if (deliver(web.port(), paid_session_event("burst", "burst_" + std::to_string(i))) == 200) ++answered;
    });
  for (auto& b : buyers) b.join();
  ASSERT_EQ(answered.load(), 30);
  auto unsent = [&] {
    auto book = orders(data, "burst");
    int n = book.is_array() ? 30 - static_cast<int>(book.size()) : 30;
    if (book.is_array())
      for (const auto& o : book) n += o.value("notification_status", "") != "sent";
    return n;
  };
  EXPECT_TRUE(within(std::chrono::seconds(90), [&] { return unsent() == 0; })) << unsent() << " not notified";
  std::set<std::string> keys;
  for (const auto& r : mail_.requests("POST", "/emails")) keys.insert(r.header("idempotency-key"));
  EXPECT_EQ(keys.size(), 30u);
}

// Stripe keeps delivering while the program is restarted by a service manager that starts the
// new process before the old one has stopped, on the same port and on another. The new one
// does not serve beside the old one: every delivery the program answered is on file, once.
TEST_F(OrdersProcess, DeliveriesDuringAnOverlappingRestartLoseNoOrder) {
  auto first = std::make_unique<WebProcess>(env());
  ASSERT_TRUE(first->started()) << first->process().err();
  const auto data = first->data_dir().path();
  write_shop(data, "restart");

  std::mutex mu;
  std::set<int> ports = {first->port()};
  std::set<std::string> answered;
  std::atomic<bool> done{false};
  std::atomic<int> seq{0};
  std::vector<std::thread> stripe;
  for (int t = 0; t < 8; ++t)
    stripe.emplace_back([&] {
      while (!done) {
        std::vector<int> to;
        {
          std::lock_guard lock(mu);
          to.assign(ports.begin(), ports.end());
        }
        for (int port : to) {
          const auto id = "restart_" + std::to_string(++seq);
          if (deliver(port, paid_session_event("restart", id)) == 200) {
            std::lock_guard lock(mu);
            answered.insert("cs_test_" + id);
          }
        }
        if (to.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  auto count = [&] {
    std::lock_guard lock(mu);
    return answered.size();
  };
  auto more_answered = [&](size_t n) {
    const auto until = count() + n;
    return within(std::chrono::seconds(60), [&] { return count() >= until; });
  };
  EXPECT_TRUE(more_answered(20));

  // Started while the first serves: on its port, then on another.
  std::vector<std::unique_ptr<WebProcess>> overlapping;
  for (const auto& port : {std::to_string(first->port()), std::string("0")}) {
    auto e = env(data.string());
    e["PORT"] = port;
    overlapping.push_back(std::make_unique<WebProcess>(e));
    if (overlapping.back()->started()) {
      std::lock_guard lock(mu);
      ports.insert(overlapping.back()->port());
    }
    EXPECT_TRUE(more_answered(20));
  }
  for (auto& p : overlapping) EXPECT_FALSE(p->started()) << "a second process served the same data folder";

  // The old process stops; the new one takes over.
  first->process().signal(SIGTERM);
  first->process().wait();
  {
    std::lock_guard lock(mu);
    ports.erase(first->port());
  }
  WebProcess next(env(data.string()));
  ASSERT_TRUE(next.started()) << next.process().err();
  {
    std::lock_guard lock(mu);
    ports.insert(next.port());
  }
  EXPECT_TRUE(more_answered(20));
  done = true;
  for (auto& t : stripe) t.join();
  for (auto& p : overlapping) {
    p->process().signal(SIGTERM);
    p->process().wait();
  }
  next.process().signal(SIGTERM);
  next.process().wait();

  auto book = orders(data, "restart");
  ASSERT_TRUE(book.is_array()) << "orders.json does not read";
  std::map<std::string, int> on_file;
  for (const auto& o : book) ++on_file[o.value("stripe_session_id", "")];
  size_t missing = 0, twice = 0;
  for (const auto& id : answered) {
    missing += on_file.count(id) == 0;
    twice += on_file.count(id) && on_file[id] > 1;
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered deliveries";
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(book.size(), on_file.size());
}

// A small volume mounted for one test (tmpfs), unmounted at the end.
class SmallVolume {
 public:
  explicit SmallVolume(const fs::path& at, const std::string& size) : at_(at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  unsigned long long free_bytes() const {
    struct statvfs v {};
    return ::statvfs(at_.c_str(), &v) == 0 ? static_cast<unsigned long long>(v.f_bavail) * v.f_frsize : 0;
  }
  // Fills the volume to its last byte, then frees one page of it.
  bool fill_but_one_page(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string page(4096, 'f');
    off_t size = 0;
    for (;;) {
      auto n = ::write(fd, page.data(), page.size());
      if (n <= 0) break;
      size += n;
    }
    bool ok = size >= 4096 && size % 4096 == 0 && ::ftruncate(fd, size - 4096) == 0;
    ::close(fd);
    return ok && free_bytes() == 4096;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// Files in a shop's folder whose names hold the text.
std::vector<std::string> files_named(const fs::path& shop, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(shop))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// A shop's book as the program has always written it (one dump of the list, two-space indent,
// non-ASCII escaped), its orders' e-mails sent. The first order's note is as long as it takes for
// the file to end 96 bytes before the end of a 4 KiB page.
std::string written_book(const std::string& slug, int count) {
  auto make = [&](size_t note) {
    nlohmann::ordered_json book = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "ord_%016x", 0x5000 + i);
      const auto at = "2026-03-01T10:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
                      std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ".000000+00:00";
      nlohmann::ordered_json o;
      o["order_id"] = id;
      o["stripe_session_id"] = "cs_kept_" + std::to_string(i);
      o["stripe_payment_intent"] = "pi_kept_" + std::to_string(i);
      o["status"] = "confirmed";
      o["shop_slug"] = slug;
      o["amount_total"] = 1999;
      o["currency"] = "usd";
      o["customer_email"] = "buyer" + std::to_string(i) + "@example.test";
      o["created_at"] = at;
      o["updated_at"] = at;
      o["fulfillment_status"] = "pending";
      o["notes"] = nlohmann::ordered_json::array();
      if (i == 0) o["notes"].push_back({{"text", std::string(note, 'n')}, {"timestamp", at}});
      o["notification_status"] = "sent";
      o["notified_at"] = at;
      book.push_back(o);
    }
    return book.dump(2, ' ', true);
  };
  const auto plain = make(0).size();
  return make((4000 - plain % 4096 + 4096) % 4096);
}

// A paid order's write to orders.json cut short by a full volume leaves the journal. The folder,
// stopped, is copied with `cp -a` to another disk (every file a new inode) and the program
// started on the copy: the journal is matched to the book by what it records, so the write is
// finished, every order is listed, nothing is set aside, and the next paid order is appended to
// the whole book. While the write cannot be finished, and for a book that does not read, the
// listing says so in JSON; a book that must be set aside is named, with the orders it held.
TEST_F(OrdersProcess, AWriteCutByAFullVolumeIsFinishedOnACopyOfTheFolder) {
  TempDir mount_point, copy_root;
  SmallVolume volume(mount_point.path(), "2m");
  if (!volume.mounted())
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << volume.why() << "): the full volume is not tried";
  const auto data = mount_point.path() / "data";
  const auto shop = data / "quorvintal_data" / "storefront" / "cut";
  write_shop(data, "cut");
  const auto book_text = written_book("cut", 153);
  ASSERT_EQ(book_text.size() % 4096, 4000u);
  shared::write_text_atomic(shop / "orders.json", book_text);
  const auto book = json::parse(book_text);

  auto list = [](WebProcess& web, const std::string& slug) {
    auto c = web.client();
    c->set_read_timeout(30, 0);
    // As a browser asks: an error page would be HTML.
    return c->Get("/store/" + slug + "/api/orders?limit=200",
                  {{"X-Founder-Key", kFounderKey}, {"Accept", "text/html,application/json,*/*"}});
  };
  {
    WebProcess full(env(data.string()));
    ASSERT_TRUE(full.started()) << full.process().err();
    ASSERT_TRUE(volume.fill_but_one_page(mount_point.path() / "filler")) << volume.free_bytes();
    EXPECT_NE(deliver(full.port(), paid_session_event("cut", "on_full_volume")), 200);
    ASSERT_TRUE(fs::exists(shop / "orders.json.journal")) << full.process().err();
    EXPECT_FALSE(json::accept(shared::read_text_file(shop / "orders.json").value_or(""))) << "not cut short";

    auto listed = list(full, "cut");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 500);
    auto answer = json::parse(listed->body, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << listed->body;
    const auto error = answer.is_object() ? answer.value("error", "") : "";
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    full.process().signal(SIGTERM);
    full.process().wait();
  }
  const auto copy = copy_root.path() / "data";
  ChildProcess cp({"-a", data.string(), copy.string()}, {}, "/bin/cp");
  ASSERT_EQ(cp.wait(), 0) << cp.err();
  const auto copied_shop = copy / "quorvintal_data" / "storefront" / "cut";
  ASSERT_TRUE(fs::exists(copied_shop / "orders.json.journal"));
  struct stat was {
  }, is{};
  ASSERT_EQ(::stat((shop / "orders.json").c_str(), &was), 0);
  ASSERT_EQ(::stat((copied_shop / "orders.json").c_str(), &is), 0);
  ASSERT_NE(was.st_dev, is.st_dev);

  WebProcess web(env(copy.string()));
  ASSERT_TRUE(web.started()) << web.process().err();
  auto listed = list(web, "cut");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  auto answer = json::parse(listed->body);
  EXPECT_EQ(answer["count"], 154);
  EXPECT_FALSE(answer.contains("set_aside")) << answer["set_aside"];
  std::set<std::string> sessions;
  for (const auto& o : answer["orders"]) sessions.insert(o.value("stripe_session_id", ""));
  for (const auto& o : book) EXPECT_TRUE(sessions.count(o["stripe_session_id"].get<std::string>())) << o["order_id"];
  EXPECT_TRUE(sessions.count("cs_test_on_full_volume")) << "the order in the journal";

  EXPECT_EQ(deliver(web.port(), paid_session_event("cut", "after_copy")), 200);
  auto on_file = orders(copy, "cut");
  ASSERT_TRUE(on_file.is_array());
  ASSERT_EQ(on_file.size(), 155u);
  for (size_t i = 0; i < book.size(); ++i) EXPECT_EQ(on_file[i], book[i]) << i;
  EXPECT_EQ(on_file[153]["stripe_session_id"], "cs_test_on_full_volume");
  EXPECT_EQ(on_file[154]["stripe_session_id"], "cs_test_after_copy");
  EXPECT_EQ(json::parse(list(web, "cut")->body)["count"], 155);
  // Once both new orders' e-mails are out (the last writes of the book), nothing else is there.
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    auto now = orders(copy, "cut");
    return now.is_array() && now.size() == 155 && now[153].value("notification_status", "") == "sent" &&
           now[154].value("notification_status", "") == "sent";
  }));
  EXPECT_EQ(files_named(copied_shop, ".corrupt-"), std::vector<std::string>{});
  EXPECT_EQ(files_named(copied_shop, ".unmatched-"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(copied_shop / "orders.json.journal"));

  // A book that does not read is not listed as empty; the paid order that must set it aside
  // names it, with the orders it held, in the listing and the log.
  write_shop(copy, "torn");
  const auto torn = copy / "quorvintal_data" / "storefront" / "torn";
  shared::write_text_atomic(torn / "orders.json",
                            "[\n  {\"order_id\": \"ord_a\"},\n  {\"order_id\": \"ord_b\"},\n  {\"order_id\": ");
  listed = list(web, "torn");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 500);
  answer = json::parse(listed->body, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << listed->body;
  EXPECT_NE((answer.is_object() ? answer.value("error", "") : "")
                .find("does not read as a list of orders (it breaks after 2 orders)"),
            std::string::npos)
      << answer;
  EXPECT_EQ(deliver(web.port(), paid_session_event("torn", "sets_aside")), 200);
  const auto aside = files_named(torn, "orders.json.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  answer = json::parse(list(web, "torn")->body);
  EXPECT_EQ(answer["count"], 1);
  EXPECT_EQ(answer["set_aside"], json::array({{{"file", aside[0]}, {"orders", 2}}}));
  EXPECT_TRUE(web.process().wait_for_output("kept aside as " + aside[0] + ", with the 2 orders that could be read"))
      << web.process().err();
  web.process().signal(SIGTERM);
  web.process().wait();
}

// A journal as the program writes one for a write of `tail` at `at` over the file's text then
// (its format: a first line naming the inode, where the tail goes, the file's size and checksums of
// the kept bytes, the replaced ones and the tail; then the tail, then the replaced bytes).
std::string journal_for(const std::string& before, unsigned long long inode, size_t at, const std::string& tail) {
  auto crc = [](std::string_view b) {
    return static_cast<unsigned long long>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), b.size()));
  };
  const size_t kept_from = at > 65536 ? at - 65536 : 0;
  const std::string replaced = before.substr(at);
  json head = {{"inode", inode},
               {"offset", at},
               {"size", before.size()},
               {"kept_from", kept_from},
               {"kept_crc", crc(std::string_view(before).substr(kept_from, at - kept_from))},
               {"replaced_crc", crc(replaced)},
               {"tail_length", tail.size()},
               {"tail_crc", crc(tail)},
               {"replaced_length", replaced.size()}};
  return head.dump() + "\n" + tail + replaced;
}

// The mails the fake mail service took, by idempotency key (one key per order's notice).
std::map<std::string, int> mails_by_key(const FakeVendor& mail) {
  std::map<std::string, int> out;
  for (const auto& r : mail.requests("POST", "/emails")) ++out[r.header("idempotency-key")];
  return out;
}

// A backup taken while a paid order's write was cut short holds its journal; the write was
// finished since and more orders were answered. "Restore what is missing" puts the old journal
// back beside the live book, which keeps its inode all along: the next start keeps the journal
// aside and every answered order, and no notice is sent again. Temporary files that killed
// processes left beside the book and the analytics file are removed at that start.
TEST_F(OrdersProcess, AnOldJournalPutBackCutsNoAnsweredOrder) {
  TempDir data_dir;
  const auto data = data_dir.path();
  const auto shop = data / "quorvintal_data" / "storefront" / "restored";
  write_shop(data, "restored");
  const auto before = written_book("restored", 3);
  shared::write_text_atomic(shop / "orders.json", before);
  auto all_sent = [&](size_t n) {
    auto book = orders(data, "restored");
    if (!book.is_array() || book.size() != n) return false;
    for (const auto& o : book)
      if (o.value("notification_status", "") != "sent") return false;
    return true;
  };
  std::string after_first;
  {
    WebProcess web(env(data.string()));
    ASSERT_TRUE(web.started()) << web.process().err();
    ASSERT_EQ(deliver(web.port(), paid_session_event("restored", "first")), 200);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return all_sent(4); }));
    after_first = shared::read_text_file(shop / "orders.json").value_or("");
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(deliver(web.port(), paid_session_event("restored", "later_" + std::to_string(i))), 200);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return all_sent(9); }));
    web.process().signal(SIGTERM);
    web.process().wait();
  }
  ASSERT_EQ(mails_by_key(mail_).size(), 6u);
  const auto live = shared::read_text_file(shop / "orders.json").value_or("");
  struct stat st {};
  ASSERT_EQ(::stat((shop / "orders.json").c_str(), &st), 0);
  // The first order was appended over the book's closing bracket.
  const size_t at = before.size() - 2;
  ASSERT_EQ(after_first.substr(0, at), before.substr(0, at));
  shared::write_text_atomic(shop / "orders.json.journal", journal_for(before, st.st_ino, at, after_first.substr(at)));
  for (const auto& name :
       {".orders.json.journal.a1B2c3.tmp", ".orders.json.Zx9Yw8.tmp", ".analytics.json.journal.Q1w2E3.tmp"})
    shared::write_text_atomic(shop / name, "left by a killed process");

  WebProcess web(env(data.string()));
  ASSERT_TRUE(web.started()) << web.process().err();
  EXPECT_TRUE(web.process().wait_for_output("does not fit the file")) << web.process().err();
  EXPECT_EQ(deliver(web.port(), paid_session_event("restored", "after_restore")), 200);
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return all_sent(10); }));
  auto book = orders(data, "restored");
  ASSERT_TRUE(book.is_array());
  const auto kept = json::parse(live);
  ASSERT_EQ(book.size(), 10u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(book[i], kept[i]) << i;
  // One e-mail per order, none sent again.
  const auto mails = mails_by_key(mail_);
  EXPECT_EQ(mails.size(), 7u);
  for (const auto& [key, n] : mails) EXPECT_EQ(n, 1) << key;
  EXPECT_FALSE(fs::exists(shop / "orders.json.journal"));
  EXPECT_EQ(files_named(shop, "orders.json.journal.unmatched-").size(), 1u);
  EXPECT_EQ(files_named(shop, ".tmp"), std::vector<std::string>{});
  web.process().signal(SIGTERM);
  web.process().wait();
}

// A book the program cannot open is not content that does not read: nothing is set aside and
// nothing written; a paid order that needs it is refused with a 5xx (so Stripe sends it again),
// and the listing and the log say why. Once it can be opened, the delivery sent again is
// recorded, once, beside every order the book held.
TEST_F(OrdersProcess, ABookThatCannotBeOpenedIsNeverSetAside) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  write_shop(data, "locked");
  const auto shop = data / "quorvintal_data" / "storefront" / "locked";
  const auto file = shop / "orders.json";
  const auto book_text = written_book("locked", 4);
  const auto kept = json::parse(book_text);
  struct Way {
    const char* what;
    std::function<void()> make, undo;
    const char* reason;  // what the listing says
  };
  const auto folder = shop / "orders.json.folder";
  std::vector<Way> ways = {
      {"a folder in its place",
       [&] {
         fs::create_directory(folder);
         fs::rename(file, folder / "orders.json");
         fs::rename(folder, file);
       },
       [&] {
         fs::rename(file, folder);
         fs::rename(folder / "orders.json", file);
         fs::remove(folder);
       },
       "a folder stands in its place"},
  };
  if (::geteuid() != 0)
    ways.push_back({"no read permission", [&] { fs::permissions(file, fs::perms::none); },
                    [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); },
                    "permission denied"});
  else
    std::cout << "[ note ] running as root: a book without read permission is still readable here, so only the "
                 "folder case is tried\n";
  int n = 0;
  for (const auto& way : ways) {
    shared::write_text_atomic(file, book_text);
    way.make();
    const auto id = "refused_" + std::to_string(n++);
    EXPECT_GE(deliver(web.port(), paid_session_event("locked", id)), 500) << way.what;
    auto c = web.client();
    auto listed = c->Get("/store/locked/api/orders", {{"X-Founder-Key", kFounderKey}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 500) << way.what;
    const auto answer = json::parse(listed->body, nullptr, false);
    const auto error = answer.is_object() ? answer.value("error", "") : listed->body;
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << way.what << ": " << error;
    EXPECT_NE(error.find(way.reason), std::string::npos) << way.what << ": " << error;
    EXPECT_TRUE(web.process().wait_for_output(way.reason)) << way.what;
    EXPECT_EQ(files_named(shop, ".corrupt-"), std::vector<std::string>{}) << way.what;

    way.undo();
    EXPECT_EQ(shared::read_text_file(file).value_or(""), book_text) << way.what << ": the book was changed";
    // Stripe sends the refused event again.
    EXPECT_EQ(deliver(web.port(), paid_session_event("locked", id)), 200) << way.what;
    auto book = orders(data, "locked");
    ASSERT_TRUE(book.is_array()) << way.what;
    ASSERT_EQ(book.size(), kept.size() + 1) << way.what;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(book[i], kept[i]) << way.what << " " << i;
    EXPECT_EQ(book.back()["stripe_session_id"], "cs_test_" + id) << way.what;
  }
}

// A book that did not read was set aside with the orders before its fault. The payment service
// delivers events again, after a 200 too: a session whose order is whole in the set-aside book is
// recognised, and makes no second order and no second e-mail; one in its unreadable part cannot
// be, and is recorded.
TEST_F(OrdersProcess, ARedeliveryOfASaleInASetAsideBookSellsNothingAgain) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  write_shop(data, "torn");
  const auto shop = data / "quorvintal_data" / "storefront" / "torn";
  // Two orders whole, the third cut mid-entry.
  std::string torn = "[";
  for (const char* id : {"sold_0", "sold_1"})
    torn += json{{"order_id", std::string("ord_") + id},
                 {"stripe_session_id", std::string("cs_test_") + id},
                 {"status", "confirmed"},
                 {"notification_status", "sent"}}
                .dump() +
            ",\n";
  torn += R"({"order_id": "ord_sold_2", "stripe_session_id": "cs_test_sold_2", "stat)";
  shared::write_text_atomic(shop / "orders.json", torn);

  ASSERT_EQ(deliver(web.port(), paid_session_event("torn", "new_sale")), 200);
  ASSERT_EQ(files_named(shop, "orders.json.corrupt-").size(), 1u);
  for (const char* id : {"sold_0", "sold_1", "new_sale", "sold_0"})
    EXPECT_EQ(deliver(web.port(), paid_session_event("torn", id)), 200) << id;
  EXPECT_EQ(deliver(web.port(), paid_session_event("torn", "sold_2")), 200);
  auto sessions = [&] {
    std::vector<std::string> out;
    auto book = orders(data, "torn");
    if (book.is_array())
      for (const auto& o : book) out.push_back(o.value("stripe_session_id", ""));
    return out;
  };
  EXPECT_EQ(sessions(), (std::vector<std::string>{"cs_test_new_sale", "cs_test_sold_2"}));
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return mails_by_key(mail_).size() == 2; }));
  auto book = orders(data, "torn");
  ASSERT_TRUE(book.is_array());
  ASSERT_EQ(book.size(), 2u);
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    auto now = orders(data, "torn");
    return now.is_array() && now.size() == 2 && now[0].value("notification_status", "") == "sent" &&
           now[1].value("notification_status", "") == "sent";
  }));
  const auto mails = mails_by_key(mail_);
  EXPECT_EQ(mails.size(), 2u);
  for (const auto& [key, n] : mails) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_TRUE(web.process().wait_for_output("in the set-aside orders.json.corrupt-")) << web.process().err();
}

}  // namespace
}  // namespace tovrane::testkit
