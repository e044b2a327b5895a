// The orders of the real program under load: a burst of paid orders all notified, and a
// restart that overlaps the old process under a stream of Stripe deliveries losing none.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/fake_stripe.h"
#include "kit/fake_vendor.h"
#include "kit/orders_file.h"
#include "kit/web_process.h"
#include "shared/tovrane_utils.h"

namespace tovrane::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSecret = "whsec_orders_process";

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

}  // namespace
}  // namespace tovrane::testkit
