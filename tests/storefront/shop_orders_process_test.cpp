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

// The mails the fake mail service took, by idempotency key (one key per order's notice).
std::map<std::string, int> mails_by_key(const FakeVendor& mail) {
  std::map<std::string, int> out;
  for (const auto& r : mail.requests("POST", "/emails")) ++out[r.header("idempotency-key")];
  return out;
}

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
  // A shop made in the data folder: its folder.
  static fs::path new_shop(const fs::path& data, const std::string& slug) {
    write_shop(data, slug);
    return data / "quorvintal_data" / "storefront" / slug;
  }
  // The mail service took `count` notices, each once.
  void expect_each_mailed_once(size_t count) const {
    const auto mails = mails_by_key(mail_);
    EXPECT_EQ(mails.size(), count);
    for (const auto& [key, n] : mails) EXPECT_EQ(n, 1) << key;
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

// A way a file of a shop becomes one the program cannot read, and back, with the reason the
// program gives for it.
struct Unreadable {
  std::string what;
  std::function<void()> make, undo;
  std::string reason;
};
// A folder in the file's place; a symbolic link to itself, which stat and open refuse with ELOOP
// even for root (as the disk refuses an inode whose checksum fails with EBADMSG: it cannot say what
// is there); and, unless the tests run as root, no read permission. The file waits under another
// name meanwhile.
std::vector<Unreadable> ways_to_make_unreadable(const fs::path& file) {
  const auto elsewhere = file.parent_path() / ("kept-" + file.filename().string());
  auto put_back = [=] {
    fs::remove(file);
    fs::rename(elsewhere, file);
  };
  std::vector<Unreadable> ways = {
      {"a folder in its place",
       [=] {
         fs::rename(file, elsewhere);
         fs::create_directory(file);
       },
       put_back, "a folder stands in its place; move the folder away"},
      {"a path the disk cannot resolve",
       [=] {
         fs::rename(file, elsewhere);
         fs::create_symlink(file.filename(), file);
       },
       put_back, "it cannot be read (Too many levels of symbolic links); check the disk it is on"},
  };
  if (::geteuid() != 0)
    ways.push_back({"no read permission", [=] { fs::permissions(file, fs::perms::none); },
                    [=] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); },
                    "the user this program runs as may not read it (permission denied)"});
  else
    std::cout << "[ note ] running as root: a file without read permission is still readable here, so that way "
                 "is not tried\n";
  return ways;
}

// A book the program cannot open, or cannot even ask the disk about, is not content that does not
// read, nor a missing book: nothing is set aside and nothing written; a paid order that needs it
// is refused with a 5xx (so Stripe sends it again), and the listing and the log say why and what
// to do. The same for a journal of a cut write that cannot be read, and a shop's folder the program
// may not open to lock its orders. Once it can be opened, the delivery sent again is recorded,
// once, beside every order the book held.
TEST_F(OrdersProcess, ABookThatCannotBeOpenedIsNeverSetAside) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  write_shop(data, "locked");
  const auto shop = data / "quorvintal_data" / "storefront" / "locked";
  const auto file = shop / "orders.json";
  const auto book_text = written_book("locked", 4);
  const auto kept = json::parse(book_text);
  auto ways = ways_to_make_unreadable(file);
  for (auto& way : ways) way.reason = "orders.json cannot be opened: " + way.reason;
  ways.push_back({"a folder in place of the journal of a cut write",
                  [&] { fs::create_directory(shop / "orders.json.journal"); },
                  [&] { fs::remove(shop / "orders.json.journal"); },
                  "cut short cannot be finished now (Is a directory; move away the folder"});
  if (::geteuid() != 0)
    ways.push_back({"the shop's folder closed to the program", [&] { fs::permissions(shop, fs::perms::none); },
                    [&] { fs::permissions(shop, fs::perms::owner_all); },
                    "the shop's folder cannot be used to lock its orders (Permission denied); give the user this "
                    "program runs as read, write and search access to the shop's folder"});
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
    EXPECT_NE(error.find(way.reason), std::string::npos) << way.what << ": " << error;
    EXPECT_TRUE(web.process().wait_for_output(way.reason)) << way.what;

    way.undo();
    EXPECT_EQ(files_named(shop, ".corrupt-"), std::vector<std::string>{}) << way.what;
    EXPECT_EQ(shared::read_text_file(file).value_or(""), book_text) << way.what << ": the book was changed";
    // Stripe sends the refused event again.
    EXPECT_EQ(deliver(web.port(), paid_session_event("locked", id)), 200) << way.what;
    auto book = orders(data, "locked");
    ASSERT_TRUE(book.is_array()) << way.what;
    ASSERT_EQ(book.size(), kept.size() + 1) << way.what;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(book[i], kept[i]) << way.what << " " << i;
    EXPECT_EQ(book.back()["stripe_session_id"], "cs_test_" + id) << way.what;
    // The order's mail goes out after the answer and its status is written to the book then: the
    // next way starts once that write is done, so it never meets this one's journal or book.
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
      auto now = orders(data, "locked");
      return now.is_array() && !now.empty() && now.back().value("notification_status", "") == "sent" &&
             !fs::exists(shop / "orders.json.journal");
    })) << way.what;
  }
}

// A book that did not read was set aside with the orders before its fault. The payment service
// delivers events again, after a 200 too: a session whose order is whole in the set-aside book is
// recognised, and makes no second order and no second e-mail; so is one whose order the fault cuts
// short after its session id.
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
  EXPECT_EQ(deliver(web.port(), paid_session_event("torn", "after")), 200);
  auto sessions = [&] {
    std::vector<std::string> out;
    auto book = orders(data, "torn");
    if (book.is_array())
      for (const auto& o : book) out.push_back(o.value("stripe_session_id", ""));
    return out;
  };
  EXPECT_EQ(sessions(), (std::vector<std::string>{"cs_test_new_sale", "cs_test_after"}));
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

// A Checkout Session as Stripe delivers it, with the session id given and its payment in the state
// given; its buyer's address is long, so that its order takes about 2 KB of the book.
json shop_session(const std::string& slug, const std::string& session_id, const std::string& payment_status = "paid") {
  auto s = json::parse(FakeStripe::paid_shop_session_event(slug, "x"))["data"]["object"];
  s["id"] = session_id;
  s["payment_intent"] = "pi_" + session_id;
  s["payment_status"] = payment_status;
  s["shipping_details"] = {
      {"name", "Ada Buyer"},
      {"address", {{"line1", "1 Long Lane"}, {"line2", std::string(1500, 'l')}, {"city", "Leeds"}, {"country", "GB"}}}};
  return s;
}
std::string event_of(const std::string& type, const json& object) {
  static std::atomic<int> n{0};
  return json{
      {"id", "evt_aside_" + std::to_string(++n)}, {"object", "event"}, {"type", type}, {"data", {{"object", object}}}}
      .dump();
}
std::string completed(const std::string& slug, const std::string& session_id,
                      const std::string& payment_status = "paid") {
  return event_of("checkout.session.completed", shop_session(slug, session_id, payment_status));
}

// The live book's sessions, in its order.
std::vector<std::string> sessions_of(const json& book) {
  std::vector<std::string> out;
  if (book.is_array())
    for (const auto& o : book) out.push_back(o.value("stripe_session_id", ""));
  return out;
}

// The book loses its closing bracket and `cut` bytes more, as a disk or an editor may leave it.
void cut_book(const fs::path& file, size_t cut) {
  const auto text = shared::read_text_file(file).value_or("");
  ASSERT_GE(text.size(), cut + 2);
  ASSERT_EQ(text.substr(text.size() - 2), "\n]");
  shared::write_text_atomic(file, text.substr(0, text.size() - 2 - cut));
}

bool all_notified(const json& book) {
  if (!book.is_array()) return false;
  for (const auto& o : book)
    if (o.value("notification_status", "") != "sent") return false;
  return true;
}

// An order answered and mailed, then cut short (by as little as 10 bytes, by as much as 1,200) when
// its book lost its end and was set aside by the next sale: its session still stands in the
// set-aside book, so a delivery of it again is recognised. One order and one e-mail per sale.
TEST_F(OrdersProcess, ARedeliveryOfAnOrderCutWhenItsBookWasSetAsideSellsNothingAgain) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  const size_t depths[] = {10, 40, 400, 900, 1200};
  for (const auto depth : depths) {
    const auto slug = "cut-" + std::to_string(depth);
    const auto id = [&](const std::string& what) { return "cs_" + std::to_string(depth) + "_" + what; };
    const auto file = new_shop(data, slug) / "orders.json";
    for (int i = 0; i < 4; ++i) ASSERT_EQ(deliver(web.port(), completed(slug, id(std::to_string(i)))), 200);
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
      auto book = orders(data, slug);
      return book.is_array() && book.size() == 4 && all_notified(book);
    })) << slug;
    cut_book(file, depth);
    // The last order is cut, its session id still whole.
    const auto cut_text = shared::read_text_file(file).value_or("");
    ASSERT_NE(cut_text.find("\"" + id("3") + "\""), std::string::npos) << slug;
    ASSERT_FALSE(json::accept(cut_text.substr(cut_text.rfind("\n  {")))) << slug;

    ASSERT_EQ(deliver(web.port(), completed(slug, id("new"))), 200) << slug;
    ASSERT_EQ(files_named(file.parent_path(), "orders.json.corrupt-").size(), 1u) << slug;
    for (const auto& again : {id("3"), id("0"), id("3")})
      EXPECT_EQ(deliver(web.port(), completed(slug, again)), 200) << slug << " " << again;
    EXPECT_EQ(sessions_of(orders(data, slug)), std::vector<std::string>{id("new")}) << slug;
  }
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    for (const auto depth : depths)
      if (!all_notified(orders(data, "cut-" + std::to_string(depth)))) return false;
    return mails_by_key(mail_).size() == 5 * std::size(depths);
  }));
  expect_each_mailed_once(5 * std::size(depths));
  for (const auto depth : depths)
    EXPECT_EQ(sessions_of(orders(data, "cut-" + std::to_string(depth))).size(), 1u) << depth;
}

// Two books set aside in turn. A delayed payment of an order still awaiting it in the first is
// recorded as a paid order of the live book, which is then set aside too: a delivery of that
// payment again finds the order paid in the newer book, and records nothing. An order awaiting its
// payment in a set-aside book, settled by a payment event, is carried into the live book and paid
// there, once.
TEST_F(OrdersProcess, ADelayedPaymentDeliveredAgainAfterTwoSetAsideBooksIsPaidOnce) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  const std::string slug = "delayed";
  const auto shop = new_shop(data, slug);
  ASSERT_EQ(deliver(web.port(), completed(slug, "cs_late", "unpaid")), 200);
  ASSERT_EQ(deliver(web.port(), completed(slug, "cs_intent", "unpaid")), 200);
  ASSERT_EQ(sessions_of(orders(data, slug)), (std::vector<std::string>{"cs_late", "cs_intent"}));
  cut_book(shop / "orders.json", 0);
  ASSERT_EQ(deliver(web.port(), completed(slug, "cs_first_new")), 200);
  ASSERT_EQ(files_named(shop, "orders.json.corrupt-").size(), 1u);

  const auto paid_late = event_of("checkout.session.async_payment_succeeded", shop_session(slug, "cs_late"));
  ASSERT_EQ(deliver(web.port(), paid_late), 200);
  auto book = orders(data, slug);
  ASSERT_EQ(sessions_of(book), (std::vector<std::string>{"cs_first_new", "cs_late"}));
  EXPECT_EQ(book[1]["status"], "confirmed");
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return all_notified(orders(data, slug)); }));

  cut_book(shop / "orders.json", 0);
  ASSERT_EQ(deliver(web.port(), completed(slug, "cs_second_new")), 200);
  ASSERT_EQ(files_named(shop, "orders.json.corrupt-").size(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(deliver(web.port(), paid_late), 200);
  EXPECT_EQ(sessions_of(orders(data, slug)), std::vector<std::string>{"cs_second_new"});

  // A connected checkout's payment event names the shop on the intent.
  const auto intent_paid = event_of(
      "payment_intent.succeeded",
      {{"id", "pi_cs_intent"}, {"object", "payment_intent"}, {"amount", 1999}, {"metadata", {{"shop_slug", slug}}}});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(deliver(web.port(), intent_paid), 200);
  book = orders(data, slug);
  ASSERT_EQ(sessions_of(book), (std::vector<std::string>{"cs_second_new", "cs_intent"}));
  EXPECT_EQ(book[1]["status"], "confirmed");
  EXPECT_NE(book[1]["notes"].dump().find("Carried over from the set-aside orders.json.corrupt-"), std::string::npos)
      << book[1];

  EXPECT_TRUE(within(std::chrono::seconds(60),
                     [&] { return all_notified(orders(data, slug)) && mails_by_key(mail_).size() == 4; }));
  expect_each_mailed_once(4);  // cs_first_new, cs_late paid, cs_second_new, cs_intent paid
}

// A set-aside book the program cannot read may hold any session: while it cannot be read, every
// paid order of the shop is refused with a 5xx (Stripe sends it again), the listing says which
// book, why and what to do; once it can be read, the sessions it holds are recognised and the new
// ones recorded, once each.
TEST_F(OrdersProcess, ASetAsideBookThatCannotBeReadRefusesPaidOrders) {
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  const std::string slug = "hidden";
  const auto shop = new_shop(data, slug);
  for (const char* id : {"cs_sold_0", "cs_sold_1"}) ASSERT_EQ(deliver(web.port(), completed(slug, id)), 200);
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return all_notified(orders(data, slug)); }));
  cut_book(shop / "orders.json", 0);
  ASSERT_EQ(deliver(web.port(), completed(slug, "cs_sets_aside")), 200);
  const auto aside_names = files_named(shop, "orders.json.corrupt-");
  ASSERT_EQ(aside_names.size(), 1u);
  const auto aside = shop / aside_names[0];
  const auto aside_text = shared::read_text_file(aside).value_or("");

  const auto ways = ways_to_make_unreadable(aside);
  std::vector<std::string> expected = {"cs_sets_aside"};
  for (const auto& way : ways) {
    way.make();
    const auto fresh = "cs_while_" + std::to_string(expected.size());
    for (const auto& id : {std::string("cs_sold_0"), std::string("cs_sold_1"), fresh})
      EXPECT_GE(deliver(web.port(), completed(slug, id)), 500) << way.what << " " << id;
    auto c = web.client();
    auto listed = c->Get("/store/" + slug + "/api/orders", {{"X-Founder-Key", kFounderKey}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << way.what;
    const auto answer = json::parse(listed->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << listed->body;
    ASSERT_EQ(answer["set_aside"].size(), 1u) << answer;
    const auto error = answer["set_aside"][0].value("error", "");
    EXPECT_EQ(answer["set_aside"][0]["file"], aside_names[0]);
    EXPECT_NE(error.find(way.reason), std::string::npos) << way.what << ": " << error;
    EXPECT_NE(error.find("Paid orders of this shop are refused"), std::string::npos) << error;
    EXPECT_TRUE(web.process().wait_for_output(way.reason)) << way.what;
    EXPECT_EQ(sessions_of(orders(data, slug)), expected) << way.what;

    way.undo();
    ASSERT_EQ(shared::read_text_file(aside).value_or(""), aside_text) << way.what;
    for (const auto& id : {std::string("cs_sold_0"), std::string("cs_sold_1"), fresh})
      EXPECT_EQ(deliver(web.port(), completed(slug, id)), 200) << way.what << " " << id;
    expected.push_back(fresh);
    EXPECT_EQ(sessions_of(orders(data, slug)), expected) << way.what;
  }
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
    return all_notified(orders(data, slug)) && mails_by_key(mail_).size() == expected.size() + 2;
  }));
  expect_each_mailed_once(expected.size() + 2);
}

// The mail service fails while three orders are paid; their book then loses its end and is set
// aside with their e-mails still owed. Once the mail service answers again, those e-mails go out
// from the live book, into which their orders are carried, with the new order's: four sales, four
// e-mails, and a delivery of one of the three again sells nothing.
TEST_F(OrdersProcess, EmailsOwedInASetAsideBookGoOutOnceTheMailServiceAnswers) {
  struct Mail {
    std::mutex mu;
    bool failing = true;
    std::map<std::string, int> sent;  // by idempotency key
  };
  auto mail = std::make_shared<Mail>();
  mail_.on("POST", "/emails", [mail](const Recorded& r) {
    std::lock_guard lock(mail->mu);
    if (mail->failing) return Reply::json({{"message", "Service unavailable"}}, 500);
    ++mail->sent[r.header("idempotency-key")];
    return Reply::json({{"id", "em_order"}});
  });
  WebProcess web(env());
  ASSERT_TRUE(web.started()) << web.process().err();
  const auto data = web.data_dir().path();
  const std::string slug = "owed";
  const auto shop = new_shop(data, slug);
  for (const char* id : {"cs_owed_0", "cs_owed_1", "cs_owed_2"})
    ASSERT_EQ(deliver(web.port(), completed(slug, id)), 200);
  ASSERT_TRUE(within(std::chrono::seconds(90), [&] {
    auto book = orders(data, slug);
    if (!book.is_array() || book.size() != 3) return false;
    for (const auto& o : book)
      if (o.value("notification_status", "") != "failed") return false;
    return true;
  })) << orders(data, slug);
  const auto owed = orders(data, slug);
  cut_book(shop / "orders.json", 0);
  {
    std::lock_guard lock(mail->mu);
    mail->failing = false;
  }
  ASSERT_EQ(deliver(web.port(), completed(slug, "cs_after")), 200);
  EXPECT_TRUE(web.process().wait_for_output("(3 of them with their e-mail still owed)")) << web.process().err();
  auto sent = [&] {
    std::lock_guard lock(mail->mu);
    return mail->sent;
  };
  EXPECT_TRUE(within(std::chrono::seconds(90), [&] { return sent().size() == 4; })) << sent().size();
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return all_notified(orders(data, slug)); }));
  for (const auto& o : owed) EXPECT_EQ(sent()["order-notice-" + o["order_id"].get<std::string>()], 1) << o;
  for (const auto& [key, n] : sent()) EXPECT_EQ(n, 1) << key;

  // The carried orders are the live book's now: a delivery again finds them there.
  EXPECT_EQ(deliver(web.port(), completed(slug, "cs_owed_1")), 200);
  const auto book = orders(data, slug);
  EXPECT_EQ(sessions_of(book), (std::vector<std::string>{"cs_after", "cs_owed_0", "cs_owed_1", "cs_owed_2"}));
  for (size_t i = 1; i < book.size(); ++i) EXPECT_EQ(book[i]["order_id"], owed[i - 1]["order_id"]) << i;
  EXPECT_EQ(sent().size(), 4u);
}

// A journal of the oldest format (inode and offset only) beside a book that lost only its closing
// bracket, every order in it whole: completing it would cut the orders after its offset (1, 5 or 20
// answered orders). It is kept aside and the book read as it stands: the next sale sets the book
// aside with every order, and a delivery of any of them again sells nothing.
TEST_F(OrdersProcess, AnOldestJournalBesideABookWithoutItsClosingBracketCutsNoOrder) {
  TempDir data_dir;
  const auto data = data_dir.path();
  constexpr int kOrders = 24;
  const int gaps[] = {1, 5, 20};
  std::map<std::string, std::string> kept;  // slug -> the book's text
  for (const int gap : gaps) {
    const auto slug = "oldest-" + std::to_string(gap);
    const auto shop = new_shop(data, slug);
    auto text = written_book(slug, kOrders);
    ASSERT_EQ(text.substr(text.size() - 2), "\n]");
    text.resize(text.size() - 2);
    // Where each order starts ("\n  {" before it).
    std::vector<size_t> starts;
    for (size_t at = text.find("\n  {"); at != std::string::npos; at = text.find("\n  {", at + 1))
      starts.push_back(at + 3);
    ASSERT_EQ(starts.size(), static_cast<size_t>(kOrders));
    const size_t from = starts[kOrders - gap];
    const size_t to = gap > 1 ? starts[kOrders - gap + 1] - 4 : text.size();  // its own text
    // The change an earlier build was writing: that order's fulfilment, then the end of the list.
    auto changed = text.substr(from, to - from);
    const std::string pending = "\"fulfillment_status\": \"pending\"";
    ASSERT_NE(changed.find(pending), std::string::npos);
    changed.replace(changed.find(pending), pending.size(), "\"fulfillment_status\": \"printing\"");
    shared::write_text_atomic(shop / "orders.json", text);
    struct stat st {};
    ASSERT_EQ(::stat((shop / "orders.json").c_str(), &st), 0);
    shared::write_text_atomic(shop / "orders.json.journal",
                              json{{"inode", st.st_ino}, {"offset", from}}.dump() + "\n" + changed + "\n]");
    kept[slug] = text;
  }

  WebProcess web(env(data.string()));
  ASSERT_TRUE(web.started()) << web.process().err();
  for (const int gap : gaps) {
    const auto slug = "oldest-" + std::to_string(gap);
    const auto shop = data / "quorvintal_data" / "storefront" / slug;
    EXPECT_TRUE(web.process().wait_for_output("/" + slug + "/orders.json does not fit the file (it records no content"))
        << slug;
    EXPECT_EQ(shared::read_text_file(shop / "orders.json").value_or(""), kept[slug]) << slug;
    EXPECT_EQ(files_named(shop, "orders.json.journal.unmatched-").size(), 1u) << slug;
    auto c = web.client();
    auto listed = c->Get("/store/" + slug + "/api/orders", {{"X-Founder-Key", kFounderKey}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 500) << slug;
    EXPECT_NE(listed->body.find("it breaks after 24 orders"), std::string::npos) << listed->body;

    ASSERT_EQ(deliver(web.port(), completed(slug, "cs_new_sale")), 200) << slug;
    const auto aside = files_named(shop, "orders.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u) << slug;
    EXPECT_EQ(shared::read_text_file(shop / aside[0]).value_or(""), kept[slug]) << slug;
    listed = c->Get("/store/" + slug + "/api/orders", {{"X-Founder-Key", kFounderKey}});
    ASSERT_TRUE(listed);
    const auto answer = json::parse(listed->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << listed->body;
    EXPECT_EQ(answer["count"], 1) << slug;
    EXPECT_EQ(answer["set_aside"], json::array({{{"file", aside[0]}, {"orders", kOrders}}})) << slug;
    for (const int i : {0, kOrders - gap, kOrders - 1})
      EXPECT_EQ(deliver(web.port(), completed(slug, "cs_kept_" + std::to_string(i))), 200) << slug << " " << i;
    EXPECT_EQ(sessions_of(orders(data, slug)), std::vector<std::string>{"cs_new_sale"}) << slug;
  }
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return mails_by_key(mail_).size() == std::size(gaps); }));
  for (const auto& [key, n] : mails_by_key(mail_)) EXPECT_EQ(n, 1) << key;
}

}  // namespace
}  // namespace tovrane::testkit
