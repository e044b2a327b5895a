// Cost of the shipping alerts over a year of history: 365 nights of 64 snapshots (Printful,
// Printify and Gelato by product type and region) plus the weekly diesel records, about
// 23,700 records. Computing every alert may cost at most five parses of the history file:
// the best of several runs of generate_alerts against the best of several plain reads.
//
//   build/bench/bench_shipping_alerts [nights]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "advisor/coach_engine.h"
#include "advisor/shipping_monitor.h"
#include "shared/tovrane_utils.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename Fn>
double best_of(int runs, Fn fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovrane::advisor;
  const int nights = argc > 1 ? std::atoi(argv[1]) : 365;
  char tmpl[] = "/tmp/tovrane-bench-shipping-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path dir = tmpl;

  const auto now = std::chrono::system_clock::now();
  json history = json::array();
  for (int night = nights - 1; night >= 0; --night) {
    const std::string at = utc_iso(now - std::chrono::hours(24 * night) - std::chrono::minutes(30));
    for (const auto& p : SHIP_PRODUCTS()) {
      for (const auto& region : REGIONS()) {
        auto add = [&](const char* provider, double base) {
          const double cost = base + (night % 7) * 0.05 + (region == "au" ? 4.0 : 0.0);
          history.push_back(
              ShippingSnapshot{provider, p.product_type, region, cost, at, "api_quote", "Standard", 3, 7}.to_json());
        };
        if (p.printful_variant) add("printful", 4.5);
        if (p.printify_blueprint) add("printify", 5.0);
        if (p.gelato_uid) add("gelato", 5.5);
      }
    }
    if (night % 7 == 0)
      history.push_back({{"provider", "eia_diesel"},
                         {"product_type", "_fuel_surcharge"},
                         {"region", "us"},
                         {"shipping_cost_usd", 0.0},
                         {"fetched_at", at},
                         {"source", "eia_api"},
                         {"diesel_price_per_gallon", 3.9}});
  }
  tovrane::shared::write_json_atomic(dir / HISTORY_FILE, history);
  const auto bytes = fs::file_size(dir / HISTORY_FILE);

  size_t records = 0, alerts = 0;
  const double read = best_of(5, [&] { records = load_shipping_history(dir).size(); });
  const double gen = best_of(5, [&] { alerts = generate_alerts(nullptr, dir).size(); });
  fs::remove_all(dir);

  std::printf("history: %zu records, %.1f MiB\n", records, static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::printf("one read of the history: %.1f ms\n", read * 1000);
  std::printf("generate_alerts: %.1f ms (%zu alerts) = %.2f reads\n", gen * 1000, alerts, gen / read);
  const bool ok = gen <= 5 * read;
  std::printf("%s: generate_alerts must cost at most five reads of the file\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
