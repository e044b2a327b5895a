#include "worker/drop/run/drop_internal.h"

#include <algorithm>
#include <mutex>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/rejected_uploads.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"
#include "worker/drop/catalog_workbook.h"
#include "worker/shopify/shopify_client.h"
#include "worker/worker_log.h"

namespace tovrane::worker::run {
namespace {

// Products the drops of this process made, by provider (see drop_product_tally).
std::mutex g_tally_mu;
DropProductTally g_tally;

}  // namespace

void tally_products(long long DropProductTally::*field, long long n) {
  if (n <= 0) return;
  std::lock_guard lock(g_tally_mu);
  g_tally.*field += n;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double mib_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(n) / 1048576.0;
}

bool is_tiff_ext(const fs::path& p) {
  auto e = lower(p.extension().string());
  return e == ".tif" || e == ".tiff";
}

// ---- the stage logger ----

StageLogger::StageLogger(std::string artwork, const std::string& stage)
    : artwork_(std::move(artwork)), started_(Clock::now()) {
  stage_ = stage;
  std::transform(stage_.begin(), stage_.end(), stage_.begin(), ::toupper);
}
void StageLogger::info(const std::string& msg) const { logger()->info("{}", line(msg)); }
void StageLogger::warn(const std::string& msg) const { logger()->warn("{}", line(msg)); }
void StageLogger::error(const std::string& msg) const { logger()->error("{}", line(msg)); }
void StageLogger::complete(const std::string& extra) const {
  auto msg = fmt::format("complete in {:.2f}s", seconds_since(started_));
  if (!extra.empty()) msg += " " + extra;
  info(msg);
}
std::string StageLogger::line(const std::string& msg) const { return "[" + stage_ + "] " + artwork_ + " - " + msg; }

// ---- file moves ----

// Renames, or copies and removes across file systems. Throws on failure.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::none);
  fs::remove(from);
}

// A free name in dir for a file name: the name itself, else <stem>__<timestamp><ext>, else
// <stem>__<timestamp>_001<ext>, ...
fs::path free_name(const fs::path& dir, const std::string& name) {
  fs::path target = dir / name;
  std::error_code ec;
  if (!fs::exists(target, ec)) return target;
  fs::path n(name);
  const auto stem = n.stem().string(), ext = n.extension().string();
  const auto ts = shared::local_time_format("%Y%m%d_%H%M%S");
  target = dir / (stem + "__" + ts + ext);
  for (int counter = 1; fs::exists(target, ec); ++counter)
    target = dir / fmt::format("{}__{}_{:03d}{}", stem, ts, counter, ext);
  return target;
}

// Moves a drop's files out of the processing folder into a folder of the archive root, so
// that neither a later tick nor a restart picks them up again. Files elsewhere (catalogue and
// batch runs) stay where they are. Returns the folder used, or empty when nothing moved.
fs::path set_aside(const std::vector<fs::path>& files, const std::string& folder) {
  const auto& f = folders();
  fs::path dir = f.archive / folder;
  bool moved = false;
  for (const auto& file : files) {
    std::error_code ec;
    if (file.empty() || !fs::exists(file, ec)) continue;
    if (fs::weakly_canonical(file.parent_path(), ec) != fs::weakly_canonical(f.processing, ec)) continue;
    try {
      shared::make_folders(dir);
      const auto target = free_name(dir, file.filename().string());
      move_file(file, target);
      // Its time says when it was set aside: what the rejected folder keeps is counted from it.
      fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
      moved = true;
    } catch (const std::exception& e) {
      logger()->warn("Could not move {} to {}: {}", file.filename().string(), dir.string(), e.what());
    }
  }
  // In the hosted role rejected artwork counts against the account's upload storage: it is
  // kept for a bounded time and size, the oldest going first. On the desktop these may be the
  // artist's only copies, moved there by hand: they stay.
  if (moved && folder == shared::kRejectedFolder && shared::http::hosted_role()) {
    if (auto freed = shared::prune_rejected(dir, shared::epoch_now()); freed > 0)
      logger()->info("Removed {} bytes of older rejected artwork from {}", freed, dir.string());
  }
  return moved ? dir : fs::path();
}

// ---- the drop's values ----

// UTF-8 aware cut to at most n code points.
std::string cut(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string text_of(const json& meta, const char* key) {
  return meta.contains(key) && !meta[key].is_null() ? json_text(meta[key]) : "";
}

// Every language model failed for the drop: its products went out with the fallback copy.
bool fallback_copy_of(const json& meta) {
  return meta.is_object() && meta.value("_fallback_copy", json(false)) == json(true);
}

std::vector<std::string> strings_of(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

DropCopy derive_copy(const json& meta) {
  DropCopy c;
  c.title = meta.contains("title") ? text_of(meta, "title") : "Untitled";
  c.description = text_of(meta, "description");
  auto seo_title = text_of(meta, "seo_title");
  c.seo_title = cut(seo_title.empty() ? c.title : seo_title, 70);
  auto seo_desc = text_of(meta, "seo_description");
  if (seo_desc.empty()) seo_desc = c.description;
  c.seo_description = cut(trim(seo_desc), 320);
  c.alt_text = meta.contains("alt_text") ? text_of(meta, "alt_text") : c.title;
  return c;
}

// Active entries of a provider template file: enabled (default true) and a non-empty list.
long long count_active_templates(const std::string& file, const char* ids_key) {
  auto path = resolve_tpl_file(file);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  auto list = json::parse(*text);
  if (!list.is_array()) throw std::runtime_error(path.filename().string() + " is not a list");
  long long n = 0;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    if (!json_truthy(e.contains("enabled") ? e["enabled"] : json(true))) continue;
    if (e.contains(ids_key) && json_truthy(e[ids_key])) ++n;
  }
  return n;
}

bool has_text(const json& cfg, const char* key) { return cfg.contains(key) && !trim(json_text(cfg[key])).empty(); }

ProviderCounts provider_counts(const json& cfg) {
  ProviderCounts p;
  p.printful_configured = has_text(cfg, "PRINTFUL_TOKEN") && has_text(cfg, "PRINTFUL_STORE_ID");
  p.printify_configured = has_text(cfg, "PRINTIFY_API_KEY") && has_text(cfg, "PRINTIFY_SHOP_ID");
  if (p.printful_configured) {
    try {
      p.printful = count_active_templates("printful_templates.json", "catalog_variant_ids");
    } catch (const std::exception& e) {
      logger()->debug("Could not count Printful templates: {}", e.what());
    }
  }
  if (p.printify_configured) {
    try {
      p.printify = count_active_templates("printify_templates.json", "variant_ids");
    } catch (const std::exception& e) {
      logger()->debug("Could not count Printify templates: {}", e.what());
    }
  }
  return p;
}

std::set<std::int64_t> exact_title_ids(const std::string& title) {
  std::set<std::int64_t> ids;
  for (const auto& [id, p] : shopify_products_with_exact_title(title)) ids.insert(id);
  return ids;
}

// The file Gelato prints from: the full-size print PNG (the master's pixels in a format Gelato
// takes; the master itself may be a TIFF, which Gelato does not).
std::string gelato_file_url(const json& meta) { return text_of(meta, "b2_printful_png_url"); }

bool gelato_configured() {
  return !load_time_settings().gelato_api_key.empty() && !trim(env_value("GELATO_STORE_ID")).empty();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  if (!p.empty()) fs::remove(p, ec);
}

std::string join_lines(const std::vector<std::string>& lines, const char* sep) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : sep) + l.substr(0, l.find('\n'));
  return out;
}
}  // namespace tovrane::worker::run

namespace tovrane::worker {

std::string slugify(const std::string& text) {
  auto t = trim(text);
  std::string out;
  for (unsigned char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if (out.empty() || out.back() != '-')
      out += '-';
  }
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  return out.substr(0, 255);
}

fs::path worker_state_dir() {
  const auto& f = folders();
  auto incoming = f.incoming.lexically_normal();
  if (incoming.filename().empty()) incoming = incoming.parent_path();
  auto users = incoming.parent_path();
  if (users.filename() == "users" && users.parent_path() == (f.base / "incoming").lexically_normal() &&
      !incoming.filename().empty() && incoming.filename().string()[0] != '.')
    return f.base / "users" / incoming.filename();
  return f.base;
}

fs::path product_log_path() { return worker_state_dir() / kProductLogName; }

DropProductTally drop_product_tally() {
  using namespace run;  // the rooms of one drop
  std::lock_guard lock(g_tally_mu);
  return g_tally;
}

}  // namespace tovrane::worker
