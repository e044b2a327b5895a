#pragma once
// Google Benchmark main for series run at sizes ten times apart: after the usual console
// report, prints for every benchmark family the ratio of each size's time to the smallest
// size's, so a cost that stays flat as data grows reads as ratios near 1.
//
//   int main(int argc, char** argv) { return bench_scale::run(argc, argv); }
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_scale {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      auto name = r.benchmark_name();
      auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      long size = std::strtol(name.c_str() + slash + 1, nullptr, 10);
      times_[name.substr(0, slash)][size] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios to the smallest size (time per iteration):\n");
    for (const auto& [family, by_size] : times_) {
      if (by_size.size() < 2) continue;
      const auto& [base_size, base] = *by_size.begin();
      std::printf("  %s:", family.c_str());
      for (const auto& [size, t] : by_size)
        if (size != base_size) std::printf("  %ld/%ld = %.2fx", size, base_size, base > 0 ? t / base : 0.0);
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, std::map<long, double>> times_;
};

inline int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_scale
