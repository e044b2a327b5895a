#include "worker/drop/run/vendor_stages.h"

#include <pthread.h>

#include <algorithm>
#include <list>
#include <optional>
#include <thread>

#include "providers/gelato.h"
#include "providers/printful.h"
#include "providers/printify.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/create_wait.h"
#include "worker/disk_wait.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/drop/drop_sources.h"
#include "worker/drop/image_utils.h"
#include "worker/drop/product_creation.h"
#include "worker/drop/run/drop_settling.h"
#include "worker/drop/run/local_stages.h"
#include "worker/worker_log.h"
#include "worker/worker_stats.h"

namespace tovrane::worker::run {
namespace {

// Whether a Gelato failure may pass if tried again: a refused create only for a 5xx or 429
// answer; a failure without a reply status (a template that could not be read, an odd reply)
// is taken to pass, as the other providers' lost connections and time-outs are.
bool gelato_failure_can_pass(const std::exception& e) {
  if (auto* g = dynamic_cast<const providers::gelato::GelatoError*>(&e))
    return g->status == 0 || g->status >= 500 || g->status == 429;
  if (dynamic_cast<const providers::ProviderHttpError*>(&e)) return providers::failure_can_pass(e);
  return true;
}

const std::map<std::string, std::string>& label_table() {
  static const std::map<std::string, std::string> t = {
      {"Framed Canvas", "Framed Canvas"},    {"Fine Art Poster", "Fine Art Poster"},
      {"Acrylic Print", "Acrylic Print"},    {"Premium Wood Frame", "Wooden Framed Poster"},
      {"wood", "Wooden Framed Poster"},      {"iPhone Tough Case", "iPhone Case"},
      {"Samsung Tough Case", "Samsung Case"}};
  return t;
}

// Whether the print file's public address answers, before Gelato is sent to fetch it.
struct PrintFileCheck {
  bool ok = false;
  std::string reason;     // why not, naming the address's host and its answer
  bool can_pass = false;  // a 5xx, a 429 or no answer: the storage may answer later
};

// HEAD of the print address: up to 6 tries, 5 s apart. The address comes from the account's
// storage settings (B2_ENDPOINT, R2_PUBLIC_BASE_URL, ...), so it goes through the outbound guard.
PrintFileCheck check_print_file(const std::string& url) {
  shared::http::Response r;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    shared::http::Options o;
    o.timeout = 10;
    o.max_retries = 0;
    o.guard = shared::http::account_guard(/*own_network=*/true);
    r = shared::http::request("HEAD", url, o);
    if (r.status == 200) {
      if (attempt > 1) logger()->info("B2 print URL reachable after {}s: {}", (attempt - 1) * 5, url);
      return {true, "", false};
    }
    // A name that does not resolve now may resolve later; any other refusal is for good.
    const bool refused = r.refused && r.error.find("does not resolve") == std::string::npos;
    if (refused) break;
    if (r.status)
      logger()->warn("B2 print URL returned {} (attempt {}/6) - waiting 5s before retry: {}", r.status, attempt, url);
    else
      logger()->error("B2 print URL check failed (attempt {}/6): {}", attempt, r.error);
    if (attempt < 6) shared::sleep_seconds(5);
  }
  const auto host = shared::http::url_host(url);
  PrintFileCheck c;
  if (r.refused && r.error.find("does not resolve") == std::string::npos) {
    c.reason =
        "the print file's public address is not one the worker may fetch - check the storage address "
        "settings, then press Retry";
    logger()->error("B2 image URL refused - skipping Gelato product creation for this drop: {}", r.error);
    return c;
  }
  if (r.status == 403 || r.status == 404) {
    c.reason = fmt::format(
        "the print file cannot be read at its public address on {} - check the bucket's permissions and the "
        "storage address settings, then press Retry",
        host);
    logger()->error(
        "B2 image URL not reachable after 30s ({} from {}) - skipping Gelato product creation for this drop. Check "
        "bucket permissions and B2_ENDPOINT config. URL: {}",
        r.status, host, url);
    return c;
  }
  // A storage service that is down, busy or slow may answer later: Gelato is tried again then.
  c.can_pass = r.status == 0 || r.status == 429 || r.status >= 500;
  c.reason = r.status ? fmt::format("the storage at {} did not hand out the print file", host)
                      : fmt::format("the storage at {} did not answer for the print file", host);
  if (c.can_pass) c.reason += " - it is tried again later by itself, or press Retry";
  logger()->error("B2 image URL not reachable after 30s - {} ({}) - no Gelato product for now{}. URL: {}", c.reason,
                  r.status ? fmt::format("answer {}", r.status) : r.error,
                  c.can_pass ? "; Gelato is tried again later" : "", url);
  return c;
}

// Records a Gelato template's progress in the drop's journal entry (and in its copy here).
void journal_gelato(JournalEntry* journal, const std::string& name, json state) {
  if (!journal) return;
  journal->gelato[name] = state;
  journal_update(journal->id, [&](JournalEntry& e) { e.gelato[name] = state; });
}

struct ThreadRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> threads;
  int running = 0;
};

ThreadRegistry& registry() {
  static ThreadRegistry* r = new ThreadRegistry();  // threads may outlive static teardown
  return *r;
}

// One provider's products for a drop. With `lookup_first` (a drop resumed after a stop) the
// products that already exist are found instead of made again.
ProviderOutcome run_provider_once(const std::string& provider, const json& settings, const fs::path& image,
                                  const json& meta, const std::vector<std::string>& tags, long long contribution,
                                  const PendingRecordPtr& record, bool lookup_first, json& registered,
                                  const KeepRegisteredFile& keep) {
  const bool printful = provider == "printful";
  const std::string label = printful ? "Printful" : "Printify";
  const auto title = text_of(meta, "title");
  std::vector<std::string> errors;
  bool can_pass = false, unsettled = false;
  providers::DropCreateOptions options;
  options.lookup_first = lookup_first;
  options.errors = &errors;
  options.can_pass = &can_pass;
  options.unsettled = &unsettled;
  options.registered_file = &registered;
  options.keep_registered_file = keep;
  ProviderOutcome out;
  try {
    auto made = printful ? providers::printful::create_products_for_drop(settings, image, meta, tags, options)
                         : providers::printify::create_products_for_drop(settings, image, meta, tags, options);
    // A product the provider did not publish never reaches the store: it is reported with the
    // vendor's reason and not counted (a retry finds it and publishes it).
    std::erase_if(made, [&](const json& p) {
      if (!p.is_object() || p.value("published", json(true)) != json(false)) return false;
      errors.push_back(fmt::format("{}: created at {} as {} but not published - {}", p.value("template_name", ""),
                                   label, json_text(p.value("product_id", json())),
                                   p.value("publish_error", std::string("not published"))));
      can_pass = can_pass || p.value("publish_can_pass", false);
      return true;
    });
    if (!made.empty()) {
      tally_products(printful ? &DropProductTally::printful : &DropProductTally::printify,
                     static_cast<long long>(made.size()));
      logger()->info("{}: created {} products for {}", label, made.size(), py_repr(title));
      stats_add("pod_results", static_cast<double>(made.size()));
      ProviderOutcome created{"created", static_cast<long long>(made.size()), join_lines(errors)};
      created.can_pass = can_pass;
      created.unsettled = unsettled;
      return created;
    }
    if (contribution <= 0) return {"skipped", 0, fmt::format("no enabled {} template with variants", label)};
    out = {"failed", 0, errors.empty() ? std::string("no product was created") : join_lines(errors), can_pass};
    out.unsettled = unsettled;
    if (!record) return out;
    auto now = lower_expected(record, contribution, printful);
    logger()->warn("{}: created 0 products for {} - reducing expected by {} (now {})", label, py_repr(title),
                   contribution, now);
  } catch (const std::exception& e) {
    logger()->error("{} drop failed for {}: {}", label, py_repr(title), e.what());
    out = {"failed", 0, providers::failure_text(e, label), providers::failure_can_pass(e)};
    out.unsettled = providers::fate_unknown(e);
    if (contribution > 0 && record) {
      auto now = lower_expected(record, contribution, printful);
      logger()->warn("{}: exception - reducing expected by {} (now {})", label, contribution, now);
    }
  }
  return out;
}

// What a provider's thread was sending when the run that started it stopped: the request its
// journal entry names ({"path", "sent_at", ...}; empty when it names none).
json sent_in_flight(const std::string& journal_id, const std::string& provider) {
  json sent = json::object();
  if (journal_id.empty()) return sent;
  with_journal([&](std::vector<JournalEntry>& entries) {
    for (const auto& e : entries)
      if (e.id == journal_id && e.sent.contains(provider) && e.sent[provider].is_object()) sent = e.sent[provider];
    return false;
  });
  return sent;
}

// Waits while a provider's create or registration that a stopped run sent may still land, until
// what it sent is at the provider or `until` (steady seconds) has passed. A look-up that cannot
// tell is taken as "not yet"; what is found is then taken up: products by the look-up-first create,
// an image Printify took by handing it to the provider as the drop's registered file.
void wait_for_provider_landing(const std::string& provider, const json& settings, const fs::path& image,
                               const json& meta, const std::string& drop, const json& sent, double until,
                               json& registered) {
  const auto title = text_of(meta, "title");
  const std::string path = sent.value("path", "");
  const bool printful = provider == "printful";
  const auto label = printful ? std::string("Printful") : std::string("Printify");
  try {
    if (printful && path.rfind("/files", 0) == 0) {
      logger()->warn(
          "Printful: the worker stopped while the print file of {} was being registered - Printful's file library "
          "cannot be searched for it, so the file is registered again",
          py_repr(title));
      return;
    }
    if (!printful && path.rfind("/uploads/", 0) == 0) {
      std::optional<json> found;
      wait_for_landing(label, "the image of '" + title + "'", drop, until, [&] {
        const auto at = sent.value("sent_at", json());
        found = providers::printify::find_drop_upload(settings, image, meta,
                                                      at.is_number() ? at.get<double>() : shared::epoch_now());
        return found.has_value();
      });
      if (found) {
        logger()->info("Printify: the image of {} arrived before the stop - using it ({})", py_repr(title),
                       json_text((*found)["id"]));
        registered = *found;
      }
      return;
    }
    wait_for_landing(label, "the products of '" + title + "'", drop, until, [&] {
      const auto existing = printful ? providers::printful::look_up_drop_products(settings, title)
                                     : providers::printify::look_up_drop_products(settings, title);
      return existing.all_settled && existing.unknown.empty();
    });
  } catch (const std::exception& e) {
    logger()->warn("{}: what the stopped run sent for {} could not be looked up at the end of the wait ({})", label,
                   py_repr(title), e.what());
  }
}

}  // namespace

// ---- stage D: Gelato products ----

StageDResult stage_create_gelato_products(const DropInfo& d, const std::string& print_url, JournalEntry* journal) {
  StageDResult r;
  const bool dry_run = load_time_settings().dry_run;
  logger()->info("Asset routing: Gelato receiving the print PNG via its public URL - {}", print_url);
  r.attempted = true;
  if (!dry_run) {
    auto check = check_print_file(print_url);
    if (!check.ok) {
      r.errors.push_back(check.reason);
      r.can_pass = check.can_pass;
      return r;
    }
  }
  auto tables = templates();
  std::optional<std::string> picture;  // the workbook's row picture, made once per drop
  // The product's catalogue workbook row. A product found after a stop (at Gelato, or in the
  // journal) gets its row unless the catalogue already holds one for it.
  auto log_row = [&](const std::string& id, const std::string& name, const std::vector<std::string>& tags,
                     bool unless_logged) {
    if (dry_run) return;
    if (unless_logged) {
      try {
        if (product_logged(product_log_path(), id)) return;
      } catch (const std::exception& e) {
        logger()->warn("Excel log failed: {}", e.what());
        return;
      }
    }
    if (!picture) {
      // The master's picture is made from its preview where it can be: the master is not decoded again.
      const bool thumb = d.meta.contains("thumbnail_path") && d.meta["thumbnail_path"].is_string();
      try {
        picture = thumb ? make_png_thumbnail_bytes(d.meta["thumbnail_path"].get<std::string>(), kThumbSize)
                        : make_row_picture_bytes(d.archived_master, d.archived_preview, kThumbSize);
      } catch (const std::exception& e) {
        logger()->warn("Excel log picture failed: {}", e.what());
        picture = std::string();
      }
    }
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
    json row = {{"date", d.drop_date},
                {"time", d.drop_time},
                {"source_filename", d.source_filename},
                {"archived_filename", d.archived_name},
                {"gelato_product_id", id},
                {"product_type", name},
                {"title", d.copy.title},
                {"geometry", text_of(d.meta, "geometry")},
                {"style", text_of(d.meta, "style")},
                {"color_modifier", text_of(d.meta, "color_modifier")},
                {"mood", text_of(d.meta, "mood")},
                {"title_word", text_of(d.meta, "title_word")},
                {"seo_title", d.copy.seo_title},
                {"seo_description", d.copy.seo_description},
                {"alt_text", d.copy.alt_text},
                {"tags", joined}};
    // The product exists: its row is kept, once there is room for it, before the next is made.
    try {
      write_or_wait("the product's row in the catalogue workbook",
                    [&] { append_product_row(product_log_path(), row, *picture); });
    } catch (const std::exception& e) {
      logger()->warn("Excel log failed: {}", e.what());
    }
  };
  const auto& list = tables->templates;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [name, tpl] = list[i];
    auto body = build_body_html(d.copy.description, &tpl, "Gelato");
    auto tags = build_tags(d.meta, name, tpl.type, d.source_filename, "gelato", std::nullopt, d.drop_id);
    for (const auto& t : d.exif_tags)
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    r.last_tags = tags;
    std::string label = tpl.shopify_title;
    if (label.empty()) {
      auto it = label_table().find(name);
      label = it != label_table().end() ? it->second : name;
    }
    const auto product_title = d.copy.title + " | " + label;
    if (journal && journal->gelato.contains(name)) {
      const json done = journal->gelato[name];
      if (done.contains("id")) {
        // Made before the stop; its row may not have been written before it.
        log_row(json_text(done["id"]), name, tags, true);
        r.created_templates.push_back(name);
        r.templates[name] = {"created", "", false};
        ++r.count;
        tally_products(&DropProductTally::gelato, 1);
        continue;
      }
      if (done.contains("failed")) {  // it failed before the stop: its failure stays the drop's
        const auto why = text_of(done, "failed");
        const bool passing = done.value("can_pass", true);
        r.errors.push_back(name + ": " + why);
        r.templates[name] = {"failed", why, passing, done.value("unsettled", false)};
        r.can_pass = r.can_pass || passing;
        continue;
      }
      if (!done.contains("sending")) continue;  // not asked for this time
      // The stop came while this create may have been under way: Gelato's product list tells
      // whether it arrived. Until the request's own time limit (and a margin) has passed since it
      // went out, Gelato may still be making it: the list is looked at again meanwhile. A product
      // found is the drop's like any other; one that is not there by then is made now; one that
      // cannot be looked up is never sent again.
      std::optional<std::string> found;
      try {
        wait_for_landing("Gelato", "the product '" + product_title + "'", d.drop_id, landing_deadline(done), [&] {
          found = providers::gelato::find_product_id(load_time_settings().gelato_api_key,
                                                     trim(env_value("GELATO_STORE_ID")), product_title,
                                                     drop_tag(d.drop_id));
          return found.has_value();
        });
      } catch (const std::exception& e) {
        logger()->error(
            "{} -> {}: the worker stopped while this Gelato product was being created and Gelato's product list "
            "cannot be read now ({}) - it is not created again; check Gelato for '{}'",
            d.archived_name, name, e.what(), product_title);
        const std::string why = "whether Gelato made it is unknown, as its product list could not be read (" +
                                providers::failure_text(e, "Gelato") + ") - check your Gelato products for '" +
                                product_title + "' before you press Retry";
        r.errors.push_back(name + ": " + why);
        r.templates[name] = {"failed", why, false};
        continue;
      }
      if (found) {
        journal_gelato(journal, name, {{"id", *found}});
        log_row(*found, name, tags, true);
        r.created_templates.push_back(name);
        r.templates[name] = {"created", "", false};
        ++r.count;
        tally_products(&DropProductTally::gelato, 1);
        logger()->info("{} -> {} product {} (found at Gelato after the restart)", d.archived_name, name, *found);
        continue;
      }
      logger()->info("{} -> {}: not found at Gelato while its create could still land - creating it now",
                     d.archived_name, name);
    }
    if (journal && !dry_run) {
      // Fetch the template first (the create reuses it), so that the mark below is written just
      // before the create request itself: a stop before the mark means nothing was sent.
      try {
        (void)get_template_variants(tpl.gelato_id);
      } catch (const std::exception&) {
        // The create below fetches it again and reports the error.
      }
      json state = {{"sending", true}, {"title", product_title}};
      state.update(sent_now(providers::request_timeout()));
      journal_gelato(journal, name, std::move(state));
    }
    try {
      // Each attempt of the create is marked with when it went out and its time limit.
      std::optional<providers::SendWatch> watch;
      if (journal && !dry_run)
        watch.emplace([&](const std::string&, const std::string&, double limit) {
          json state = {{"sending", true}, {"title", product_title}};
          state.update(sent_now(limit));
          journal_gelato(journal, name, std::move(state));
        });
      auto id = create_product(product_title, print_url, body, tags, d.copy.seo_title, d.copy.seo_description,
                               d.copy.alt_text, name, tpl.gelato_id, tpl.type);
      watch.reset();
      if (!dry_run) journal_gelato(journal, name, {{"id", id}});
      r.created_templates.push_back(name);
      r.templates[name] = {"created", "", false};
      ++r.count;
      tally_products(&DropProductTally::gelato, 1);
      if (!dry_run) {
        stats_add("products_created");
        log_row(id, name, tags, false);
      }
      logger()->info("{} -> {} product {}", d.archived_name, name, id);
    } catch (const std::exception& e) {
      // The journal keeps the failure as the artist reads it: a restart shows it again as it is.
      const auto why = providers::failure_text(e, "Gelato");
      const bool unsettled = providers::fate_unknown(e);
      if (!dry_run && journal && !journal->gelato[name].contains("id")) {
        json failed = {{"failed", why}, {"can_pass", gelato_failure_can_pass(e)}};
        if (unsettled) failed["unsettled"] = true;
        journal_gelato(journal, name, std::move(failed));
      }
      logger()->error("{} creation failed for {}: {}", name, d.archived_name, e.what());
      r.errors.push_back(name + ": " + why);
      r.templates[name] = {"failed", why, gelato_failure_can_pass(e), unsettled};
      r.can_pass = r.can_pass || gelato_failure_can_pass(e);
    }
    if (i + 1 < list.size()) shared::sleep_seconds(1);
  }
  return r;
}

ProviderOutcome gelato_outcome(const StageDResult& sd) {
  if (!gelato_configured()) return {"skipped", 0, "not configured"};
  // Storage that gave no public address is a failure that can pass: the drop is tried again.
  if (!sd.attempted) return {"failed", 0, "no storage backend gives the print file a public address"};
  if (sd.count == 0 && sd.errors.empty()) return {"skipped", 0, "no enabled Gelato template"};
  ProviderOutcome o = sd.count > 0 ? ProviderOutcome{"created", sd.count, join_lines(sd.errors)}
                                   : ProviderOutcome{"failed", 0, join_lines(sd.errors), sd.can_pass};
  o.templates = sd.templates;
  for (const auto& [name, t] : sd.templates) o.unsettled = o.unsettled || (t.state == "failed" && t.unsettled);
  return o;
}

// ---- stage E: provider threads ----

void start_provider_thread(const std::string& name, std::function<void()> body) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.running;
  r.threads.emplace_back([name, body = std::move(body), stem = current_drop_stem()] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    DropScope scope(stem);
    try {
      body();
    } catch (...) {
    }
    auto& reg = registry();
    std::lock_guard l(reg.mu);
    --reg.running;
    reg.cv.notify_all();
  });
}

std::vector<std::string> provider_tags(const std::vector<std::string>& last_tags, const std::string& provider) {
  std::set<std::string> template_names;
  for (const auto& [name, tpl] : templates()->templates) template_names.insert(lower(name));
  std::vector<std::string> tags;
  for (const auto& t : last_tags)
    if (t.rfind("pod:", 0) != 0 && t.rfind("provider:", 0) != 0 && t.rfind("format:", 0) != 0 &&
        !template_names.count(t))
      tags.push_back(t);
  tags.push_back("pod:" + provider);
  tags.push_back("provider:" + provider);
  return tags;
}

ProviderOutcome run_provider(const std::string& provider, const json& settings, const fs::path& image, const json& meta,
                             const std::vector<std::string>& tags, long long contribution,
                             const PendingRecordPtr& record, bool lookup_first, json registered,
                             const KeepRegisteredFile& keep) {
  ProviderOutcome out =
      run_provider_once(provider, settings, image, meta, tags, contribution, record, lookup_first, registered, keep);
  out.registered_file = registered;
  return out;
}

void fire_provider(const std::string& provider, const std::string& thread_suffix, const json& settings,
                   const fs::path& image, const json& meta, const std::vector<std::string>& tags,
                   long long contribution, const PendingRecordPtr& record, const std::string& journal_id,
                   const DropProvidersPtr& drop, bool lookup_first, json registered, double landing_until) {
  if (!journal_id.empty())
    journal_update(journal_id, [&](JournalEntry& e) {
      e.providers[provider] = "started";
      e.asked[provider] = contribution;
    });
  if (drop) drop->started();
  start_provider_thread(provider + "_" + thread_suffix, [provider, settings, image, meta, tags, contribution, record,
                                                         journal_id, drop, lookup_first, registered, landing_until] {
    // A print file the vendor registered is in the drop's journal entry before its products are
    // asked for: a restart after a kill hands it to the provider again instead of registering the
    // file anew. The entry belongs to these very files, and the file is reused only for the same
    // address.
    KeepRegisteredFile keep;
    if (!journal_id.empty())
      keep = [provider, journal_id](const json& file) {
        try {
          journal_update(journal_id, [&](JournalEntry& e) { e.registered_files[provider] = file; });
        } catch (const std::exception& e) {
          logger()->warn("Could not keep the print file {} registered at {}: {}", file.dump(), provider, e.what());
        }
      };
    // A request an earlier run sent before it stopped may still land: until it can no longer,
    // the vendor is looked at, and the creates below make only what has not appeared.
    json files = registered;
    if (lookup_first && landing_until > shared::steady_seconds()) {
      std::string drop_id = journal_id;
      if (record) {
        std::lock_guard lock(pending_queue_lock());
        if (!record->drop_id.empty()) drop_id = record->drop_id;
      }
      wait_for_provider_landing(provider, settings, image, meta, drop_id, sent_in_flight(journal_id, provider),
                                landing_until, files);
      if (files != registered && keep) keep(files);
    }
    // Each request that may make something at the vendor is marked with what it is and when it
    // went out.
    std::optional<providers::SendWatch> watch;
    if (!journal_id.empty())
      watch.emplace([provider, journal_id](const std::string&, const std::string& path, double limit) {
        json sent = sent_now(limit);
        sent["path"] = path;
        journal_update(journal_id, [&](JournalEntry& e) { e.sent[provider] = sent; });
      });
    ProviderOutcome outcome;
    try {
      outcome = run_provider(provider, settings, image, meta, tags, contribution, record, lookup_first, files, keep);
    } catch (const std::exception& e) {
      logger()->error("{} drop failed: {}", provider_label(provider), e.what());
      outcome = {"failed", 0, providers::failure_text(e, provider_label(provider))};
    }
    // Settled: the journal keeps what it made (or why not), so that a restart neither makes it
    // again nor reports it as unknown.
    if (!journal_id.empty())
      journal_update(journal_id, [&](JournalEntry& e) {
        e.providers[provider] = "finished";
        e.outcomes[provider] = outcome.to_json();
        if (outcome.can_pass) e.outcomes[provider]["can_pass"] = true;
        if (!outcome.registered_file.is_null()) e.outcomes[provider]["registered_file"] = outcome.registered_file;
      });
    if (drop) drop->finished(provider, outcome);
    if (!journal_id.empty()) release_partner_after_provider(journal_id);
  });
}

}  // namespace tovrane::worker::run

namespace tovrane::worker {

bool wait_for_provider_threads(std::optional<double> max_seconds) {
  using namespace run;  // the rooms of one drop
  auto& r = registry();
  std::unique_lock lock(r.mu);
  auto done = [&] { return r.running == 0; };
  bool finished = true;
  if (max_seconds)
    finished = r.cv.wait_for(lock, std::chrono::duration<double>(*max_seconds), done);
  else
    r.cv.wait(lock, done);
  if (finished) {
    for (auto& t : r.threads)
      if (t.joinable()) t.join();
    r.threads.clear();
  }
  return finished;
}

}  // namespace tovrane::worker
