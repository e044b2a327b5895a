#pragma once
// The voice trainer's routes: the image preview, refinement from plain feedback, rules
// extracted from the conversation and appended to the five copy-rule settings, and rules
// derived from the artist's Reddit comments, a Reddit export, their website and writing
// samples; plus the setup wizard's copy-rules and analysis-rules generators.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}

namespace tovrane::worker {

// The engine settings of a preview, named as the engine reads them, from the user's settings
// (artist, store, artwork type and medium, the five copy rules, the nine analysis settings
// and the model key). Copy modes and the SEO suffix are left out.
nlohmann::json engine_config_of(const nlohmann::json& user_cfg);

// Appends the rule set to the copy-rule settings in cfg (each key's joiner and separator);
// returns the keys changed, in the order of the request. Unknown keys and unusable values
// are skipped.
std::vector<std::string> append_rules(nlohmann::json& cfg, const nlohmann::json& rules);

// Text of an HTML page: pieces outside the skipped elements, trimmed, non-empty, joined by
// newlines. Built on libxml2's event-driven HTML parser.
class _HTMLTextExtractor {
 public:
  // Elements whose content is skipped (lower-case names).
  explicit _HTMLTextExtractor(std::vector<std::string> skipped = {"svg", "head", "style", "script", "noscript"});
  std::string text(const std::string& html) const;

 private:
  std::vector<std::string> skipped_;
};

// ---- website reader ----

// http(s), a host, and every address of the host public (a vendor address redirected to a
// local fake passes).
bool _is_safe_url(const std::string& url);

struct FetchedPage {
  int status = 0;
  std::string content_type, body, url;
};
// GET through the outbound guard (every hop checked and pinned, at most 5 redirects, the body
// capped); nothing when any hop is refused or fails.
std::optional<FetchedPage> guarded_get(const std::string& url, const std::string& user_agent, double timeout);

// The wizard's site text: the address and its about pages, at most max_chars characters.
std::string _scrape_website_text(const std::string& url, std::size_t max_chars = 8000);

// Text of a DOCX (non-blank paragraphs joined by newlines). Throws on an unreadable or
// oversized file.
std::string docx_text(const std::string& path);
// Text of a PDF (pages with text joined by a blank line). Throws on an unreadable file or
// one with too many pages; throws std::logic_error when no PDF reader is built in.
std::string pdf_text(const std::string& path);

// Error text of the preview: path-like runs containing "tmp" become "[temp file]".
std::string hide_temp_paths(const std::string& text);

// /api/voice/* and /api/wizard/generate-copy-rules, /api/wizard/generate-analysis-rules.
void register_voice_routes(web::Router& router);

}  // namespace tovrane::worker
