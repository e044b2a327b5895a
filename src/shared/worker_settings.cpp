/*
 * Holds the worker's settings and product template tables for the whole process. The process
 * environment, overlaid with values from a snapshot folder's env.json, forms an immutable map that
 * readers share; folders and load-time settings are read once from the process environment alone.
 * Template tables are built from the JSON files and that map, then published whole.
 * hot_reload_user_snapshot is the per-tick entry: it refreshes the map and rereads changed
 * snapshot files. Locks nest from g_init_mu or g_snapshot_mu inwards to g_env_mu and g_tables_mu,
 * and none of them is recursive.
 */
#include "shared/worker_settings.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "shared/text_util.h"

namespace tovrane::worker {
namespace {

// The worker's logger, "tovrane_worker" (as worker/worker_log.h names it).
std::shared_ptr<spdlog::logger> logger() { return shared::get_logger("tovrane_worker"); }

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The names the control panel's WorkerEnv carries, group by group.
const std::vector<std::string> kWorkerEnvNames = {
    // Shopify and the model
    "SHOPIFY_STORE",
    "SHOPIFY_ACCESS_TOKEN",
    "SHOPIFY_API_VERSION",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_ENABLED",
    // Copy modes
    "TITLE_MODE",
    "TITLE_TEMPLATE",
    "DESCRIPTION_MODE",
    "DESCRIPTION_TEMPLATE",
    "SEO_TITLE_MODE",
    "SEO_TITLE_TEMPLATE",
    "SEO_DESCRIPTION_MODE",
    "SEO_DESCRIPTION_TEMPLATE",
    "ALT_TEXT_MODE",
    "ALT_TEXT_TEMPLATE",
    "SEO_TITLE_SUFFIX",
    // Worker and storage
    "POLL_INTERVAL",
    "INCOMING_SETTLE_SECONDS",
    "STORAGE_BACKEND",
    "B2_KEY_ID",
    "B2_APP_KEY",
    "B2_BUCKET_NAME",
    "B2_BUCKET_ID",
    "B2_ENDPOINT",
    "R2_ACCOUNT_ID",
    "R2_ACCESS_KEY_ID",
    "R2_SECRET_ACCESS_KEY",
    "R2_BUCKET_NAME",
    "R2_PUBLIC_BASE_URL",
    "DROPBOX_APP_KEY",
    "DROPBOX_APP_SECRET",
    "DROPBOX_REFRESH_TOKEN",
    "GDRIVE_CLIENT_ID",
    "GDRIVE_CLIENT_SECRET",
    "GDRIVE_REFRESH_TOKEN",
    // Print providers
    "GELATO_API_KEY",
    "GELATO_STORE_ID",
    "GELATO_ENABLED",
    "PRINTFUL_TOKEN",
    "PRINTFUL_STORE_ID",
    "PRINTFUL_ENABLED",
    "PRINTIFY_API_KEY",
    "PRINTIFY_SHOP_ID",
    "PRINTIFY_ENABLED",
    "PRODIGI_API_KEY",
    "PRODIGI_SANDBOX",
    "PRODIGI_ENABLED",
    "GOOTEN_RECIPE_ID",
    "GOOTEN_PARTNER_BILLING_KEY",
    "GOOTEN_ENABLED",
    "JETPRINT_ENABLED",
    "SHINEON_TOKEN",
    "SHINEON_ENABLED",
    "CUSTOMCAT_API_KEY",
    "CUSTOMCAT_ENABLED",
    "FOURTHWALL_API_KEY",
    "FOURTHWALL_STOREFRONT_TOKEN",
    "FOURTHWALL_SHOP_URL",
    "FOURTHWALL_ENABLED",
    "SCALABLEPRESS_API_KEY",
    "SCALABLEPRESS_ENABLED",
    "LULU_CLIENT_KEY",
    "LULU_CLIENT_SECRET",
    "LULU_ENABLED",
    "FAA_API_KEY",
    "FAA_ENABLED",
    "CONTRADO_API_KEY",
    "CONTRADO_ENABLED",
    "SPOD_API_KEY",
    "SPOD_API_SECRET",
    "SPOD_ENABLED",
    "TPOP_API_KEY",
    "TPOP_ENABLED",
    "PRINTROVE_API_TOKEN",
    "PRINTROVE_ENABLED",
    // Shipping monitor (the nightly rate check reads the account's choices)
    "SHIPPING_CHECK_ENABLED",
    "SHIPPING_ALERT_THRESHOLD_PCT",
    "SHIPPING_MARGIN_FLOOR_USD",
    "SHIPPING_GELATO_DRAFT_FALLBACK",
    "EIA_API_KEY",
    // Sales channels
    "ETSY_ACCESS_TOKEN",
    "ETSY_API_KEY",
    "ETSY_SHARED_SECRET",
    "ETSY_SHOP_ID",
    "ETSY_SHIPPING_PROFILE",
    "ETSY_LIST_PHYSICAL",
    "ETSY_LIST_DIGITAL",
    "ETSY_PHYSICAL_PRICE",
    "ETSY_DIGITAL_PRICE",
    "WOO_SITE_URL",
    "WOO_CONSUMER_KEY",
    "WOO_CONSUMER_SECRET",
    "WOO_WP_USER",
    "WOO_WP_APP_PASSWORD",
    "WOO_PRICE",
    "WOO_CATEGORY",
    // Output options
    "THUMBNAIL_ENABLED",
    "THUMBNAIL_SIZE",
    "THUMBNAIL_CROP_MODE",
    "EXIF_MODE",
    // Artist, voice and analysis
    "ARTIST_NAME",
    "STORE_NAME",
    "ARTWORK_TYPE",
    "ARTWORK_MEDIUM",
    "STORE_BASE_TAGS",
    "PRODUCT_INTRO_WALL",
    "PRODUCT_INTRO_PHONE",
    "PRODUCT_INTRO_OTHER",
    "COPY_NEVER_USE",
    "COPY_NEVER_MENTION",
    "COPY_VOICE_RULES",
    "COPY_CONTENT_RULES",
    "COPY_EXAMPLES",
    "ANALYSIS_CONTEXT",
    "ANALYSIS_CLASSIFICATION_LABEL",
    "ANALYSIS_CLASSIFICATION_KEY",
    "ANALYSIS_CLASSIFICATION_VALUES",
    "ANALYSIS_GEOMETRY",
    "ANALYSIS_COLOR_RULES",
    "ANALYSIS_COLOR_BANNED",
    "ANALYSIS_STATS",
    "ANALYSIS_STATS_EXAMPLE",
};

// The names load_full_config fills from the environment when the settings file leaves them out or
// blank.
const std::vector<std::string> kCredentialNames = {
    "GELATO_API_KEY",
    "GELATO_STORE_ID",
    "GELATO_ENABLED",
    "SHOPIFY_STORE",
    "SHOPIFY_ACCESS_TOKEN",
    "SHOPIFY_API_VERSION",
    "ANTHROPIC_API_KEY",
    "PRINTFUL_TOKEN",
    "PRINTFUL_STORE_ID",
    "PRINTFUL_ENABLED",
    "PRINTIFY_API_KEY",
    "PRINTIFY_SHOP_ID",
    "PRINTIFY_ENABLED",
    "PRODIGI_API_KEY",
    "PRODIGI_SANDBOX",
    "PRODIGI_ENABLED",
    "GOOTEN_RECIPE_ID",
    "GOOTEN_PARTNER_BILLING_KEY",
    "GOOTEN_ENABLED",
    "ETSY_ACCESS_TOKEN",
    "ETSY_API_KEY",
    "ETSY_SHARED_SECRET",
    "ETSY_SHOP_ID",
    "WOO_SITE_URL",
    "WOO_CONSUMER_KEY",
    "WOO_CONSUMER_SECRET",
    "SHINEON_TOKEN",
    "SHINEON_ENABLED",
    "CUSTOMCAT_API_KEY",
    "CUSTOMCAT_ENABLED",
    "FOURTHWALL_API_KEY",
    "FOURTHWALL_STOREFRONT_TOKEN",
    "FOURTHWALL_SHOP_URL",
    "FOURTHWALL_ENABLED",
    "SCALABLEPRESS_API_KEY",
    "SCALABLEPRESS_ENABLED",
    "LULU_CLIENT_KEY",
    "LULU_CLIENT_SECRET",
    "LULU_ENABLED",
    "B2_KEY_ID",
    "B2_APP_KEY",
    "B2_BUCKET_NAME",
    "B2_BUCKET_ID",
    "B2_ENDPOINT",
};

// Looked up in the base directory, never in the snapshot folder. Both load_full_config and
// load_templates read it.
constexpr const char* kSettingsFile = "tovrane_config.json";

// --- settings value of the tick -------------------------------------------------------

std::mutex g_env_mu;
// The pointer is replaced under g_env_mu but the map behind it is never changed, so a reader can
// go on using its copy of the pointer without a lock.
std::shared_ptr<const EnvMap> g_env;  // built on first use
EnvMap g_overlay;                     // values taken from env.json snapshots so far

// The caller holds g_env_mu. Snapshot values win: with SHOPIFY_STORE "a" in the process and "b" in
// the overlay, the map says "b".
std::shared_ptr<const EnvMap> build_env_locked() {
  auto env = std::make_shared<EnvMap>(shared::environment_map());
  for (const auto& [k, v] : g_overlay) (*env)[k] = v;
  return env;
}

// --- load-time values -------------------------------------------------------------------

std::mutex g_init_mu;
// Guarded by g_init_mu, and set only once the folders and settings below are complete.
bool g_initialized = false;
WorkerFolders g_folders;
LoadTimeSettings g_settings;
long long g_incoming_settle_seconds = 10;

std::mutex g_tables_mu;
// Null until the first build; afterwards replaced whole, so a holder of the old pointer keeps a
// consistent set of tables.
std::shared_ptr<const TemplateTables> g_tables;

// Held for a whole snapshot reload, so two reloads cannot interleave.
std::mutex g_snapshot_mu;
// Modification time of each snapshot file when it was last taken in, under its bare name
// ("env.json", "templates.json").
std::map<std::string, fs::file_time_type> g_snapshot_times;

using shared::text::lower;

// Only a missing name gives the fallback. Text such as "5s" throws, so a mistyped setting is
// reported by name instead of being replaced silently.
long long whole_number(const EnvMap& env, const char* name, long long fallback) {
  auto it = env.find(name);
  if (it == env.end()) return fallback;
  auto n = shared::parse_int(it->second);
  if (!n)
    throw std::runtime_error(fmt::format("{} must be a whole number of seconds, got {}", name, py_repr(it->second)));
  return *n;
}

// A name that is set but empty gives the empty text, not the fallback; folder_or differs in this.
std::string text_or(const EnvMap& env, const char* name, const std::string& fallback) {
  auto it = env.find(name);
  return it == env.end() ? fallback : it->second;
}

// Empty counts as unset here, as an empty path would otherwise stand for the working directory.
fs::path folder_or(const EnvMap& env, const char* name, const fs::path& fallback) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return fallback;
  return fs::path(it->second);
}

// The caller holds g_init_mu. Starts the settings afresh: values taken from earlier snapshots are
// dropped and everything is read from the process environment again.
void init_locked() {
  {
    std::lock_guard lock(g_env_mu);
    g_overlay.clear();
    g_env = build_env_locked();
  }
  // Read from the process itself rather than through current_env, so snapshot values do not reach
  // the load-time settings.
  const EnvMap env = shared::environment_map();
  LoadTimeSettings s;
  s.gelato_api_key = text_or(env, "GELATO_API_KEY", "");
  s.gelato_store_id = text_or(env, "GELATO_STORE_ID", "");
  s.shopify_store = text_or(env, "SHOPIFY_STORE", "");
  s.shopify_access_token = text_or(env, "SHOPIFY_ACCESS_TOKEN", "");
  s.shopify_api_version = text_or(env, "SHOPIFY_API_VERSION", shared::kDefaultShopifyApiVersion);
  s.dry_run = str_to_bool(text_or(env, "DRY_RUN", "false"));
  s.exif_mode = lower(trim(text_or(env, "EXIF_MODE", "full")));
  s.poll_interval = whole_number(env, "POLL_INTERVAL", 5);
  s.pending_soft_timeout = whole_number(env, "PENDING_SOFT_TIMEOUT", 3600);
  s.pending_hard_timeout = whole_number(env, "PENDING_HARD_TIMEOUT", 7200);
  s.pending_sync_timeout = whole_number(env, "PENDING_SYNC_TIMEOUT", 300);
  s.http_timeout = whole_number(env, "HTTP_TIMEOUT", 30);
  s.title_cache_ttl = whole_number(env, "TITLE_CACHE_TTL", 300);
  s.title_cache_refresh_seconds = whole_number(env, "TITLE_CACHE_REFRESH_SECONDS", 1800);
  // A negative wait becomes 0: "-5" gives 0, "20" stays 20.
  g_incoming_settle_seconds = std::max(0LL, whole_number(env, "INCOMING_SETTLE_SECONDS", 10));
  s.shopify_nav_menu_handle = text_or(env, "SHOPIFY_NAV_MENU_HANDLE", "main-menu");
  // Unset or blank leaves the struct's own default in place.
  if (auto it = env.find("PRINT_PNG_THREADS"); it != env.end() && !trim(it->second).empty()) {
    auto n = shared::parse_int(trim(it->second));
    if (!n)
      throw std::runtime_error(fmt::format("PRINT_PNG_THREADS must be a whole number, got {}", py_repr(it->second)));
    s.print_png_threads = *n;
  }

  WorkerFolders f;
  f.base = get_base_dir();
  f.incoming = folder_or(env, "TOVRANE_INCOMING_DIR", f.base / "incoming");
  f.processing = folder_or(env, "TOVRANE_PROCESSING_DIR", f.base / "processing");
  f.archive = folder_or(env, "TOVRANE_ARCHIVE_DIR", f.base / "archive");
  // Follows the archive folder, so TOVRANE_ARCHIVE_DIR moves it too.
  f.archive_master = f.archive / "master";

  // Assigned only after every value has parsed. If one throws, the globals keep their former
  // contents and g_initialized stays false, so the next access tries again.
  g_settings = s;
  g_folders = f;
  {
    std::lock_guard lock(g_snapshot_mu);
    // The overlay was emptied above; forgetting the times makes the next reload read env.json
    // again and restore its values.
    g_snapshot_times.clear();
  }
  g_initialized = true;
}

// Lets the accessors work without a prior init_worker_settings. The lock is held during the work,
// so a second thread waits for finished values.
void ensure_initialized() {
  std::lock_guard lock(g_init_mu);
  if (!g_initialized) init_locked();
}

// --- templates ----------------------------------------------------------------------------

json parse_file(const fs::path& path) {
  // For files whose failure the caller wants to handle: unreadable and malformed both throw, where
  // read_json would give a default.
  auto text = shared::read_text_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return json::parse(*text);  // throws json::parse_error with its position
}

// Accepts a list or a single text: "Matte" gives one bullet, an empty text or another type gives
// none. List items that are not strings are turned into text by json_text.
std::vector<std::string> bullet_texts(const json& bullets) {
  std::vector<std::string> out;
  if (bullets.is_array()) {
    for (const auto& b : bullets) out.push_back(json_text(b));
  } else if (bullets.is_string() && !bullets.get<std::string>().empty()) {
    out.push_back(bullets.get<std::string>());
  }
  return out;
}

// Missing and null both give the empty text, so callers test only for empty.
std::string field_text(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : json_text(*it);
}

// A missing field means enabled, but a null, 0, false or empty one disables the entry.
bool entry_enabled(const json& entry) {
  auto it = entry.find("enabled");
  return it == entry.end() || json_truthy(*it);
}

// `id` is passed in because the callers choose which field it comes from. A missing or null type
// becomes "wall-art"; any other value, an empty text included, is kept as it stands.
TemplateRecord make_record(const json& entry, const std::string& id) {
  TemplateRecord r;
  r.gelato_id = id;
  auto type = entry.find("type");
  r.type = (type == entry.end() || type->is_null()) ? "wall-art" : json_text(*type);
  r.description = field_text(entry, "description");
  r.note = field_text(entry, "note");
  r.bullets = bullet_texts(entry.value("bullets", json()));
  r.shopify_title = trim(field_text(entry, "shopify_title"));
  return r;
}

using Table = std::vector<std::pair<std::string, TemplateRecord>>;

// A later entry of the same name takes the earlier one's place.
void put(Table& table, const std::string& name, TemplateRecord record) {
  for (auto& [n, r] : table) {
    if (n == name) {
      r = std::move(record);
      return;
    }
  }
  table.emplace_back(name, std::move(record));
}

// These builders are templates so that one piece of code makes both json, which sorts its keys,
// and ordered_json, which keeps them as inserted.
template <class J>
J text_node(const std::string& value, bool bold = false) {
  J node = {{"type", "text"}, {"value", value}};
  // The key is left out rather than set to false for plain text.
  if (bold) node["bold"] = true;
  return node;
}

template <class J>
J paragraph(J child) {
  // J::array is spelled out because the library otherwise guesses from a brace list whether an
  // object or an array is meant.
  return J{{"type", "paragraph"}, {"children", J::array({std::move(child)})}};
}

template <class J>
J root(J children) {
  return J{{"type", "root"}, {"children", std::move(children)}};
}

// Builds the rich-text tree in a fixed order: bold name, description, bullet list, note. Empty
// parts are left out, so an entry with only a name gives a root holding one paragraph.
template <class J>
J make_format_details(const json& entry) {
  J children = J::array();
  children.push_back(paragraph<J>(text_node<J>(field_text(entry, "name"), true)));
  auto description = field_text(entry, "description");
  if (!description.empty()) children.push_back(paragraph<J>(text_node<J>(description)));
  auto bullets = bullet_texts(entry.value("bullets", json()));
  if (!bullets.empty()) {
    J items = J::array();
    for (const auto& b : bullets) items.push_back(J{{"type", "list-item"}, {"children", J::array({text_node<J>(b)})}});
    children.push_back(J{{"type", "list"}, {"listType", "unordered"}, {"children", std::move(items)}});
  }
  auto note = field_text(entry, "note");
  if (!note.empty()) children.push_back(paragraph<J>(text_node<J>("Note: " + note)));
  return root<J>(std::move(children));
}

json intro_document(const std::string& text) {
  return root<json>(json::array({paragraph<json>(text_node<json>(text))}));
}

// Plain substring search, so "case" is also found in "showcase". Callers pass lower-case text and
// words; an empty word list never matches.
bool contains_any(const std::string& haystack, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [&](const auto& w) { return haystack.find(w) != std::string::npos; });
}

// Words that sort a provider's entry by its name; they are used only when the entry states no
// type.
struct ProviderKeywords {
  const char* file;
  std::vector<std::string> phone, wall;
};

// Needs t.templates filled. Derives the format details, intro text and category sets for these
// first, then adds the provider files' products.
void build_dynamic_lookups(TemplateTables& t) {
  auto intro_text = [](const char* name, const std::string& fallback) {
    // Tests for presence, not content: an intro set to the empty text stays empty instead of
    // giving the default sentence.
    return env_has(name) ? env_value(name) : fallback;
  };
  const json wall = intro_document(intro_text(
      "PRODUCT_INTRO_WALL",
      "Original " + env_value("ARTWORK_MEDIUM") + ". Printed to order on premium materials and shipped worldwide."));
  const json phone = intro_document(intro_text(
      "PRODUCT_INTRO_PHONE", "Original light photography by " + env_value("ARTIST_NAME") +
                                 ". Printed to order on a dual-layer protective case and shipped worldwide."));
  const json other = intro_document(
      intro_text("PRODUCT_INTRO_OTHER", "Original artwork by " + env_value("STORE_NAME") + ". Printed to order."));

  // The worker's own templates go first because the provider loop below only fills in names that
  // have no details or intro yet.
  for (const auto& [name, rec] : t.templates) {
    json entry = {{"name", name}, {"description", rec.description}, {"bullets", rec.bullets}, {"note", rec.note}};
    t.format_details[name] = make_format_details<json>(entry);
    if (rec.type == "wall-art") {
      t.category_intro[name] = wall;
      t.wall_art_types.insert(name);
    } else if (rec.type == "phone-case") {
      t.category_intro[name] = phone;
      t.phone_case_types.insert(name);
    } else {
      t.category_intro[name] = other;
    }
  }

  const std::vector<std::string> pod_wall = {"poster", "canvas", "print", "frame", "acrylic"};
  const std::vector<ProviderKeywords> providers = {
      {"printful_templates.json", {"case", "cover", "wallet"}, pod_wall},
      {"printify_templates.json", {"case", "cover"}, pod_wall},
      {"prodigi_templates.json", {}, {"print", "canvas", "acrylic", "dibond", "wood", "frame", "poster"}},
  };
  for (const auto& p : providers) {
    auto path = resolve_tpl_file(p.file);
    std::error_code ec;
    // A provider file is optional; its absence is not logged.
    if (!fs::exists(path, ec)) continue;
    // One try per file, so a broken file costs only its own products and the others still load.
    try {
      json list = parse_file(path);
      if (!list.is_array()) continue;
      for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        std::string name = field_text(entry, "name");
        if (name.empty()) continue;
        if (!t.format_details.count(name)) t.format_details[name] = make_format_details<json>(entry);
        const std::string type = lower(field_text(entry, "type"));
        const std::string lname = lower(name);
        const json* intro = &other;
        std::set<std::string>* category = nullptr;
        // Phone words are tried before wall words: an untyped Printify entry "Canvas phone case"
        // holds both "canvas" and "case" and counts as a phone case. A stated type rules the words
        // out, so type "mug" gets the general intro and no category even when its name contains
        // "print".
        if (type == "phone-case" || (type.empty() && contains_any(lname, p.phone))) {
          intro = &phone;
          category = &t.phone_case_types;
        } else if (type == "wall-art" || (type.empty() && contains_any(lname, p.wall))) {
          intro = &wall;
          category = &t.wall_art_types;
        }
        if (!t.category_intro.count(name)) t.category_intro[name] = *intro;
        // Done even when the name already had an intro: that intro stays, and the name joins this
        // category's set as well.
        if (category) category->insert(name);
      }
    } catch (const std::exception& e) {
      logger()->debug("_build_dynamic_lookups: could not load {}: {}", p.file, e.what());
    }
  }
}

// Works on a private object and takes no table lock, so callers can build first and hold
// g_tables_mu only to publish. The templates come first because the lookups are derived from them.
std::shared_ptr<const TemplateTables> build_tables() {
  auto t = std::make_shared<TemplateTables>();
  t->templates = load_templates();
  build_dynamic_lookups(*t);
  return t;
}

// TOVRANE_TEMPLATES_DIR is not among the worker env names, so an env.json cannot redirect the
// folder it was read from. Empty means that no snapshot is in use.
std::string snapshot_dir() { return trim(env_value("TOVRANE_TEMPLATES_DIR")); }

}  // namespace

// ---------------------------------------------------------------------------------------

std::shared_ptr<const EnvMap> current_env() {
  // Code that needs several settings to agree should take this map once and read them all from it.
  std::lock_guard lock(g_env_mu);
  if (!g_env) g_env = build_env_locked();
  return g_env;
}

// Each call looks at the latest map, so two calls may straddle a refresh. The fallback is for
// missing names only; a set but empty one gives the empty text.
std::string env_value(const std::string& name, const std::string& fallback) {
  auto env = current_env();
  auto it = env->find(name);
  return it == env->end() ? fallback : it->second;
}

bool env_has(const std::string& name) { return current_env()->count(name) > 0; }

// Picks up the process environment again and keeps the overlay, so values from earlier snapshots
// survive.
void refresh_env() {
  std::lock_guard lock(g_env_mu);
  g_env = build_env_locked();
}

const std::vector<std::string>& worker_env_names() { return kWorkerEnvNames; }

bool is_worker_env_name(const std::string& name) {
  // Built from the list on the first call; the language makes that initialisation safe between
  // threads.
  static const std::unordered_set<std::string> names(kWorkerEnvNames.begin(), kWorkerEnvNames.end());
  return names.count(name) > 0;
}

void init_worker_settings() {
  {
    std::lock_guard lock(g_init_mu);
    // Cleared first, so that an init_locked that throws leaves the state marked as not ready even
    // after an earlier success.
    g_initialized = false;
    init_locked();
  }
  // Comes after init_locked because the tables read the environment map it has just rebuilt, and
  // outside g_init_mu because it reads files.
  auto tables = build_tables();
  std::lock_guard lock(g_tables_mu);
  g_tables = std::move(tables);
}

// The reference stays valid for the life of the process, but a later init_worker_settings writes
// new values into the same object.
const WorkerFolders& folders() {
  ensure_initialized();
  return g_folders;
}

const LoadTimeSettings& load_time_settings() {
  ensure_initialized();
  return g_settings;
}

long long incoming_settle_seconds() {
  ensure_initialized();
  return g_incoming_settle_seconds;
}

fs::path get_base_dir() { return shared::get_app_dir(); }

nlohmann::json read_worker_heartbeat(const fs::path& file) {
  // A heartbeat may be rewritten in place, so a read can catch old and new text mixed; a second
  // read usually finds it whole. A missing file is not retried, and null is the answer for both
  // failures.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = shared::read_text_file(file);
    if (!text) return nullptr;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_object()) return value;
  }
  return nullptr;
}

// fresh_catalog_heartbeats finds these files by the same prefix and suffix, so the two must change
// together. Process 123 gives "catalog_stats_123.json".
fs::path catalog_heartbeat_file(const fs::path& state_dir, long long pid) {
  return state_dir / ("catalog_stats_" + std::to_string(pid) + ".json");
}

// A missing or unreadable folder gives an empty list, and a failure while stepping through it ends
// the list early without throwing.
std::vector<nlohmann::json> fresh_catalog_heartbeats(const fs::path& state_dir, double fresh_seconds) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (fs::directory_iterator it(state_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("catalog_stats_") || !name.ends_with(".json")) continue;
    auto beat = read_worker_heartbeat(it->path());
    if (!beat.is_object()) continue;
    // A beat without last_update counts as time 0 and so as long stale. With the clock at 1000 and
    // 60 fresh seconds, 940 is still kept and 939 is not.
    const auto updated = beat.value("last_update", nlohmann::json(0));
    if (updated.is_number() && shared::epoch_now() - updated.get<double>() <= fresh_seconds)
      out.push_back(std::move(beat));
  }
  return out;
}

// Decides file by file: a snapshot folder that lacks one list still serves the others. The path
// returned from the base directory may not exist, so callers check.
fs::path resolve_tpl_file(const std::string& name) {
  auto dir = snapshot_dir();
  if (!dir.empty()) {
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return get_base_dir() / name;
}

const std::vector<std::string>& full_config_credential_names() { return kCredentialNames; }

json load_full_config() {
  // Starts as an object so that the steps below can add keys even when the settings file is
  // missing, malformed or holds another type.
  json cfg = json::object();
  try {
    auto text = shared::read_text_file(get_base_dir() / kSettingsFile);
    if (text) {
      auto parsed = json::parse(*text, nullptr, false);
      if (parsed.is_object()) cfg = std::move(parsed);
    }
  } catch (const std::exception&) {
    // an unreadable settings file counts as empty
  }
  static const std::vector<std::pair<std::string, std::string>> lists = {
      {"printful_templates", "printful_templates.json"},
      {"printify_templates", "printify_templates.json"},
      {"prodigi_templates", "prodigi_templates.json"},
  };
  for (const auto& [key, file] : lists) {
    try {
      auto path = resolve_tpl_file(file);
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      json value = parse_file(path);
      // A non-empty list file replaces what the settings file says under that key. An empty list
      // or another type is used only when the key is absent, so it cannot wipe out templates kept
      // in the settings.
      if (value.is_array() && !value.empty()) {
        cfg[key] = std::move(value);
      } else if (!cfg.contains(key)) {
        cfg[key] = std::move(value);
      }
    } catch (const std::exception& e) {
      logger()->debug("_load_full_config: could not load {}: {}", file, e.what());
    }
  }
  for (const auto& name : kCredentialNames) {
    // The settings file wins over the environment unless its value is missing, null or blank. A
    // stored false reads as "False", which is not blank, so a provider switched off there stays
    // off.
    auto it = cfg.find(name);
    if (it != cfg.end() && !trim(json_text(*it)).empty()) continue;
    auto value = env_value(name);
    if (!value.empty()) cfg[name] = value;
  }
  return cfg;
}

// --- templates ----------------------------------------------------------------------------

const TemplateRecord* TemplateTables::find(const std::string& name) const {
  // Exact match on the name. The pointer reaches into this table, so the caller must hold on to
  // the shared_ptr it came from.
  for (const auto& [n, r] : templates)
    if (n == name) return &r;
  return nullptr;
}

std::vector<std::string> TemplateTables::names() const {
  std::vector<std::string> out;
  out.reserve(templates.size());
  for (const auto& [n, _] : templates) out.push_back(n);
  return out;
}

std::shared_ptr<const TemplateTables> templates() {
  {
    // The lock is let go before the build so that other threads are not held up by file reads.
    std::lock_guard lock(g_tables_mu);
    if (g_tables) return g_tables;
  }
  ensure_initialized();
  auto tables = build_tables();
  std::lock_guard lock(g_tables_mu);
  // Two threads may both have built; the first to get here publishes, and the other drops its own
  // copy and returns the published one.
  if (!g_tables) g_tables = std::move(tables);
  return g_tables;
}

std::vector<std::string> reload_templates() {
  auto tables = build_tables();
  // Taken before the pointer is moved away below.
  auto names = tables->names();
  {
    std::lock_guard lock(g_tables_mu);
    g_tables = std::move(tables);
  }
  logger()->info("Templates reloaded: {}", names.empty() ? "(none)" : fmt::format("{}", fmt::join(names, ", ")));
  return names;
}

// Filters without changing: entries that pass are copied as they are, names and ids untrimmed, so
// callers trim again. Only a value that is no array throws; a bad entry is logged with its index,
// counted from 0, and skipped.
json validate_templates(const json& entries, const std::string& source) {
  if (!entries.is_array()) {
    throw std::invalid_argument(
        fmt::format("Template config from {} must be a JSON array, got {}. Check your templates.json or config.",
                    source, entries.type_name()));
  }
  json valid = json::array();
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& t = entries[i];
    if (!t.is_object()) {
      logger()->warn("Template #{} from {} is not a dict - skipping", i, source);
      continue;
    }
    const std::string name = trim(field_text(t, "name"));
    if (name.empty()) {
      logger()->warn("Template #{} from {} has no 'name' - skipping", i, source);
      continue;
    }
    // Only a warning: both entries are passed on, and put() lets the later one win when the table
    // is filled.
    if (!seen.insert(name).second) {
      logger()->warn("Duplicate template name {} in {} - later entry will overwrite", py_repr(name), source);
    }
    std::string id = trim(field_text(t, "template_id"));
    if (id.empty()) id = trim(field_text(t, "gelato_id"));
    // A disabled entry may lack an id and still pass, which is why the callers test `enabled`
    // before they use one.
    if (id.empty() && entry_enabled(t)) {
      logger()->warn("Template {} from {} has no gelato_id - skipping", py_repr(name), source);
      continue;
    }
    valid.push_back(t);
  }
  // An empty list is a valid choice and stays silent; this is for a list in which nothing was
  // usable.
  if (!entries.empty() && valid.empty()) {
    logger()->warn("All {} template entries from {} were invalid - worker will run with no templates", entries.size(),
                   source);
  }
  return valid;
}

std::vector<std::pair<std::string, TemplateRecord>> load_templates() {
  Table table;
  const fs::path settings_path = get_base_dir() / kSettingsFile;
  std::error_code ec;
  if (fs::exists(settings_path, ec)) {
    try {
      json cfg = parse_file(settings_path);
      if (!cfg.is_object()) throw std::runtime_error(std::string(kSettingsFile) + " does not hold a JSON object");
      json valid = validate_templates(cfg.value("templates", json::array()), kSettingsFile);
      for (const auto& t : valid) {
        if (!entry_enabled(t)) continue;
        std::string id = trim(field_text(t, "template_id"));
        if (id.empty()) id = trim(field_text(t, "gelato_id"));
        if (id.empty()) continue;
        put(table, trim(field_text(t, "name")), make_record(t, id));
      }
    } catch (const std::exception& e) {
      // Drops entries added before the failure, so a half-read list is not returned as if complete
      // and templates.json gets its turn.
      table.clear();
      std::printf("WARNING: Could not load templates from config: %s\n", e.what());
      std::fflush(stdout);
    }
  }
  if (!table.empty()) return table;

  try {
    std::vector<fs::path> candidates;
    auto dir = snapshot_dir();
    // The snapshot's copy is tried first. resolve_tpl_file names the base directory's file when
    // the snapshot has none.
    if (!dir.empty()) candidates.push_back(fs::path(dir) / "templates.json");
    candidates.push_back(resolve_tpl_file("templates.json"));
    for (const auto& path : candidates) {
      if (!fs::exists(path, ec)) continue;
      json valid = validate_templates(parse_file(path), path.filename().string());
      for (const auto& t : valid) {
        if (!entry_enabled(t)) continue;
        std::string id = trim(field_text(t, "gelato_id"));
        if (id.empty()) continue;
        put(table, trim(field_text(t, "name")), make_record(t, id));
      }
      if (!table.empty()) return table;
    }
  } catch (const std::exception& e) {
    logger()->warn("Could not load templates.json: {}. Using empty template set.", e.what());
    table.clear();
  }
  return table;
}

// ordered_json keeps "type" ahead of "children" in each node; plain json would sort them the other
// way round.
nlohmann::ordered_json format_details_document(const json& entry) { return make_format_details<ordered_json>(entry); }

std::string build_format_details_entry(const json& entry) { return format_details_document(entry).dump(); }

// --- snapshot reload -----------------------------------------------------------------------

void hot_reload_user_snapshot() {
  refresh_env();  // the settings value of this tick starts from the process environment
  try {
    auto dir = snapshot_dir();
    // Without a snapshot folder the refresh above is all a tick does.
    if (dir.empty()) return;
    const fs::path env_file = fs::path(dir) / "env.json";
    const fs::path tpl_file = fs::path(dir) / "templates.json";
    std::lock_guard lock(g_snapshot_mu);
    if (fs::exists(env_file)) {
      // Read before the content: a write that lands during parsing gives a later time, so the next
      // tick reads the file again.
      auto mtime = fs::last_write_time(env_file);
      auto known = g_snapshot_times.find("env.json");
      if (known == g_snapshot_times.end() || known->second != mtime) {
        json env = parse_file(env_file);
        if (env.is_object()) {
          std::vector<std::string> changed, ignored;
          // Fetched before g_env_mu is taken below, because current_env locks that mutex itself
          // and would block forever.
          auto current = current_env();
          {
            std::lock_guard env_lock(g_env_mu);
            for (const auto& [name, value] : env.items()) {
              // Only listed names are let through, so a snapshot cannot set other parts of the
              // process configuration.
              if (!is_worker_env_name(name)) {
                ignored.push_back(name);
                continue;
              }
              std::string text = json_text(value);
              auto it = current->find(name);
              std::string now = it == current->end() ? "" : it->second;
              if (text == now) continue;  // an unset name counts as the empty text
              changed.push_back(name);
              // Overlay entries are only added or replaced here, so a name later dropped from
              // env.json keeps its last value until init_worker_settings runs.
              g_overlay[name] = text;
            }
            // One new map after the loop, under the same lock, so readers see either none or all
            // of this file's changes.
            g_env = build_env_locked();
          }
          if (!changed.empty()) {
            std::sort(changed.begin(), changed.end());
            auto joined = fmt::format("{}", fmt::join(changed, ", "));
            // Keeps the log line short. The names come from the worker list and are plain ASCII,
            // so the cut cannot split a character.
            if (joined.size() > 200) joined.resize(200);
            logger()->info("Snapshot reload: env updated ({} key(s): {})", changed.size(), joined);
          }
          if (!ignored.empty()) {
            std::sort(ignored.begin(), ignored.end());
            logger()->warn("Snapshot reload: ignored {} name(s) that are not worker settings: {}", ignored.size(),
                           fmt::join(ignored, ", "));
          }
        }
        // Recorded also when the file holds no object, which is then not read again until it
        // changes. A parse error jumps past this line, so a malformed file is retried at the next
        // tick.
        g_snapshot_times["env.json"] = mtime;
      }
    }
    // Handled after env.json because the rebuilt tables take their intro texts from the
    // environment map just updated.
    if (fs::exists(tpl_file)) {
      auto mtime = fs::last_write_time(tpl_file);
      auto known = g_snapshot_times.find("templates.json");
      if (known == g_snapshot_times.end() || known->second != mtime) {
        reload_templates();
        g_snapshot_times["templates.json"] = mtime;
      }
    }
  } catch (const std::exception& e) {
    // A tick never fails because of the snapshot; a file that vanishes between the check and the
    // read ends here too.
    logger()->debug("Snapshot reload skipped: {}", e.what());
  }
}

// --- helpers --------------------------------------------------------------------------------

std::string py_list(const std::vector<std::string>& items) {
  // Python list style: a and b give ['a', 'b'], no items give [].
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + py_repr(items[i]);
  return out + "]";
}

// Quotes text as Python's repr does: single quotes, unless the text holds a single quote and no
// double one. So it's becomes "it's", while a text with both kinds keeps single quotes outside and
// gets a backslash before those inside.
std::string py_repr(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Unsigned, because with a signed char the bytes of a UTF-8 letter would be negative and fall
  // under the control-character test; as it is, they pass through unchanged.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// Python's idea of truth: null, false, zero and empty texts, lists and objects are false. The text
// "0" is not empty and so is true.
bool json_truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<long long>() != 0;
    case json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// Strings come out without quotes, null as the empty text, and booleans as Python's "True" and
// "False", which str_to_bool accepts in any case. Numbers, lists and objects come out as compact
// JSON.
std::string json_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace tovrane::worker
