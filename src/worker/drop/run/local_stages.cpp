#include "worker/drop/run/local_stages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

#include "shared/disk_reserve.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/copy/engine.h"
#include "worker/disk_wait.h"
#include "worker/drop/exif_specs.h"
#include "worker/drop/image_utils.h"
#include "worker/drop/partner_images.h"
#include "worker/drop/png_bands.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/title_reservations.h"
#include "worker/storage/storage_router.h"
#include "worker/worker_log.h"

namespace tovrane::worker::run {
namespace {

struct Limits {
  double max_mb = 0;
  long long max_pixels = 0;
};

Limits read_limits() {
  Limits l;
  auto mb = trim(env_value("MAX_IMAGE_SIZE_MB", "0"));
  try {
    l.max_mb = mb.empty() ? 0 : std::stod(mb);
  } catch (...) {
    logger()->warn("MAX_IMAGE_SIZE_MB is not a number ({}) - no size limit", mb);
  }
  auto px = shared::parse_int(trim(env_value("MAX_IMAGE_PIXELS", "0")));
  l.max_pixels = px ? *px : 0;
  return l;
}

void check_limits(const fs::path& master, const fs::path& preview) {
  const auto limits = read_limits();
  std::vector<std::pair<std::string, fs::path>> files = {{"master", master}, {"preview", preview}};
  for (const auto& [label, file] : files) {
    double mb = mib_of(file);
    if (limits.max_mb > 0 && mb > limits.max_mb)
      throw DropFailure(fmt::format("{} file {} is {:.0f} MB - exceeds MAX_IMAGE_SIZE_MB ({:.0f} MB)", label,
                                    file.filename().string(), mb, limits.max_mb));
    logger()->info("{} file size: {:.1f} MB - {}", label, mb, file.filename().string());
  }
  for (const auto& [label, file] : files) {
    ImageInfo info;
    try {
      info = image_info(file);
    } catch (const std::exception& e) {
      // No later try reads it either: the files are set aside instead of being retried.
      throw DropFailure(
          fmt::format("{} file {} cannot be read as an image: {}", label, file.filename().string(), e.what()));
    }
    long long px = static_cast<long long>(info.width) * info.height;
    if (limits.max_pixels > 0 && px > limits.max_pixels)
      throw DropFailure(fmt::format(
          "{} resolution {}\u00d7{} ({} px) exceeds MAX_IMAGE_PIXELS ({}). Reduce the image before dropping it.", label,
          info.width, info.height, thousands(px), thousands(limits.max_pixels)));
    logger()->info("{} dimensions: {}\u00d7{} px - {}", label, info.width, info.height, file.filename().string());
  }
}

std::string upload_public(const fs::path& file, const std::string& prefix) {
  UploadOptions o;
  o.public_only = true;
  return upload_file(file, prefix, StorageSettings(), "auto", o);
}

// The two derived PNGs of stage A, made one after the other on a thread of their own (the store
// PNG, then the full-size print PNG) so that they are encoded while the drop's thread uploads.
// A failure of the store PNG ends the thread (the print PNG is then not made, as in the stage's
// order); each result is taken with its failure, if any, rethrown. Destruction waits for the
// thread, so no encoder still writes beside the archived files once the stage has ended.
// `on_store_png` is called on that thread as soon as the store PNG is made.
class DerivedPngs {
 public:
  DerivedPngs(fs::path preview, fs::path master, std::function<void(const fs::path&)> on_store_png)
      : on_store_png_(std::move(on_store_png)),
        store_(store_promise_.get_future()),
        print_(print_promise_.get_future()),
        thread_([this, preview = std::move(preview), master = std::move(master)] { encode(preview, master); }) {}
  ~DerivedPngs() {
    abandoned_ = true;
    thread_.join();
  }
  DerivedPngs(const DerivedPngs&) = delete;
  DerivedPngs& operator=(const DerivedPngs&) = delete;

  // Waits for the 1000 px store PNG.
  fs::path store_png() { return store_.get(); }
  // Waits for the print PNG (the store PNG's failure when that one failed).
  fs::path print_png() { return print_.get(); }

 private:
  void encode(const fs::path& preview, const fs::path& master) {
    fs::path store_png;
    try {
      store_png = make_shopify_png(preview, 1000);
      store_promise_.set_value(store_png);
    } catch (...) {
      store_promise_.set_exception(std::current_exception());
      print_promise_.set_exception(std::current_exception());
      return;
    }
    if (on_store_png_ && !abandoned_) {
      try {
        on_store_png_(store_png);
      } catch (...) {  // what the store PNG is wanted for early runs in its turn instead
      }
    }
    if (abandoned_) {  // the stage failed while the store PNG was made: the print PNG is not needed
      print_promise_.set_exception(std::make_exception_ptr(std::runtime_error("print PNG not made")));
      return;
    }
    try {
      print_promise_.set_value(make_printful_png(master, png_encode_threads(load_time_settings().print_png_threads)));
    } catch (...) {
      print_promise_.set_exception(std::current_exception());
    }
  }

  std::function<void(const fs::path&)> on_store_png_;
  std::promise<fs::path> store_promise_, print_promise_;
  std::future<fs::path> store_, print_;
  std::atomic<bool> abandoned_{false};
  std::thread thread_;
};

// Generated partners of finished drops that a provider thread still reads: journal id ->
// the partner's path in the archive. The last reader's end removes it.
std::mutex g_partners_mu;
std::map<std::string, fs::path> g_partners_in_use;

}  // namespace

// ---- stage A: archive and upload ----

StageAResult stage_archive_and_upload(const fs::path& master, const fs::path& preview, JournalEntry& journal,
                                      const StageLogger& slog, KeptWork& kept,
                                      const AnalysisImageReady& on_analysis_image) {
  const bool dry_run = load_time_settings().dry_run;
  check_limits(master, preview);
  StageAResult r;
  if (dry_run) {
    logger()->info("[DRY_RUN] Stage A skipped - source files left in incoming/: {}", master.filename().string());
    r.archived_master = master;
    r.archived_preview = preview;
    r.archived_name = master.filename().string();
    const auto stem = master.stem().string();
    r.print_url = "[DRY_RUN] prints/" + master.filename().string();
    r.shopify_url = "[DRY_RUN] shopify/" + stem + ".png";
    r.printful_url = "[DRY_RUN] printful/" + stem + ".png";
    r.analysis_image = preview;
    return r;
  }

  // Decide before anything moves whether the drop can get public addresses at all.
  StorageSettings storage;
  if (public_backend_for(0, storage).empty())
    throw DropFailure(
        "No storage backend can give this artwork a public address (only the local folder without LOCAL_BASE_URL is "
        "available), and print providers cannot fetch local files. Connect Shopify or add a storage backend in "
        "Settings -> Storage; the files stay for the next run.");
  const bool master_public = !public_backend_for(fs::file_size(master), storage).empty();

  const auto& f = folders();
  shared::make_folders(f.archive_master);
  // Nothing has moved yet: a drop without room for its print files waits here, in processing/,
  // and one that can never have it ends here.
  const auto need = print_files_need(master, preview);
  if (auto never = print_files_never_fit(need, master.filename().string())) throw DropCannotFit(*never);
  wait_for_room(f.archive_master, "its print files", need.bytes);
  journal.archived_master = free_name(f.archive_master, master.filename().string()).string();
  journal.state = "archiving";
  journal_put(journal);

  r.archived_master = archive_in_place(master);
  journal.archived_master = r.archived_master.string();
  journal_put(journal);
  r.archived_preview = archive_in_place(preview);
  journal.archived_preview = r.archived_preview.string();
  journal.state = "archived";
  journal_put(journal);
  r.archived_name = r.archived_master.filename().string();

  if (auto uploads = reusable_uploads(kept)) {
    // An earlier try uploaded these files and their addresses answer: only the store PNG the
    // analysis may read is made again, locally.
    slog.info("reusing the files uploaded by the drop's earlier try (their addresses answer)");
    r.print_url = uploads->value("print_url", "");
    r.shopify_url = uploads->value("shopify_url", "");
    r.printful_url = uploads->value("printful_url", "");
    r.analysis_image = make_shopify_png(r.archived_preview, 1000);
    r.derived.push_back(r.analysis_image);
    return r;
  }

  // The store and print PNGs are encoded while the master uploads, and the print PNG while the
  // store PNG uploads; the uploads keep their order (master, store PNG, print PNG).
  DerivedPngs pngs(r.archived_preview, r.archived_master,
                   [&on_analysis_image, master = r.archived_master, preview = r.archived_preview](const fs::path& png) {
                     if (on_analysis_image) on_analysis_image(master, preview, png);
                   });
  if (master_public) {
    r.print_url = upload_public(r.archived_master, "prints/");
  } else {
    slog.warn(fmt::format(
        "no storage backend that gives public addresses takes files of {:.1f} MB - the master is not uploaded; the "
        "providers are given the print PNG's address instead",
        mib_of(r.archived_master)));
  }
  auto shopify_png = pngs.store_png();
  r.derived.push_back(shopify_png);
  try {
    r.shopify_url = upload_public(shopify_png, "shopify/");
  } catch (...) {
    pngs.print_png();  // a failed print PNG came first in the stage's order: that is the failure reported
    throw;
  }
  auto printful_png = pngs.print_png();
  r.derived.push_back(printful_png);
  if (!public_backend_for(fs::file_size(printful_png), storage).empty()) {
    r.printful_url = upload_public(printful_png, "printful/");
  } else {
    slog.warn(fmt::format(
        "no storage backend that gives public addresses takes the {:.1f} MB Printful PNG - Printful is skipped for "
        "this drop",
        mib_of(printful_png)));
  }
  remove_quietly(printful_png);
  r.analysis_image = shopify_png;

  const auto archived_stem = r.archived_master.stem().string();
  if (r.shopify_url.find(archived_stem) == std::string::npos &&
      r.shopify_url.find(encode_key(archived_stem)) == std::string::npos) {
    logger()->warn(
        "B2 URL mismatch detected - archived_stem={} not found in b2_shopify_url={}. This means the uploaded B2 key "
        "differs from the persisted URL; collection image downloads will fail.",
        py_repr(archived_stem), py_repr(r.shopify_url));
  } else {
    logger()->debug("B2 URL contract OK - stem={} key={} url={}", py_repr(archived_stem),
                    "shopify/" + shopify_png.filename().string(), r.shopify_url);
  }
  save_kept_work(kept, "uploads",
                 {{"print_url", r.print_url}, {"shopify_url", r.shopify_url}, {"printful_url", r.printful_url}});
  return r;
}

// ---- stage B: tech specs and camera tags ----

SpecsResult stage_extract_specs(const fs::path& real_master, const fs::path& archived_preview,
                                const fs::path& analysis_image) {
  SpecsResult r;
  const auto mode = load_time_settings().exif_mode;
  std::error_code ec;
  const bool is_real_master =
      fs::exists(real_master, ec) &&
      (is_tiff_ext(real_master) || real_master.filename().string().find("__src") == std::string::npos);
  if (mode == "full" || mode == "tags") {
    json data;
    if (is_real_master) data = extract_exif_data(real_master, mode);
    if (data.empty()) data = extract_exif_data(archived_preview, mode);
    if (data.empty()) data = extract_exif_data(analysis_image, mode);
    r.exif_tags = build_exif_tags(data);
    if (!r.exif_tags.empty()) logger()->info("EXIF tags (mode={}): {}", mode, py_list(r.exif_tags));
  }
  if (is_real_master) {
    r.nodes = build_tech_specs_nodes(real_master, mode);
    logger()->info("Tech specs extracted from master: {}", real_master.filename().string());
    if (r.nodes.empty() && mode == "full")
      logger()->warn("Tech specs empty from TIF {} - falling back to meta", real_master.filename().string());
  }
  if (r.nodes.empty()) {
    r.nodes = build_tech_specs_nodes(archived_preview, mode);
    if (!r.nodes.empty()) logger()->info("Tech specs extracted from {}", archived_preview.filename().string());
  }
  if (r.nodes.empty() && analysis_image != archived_preview) r.nodes = build_tech_specs_nodes(analysis_image, mode);
  if (r.nodes.empty() && mode == "full") logger()->warn("No tech specs found in {}", real_master.string());
  return r;
}

// ---- stage C: analysis and copy ----

LocalAnalysis analyse_locally(const fs::path& analysis_image) {
  logger()->info("Running image analysis on {}", analysis_image.filename().string());
  LocalAnalysis a;
  std::tie(a.is_matrix, a.geometry, a.r) = analyze_image(analysis_image);
  a.colors = extract_colors(analysis_image).first;
  logger()->info("Analysis done: geometry={} colors={}", a.geometry, py_list(a.colors));
  return a;
}

void StagesAhead::start(fs::path master, fs::path preview, fs::path analysis_image, bool analyse) {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || joined_) return;
  analyse_ = analyse;
  thread_ = std::thread(
      [this, master = std::move(master), preview = std::move(preview), image = std::move(analysis_image), analyse] {
        specs_lines_.hold_this_thread();
        try {
          specs_ = stage_extract_specs(master, preview, image);
        } catch (...) {
          specs_error_ = std::current_exception();
        }
        if (analyse) {
          analysis_lines_.hold_this_thread();
          try {
            analysis_ = analyse_locally(image);
          } catch (...) {
            analysis_error_ = std::current_exception();
          }
        }
        shared::HeldLogLines::release_this_thread();
      });
}

json stage_analyze_artwork(const fs::path& analysis_image, const json& copy_overrides,
                           const std::string& source_filename, const std::string& drop_id, bool& title_new,
                           StagesAhead& ahead, const json& kept_analysis,
                           std::function<void(const json&)> on_analysis) {
  const auto [is_matrix, geometry, R, colors] = ahead.analysing() ? ahead.analysis() : analyse_locally(analysis_image);

  std::set<std::string> existing;
  if (!load_time_settings().dry_run && shopify_configured()) {
    try {
      existing = get_shopify_titles_cached();
    } catch (const std::exception& e) {
      // The files are archived and uploaded by now: carry on without the store's titles.
      logger()->warn("Existing Shopify titles unavailable ({}) - continuing without title dedup", e.what());
    }
  }
  MetadataRequest req;
  req.image_path = analysis_image;
  req.existing_titles = std::move(existing);
  req.copy_overrides = copy_overrides;
  req.source_filename = source_filename;
  req.kept_analysis = kept_analysis;
  req.on_analysis = std::move(on_analysis);
  if (!load_time_settings().dry_run)
    req.title_reservation = [&drop_id](const std::function<std::string(const std::set<std::string>&)>& pick) {
      // The reservation is what keeps another run off this title: no product is made under a title
      // whose reservation could not be written.
      std::string title;
      write_or_wait("the drop's title reservation (title_reservations.json)", [&] {
        title = reserve_title(drop_id, [&](const TitlesTaken& taken) { return pick(taken.all()); });
      });
      return title;
    };
  auto meta = generate_metadata(colors, geometry, R, !is_matrix, req);
  title_new = add_title_to_cache(text_of(meta, "title"));
  return meta;
}

// ---- the partner of a single-file drop ----

std::pair<fs::path, fs::path> single_file_pair(const fs::path& file) {
  const auto stem = file.stem().string();
  const auto dir =
      partner_work_dir() /
      shared::sha256_hex(file.string() + shared::local_iso_now_us() + std::to_string(::getpid())).substr(0, 16);
  shared::make_folders(dir);
  const bool tiff = is_tiff_ext(file);
  const auto preview = dir / (tiff ? stem + ".png" : stem + "__src" + file.extension().string());
  try {
    make_partner_image(file, preview);
  } catch (...) {
    std::error_code ec;
    fs::remove(dir, ec);
    throw;
  }
  if (tiff)
    logger()->info("Single-file drop: generated PNG sidecar {} from master {}", preview.filename().string(),
                   file.filename().string());
  else
    logger()->info("Single-file drop: using {} as master, generated sidecar {}", file.filename().string(),
                   preview.filename().string());
  return {file, preview};
}

void release_partner(const fs::path& made_at, const fs::path& archived, const std::string& journal_id) {
  if (made_at.empty()) return;
  std::error_code ec;
  fs::remove(made_at, ec);  // where a failed drop put it back
  fs::remove(made_at.parent_path(), ec);
  if (archived.empty() || archived == made_at) return;
  {
    // Checked and recorded under the lock that a provider thread's end takes after it has
    // updated the journal, so that exactly one of the two removes the file.
    std::lock_guard lock(g_partners_mu);
    if (!journal_id.empty() && journal_has(journal_id)) {
      g_partners_in_use[journal_id] = archived;
      return;
    }
  }
  fs::remove(archived, ec);
}

void release_partner_after_provider(const std::string& journal_id) {
  fs::path archived;
  {
    std::lock_guard lock(g_partners_mu);
    auto it = g_partners_in_use.find(journal_id);
    if (it == g_partners_in_use.end()) return;
    if (journal_has(journal_id)) return;
    archived = it->second;
    g_partners_in_use.erase(it);
  }
  std::error_code ec;
  fs::remove(archived, ec);
}

}  // namespace tovrane::worker::run

namespace tovrane::worker {

// Stage A writes beside the archived files the store PNG (at most 1000 px) and the full-size
// print PNG (image_utils.h bounds it from what the master is), and copies each file that lies on
// another volume (a catalogue folder elsewhere) into the archive instead of renaming it.
PrintFilesNeed print_files_need(const fs::path& master, const fs::path& preview) {
  PrintFilesNeed need;
  need.volume = folders().archive_master;
  const auto p = image_info(preview);
  const double scale = std::min(1.0, 1000.0 / std::max(1, std::max(p.width, p.height)));
  const long long store_png =
      static_cast<long long>(p.width * scale + 1) * static_cast<long long>(p.height * scale + 1) * 4;
  long long bytes = print_png_bytes_bound(master) + store_png;
  struct stat to {
  }, from{};
  std::error_code ec;
  fs::path on_volume = need.volume;
  while (!on_volume.empty() && !fs::exists(on_volume, ec) && on_volume != on_volume.parent_path())
    on_volume = on_volume.parent_path();
  if (::stat(on_volume.c_str(), &to) == 0)
    for (const auto& file : {master, preview})
      if (::stat(file.c_str(), &from) == 0) {
        if (from.st_dev != to.st_dev)
          bytes += from.st_size;
        else
          need.kept_bytes += from.st_size;
      }
  need.bytes = bytes + bytes / 100 + 65536;
  return need;
}

std::optional<std::string> print_files_never_fit(const PrintFilesNeed& need, const std::string& name) {
  const auto space = shared::volume_space(need.volume);
  if (!space.known || space.size_bytes <= 0) return std::nullopt;
  const long long usable = space.size_bytes - space.reserve_bytes - need.kept_bytes;
  if (need.bytes <= usable) return std::nullopt;
  return fmt::format(
      "{} can never fit on the data folder's disk: its print files need about {} and the disk holds {}, {} of it "
      "kept in reserve. Move the data folder to a larger disk, lower the disk reserve (TOVRANE_DISK_RESERVE_MB) or "
      "drop a smaller export, then try it again.",
      name, size_text(need.bytes), size_text(space.size_bytes), size_text(space.reserve_bytes));
}

fs::path archive_in_place(const fs::path& path) {
  using namespace run;  // the rooms of one drop
  const auto& dir = folders().archive_master;
  shared::make_folders(dir);
  auto target = free_name(dir, path.filename().string());
  if (target.filename() != path.filename())
    logger()->warn("Archive collision: prior version of {} preserved. New file archived as {}",
                   path.filename().string(), target.filename().string());
  move_file(path, target);
  logger()->info("Archived as {}", target.filename().string());
  return target;
}

}  // namespace tovrane::worker
