#pragma once
// The local stages of a drop: A (the master archived, its store and print PNGs made, its files
// uploaded), B (tech specs and camera tags) and C (the analysis and the copy), with the partner
// image of a single-file drop. Nothing here asks a print provider for anything.
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/log.h"
#include "worker/drop/run/drop_internal.h"
#include "worker/drop/run/drop_journal.h"
#include "worker/drop/run/kept_work.h"

namespace tovrane::worker::run {

// ---- stage A: archive and upload ----

struct StageAResult {
  fs::path archived_master, archived_preview, analysis_image;
  std::string archived_name;
  std::string print_url, shopify_url, printful_url;
  std::vector<fs::path> derived;  // PNGs made beside the archived files
};

// `on_analysis_image` (archived master, archived preview, store PNG) is called on another thread
// as soon as the store PNG is made, while the uploads go on.
using AnalysisImageReady = std::function<void(const fs::path&, const fs::path&, const fs::path&)>;

// Stage A: checks the files against the size limits (DropFailure), archives them (recorded in
// `journal` as it goes) and uploads them, reusing the uploads of `kept` whose addresses answer.
StageAResult stage_archive_and_upload(const fs::path& master, const fs::path& preview, JournalEntry& journal,
                                      const StageLogger& slog, KeptWork& kept,
                                      const AnalysisImageReady& on_analysis_image);

// ---- stage B: tech specs and camera tags ----

struct SpecsResult {
  json nodes = json::array();
  std::vector<std::string> exif_tags;
};

SpecsResult stage_extract_specs(const fs::path& real_master, const fs::path& archived_preview,
                                const fs::path& analysis_image);

// ---- stage C: analysis and copy ----

// The steps of stage C that read only the analysis image.
struct LocalAnalysis {
  bool is_matrix = false;
  std::string geometry;
  double r = 0;
  std::vector<std::string> colors;
};

LocalAnalysis analyse_locally(const fs::path& analysis_image);

// Stage B and the local steps of stage C read only the archived files and the store PNG, so they
// run on a thread of their own as soon as the store PNG is made, while stage A still uploads.
// What they log is held back and written where the stages come in the drop's order, and a
// failure is raised there too; when stage A fails, both are dropped. Nothing outside the drop
// changes before stage A has ended: the title look-up, the copy and the title cache wait for
// their turn.
class StagesAhead {
 public:
  StagesAhead() = default;
  ~StagesAhead() { wait(); }
  StagesAhead(const StagesAhead&) = delete;
  StagesAhead& operator=(const StagesAhead&) = delete;

  // Starts the work, once; without `analyse` stage B's only (the copy of an earlier try is reused).
  void start(fs::path master, fs::path preview, fs::path analysis_image, bool analyse);
  bool started() {
    std::lock_guard lock(mu_);
    return thread_.joinable() || joined_;
  }
  bool analysing() { return started() && analyse_; }
  void wait() {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    thread_.join();
    joined_ = true;
  }
  // Stage B's result, after its lines; its failure is raised here.
  SpecsResult specs() {
    wait();
    specs_lines_.write();
    if (specs_error_) std::rethrow_exception(specs_error_);
    return specs_;
  }
  // The local steps of stage C, after their lines; their failure is raised here.
  LocalAnalysis analysis() {
    wait();
    analysis_lines_.write();
    if (analysis_error_) std::rethrow_exception(analysis_error_);
    return analysis_.value();
  }

 private:
  std::mutex mu_;
  std::thread thread_;
  bool joined_ = false, analyse_ = false;
  shared::HeldLogLines specs_lines_, analysis_lines_;
  SpecsResult specs_;
  std::optional<LocalAnalysis> analysis_;
  std::exception_ptr specs_error_, analysis_error_;
};

// `ahead`: the local steps already run (or running) on the analysis image. `kept_analysis`: the
// vision analysis an earlier try of the same files made (null: none); `on_analysis` is given the
// vision analysis as soon as it is made. Outside a dry run the title is reserved for the drop.
json stage_analyze_artwork(const fs::path& analysis_image, const json& copy_overrides,
                           const std::string& source_filename, const std::string& drop_id, bool& title_new,
                           StagesAhead& ahead, const json& kept_analysis, std::function<void(const json&)> on_analysis);

// ---- the partner of a single-file drop ----

// The partner of a single-file drop, made in a working folder of its own (never beside the
// artist's file): a TIFF gets "<stem>.png"; any other image becomes the master of a
// "<stem>__src<ext>" preview.
std::pair<fs::path, fs::path> single_file_pair(const fs::path& file);
// Removes the partner a drop generated once nothing of the drop reads it any more (its
// journal entry gone); while a provider thread still reads it, the thread's end does.
void release_partner(const fs::path& made_at, const fs::path& archived, const std::string& journal_id);
// A provider thread's end: the partner of its drop goes once the drop's journal entry is gone.
void release_partner_after_provider(const std::string& journal_id);

}  // namespace tovrane::worker::run
