/*
 * Renders the control panel's HTML document and serves its pages, icon and static files. For a
 * page, render gathers settings, templates, worker state and tokens; render_context reduces them
 * to one JSON context in which secrets are blanked or masked; render_document fills the Mustache
 * template with it. The template is spliced together and compiled once, then shared by all
 * requests, so filling it happens under a mutex. Registering the routes compiles it first, so a
 * missing or invalid template shows up there and not on a visitor's request. Static files are sent
 * in the coding the client accepts, each form with its own validator.
 */
#include "panel/ui_shell.h"

#include <httplib.h>

#include <algorithm>
#include <kainjow/mustache.hpp>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "panel/setup_page.h"
#include "web/ui_assets.h"
#include "panel/worker_control.h"
#include "providers/template_stores.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;
namespace mustache = kainjow::mustache;

namespace {

// Settings keys shown as one text per line when stored as a list.
const std::vector<std::string> kJoinedVoiceKeys = {
    "copy_voice_rules", "copy_content_rules", "copy_examples", "copy_never_use", "copy_never_mention", "brand_voice",
    "artist_name",      "store_name",         "artwork_type",  "artwork_medium", "store_base_tags"};

// The wizard's working copy: these are carried masked, the rest in clear (with defaults).
const std::vector<std::string> kWizardMaskedKeys = {"GELATO_API_KEY",       "PRINTFUL_TOKEN",        "PRINTIFY_API_KEY",
                                                    "SHOPIFY_ACCESS_TOKEN", "SHOPIFY_CLIENT_SECRET", "B2_KEY_ID",
                                                    "B2_APP_KEY",           "ANTHROPIC_API_KEY"};
// These values are copied as they are into the JSON of the page source, so a key belongs here only
// if its value may be read there.
const std::vector<std::string> kWizardClearKeys = {"GELATO_STORE_ID", "PRINTFUL_STORE_ID", "PRINTIFY_SHOP_ID",
                                                   "SHOPIFY_STORE",   "SHOPIFY_CLIENT_ID", "OAUTH_BRIDGE_URL",
                                                   "B2_BUCKET_NAME",  "B2_BUCKET_ID",      "B2_ENDPOINT"};
// The wizard treats a key missing from the settings as true.
const std::vector<std::string> kWizardEnabledKeys = {"GELATO_ENABLED", "PRINTFUL_ENABLED", "PRINTIFY_ENABLED",
                                                     "ANTHROPIC_ENABLED"};
// Each name yields two settings: "title" stands for "title_mode" and "title_template".
const std::vector<std::string> kCopyModes = {"title", "description", "seo_title", "seo_description", "alt_text"};

// The names that /?page= accepts and the keys of the `active` map. A new page needs an entry here
// and a heading in page_title, which gives "" for a name it lacks.
const std::vector<std::string> kPages = {"setup", "dashboard",    "settings",  "products", "templates",
                                         "voice", "intelligence", "analytics", "log"};

// The document title of each page: its heading.
std::string page_title(const std::string& page, bool configured) {
  static const std::map<std::string, std::string> titles = {
      {"dashboard", "Drop Zone"},     {"settings", "Backup and Restore"}, {"products", "Products"},
      {"templates", "Product Templates"}, {"voice", "Voice Trainer"},    {"intelligence", "Insights"},
      {"analytics", "Analytics"},     {"log", "Full Log"}};
  // Setup is kept out of the table because its heading depends on whether the panel is configured.
  if (page == "setup") return configured ? "Settings" : "Setup";
  auto it = titles.find(page);
  return it == titles.end() ? "" : it->second;
}

// Text comes back without JSON quotes, null as "", and other values in their JSON spelling, so 5
// becomes "5".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The fallback answers for a missing key, null, empty text, and also for a list or an object. A
// number is true unless it is zero.
bool flag(const json& cfg, const std::string& key, bool fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    auto s = it->get<std::string>();
    if (s.empty()) return fallback;
    return shared::str_to_bool(s);
  }
  return fallback;
}

// A copy with every secret-like value blanked (the document never carries a stored secret
// in clear; inputs show the masked form as a placeholder instead).
json without_secrets(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_secret_like_key(it.key()) && it->is_string()) {
        // Blanked and not dropped, so the copy keeps the same keys as the settings.
        out[it.key()] = "";
      } else {
        out[it.key()] = without_secrets(*it);
      }
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(without_secrets(e));
    return out;
  }
  return v;
}

// The masked form of every secret-like value, nested like the settings.
json masked_secrets(const json& v) {
  json out = json::object();
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_object()) {
      // An object with nothing to mask is left out, so the result holds only paths that lead to a
      // mask. Lists are not entered.
      auto inner = masked_secrets(*it);
      if (!inner.empty()) out[it.key()] = inner;
    } else if (is_secret_like_key(it.key()) && it->is_string()) {
      out[it.key()] = _mask_secret(it->get<std::string>());
    }
  }
  return out;
}

// Converts the JSON context into the template library's own type, level by level.
mustache::data to_data(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      mustache::data obj{mustache::data::type::object};
      for (auto it = v.begin(); it != v.end(); ++it) obj.set(it.key(), to_data(*it));
      return obj;
    }
    case json::value_t::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& e : v) list.push_back(to_data(e));
      return list;
    }
    case json::value_t::string:
      return mustache::data(v.get<std::string>());
    case json::value_t::boolean:
      return mustache::data(v.get<bool>());
    case json::value_t::null:
    case json::value_t::discarded:
      // Null becomes false, so a section on it is skipped and its inverted form is shown.
      return mustache::data(false);
    default:
      // Numbers become text. A 0 is therefore the text "0", and a section on it counts as present.
      return mustache::data(v.dump());
  }
}

json or_false(const std::string& text) { return text.empty() ? json(false) : json(text); }

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative value is not allowed in std::isalnum, and c >> 4 would
  // index outside the table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ' ' || c == '=' || c == ':' ||
        c == '/' || c == ',' || c == ';') {
      out += c == ' ' ? std::string("%20") : std::string(1, static_cast<char>(c));
    } else {
      // Writes the high half of the byte first: '#' is 0x23 and becomes "%23". Left as it is, it
      // would start the fragment and cut the data address short.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The document template with its partials ({{> name}} = templates/partials/name.mustache)
// spliced in, so the whole document is compiled once.
std::string expand_partials(const std::string& text, int depth) {
  // The document itself is depth 0, so partials may nest eight levels deep and the ninth throws.
  // This also ends a partial that includes itself.
  if (depth > 8) throw std::runtime_error("control-panel template: partials nest too deeply");
  static const std::regex partial_tag(R"(\{\{>\s*([A-Za-z0-9_\-/]+)\s*\}\})");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), partial_tag);
  // `last` is the end of the previous tag. Text between tags is copied unchanged, and the rest
  // after the final tag is added when the loop ends.
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(text, last, static_cast<std::size_t>(m.position()) - last);
    auto name = m[1].str();
    auto body = ui_asset("templates/partials/" + name + ".mustache");
    if (!body) throw std::runtime_error("control-panel template: missing partial " + name);
    // Line feeds at the end of the partial's file are dropped, so a partial placed within a line
    // does not break it.
    std::string inner(*body);
    while (!inner.empty() && inner.back() == '\n') inner.pop_back();
    out += expand_partials(inner, depth + 1);
    last = static_cast<std::size_t>(m.position() + m.length());
  }
  out.append(text, last, std::string::npos);
  return out;
}

struct CompiledDocument {
  std::mutex mu;  // rendering keeps per-render state in the compiled object's error slot
  // Empty until compile_ui_template has succeeded.
  std::unique_ptr<mustache::mustache> tmpl;
};

CompiledDocument& compiled() {
  static CompiledDocument doc;
  return doc;
}

std::once_flag g_compile_once;

std::string help_url() {
  auto site = shared::env_or("TOVRANE_SITE_URL", "https://tovrane.com");
  // A value without an http or https scheme is replaced as a whole. Slashes at the end are then
  // dropped, so that "/help" follows exactly one.
  if (site.rfind("https://", 0) != 0 && site.rfind("http://", 0) != 0) site = "https://tovrane.com";
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site + "/help";
}

// "br", "gzip" or "" (identity): the smallest coding the client accepts that the asset has.
std::string preferred_coding(const std::string& accept_encoding, const EncodedAsset& asset) {
  // Reads the header as a comma-separated list and compares names in lower case. A coding that is
  // not listed is refused, and "*" is not expanded.
  auto accepts = [&](const std::string& coding) {
    std::size_t start = 0;
    while (start <= accept_encoding.size()) {
      auto end = accept_encoding.find(',', start);
      if (end == std::string::npos) end = accept_encoding.size();
      auto item = accept_encoding.substr(start, end - start);
      auto semi = item.find(';');
      auto name = shared::text::lower(shared::text::trim(item.substr(0, semi)));
      if (name == coding) {
        auto params = semi == std::string::npos ? "" : shared::text::trim(item.substr(semi + 1));
        // Only a weight of zero refuses a coding: "gzip;q=0, br" refuses gzip and accepts br.
        // Other weights are ignored, so "br;q=0.1" still accepts it.
        return !std::regex_match(params, std::regex(R"(q\s*=\s*0(\.0*)?)"));
      }
      start = end + 1;
    }
    return false;
  };
  // Brotli is tried first whatever order or weights the client gave. An empty body means the asset
  // has no such form.
  if (!asset.brotli.empty() && accepts("br")) return "br";
  if (!asset.gzip.empty() && accepts("gzip")) return "gzip";
  return "";
}

// The validator of one coding of an asset: "\"<hash>\"", "\"<hash>-br\"", "\"<hash>-gz\"".
std::string coded_etag(const std::string& etag, const std::string& coding) {
  if (coding.empty() || etag.size() < 2) return etag;
  // The closing quote is cut off and put back after the suffix, which keeps the suffix inside the
  // quotes.
  return etag.substr(0, etag.size() - 1) + (coding == "br" ? "-br" : "-gz") + "\"";
}

// Static files linked by a page use their content-hashed address (long cached).
std::string hashed_asset_links(const std::string& text) {
  // An address with a query or a fragment does not match and stays as written. The text is
  // rewritten before the template is compiled, so only links written out in the template are
  // changed, not those filled in from data.
  static const std::regex link(R"re(((?:src|href)=")/(static/[^"?#]+)")re");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(text, last, static_cast<std::size_t>(m.position()) - last);
    // A link to a file that is not among the assets keeps its plain address.
    out += m[1].str() + (ui_asset(m[2].str()) ? ui_asset_url(m[2].str()) : "/" + m[2].str()) + "\"";
    last = static_cast<std::size_t>(m.position() + m.length());
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace

std::string _mask_secret(const std::string& value) {
  if (value.empty()) return value;
  // With eight characters or fewer, the last four would give away at least half of the value.
  if (value.size() <= 8) return "****";
  auto masked = "..." + value.substr(value.size() - 4);
  // Every mask made here must be recognised by is_masked_secret. "abcdefgh1234" gives "...1234",
  // but a value ending in "ab#1" would fail that test, so it falls back to "****".
  return is_masked_secret(masked) ? masked : "****";
}

bool is_masked_secret(const std::string& value) {
  if (value == "****") return true;
  // Accepts three dots and one to eight characters, a wider range than _mask_secret's own masks,
  // which have four.
  if (value.size() < 4 || value.size() > 11 || value.compare(0, 3, "...") != 0) return false;
  for (std::size_t i = 3; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-')) return false;
  }
  return true;
}

// The account key wins over the e-mail. The result is the first 12 hex digits of the SHA-256, the
// same for the same identity each time. With neither given, or when hashing throws, it is "".
std::string _compute_user_ns(const std::string& account_key, const std::string& user_email) {
  try {
    const std::string& basis = !account_key.empty() ? account_key : user_email;
    if (basis.empty()) return "";
    return shared::sha256_hex(basis).substr(0, 12);
  } catch (const std::exception&) {
    return "";
  }
}

std::string script_json(const json& value) {
  // Characters beyond ASCII stay as they are, unlike in the sign-in pages' script data, so the two
  // line separators need their own case below. Invalid UTF-8 is replaced instead of throwing.
  auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line in older script parsers.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the second and third byte of the separator; the loop's own step passes the
          // first.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

const std::string& favicon_svg() {
  static const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\" width=\"32\" height=\"32\">"
      "<rect width=\"32\" height=\"32\" rx=\"6\" ry=\"6\" fill=\"#0a0a0a\"/>"
      "<text x=\"16\" y=\"23\" text-anchor=\"middle\" font-family=\"-apple-system, BlinkMacSystemFont, 'Segoe UI', "
      "Roboto, Helvetica, Arial, sans-serif\" font-size=\"22\" font-weight=\"700\" fill=\"#bfff5e\">T</text>"
      "</svg>";
  return svg;
}

json render_context(const RenderRequest& in) {
  const json cfg = in.cfg.is_object() ? in.cfg : json::object();

  // Which test decides depends on whether the request belongs to an account.
  bool configured = in.has_account ? _has_shopify(cfg) : is_configured(cfg);
  bool setup_complete = flag(cfg, "setup_wizard_complete", false);
  // Shows the first-run view without touching the stored settings. With both values false,
  // show_preflight is true and the page becomes "setup".
  if (in.fresh) {
    configured = false;
    setup_complete = false;
  }
  const bool f_intel = flag(cfg, "feature_intelligence", true);
  const bool f_analytics = flag(cfg, "feature_analytics", true);
  const bool f_coach = flag(cfg, "feature_coach", false);

  std::string page = in.page.empty() ? "dashboard" : in.page;
  // The order counts: a page whose feature is off first becomes the dashboard, then the next line
  // sends a panel that is not configured to setup whatever was asked for.
  if ((page == "intelligence" && !f_intel) || (page == "analytics" && !f_analytics)) page = "dashboard";
  if (!configured) page = "setup";

  // Settings as the panes show them: voice lists joined by line feeds, secrets blanked.
  json shown = cfg;
  // A stored list ["a", "b"] becomes the text "a", a line feed and "b". Keys that already hold
  // text are left alone.
  for (const auto& key : kJoinedVoiceKeys) {
    auto it = shown.find(key);
    if (it == shown.end() || !it->is_array()) continue;
    std::string joined;
    for (std::size_t i = 0; i < it->size(); ++i) {
      if (i) joined += "\n";
      joined += text_of((*it)[i]);
    }
    *it = joined;
  }
  // The masks must be taken before the next line blanks the values, or they would be made from
  // empty text.
  json masked = masked_secrets(shown);
  shown = without_secrets(shown);
  // The wizard carries these masked (the B2 key id among them, an identifier by its name):
  // their inputs show the same mask, so a stored one reads as set, never as blank.
  for (const auto& key : kWizardMaskedKeys) {
    // Reads the original settings, because `shown` may already hold a blank here. A key with
    // nothing stored gets no mask, so its input does not look filled.
    auto value = cfg_text(cfg, key);
    if (value.empty()) continue;
    masked[key] = _mask_secret(value);
    shown[key] = "";
  }

  json wizard = json::object();
  for (const auto& key : kWizardMaskedKeys) wizard[key] = _mask_secret(cfg_text(cfg, key));
  for (const auto& key : kWizardClearKeys) wizard[key] = cfg_text(cfg, key);
  wizard["SHOPIFY_API_VERSION"] = cfg_text(cfg, "SHOPIFY_API_VERSION").empty() ? shared::kDefaultShopifyApiVersion
                                                                               : cfg_text(cfg, "SHOPIFY_API_VERSION");
  // The stored value keeps its type, so text or a null goes through unchanged; only a missing key
  // becomes true.
  for (const auto& key : kWizardEnabledKeys) wizard[key] = cfg.contains(key) ? cfg[key] : json(true);
  for (const auto& m : kCopyModes) {
    auto mode = cfg_text(cfg, m + "_mode");
    // A blank mode reads as "ai" in the wizard.
    wizard[m + "_mode"] = mode.empty() ? "ai" : mode;
    wizard[m + "_template"] = cfg_text(cfg, m + "_template");
  }
  for (const auto& key : {"thumbnail_enabled", "thumbnail_size", "thumbnail_crop_mode"}) {
    wizard[key] = cfg.contains(key) && !cfg[key].is_null() ? cfg[key] : json("");
  }
  // Masked as well, because the wizard copy becomes part of boot_json, which is written into the
  // page.
  wizard["social"] = cfg.contains("social") && cfg["social"].is_object() ? mask_secrets(cfg["social"]) : json::object();

  // `page` has already been moved off a switched-off feature, so at most one entry is true. A name
  // that is not in kPages leaves them all false.
  json active = json::object();
  for (const auto& p : kPages) {
    bool exists = !(p == "intelligence" && !f_intel) && !(p == "analytics" && !f_analytics);
    active[p] = exists && p == page;
  }

  // The state for the page's script. It repeats the flags given to the template from the same
  // variables, so the two cannot disagree.
  json boot = {
      {"version", kPanelVersion},
      {"page", page},
      {"configured", configured},
      {"setup_wizard_complete", setup_complete},
      {"worker_running", in.worker_running},
      {"templates", in.templates.is_array() ? in.templates : json::array()},
      {"wizard_data", wizard},
      {"feature_intelligence", f_intel},
      {"feature_analytics", f_analytics},
      {"feature_coach", f_coach},
  };

  return json{
      {"version", kPanelVersion},
      {"page", page},
      {"active", active},
      {"configured", configured},
      {"setup_wizard_complete", setup_complete},
      {"show_preflight", !configured && !setup_complete},
      {"cfg", shown},
      {"masked", masked},
      // Sections test these: an empty text must read as absent.
      {"voice_config_filename", or_false(cfg_text(cfg, "voice_config_filename"))},
      {"worker_running", in.worker_running},
      {"feature_intelligence", f_intel},
      {"feature_analytics", f_analytics},
      {"feature_coach", f_coach},
      // The shipping monitor's opt-in to Gelato draft orders (off unless the artist turned it on).
      {"shipping_gelato_draft_fallback", flag(cfg, "SHIPPING_GELATO_DRAFT_FALLBACK", false)},
      {"csrf_token", in.csrf_token},
      {"nonce", in.nonce},
      {"user_email", or_false(in.user_email)},
      {"user_ns_json", script_json(in.user_ns)},
      {"boot_json", script_json(boot)},
      {"favicon_data_uri", "data:image/svg+xml," + percent_encode(favicon_svg())},
      {"help_url", help_url()},
      {"setup", setup_page_context(cfg, in.user_email, help_url())},
      {"page_title", page_title(page, configured)},
      {"default_shopify_api_version", shared::kDefaultShopifyApiVersion},
  };
}

void compile_ui_template() {
  // If the lambda throws, std::call_once leaves the flag unset and passes the exception on, so the
  // next call tries again from the start.
  std::call_once(g_compile_once, [] {
    auto source = ui_asset("templates/index.mustache");
    if (!source) throw std::runtime_error("control-panel template templates/index.mustache is missing");
    // Partials are spliced in first, so that links inside them get their hashed addresses too.
    auto text = hashed_asset_links(expand_partials(std::string(*source), 0));
    auto tmpl = std::make_unique<mustache::mustache>(text);
    if (!tmpl->is_valid()) throw std::runtime_error("control-panel template: " + tmpl->error_message());
    // Stored only after the validity test, so a failed attempt leaves nothing half-made behind.
    compiled().tmpl = std::move(tmpl);
  });
}

std::string render_document(const json& context) {
  // Costs only a flag check once the template is compiled, and lets a caller render without having
  // registered the routes.
  compile_ui_template();
  auto& doc = compiled();
  // Done before the lock is taken, so that other requests wait only for the rendering itself.
  auto data = to_data(context);
  std::lock_guard lock(doc.mu);
  auto html = doc.tmpl->render(data);
  // Must stay under the lock: the error belongs to the shared template, and another request's
  // render could change it.
  if (!doc.tmpl->is_valid()) throw std::runtime_error("control-panel template: " + doc.tmpl->error_message());
  return html;
}

std::string render(Request& req, const std::string& page) {
  RenderRequest in;
  in.page = page;
  in.fresh = req.query("fresh") == "1";
  in.has_account = req.scope().has_account();
  // A failure to read the settings is logged and the page is rendered from empty ones, so the
  // visitor still gets an answer.
  try {
    in.cfg = req.config();
  } catch (const std::exception& e) {
    shared::get_logger("tovrane.app")->warn("Settings unavailable while rendering the panel: {}", e.what());
    in.cfg = json::object();
  }
  // The template list is optional in the same way, but its failure is not logged.
  try {
    in.templates = providers::_read_templates(req.scope());
  } catch (const std::exception&) {
    in.templates = json::array();
  }
  in.worker_running = worker_is_running(req.scope());
  in.csrf_token = csrf_token(req);
  in.nonce = req.nonce();
  auto& session = req.session();
  if (session.signed_in()) in.user_email = session.get_string("user_email");
  // The namespace uses the session's e-mail without the signed-in test that guards the shown
  // address, and only when there is no account key.
  in.user_ns = _compute_user_ns(req.account_key(), session.get_string("user_email"));
  return render_document(render_context(in));
}

void register_ui_routes(Router& router) {
  compile_ui_template();

  auto page_route = [](std::string page) {
    // The name is captured by value, because the handler outlives this call.
    return [page](Request& req, Response& res) { res.html(render(req, page)); };
  };
  router.get("/", [](Request& req, Response& res) {
    bool complete = false;
    try {
      // Settings that cannot be read count as an unfinished wizard, which leads to setup.
      complete = flag(req.config(), "setup_wizard_complete", false);
    } catch (const std::exception&) {
      complete = false;
    }
    // A typed or bookmarked /?page=<name> opens that page (the short addresses such as
    // /templates redirect here); the page remembered in the browser applies to a bare / only.
    auto asked = req.query("page");
    bool known = std::find(kPages.begin(), kPages.end(), asked) != kPages.end();
    // A name not in kPages is ignored. The choice made here is not final, as render_context can
    // still replace it with the dashboard or setup.
    res.html(render(req, known ? asked : (complete ? "dashboard" : "setup")));
  });
  // The page's CSRF token once more, for a page that outlived its session (a restart without
  // APP_SECRET_KEY draws new sessions): the page asks for it after a refusal and sends its
  // request again, keeping what the artist typed. Only the page's own origin can read the
  // answer (no cross-origin sharing is ever granted), and a request another site starts is
  // refused outright; the token is worth nothing outside this browser's session.
  router.get("/api/csrf-token", [](Request& req, Response& res) {
    // Set before the test below, so that the refusal is kept out of caches as well.
    res.header("Cache-Control", "no-store");
    if (request_from_another_site(req)) {
      res.json({{"ok", false}, {"error", "Cross-site request refused"}}, 403);
      return;
    }
    res.json({{"ok", true}, {"csrf_token", csrf_token(req)}});
  });
  router.get("/setup", page_route("setup"));
  router.get("/products", page_route("products"));
  router.get("/log", page_route("log"));

  // The three addresses answer with the same SVG whatever their file extension; the content type
  // tells the browser what it gets. 86400 seconds is one day.
  auto icon = [](Request&, Response& res) {
    res.bytes(favicon_svg(), "image/svg+xml");
    res.header("Cache-Control", "public, max-age=86400");
  };
  router.get("/favicon.ico", icon);
  router.get("/apple-touch-icon.png", icon);
  router.get("/apple-touch-icon-precomposed.png", icon);

  router.get("/static/<path:rest>", [](Request& req, Response& res) {
    auto match = match_static_asset(req.param("rest"));
    const EncodedAsset* asset = match.path.empty() ? nullptr : encoded_ui_asset(match.path);
    // An address that matches no asset and a match without a stored form both end here as a 404.
    if (!asset) {
      req.router().render_error(req, res, 404);
      return;
    }
    // The one form this reply sends, compressed once and kept; each form has its own validator.
    auto coding = preferred_coding(req.header("Accept-Encoding"), *asset);
    const std::string_view body = coding == "br" ? std::string_view(asset->brotli)
                                  : coding == "gzip" ? std::string_view(asset->gzip)
                                                     : asset->identity;
    // The validator is built for the coding just chosen, so a cached gzip copy is never confirmed
    // by the tag of the Brotli form.
    auto etag = coded_etag(asset->etag, coding);
    // These headers are set before the If-None-Match test, so a 304 carries the same validator and
    // caching rules as the full reply.
    res.header("ETag", etag);
    res.header("Vary", "Accept-Encoding");
    // Content-hashed addresses never change content; fixed addresses revalidate.
    res.header("Cache-Control", match.hashed ? "public, max-age=31536000, immutable" : "no-cache");
    if (etag_matches(req.header("If-None-Match"), etag)) {
      res.status(304);
      return;
    }
    res.encoded(body, ui_content_type(match.path), coding);
  });
}

}  // namespace tovrane::panel
