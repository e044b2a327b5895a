/*
 * Turns the stored settings into the one JSON object that the setup page's template reads.
 * setup_page_context first swaps settings that are not an object for an empty one, then small
 * readers reduce each value to trimmed text, a yes or no, or a block of input fields, so a missing
 * key and a null one come out alike. The preflight summary and the social blocks are built by
 * their own helpers and nested in the result. The settings are only read, and nothing is kept
 * between calls but the constant platform table.
 */
#include "panel/setup_page.h"

#include <vector>

#include "panel/oauth.h"
#include "panel/ui_shell.h"
#include "shared/text_util.h"

namespace tovrane::panel {

using namespace tovrane::web;

using nlohmann::json;

namespace {

// Missing and null both give "", text comes back trimmed, and other types come back in their JSON
// spelling: 1024 gives "1024" and false gives "false". An empty list gives "[]", so set() counts
// it as present.
std::string field_text(const json& cfg, const std::string& key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return "";
  if (it->is_string()) return shared::text::trim(it->get<std::string>());
  return it->dump();
}

bool set(const json& cfg, const std::string& key) { return !field_text(cfg, key).empty(); }

// A switch that was never stored counts as on. Text turns it off only when it is one of the four
// words below, in either case and with spaces around it ignored: " Off " is off, while "" is on.
bool switch_on(const json& cfg, const std::string& key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  auto t = shared::text::lower(field_text(cfg, key));
  return !(t == "false" || t == "0" || t == "no" || t == "off");
}

// `done` runs from 0 to 4. Four and three have their own sentence, one and two share the counted
// one, and zero falls through to the credentials hint.
std::string lead_for(int done) {
  if (done == 4)
    return "All 4 connected. Step through to confirm your settings, then you're ready to drop your first artwork.";
  if (done == 3) return "You're 3 of 4 set up. Step through the wizard to fill the gap and you're done.";
  if (done > 0)
    return "You already have " + std::to_string(done) +
           " of 4 connected. Step through the wizard to finish the rest.";
  return "Tovrane connects your existing accounts. You'll need credentials for three things, get them ready before "
         "stepping through setup.";
}

json preflight(const json& cfg, const std::string& user_name) {
  // One sign is enough: the "pod" backend by name, or a single credential of another store. A
  // blank STORAGE_BACKEND does not count here, although setup_page_context shows "pod" as checked
  // for it.
  const bool storage = field_text(cfg, "STORAGE_BACKEND") == "pod" || set(cfg, "B2_KEY_ID") ||
                       set(cfg, "R2_ACCESS_KEY_ID") || set(cfg, "DROPBOX_REFRESH_TOKEN") ||
                       set(cfg, "GDRIVE_REFRESH_TOKEN");
  std::vector<std::string> providers;
  if (set(cfg, "GELATO_API_KEY")) providers.push_back("Gelato");
  if (set(cfg, "PRINTFUL_TOKEN")) providers.push_back("Printful");
  if (set(cfg, "PRINTIFY_API_KEY")) providers.push_back("Printify");
  const bool shop = set(cfg, "SHOPIFY_STORE") && set(cfg, "SHOPIFY_ACCESS_TOKEN");
  const bool model = set(cfg, "ANTHROPIC_API_KEY");
  // Each group adds at most one, however many providers are set. Gelato and Printful plus a
  // complete shop, with no storage and no model, give 0 + 1 + 1 + 0 = 2, and the lead reads "2 of
  // 4 connected".
  const int done = int(storage) + int(!providers.empty()) + int(shop) + int(model);

  std::string name = field_text(cfg, "artist_name");
  if (name.empty()) name = shared::text::trim(user_name);
  std::string joined;
  for (const auto& p : providers) joined += (joined.empty() ? "" : ", ") + p;

  return {
      {"title", name.empty() ? "Before you begin" : "Welcome back, " + name},
      {"lead", lead_for(done)},
      {"storage_done", storage},
      {"provider_done", !providers.empty()},
      {"provider_note", joined + " connected"},
      {"shop_done", shop},
      {"shop_note", field_text(cfg, "SHOPIFY_STORE")},
      {"model_done", model},
  };
}

struct SocialField {
  const char* field;
  const char* label;
  bool secret;
};
struct SocialPlatform {
  const char* key;
  const char* label;
  std::vector<SocialField> fields;
};

// The table fixes the order of the blocks and of the inputs within them. `key` and `field` are
// both the names looked up in the settings and parts of the input ids, so renaming one here loses
// sight of values already stored.
const std::vector<SocialPlatform>& social_platforms() {
  static const std::vector<SocialPlatform> list = {
      {"instagram",
       "Instagram",
       {{"token", "Page Access Token", true},
        {"user_id", "Instagram Business Account ID", false},
        {"page_id", "Facebook Page ID", false}}},
      {"pinterest", "Pinterest", {{"token", "Access Token", true}, {"board_id", "Board ID", false}}},
      {"facebook", "Facebook", {{"token", "Page Access Token", true}, {"page_id", "Facebook Page ID", false}}},
      {"threads", "Threads", {{"token", "Threads Access Token", true}, {"user_id", "Threads User ID", false}}},
      {"bluesky", "Bluesky", {{"handle", "Handle", false}, {"app_password", "App Password", true}}},
  };
  return list;
}

json social_blocks(const json& cfg, const std::string& help_base) {
  json stored = json::object();
  // Each level is checked before it is entered, because operator[] on a const JSON object must not
  // be given a missing key.
  if (cfg.contains("social") && cfg["social"].is_object() && cfg["social"].contains("platforms") &&
      cfg["social"]["platforms"].is_object())
    stored = cfg["social"]["platforms"];
  json out = json::array();
  for (const auto& p : social_platforms()) {
    // A platform with nothing stored still gets its block, with blank fields, so the page can
    // offer it.
    json block = stored.contains(p.key) && stored[p.key].is_object() ? stored[p.key] : json::object();
    json fields = json::array();
    for (const auto& f : p.fields) {
      std::string value = field_text(block, f.field);
      fields.push_back({
          {"id", std::string("social_") + p.key + "_" + f.field},
          {"label", f.label},
          {"secret", f.secret},
          // A stored secret shows only as its mask, in the placeholder.
          {"value", f.secret ? "" : value},
          {"placeholder", f.secret ? _mask_secret(value) : ""},
      });
    }
    // Only a stored boolean true enables a platform. Unlike switch_on, a missing flag or the text
    // "true" leaves it off.
    bool enabled = block.contains("enabled") && block["enabled"].is_boolean() && block["enabled"].get<bool>();
    out.push_back({{"key", p.key},
                   {"label", p.label},
                   {"enabled", enabled},
                   {"help", help_base + "/" + p.key + "-setup"},
                   {"fields", fields}});
  }
  return out;
}

std::string or_default(const json& cfg, const std::string& key, const std::string& fallback) {
  auto v = field_text(cfg, key);
  return v.empty() ? fallback : v;
}

}  // namespace

json setup_page_context(const json& cfg_in, const std::string& user_name, const std::string& help_base) {
  const json cfg = cfg_in.is_object() ? cfg_in : json::object();
  std::string backend = field_text(cfg, "STORAGE_BACKEND");
  // A blank backend is shown as "pod". A name outside the five below leaves all five flags false.
  if (backend.empty()) backend = "pod";
  json storage = json::object();
  for (const char* b : {"pod", "b2", "r2", "dropbox", "google_drive"}) storage[b] = backend == b;

  std::string exif = field_text(cfg, "exif_mode");
  // Anything but exactly "tags" or "off" becomes "full", so one and only one of the three exif
  // flags is true.
  if (exif != "tags" && exif != "off") exif = "full";

  const bool ai_on = switch_on(cfg, "ANTHROPIC_ENABLED");
  bool rules = false;
  // Lists are tested directly and not through set(), which would take an empty list for a value
  // because it reads as "[]".
  for (const char* k : {"copy_voice_rules", "copy_content_rules", "copy_examples", "copy_never_use", "copy_never_mention"})
    if (cfg.contains(k) &&
        ((cfg[k].is_string() && !field_text(cfg, k).empty()) || (cfg[k].is_array() && !cfg[k].empty())))
      rules = true;

  std::string artwork_type = field_text(cfg, "artwork_type");
  if (artwork_type.empty()) artwork_type = field_text(cfg, "artwork_medium");

  const std::string app_url = oauth_settings().public_app_url;
  const std::string shop = field_text(cfg, "SHOPIFY_STORE");

  // The shop prefill and the public address go out as false when blank, since a template section
  // treats an empty text as present. Without a public address the Shopify redirect is the bare
  // path.
  return {
      {"preflight", preflight(cfg, user_name)},
      {"storage", storage},
      {"exif_full", exif == "full"},
      {"exif_tags", exif == "tags"},
      {"exif_off", exif == "off"},
      {"ai_on", ai_on},
      {"ai_off", !ai_on},
      {"copy_rules_shown", rules && ai_on},
      {"artwork_type", artwork_type},
      {"artwork_echo", field_text(cfg, "artwork_type").empty() ? "(set your artwork type in the previous step)"
                                                               : field_text(cfg, "artwork_type")},
      {"shop_prefill", shop.empty() ? json(false) : json("https://" + shop)},
      {"public_app_url", app_url.empty() ? json(false) : json(app_url)},
      {"shopify_redirect", app_url + "/oauth/shopify/callback"},
      {"shopify_scopes", shopify_scopes()},
      {"gelato_affiliate", or_default(cfg, "GELATO_AFFILIATE_URL", "https://www.gelato.com")},
      {"printful_affiliate", or_default(cfg, "PRINTFUL_AFFILIATE_URL", "https://www.printful.com")},
      {"printify_affiliate", or_default(cfg, "PRINTIFY_AFFILIATE_URL", "https://printify.com")},
      {"thumbnail_enabled", or_default(cfg, "thumbnail_enabled", "false")},
      {"thumbnail_size", or_default(cfg, "thumbnail_size", "1024")},
      {"thumbnail_crop_mode", or_default(cfg, "thumbnail_crop_mode", "center")},
      {"social", social_blocks(cfg, help_base)},
      {"has_printful", set(cfg, "PRINTFUL_TOKEN")},
      {"has_printify", set(cfg, "PRINTIFY_API_KEY")},
  };
}

}  // namespace tovrane::panel
