// Cost of the Insights snapshot route (GET /api/intelligence/snapshot) on a batch of 1,000
// trend signals: the first read of a batch (the recommendation cards with their model
// call, the personalised feed and the niches) against a repeat read of the same batch,
// which the snapshot memo answers. A repeat read may cost at most a tenth of the first.
// The model is a local server answering at once, so the first read's figure is the
// system's own work only (a real model call adds seconds).
//
//   build/bench/bench_intel_snapshot [signals]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "advisor/provider_alerts.h"
#include "web/router.h"
#include "intelligence/intel_routes.h"
#include "intelligence/snapshot_memo.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "trends/trend_cache.h"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a batch of n signals shaped like a stored trend batch. The generator is seeded with a
// constant, so a given build makes the same batch for the same n on each run and timings can be
// compared between runs.
ojson bench_snapshot_batch(size_t n) {
  static const std::vector<std::string> words = {
      "gaming", "cozy",      "mycology", "retro",   "Café",      "astronomy",   "sunset",  "Pickleball!",
      "tarot",  "vaporwave", "deep sea", "street",  "knitting",  "frogs",       "lo-fi",   "festival",
      "design", "Straße",    "minimal",  "holiday", "introvert", "cottagecore", "skyline", "ceramics"};
  static const std::vector<std::string> providers = {"google_trends", "reddit", "pinterest", "etsy", "tmdb"};
  std::mt19937 rng(11);
  // Draws with replacement, so a topic, title or keyword can hold the same word twice, and words
  // recur across signals.
  auto w = [&] { return words[rng() % words.size()]; };
  ojson signals = ojson::array();
  for (size_t i = 0; i < n; ++i) {
    ojson kw = ojson::array();
    for (int k = 0; k < 4; ++k) kw.push_back(w() + " " + w());
    // The ids differ within the batch, while providers go round in turn: signal 7 gets index 7 % 5
    // = 2, pinterest. Scores run from 0.000 to 0.999.
    signals.push_back({{"id", "sig-" + std::to_string(i)},
                       {"provider", providers[i % providers.size()]},
                       {"topic", w() + " " + w() + " " + w()},
                       {"title", "Trending now: " + w() + " " + w() + " ideas"},
                       {"keywords", kw},
                       {"categories", {w()}},
                       {"published_at", "2026-12-14T08:00:00+00:00"},
                       {"metrics", {{"normalized_score", (rng() % 1000) / 1000.0}}}});
  }
  // The summary and provider status are constants, not worked out from the signals above, so they
  // stay the same whatever n is.
  return {{"schema_version", "1.1.0"},
          {"generated_at", "2026-12-14T10:00:00+00:00"},
          {"summary", {{"mean_score", 0.6}, {"active_providers", providers}, {"top_topics", {"cozy", "retro"}}}},
          {"signals", signals},
          {"provider_status", {{{"provider", "google_trends"}, {"status", "ok"}}}}};
}

// Overwritten by each bench_read, so the size printed at the end is that of the last repeat read.
size_t bench_reply_bytes = 0;

// Hands the request straight to the router, with no socket between, and times only that call. Any
// status but 200 ends the program with code 2, so an error reply never counts as a fast read.
double bench_read(tovrane::web::Router& router) {
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/intelligence/snapshot";
  req.remote_addr = "127.0.0.1";
  httplib::Response res;
  const auto t0 = Clock::now();
  router.handle(req, res);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  bench_reply_bytes = res.body.size();
  if (res.status != 200) {
    std::fprintf(stderr, "snapshot answered %d: %.200s\n", res.status, res.body.c_str());
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  namespace intel = tovrane::intelligence;
  const size_t n = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 1000;
  // A writable array, because mkdtemp replaces the X characters in place; the variable set below
  // then carries the finished path.
  char tmpl[] = "/tmp/tovrane-bench-snapshot-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path dir = tmpl;
  setenv("TOVRANE_DATA_DIR", tmpl, 1);  // before any thread starts
  setenv("ANTHROPIC_API_KEY", "bench-key", 1);

  // The model: one Anthropic-style answer with eight recommendations, at once.
  std::atomic<int> model_calls{0};
  httplib::Server model;
  // Runs on the server's own threads while main reads the counter, hence the atomic.
  model.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    ++model_calls;
    json recs = json::array();
    for (int i = 0; i < 8; ++i)
      recs.push_back({{"title", "Cozy retro mug " + std::to_string(i)},
                      {"description", "Retro cozy art on mugs"},
                      {"confidence", 0.8},
                      {"reasoning", "cozy and retro trend together"}});
    // The recommendations travel as a string inside the text block, so the reply is JSON holding
    // dumped JSON.
    json reply = {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude"},
                  {"content", json::array({{{"type", "text"}, {"text", recs.dump()}}})},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
    res.set_content(reply.dump(), "application/json");
  });
  // Binding comes first because it yields the free port needed for the redirect; listening blocks,
  // so it gets its own thread.
  const int port = model.bind_to_any_port("127.0.0.1");
  std::thread server([&] { model.listen_after_bind(); });
  while (!model.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tovrane::shared::http::set_redirect("api.anthropic.com", "http://127.0.0.1:" + std::to_string(port));

  tovrane::shared::write_json_atomic(dir / "tovrane_config.json",
                                     json{{"ANTHROPIC_API_KEY", "bench-key"}, {"artwork_type", "illustration"}});
  tovrane::trends::TrendCache cache(dir / "trend_cache");
  cache.put("signal_batch", bench_snapshot_batch(n), "signals", {{"region", "US"}});
  // Uses the same name and region as the put above, since these pick the file to measure.
  const auto bytes = fs::file_size(cache.file_for("signal_batch", {{"region", "US"}}));

  tovrane::web::Router router;
  // The hook returns plain json, so each alert is converted through its text.
  intel::intel_collaborators().generate_provider_alerts = [](const json& settings) {
    json out = json::array();
    for (const auto& alert : tovrane::advisor::generate_provider_alerts(settings))
      out.push_back(json::parse(alert.dump()));
    return out;
  };
  intel::register_intelligence_routes(router);

  // Starts above any real time, so the first read replaces it. Clearing the memo before each read
  // keeps all three true first reads.
  double first = 1e9;
  for (int i = 0; i < 3; ++i) {
    intel::clear_snapshot_memo();
    first = std::min(first, bench_read(router));
  }
  const int calls_after_first = model_calls.load();
  std::vector<double> repeats;
  // The memo is not cleared here: the last first read left it filled for these.
  for (int i = 0; i < 20; ++i) repeats.push_back(bench_read(router));
  std::sort(repeats.begin(), repeats.end());
  // With 20 sorted times this takes index 10, the upper of the two middle values.
  const double repeat = repeats[repeats.size() / 2];

  // Must come before the join: stopping makes the listen call return, and without it the join
  // would wait forever.
  model.stop();
  server.join();
  fs::remove_all(dir);

  std::printf("batch: %zu signals, %.1f KiB; reply %.1f KiB\n", n, static_cast<double>(bytes) / 1024.0,
              static_cast<double>(bench_reply_bytes) / 1024.0);
  std::printf("first read of the batch (best of 3): %.1f ms, %d model calls in 3 first reads\n", first * 1000,
              calls_after_first);
  std::printf("repeat read (median of 20): %.2f ms = %.3f of the first, %d model calls\n", repeat * 1000,
              repeat / first, model_calls.load() - calls_after_first);
  // With a first read of 50 ms, a repeat of 5 ms still passes; one more model call fails the run
  // however quick the repeats are.
  const bool ok = repeat <= first / 10 && model_calls.load() == calls_after_first;
  std::printf("%s: a repeat read costs at most a tenth of the first and makes no model call\n", ok ? "PASS" : "FAIL");
  // Code 1 means the target was missed, apart from the 2 used when setup or a read fails.
  return ok ? 0 : 1;
}
