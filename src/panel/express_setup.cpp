/*
 * Serves the express setup page and the requests behind it: saving a provider key, saving the
 * Shopify credentials and dropping a first image. The two saves write into the account's settings
 * through update_config, and a quick drop later reads those settings to decide whether it may run.
 * A drop streams its image into a hidden temporary file, fills in blank settings, makes sure
 * provider templates exist, renames the image into the incoming folder, then starts the worker or
 * refreshes its template snapshot. That order matters because the rename is what makes the image
 * visible to the worker. Refusals travel back as JSON with "ok" false and an error text.
 */
#include "panel/express_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <optional>

#include "web/app_log.h"
#include "panel/connection_routes.h"
#include "web/ops_text.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "web/ui_assets.h"
#include "panel/worker_control.h"
#include "providers/template_routes.h"
#include "providers/template_stores.h"
#include "shared/db.h"
#include "shared/held_folder.h"
#include "panel/upload_routes.h"

namespace tovrane::panel::express_setup {

using namespace tovrane::web;

namespace fs = std::filesystem;
using nlohmann::json;
using providers::TemplateKind;

namespace {

// "ok" is written last, so it wins over a value of that name in extra.
json express_ok(json extra = json::object()) {
  extra["ok"] = true;
  return extra;
}
json express_fail(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// A body that is not an object and an absent key both give "", so callers need only one test for
// empty. Surrounding blanks are trimmed off before that test.
std::string express_field(const json& body, const char* key) {
  return body.is_object() && body.contains(key) ? ops::trim(ops::value_text(body[key])) : "";
}

// Maps the lower-case provider name to the setting that holds its key. provider_key_setting and
// has_provider both walk this table, so a new row is at once accepted for saving and counted as
// connected; its templates still need their own branch in prepare_provider_templates.
const std::vector<std::pair<std::string, std::string>>& express_provider_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {{"gelato", "GELATO_API_KEY"},
                                                                         {"printful", "PRINTFUL_TOKEN"},
                                                                         {"printify", "PRINTIFY_API_KEY"},
                                                                         {"prodigi", "PRODIGI_API_KEY"}};
  return table;
}

// The first id of a store picker's list ("" when the look-up failed or found none).
std::string express_first_id(const json& picked, const char* list, bool api_stores_only) {
  if (!picked.value("ok", false) || !picked.contains(list) || !picked[list].is_array()) return "";
  for (const auto& entry : picked[list]) {
    if (!entry.is_object()) continue;
    // An entry without an "is_api" flag counts as not being an API store and is passed over here.
    if (api_stores_only && !entry.value("is_api", false)) continue;
    auto id = ops::value_text(entry.value("id", json()));
    if (!id.empty()) return id;
  }
  return "";
}

// ---- starter templates ----

struct ExpressDefault {
  const char* type;
  const char* name;
  long long product_id;            // Printful catalogue product / Printify blueprint
  std::vector<std::string> match;  // words a variant's name should carry (any case)
};

// The match words must be in lower case: express_pick_variant lowers the variant's text but not
// the words, so "iPhone 15" would find nothing.
const std::vector<ExpressDefault>& express_printful_defaults() {
  static const std::vector<ExpressDefault> list = {{"poster", "Enhanced Matte Poster", 1, {"18", "24"}},
                                                   {"canvas", "Canvas Print", 2, {"16", "20"}},
                                                   {"phone_case", "Tough Phone Case", 394, {"iphone 15"}}};
  return list;
}

// The ids belong to Printify's own numbering and cannot be exchanged with the Printful list: the
// poster is 520 here and 1 there.
const std::vector<ExpressDefault>& express_printify_defaults() {
  static const std::vector<ExpressDefault> list = {{"poster", "Enhanced Matte Poster", 520, {"18", "24"}},
                                                   {"canvas", "Canvas", 66, {"16", "20"}},
                                                   {"phone_case", "Tough Phone Case", 575, {"iphone 15"}}};
  return list;
}

// The id of the variant whose text carries every word, else of the first variant; nullopt
// for an empty list.
std::optional<json> express_pick_variant(const json& variants, const std::vector<std::string>& words,
                                         const std::vector<const char*>& text_fields) {
  if (!variants.is_array() || variants.empty()) return std::nullopt;
  std::optional<json> first;
  for (const auto& v : variants) {
    // Entries without a usable id are skipped before the fallback is chosen, so a list made up
    // only of such entries also ends in nullopt.
    if (!v.is_object() || !v.contains("id") || v["id"].is_null()) continue;
    if (!first) first = v["id"];
    std::string text;
    // The fields are joined with a space between them, so the end of one and the start of the next
    // cannot form a false match, while the words may be spread over several fields.
    for (const char* f : text_fields) text += " " + ops::lower(ops::value_text(v.value(f, json())));
    // Words are found as substrings in any order and the first hit wins: {"18", "24"} accepts a
    // size of "18x24" and equally "24x18".
    if (std::all_of(words.begin(), words.end(),
                    [&](const std::string& w) { return text.find(w) != std::string::npos; }))
      return v["id"];
  }
  return first;
}

// `enabled` by truth value, default true.
bool express_enabled(const json& t) {
  // Follows truthiness rather than strict booleans: 0, "" and null switch a template off, while
  // any non-empty text, even "false", and any array or object leave it on.
  auto it = t.find("enabled");
  if (it == t.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->is_null();
}

// A template counts only when it is enabled and carries the ids its provider needs, so a
// half-filled entry does not stop the starter templates from being added. Anything but an array
// holds no active template.
bool express_has_active(TemplateKind kind, const json& list) {
  if (!list.is_array()) return false;
  for (const auto& t : list) {
    if (!t.is_object()) continue;
    if (!express_enabled(t)) continue;
    auto non_empty_list = [&](const char* key) { return t.contains(key) && t[key].is_array() && !t[key].empty(); };
    switch (kind) {
      case TemplateKind::kGelato:
        if (!ops::trim(ops::value_text(t.value("gelato_id", json()))).empty()) return true;
        break;
      case TemplateKind::kPrintful:
        if (non_empty_list("catalog_variant_ids")) return true;
        break;
      case TemplateKind::kPrintify:
        // The blueprint id is compared as text, so a stored number and a stored text are judged
        // alike; "0" and blank both mean that no blueprint was chosen.
        if (non_empty_list("variant_ids") && ops::value_text(t.value("blueprint_id", json())) != "0" &&
            !ops::value_text(t.value("blueprint_id", json())).empty())
          return true;
        break;
    }
  }
  return false;
}

// Makes one look-up per starter product. A failed one is logged and left out, so the result can be
// shorter than the list of defaults or empty, which express_ensure_templates takes as failure.
json express_printful_entries(const json& cfg) {
  json out = json::array();
  for (const auto& d : express_printful_defaults()) {
    auto reply = providers::api_printful_variants(cfg, d.product_id);
    if (reply.status != 200 || !reply.body.value("ok", false)) {
      logger()->warn("Express setup: Printful product {} look-up failed: {}", d.product_id,
                     reply.body.value("error", std::string("no reply")));
      continue;
    }
    auto id = express_pick_variant(reply.body.value("variants", json::array()), d.match, {"name", "size"});
    if (!id) continue;
    // Each entry gets exactly one variant, wrapped in an array because express_has_active looks
    // for a non-empty catalog_variant_ids list.
    out.push_back({{"name", d.name},
                   {"catalog_product_id", d.product_id},
                   {"catalog_variant_ids", json::array({*id})},
                   {"placement", "default"},
                   {"enabled", true}});
  }
  return out;
}

// Takes the settings by value because it removes a key from them; the caller's copy keeps its shop
// id.
json express_printify_entries(json cfg) {
  // The look-up without a shop id does not scan the shop's products for costs.
  cfg.erase("PRINTIFY_SHOP_ID");
  json out = json::array();
  for (const auto& d : express_printify_defaults()) {
    // Printify needs two steps: this call gives the print providers of the blueprint, and the
    // second one, made with the first provider's id, gives the variants and placeholders. The
    // chosen variant is therefore stored together with that same provider.
    auto providers_reply = providers::api_printify_lookup(cfg, {{"blueprint_id", d.product_id}});
    auto list = providers_reply.body.value("providers", json::array());
    if (providers_reply.status != 200 || !list.is_array() || list.empty() || !list[0].is_object()) {
      logger()->warn("Express setup: Printify blueprint {} has no print provider: {}", d.product_id,
                     providers_reply.body.value("error", std::string("empty list")));
      continue;
    }
    json provider_id = list[0].value("id", json());
    auto reply =
        providers::api_printify_lookup(cfg, {{"blueprint_id", d.product_id}, {"print_provider_id", provider_id}});
    if (reply.status != 200 || !reply.body.value("ok", false)) continue;
    auto id = express_pick_variant(reply.body.value("variants", json::array()), d.match, {"title"});
    if (!id) continue;
    // The first placeholder's position becomes the print area; "front" stands in when there is no
    // placeholder, or when its position is missing or blank.
    std::string area = "front";
    auto placeholders = reply.body.value("placeholders", json::array());
    if (placeholders.is_array() && !placeholders.empty() && placeholders[0].is_object())
      area = ops::value_text(placeholders[0].value("position", json("front")));
    out.push_back({{"name", d.name},
                   {"blueprint_id", d.product_id},
                   {"print_provider_id", provider_id},
                   {"variant_ids", json::array({*id})},
                   {"print_area", area.empty() ? "front" : area},
                   {"enabled", true}});
  }
  return out;
}

// Adds the starter templates to a list without an active one. True when the provider has an
// active template afterwards.
bool express_ensure_templates(const AccountScope& scope, const json& cfg, TemplateKind kind,
                              const std::function<json(const json&)>& build) {
  auto stored = providers::try_read_template_list(kind, scope);
  // A list that could not be read is not the same as an empty one. Going on would save the
  // starters alone over templates that may still be stored.
  if (!stored) return false;
  // This makes repeated drops harmless: once an active template exists, nothing is looked up or
  // added again.
  if (express_has_active(kind, *stored)) return true;
  json entries = build(cfg);
  if (entries.empty()) return false;
  // The save takes the whole list, so the starters are appended to a copy of the stored one.
  // Disabled or incomplete templates already there are kept in front of them.
  json list = stored->is_array() ? *stored : json::array();
  for (auto& e : entries) list.push_back(std::move(e));
  // Whatever is not Printful is saved as Printify, so this function must be called with these two
  // kinds only.
  auto saved = kind == TemplateKind::kPrintful ? providers::api_save_printful_templates(list, scope)
                                               : providers::api_save_printify_templates(list, scope);
  if (saved.status != 200) {
    logger()->warn("Express setup: starter templates not saved: {}", saved.body.value("error", std::string()));
    return false;
  }
  // The elements were moved out of entries, but the array keeps its length, so size() still gives
  // the number added.
  logger()->info("Express setup: added {} starter {} template(s)", entries.size(), providers::template_key(kind));
  // The save's own count decides: a list that was stored but has no active template is still
  // reported as not ready.
  return saved.body.value("active", 0) > 0;
}

// ---- the page ----

std::string express_render(const json& context) {
  // The template text is loaded on the first call and then kept. If loading throws, the static
  // stays uninitialised and the next call tries again.
  static const std::string source = [] {
    auto text = ui_asset("templates/express.mustache");
    if (!text) throw std::runtime_error("express setup template templates/express.mustache is missing");
    return std::string(*text);
  }();
  kainjow::mustache::mustache tmpl(source);
  kainjow::mustache::data data{kainjow::mustache::data::type::object};
  for (auto it = context.begin(); it != context.end(); ++it) {
    // Booleans must stay booleans for the template's sections to work: as text, "false" would be a
    // non-empty value and would show the section.
    if (it->is_boolean())
      data.set(it.key(), kainjow::mustache::data(it->get<bool>()));
    else
      data.set(it.key(), kainjow::mustache::data(ops::value_text(*it)));
  }
  auto html = tmpl.render(data);
  if (!tmpl.is_valid()) throw std::runtime_error("express setup template: " + tmpl.error_message());
  return html;
}

// ---- quick drop ----

// The upload's final name: the last component of the browser's name. nullopt for names
// that cannot be a file of the folder.
std::optional<std::string> express_upload_name(const std::string& raw) {
  // Both separators are cut, since a browser may send a path of either style: "C:\art\sun.png" and
  // "art/sun.png" both become "sun.png", while "art/" leaves nothing and is refused.
  auto cut = raw.find_last_of("/\\");
  std::string name = cut == std::string::npos ? raw : raw.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The unsigned parameter matters: bytes from 0x80 up, as in UTF-8 names, would otherwise be
  // negative where char is signed and be rejected as control characters.
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  // The limit is in bytes, not characters, so a name in a multi-byte script reaches it sooner.
  if (name.size() > 255) return std::nullopt;
  return name;
}

// Expects the extension in lower case and with its dot, as the caller gets it from
// lower_extension.
bool express_allowed_extension(const std::string& ext) {
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff";
}

// The streamed image of a quick drop, kept under a hidden temporary name in the incoming
// folder (the worker's pairing ignores it) until it is renamed into place.
struct ExpressUpload {
  // Non-empty means that this object owns a file on disk, which discard() must remove. It is
  // cleared once the rename has succeeded.
  fs::path temp;
  std::ofstream out;
  // Bytes accepted so far, used both for the size cap and as the amount handed back to the quota
  // reservation.
  std::uintmax_t written = 0;
  bool seen_file_part = false, in_file_part = false, too_large = false, write_failed = false, over_quota = false;
  std::string filename;
  panel::UploadQuota quota;  // the account's upload storage (hosted role)

  // Every early return of express_quick_drop relies on this to remove a partial file.
  ~ExpressUpload() { discard(); }
  // Can be called repeatedly: clearing temp makes a second call do nothing, so the reserved bytes
  // are given back once. The stream is closed first because some platforms refuse to delete an
  // open file.
  void discard() {
    if (out.is_open()) out.close();
    if (!temp.empty()) {
      std::error_code ec;
      fs::remove(temp, ec);
      temp.clear();
      if (quota.reservation) quota.reservation->give_back(static_cast<long long>(written));
    }
  }
};

// Reads the whole upload before reporting most errors, then works through the checks in a fixed
// order. Until the rename, a failure leaves no image behind; after it, problems with the worker
// are reported in the reply but the drop still counts as saved.
void express_quick_drop(Request& req, Response& res) {
  const auto& scope = req.scope();
  json cfg;
  try {
    cfg = req.config();
  } catch (const std::exception& e) {
    logger()->warn("Express setup: settings could not be read: {}", e.what());
    res.json(express_fail("Could not read your settings right now. Try again in a moment."));
    return;
  }
  // Both connection checks come before the body is read, so a large upload is not received only to
  // be refused.
  if (!has_shopify(cfg)) return void(res.json(express_fail("Shopify is not connected. Complete step 1 first.")));
  if (!has_provider(cfg)) return void(res.json(express_fail("No POD provider connected. Complete step 2 first.")));

  const fs::path incoming = scope.incoming_dir();
  std::error_code ec;
  // The error code is not examined here: if the folder is missing, opening the temporary file
  // fails and write_failed carries the problem.
  shared::make_folders(incoming, ec);
  const std::uintmax_t cap = panel::upload_cap_bytes(req);
  ExpressUpload up;
  up.quota = panel::reserve_upload_space(scope);
  // A limited account that got no reservation is turned away at once. The file name is not known
  // yet, so the message is built with an empty one.
  if (up.quota.limited && !up.quota.reservation)
    return void(res.json(express_fail(panel::upload_quota_error("", up.quota.max_bytes))));
  std::optional<std::string> refusal;
  const auto* reader = req.reader();
  bool complete = true;
  if (reader && reader->is_multipart) {
    // Both callbacks return true even after a refusal. The rest of the body is read and dropped,
    // and the reason waits in refusal or in a flag of up until reading has ended.
    complete = reader->read_multipart(
        [&](const std::string& field, const std::string& filename, const std::string&) {
          // Reset at the start of each part, so the bytes of other fields or of a second file are
          // never appended to the image.
          up.in_file_part = false;
          if (field != "file" || up.seen_file_part || refusal) return true;
          up.seen_file_part = true;
          up.filename = filename;
          if (filename.empty()) {
            refusal = "Empty filename.";
            return true;
          }
          auto name = express_upload_name(filename);
          if (!name) {
            refusal = "Invalid file name.";
            return true;
          }
          auto ext = panel::lower_extension(*name);
          if (!express_allowed_extension(ext)) {
            refusal = "Unsupported file type: " + ext + ". Use TIF, PNG, or JPG.";
            return true;
          }
          up.filename = *name;
          // The random part keeps simultaneous drops apart. Using the incoming folder itself lets
          // the later rename happen within one folder instead of needing a copy.
          up.temp = incoming / (".express-" + token_hex(8) + ".part");
          up.out.open(up.temp, std::ios::binary | std::ios::trunc);
          if (!up.out) {
            up.write_failed = true;
            return true;
          }
          up.in_file_part = true;
          return true;
        },
        [&](const char* data, std::size_t len) {
          if (!up.in_file_part || up.too_large || up.write_failed || up.over_quota) return true;
          // Tested before writing, so the file never grows past the cap. With a cap of 100 and 90
          // bytes written, a chunk of 20 gives 110 and is refused, while one of 10 lands exactly
          // on the cap and passes.
          if (up.written + len > cap) {
            up.too_large = true;
            up.discard();
            return true;
          }
          // Space is taken chunk by chunk before it is used. A refused chunk is not yet part of
          // written, so discard() returns just what earlier chunks took.
          if (up.quota.reservation && !up.quota.reservation->take(static_cast<long long>(len))) {
            up.over_quota = true;
            up.discard();
            return true;
          }
          up.written += len;
          up.out.write(data, static_cast<std::streamsize>(len));
          if (!up.out) up.write_failed = true;
          return true;
        });
  } else if (reader) {
    // A body that is not multipart is drained without being kept; seen_file_part stays false and
    // the reply is "No file uploaded."
    complete = reader->read([](const char*, std::size_t) { return true; });
  }
  if (!complete) {
    up.discard();
    return void(res.json(express_fail("Upload interrupted - nothing was saved. Try again.")));
  }
  if (refusal) return void(res.json(express_fail(*refusal)));
  if (!up.seen_file_part) return void(res.json(express_fail("No file uploaded.")));
  if (up.too_large)
    return void(res.json(express_fail(fmt::format("File too large (max {} MB).", cap / (1024 * 1024)))));
  if (up.over_quota) return void(res.json(express_fail(panel::upload_quota_error(up.filename, up.quota.max_bytes))));
  // Closing flushes the last buffered bytes, and a full disk may show only then, so fail() is
  // tested after the close.
  if (up.out.is_open()) up.out.close();
  if (up.write_failed || up.out.fail()) {
    up.discard();
    return void(res.json(express_fail("Could not save the file. Check the free disk space and try again.")));
  }

  // The settings and templates the worker needs come first, so a running worker never
  // picks the image up without them.
  bool defaults_saved = true;
  try {
    // cfg is replaced by the settings as saved, so the template step sees the defaults. If saving
    // throws, the drop goes on with the settings read at the start and reports defaults_applied as
    // false.
    cfg = update_config(scope, [](json& c) {
      if (!c.is_object()) c = json::object();
      apply_smart_defaults(c);
    });
    req.invalidate_config();
  } catch (const std::exception& e) {
    logger()->warn("Express setup: smart defaults not saved: {}", e.what());
    defaults_saved = false;
  }
  json readiness = prepare_provider_templates(scope, cfg);

  // Until now the image had only its hidden name; this step hands it to the worker. A file already
  // there under the same name is replaced.
  fs::rename(up.temp, incoming / up.filename, ec);
  if (ec) {
    logger()->warn("Express setup: could not move the upload into place: {}", ec.message());
    up.discard();
    return void(res.json(express_fail("Could not save the file. Check the free disk space and try again.")));
  }
  // Gives up ownership: without this the destructor would hand the reserved bytes back although
  // the image now takes up that space.
  up.temp.clear();
  logger()->info("Express setup: saved {} to the incoming folder", up.filename);
  if (scope.has_account()) {
    try {
      // Bookkeeping only: a database error is logged and does not undo a drop that is already
      // saved.
      shared::db::mark_first_drop(scope.key);
    } catch (const std::exception& e) {
      logger()->debug("mark_first_drop failed: {}", e.what());
    }
  }

  bool worker_started = true;
  std::string worker_waiting;  // every worker place is taken: the drop waits its turn
  json missing = readiness.value("missing", json::array());
  // A stopped worker is started; a running one gets its template snapshot synchronised instead,
  // because templates may have been added a moment ago.
  if (!worker_is_running(scope)) {
    auto started = start_worker(scope, false);
    worker_started = started.value("ok", false);
    if (started.value("queued", false)) worker_waiting = started.value("message", std::string());
    if (!worker_started) {
      std::string why = started.value("error", std::string());
      missing.push_back(why.empty() ? "The worker did not start." : "The worker did not start: " + why);
    }
  } else {
    _sync_worker_template_snapshot(scope);
  }
  // Stricter than "ok": the image may be saved while the worker did not start or no provider has
  // usable templates. The reply then has ok true and ready false, with the reasons in missing.
  const bool ready = worker_started && !readiness.value("providers", json::array()).empty();
  json reply = {{"ok", true},
                {"filename", up.filename},
                {"worker_started", worker_started},
                {"defaults_applied", defaults_saved},
                {"product_types", DEFAULT_PRODUCT_TYPES()},
                {"ready", ready},
                {"providers", readiness.value("providers", json::array())},
                {"missing", missing}};
  if (!worker_waiting.empty()) reply["worker_waiting"] = worker_waiting;
  res.json(reply);
}

}  // namespace

const std::vector<std::string>& DEFAULT_PRODUCT_TYPES() {
  static const std::vector<std::string> types = {"poster", "canvas", "phone_case"};
  return types;
}

// The match is exact, so callers pass the name in lower case. An unknown provider gives "", which
// express_save_provider turns into its error.
std::string provider_key_setting(const std::string& provider) {
  for (const auto& [name, key] : express_provider_table())
    if (name == provider) return key;
  return "";
}

bool has_shopify(const json& cfg) {
  return !cfg_text(cfg, "SHOPIFY_STORE").empty() && !cfg_text(cfg, "SHOPIFY_ACCESS_TOKEN").empty();
}

// One stored key is enough, whichever provider it belongs to. This says nothing about templates or
// a store id, which prepare_provider_templates judges later.
bool has_provider(const json& cfg) {
  for (const auto& [name, key] : express_provider_table())
    if (!cfg_text(cfg, key).empty()) return true;
  return false;
}

// Fills in what is blank and leaves chosen values alone, so a second run changes nothing and
// returns false.
bool apply_smart_defaults(json& cfg) {
  bool changed = false;
  if (cfg_text(cfg, "COPY_MODE_TITLE").empty()) {
    // Titles, descriptions and tags start in "ai" mode only when an Anthropic key is stored;
    // otherwise all three start as "auto".
    const char* mode = cfg_text(cfg, "ANTHROPIC_API_KEY").empty() ? "auto" : "ai";
    for (const char* key : {"COPY_MODE_TITLE", "COPY_MODE_DESCRIPTION", "COPY_MODE_TAGS"}) cfg[key] = mode;
    changed = true;
  }
  if (cfg_text(cfg, "PRICING_MODE").empty()) {
    cfg["PRICING_MODE"] = "auto";
    changed = true;
  }
  auto social = cfg.find("social");
  // Absent, null, {} and "" all count as unset. An object with content, such as {"enabled":
  // false}, is a choice already made and is kept.
  if (social == cfg.end() || social->is_null() || (social->is_object() && social->empty()) ||
      (social->is_string() && social->get<std::string>().empty())) {
    cfg["social"] = {{"enabled", false}, {"platforms", json::object()}};
    changed = true;
  }
  return changed;
}

json express_save_provider(const AccountScope& scope, const json& body) {
  const std::string provider = ops::lower(express_field(body, "provider"));
  const std::string key = express_field(body, "api_key");
  if (provider.empty() || key.empty()) return express_fail("Provider and API key are required.");
  const std::string setting = provider_key_setting(provider);
  if (setting.empty()) return express_fail("Unknown provider: " + provider);

  // The look-ups use the new key only; failures leave the extra key unset.
  std::string extra_key, extra_value;
  if (provider == "gelato") {
    extra_key = "GELATO_STORE_ID";
    extra_value = express_first_id(gelato_store_picker({{"api_key", key}}, json::object()), "stores", false);
  } else if (provider == "printify") {
    extra_key = "PRINTIFY_SHOP_ID";
    extra_value = express_first_id(printify_shop_picker({{"token", key}}, json::object()), "shops", false);
  } else if (provider == "printful") {
    // The worker orders through an API store of the account.
    extra_key = "PRINTFUL_STORE_ID";
    // Passing true skips other stores: from ids 5 (is_api false) and 9 (is_api true) the result is
    // "9".
    extra_value = express_first_id(printful_store_picker({{"token", key}}, json::object()), "stores", true);
  }
  try {
    // The store look-ups are finished by now, so the update itself only assigns values and does
    // not wait on a provider.
    update_config(scope, [&](json& cfg) {
      if (!cfg.is_object()) cfg = json::object();
      cfg[setting] = key;
      if (!extra_key.empty() && !extra_value.empty()) cfg[extra_key] = extra_value;
    });
  } catch (const std::exception& e) {
    logger()->warn("Express setup: provider key not saved: {}", e.what());
    return express_fail("Could not save your settings right now. Try again in a moment.");
  }
  // Logs the name of the setting that was found, never the key itself.
  logger()->info("Express setup: {} connected{}", provider, extra_value.empty() ? "" : " (" + extra_key + " found)");
  return express_ok({{"provider", provider}});
}

json express_save_shopify(const AccountScope& scope, const json& body) {
  const std::string store_in = express_field(body, "store");
  const std::string token = express_field(body, "token");
  if (store_in.empty() || token.empty()) return express_fail("Store URL and access token are required.");
  // The token is only ever sent to a Shopify shop host.
  const std::string store = normalize_shop_domain(store_in);
  if (!is_valid_shop_host(store))
    return express_fail(std::string("Enter your store as your-store.") + kShopDomainSuffix + ".");
  try {
    update_config(scope, [&](json& cfg) {
      if (!cfg.is_object()) cfg = json::object();
      cfg["SHOPIFY_STORE"] = store;
      cfg["SHOPIFY_ACCESS_TOKEN"] = token;
    });
  } catch (const std::exception& e) {
    logger()->warn("Express setup: Shopify credentials not saved: {}", e.what());
    return express_fail("Could not save your settings right now. Try again in a moment.");
  }
  return express_ok();
}

// Returns two lists and may also save starter templates on the way. A provider without a key
// appears in neither list; one with a key appears in exactly one, with missing holding a sentence
// meant for the user.
json prepare_provider_templates(const AccountScope& scope, const json& cfg) {
  json ready = json::array(), missing = json::array();
  if (!cfg_text(cfg, "GELATO_API_KEY").empty()) {
    auto list = providers::try_read_template_list(TemplateKind::kGelato, scope);
    // A missing store id is reported before templates are considered. Gelato has no starter
    // products here, so its template ids must come from the user.
    if (cfg_text(cfg, "GELATO_STORE_ID").empty())
      missing.push_back("Gelato store: no store was found for your Gelato API key.");
    else if (!list || !express_has_active(TemplateKind::kGelato, *list))
      missing.push_back("Gelato product templates: add your Gelato template IDs in full settings.");
    else
      ready.push_back("gelato");
  }
  if (!cfg_text(cfg, "PRINTFUL_TOKEN").empty()) {
    if (cfg_text(cfg, "PRINTFUL_STORE_ID").empty())
      missing.push_back("Printful store: create an API store in your Printful dashboard, then save the token again.");
    else if (express_ensure_templates(scope, cfg, TemplateKind::kPrintful, express_printful_entries))
      ready.push_back("printful");
    else
      missing.push_back("Printful product templates: the starter products could not be looked up.");
  }
  if (!cfg_text(cfg, "PRINTIFY_API_KEY").empty()) {
    // Without a shop id the template step is skipped, so no look-ups are made and nothing is saved
    // for Printify.
    if (cfg_text(cfg, "PRINTIFY_SHOP_ID").empty())
      missing.push_back("Printify shop: no shop was found for your Printify API token.");
    else if (express_ensure_templates(scope, cfg, TemplateKind::kPrintify, express_printify_entries))
      ready.push_back("printify");
    else
      missing.push_back("Printify product templates: the starter products could not be looked up.");
  }
  if (!cfg_text(cfg, "PRODIGI_API_KEY").empty())
    missing.push_back("Prodigi: products are not created automatically yet; connect Printful or Printify.");
  return {{"providers", ready}, {"missing", missing}};
}

std::string render_express_page(const json& cfg, const std::string& nonce, const std::string& csrf) {
  std::string bridge = cfg_text(cfg, "OAUTH_BRIDGE_URL");
  while (!bridge.empty() && bridge.back() == '/') bridge.pop_back();
  // The page is told only whether the accounts are connected; the access token and provider keys
  // are not put into the context.
  return express_render({{"csrf_token", csrf},
                         {"nonce", nonce},
                         {"has_shopify", has_shopify(cfg)},
                         {"has_provider", has_provider(cfg)},
                         {"bridge_url", bridge},
                         {"shopify_store", cfg_text(cfg, "SHOPIFY_STORE")},
                         {"shop_suffix", kShopDomainSuffix}});
}

void register_express_routes(Router& router) {
  router.get("/express", [](Request&, Response& res) { res.redirect("/express/", 301); });
  router.get("/express/", [](Request& req, Response& res) {
    json cfg;
    try {
      cfg = req.config();
    } catch (const std::exception& e) {
      logger()->warn("Express setup page: settings could not be read: {}", e.what());
      // With empty settings the page still opens and shows both steps as not connected.
      cfg = json::object();
    }
    res.html(render_express_page(cfg, req.nonce(), csrf_token(req)));
    // The page carries a nonce and a CSRF token of this request, so a stored copy must not be
    // served later.
    res.header("Cache-Control", "no-store");
  });
  router.post("/express/save-provider", csrf_protect([](Request& req, Response& res) {
                res.json(express_save_provider(req.scope(), req.json_object()));
                // Runs after the reply is built, whether or not the save succeeded, so this
                // request does not keep the settings from before the change.
                req.invalidate_config();
              }));
  router.post("/express/save-shopify", csrf_protect([](Request& req, Response& res) {
                res.json(express_save_shopify(req.scope(), req.json_object()));
                req.invalidate_config();
              }));
  RouteOptions streamed;
  // Lets the handler receive the image in chunks, which the size and quota checks in
  // express_quick_drop depend on.
  streamed.stream_body = true;
  router.post(
      "/express/quick-drop",
      [](Request& req, Response& res) {
        // The CSRF wrapper is called inside the lambda so that the header below is also set when
        // the wrapper itself turns the request away.
        csrf_protect(express_quick_drop)(req, res);
        // A refused drop may leave its body unread: the connection is not reused.
        res.header("Connection", "close");
      },
      streamed);
}

}  // namespace tovrane::panel::express_setup
