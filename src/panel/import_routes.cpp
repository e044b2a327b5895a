#include "panel/import_routes.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "web/app_log.h"
#include "web/connection_tests.h"
#include "panel/route_groups.h"
#include "panel/upload_routes.h"
#include "web/router.h"
#include "shared/clock.h"
#include "shared/disk_reserve.h"
#include "shared/held_folder.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace tovrane::panel {

using namespace tovrane::web;

using batch::SessionPtr;

namespace {

std::shared_ptr<spdlog::logger> importer_log() { return shared::get_logger("tovrane.catalog_importer"); }

constexpr const char* kSessionKey = "import_session_id";

// The id the call names (query or body), else the web session's; "" when none.
std::string wanted_id(Request& req, const std::string& given) {
  if (!given.empty()) return given;
  return req.session().get_string(kSessionKey);
}

// A session of this scope, or nothing (an id of another form names none).
SessionPtr find_session(const AccountScope& scope, const std::string& id) {
  if (!batch::is_import_session_id(id)) return nullptr;
  return batch::_get_session(id, import_roots(scope));
}

// Looks the session up for status, preview and confirm; answers the failure itself.
SessionPtr look_up(Request& req, Response& res, const std::string& given) {
  std::string id = wanted_id(req, given);
  if (id.empty()) {
    res.error("No active import session", 404);
    return nullptr;
  }
  auto sess = find_session(req.scope(), id);
  if (!sess) res.error("Session not found: " + id, 404);
  return sess;
}

std::string body_id(const json& body) {
  return body.contains("session_id") && body["session_id"].is_string() ? body["session_id"].get<std::string>() : "";
}

// The confirmed products: a view sharing the session's id, source and messages.
SessionPtr _make_sub_session(const SessionPtr& sess, const std::vector<size_t>& chosen) {
  auto view = std::make_shared<batch::ImportSession>();
  std::lock_guard lk(sess->mu);
  view->session_id = sess->session_id;
  view->source = sess->source;
  view->filename = sess->filename;
  view->started_at = sess->started_at;
  view->status = sess->status;
  view->errors = sess->errors;
  view->roots = sess->roots;
  for (size_t i : chosen) view->products.push_back(sess->products[i]);
  view->total = view->parsed = view->downloaded = static_cast<long long>(view->products.size());
  return view;
}

// One catalogue entry file to write: where, and its text.
struct CatalogEntry {
  fs::path file;
  std::string text;
};

// The catalogue entry files of the confirmed products, made before any is written.
std::vector<CatalogEntry> catalog_entries(const SessionPtr& sess, const std::vector<batch::ImportedProduct>& products) {
  std::vector<CatalogEntry> out;
  out.reserve(products.size());
  for (const auto& p : products) {
    ordered_json entry = {{"source", "catalog_import"},
                          {"session_id", sess->session_id},
                          {"import_source", sess->source},
                          {"import_filename", sess->filename},
                          {"product_id", p.id},
                          {"title", p.title},
                          {"description", p.description},
                          {"tags", p.tags},
                          {"price", p.price},
                          {"image_url", p.image_url},
                          {"image_local", p.image_local},
                          {"sku", p.sku},
                          {"category", p.category},
                          {"vendor", p.vendor},
                          {"materials", p.materials},
                          {"status", "draft"},
                          {"created_at", shared::epoch_now()}};
    out.push_back({sess->roots.incoming / ("catalog_" + p.id + ".json"),
                   entry.dump(2, ' ', false, ordered_json::error_handler_t::replace)});
  }
  return out;
}

// Writes the entries; the bytes of one that could not be written go back to the quota.
void _write_catalog_entries(const SessionPtr& sess, const std::vector<CatalogEntry>& entries,
                            const std::shared_ptr<shared::DiskReservation>& quota) {
  auto give_back = [&](const CatalogEntry& e) {
    if (quota) quota->give_back(static_cast<long long>(e.text.size()));
  };
  std::error_code ec;
  shared::make_folders(sess->roots.incoming, ec);
  if (ec) {
    importer_log()->error("Cannot write catalog entries: {}", ec.message());
    for (const auto& e : entries) give_back(e);
    return;
  }
  for (const auto& e : entries) {
    try {
      shared::write_text_atomic(e.file, e.text);
    } catch (const std::exception& ex) {
      importer_log()->warn("Could not write catalog entry {}: {}", e.file.string(), ex.what());
      give_back(e);
    }
  }
}

std::string megabytes(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// The refusal of a confirm whose hand-off files the account's upload storage has no room for.
std::string no_room_for_hand_off(long long needed, long long room, long long max_bytes) {
  return "Not enough upload storage for this import's hand-off files: " + megabytes(needed) + " needed, " +
         megabytes(room) + " left of this account's " + std::to_string(max_bytes / (1024 * 1024)) +
         " MB. Nothing was written. Confirm fewer products (product_ids), or make room first: delete rejected "
         "uploads, or remove earlier hand-off files from the queue (POST /api/queue/delete).";
}

// A streamed POST behind the cross-site check; a refused one leaves its body unread, so the
// connection closes after the answer.
Handler streamed_post(void (*handler)(Request&, Response&)) {
  return [handler](Request& req, Response& res) {
    bool ran = false;
    csrf_protect([&](Request& r, Response& s) {
      ran = true;
      handler(r, s);
    })(req, res);
    if (!ran) res.header("Connection", "close");
  };
}

// An archive the importer stopped because it unpacks past its limit.
bool refused_archive(const SessionPtr& sess) {
  std::lock_guard lk(sess->mu);
  return sess->status == "error" &&
         std::find(sess->errors.begin(), sess->errors.end(), "Archive too large when unpacked") != sess->errors.end();
}

// 507: the import would leave the data volume below its reserve; nothing of it was kept. A body
// not read to its end is left unread, and the connection closes after the answer.
void refuse_import_for_volume(Response& res, const std::string& why) {
  importer_log()->warn("Import refused: {}", why);
  res.header("Connection", "close");
  res.error(why, 507);
}

// Streams the upload's "file" part to <imports>/_tmp_<uuid>/<name> and runs the importer.
void api_import_upload(Request& req, Response& res, bool zip) {
  const auto roots = import_roots(req.scope());
  const std::string too_large = "File too large (max 200 MB)";
  auto length = req.header("Content-Length");
  if (!length.empty()) {
    try {
      if (std::stoll(length) > batch::MAX_IMPORT_FILE_SIZE + 1024 * 1024) {
        res.header("Connection", "close");
        res.error(too_large, 413);
        return;
      }
    } catch (const std::exception&) {
    }
  }
  // The account's import area is bounded: open sessions and bytes on disk. The new session
  // and every byte the import writes (the upload, the unpacked archive, the downloaded images)
  // are reserved under the area's one lock before they are written, so imports sent together
  // cannot pass the quota together.
  const auto reserved = batch::reserve_import_space(roots, batch::import_quota_from_env());
  if (!reserved.reservation) {
    drain_small_body(req);
    res.header("Connection", "close");
    res.error(reserved.full == "entries" ? "Too many open imports (" + std::to_string(reserved.usage.entries) +
                                               "). Confirm or discard one before starting another."
                                         : "Import storage is full. Discard an import before starting another.",
              413);
    return;
  }
  const auto& quota = reserved.reservation;
  // Nor may an import leave the data volume below its reserve: a declared length that would is
  // refused before the body is read, and every byte the import writes is taken from the volume too.
  quota->keep_volume_reserve(roots.imports);
  if (auto length = shared::parse_int(req.header("Content-Length"));
      length && !shared::VolumeClaim(roots.imports).fits(*length)) {
    quota->drop_entry();
    drain_small_body(req);
    refuse_import_for_volume(res, quota->volume_refusal("this import"));
    return;
  }
  const auto* reader = req.reader();
  if (!reader || !reader->is_multipart) {
    if (reader) reader->read([](const char*, std::size_t) { return true; });
    quota->drop_entry();
    res.error("No file field in request", 400);
    return;
  }
  fs::path tmp = roots.imports / ("_tmp_" + batch::new_uuid4());
  std::error_code ec;
  bool seen_file = false, over = false;
  std::string filename, save_error;
  fs::path saved;
  std::ofstream out;
  long long written = 0;
  bool in_file = false, over_quota = false;
  bool complete = reader->read_multipart(
      [&](const std::string& field, const std::string& fname, const std::string&) {
        if (out.is_open()) out.close();
        in_file = false;
        if (field != "file" || seen_file) return true;
        seen_file = true;
        filename = fname;
        std::string base =
            fname.substr(fname.find_last_of("/\\") == std::string::npos ? 0 : fname.find_last_of("/\\") + 1);
        std::string lower = shared::text::lower(base);
        std::string want = zip ? ".zip" : ".csv";
        if (base.empty() || base == "." || base == ".." || lower.size() < want.size() ||
            lower.compare(lower.size() - want.size(), want.size(), want) != 0)
          return true;  // refused below, after the body is read
        try {
          shared::make_folders(tmp);
          saved = tmp / base;
          out.open(saved, std::ios::binary);
          if (!out) save_error = "cannot write " + base;
          in_file = static_cast<bool>(out);
        } catch (const std::exception& e) {
          save_error = e.what();
        }
        return true;
      },
      [&](const char* data, std::size_t len) {
        if (!in_file) return true;
        if (written + static_cast<long long>(len) > batch::MAX_IMPORT_FILE_SIZE) {
          over = true;
          return false;
        }
        if (!quota->take(static_cast<long long>(len))) {
          over = over_quota = true;
          return false;
        }
        written += static_cast<long long>(len);
        out.write(data, static_cast<std::streamsize>(len));
        if (!out) {
          save_error = "write failed";
          in_file = false;
        }
        return true;
      });
  if (out.is_open()) out.close();
  // Removes the upload (its bytes go back to the quota).
  auto cleanup = [&]() {
    fs::remove_all(tmp, ec);
    quota->give_back(written);
    written = 0;
  };
  // A request that ends before an import ran: nothing of it stays, its session neither.
  auto give_up = [&]() {
    cleanup();
    quota->drop_entry();
  };
  if (over) {
    give_up();
    if (quota->short_of_volume()) return refuse_import_for_volume(res, quota->volume_refusal("this import"));
    res.header("Connection", "close");
    res.error(over_quota ? "File too large for the import storage left" : too_large, 413);
    return;
  }
  if (!complete) {
    give_up();
    res.error("Upload interrupted - nothing was saved. Try again.", 400);
    return;
  }
  if (!seen_file) {
    give_up();
    res.error("No file field in request", 400);
    return;
  }
  if (filename.empty()) {
    give_up();
    res.error("Empty filename", 400);
    return;
  }
  if (saved.empty()) {
    give_up();
    res.error(zip ? "File must be a .zip" : "File must be a .csv", 400);
    return;
  }
  if (!save_error.empty()) {
    give_up();
    res.error("Could not save upload: " + save_error, 500);
    return;
  }
  SessionPtr sess;
  try {
    // What the import unpacks or downloads is taken from the quota as it is written.
    if (zip) {
      sess = batch::import_from_zip(saved, roots, batch::MAX_ZIP_UNPACKED_SIZE, quota);
      if (refused_archive(sess)) {
        cleanup();
        batch::discard_import_session(sess);
        if (quota->short_of_volume()) return refuse_import_for_volume(res, quota->volume_refusal("this import"));
        res.error(
            "Archive too large when unpacked (it exceeds the import storage left or expands "
            "suspiciously); nothing was imported.",
            413);
        return;
      }
    } else {
      std::string platform = shared::text::lower(req.query("platform", "auto"));
      if (platform == "etsy")
        sess = batch::import_etsy_csv(saved, roots, batch::MAX_CSV_IMAGES_SIZE, quota);
      else if (platform == "shopify")
        sess = batch::import_shopify_csv(saved, roots, batch::MAX_CSV_IMAGES_SIZE, quota);
      else
        sess = batch::import_auto_csv(saved, roots, batch::MAX_CSV_IMAGES_SIZE, quota);
    }
  } catch (const batch::ImportRefused& e) {
    cleanup();
    importer_log()->warn("{}: {}", zip ? "ZIP import refused" : "CSV import refused", e.what());
    if (quota->short_of_volume()) return refuse_import_for_volume(res, quota->volume_refusal("this import"));
    res.error(e.what(), 413);
    return;
  } catch (const std::exception& e) {
    cleanup();
    importer_log()->error("{}: {}", zip ? "ZIP import failed" : "CSV import failed", e.what());
    res.error(e.what(), 500);
    return;
  }
  cleanup();
  req.session().set(kSessionKey, sess->session_id);
  auto d = sess->to_dict();
  ordered_json errs = ordered_json::array();
  for (size_t i = 0; i < d["errors"].size() && i < 20; ++i) errs.push_back(d["errors"][i]);
  res.json_ordered({{"ok", true},
                    {"session_id", sess->session_id},
                    {"total", d["total"]},
                    {"source", d["source"]},
                    {"errors", errs}});
}

void api_import_csv(Request& req, Response& res) { api_import_upload(req, res, false); }
void api_import_zip(Request& req, Response& res) { api_import_upload(req, res, true); }

// A product as the preview shows it: long texts cut, so a page of the preview stays small.
ordered_json preview_of(const batch::ImportedProduct& p) {
  auto d = p.to_dict();
  for (auto& [k, v] : d.items())
    if (v.is_string() && v.get_ref<const std::string&>().size() > batch::MAX_PREVIEW_FIELD_CHARS)
      v = shared::text::utf8_head(v.get<std::string>(), batch::MAX_PREVIEW_FIELD_CHARS) + "…";
  return d;
}

void api_import_status(Request& req, Response& res) {
  auto sess = look_up(req, res, req.query("session_id"));
  if (!sess) return;
  ordered_json out = {{"ok", true}};
  const ordered_json d = sess->to_dict();
  for (const auto& [k, v] : d.items()) out[k] = v;
  res.json_ordered(out);
}

void api_import_preview(Request& req, Response& res) {
  std::string id = wanted_id(req, req.query("session_id"));
  auto sess = look_up(req, res, req.query("session_id"));
  if (!sess) return;
  const auto paging = preview_paging(req.query("page", "1"), req.query("per_page", "50"));
  const long long page = paging.page, per_page = paging.per_page;
  ordered_json products = ordered_json::array();
  std::string status;
  long long total;
  {
    std::lock_guard lk(sess->mu);
    status = sess->status;
    total = sess->total;
    const auto [begin, end] = preview_window(paging, sess->products.size());
    for (size_t i = begin; i < end; ++i) products.push_back(preview_of(sess->products[i]));
  }
  // What the import left out or could not read (rows past the cap, prices, images), as the
  // status gives it: the preview never shows a part of the file as the whole of it.
  const ordered_json errors = sess->to_dict().at("errors");
  res.json_ordered({{"ok", true},
                    {"session_id", id},
                    {"status", status},
                    {"total", total},
                    {"page", page},
                    {"per_page", per_page},
                    {"products", products},
                    {"errors", errors}});
}

void api_import_confirm(Request& req, Response& res) {
  json body = req.json_object();
  auto sess = look_up(req, res, body_id(body));
  if (!sess) return;
  std::vector<size_t> chosen;
  {
    std::lock_guard lk(sess->mu);
    if (sess->status != "ready" && sess->status != "downloading") {
      res.error("Session is not ready to confirm (status: " + sess->status + ")", 409);
      return;
    }
    std::set<std::string> ids;
    if (body.contains("product_ids") && body["product_ids"].is_array())
      for (const auto& v : body["product_ids"])
        if (v.is_string()) ids.insert(v.get<std::string>());
    bool all = !(body.contains("product_ids") && body["product_ids"].is_array() && !body["product_ids"].empty());
    for (size_t i = 0; i < sess->products.size(); ++i)
      if (all || ids.count(sess->products[i].id)) chosen.push_back(i);
  }
  auto view = _make_sub_session(sess, chosen);
  // The hand-off files lie in the account's incoming folder and count toward its upload
  // storage: the bytes of all of them are reserved before the first is written, so a confirm
  // is written whole or not at all.
  const auto entries = catalog_entries(view, view->products);
  long long entry_bytes = 0;
  for (const auto& e : entries) entry_bytes += static_cast<long long>(e.text.size());
  const auto quota = reserve_upload_space(req.scope());
  // They must also leave the data volume its reserve, in every role.
  shared::VolumeClaim volume(view->roots.incoming);
  std::string refused;
  bool reserved = false, short_of_volume = false;
  auto reserve = [&](long long job_bytes) {
    reserved = true;
    const long long needed = job_bytes + entry_bytes;
    if (needed == 0) return true;
    if (!volume.take(needed)) {
      short_of_volume = true;
      refused = volume.refusal("this import's hand-off files");
      return false;
    }
    if (!quota.limited) return true;
    if (quota.reservation && quota.reservation->take(needed)) return true;
    volume.give_back(needed);
    refused = no_room_for_hand_off(needed, quota.reservation ? quota.reservation->room() : 0, quota.max_bytes);
    return false;
  };
  int queued = batch::queue_for_ai(view, reserve);
  // No job file was made (the incoming folder could not be used): the entries alone.
  if (queued >= 0 && !reserved && !reserve(0)) queued = -1;
  if (queued < 0) {
    importer_log()->warn("Import {} not confirmed: {}", sess->session_id, refused);
    return void(res.error(refused, short_of_volume ? 507 : 413));
  }
  {
    // The view holds copies: carry its marks back to the session's own products.
    std::lock_guard lk(sess->mu);
    for (size_t k = 0; k < chosen.size(); ++k)
      if (view->products[k].ai_queued) sess->products[chosen[k]].ai_queued = true;
  }
  _write_catalog_entries(sess, entries, quota.reservation);
  {
    std::lock_guard lk(sess->mu);
    sess->status = "confirmed";
  }
  batch::_put_session(sess);
  res.json_ordered({{"ok", true},
                    {"session_id", sess->session_id},
                    {"confirmed", static_cast<long long>(chosen.size())},
                    {"ai_queued", queued}});
}

void api_import_discard(Request& req, Response& res) {
  json body = req.json_object();
  std::string id = wanted_id(req, body_id(body));
  if (id.empty()) {
    res.error("No active import session", 404);
    return;
  }
  // Only a session of this account is discarded; any other id (another account's, one
  // already gone, one of another form) names nothing here and is answered as missing.
  bool found = false;
  if (batch::is_import_session_id(id)) {
    const auto roots = import_roots(req.scope());
    // Stop the download thread before the folder goes, so nothing brings it back.
    std::string error;
    if (auto sess = batch::_get_session(id, roots)) {
      found = true;
      batch::discard_import_session(sess, &error);
    } else {
      std::error_code ec;
      fs::path dir = roots.imports / id;
      if (fs::exists(dir, ec)) {
        found = true;
        fs::remove_all(dir, ec);
      }
      if (ec) error = ec.message();
    }
    if (!error.empty()) {
      res.error(error, 500);
      return;
    }
  }
  if (req.session().get_string(kSessionKey) == id) req.session().erase(kSessionKey);
  if (!found) {
    res.error("Session not found: " + id, 404);
    return;
  }
  res.json_ordered({{"ok", true}, {"session_id", id}});
}

}  // namespace

namespace {

// A whole decimal number with an optional sign, saturated to the 64-bit range; nothing for
// any other text.
std::optional<long long> saturating_integer(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

PreviewPaging preview_paging(const std::string& page, const std::string& per_page) {
  const auto p = saturating_integer(page), pp = saturating_integer(per_page);
  if (!p || !pp) return {};
  return {std::clamp(*p, 1LL, kMaxPreviewPage), std::clamp(*pp, 1LL, 200LL)};
}

std::pair<size_t, size_t> preview_window(const PreviewPaging& paging, size_t count) {
  const auto per_page = static_cast<size_t>(std::clamp(paging.per_page, 1LL, 200LL));
  const auto skipped_pages = static_cast<size_t>(std::max(paging.page, 1LL) - 1);
  // skipped_pages * per_page stays within count here, so it cannot overflow.
  if (skipped_pages > count / per_page) return {count, count};
  const size_t begin = skipped_pages * per_page;
  return {begin, begin + std::min(per_page, count - begin)};
}

batch::ImportRoots import_roots(const AccountScope& scope) {
  const auto dir = shared::get_app_dir();
  return {scope.scoped_dir(dir / "quorvintal_data" / "imports"), scope.incoming_dir()};
}

void register_import_routes(Router& router) {
  module_flags().catalog_importer = true;
  RouteOptions streamed;
  streamed.stream_body = true;
  auto catalog_importer_bp = router.group("/api/import");
  catalog_importer_bp.post("/csv", streamed_post(api_import_csv), streamed);
  catalog_importer_bp.post("/zip", streamed_post(api_import_zip), streamed);
  catalog_importer_bp.get("/status", api_import_status);
  catalog_importer_bp.get("/preview", api_import_preview);
  catalog_importer_bp.post("/confirm", csrf_protect(api_import_confirm));
  catalog_importer_bp.post("/discard", csrf_protect(api_import_discard));
}

}  // namespace tovrane::panel
