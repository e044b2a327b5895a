// tovrane-batch: runs one folder of artworks to the end in a terminal, with its own state file.
// Each artwork drops in a child of the main program (`tovrane --worker --catalog`), found
// beside this one, with this installation's worker environment.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "batch/batch_processor.h"
#include "panel/batch_routes.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) { g_interrupted = true; }

// The level as the terminal shows it (INFO, WARNING, ...), padded to seven characters.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = msg.level == spdlog::level::warn       ? "WARNING"
                            : msg.level == spdlog::level::err      ? "ERROR"
                            : msg.level == spdlog::level::critical ? "CRITICAL"
                            : msg.level == spdlog::level::info     ? "INFO"
                                                                   : "DEBUG";
    dest.append(name.data(), name.data() + name.size());
    for (size_t n = name.size(); n < 7; ++n) dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::string fmt1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

namespace tovrane::batch {

int _cli_main(int argc, char** argv) {
  CLI::App cli{"Tovrane Batch Processor"};
  std::string folder, priority = "oldest", state_file = "batch_state.json", csv_out;
  int concurrent = 1;
  double delay = 30.0;
  bool auto_start = false, watch = false;
  cli.add_option("--folder", folder, "Folder to process")->required();
  cli.add_option("--concurrent", concurrent, "Max concurrent (1-3)");
  cli.add_option("--delay", delay, "Delay between items (seconds)");
  cli.add_option("--priority", priority, "Processing order")->check(CLI::IsMember({"oldest", "newest"}));
  cli.add_flag("--auto-start", auto_start, "Start on load");
  cli.add_flag("--watch", watch, "Keep watching folder for new files");
  cli.add_option("--state-file", state_file, "State file");
  cli.add_option("--csv-out", csv_out, "Write CSV report to this path when done");
  CLI11_PARSE(cli, argc, argv);

  // INFO to standard error: "<time>  <LEVEL padded to 7>  <message>" (the process sinks).
  for (auto& sink : shared::get_logger("tovrane.batch")->sinks()) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelName>('*');
    f->set_pattern("%Y-%m-%d %H:%M:%S,%e  %*  %v");
    sink->set_formatter(std::move(f));
  }

  BatchConfig cfg;
  cfg.folder = folder;
  cfg.max_concurrent = std::clamp(concurrent, 1, 3);
  cfg.delay_seconds = delay;
  cfg.priority = priority;
  cfg.auto_start = auto_start;
  cfg.watch_folder = watch;

  // The run writes into the data folder it started on (each artwork's staging folder and outcome):
  // moved away or replaced under it, it writes nothing more and ends, with its drop process.
  try {
    shared::watch_held_folder(shared::get_app_dir(), -1, [](const std::string& line) {
      auto log = shared::get_logger("tovrane.batch");
      log->error("{} - this batch run stops", line);
      log->flush();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot use the data folder: %s\n", e.what());
    return 1;
  }

  // The drop child is the main program beside this one.
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) panel::set_drop_child_program((self.parent_path() / "tovrane").string());
  BatchProcessor bp(fs::path(state_file), [](const std::string& tif, const std::string& meta) {
    return panel::run_artwork_in_child(web::AccountScope::desktop(), tif, meta);
  });
  size_t added = bp.load_folder(folder, cfg);
  std::printf("\n  Tovrane Batch Processor\n");
  std::printf("  Folder:     %s\n", folder.c_str());
  std::printf("  Found:      %zu new items (%zu pending total)\n", added, bp.pending_count());
  std::printf("  Concurrent: %lld\n", cfg.max_concurrent);
  std::printf("  Delay:      %ss\n\n", fmt1(cfg.delay_seconds).c_str());
  if (bp.pending_count() == 0) {
    std::printf("  Nothing to process.\n");
    return 0;
  }
  std::signal(SIGINT, on_interrupt);
  bp.start();
  while (bp.state() == BatchState::running) {
    if (g_interrupted) {
      std::printf("\n  Interrupted - cancelling…\n");
      bp.cancel();
      break;
    }
    auto st = bp.get_status();
    std::string line =
        "\r  [" + std::to_string(st.value("processed", 0LL)) + "/" + std::to_string(st.value("total", 0LL)) + "]";
    if (st.contains("active_items") && !st["active_items"].empty())
      line += "  → " + st["active_items"][0].value("stem", std::string());
    line += "          ";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    for (int i = 0; i < 10 && bp.state() == BatchState::running && !g_interrupted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!g_interrupted) bp.wait_idle();
  auto r = bp.get_report();
  std::printf("\n\n  ── Batch Complete ──────────────────────────────────\n");
  std::printf("  Total:       %lld\n", r.total);
  std::printf("  Success:     %lld\n", r.success);
  std::printf("  Failed:      %lld\n", r.failed);
  std::printf("  Skipped:     %lld\n", r.skipped);
  std::printf("  Gelato:      %lld products\n", r.products_gelato);
  std::printf("  Printful:    %lld products\n", r.products_printful);
  std::printf("  Printify:    %lld products\n", r.products_printify);
  std::printf("  Elapsed:     %ss\n", fmt1(r.elapsed_seconds).c_str());
  if (!csv_out.empty()) {
    auto written = bp.export_csv(csv_out);
    std::printf("  CSV report:  %s\n", written.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
  // An interrupted run leaves its item to the next load of the state file.
  if (g_interrupted) std::_Exit(130);
  return 0;
}

}  // namespace tovrane::batch

int main(int argc, char** argv) { return tovrane::batch::_cli_main(argc, argv); }
