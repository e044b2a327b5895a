/*
 * Announces a finished drop on the enabled social platforms and returns one JSON result per
 * platform tried. publish_drop reads the settings, picks the platforms, obtains one shared copy
 * object (written by the Anthropic API or filled from manual templates) and hands it to the
 * posters in turn. Each poster takes its own members from that copy, cuts them to a length limit
 * and answers with a status object instead of stopping the others. Posts to Instagram and Threads
 * take two steps, a container and then its publication, so the order of calls matters there.
 * Secrets are taken out of error texts before these reach results or logs.
 */
#include "worker/announce/social_publisher.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "worker/announce/announce_text.h"

namespace tovrane::worker::announce {

namespace fs = std::filesystem;
namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> social_log() { return shared::get_logger("tovrane_social"); }

constexpr const char* kCopyModel = "claude-sonnet-4-20250514";
constexpr int kCopyMaxTokens = 1500;
// Takes the place of REQUEST_TIMEOUT in the two calls that send image bytes: the Bluesky blob and
// the Facebook page photo.
constexpr double kUploadTimeout = 60;

// A reply id (text or number) as text.
std::string id_text(const json& v) {
  // Ids arrive as JSON strings or numbers depending on the reply, and both forms end up as the
  // same text: "123" and 123 give 123. Anything else, null included, gives an empty text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// Answers null when the reply is not an object, which covers a body that failed to parse, so
// id_text(id_member(...)) can be applied to any reply without a check first.
json id_member(const json& reply, const std::string& key) {
  return reply.is_object() && reply.contains(key) ? reply[key] : json();
}

// Only a JSON true counts. The text "true" or the number 1 leaves a platform switched off.
bool is_true(const json& obj, const std::string& key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_boolean() && obj[key].get<bool>();
}

// The failure shape shared by the posters and publish_drop; successful posts carry "ok" in the
// same "status" member.
json error_result(const std::string& text) { return json{{"status", "error"}, {"error", text}}; }

bool ok_status(int status) { return status == 200 || status == 201; }

// The extension alone decides, without regard to case, so "A.PNG" is sent as PNG. Every other
// extension, or none, is declared as JPEG.
std::string image_mime(const std::string& path) {
  std::string ext = to_lower(fs::path(path).extension().string());
  if (ext == ".png") return "image/png";
  return "image/jpeg";
}

// The error_code overload keeps a path that cannot be examined from throwing; it counts as no
// file, and the posters then take their route without a local image.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The setting wins over the environment variable of the same name, and a value of blanks counts as
// unset in both. Trailing slashes are removed because callers append paths that begin with one;
// the fallback is returned as it stands.
std::string setting_or_env(const json& settings, const char* key, const std::string& fallback) {
  std::string v = trim(json_text(settings, key));
  if (v.empty()) v = trim(shared::env_or(key));
  if (v.empty()) return fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Reads the shared clock, so the time stamps follow whatever clock the program has installed. The
// formats used here give at most 20 characters, well within the buffer; a longer format must still
// fit 64 bytes with its terminator.
std::string utc_now(const char* fmt) {
  std::time_t t = std::chrono::system_clock::to_time_t(shared::clock().now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

http::Options json_request(const ordered_json& body, http::Headers headers, double timeout) {
  http::Options o;
  o.headers = std::move(headers);
  // Set after the caller's headers are moved in, so the JSON type replaces an entry they may hold
  // under this name.
  o.headers["Content-Type"] = "application/json";
  o.body = body.dump();
  o.timeout = timeout;
  o.max_retries = 0;  // announcements are posted once; a lost POST is never repeated
  return o;
}

http::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Error text of a failed call, with the platform's secrets taken out.
std::string failure_text(const http::Response& r, size_t n, std::initializer_list<std::string> secrets) {
  // Without an HTTP reply there is only the transport error to show; otherwise the response
  // summary, limited by n, is used.
  std::string t = r.network_error() ? r.error : r.summary(n);
  for (const auto& s : secrets) t = redact(t, s);
  return t;
}

// Shows the start of the reply body itself, where failure_text shows a summary. Its callers deal
// with network errors first, so a reply has arrived by the time it is used.
std::string body_prefix(const http::Response& r, size_t n, std::initializer_list<std::string> secrets) {
  std::string t = r.body.substr(0, n);
  for (const auto& s : secrets) t = redact(t, s);
  return t;
}

// Python str.format over named placeholders: "{name}" and "{{"/"}}". Returns false when
// the template cannot be filled (unknown name, conversion or format specifier, unbalanced brace).
bool fill_template(const std::string& tpl, const std::map<std::string, std::string>& values, std::string& out) {
  // On failure this may hold a partly filled text, so callers must use it only when the result is
  // true.
  out.clear();
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c == '{') {
      // Doubled braces are tested before a placeholder is looked for, so "{{title}}" comes out as
      // "{title}" and is not filled.
      if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
        out.push_back('{');
        ++i;
        continue;
      }
      size_t close = tpl.find('}', i + 1);
      if (close == std::string::npos) return false;
      // Everything between the braces is the lookup key. For "{title}" at i = 0 the closing brace
      // is at 6 and the key is the 5 characters between; "{title:10}" or "{title!r}" finds no such
      // key and fails.
      std::string name = tpl.substr(i + 1, close - i - 1);
      auto it = values.find(name);
      if (it == values.end()) return false;
      // The value goes straight to the output and is not scanned again, so braces inside an
      // artwork title are plain text.
      out += it->second;
      // Leaves i on the closing brace, and the loop's own increment steps past it. Otherwise that
      // brace would be read as an unbalanced one.
      i = close;
    } else if (c == '}') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      return false;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Reads in binary mode so that image bytes are not altered. A file that cannot be opened throws,
// which the Bluesky poster turns into a post without its image.
std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using shared::text::join;

// What the prompt needs for one platform: the instructions shown to the model and the JSON members
// it must return. The keys must stay equal to the names the platform's poster reads, since a
// member under another name is read as empty text.
struct PlatformRules {
  std::vector<std::string> lines;
  std::vector<std::string> keys;
};

// Indexed by the platform names used in the settings. A new platform needs an entry here, or the
// prompt will ask for no copy on its behalf.
const std::map<std::string, PlatformRules>& copy_rules() {
  static const std::map<std::string, PlatformRules> rules = {
      {"pinterest",
       {{"pinterest_title: under 60 chars, keyword-rich for search discovery.",
         "pinterest_description: 300-500 chars. SEO-rich, discovery-oriented, keyword-dense. Include relevant "
         "keywords naturally - think search engine optimization. No hashtag spam. End with the product URL."},
        {"pinterest_title", "pinterest_description"}}},
      {"instagram",
       {{"instagram_caption: 150-300 chars body. Personal, voice-forward, engaging. Can use emojis sparingly if the "
         "voice supports it. No URL, no hashtags in the caption body.",
         "instagram_hashtags: array of 15-20 strings, mix broad and niche art tags, no # prefix."},
        {"instagram_caption", "instagram_hashtags"}}},
      {"facebook",
       {{"facebook_text: 100-200 chars. Conversational, direct, mid-length. Speak to an art buyer. Include a call to "
         "action and the product URL."},
        {"facebook_text"}}},
      {"bluesky",
       {{"bluesky_text: 280 char max total including URL. Short, punchy, personality-driven. One or two hashtags "
         "max. Include the shop link."},
        {"bluesky_text"}}},
      {"threads",
       {{"threads_text: 200 char max. Brief, casual, personality-first. More conversational than Bluesky. Include the "
         "shop link."},
        {"threads_text"}}},
  };
  return rules;
}

// Multipart photo upload to a Facebook page (used by the page post and Instagram's fallback).
http::Response upload_page_photo(const SocialHosts& hosts, const std::string& page_id, const std::string& token,
                                 const std::string& image_path, const std::string& caption, bool published) {
  // With published set to false the photo is stored on the page's account without appearing as a
  // post, which is how Instagram's fallback obtains an address for a local file.
  http::Options o;
  o.headers = bearer(token);
  o.form.push_back(
      http::FormPart{"source", "", image_path, "", fs::path(image_path).filename().string(), image_mime(image_path)});
  o.form.push_back(http::FormPart{"caption", caption, "", "", "", ""});
  o.form.push_back(http::FormPart{"published", published ? "true" : "false", "", "", "", ""});
  o.timeout = kUploadTimeout;
  // Sending the form again after a lost answer could publish the same photo twice.
  o.max_retries = 0;
  return http::post(hosts.graph + "/" + META_API_VERSION + "/" + page_id + "/photos", std::move(o));
}

}  // namespace

// Names left out even when the settings enable them. generate_social_copy drops them from the
// prompt, and publish_drop passes over them without a result entry.
const std::set<std::string>& HIDDEN_PLATFORMS() {
  static const std::set<std::string> hidden = {"twitter", "linkedin"};
  return hidden;
}

const std::map<std::string, std::string>& PLATFORM_COPY_KEYS() {
  static const std::map<std::string, std::string> keys = {
      {"instagram", "instagram_caption"}, {"facebook", "facebook_text"}, {"threads", "threads_text"}};
  return keys;
}

SocialHosts social_hosts(const json& settings) {
  // The default members of SocialHosts serve as fallbacks, so an address stays at its default
  // unless a setting or environment variable replaces it.
  SocialHosts h;
  h.anthropic = setting_or_env(settings, "ANTHROPIC_API_BASE", h.anthropic);
  h.bluesky = setting_or_env(settings, "BLUESKY_SERVICE_URL", h.bluesky);
  h.bluesky_web = setting_or_env(settings, "BLUESKY_WEB_URL", h.bluesky_web);
  h.pinterest = setting_or_env(settings, "PINTEREST_API_URL", h.pinterest);
  h.pinterest_web = setting_or_env(settings, "PINTEREST_WEB_URL", h.pinterest_web);
  h.graph = setting_or_env(settings, "META_GRAPH_URL", h.graph);
  h.facebook_web = setting_or_env(settings, "FACEBOOK_WEB_URL", h.facebook_web);
  h.threads = setting_or_env(settings, "THREADS_GRAPH_URL", h.threads);
  return h;
}

// ---- copy ----

std::string _build_copy_system_prompt(const std::vector<std::string>& platforms) {
  // Rules and keys are gathered in the same pass and in the order of the platforms, so the key
  // list in the prompt always matches the rules below it. A platform without an entry in
  // copy_rules adds nothing to either.
  std::vector<std::string> rule_lines, keys;
  for (const auto& p : platforms) {
    auto it = copy_rules().find(p);
    if (it == copy_rules().end()) continue;
    // Only a platform's first rule gets the dash, so its rules read as one list item: Pinterest's
    // title rule starts with "- " and its description rule follows on the next line without one.
    for (size_t i = 0; i < it->second.lines.size(); ++i)
      rule_lines.push_back((i == 0 ? "- " : "") + it->second.lines[i]);
    keys.insert(keys.end(), it->second.keys.begin(), it->second.keys.end());
  }
  std::vector<std::string> lines = {
      "You are writing social media posts for an artist announcing a new print release.",
      "Return ONLY valid JSON - no markdown fences, no preamble, no trailing text.",
      "The JSON must have exactly these keys: " + join(keys, ", "),
      "",
      "CRITICAL: Each platform's copy must be UNIQUE - different wording, different angle, different sentence "
      "structure. Do NOT reuse phrases across platforms. Adapt the artist's voice to each platform's culture while "
      "keeping it authentic.",
      "",
      "Platform rules:"};
  lines.insert(lines.end(), rule_lines.begin(), rule_lines.end());
  return join(lines, "\n");
}

json generate_social_copy(const json& metadata, const std::string& product_url, const json& settings,
                          const std::string& anthropic_key, const std::vector<std::string>& platforms) {
  // Thrown before any request is made. publish_drop catches it and reports the failure for each
  // enabled platform.
  if (anthropic_key.empty()) throw std::runtime_error("ANTHROPIC_API_KEY not set - cannot generate social copy");
  // Hidden platforms are removed before the prompt is built. If nothing is left, an empty object
  // is returned and no request is spent.
  std::vector<std::string> active;
  for (const auto& p : platforms)
    if (!HIDDEN_PLATFORMS().count(p)) active.push_back(p);
  if (active.empty()) {
    social_log()->info("generate_social_copy: no active platforms to generate for");
    return json::object();
  }
  std::string system = _build_copy_system_prompt(active);

  // Three sources in order: the lower-case setting, the upper-case setting, then the environment.
  // The first that is not blank is used.
  std::string brand_voice = trim(json_text(settings, "brand_voice"));
  if (brand_voice.empty()) brand_voice = trim(json_text(settings, "BRAND_VOICE"));
  if (brand_voice.empty()) brand_voice = trim(shared::env_or("BRAND_VOICE"));
  std::string voice;
  if (!brand_voice.empty()) voice += "Brand voice: " + brand_voice + "\n";
  if (auto v = trim(json_text(settings, "copy_voice_rules")); !v.empty())
    voice += "Voice rules (MUST follow):\n" + v + "\n";
  if (auto v = trim(json_text(settings, "copy_content_rules")); !v.empty())
    voice += "Content rules (MUST follow):\n" + v + "\n";
  if (auto v = trim(json_text(settings, "copy_never_use")); !v.empty())
    voice += "NEVER use these words/phrases: " + v + "\n";
  if (auto v = trim(json_text(settings, "copy_never_mention")); !v.empty())
    voice += "NEVER mention these topics: " + v + "\n";
  // The default voice applies only when no voice text and none of the four rule settings were
  // given. A lone list of forbidden words is enough to suppress it.
  if (voice.empty()) voice = "Brand voice: artist, thoughtful, authentic\n";

  std::string colors;
  // A palette given as a list is joined into readable text, so ["red", "blue"] becomes "red,
  // blue"; a plain string is used unchanged, and an empty result becomes "varied".
  const json palette = metadata.is_object() && metadata.contains("color_palette") ? metadata["color_palette"] : json();
  if (palette.is_array()) {
    std::vector<std::string> parts;
    for (const auto& c : palette) parts.push_back(c.is_string() ? c.get<std::string>() : c.dump());
    colors = join(parts, ", ");
  } else {
    colors = json_text(metadata, "color_palette");
  }
  if (colors.empty()) colors = "varied";

  std::string title = json_text(metadata, "title");
  if (title.empty()) title = "Untitled";
  // Missing metadata leaves a label with nothing after it. The voice block already ends in a
  // newline, so joining the lines puts a blank line before the closing request.
  std::vector<std::string> lines = {"Artwork data:",
                                    "- Title: " + title,
                                    "- Description: " + json_text(metadata, "description"),
                                    "- Colors: " + colors,
                                    "- Style: " + json_text(metadata, "style"),
                                    "- Mood: " + json_text(metadata, "mood"),
                                    "- Subject: " + json_text(metadata, "subject"),
                                    "- Product URL: " + product_url,
                                    "",
                                    voice,
                                    "Write unique social copy for these platforms: " + join(active, ", ") + "."};
  std::string user = join(lines, "\n");
  social_log()->info("Social copy generation: requesting copy for {}", join(active, ", "));

  ordered_json body = {{"model", kCopyModel},
                       {"max_tokens", kCopyMaxTokens},
                       {"system", system},
                       {"messages", ordered_json::array({{{"role", "user"}, {"content", user}}})}};
  http::Headers headers = {{"x-api-key", anthropic_key}, {"anthropic-version", "2023-06-01"}};
  http::Options o = json_request(body, headers, REQUEST_TIMEOUT);
  // json_request has stored the content type under its capitalised name. That entry is removed
  // before the lower-case one is added, so the header is not held under two spellings.
  o.headers.erase("Content-Type");
  o.headers["content-type"] = "application/json";
  SocialHosts hosts = social_hosts(settings);
  http::Response r = http::post(hosts.anthropic + "/v1/messages", std::move(o));
  // The thrown text ends up in the log and in every platform's result, so the API key is taken out
  // here, at the source.
  if (r.network_error()) throw std::runtime_error(redact(r.error, anthropic_key));
  if (!r.ok()) throw std::runtime_error("Anthropic API " + redact(r.summary(300), anthropic_key));

  json reply = r.json();
  // The parse reports bad JSON through a discarded value and not an exception, so it has to be
  // tested before the members are read.
  if (reply.is_discarded()) throw std::runtime_error("Anthropic API reply is not JSON");
  // A reply may be split into several content blocks. The text blocks are joined in order and
  // blocks of other types are passed over.
  std::string text;
  if (reply.contains("content") && reply["content"].is_array())
    for (const auto& part : reply["content"])
      if (part.is_object() && json_text(part, "type") == "text") text += json_text(part, "text");
  text = trim(text);
  // The model may wrap its answer in a Markdown fence although the prompt forbids it. For
  // "```json", a line with {} and a closing "```", the first line is dropped with its language
  // tag, then the closing fence is cut, leaving {}. An opening fence without a line break leaves
  // empty text, which fails the parse below.
  if (text.rfind("```", 0) == 0) {
    size_t nl = text.find('\n');
    text = nl == std::string::npos ? "" : text.substr(nl + 1);
    std::string t = rtrim(text);
    if (t.size() >= 3 && t.compare(t.size() - 3, 3, "```") == 0) text = t.substr(0, t.rfind("```"));
  }
  // Parsed without exceptions so that a bad answer gets one clear message. Only valid JSON is
  // required here, not the requested keys: posters read an absent member as empty text.
  json copy = json::parse(trim(text), nullptr, false);
  if (copy.is_discarded()) throw std::runtime_error("social copy reply is not valid JSON");
  social_log()->info("Social copy generated successfully for {} platforms", active.size());
  return copy;
}

json _substitute_social_placeholders(const json& templates, const json& metadata, const std::string& product_url) {
  // These names are the whole placeholder vocabulary. Metadata that is missing or null becomes
  // empty text, so its placeholder disappears and the template still counts as filled.
  std::map<std::string, std::string> values = {{"title", json_text(metadata, "title")},
                                               {"description", json_text(metadata, "description")},
                                               {"url", product_url},
                                               {"colors", json_text(metadata, "color_palette")},
                                               {"style", json_text(metadata, "style")},
                                               {"mood", json_text(metadata, "mood")}};
  json out = json::object();
  if (!templates.is_object()) return out;
  for (auto it = templates.begin(); it != templates.end(); ++it) {
    // Only text members are carried over; a list or number among the captions is dropped from the
    // copy.
    if (!it.value().is_string()) continue;
    const std::string tpl = it.value().get<std::string>();
    std::string filled;
    // Filling is all or nothing. In "{title} {sale}" the unknown second name makes the caption go
    // out exactly as written, with "{title}" still in it.
    out[it.key()] = fill_template(tpl, values, filled) ? filled : tpl;
  }
  return out;
}

// ---- posters ----

json _post_bluesky(const json& copy, const std::string& image_path, const json& block, const SocialHosts& hosts) {
  // Opens a session, uploads the image if there is a usable one, then creates the post record.
  // Failure of the first or last call is an error, while trouble with the image only costs the
  // post its picture.
  const std::string handle = json_text(block, "handle");
  const std::string password = json_text(block, "app_password");
  if (handle.empty() || password.empty()) return error_result("Bluesky handle or app_password not configured");
  // Counted in code points, so an accented letter uses one of the 300 places and a multi-byte
  // character is not split at the end.
  const std::string text = utf8_prefix(json_text(copy, "bluesky_text"), 300);

  ordered_json auth = {{"identifier", handle}, {"password", password}};
  http::Response r =
      http::post(hosts.bluesky + "/xrpc/com.atproto.server.createSession", json_request(auth, {}, REQUEST_TIMEOUT));
  if (!r.ok()) return error_result("Bluesky auth failed: " + failure_text(r, 200, {password}));
  json session = r.json();
  std::string jwt = json_text(session, "accessJwt"), did = json_text(session, "did");
  // Both are needed later: the token authorises the upload and the record, and the did names the
  // repository the record is written to.
  if (jwt.empty() || did.empty()) return error_result("Bluesky auth failed: reply without accessJwt or did");

  // Stays null unless an upload succeeds, and that is what decides below whether the record gets
  // an embed.
  json embed;
  if (file_exists(image_path)) {
    std::error_code ec;
    auto size = fs::file_size(image_path, ec);
    // An image over the limit is not sent at all. If the size cannot be read, the other branch is
    // taken and the attempt to read the file decides.
    if (!ec && size > BLUESKY_MAX_IMAGE_BYTES) {
      social_log()->warn("Bluesky: image {} is {} bytes (max {}) - posting text only", image_path, size,
                         BLUESKY_MAX_IMAGE_BYTES);
    } else {
      try {
        http::Options o;
        o.headers = bearer(jwt);
        // The body is the raw image and not JSON, so json_request is not used and the type comes
        // from the file extension.
        o.headers["Content-Type"] = image_mime(image_path);
        o.body = read_file_bytes(image_path);
        o.timeout = kUploadTimeout;
        o.max_retries = 0;
        http::Response up = http::post(hosts.bluesky + "/xrpc/com.atproto.repo.uploadBlob", std::move(o));
        // Failures are thrown to the catch below, so a refused upload, an unreadable file and a
        // malformed reply share the same fall back to text.
        if (!up.ok()) throw std::runtime_error(failure_text(up, 200, {jwt}));
        json blob = up.json();
        if (!blob.is_object() || !blob.contains("blob") || !blob["blob"].is_object())
          throw std::runtime_error("upload reply without blob");
        // Alternative text is borrowed from the Instagram caption or the Pinterest title. These
        // exist only if the copy contains those members, hence the fixed word at the end.
        std::string alt = json_text(copy, "instagram_caption");
        if (alt.empty()) alt = json_text(copy, "pinterest_title");
        if (alt.empty()) alt = "Artwork";
        // The blob object must be returned to the server as it was received, since it is the
        // record's reference to the uploaded bytes.
        embed = {{"$type", "app.bsky.embed.images"},
                 {"images", json::array({{{"alt", utf8_prefix(alt, 1000)}, {"image", blob["blob"]}}})}};
      } catch (const std::exception& e) {
        social_log()->warn("Bluesky image upload failed: {} - posting text only", e.what());
        embed = json();
      }
    }
  }

  ordered_json record = {{"$type", "app.bsky.feed.post"}, {"text", text}, {"createdAt", utc_now("%Y-%m-%dT%H:%M:%SZ")}};
  // The embed is a json value and the record an ordered_json; writing it out and parsing it again
  // converts between the two types.
  if (!embed.is_null()) record["embed"] = ordered_json::parse(embed.dump());
  ordered_json body = {{"repo", did}, {"collection", "app.bsky.feed.post"}, {"record", record}};
  http::Response post = http::post(hosts.bluesky + "/xrpc/com.atproto.repo.createRecord",
                                   json_request(body, bearer(jwt), REQUEST_TIMEOUT));
  if (!post.ok()) return error_result("Bluesky post failed: " + failure_text(post, 200, {jwt, password}));
  std::string uri = json_text(post.json(), "uri");
  // The record key is the part of the uri after its last slash: a uri ending in
  // "/app.bsky.feed.post/3kabc" gives "3kabc". Without a slash the whole text is kept.
  std::string rkey = uri.substr(uri.find_last_of('/') == std::string::npos ? 0 : uri.find_last_of('/') + 1);
  // A handle may be configured with a leading "@", which has no place in a profile address.
  std::string profile = handle;
  while (!profile.empty() && profile.front() == '@') profile.erase(0, 1);
  std::string url = hosts.bluesky_web + "/profile/" + profile + "/post/" + rkey;
  social_log()->info("Bluesky post published: {}", url);
  return json{{"status", "ok"}, {"url", url}};
}

json _post_pinterest(const json& copy, const std::string&, const json& block, const std::string& public_image_url,
                     const std::string& fallback_image_url, const SocialHosts& hosts) {
  // Pinterest is given the address of an image and fetches it itself, so the local path is not
  // used and a drop without a public image cannot be pinned.
  const std::string token = json_text(block, "token");
  const std::string board = json_text(block, "board_id");
  if (token.empty() || board.empty()) return error_result("Pinterest token or board_id not configured");
  // Both limits are applied before the request is built, and the link is looked for in the
  // shortened description.
  std::string title = utf8_prefix(json_text(copy, "pinterest_title"), 100);
  std::string description = utf8_prefix(json_text(copy, "pinterest_description"), 500);
  // The public image address takes precedence; the fallback, taken by publish_drop from the drop's
  // metadata, is used only when that one is empty.
  std::string image = !public_image_url.empty() ? public_image_url : fallback_image_url;
  if (image.empty())
    return error_result("Pinterest requires a public image URL - set b2_image_url or shopify_image_url");

  // The pin's link is taken from the description. Each word starting with "http" overwrites the
  // one before, so the last wins, in keeping with the prompt's rule to end with the product URL.
  std::string link;
  std::istringstream words(description);
  for (std::string w; words >> w;)
    if (w.rfind("http", 0) == 0) link = w;

  ordered_json body = {{"board_id", board},
                       {"title", title},
                       {"description", description},
                       {"media_source", {{"source_type", "image_url"}, {"url", image}}}};
  // Without a link in the text the member is left out, not sent empty.
  if (!link.empty()) body["link"] = link;
  http::Response r = http::post(hosts.pinterest + "/v5/pins", json_request(body, bearer(token), REQUEST_TIMEOUT));
  if (r.network_error()) return error_result("Pinterest post failed: " + redact(r.error, token));
  if (!ok_status(r.status))
    return error_result("Pinterest HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 200, {token}));
  std::string pin_id = id_text(id_member(r.json(), "id"));
  std::string url = hosts.pinterest_web + "/pin/" + pin_id + "/";
  social_log()->info("Pinterest pin created: {}", url);
  return json{{"status", "ok"}, {"url", url}, {"pin_id", pin_id}};
}

json _post_facebook(const json& copy, const std::string& image_path, const json& block, const std::string&,
                    const SocialHosts& hosts) {
  // Publishes a photo with the text as its caption when the local file exists, and a plain feed
  // post otherwise.
  const std::string token = json_text(block, "token");
  const std::string page_id = json_text(block, "page_id");
  if (token.empty() || page_id.empty()) return error_result("Facebook token or page_id not configured");
  std::string text = utf8_prefix(json_text(copy, "facebook_text"), 63000);

  if (file_exists(image_path)) {
    // A failed photo upload ends the post with an error; the text-only route is for drops without
    // a file and is not tried afterwards.
    http::Response r = upload_page_photo(hosts, page_id, token, image_path, text, true);
    if (r.network_error()) return error_result("Facebook photo post failed: " + redact(r.error, token));
    if (!ok_status(r.status))
      return error_result("Facebook photo post HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 300, {token}));
    json reply = r.json();
    // A photo reply can name both the post and the photo. The post's id is preferred because the
    // link below is meant to open the post; the photo's id is the substitute.
    std::string post_id = id_text(id_member(reply, "post_id"));
    if (post_id.empty()) post_id = id_text(id_member(reply, "id"));
    std::string url;
    if (!post_id.empty()) {
      std::string path;
      // A post id joins the page and the post with an underscore, and the link needs them as path
      // parts: "12_34" becomes "12/posts/34". An id without an underscore is used directly.
      for (char c : post_id) path += c == '_' ? std::string("/posts/") : std::string(1, c);
      url = hosts.facebook_web + "/" + path;
    }
    social_log()->info("Facebook photo post published: {}", url);
    return json{{"status", "ok"}, {"post_id", post_id}, {"url", url}};
  }

  ordered_json body = {{"message", text}};
  http::Response r = http::post(hosts.graph + "/" + META_API_VERSION + "/" + page_id + "/feed",
                                json_request(body, bearer(token), REQUEST_TIMEOUT));
  if (r.network_error()) return error_result("Facebook text post failed: " + redact(r.error, token));
  if (!ok_status(r.status))
    return error_result("Facebook feed post HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 300, {token}));
  std::string post_id = id_text(id_member(r.json(), "id"));
  social_log()->info("Facebook text post published: {}", post_id);
  // The text post reports its id only; the empty "url" keeps the result in the same shape as for a
  // photo post.
  return json{{"status", "ok"}, {"post_id", post_id}, {"url", ""}};
}

json _post_instagram(const json& copy, const std::string& image_path, const json& block,
                     const std::string& public_image_url, const SocialHosts& hosts) {
  // Runs in strict order: find an image address, create a media container, wait until it is
  // processed, publish it. Nothing is visible on Instagram before the last call, so an error in an
  // earlier step leaves no post behind.
  const std::string token = json_text(block, "token");
  const std::string user_id = json_text(block, "user_id");
  if (token.empty() || user_id.empty()) return error_result("Instagram token or user_id not configured");
  const std::string graph = hosts.graph + "/" + META_API_VERSION + "/";

  std::string caption = json_text(copy, "instagram_caption");
  if (copy.is_object() && copy.contains("instagram_hashtags") && copy["instagram_hashtags"].is_array() &&
      !copy["instagram_hashtags"].empty()) {
    std::vector<std::string> tags;
    for (const auto& t : copy["instagram_hashtags"]) {
      // The list is cut after 25 tags, whatever number the copy holds.
      if (tags.size() == 25) break;
      std::string tag = t.is_string() ? t.get<std::string>() : t.dump();
      // Leading hash signs are removed before one is added, so "art", "#art" and "##art" all
      // become "#art".
      tag.erase(0, tag.find_first_not_of('#') == std::string::npos ? tag.size() : tag.find_first_not_of('#'));
      tags.push_back("#" + tag);
    }
    // The caption is trimmed at its end first, so exactly one blank line separates it from the
    // tags.
    caption = rtrim(caption) + "\n\n" + join(tags, " ");
  }

  std::string image_url = public_image_url;
  const std::string page_id = json_text(block, "page_id");
  // Instagram needs an address it can fetch. With only a local file, the photo is first put on the
  // linked Facebook page unpublished, and this needs a page_id in Instagram's own settings block.
  if (image_url.empty() && file_exists(image_path) && !page_id.empty()) {
    try {
      http::Response up = upload_page_photo(hosts, page_id, token, image_path, caption, false);
      if (!ok_status(up.status)) throw std::runtime_error(failure_text(up, 200, {token}));
      std::string photo_id = id_text(id_member(up.json(), "id"));
      http::Options o;
      o.headers = bearer(token);
      // The upload answers with an id and no address, so the photo's stored renditions are
      // requested, and the source of the first is used below.
      o.params = {{"fields", "images"}};
      o.timeout = REQUEST_TIMEOUT;
      http::Response info = http::get(graph + photo_id, std::move(o));
      if (info.status != 200) throw std::runtime_error(failure_text(info, 200, {token}));
      json images = id_member(info.json(), "images");
      if (!images.is_array() || images.empty() || !images[0].is_object())
        throw std::runtime_error("photo reply without images");
      image_url = json_text(images[0], "source");
    } catch (const std::exception& e) {
      // Only logged, because the address is still empty and the check that follows returns the
      // error.
      social_log()->warn("Instagram: FB image hosting fallback failed: {}", e.what());
    }
  }
  if (image_url.empty())
    return error_result(
        "Instagram requires a public image URL. Set b2_image_url or configure page_id for FB hosting fallback.");

  // The cut to 2200 code points comes after the tags were appended, so in a caption that is too
  // long the tags at the end are lost first.
  ordered_json container = {{"image_url", image_url}, {"caption", utf8_prefix(caption, 2200)}};
  http::Response r = http::post(graph + user_id + "/media", json_request(container, bearer(token), REQUEST_TIMEOUT));
  if (r.network_error()) return error_result("Instagram post failed: " + redact(r.error, token));
  if (!ok_status(r.status))
    return error_result("Instagram container HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 300, {token}));
  json reply = r.json();
  // Tested here so that a reply that is not JSON is reported at once and the wait below is not
  // spent on a container without an id.
  if (reply.is_discarded()) return error_result("Instagram post failed: container reply is not JSON");
  std::string container_id = id_text(id_member(reply, "id"));

  // Asks up to ten times with 3 seconds before each request, about 30 seconds plus the requests
  // themselves. FINISHED ends the wait early, and ERROR or a network failure ends the post. Any
  // other answer counts as still in progress; after the tenth the publish call is made anyway and
  // its own status decides.
  for (int round = 0; round < 10; ++round) {
    shared::sleep_seconds(3);
    http::Options o;
    o.headers = bearer(token);
    o.params = {{"fields", "status_code"}};
    o.timeout = REQUEST_TIMEOUT;
    http::Response st = http::get(graph + container_id, std::move(o));
    if (st.network_error()) return error_result("Instagram post failed: " + redact(st.error, token));
    std::string code = json_text(st.json(), "status_code");
    if (code == "FINISHED") break;
    if (code == "ERROR") return error_result("Instagram container processing error");
  }

  ordered_json publish = {{"creation_id", container_id}};
  r = http::post(graph + user_id + "/media_publish", json_request(publish, bearer(token), REQUEST_TIMEOUT));
  if (r.network_error()) return error_result("Instagram post failed: " + redact(r.error, token));
  if (!ok_status(r.status))
    return error_result("Instagram publish HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 300, {token}));
  json published = r.json();
  if (published.is_discarded()) return error_result("Instagram post failed: publish reply is not JSON");
  std::string media_id = id_text(id_member(published, "id"));
  social_log()->info("Instagram post published: media_id {}", media_id);
  // The reply is read for the media id only, so "url" is left empty.
  return json{{"status", "ok"}, {"media_id", media_id}, {"url", ""}};
}

json _post_threads(const json& copy, const std::string&, const json& block, const std::string& public_image_url,
                   const SocialHosts& hosts) {
  // Creates a container and then publishes it, as Instagram does, but needs no image: without a
  // public address it becomes a text post. The local file is not used.
  const std::string token = json_text(block, "token");
  const std::string user_id = json_text(block, "user_id");
  if (token.empty() || user_id.empty()) return error_result("Threads token or user_id not configured");
  std::string text = utf8_prefix(json_text(copy, "threads_text"), 500);
  const std::string base = hosts.threads + "/v1.0/" + user_id;

  // The media type must agree with the members sent, so text and image posts are built as separate
  // objects and the text form has no image_url at all.
  ordered_json container = public_image_url.empty()
                               ? ordered_json{{"text", text}, {"media_type", "TEXT"}}
                               : ordered_json{{"image_url", public_image_url}, {"text", text}, {"media_type", "IMAGE"}};
  http::Response r = http::post(base + "/threads", json_request(container, bearer(token), REQUEST_TIMEOUT));
  if (r.network_error()) return error_result("Threads post failed: " + redact(r.error, token));
  if (!ok_status(r.status))
    return error_result("Threads container HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 300, {token}));
  std::string container_id = id_text(id_member(r.json(), "id"));

  // The container's state is not queried here, so a fixed pause stands in for it: 5 seconds for
  // text and 30 with an image, which has to be fetched first. Publishing directly after creation
  // could find the container unprocessed.
  shared::sleep_seconds(public_image_url.empty() ? 5 : 30);

  ordered_json publish = {{"creation_id", container_id}};
  r = http::post(base + "/threads_publish", json_request(publish, bearer(token), REQUEST_TIMEOUT));
  if (r.network_error()) return error_result("Threads post failed: " + redact(r.error, token));
  if (!ok_status(r.status))
    return error_result("Threads publish HTTP " + std::to_string(r.status) + ": " + body_prefix(r, 300, {token}));
  std::string media_id = id_text(id_member(r.json(), "id"));
  social_log()->info("Threads post published: media_id {}", media_id);
  return json{{"status", "ok"}, {"media_id", media_id}, {"url", ""}};
}

json _queue_post(const std::string& platform, const std::string& copy_key, const json& copy,
                 const std::string& image_path, const json& block, const std::string& product_url,
                 const std::string& queue_dir) {
  // Writes the post as a JSON file in the queue folder and sends nothing over the network; the
  // result names the file.
  auto now = shared::clock().now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string queued_at = utc_now("%Y-%m-%dT%H:%M:%S");
  // The fraction is padded to six digits, so 42 microseconds gives ".000042"; without the padding
  // it would read as a larger fraction. A whole second gets none.
  if (micros) queued_at += fmt::format(".{:06d}", micros);
  queued_at += "Z";

  ordered_json artifact;
  artifact["platform"] = platform;
  artifact["queued_at"] = queued_at;
  artifact["text"] = json_text(copy, copy_key);
  artifact["image_path"] = image_path;
  artifact["product_url"] = product_url;
  // Only the names of the configuration members are stored. The block also holds access tokens,
  // and their values must not end up in this file.
  ordered_json keys = ordered_json::array();
  if (block.is_object())
    for (auto it = block.begin(); it != block.end(); ++it) keys.push_back(it.key());
  artifact["config_keys"] = keys;
  // The entire copy is kept besides the single text above, converted through its JSON text because
  // the artifact is an ordered_json.
  artifact["full_copy"] = ordered_json::parse(copy.dump());
  if (platform == "instagram") {
    artifact["caption"] = json_text(copy, "instagram_caption");
    artifact["hashtags"] = copy.is_object() && copy.contains("instagram_hashtags")
                               ? ordered_json::parse(copy["instagram_hashtags"].dump())
                               : ordered_json::array();
  }
  fs::path dir(queue_dir);
  shared::make_folders(dir);
  fs::path file = dir / ("social_queue_" + platform + "_" + utc_now("%Y%m%d_%H%M%S") + ".json");
  shared::write_json_atomic(file, artifact);
  social_log()->info("Social queue artifact written: {}", file.string());
  return json{{"status", "queued"}, {"artifact", file.string()}};
}

// ---- publication ----

json publish_drop(const json& metadata, const std::string& image_path, const std::string& product_url,
                  const json& settings, const std::string& public_image_url, const PublishHooks& hooks) {
  // Missing or wrongly typed sections are replaced by empty objects, so malformed settings mean no
  // enabled platforms and the type checks need not be repeated below.
  const json social = settings.is_object() && settings.contains("social") && settings["social"].is_object()
                          ? settings["social"]
                          : json::object();
  const json platforms =
      social.contains("platforms") && social["platforms"].is_object() ? social["platforms"] : json::object();
  // A key present in the settings is final even when empty; the environment is consulted only when
  // the member is absent. The base folder below differs: there an empty setting does fall through.
  std::string anthropic_key = settings.is_object() && settings.contains("ANTHROPIC_API_KEY")
                                  ? json_text(settings, "ANTHROPIC_API_KEY")
                                  : shared::env_or("ANTHROPIC_API_KEY");
  std::string base_dir = json_text(settings, "BASE_DIR");
  if (base_dir.empty()) base_dir = shared::env_or("BASE_DIR");
  if (base_dir.empty()) base_dir = shared::env_or("HOME");
  const std::string queue_dir = (fs::path(base_dir) / "social_queue").string();
  const SocialHosts hosts = social_hosts(settings);

  std::vector<std::string> enabled;
  // A json object iterates in key order, so platforms are posted alphabetically, bluesky before
  // facebook, and not in the order they were configured.
  for (auto it = platforms.begin(); it != platforms.end(); ++it)
    if (is_true(it.value(), "enabled")) enabled.push_back(it.key());
  // The caller can veto single platforms, for instance those already posted. This happens before
  // the copy is made, so no text is requested for them and nothing at all when none remain.
  if (hooks.should_post) std::erase_if(enabled, [&](const std::string& p) { return !hooks.should_post(p); });
  if (enabled.empty()) {
    social_log()->info("Social publish: no platforms enabled - skipping");
    return json::object();
  }

  // "skip" and "template" are the only special values; a missing mode and any other text lead to
  // generated copy.
  std::string mode = social.contains("copy_mode") ? json_text(social, "copy_mode") : "ai";
  json copy;
  if (mode == "skip") {
    social_log()->info("Social copy mode is 'skip' - not generating or posting captions");
    return json::object();
  } else if (mode == "template") {
    copy = _substitute_social_placeholders(social.value("manual_captions", json::object()), metadata, product_url);
  } else {
    try {
      copy = generate_social_copy(metadata, product_url, settings, anthropic_key, enabled);
    } catch (const std::exception& e) {
      // Without copy nothing can be posted, so the same error is recorded and reported for each
      // enabled platform. on_start has not been called for any of them at this point.
      social_log()->error("Social copy generation failed: {}", e.what());
      json results = json::object();
      for (const auto& p : enabled) {
        results[p] = error_result(std::string("copy generation failed: ") + e.what());
        if (hooks.on_result) hooks.on_result(p, results[p]);
      }
      return results;
    }
  }

  // Handed to the Pinterest poster alone, as its second choice when there is no public image
  // address.
  std::string fallback_image = json_text(metadata, "shopify_image_url");
  if (fallback_image.empty()) fallback_image = json_text(metadata, "thumbnail_url");

  json results = json::object();
  for (const auto& name : enabled) {
    if (HIDDEN_PLATFORMS().count(name)) {
      social_log()->debug("Social: {} is not active in this build - skipping", name);
      continue;
    }
    // Refers into the local platforms object, which is const and outlives the loop.
    const json& block = platforms[name];
    json result;
    try {
      // Called directly before the poster, and inside the try: if the hook throws, the platform
      // gets an error result and its post is not attempted.
      if (hooks.on_start) hooks.on_start(name);
      if (name == "bluesky") {
        result = _post_bluesky(copy, image_path, block, hosts);
      } else if (name == "pinterest") {
        result = _post_pinterest(copy, image_path, block, public_image_url, fallback_image, hosts);
      } else if (name == "facebook") {
        result = _post_facebook(copy, image_path, block, public_image_url, hosts);
      } else if (name == "instagram") {
        result = _post_instagram(copy, image_path, block, public_image_url, hosts);
      } else if (name == "threads") {
        result = _post_threads(copy, image_path, block, public_image_url, hosts);
      } else if (PLATFORM_COPY_KEYS().count(name)) {
        result = _queue_post(name, PLATFORM_COPY_KEYS().at(name), copy, image_path, block, product_url, queue_dir);
      } else {
        social_log()->warn("Social publisher: unknown platform '{}' - skipping", name);
        result = error_result("unknown platform");
      }
    } catch (const std::exception& e) {
      // The catch is per platform, so an exception in one poster becomes that platform's result
      // and the loop goes on to the next.
      social_log()->error("Social platform '{}' crashed: {}", name, e.what());
      result = error_result(e.what());
    }
    results[name] = result;
    // Reported after each platform and not once at the end, so the caller can record finished
    // posts while others are still waiting. It runs outside the try, so an exception thrown by the
    // hook leaves publish_drop and ends the remaining posts.
    if (hooks.on_result) hooks.on_result(name, result);
  }
  return results;
}

}  // namespace tovrane::worker::announce
