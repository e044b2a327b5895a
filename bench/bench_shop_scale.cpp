// Costs of the artist stores as their data grows, at sizes ten times apart, measured in this
// process over real files (a temporary data directory):
//
//   orders     a new order through the signed Stripe webhook (recorded, notice claimed and
//              noted) with 100, 1,000, 10,000 and 50,000 orders already in orders.json, and
//              listing the newest 50; the sizes take turns, so a change in the machine's load
//              meets all of them (the machine is shared with other builds).
//   catalogue  one product found by its slug, and one product added, at 50, 500 and 5,000
//              products.
//   analytics  one store report over analytics.json at 1,000, 10,000 and 100,000 events.
//   views      page views recorded at 1,000 and 100,000 events: bytes written and time per
//              view, and the memory kept per shop.
//
// Each figure is the median of the rounds; the ratios compare each size with the smallest.
//
//   build/bench/bench_shop_scale [orders|catalogue|analytics|views|all] [rounds]
#include <fcntl.h>
#include <malloc.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "shared/tovrane_utils.h"
#include "storefront/shop_data.h"
#include "storefront/shop_orders.h"
#include "storefront/storefront_seo.h"
#include "storefront/stripe_webhook.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* kSecret = "whsec_bench";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// CPU time of the calling thread, in ms (the webhook is handled on the caller's thread).
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string hex_hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

json session(const std::string& id, const std::string& slug) {
  return {{"id", id},
          {"object", "checkout.session"},
          {"payment_intent", "pi_" + id},
          {"payment_status", "paid"},
          {"amount_total", 4550},
          {"amount_subtotal", 3950},
          {"total_details", {{"amount_shipping", 600}, {"amount_tax", 0}}},
          {"currency", "usd"},
          {"customer_details", {{"email", "buyer@example.com"}, {"name", "Alex Buyer"}}},
          {"shipping_details",
           {{"name", "Alex Buyer"},
            {"address",
             {{"line1", "12 Long Street"},
              {"line2", nullptr},
              {"city", "Springfield"},
              {"postal_code", "12345"},
              {"state", "IL"},
              {"country", "US"}}}}},
          {"metadata", {{"shop_slug", slug}, {"source", "storefront"}, {"item_count", "2"}}}};
}

// An order as the store records it, with its notice sent.
nlohmann::ordered_json seeded_order(int i, const std::string& slug) {
  char created[64];
  std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:%02d:00.000000+00:00", 1 + i % 12, 1 + i % 28, i % 24,
                i % 60);
  auto s = session("cs_seed_" + std::to_string(i), slug);
  nlohmann::ordered_json o;
  o["order_id"] = "ord_" + std::to_string(1000000000000000LL + i);
  o["stripe_session_id"] = s["id"];
  o["stripe_payment_intent"] = s["payment_intent"];
  o["status"] = "confirmed";
  o["shop_slug"] = slug;
  o["amount_total"] = 4550;
  o["amount_subtotal"] = 3950;
  o["amount_shipping"] = 600;
  o["amount_tax"] = 0;
  o["currency"] = "usd";
  o["customer_email"] = "buyer" + std::to_string(i) + "@example.com";
  o["customer_name"] = "Alex Buyer";
  o["shipping_name"] = "Alex Buyer";
  o["shipping_address"] = s["shipping_details"]["address"];
  o["metadata"] = s["metadata"];
  o["created_at"] = created;
  o["updated_at"] = created;
  o["fulfillment_status"] = "pending";
  o["fulfillment_provider"] = nullptr;
  o["tracking_number"] = nullptr;
  o["tracking_url"] = nullptr;
  o["notes"] = nlohmann::ordered_json::array();
  o["notification_status"] = "sent";
  o["notified_at"] = created;
  return o;
}

void bench_orders(int rounds) {
  const std::vector<int> sizes = {100, 1000, 10000, 50000};
  std::map<int, std::vector<double>> order_ms, list_ms;
  std::map<int, double> first_ms;
  std::map<int, long long> file_bytes;
  for (int n : sizes) {
    auto slug = "orders-" + std::to_string(n);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < n; ++i) list.push_back(seeded_order(i, slug));
    tovrane::shared::write_text_atomic(tovrane::storefront::orders_path(slug), list.dump(2, ' ', true));
  }
  int seq = 0;
  double cpu_ms = 0;  // of the last delivery
  auto deliver = [&](int n) {
    auto slug = "orders-" + std::to_string(n);
    json event = {{"id", "evt_" + std::to_string(++seq)},
                  {"object", "event"},
                  {"type", "checkout.session.completed"},
                  {"data", {{"object", session("cs_new_" + std::to_string(seq), slug)}}}};
    auto body = event.dump();
    auto t = std::to_string(static_cast<long long>(std::time(nullptr)));
    auto header = "t=" + t + ",v1=" + hex_hmac(kSecret, t + "." + body);
    auto t0 = Clock::now();
    const double cpu0 = thread_cpu_ms();
    auto answer = tovrane::storefront::handle_webhook(body, header);
    double ms = ms_since(t0);
    cpu_ms = thread_cpu_ms() - cpu0;
    if (answer.status != 200)
      std::fprintf(stderr, "webhook answered %d: %s\n", answer.status, answer.body.dump().c_str());
    return ms;
  };
  // The first event of a shop reads its file once and indexes it; afterwards the index is kept.
  for (int n : sizes) first_ms[n] = deliver(n);
  std::map<int, std::vector<double>> cold_order_ms, cold_list_ms, index_ms, index_list_ms, scan_ms, scan_list_ms;
  std::map<int, std::vector<double>> index_cpu_ms, order_cpu_ms, loaded_cpu_ms;
  // Cold: the file's pages are dropped from the page cache first, as for a shop whose orders
  // come minutes or hours apart on a busy machine.
  auto evict = [](int n) {
    int fd = ::open(tovrane::storefront::orders_path("orders-" + std::to_string(n)).c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  auto list = [&](int n) {
    auto t0 = Clock::now();
    auto listed = tovrane::storefront::get_orders("orders-" + std::to_string(n), "", 50);
    double ms = ms_since(t0);
    if (listed.size() != 50) std::fprintf(stderr, "listing gave %zu orders\n", listed.size());
    return ms;
  };
  for (int r = 0; r < rounds; ++r)
    for (int n : sizes) {
      // The index made again from the file (a process's first listing, then its first event, of
      // the shop). This empties every shop's book, so it comes first: the warm figures below
      // find this shop's book kept.
      // After a stop (or a quiet spell) the index beside a large file is current; after a kill
      // right after an order it is not, and the file is scanned.
      auto restart = [&](bool stopped) {
        if (stopped)
          tovrane::storefront::write_order_indexes(0);
        else
          fs::remove(tovrane::storefront::orders_path("orders-" + std::to_string(n)).string() + ".index");
        tovrane::storefront::drop_idle_order_books(0);
      };
      restart(true);
      index_list_ms[n].push_back(list(n));
      restart(true);
      index_ms[n].push_back(deliver(n));
      index_cpu_ms[n].push_back(cpu_ms);
      // In the web process the notice round that runs at start-up reads every shop's book: its
      // first order then finds the book read and appends the first order to it.
      restart(true);
      (void)tovrane::storefront::lock_orders("orders-" + std::to_string(n), false);
      deliver(n);
      loaded_cpu_ms[n].push_back(cpu_ms);
      restart(false);
      scan_list_ms[n].push_back(list(n));
      restart(false);
      scan_ms[n].push_back(deliver(n));
      order_ms[n].push_back(deliver(n));
      order_cpu_ms[n].push_back(cpu_ms);
      list_ms[n].push_back(list(n));
      evict(n);
      cold_order_ms[n].push_back(deliver(n));
      evict(n);
      cold_list_ms[n].push_back(list(n));
    }
  for (int n : sizes)
    file_bytes[n] =
        static_cast<long long>(fs::file_size(tovrane::storefront::orders_path("orders-" + std::to_string(n))));
  double base = median(order_ms[sizes[0]]), list_base = median(list_ms[sizes[0]]);
  std::printf("== a new order (webhook: recorded and notice claimed in one write, notice noted in a second)\n");
  std::printf("%8s %12s %14s %10s %14s %10s %16s\n", "orders", "file MiB", "new order ms", "ratio", "list 50 ms",
              "ratio", "first event ms");
  for (int n : sizes)
    std::printf("%8d %12.1f %14.2f %10.2f %14.3f %10.2f %16.1f\n", n, file_bytes[n] / 1048576.0, median(order_ms[n]),
                median(order_ms[n]) / base, median(list_ms[n]), median(list_ms[n]) / list_base, first_ms[n]);
  double ratio = median(order_ms[50000]) / base;
  std::printf("%s: a new order at 50,000 orders costs %.2fx the cost at 100 (target: within 3x)\n",
              ratio <= 3 ? "PASS" : "FAIL", ratio);
  std::printf("== cold (the file's pages dropped from the page cache first) against warm, in ms\n");
  std::printf("%8s %12s %12s %8s %12s %12s %8s\n", "orders", "warm order", "cold order", "ratio", "warm list",
              "cold list", "ratio");
  for (int n : sizes)
    std::printf("%8d %12.2f %12.2f %8.2f %12.3f %12.3f %8.2f\n", n, median(order_ms[n]), median(cold_order_ms[n]),
                median(cold_order_ms[n]) / median(order_ms[n]), median(list_ms[n]), median(cold_list_ms[n]),
                median(cold_list_ms[n]) / median(list_ms[n]));
  std::printf("== the first listing and the first order after a kill (no current index: the file scanned), in ms\n");
  std::printf("%8s %14s %8s %14s %8s\n", "orders", "first list", "ratio", "first order", "ratio");
  for (int n : sizes)
    std::printf("%8d %14.1f %8.2f %14.1f %8.2f\n", n, median(scan_list_ms[n]),
                median(scan_list_ms[n]) / median(scan_list_ms[sizes[0]]), median(scan_ms[n]),
                median(scan_ms[n]) / median(scan_ms[sizes[0]]));
  std::printf("== the first listing and the first order after a stop (the index beside the file read), in ms\n");
  std::printf("%8s %14s %8s %14s %8s\n", "orders", "first list", "ratio", "first order", "ratio");
  const double first_list_base = median(index_list_ms[sizes[0]]), first_order_base = median(index_ms[sizes[0]]);
  for (int n : sizes)
    std::printf("%8d %14.1f %8.2f %14.1f %8.2f\n", n, median(index_list_ms[n]),
                median(index_list_ms[n]) / first_list_base, median(index_ms[n]),
                median(index_ms[n]) / first_order_base);
  std::printf(
      "== CPU time of an order (the webhook's thread), in ms: the first after a stop (the book read from its index "
      "first), the first after the book was read at start-up, and a later one\n");
  std::printf("%8s %14s %8s %14s %8s %14s %8s\n", "orders", "first order", "ratio", "after a read", "ratio",
              "later order", "ratio");
  auto cpu_base = [&](auto& m) { return median(m[sizes[0]]); };
  for (int n : sizes)
    std::printf("%8d %14.2f %8.2f %14.2f %8.2f %14.2f %8.2f\n", n, median(index_cpu_ms[n]),
                median(index_cpu_ms[n]) / cpu_base(index_cpu_ms), median(loaded_cpu_ms[n]),
                median(loaded_cpu_ms[n]) / cpu_base(loaded_cpu_ms), median(order_cpu_ms[n]),
                median(order_cpu_ms[n]) / cpu_base(order_cpu_ms));
  const double first_cpu = std::max(median(index_cpu_ms[50000]) / cpu_base(index_cpu_ms),
                                    median(loaded_cpu_ms[50000]) / cpu_base(loaded_cpu_ms));
  std::printf(
      "%s: the first order after a start at 50,000 orders costs at most %.2fx the CPU time of one at 100 "
      "(target: within 3x)\n",
      first_cpu <= 3 ? "PASS" : "FAIL", first_cpu);
  const double first =
      std::max(median(index_list_ms[50000]) / first_list_base, median(index_ms[50000]) / first_order_base);
  std::printf(
      "%s: the first listing and order after a start at 50,000 orders cost at most %.2fx those at 100 "
      "(target: within 3x)\n",
      first <= 3 ? "PASS" : "FAIL", first);
  double cold = std::max(median(cold_order_ms[50000]) / median(order_ms[50000]),
                         median(cold_list_ms[50000]) / median(list_ms[50000]));
  std::printf("%s: a cold order and listing at 50,000 orders cost at most %.2fx a warm one (target: within 3x)\n",
              cold <= 3 ? "PASS" : "FAIL", cold);
}

void bench_catalogue(int rounds) {
  const std::vector<int> sizes = {50, 500, 5000};
  std::map<int, std::vector<double>> find_ms, add_ms;
  for (int n : sizes) {
    auto slug = "catalogue-" + std::to_string(n);
    json list = json::array();
    for (int i = 0; i < n; ++i)
      list.push_back({{"id", "p" + std::to_string(i)},
                      {"title", "Print number " + std::to_string(i)},
                      {"slug", "print-" + std::to_string(i)},
                      {"price", 20.5},
                      {"description", "Archival giclee print on cotton rag, signed and numbered."},
                      {"images", {"https://cdn.example/p" + std::to_string(i) + ".jpg"}},
                      {"tags", {"print", "art"}},
                      {"category", "Prints"},
                      {"variants", {{{"id", "v-a4"}, {"title", "A4"}, {"price", 20.5}}}}});
    tovrane::shared::write_text_atomic(tovrane::storefront::_shop_dir(slug) / "products.json", list.dump(2));
    tovrane::storefront::StorefrontCatalog(slug).get_product_by_slug("print-0");  // the page's warm-up
  }
  for (int r = 0; r < rounds; ++r)
    for (int n : sizes) {
      tovrane::storefront::StorefrontCatalog cat("catalogue-" + std::to_string(n));
      auto t0 = Clock::now();
      for (int k = 0; k < 100; ++k) cat.get_product_by_slug("print-" + std::to_string((k * 37) % n));
      find_ms[n].push_back(ms_since(t0) / 100);
      tovrane::storefront::StorefrontProduct p;
      p.title = "New print " + std::to_string(r);
      t0 = Clock::now();
      cat.add_product(p);
      add_ms[n].push_back(ms_since(t0));
      cat.get_product_by_slug("print-0");  // the page after the add
    }
  std::printf("== catalogue\n%8s %18s %10s %16s %10s\n", "products", "find by slug ms", "ratio", "add product ms",
              "ratio");
  for (int n : sizes)
    std::printf("%8d %18.4f %10.2f %16.2f %10.2f\n", n, median(find_ms[n]), median(find_ms[n]) / median(find_ms[50]),
                median(add_ms[n]), median(add_ms[n]) / median(add_ms[50]));
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void bench_analytics(int rounds) {
  const std::vector<int> sizes = {1000, 10000, 100000};
  std::map<int, std::vector<double>> report_ms;
  auto now = static_cast<long long>(std::time(nullptr));
  // The files are made by a child process, so their text does not count in this one's peak.
  pid_t maker = fork();
  if (maker < 0) return;
  if (maker == 0) {
    for (int n : sizes) {
      auto slug = "analytics-" + std::to_string(n);
      std::string text = "{\n  \"events\": [\n";
      for (int i = 0; i < n; ++i) {
        char line[400];
        std::snprintf(
            line, sizeof line,
            "    {\"ts\": %lld, \"date\": \"2026-12-01\", \"type\": \"%s\", \"props\": {\"product_id\": \"p%d\"}, "
            "\"ip_hash\": \"%016x\", \"ua\": \"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36\", "
            "\"ref\": \"https://www.google.com/\"}%s\n",
            now - n + i, i % 3 ? "page_view" : "product_view", i % 40, i % 5000, i + 1 < n ? "," : "");
        text += line;
      }
      text += "  ],\n  \"daily\": {}\n}\n";
      tovrane::shared::write_text_atomic(tovrane::storefront::_shop_dir(slug) / "analytics.json", text);
    }
    _exit(0);
  }
  waitpid(maker, nullptr, 0);
  // The setup's own text is gone; the peak from here on is the reports'.
  long before = peak_rss_kb();
  std::map<int, long> grown;
  for (int n : sizes) {
    tovrane::storefront::get_store_analytics("analytics-" + std::to_string(n), 365);
    grown[n] = peak_rss_kb() - before;
  }
  for (int r = 0; r < rounds; ++r)
    for (int n : sizes) {
      auto t0 = Clock::now();
      auto report = tovrane::storefront::get_store_analytics("analytics-" + std::to_string(n), 365);
      report_ms[n].push_back(ms_since(t0));
      if (report["totals"]["page_views"].get<long long>() + report["totals"]["product_views"].get<long long>() != n)
        std::fprintf(stderr, "report counted wrong\n");
    }
  std::printf("== store analytics report (streamed)\n%8s %10s %12s %10s %22s\n", "events", "file MiB", "report ms",
              "ratio", "peak memory grew MiB");
  for (int n : sizes)
    std::printf(
        "%8d %10.1f %12.1f %10.2f %22.1f\n", n,
        fs::file_size(tovrane::storefront::_shop_dir("analytics-" + std::to_string(n)) / "analytics.json") / 1048576.0,
        median(report_ms[n]), median(report_ms[n]) / median(report_ms[1000]), grown[n] / 1024.0);
}

// Bytes this process has handed to write calls so far.
long long written_bytes() {
  long long wchar = 0;
  if (FILE* f = std::fopen("/proc/self/io", "r")) {
    char key[64];
    long long v;
    while (std::fscanf(f, "%63s %lld", key, &v) == 2)
      if (std::string(key) == "wchar:") wchar = v;
    std::fclose(f);
  }
  return wchar;
}

// Recording page views into a shop's analytics.json of 1,000 and 100,000 events: the bytes
// written and the time per recorded view (each view written on its own, as track_event does),
// and the memory the writer keeps per shop after recording into 8 full shops.
void bench_views(int rounds) {
  const std::vector<int> sizes = {1000, 100000};
  const int shops_full = 8;
  auto now = static_cast<long long>(std::time(nullptr));
  auto make = [&](const std::string& slug, int n) {
    std::string text = "{\n  \"events\": [\n";
    for (int i = 0; i < n; ++i) {
      char line[400];
      std::snprintf(line, sizeof line,
                    "    {\"ts\": %lld, \"date\": \"2026-12-01\", \"type\": \"page_view\", \"ip_hash\": \"%016x\", "
                    "\"ua\": \"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36\", \"ref\": "
                    "\"https://www.google.com/\"}%s\n",
                    now - n + i, i % 5000, i + 1 < n ? "," : "");
      text += line;
    }
    text += "  ],\n  \"daily\": {}\n}";
    tovrane::shared::write_text_atomic(tovrane::storefront::_shop_dir(slug) / "analytics.json", text);
  };
  pid_t maker = fork();
  if (maker < 0) return;
  if (maker == 0) {
    for (int n : sizes) make("views-" + std::to_string(n), n);
    for (int k = 0; k < shops_full; ++k) make("full-" + std::to_string(k), 100000);
    _exit(0);
  }
  waitpid(maker, nullptr, 0);
  const int views = std::max(20, rounds * 5);
  std::map<int, double> bytes_per_view, ms_per_view, first_view_ms;
  for (int n : sizes) {
    auto slug = "views-" + std::to_string(n);
    auto first = Clock::now();
    tovrane::storefront::track_event(slug, "page_view");  // the first view scans the file
    first_view_ms[n] = ms_since(first);
    auto w0 = written_bytes();
    auto t0 = Clock::now();
    for (int v = 0; v < views; ++v)
      tovrane::storefront::track_event(slug, "page_view", json::object(), "203.0.113.9", "Mozilla/5.0 bench",
                                       "https://www.google.com/");
    ms_per_view[n] = ms_since(t0) / views;
    bytes_per_view[n] = static_cast<double>(written_bytes() - w0) / views;
  }
  malloc_trim(0);
  long before = bench_memory::resident_kb();
  for (int k = 0; k < shops_full; ++k) tovrane::storefront::track_event("full-" + std::to_string(k), "page_view");
  malloc_trim(0);
  long after = bench_memory::resident_kb();
  std::printf("== page views recorded (each written on its own)\n%8s %16s %10s %12s %10s %16s\n", "events",
              "bytes per view", "ratio", "ms per view", "ratio", "first view ms");
  for (int n : sizes)
    std::printf("%8d %16.0f %10.2f %12.2f %10.2f %16.1f\n", n, bytes_per_view[n],
                bytes_per_view[n] / bytes_per_view[1000], ms_per_view[n], ms_per_view[n] / ms_per_view[1000],
                first_view_ms[n]);
  std::printf("resident memory after a view in each of %d shops of 100,000 events: %+.1f MiB (%.2f MiB per shop)\n",
              shops_full, (after - before) / 1024.0, (after - before) / 1024.0 / shops_full);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  char tmpl[] = "/tmp/bench-shop-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  // Set before any thread starts.
  setenv("TOVRANE_DATA_DIR", tmpl, 1);
  setenv("STRIPE_WEBHOOK_SECRET", kSecret, 1);
  setenv("STRIPE_SECRET_KEY", "sk_test_bench", 1);
  if (what == "orders" || what == "all") bench_orders(rounds);
  if (what == "catalogue" || what == "all") bench_catalogue(rounds);
  if (what == "analytics" || what == "all") bench_analytics(rounds);
  if (what == "views" || what == "all") bench_views(rounds);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
