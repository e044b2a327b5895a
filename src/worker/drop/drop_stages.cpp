#include "worker/drop/drop_stages.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "providers/gelato.h"
#include "shared/clock.h"
#include "shared/rejected_uploads.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/copy/copy_sidecars.h"
#include "worker/copy/engine.h"
#include "worker/disk_wait.h"
#include "worker/drop/drop_outcomes.h"
#include "worker/drop/failed_drops.h"
#include "worker/drop/run/drop_internal.h"
#include "worker/drop/run/drop_journal.h"
#include "worker/drop/run/drop_settling.h"
#include "worker/drop/run/kept_work.h"
#include "worker/drop/run/local_stages.h"
#include "worker/drop/run/vendor_stages.h"
#include "worker/shopify/pending_sync.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/title_reservations.h"
#include "worker/worker_log.h"
#include "worker/worker_stats.h"

// The orchestration of one drop: its stages in their order, what it carries from one to the
// next, and how it settles or fails. The stages themselves and what they keep live in the rooms
// of worker/drop/run/.

namespace tovrane::worker::run {
namespace {

// What one drop carries from stage to stage.
struct DropRun {
  fs::path master, preview;
  bool dry_run = false;
  json thumbnail_settings, copy_overrides;
  DropInfo d;
  Clock::time_point started;
  JournalEntry journal;
  StageAResult sa;
  SpecsResult specs;
  json meta;
  bool title_new = false;                   // stage C added the title to the title cache
  std::optional<StageLogger> analysis_log;  // stage C's lines; its clock starts before stage B
  std::string shop_url;
  PendingRecordPtr record;  // the intent record, then the drop's pending record
  StageDResult sd;
  json settings;  // the full settings map the provider threads receive
  ProviderCounts counts;
  long long expected = 0;
  DropProvidersPtr providers = std::make_shared<DropProviders>();
  KeptWork kept;                                                         // what an earlier try of these files did
  std::unique_ptr<StagesAhead> ahead = std::make_unique<StagesAhead>();  // stage B and C work begun in stage A
};

// The pair a drop runs on: a file given as both master and preview gets its partner first
// (`partner` is then the partner's path).
std::pair<fs::path, fs::path> drop_pair(const fs::path& master_in, const fs::path& preview_in, fs::path& partner) {
  fs::path master = master_in, preview = preview_in;
  std::error_code ec;
  if (fs::equivalent(master, preview, ec) || master == preview) {
    try {
      std::tie(master, preview) = single_file_pair(master);
      partner = preview;
    } catch (const std::exception& e) {
      throw DropFailure("Could not generate the partner image of " + master.filename().string() + ": " + e.what());
    }
  }
  if (!fs::exists(master, ec)) throw DropFailure("master file not found: " + master.string());
  if (!fs::exists(preview, ec)) throw DropFailure("preview file not found: " + preview.string());
  return {master, preview};
}

// Step 1: sidecar data, thumbnail settings, copy overrides, the drop's date and clock, and its
// journal entry (not yet written).
void begin_drop(DropRun& run) {
  run.dry_run = load_time_settings().dry_run;
  const auto sidecar = load_sidecar_data(run.master, run.preview);
  run.thumbnail_settings = resolve_thumbnail_settings(sidecar);
  run.copy_overrides = resolve_copy_overrides(sidecar);
  run.d.drop_date = shared::local_time_format("%Y-%m-%d");
  run.d.drop_time = shared::local_time_format("%H:%M:%S");
  run.d.source_filename = run.master.filename().string();
  run.d.stem = run.master.stem().string();
  if (run.d.drop_id.empty()) run.d.drop_id = new_drop_id();
  run.started = Clock::now();
  // The last drop's copy warning belongs to that drop: the panel shows it as a banner until
  // another drop begins, so a later failure of another kind never brings it back.
  stats_remove("last_warning");

  auto& journal = run.journal;
  journal.id =
      shared::sha256_hex(run.master.string() + shared::local_iso_now_us() + std::to_string(::getpid())).substr(0, 16);
  journal.pid = ::getpid();
  journal.source_master = run.master.string();
  journal.source_preview = run.preview.string();
  if (!run.dry_run) run.kept = load_kept_work(run.d.drop_id, run.master, run.preview);
}

// Stage A. Files over the limits or unreadable are set aside; any other failure puts the
// archived files back where the drop found them.
void run_stage_a(DropRun& run) {
  auto& journal = run.journal;
  StageLogger a(run.d.source_filename, "ingestion");
  a.info("archiving and uploading " + run.master.string());
  const json kept_meta = run.kept.data.value("meta", json());
  const bool analyse = !kept_meta.is_object() || kept_meta.empty();
  auto run_ahead = [&ahead = *run.ahead, analyse](const fs::path& master, const fs::path& preview,
                                                  const fs::path& image) {
    ahead.start(master, preview, image, analyse);
  };
  try {
    run.sa = stage_archive_and_upload(run.master, run.preview, journal, a, run.kept, run_ahead);
  } catch (const DropFailure& e) {
    run.ahead->wait();
    const std::string what = e.what();
    if (what.find("exceeds MAX_IMAGE") != std::string::npos) {
      auto dir = set_aside({run.master, run.preview}, shared::kRejectedFolder);
      if (!dir.empty())
        logger()->error("{} moved to {} - it is over the size limits; reduce it and drop it again",
                        run.master.filename().string(), dir.string());
    } else if (what.find("cannot be read as an image") != std::string::npos) {
      auto dir = set_aside({run.master, run.preview}, shared::kRejectedFolder);
      if (!dir.empty())
        logger()->error("{} moved to {} - it cannot be read as an image; export it again and drop it again",
                        run.master.filename().string(), dir.string());
    }
    throw;
  } catch (...) {
    run.ahead->wait();  // nothing may read the files any more when they are moved back
    // The stage's own result never arrived: its derived images lie beside the archived files.
    for (const auto& archived : {journal.archived_master, journal.archived_preview}) {
      if (archived.empty()) continue;
      remove_quietly(archived + ".shopify.png");
      remove_quietly(archived + ".printful.png");
      remove_quietly(archived + ".printful.png.part");
    }
    if (!journal.state.empty()) {
      unarchive(journal);
      journal_remove(journal.id);
    }
    throw;
  }
  run.d.archived_master = run.sa.archived_master;
  run.d.archived_preview = run.sa.archived_preview;
  run.d.archived_name = run.sa.archived_name;
  a.complete("archived_name=" + run.d.archived_name);
}

// Any failure from stage A's end until products may exist puts the files back for a later run.
void fail_before_products(DropRun& run, const std::exception& e) {
  run.ahead->wait();
  if (run.dry_run) return;
  remove_quietly(run.sa.analysis_image);
  unarchive(run.journal);
  journal_remove(run.journal.id);
  logger()->error("{} - drop failed before any product was made; its files were put back for the next run: {}",
                  run.d.archived_name, e.what());
}

// Stage B: tech specs and camera tags.
void run_stage_b(DropRun& run) {
  StageLogger b(run.d.archived_name, "analysis");
  b.info("extracting tech specs");
  run.specs = run.ahead->started()
                  ? run.ahead->specs()
                  : stage_extract_specs(run.sa.archived_master, run.sa.archived_preview, run.sa.analysis_image);
  b.complete(fmt::format("{} spec nodes, {} exif tags", run.specs.nodes.size(), run.specs.exif_tags.size()));
  run.d.exif_tags = run.specs.exif_tags;
}

// Stage C: analysis and copy. The analysis image is deleted afterwards whatever happens.
void run_stage_c(DropRun& run) {
  const json kept_meta = run.kept.data.value("meta", json());
  if (kept_meta.is_object() && !kept_meta.empty()) {
    // An earlier try of these files analysed them and wrote their copy: used as it is.
    run.analysis_log->info("reusing the analysis and copy of the drop's earlier try");
    run.meta = kept_meta;
    // Its title, chosen then, is the drop's again, unless another drop has reserved it since (this
    // drop's own reservation lapsed with the process that made it): then the next free form of it.
    const auto kept_title = text_of(run.meta, "title");
    auto title = kept_title;
    if (!run.dry_run)
      write_or_wait("the drop's title reservation (title_reservations.json)", [&] {
        title = reserve_title(run.d.drop_id, [&](const TitlesTaken& taken) {
          if (distinct_title(kept_title, taken.reserved) == kept_title) return kept_title;
          return distinct_title(kept_title, taken.all());
        });
      });
    if (title != kept_title) {
      run.analysis_log->warn(fmt::format("the kept title {} is another drop's now - this drop is titled {}",
                                         py_repr(kept_title), py_repr(title)));
      run.meta["title"] = title;
      save_kept_work(run.kept, "meta", run.meta);
    }
    run.title_new = add_title_to_cache(title);
    if (!run.dry_run) remove_quietly(run.sa.analysis_image);
    return;
  }
  run.analysis_log->info("running AI analysis");
  json kept_analysis = run.kept.data.value("analysis", json());
  if (!kept_analysis.is_object() || kept_analysis.empty())
    kept_analysis = nullptr;
  else
    run.analysis_log->info("reusing the vision analysis of the drop's earlier try; only the copy is written");
  // The analysis is kept as soon as it is made: a stop while the copy is written costs only the copy.
  auto keep_analysis = [&run](const json& analysis) {
    if (!run.dry_run) save_kept_work(run.kept, "analysis", analysis);
  };
  try {
    run.meta = stage_analyze_artwork(run.sa.analysis_image, run.copy_overrides, run.d.source_filename, run.d.drop_id,
                                     run.title_new, *run.ahead, kept_analysis, keep_analysis);
  } catch (...) {
    if (!run.dry_run) remove_quietly(run.sa.analysis_image);
    throw;
  }
  if (!run.dry_run) remove_quietly(run.sa.analysis_image);
  // Fallback copy is not kept: the next try asks the model again.
  if (!run.dry_run && !json_truthy(run.meta.value("_ai_fallback", json(false))) && !fallback_copy_of(run.meta))
    save_kept_work(run.kept, "meta", run.meta);
}

// The drop's title is used from here on: a vendor may carry it whatever becomes of the drop.
void hold_title_for_products(const DropRun& run) {
  if (!run.dry_run)
    write_or_wait("the drop's title reservation (title_reservations.json)",
                  [&] { mark_title_used(run.d.drop_id, text_of(run.meta, "title")); });
}

// A drop that failed before any product lets its title go, unless its copy was kept for its next
// try, which takes that title again.
void let_title_go(const DropRun& run) {
  if (run.dry_run || !run.meta.is_object()) return;
  const json kept_meta = run.kept.data.value("meta", json());
  if (kept_meta.is_object() && !kept_meta.empty()) return;
  release_title(run.d.drop_id, text_of(run.meta, "title"));
}

// Steps 5 and 6: the derived copy values, the addresses of stage A in DropMetadata, and the
// warning of a fallback copy; then stage C's complete line.
void fix_drop_values(DropRun& run) {
  auto& meta = run.meta;
  run.d.copy = derive_copy(meta);
  meta["thumbnail_path"] = nullptr;
  meta["thumbnail_url"] = nullptr;
  meta["thumbnail_settings"] = run.thumbnail_settings;
  meta["b2_print_url"] = run.sa.print_url;
  meta["b2_shopify_url"] = run.sa.shopify_url;
  meta["b2_printful_png_url"] = run.sa.printful_url;
  run.d.meta = meta;
  if (json_truthy(meta.value("_ai_fallback", json(false))) || trim(run.d.copy.description).empty()) {
    const std::string warning =
        "AI copy generation failed or was skipped - products will have minimal or blank descriptions. Review them in "
        "the Products page.";
    logger()->warn("{}", warning);
    stats_set("last_warning", warning);
    stats_add("ai_fallback_count");
  }
  run.analysis_log->complete();
}

// From here products may exist: a crash leaves the drop to its pending record.
void mark_products_may_exist(DropRun& run) {
  if (run.dry_run) return;
  auto& journal = run.journal;
  journal.state = "products";
  journal.stage_d = "pending";
  journal.title = run.d.copy.title;
  journal.drop_date = run.d.drop_date;
  journal.drop_time = run.d.drop_time;
  journal.exif_tags = run.d.exif_tags;
  journal.drop_id = run.d.drop_id;
  journal.meta = run.d.meta;
  journal.tech_specs_nodes = run.specs.nodes.is_array() ? run.specs.nodes : json::array();
  // A restart that finishes the drop hands the providers the print files this run hands them.
  const json registered = run.kept.data.value("registered_files", json::object());
  journal.registered_files = registered.is_object() ? registered : json::object();
  journal_put(journal);
}

// Step 7: the crash-recovery intent record, saved before stage D.
void save_intent_record(DropRun& run) {
  if (run.dry_run || !shopify_configured() || !gelato_configured()) return;
  const auto& title = run.d.copy.title;
  try {
    std::set<std::int64_t> existing;
    try {
      existing = exact_title_ids(title);
    } catch (const std::exception& e) {
      logger()->warn("Pre-D existing ID snapshot failed for {}: {}", py_repr(title), e.what());
    }
    run.record = enqueue_pending(new_record(run.d, 0, std::move(existing), {}, run.shop_url, run.specs.nodes));
    logger()->info("Crash-recovery intent record saved before Stage D for {}", py_repr(title));
  } catch (const std::exception& e) {
    logger()->warn("Could not save pre-D intent record for {}: {} - continuing", py_repr(title), e.what());
    run.record.reset();
  }
}

// Step 8: stage D, Gelato products.
void run_stage_d(DropRun& run) {
  // A template whose fetch failed in an earlier drop is asked for again in this one, once (the
  // pre-fetch and the create share the answer).
  providers::gelato::forget_failed_template_fetches();
  StageLogger gen(run.d.archived_name, "generation");
  if (gelato_configured() && (!run.sa.printful_url.empty() || run.dry_run)) {
    gen.info("creating Gelato products");
    logger()->info("Asset routing: Gelato receives the full-size print PNG (the master stays archived as it is)");
    run.sd = stage_create_gelato_products(run.d, run.sa.printful_url, run.dry_run ? nullptr : &run.journal);
    gen.complete(fmt::format("{} products queued, templates={}", run.sd.count, py_list(run.sd.created_templates)));
    if (run.record) {
      std::lock_guard lock(pending_queue_lock());
      run.record->expected = run.sd.count;
      run.record->created_templates = run.sd.created_templates;
      keep_pending_queue();
      logger()->info("Intent record updated after Stage D: expected={} for {}", run.sd.count,
                     py_repr(run.d.copy.title));
    }
  } else if (gelato_configured()) {
    gen.info("Gelato skipped - the print PNG has no public address");
    gen.complete("skipped");
  } else {
    gen.info("Gelato not configured - skipping Gelato product creation");
    gen.complete("skipped");
  }
  run.providers->set("gelato", gelato_outcome(run.sd));

  if (!run.dry_run)
    journal_update(run.journal.id, [&](JournalEntry& e) {
      e.stage_d = "done";
      e.last_tags = run.sd.last_tags;
    });
}

// Step 10: the providers' contributions to the expected count. The record holds the total
// before any provider thread can lower it.
void fix_expected_count(DropRun& run) {
  run.counts = provider_counts(run.settings);
  auto& counts = run.counts;
  const bool printful_has_file = !run.sa.printful_url.empty() || run.dry_run;
  const bool printify_has_file = !run.sa.printful_url.empty() || !run.sa.print_url.empty() || run.dry_run;
  if (counts.printful_configured && !printful_has_file) {
    logger()->warn("Printful: skipped - no public address for the print file of this drop");
    counts.printful_configured = false;
    counts.printful = 0;
  }
  if (counts.printify_configured && !printify_has_file) {
    logger()->warn("Printify: skipped - no public address for the print file of this drop");
    counts.printify_configured = false;
    counts.printify = 0;
  }
  run.expected = run.sd.count;
  if (counts.printful > 0) {
    run.expected += counts.printful;
    logger()->info("Pending sync: +{} Printful product(s) expected (total now {})", counts.printful, run.expected);
  }
  if (counts.printify > 0) {
    run.expected += counts.printify;
    logger()->info("Pending sync: +{} Printify product(s) expected (total now {})", counts.printify, run.expected);
  }
  if (run.dry_run || !shopify_configured()) return;
  const auto& title = run.d.copy.title;
  try {
    if (!run.record && (counts.printful > 0 || counts.printify > 0)) {
      std::set<std::int64_t> existing;
      try {
        existing = exact_title_ids(title);
      } catch (const std::exception& ex) {
        logger()->warn("Snapshot existing products failed for {}: {}", py_repr(title), ex.what());
      }
      run.record = enqueue_pending(new_record(run.d, run.expected, std::move(existing), run.sd.created_templates,
                                              run.shop_url, run.specs.nodes));
    }
    if (run.record) {
      std::lock_guard lock(pending_queue_lock());
      run.record->expected = run.expected;
      run.record->printful_expected = counts.printful;
      run.record->printify_expected = counts.printify;
      keep_pending_queue();
    }
  } catch (const std::exception& ex) {
    logger()->warn("Could not save the pending record before the provider threads for {}: {}", py_repr(title),
                   ex.what());
  }
}

// Steps 9 and 10: stage E, the provider threads.
void run_stage_e(DropRun& run) {
  StageLogger e(run.d.archived_name, "deployment");
  e.info("firing POD provider threads");
  run.settings = load_full_config();
  fix_expected_count(run);
  const auto& settings = run.settings;
  const auto& counts = run.counts;
  if (!run.dry_run) {
    const auto thread_suffix = run.d.archived_name.substr(0, 20);
    if (counts.printful_configured) {
      if (counts.printful == 0)
        logger()->warn(
            "Printful: 0 enabled templates with catalog_variant_ids - no products will be created. Configure templates "
            "in Settings \u2192 Printful.");
      fire_provider("printful", thread_suffix, settings, run.sa.archived_preview, run.d.meta,
                    provider_tags(run.sd.last_tags, "printful"), counts.printful, run.record, run.journal.id,
                    run.providers, false, kept_registered_file(run.kept, "printful"));
    } else if (!(has_text(settings, "PRINTFUL_TOKEN") && has_text(settings, "PRINTFUL_STORE_ID"))) {
      logger()->info("Printful: skipped - PRINTFUL_TOKEN or PRINTFUL_STORE_ID not configured");
      run.providers->set("printful", {"skipped", 0, "not configured"});
    } else {
      run.providers->set("printful", {"failed", 0, "no public address for the print file"});
    }
    if (counts.printify_configured) {
      std::error_code ec;
      auto image = fs::exists(run.sa.archived_master, ec) ? run.sa.archived_master : run.sa.archived_preview;
      logger()->info(
          "Asset routing: Printify receives master via B2 URL ({:.1f} MB) - Printify fetches directly, no size limit "
          "on "
          "this path",
          mib_of(image));
      if (counts.printify == 0)
        logger()->warn(
            "Printify: 0 enabled templates with variant_ids - no products will be created. Configure templates in "
            "Settings \u2192 Printify.");
      fire_provider("printify", thread_suffix, settings, image, run.d.meta, provider_tags(run.sd.last_tags, "printify"),
                    counts.printify, run.record, run.journal.id, run.providers, false,
                    kept_registered_file(run.kept, "printify"));
    } else if (!(has_text(settings, "PRINTIFY_API_KEY") && has_text(settings, "PRINTIFY_SHOP_ID"))) {
      logger()->info("Printify: skipped - PRINTIFY_API_KEY or PRINTIFY_SHOP_ID not configured");
      run.providers->set("printify", {"skipped", 0, "not configured"});
    } else {
      run.providers->set("printify", {"failed", 0, "no public address for the print file"});
    }
  }
  e.complete();
}

// The body of stage F: confirms the intent record or queues a new pending record.
void confirm_pending_record(DropRun& run) {
  const auto& title = run.d.copy.title;
  const auto& settings = run.settings;
  const auto& counts = run.counts;
  if (run.dry_run) {
    logger()->info("[DRY_RUN] Would create collection {}", py_repr(title));
    return;
  }
  if (!shopify_configured()) {
    if (record_queued(run.record)) remove_record(run.record);
    return;
  }
  if (run.expected <= 0) {
    if (!counts.printful_configured && !counts.printify_configured &&
        !(has_text(settings, "PRINTFUL_TOKEN") && has_text(settings, "PRINTFUL_STORE_ID")) &&
        !(has_text(settings, "PRINTIFY_API_KEY") && has_text(settings, "PRINTIFY_SHOP_ID"))) {
      if (record_queued(run.record)) {
        logger()->info("Stage F: no products expected and no other providers - discarding intent record for {}",
                       py_repr(title));
        remove_record(run.record);
      }
      return;
    }
    logger()->warn(
        "Stage F: Gelato produced 0 products for {} but Printful={} / Printify={} are active - keeping intent record "
        "for orphan-safe sync",
        py_repr(title), counts.printful_configured ? "True" : "False", counts.printify_configured ? "True" : "False");
  }
  std::lock_guard lock(pending_queue_lock());
  if (record_queued(run.record)) {
    // The expected count was set before the provider threads started and only they lower it.
    run.record->created_templates = run.sd.created_templates;
    run.record->b2_shopify_url = run.shop_url;
    run.record->tech_specs_nodes = run.specs.nodes;
    run.record->gelato_expected = static_cast<long long>(run.sd.created_templates.size());
    logger()->info("Stage F: confirmed intent record for {} ({} products)", py_repr(title), run.record->expected);
  } else {
    std::set<std::int64_t> existing;
    try {
      existing = exact_title_ids(title);
    } catch (const std::exception& ex) {
      logger()->warn("Snapshot existing products failed for {}: {}", py_repr(title), ex.what());
    }
    auto rec =
        new_record(run.d, run.expected, std::move(existing), run.sd.created_templates, run.shop_url, run.specs.nodes);
    rec.gelato_expected = static_cast<long long>(run.sd.created_templates.size());
    run.record = enqueue_pending(std::move(rec));
    logger()->info("Queued metafields + collection for {} ({} products)", py_repr(title), run.expected);
  }
  keep_pending_queue();
}

// Step 11: stage F, the pending Shopify sync record.
void run_stage_f(DropRun& run) {
  StageLogger f(run.d.archived_name, "deployment");
  f.info("confirming Shopify sync record");
  confirm_pending_record(run);
  f.complete();
}

// The providers have answered: the drop counts the products they made. With none, the drop
// failed: its record and archived files are taken back and it fails, so that the loop puts it
// back into incoming/ and tries it again later (failed_drops.json), or, when every provider
// refused it for a reason that does not pass or none had an enabled template, keeps it there
// for the artist's Retry. With some, it completes with a warning naming the providers that made
// none.
long long settle_products(DropRun& run) {
  const auto outcomes = run.providers->wait();
  if (run.dry_run) {
    // Nothing was made: the outcome names what each provider would have been asked for and
    // counts no product, so a dry run never reads as work done.
    ProviderOutcomes simulated;
    for (auto [key, o] : outcomes) {
      if (o.state == "created") o.state = "dry_run";
      o.count = 0;
      for (auto& [name, t] : o.templates)
        if (t.state == "created") t.state = "dry_run";
      simulated[key] = std::move(o);
    }
    try {
      keep_outcome(run.d.drop_id, run.d.stem, run.d.copy.title, "dry_run", simulated, false, 0);
    } catch (const std::exception& e) {
      logger()->warn("Could not record the outcome of {}: {}", run.d.archived_name, e.what());
    }
    return run.expected;
  }
  const auto tally = tally_outcomes(outcomes);
  const auto& stem = run.d.stem;
  // What the drop asked for: each Gelato template it tried, and the providers' templates.
  const long long asked = std::max<long long>(static_cast<long long>(run.sd.templates.size()), run.sd.count) +
                          run.counts.printful + run.counts.printify;
  // A drop that made nothing gives back what it took: its record, its archived files (which go
  // back to incoming/), its journal entry and its new title.
  auto take_back = [&] {
    if (record_queued(run.record)) remove_record(run.record);
    unarchive(run.journal);
    journal_remove(run.journal.id);
    if (run.title_new) forget_title_in_cache(text_of(run.meta, "title"));
  };
  if (tally.created == 0 && tally.missing.empty()) {
    // No provider was asked for anything (no enabled template anywhere): trying again by itself
    // cannot help, so the artwork waits for the artist's Retry once a template is enabled.
    logger()->warn("{} made no product - no print provider has an enabled template", run.d.archived_name);
    keep_outcome(run.d.drop_id, stem, run.d.copy.title, "failed", outcomes, false, asked);
    take_back();
    throw NoTemplateDrop(
        "No product was made - no print provider has an enabled template. Enable a template, then press Retry.");
  }
  const bool unsettled =
      std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.second.unsettled; });
  if (tally.created == 0 && unsettled) {
    // No product is known to exist, but a create's fate is unknown: it may exist at its vendor.
    // The drop is not run again from its files (it would make that product a second time): it
    // stays archived, and the providers concerned are tried again later, looking their products
    // up first. Until then the drop is shown as failed, waiting to see whether it was made.
    forget_kept_work(run.kept);
    keep_drop_outcome(run.d, outcomes,
                      provider_retry_drop(run.d, run.sa.archived_master.string(), run.sa.archived_preview.string(),
                                          run.sd.last_tags, run.specs.nodes),
                      asked);
    if (record_queued(run.record)) remove_record(run.record);
    journal_update(run.journal.id, [](JournalEntry& e) { e.drop_done = true; });
    throw DropFailure("No product is known to exist yet - " + join_lines(tally.missing));
  }
  if (tally.created == 0) {
    std::string names;
    bool can_pass = false;
    for (const auto& [key, o] : outcomes)
      if (o.state == "failed") {
        names += (names.empty() ? "" : ", ") + provider_label(key);
        // Storage that gave the master no public address may answer next time.
        can_pass = can_pass || o.can_pass || (key == "gelato" && !run.sd.attempted);
      }
    const std::string why = names + " failed: " + join_lines(tally.missing);
    // The print files registered at the vendors serve the next try of the drop as well.
    json registered = run.kept.data.value("registered_files", json::object());
    if (!registered.is_object()) registered = json::object();
    for (const auto& [key, o] : outcomes)
      if (!o.registered_file.is_null()) registered[key] = o.registered_file;
    if (!registered.empty()) save_kept_work(run.kept, "registered_files", registered);
    keep_outcome(run.d.drop_id, stem, run.d.copy.title, "failed", outcomes, false, asked);
    take_back();
    if (!can_pass) throw RefusedDrop("No product was made - " + why);
    throw DropFailure("No product was made - " + why);
  }
  forget_kept_work(run.kept);
  keep_drop_outcome(run.d, outcomes,
                    provider_retry_drop(run.d, run.sa.archived_master.string(), run.sa.archived_preview.string(),
                                        run.sd.last_tags, run.specs.nodes),
                    asked);
  settle_record(run.record, tally.created);
  return tally.created;
}

// Step 12: the drop is over; counters and the end line. A dry run's files are set aside.
void finish_drop(DropRun& run) {
  const long long created = settle_products(run);
  if (!run.dry_run) journal_update(run.journal.id, [](JournalEntry& e) { e.drop_done = true; });
  finish_drop_counters(created, seconds_since(run.started), run.d.archived_name);
  if (run.dry_run) {
    auto dir = set_aside({run.master, run.preview}, "dry_run");
    if (!dir.empty())
      logger()->info("[DRY_RUN] {} moved to {} - move it back to incoming/ to run it for real",
                     run.master.filename().string(), dir.string());
  }
}

void run_drop_stages(DropRun& run) {
  begin_drop(run);
  run_stage_a(run);
  run.analysis_log.emplace(run.d.archived_name, "analysis");
  try {
    run_stage_b(run);
    run_stage_c(run);
    hold_title_for_products(run);
  } catch (const std::exception& e) {
    let_title_go(run);
    fail_before_products(run, e);
    throw;
  }
  fix_drop_values(run);
  mark_products_may_exist(run);
  run.shop_url = shopify_address(run.meta);
  save_intent_record(run);
  run_stage_d(run);
  run_stage_e(run);
  run_stage_f(run);
  finish_drop(run);
}

}  // namespace
}  // namespace tovrane::worker::run

namespace tovrane::worker {

void process_image(const fs::path& master_in, const fs::path& preview_in, const std::string& drop_id) {
  using namespace run;  // the rooms of one drop
  DropScope scope(master_in.stem().string());
  DropRun run;
  run.d.drop_id = drop_id;
  fs::path partner;
  std::tie(run.master, run.preview) = drop_pair(master_in, preview_in, partner);
  try {
    run_drop_stages(run);
  } catch (...) {
    release_partner(partner, run.sa.archived_preview, run.journal.id);
    throw;
  }
  release_partner(partner, run.sa.archived_preview, run.journal.id);
}

}  // namespace tovrane::worker
