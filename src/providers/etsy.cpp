/*
 * Puts one artwork on sale in an Etsy shop, and offers the steps of that work as functions of
 * their own. A drop enters at create_listings_for_drop, which reads the settings, picks a picture
 * and then, for the physical and the digital listing in turn, creates a draft, uploads to it and
 * publishes it. Plain requests go through _http and the module's request loop, while uploads run a
 * separate loop against the same base address. The listing id from create_listing ties the later
 * steps together, so creation comes first and publishing last. Exceptions from these steps are
 * caught per listing, so one failed listing does not stop the other.
 */
#include "providers/etsy.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include "shared/clock.h"
#include "shared/text_util.h"

namespace tovrane::providers::etsy {

namespace http = shared::http;
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Built on the first call and kept until the program ends, so requests, uploads and log lines
// share one module and one base address.
const ProviderModule& module() {
  static const ProviderModule m(ModuleProfile{.module = "etsy",
                                              .display = "Etsy",
                                              .base_env = "ETSY_API_BASE",
                                              .default_base = kDefaultApiBase,
                                              .remember_timeouts = false});
  return m;
}

// An empty app key leaves x-api-key out altogether instead of sending the header with an empty
// value.
http::Headers _headers(const std::string& token, const std::string& api_key) {
  http::Headers h = {{"Authorization", "Bearer " + token}};
  if (!api_key.empty()) h["x-api-key"] = api_key;
  return h;
}

// With "abc" and "xyz" the result is "abc:xyz"; with "abc:xyz" and no secret the text is returned
// as it stands; with "abc" alone it is empty. missing_settings relies on that empty result to tell
// that the secret is still needed.
std::string x_api_key(const std::string& keystring, const std::string& shared_secret) {
  if (keystring.empty()) return "";
  // A key pasted in the combined form already carries its secret.
  if (shared_secret.empty() && keystring.find(':') != std::string::npos) return keystring;
  if (shared_secret.empty()) return "";
  return keystring + ":" + shared_secret;
}

// Blank values count as missing because the fields are trimmed first. With only ETSY_API_KEY set
// to "abc" the result is "ETSY_ACCESS_TOKEN, ETSY_SHOP_ID, ETSY_SHARED_SECRET". The adapter takes
// an empty result as configured, so a new required setting belongs in this function.
std::string missing_settings(const json& config) {
  std::vector<std::string> missing;
  for (const char* key : {"ETSY_ACCESS_TOKEN", "ETSY_SHOP_ID", "ETSY_API_KEY"})
    if (trimmed_field(config, key).empty()) missing.push_back(key);
  const std::string key = trimmed_field(config, "ETSY_API_KEY");
  // The secret is asked for only once a key is present that does not carry it already; while the
  // key itself is missing, just the key is named.
  if (!key.empty() && x_api_key(key, trimmed_field(config, "ETSY_SHARED_SECRET")).empty())
    missing.push_back("ETSY_SHARED_SECRET");
  std::string out;
  for (const auto& m : missing) out += (out.empty() ? "" : ", ") + m;
  return out;
}

std::string unauthorized_text(const std::string& reply_body) {
  // Lower-casing the reply lets both searches match whatever capitals Etsy uses in its message.
  const std::string low = lower(reply_body);
  if (low.find("x-api-key") != std::string::npos || low.find("api key") != std::string::npos)
    return "Etsy refused the app key (x-api-key, 401): check ETSY_API_KEY and ETSY_SHARED_SECRET (Etsy's form is "
           "keystring:shared_secret)";
  return "Etsy access token expired or revoked (401) - enter a new ETSY_ACCESS_TOKEN in the settings";
}

http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& api_key, http::Options opts, const CallPolicy& policy) {
  auto headers = _headers(token, api_key);
  // Headers of the caller are laid over the standard ones, so on the same name the caller's value
  // wins. The merged set then replaces opts.headers before the options are moved on.
  for (auto& [k, v] : opts.headers) headers[k] = v;
  opts.headers = std::move(headers);
  return module().http(method, path, std::move(opts), policy);
}

namespace {

std::string shop_path(const std::string& shop_id) { return "/application/shops/" + path_segment(shop_id); }

// The listing id stays JSON as it came from Etsy's reply, number or string, and becomes text only
// here, where the path is built.
std::string listing_path(const std::string& shop_id, const json& listing_id) {
  return shop_path(shop_id) + "/listings/" + path_segment(json_text(listing_id));
}

}  // namespace

json test_connection(const std::string& token, const std::string& shop_id, const std::string& api_key) {
  json result = module().test_connection([&] { return _http("GET", shop_path(shop_id), token, api_key); },
                                         [](const json& reply, json& result) {
                                           result["shop_name"] =
                                               reply.is_object() ? reply.value("shop_name", json("")) : "";
                                         });
  const std::string error = result.value("error", "");
  // The prefix "HTTP 401: " is 10 characters long, so substr(10) hands just the reply text to
  // unauthorized_text, which needs it to tell a refused app key from an expired token. Changing
  // the wording of that prefix in the module would switch this translation off.
  if (error.rfind("HTTP 401: ", 0) == 0) result["error"] = unauthorized_text(error.substr(10));
  return result;
}

std::vector<json> get_shipping_profiles(const std::string& token, const std::string& shop_id,
                                        const std::string& api_key) {
  std::vector<json> out;
  try {
    auto resp = _http("GET", shop_path(shop_id) + "/shipping-profiles", token, api_key);
    raise_for_status(resp);
    auto reply = resp.json();
    // A reply that is no object, or has no "results", ends as an empty list without a warning;
    // entries that are no objects are passed over. A missing id or title stays in the row as null.
    auto results = reply.is_object() ? reply.value("results", json::array()) : json::array();
    if (results.is_array())
      for (const auto& p : results)
        if (p.is_object())
          out.push_back({{"profile_id", p.value("shipping_profile_id", json())}, {"title", p.value("title", json())}});
  } catch (const std::exception& e) {
    module().log()->warn("Could not fetch Etsy shipping profiles: {}", e.what());
    // Rows gathered before the exception are dropped, so the caller gets either the complete list
    // or none.
    out.clear();
  }
  return out;
}

// The length is counted in characters, not bytes, so accented letters are not cut in half. A title
// of 150 characters with a limit of 140 keeps at most 139 and gains the ellipsis, which makes 140.
// max_length must be at least 1, since max_length - 1 is unsigned and would wrap at 0.
std::string _truncate(const std::string& text, size_t max_length) {
  if (shared::text::utf8_length(text) <= max_length) return text;
  return shared::text::rstrip(cut(text, max_length - 1)) + "\xE2\x80\xA6";
}

std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    // The limit counts tags that were kept, so tags that end up empty do not use up one of the 13
    // places.
    if (out.size() == ETSY_TAG_MAX) break;
    std::string cleaned;
    const auto* s = reinterpret_cast<const uint8_t*>(tag.data());
    const int32_t len = static_cast<int32_t>(tag.size());
    for (int32_t i = 0; i < len;) {
      const int32_t start = i;
      UChar32 c;
      // U8_NEXT moves i past one whole character and gives a negative c for malformed UTF-8. Such
      // bytes fail the c >= 0 test and become a blank, while an allowed character is copied as its
      // original bytes from start to i.
      U8_NEXT(s, i, len, c);
      const bool allowed = c >= 0 && (u_isalpha(c) || u_isdigit(c) || c == ' ' || c == '-' || c == '\'' ||
                                      c == 0x2122 || c == 0x00A9 || c == 0x00AE);
      if (allowed)
        cleaned.append(tag, static_cast<size_t>(start), static_cast<size_t>(i - start));
      else
        cleaned += ' ';
    }
    // The first trim keeps leading blanks from using up the 20 characters; the second removes a
    // blank that the cut may have left at the end. A tag such as "###" turns into blanks, then
    // into nothing, and is left out.
    cleaned = trim(cut(trim(cleaned), ETSY_TAG_LENGTH));
    if (!cleaned.empty()) out.push_back(cleaned);
  }
  return out;
}

namespace {

// A draft of the shop with this title and type, as a create reply would carry it.
std::optional<http::Response> find_draft(const std::string& token, const std::string& shop_id,
                                         const std::string& api_key, const std::string& title,
                                         const std::string& type) {
  http::Options opts;
  opts.params = {{"state", "draft"}, {"limit", "100"}};
  auto resp = _http("GET", shop_path(shop_id) + "/listings", token, api_key, std::move(opts));
  // A failed search throws instead of returning nullopt, because nullopt means that no such draft
  // exists and the listing may be sent again. Taking an error for that answer could create a
  // second listing.
  if (resp.status != 200) throw ProviderError(fmt::format("Etsy draft search {}", resp.summary(200)));
  auto reply = resp.json();
  auto results = reply.is_object() ? reply.value("results", json()) : json();
  if (!results.is_array()) throw ProviderError("Etsy draft search: unexpected reply");
  for (const auto& l : results) {
    // The title must match exactly, so the caller has to pass it as it was sent, already shortened
    // by _truncate. Comparing with the full title would miss the draft of a long-titled artwork.
    if (!l.is_object() || field_text(l, "title") != title) continue;
    // A listing names its kind in listing_type (the create request calls it type).
    if (!type.empty() && !field_text(l, "listing_type").empty() && field_text(l, "listing_type") != type) continue;
    http::Response found;
    // Status 201 and the draft as body let create_listing handle a found draft just like the reply
    // to a fresh create request.
    found.status = 201;
    found.body = l.dump();
    return found;
  }
  return std::nullopt;
}

}  // namespace

json create_listing(const std::string& token, const std::string& shop_id, const std::string& title,
                    const std::string& description, const std::string& price, const std::vector<std::string>& tags,
                    const std::string& shipping_profile_id, bool digital, long long taxonomy_id,
                    const std::string& api_key) {
  // The price is read as a number and written back as text for the form, so a price that is no
  // number throws before anything is sent to Etsy.
  auto amount = json_number(json(price));
  if (!amount) throw std::invalid_argument("could not convert the price to a number: '" + price + "'");
  // Kept in a variable because the form body and the draft lookup below must use the very same
  // shortened title.
  const std::string listing_title = _truncate(title, ETSY_TITLE_MAX);
  const std::string type = digital ? "download" : "physical";
  // A form body, as Etsy takes it: a list repeats its field once per value, and an empty list
  // (materials) is left out. A new listing is always a draft.
  http::Params body = {{"quantity", "1"},
                       {"title", listing_title},
                       {"description", _truncate(description, ETSY_DESC_MAX)},
                       {"price", json_text(json(*amount))},
                       {"who_made", "i_did"},
                       {"when_made", "made_to_order"},
                       {"taxonomy_id", std::to_string(taxonomy_id)}};
  for (const auto& tag : clean_tags(tags)) body.push_back({"tags", tag});
  body.push_back({"type", type});
  // Just physical listings carry a shipping profile; for a download the parameter is ignored and
  // may be empty, as the digital branch of the drop passes it. For a physical listing an empty or
  // non-numeric id throws before the request.
  if (!digital) {
    auto profile = json_integer(json(shipping_profile_id));
    if (!profile)
      throw std::invalid_argument("the shipping profile id is not a whole number: '" + shipping_profile_id + "'");
    body.push_back({"shipping_profile_id", std::to_string(*profile)});
  }
  CallPolicy policy;
  // The lambda holds references to this function's arguments and locals. That works because the
  // policy is used during the _http call below and not after this function returns; storing it for
  // later would leave them dangling.
  policy.lookup_before_repeat = [&] { return find_draft(token, shop_id, api_key, listing_title, type); };
  auto resp = _http("POST", shop_path(shop_id) + "/listings", token, api_key, http::form_body(body), policy);
  if (resp.status == 401) throw ProviderError(fmt::format("Etsy create_listing: {}", unauthorized_text(resp.body)));
  if (resp.status != 200 && resp.status != 201)
    throw ProviderError(fmt::format("Etsy create_listing HTTP {}: {}", resp.status, cut(resp.body, 400)));
  auto reply = resp.json();
  // A reply that is no object is replaced by an empty one, so the reads below give a null
  // listing_id, an empty url and the state "draft" instead of throwing.
  if (!reply.is_object()) reply = json::object();
  module().log()->info("Etsy listing created - id: {}", field_text(reply, "listing_id"));
  return {{"listing_id", reply.value("listing_id", json())},
          {"url", field_text(reply, "url")},
          {"state", or_default(field_text(reply, "state"), "draft")}};
}

namespace {

// Lower-casing makes "print.PNG" and "print.png" give the same media type in both functions below.
std::string lower_extension(const fs::path& p) { return lower(p.extension().string()); }

// Anything other than .png and .webp is declared as JPEG, including a file without an extension.
std::string image_media_type(const fs::path& p) {
  auto ext = lower_extension(p);
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// Unlike the image variant, an unknown extension falls back to application/octet-stream, which
// claims nothing about the content of the download.
std::string file_media_type(const fs::path& p) {
  auto ext = lower_extension(p);
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".zip") return "application/zip";
  return "application/octet-stream";
}

// What differs between the image and the file upload. The two callers fill it by position, so the
// order of the fields matters when one is added or moved.
struct Upload {
  std::string field;       // "image" or "file"
  bool named;              // the file's name goes with it as the field "name" (digital files)
  std::string media_type;  // of the part
  double timeout;
  const char* error_name;  // "upload_image" / "upload_listing_file"
  const char* gave_up;     // "Etsy image upload failed after retries"
};

// The uploads' own loop: a 429 waits and tries again, any other error status raises at once,
// a request failure is tried again at once.
json upload(const std::string& token, const std::string& api_key, const std::string& path, const fs::path& file,
            const Upload& u) {
  // Checked once before the loop, so a missing file throws at once and uses up no attempts.
  if (!fs::is_regular_file(file)) throw ProviderError("No such file: " + file.string());
  const std::string url = module().api_base() + path;
  std::optional<std::string> failure;
  for (int n = 0; n < RETRY_ATTEMPTS; ++n) {
    // The options and their form parts are built anew on each pass, because the request below
    // moves them away and nothing usable would be left for a second attempt.
    http::Options opts;
    opts.headers["Authorization"] = "Bearer " + token;
    if (!api_key.empty()) opts.headers["x-api-key"] = api_key;
    opts.timeout = u.timeout;
    // Set to 0 so that this loop alone decides how often the upload is tried.
    opts.max_retries = 0;
    http::FormPart part;
    part.name = u.field;
    part.file_path = file.string();
    part.filename = file.filename().string();
    part.content_type = u.media_type;
    opts.form.push_back(std::move(part));
    if (u.named) {
      http::FormPart name;
      name.name = "name";
      name.value = file.filename().string();
      opts.form.push_back(std::move(name));
    }
    auto resp = http::session_request("POST", url, std::move(opts));
    if (resp.network_error()) {
      failure = resp.error;
      continue;
    }
    if (resp.status == 429) {
      // The wait doubles with each attempt: 1, 2, then 4 times RETRY_BACKOFF for n = 0, 1, 2. A
      // numeric Retry-After header replaces that value altogether.
      double wait = RETRY_BACKOFF * std::pow(2.0, n);
      if (auto secs = json_number(json(resp.header("Retry-After")))) wait = *secs;
      module().log()->warn("Etsy rate limited - waiting {:.1f}s", wait);
      // After the last attempt there is nothing left to wait for, so the sleep is skipped and the
      // loop ends.
      if (n < RETRY_ATTEMPTS - 1) shared::sleep_seconds(wait);
      continue;
    }
    if (resp.status != 200 && resp.status != 201)
      throw ProviderError(fmt::format("Etsy {} HTTP {}: {}", u.error_name, resp.status, cut(resp.body, 400)));
    auto reply = resp.json();
    return reply.is_object() ? reply : json::object();
  }
  // Reached when no attempt got a final answer. If at least one attempt failed on the network, its
  // latest error text is thrown as a connection error, even when other attempts were rate limited;
  // with rate limits alone the gave_up text is used.
  if (failure) throw ProviderConnectionError(*failure);
  throw ProviderError(u.gave_up);
}

}  // namespace

// Returns null, not an exception, when an accepted reply names no listing_image_id; the drop does
// not use the returned value.
json upload_listing_image(const std::string& token, const std::string& shop_id, const json& listing_id,
                          const fs::path& image_path, const std::string& api_key) {
  auto reply = upload(token, api_key, listing_path(shop_id, listing_id) + "/images", image_path,
                      {"image", false, image_media_type(image_path), kImageUploadTimeout, "upload_image",
                       "Etsy image upload failed after retries"});
  return reply.value("listing_image_id", json());
}

json upload_listing_file(const std::string& token, const std::string& shop_id, const json& listing_id,
                         const fs::path& file_path, const std::string& api_key) {
  auto reply = upload(token, api_key, listing_path(shop_id, listing_id) + "/files", file_path,
                      {"file", true, file_media_type(file_path), kFileUploadTimeout, "upload_listing_file",
                       "Etsy file upload failed after retries"});
  // The id is looked for at the top of the reply first, then in the first entry of a "results"
  // list. When neither has it, null is logged and returned.
  json id = reply.value("listing_file_id", json());
  if (id.is_null()) {
    auto results = reply.value("results", json());
    if (results.is_array() && !results.empty() && results[0].is_object())
      id = results[0].value("listing_file_id", json());
  }
  module().log()->info("Etsy listing file uploaded - file_id: {}", json_text(id));
  return id;
}

// An error status is logged and gives false rather than an exception, so the drop still records
// the listing, with published set to false. Exceptions from the request itself pass through to the
// caller.
bool publish_listing(const std::string& token, const std::string& shop_id, const json& listing_id,
                     const std::string& api_key) {
  auto resp = _http("PATCH", listing_path(shop_id, listing_id), token, api_key, http::form_body({{"state", "active"}}));
  if (resp.status != 200 && resp.status != 201) {
    module().log()->warn("Etsy publish listing {} HTTP {}: {}", json_text(listing_id), resp.status,
                         cut(resp.body, 200));
    return false;
  }
  auto reply = resp.json();
  const std::string state = field_text(reply, "state");
  module().log()->info("Etsy listing {} state: {}", json_text(listing_id), state);
  return state == "active";
}

namespace {

// The error_code overload keeps a path that cannot be examined from throwing; it simply counts as
// not there. An empty path is refused before the file system is asked.
bool file_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

// Returns one entry per listing that came through all its steps, and an empty list when settings,
// shipping profile or picture are missing. Those checks run before the first request, so such a
// drop leaves nothing behind on Etsy.
std::vector<json> create_listings_for_drop(const json& config, const fs::path& image_path, const json& metadata,
                                           const std::vector<std::string>& tags) {
  const auto& log = module().log();
  std::vector<json> results;
  const std::string token = trimmed_field(config, "ETSY_ACCESS_TOKEN");
  const std::string api_key =
      x_api_key(trimmed_field(config, "ETSY_API_KEY"), trimmed_field(config, "ETSY_SHARED_SECRET"));
  const std::string shop_id = trimmed_field(config, "ETSY_SHOP_ID");
  const std::string profile = trimmed_field(config, "ETSY_SHIPPING_PROFILE");
  const std::string physical_flag = lower(trimmed_field(config, "ETSY_LIST_PHYSICAL"));
  const std::string digital_flag = lower(trimmed_field(config, "ETSY_LIST_DIGITAL"));
  // The two switches have opposite defaults: an unset ETSY_LIST_PHYSICAL means on, as just
  // "false", "0" and "no" turn it off, while an unset ETSY_LIST_DIGITAL means off until it says
  // "true", "1" or "yes".
  const bool physical = !(physical_flag == "false" || physical_flag == "0" || physical_flag == "no");
  const bool digital = digital_flag == "true" || digital_flag == "1" || digital_flag == "yes";
  const std::string physical_price = or_default(trimmed_field(config, "ETSY_PHYSICAL_PRICE"), "49.99");
  const std::string digital_price = or_default(trimmed_field(config, "ETSY_DIGITAL_PRICE"), "9.99");

  if (const auto missing = missing_settings(config); !missing.empty()) {
    log->warn("Etsy not configured (missing {}) - skipping", missing);
    return results;
  }
  // A missing shipping profile ends the whole drop, digital listing included. A shop that sells
  // just downloads has to switch the physical listing off to get past this point.
  if (physical && profile.empty()) {
    log->error(
        "Etsy: ETSY_SHIPPING_PROFILE required for physical listings. Create a profile in Etsy shop settings and add "
        "the ID to Tovrane config.");
    return results;
  }
  const std::string title = or_default(field_text(metadata, "title"), "Untitled Artwork");
  const std::string description = or_default(field_text(metadata, "description"), "Original fine art print.");
  std::vector<std::string> clean;
  for (const auto& t : tags)
    if (auto s = trim(t); !s.empty()) clean.push_back(s);

  // The picture shown on the listing is the thumbnail when that file exists, else the artwork file
  // itself. Both listings use the same one.
  std::string listing_image;
  const std::string thumb = field_text(metadata, "thumbnail_path");
  if (file_exists(thumb))
    listing_image = thumb;
  else if (file_exists(image_path.string()))
    listing_image = image_path.string();
  if (listing_image.empty()) {
    log->error("Etsy: no local image available for listing - skipping");
    return results;
  }

  if (physical) {
    // The draft is published last, after its image is in place. If a step throws, the listing is
    // not added to the results and the digital one below is still tried.
    try {
      auto listing = create_listing(token, shop_id, title, description, physical_price, clean, profile, false,
                                    TAXONOMY_ART_PRINTS, api_key);
      upload_listing_image(token, shop_id, listing["listing_id"], listing_image, api_key);
      bool published = publish_listing(token, shop_id, listing["listing_id"], api_key);
      results.push_back({{"listing_id", listing["listing_id"]},
                         {"url", listing["url"]},
                         {"type", "physical"},
                         {"published", published}});
      log->info("Etsy physical listing done - id: {} published: {}", json_text(listing["listing_id"]),
                published ? "True" : "False");
    } catch (const std::exception& e) {
      log->error("Etsy physical listing failed: {}", e.what());
    }
  }
  if (digital) {
    // The download has to be the artwork file itself. The thumbnail may serve as listing picture
    // but is never sold in its place, so without the local file there is no digital listing.
    if (!file_exists(image_path.string())) {
      log->warn("Etsy: digital listing - no local print file available, skipping digital");
    } else {
      try {
        auto listing = create_listing(token, shop_id, title, description, digital_price, clean, "", true,
                                      TAXONOMY_DIGITAL, api_key);
        upload_listing_image(token, shop_id, listing["listing_id"], listing_image, api_key);
        // The download file is attached before publishing, so a failed file upload leaves a draft
        // instead of an active listing with nothing to deliver.
        upload_listing_file(token, shop_id, listing["listing_id"], image_path, api_key);
        bool published = publish_listing(token, shop_id, listing["listing_id"], api_key);
        results.push_back({{"listing_id", listing["listing_id"]},
                           {"url", listing["url"]},
                           {"type", "digital"},
                           {"published", published}});
        log->info("Etsy digital listing done - id: {} published: {}", json_text(listing["listing_id"]),
                  published ? "True" : "False");
      } catch (const std::exception& e) {
        log->error("Etsy digital listing failed: {}", e.what());
      }
    }
  }
  return results;
}

ProviderAdapter adapter() {
  ProviderAdapter a;
  a.key = "etsy";
  a.display = "Etsy";
  // Etsy refuses every request without its app key, so the key and its secret belong to the set.
  a.configured = [](const json& cfg) { return missing_settings(cfg).empty(); };
  a.test_connection = [](const json& cfg) {
    // Missing settings are reported by name without a request, in the same {ok, error} form that
    // the real check returns.
    if (const auto missing = missing_settings(cfg); !missing.empty())
      return json{{"ok", false}, {"error", "Etsy needs " + missing}};
    return test_connection(trimmed_field(cfg, "ETSY_ACCESS_TOKEN"), trimmed_field(cfg, "ETSY_SHOP_ID"),
                           x_api_key(trimmed_field(cfg, "ETSY_API_KEY"), trimmed_field(cfg, "ETSY_SHARED_SECRET")));
  };
  a.create_products_for_drop = create_listings_for_drop;
  a.expected_products = [](const json&) { return 0; };
  return a;
}

}  // namespace tovrane::providers::etsy
