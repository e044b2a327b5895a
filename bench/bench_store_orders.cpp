// Peak memory of a store refresh's order aggregation: 50,000 orders (200 pages of 250, with
// the addresses, customer and notes a real reply carries) come from a local fake Shopify
// store with Link-header paging and are summed as they arrive. The process's peak resident
// memory may grow by less than a tenth of the JSON received.
//
//   build/bench/bench_store_orders [orders] [collect]
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "advisor/analytics_engine.h"
#include "shared/http_client.h"

namespace {

using json = nlohmann::json;

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One page of orders, made when asked for (the fake holds no page in memory).
std::string orders_page(int page, int per_page, int total) {
  std::string out = "{\"orders\":[";
  const int first = page * per_page;
  for (int i = first; i < std::min(first + per_page, total); ++i) {
    const int day = i % 85;
    char created[40];
    std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:15:00-05:00", 9 + day / 28, 1 + day % 28, i % 24);
    json o = {{"id", 5000000000LL + i},
              {"created_at", created},
              {"total_price", std::to_string(20 + i % 80) + ".50"},
              {"currency", "USD"},
              {"email", "buyer" + std::to_string(i) + "@example.com"},
              {"note", "Please gift wrap this one, it is for my sister's birthday next week."},
              {"customer", {{"first_name", "Alex"}, {"last_name", "Buyer"}, {"phone", "+1 555 0100"}}},
              {"billing_address",
               {{"name", "Alex Buyer"},
                {"address1", "12 Long Street"},
                {"city", "Springfield"},
                {"zip", "12345"},
                {"country_code", i % 3 ? "US" : "DE"},
                {"phone", "+1 555 0100"}}},
              {"shipping_address",
               {{"name", "Alex Buyer"},
                {"address1", "12 Long Street"},
                {"city", "Springfield"},
                {"zip", "12345"},
                {"country_code", i % 3 ? "US" : "DE"}}},
              {"line_items",
               {{{"product_id", 8000 + i % 300},
                 {"variant_id", 9000 + i % 900},
                 {"title", "Art print number " + std::to_string(i % 300)},
                 {"quantity", 1 + i % 2},
                 {"price", "10.25"},
                 {"sku", "SKU-" + std::to_string(i % 900)}}}}};
    if (i != first) out += ',';
    out += o.dump();
  }
  out += "]}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 50000;
  // "collect": the orders are gathered first and summed after (for comparison).
  const bool collect = argc > 2 && std::string(argv[2]) == "collect";
  const int per_page = 250;
  const int pages = (total + per_page - 1) / per_page;

  // The fake store runs in a child process, so its pages and threads do not count in the
  // memory measured here; it tells its port and the bytes it will send over a pipe.
  int fds[2];
  if (pipe(fds) != 0) return 2;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<std::string> bodies;
    long long bytes = 0;
    for (int p = 0; p < pages; ++p) {
      bodies.push_back(orders_page(p, per_page, total));
      bytes += static_cast<long long>(bodies.back().size());
    }
    httplib::Server server;
    server.Get(R"(/admin/api/[^/]+/orders\.json)", [&](const httplib::Request& req, httplib::Response& res) {
      int page = req.has_param("page_info") ? std::atoi(req.get_param_value("page_info").c_str()) : 0;
      if (page < 0 || page >= pages) page = 0;
      if (page + 1 < pages)
        res.set_header("Link", "<https://bench-shop.myshopify.com/admin/api/2026-01/orders.json?limit=250&page_info=" +
                                   std::to_string(page + 1) + ">; rel=\"next\"");
      // As the store sends it (and so not compressed again by the fake on every read).
      res.set_content(bodies[static_cast<size_t>(page)], "application/json; charset=utf-8");
    });
    server.Get(R"(/admin/api/[^/]+/products\.json)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"products\":[]}", "application/json");
    });
    const long long port = server.bind_to_any_port("127.0.0.1");
    long long msg[2] = {port, bytes};
    if (write(fds[1], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) _exit(3);
    server.listen_after_bind();
    _exit(0);
  }
  close(fds[1]);
  long long msg[2] = {0, 0};
  if (read(fds[0], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) return 2;
  tovrane::shared::http::set_redirect("*.myshopify.com", "http://127.0.0.1:" + std::to_string(msg[0]));

  // Warm the HTTP client up, then take the baseline.
  tovrane::advisor::fetch_shopify_products("bench-shop.myshopify.com", "shpat_bench", "2026-01");
  const long before = peak_rss_kb();
  const auto t0 = std::chrono::steady_clock::now();
  tovrane::advisor::SalesAggregate sales;
  size_t n = 0;
  if (collect) {
    json all = tovrane::advisor::fetch_shopify_orders("bench-shop.myshopify.com", "shpat_bench", "2026-01", 3650);
    for (const auto& o : all) sales.add(o);
    n = all.size();
  } else {
    n = tovrane::advisor::fetch_shopify_orders_each("bench-shop.myshopify.com", "shpat_bench", "2026-01", 3650,
                                                    [&](json&& o) { sales.add(o); });
  }
  json summary = sales.summary();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = peak_rss_kb();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  const double received_mb = static_cast<double>(msg[1]) / (1024.0 * 1024.0);
  const double grown_mb = static_cast<double>(after - before) / 1024.0;
  std::printf("orders aggregated: %zu (order_count %lld) in %.1f s\n", n, summary["order_count"].get<long long>(),
              secs);
  std::printf("JSON received: %.1f MiB\n", received_mb);
  std::printf("peak resident memory grew by: %.1f MiB (%.3f of the JSON received)\n", grown_mb, grown_mb / received_mb);
  const bool ok = static_cast<int>(n) == total && grown_mb < received_mb / 10.0;
  std::printf("%s: peak growth must stay under a tenth of the JSON received\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
