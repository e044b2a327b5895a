/*
 * Turns samples of an artist's writing into copy rules by asking a language model for JSON, and
 * serves the HTTP routes around that. A typical handler admits the request, gathers text from
 * Reddit, a CSV export, a website or uploaded documents, cuts it to a character budget and passes
 * it on through generate_json. The routes that analyse only return their rules; storing them takes
 * a separate request, which merges them into the settings through append_rules. Handlers keep no
 * state between requests, so the history and the current copy have to arrive in the body. Routes
 * that take uploads read the body themselves, into a temporary directory that lives as long as its
 * Uploads object.
 */
#include "worker/copy/voice_trainer.h"

#include <arpa/inet.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#ifdef TOVRANE_HAVE_POPPLER
#include <poppler-document.h>
#include <poppler-page.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "web/connection_tests.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "shared/clock.h"
#include "shared/http_client.h"
#include "shared/http_guard.h"
#include "shared/settings_view.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"
#include "worker/copy/engine.h"
#include "worker/worker_log.h"
#include "shared/worker_settings.h"

namespace tovrane::worker {

namespace fs = std::filesystem;
namespace http = shared::http;
using nlohmann::json;
using shared::text::lower;

namespace {

constexpr const char* kRedditWebBase = "https://www.reddit.com";
constexpr const char* kVoiceUserAgent = "Tovrane/1.0 (Voice Analysis; contact support@tovrane.app)";
constexpr const char* kSetupUserAgent = "Tovrane/1.0 (voice-setup)";
constexpr const char* kTruncated = "\n\n[...truncated]";
constexpr const char* kImageTextModelAnthropic = "claude-opus-4-20250514";
constexpr const char* kImageTextModelOpenAI = "gpt-4o";
constexpr const char* kNoKey = "No Anthropic API key configured";

// Upload caps.
constexpr std::uintmax_t kPreviewImageCap = 512ULL << 20;  // a master can be large
// The upload caps have to stay whole multiples of 1 << 20, because cap_text shifts them back for
// the error messages: 50ULL << 20 is printed as "50 MB".
constexpr std::uintmax_t kExportCap = 50ULL << 20;
constexpr std::uintmax_t kDocumentCap = 25ULL << 20;
// The refusal in api_voice_document_analyze spells this number out as "Maximum 10 files allowed",
// so a change here needs one there.
constexpr std::size_t kMaxDocuments = 10;
// DOCX and PDF limits.
constexpr zip_uint64_t kDocxXmlCap = 50ULL << 20;
constexpr int kPdfPageCap = 500;
// Website fetches.
constexpr std::size_t kPageBodyCap = 5U << 20;

// The copy-rule settings this code may touch. append_rules ignores keys outside this list, and
// engine_config_of passes each entry to the engine under its upper-case name, so a new rule key
// starts here.
const std::vector<std::string>& rule_keys() {
  static const std::vector<std::string> keys = {"copy_voice_rules", "copy_content_rules", "copy_never_use",
                                                "copy_never_mention", "copy_examples"};
  return keys;
}

// Joiner of new items and separator before them, per copy-rule key.
std::pair<std::string, std::string> joiner_of(const std::string& key) {
  // The first string goes between new items, the second between the stored text and the first new
  // item. The two "never" lists read as one comma-separated line, while examples need a blank line
  // between them because one example can span several lines.
  if (key == "copy_never_use" || key == "copy_never_mention") return {", ", ", "};
  if (key == "copy_examples") return {"\n\n", "\n\n"};
  return {"\n", "\n"};
}

// A value that is not an object, or lacks the key, gives an empty string, so callers test for
// emptiness instead of presence.
std::string sample_field_text(const json& m, const char* key) {
  return m.is_object() && m.contains(key) ? json_text(m[key]) : std::string();
}

// Cut at max characters with the truncation marker.
std::string cut_corpus(std::string corpus, std::size_t max_chars) {
  // The marker is added after the cut, so a shortened corpus is 16 characters longer than
  // max_chars: a limit of 100000 can yield 100016.
  if (shared::text::utf8_length(corpus) > max_chars) corpus = shared::text::utf8_head(corpus, max_chars) + kTruncated;
  return corpus;
}

// The key travels as an overlay on the settings view of a single call; nothing here writes it into
// stored settings.
shared::SettingsView key_settings(const std::string& key) {
  return shared::SettingsView::with_overlay({{"ANTHROPIC_API_KEY", key}});
}

// The fallback is handed to the shared client, which decides when to use it. Callers still check
// that the reply is an object and catch exceptions, since neither is settled here.
json generate_json(const std::string& prompt, const std::string& key, int max_tokens, const std::string& tier,
                   json fallback) {
  shared::GenerateOptions o;
  o.max_tokens = max_tokens;
  o.tier = tier;
  o.settings = key_settings(key);
  return shared::llm().generate_json(prompt, o, std::move(fallback));
}

// The rate limit (one list for the voice trainer's model routes, apart from every other route
// group's) and key check shared by the model routes; false when the request was answered.
bool admit(web::Request& req, web::Response& res, int limit, std::string& key) {
  // A limit of 0 skips the rate check, as the Reddit export route does. The check runs before the
  // key test, so requests without a key meet the limit first.
  if (limit > 0 && web::refuse_if_rate_limited(req, res, "voice", limit)) return false;
  key = req.model_key();
  if (key.empty()) {
    res.error(kNoKey, 400);
    return false;
  }
  return true;
}

// ---- uploads, streamed to temporary files ----

struct ReceivedFile {
  std::string field, filename;
  // A name made up by receive() inside the temporary directory. The client's own name stays in
  // filename and serves only for messages and extension checks.
  fs::path path;
  // Bytes received, up to and including the chunk that crossed the cap; later chunks of that part
  // are not counted.
  std::uintmax_t size = 0;
};

// Owns the temporary directory of one request. The paths in files are valid only while this object
// lives, so a handler must keep it until the last reader is done. Call receive() once per object:
// a second call would replace dir_, and the destructor removes only the directory it finds there.
class Uploads {
 public:
  ~Uploads() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the process.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::vector<ReceivedFile> files;
  std::map<std::string, std::string> fields;
  std::size_t file_parts = 0;  // every file part, kept or not
  std::string too_large;       // name of a file over its cap

  // Reads the whole multipart body; keeps at most max_files files of the given field, each
  // under `cap` bytes, under a temporary name whose extension is one of `extensions`
  // (else `fallback_ext`).
  bool receive(web::Request& req, const std::string& field, std::uintmax_t cap, std::size_t max_files,
               const std::set<std::string>& extensions, const std::string& fallback_ext) {
    // Leaving here keeps files and fields empty. api_voice_analyze takes a false result as the
    // sign to look for a url-encoded form instead.
    const web::BodyReader* reader = req.reader();
    if (!reader || !reader->is_multipart) return false;
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal. The directory it creates is accessible to its owner only.
    char tmpl[] = "/tmp/tovrane-voice-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::unique_ptr<std::ofstream> out;
    // Points into the files vector, which may reallocate on push_back. That is harmless because
    // close() resets the pointer before the next file is added. The text pointer goes into a
    // std::map, whose entries do not move.
    ReceivedFile* current = nullptr;
    std::string* text = nullptr;
    bool over = false;
    // Runs at the start of each part and once after the last, so at most one of text and current
    // is set while data arrives.
    auto close = [&] {
      if (out) out->close();
      out.reset();
      current = nullptr;
      text = nullptr;
    };
    // The first callback picks a destination for a part, the second writes the data there. Both
    // report a failed output stream by returning false.
    bool ok = reader->read_multipart(
        [&](const std::string& name, const std::string& filename, const std::string&) {
          close();
          over = false;
          if (filename.empty()) {
            // A field that occurs twice finds its existing entry, so the second value is appended
            // to the first.
            text = &fields[name];
            return true;
          }
          // A file under another field name is still read through: with text and current both
          // null, the data callback drops its bytes.
          if (name != field) return true;
          // Counted before the limit test. With max_files at 10, an eleventh part leaves ten
          // entries in files but makes file_parts 11, which is how the document route notices the
          // excess.
          ++file_parts;
          if (files.size() >= max_files) return true;
          std::string ext = lower(fs::path(filename).extension().string());
          // The stored name is a running number plus a listed extension, so nothing else from the
          // client's filename reaches the path. On the preview route "../a.SVG" is stored as
          // upload-0.png.
          if (!extensions.count(ext)) ext = fallback_ext;
          ReceivedFile f{name, filename, dir_ / ("upload-" + std::to_string(files.size()) + ext), 0};
          files.push_back(f);
          current = &files.back();
          out = std::make_unique<std::ofstream>(current->path, std::ios::binary);
          return static_cast<bool>(*out);
        },
        [&](const char* data, std::size_t len) {
          if (text) {
            // Text fields are held in memory, so they are bounded at 4096 bytes; a chunk that
            // would pass the bound is dropped and reading goes on.
            if (text->size() + len <= 4096) text->append(data, len);
            return true;
          }
          if (!current || over) return true;
          current->size += len;
          // A file of exactly cap bytes is accepted. The size is raised before the write, so the
          // chunk that crosses the cap never reaches the disk.
          if (current->size > cap) {
            // From here on the rest of this part is ignored, until the next part resets the flag.
            // When several files are too large, too_large names the last of them.
            over = true;
            too_large = current->filename;
            out->close();
            return true;  // read on, keep nothing more
          }
          out->write(data, static_cast<std::streamsize>(len));
          return static_cast<bool>(*out);
        });
    // No further part header follows to close the last file, and its data must be flushed before a
    // handler opens the path.
    close();
    return ok;
  }

 private:
  fs::path dir_;
};

std::string cap_text(std::uintmax_t cap) { return std::to_string(cap >> 20) + " MB"; }

// ---- CSV ----

std::vector<std::vector<std::string>> parse_sample_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // The flag any records that the row has seen a quote, a comma or a character. A line holding
  // only a comma therefore counts as a row with two empty cells, while a blank line yields none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one: the cell "say ""hi""" comes out as say
        // "hi". A single quote ends the quoted stretch but not the cell.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // Commas and line breaks within quotes end up here and stay part of the cell, so one
        // comment may run over several lines of the file.
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // A \r\n pair counts as one line end; a lone \r ends a row as well.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
      }
      // Both may have been moved from above, which leaves their contents unspecified, so they are
      // cleared before the next row uses them.
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  // Saves the last row when the text does not end in a line break. A quote that is never closed
  // also ends here, with what was gathered so far.
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Length of the valid UTF-8 sequence at i, or 0.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
  // 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte such as 0xA9 matches none of these
  // and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // The size test also keeps the loop below from reading past the end when a sequence is cut off.
  if (n == 0 || i + n > s.size()) return 0;
  // Continuation bytes have the form 10xxxxxx, so shifting them right by six must leave 2.
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  return n;
}

// Empty and plain ASCII text passes. The export route uses the answer to decide whether the bytes
// have to be read as Latin-1.
bool sample_is_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Cannot fail, because in Latin-1 each byte equals its code point. For 0xE9 the shift by six
// leaves 3, giving 0xC3, and the low six bits are 0x29, giving 0xA9: the UTF-8 form of é.
std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Invalid sequences become U+FFFD.
std::string utf8_replacing(const std::string& s) {
  // Uploaded text later becomes part of a JSON request, and nlohmann's dump() throws on invalid
  // UTF-8 by default, so bad bytes are replaced here.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so that a valid character right after a broken one survives: E2
      // 82 41 becomes two replacement characters followed by "A".
      ++i;
    }
  }
  return out;
}

// ---- address guard ----

// "scheme", "host" (lower-case, brackets removed) and the rest of an absolute URL.
struct UrlParts {
  // host is normalised for comparison and lookup. authority stays as written, port included, so
  // that _scrape_website_text can build addresses on the same server.
  std::string scheme, host, authority;
};
std::optional<UrlParts> split_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, sep));
  auto start = sep + 3;
  // The authority ends at the first slash, question mark or hash, or at the end of the string when
  // there is none.
  auto end = url.find_first_of("/?#", start);
  p.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string host = lower(http::url_host(url));
  // An IPv6 literal is bracketed in a URL but not in address parsing: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  p.host = host;
  return p;
}

// Why the website's first address may not be read ("" when it may): the route's own check
// before any page is fetched; every fetch is guarded again hop by hop.
std::string host_refusal(const std::string& url, const std::string& host) {
  if (http::is_redirected(url)) return "";
  auto literal = http::ip_literal(host);
  // An address written as a literal is checked as it stands; only names go to the resolver.
  auto addrs = literal ? std::vector<std::string>{*literal} : http::resolve_host(host);
  if (addrs.empty()) return "Could not resolve hostname: " + host;
  // One address outside the public range is enough to refuse the host, since a name may resolve to
  // several and a connection could use any of them.
  for (const auto& a : addrs)
    if (!http::is_public_address(a)) return "URLs pointing to internal/private networks are not allowed";
  return "";
}

const std::set<std::string>& blocked_domains() {
  static const std::set<std::string> d = {
      "pornhub.com",  "xvideos.com",    "xnxx.com",       "xhamster.com",   "onlyfans.com",
      "redtube.com",  "youporn.com",    "chaturbate.com", "stripchat.com",  "fansly.com",
      "brazzers.com", "spankbang.com",  "manyvids.com",   "livejasmin.com"};
  return d;
}

// Matches the whole host first and then its last two labels, so subdomains are covered:
// "a.b.example.com" is looked up as "example.com". Whole labels are compared, so a listed
// "example.com" does not catch "myexample.com". The host must already be in lower case, as
// split_url leaves it.
bool is_blocked_host(const std::string& host) {
  if (blocked_domains().count(host)) return true;
  auto last = host.rfind('.');
  if (last == std::string::npos) return false;
  auto prev = host.rfind('.', last - 1);
  std::string tail = prev == std::string::npos ? host : host.substr(prev + 1);
  return blocked_domains().count(tail) > 0;
}

// ---- HTML text (SAX) ----

struct SaxState {
  // Borrowed from the extractor, which has to outlive the parse.
  const std::vector<std::string>* skipped = nullptr;
  // How many skipped elements are open at the moment. Text counts only at 0, so a script inside a
  // nav element does not switch text back on when the script ends.
  int depth = 0;
  std::vector<std::string> pieces;
  // The parser may deliver one run of text in several calls, so the pieces are gathered here until
  // the next tag.
  std::string pending;
  // Called at each tag, which makes tags the borders between pieces: "Hello <b>big</b> world"
  // gives three lines. Runs of white space alone are dropped.
  void flush() {
    std::string t = trim(pending);
    if (!t.empty()) pieces.push_back(t);
    pending.clear();
  }
  bool is_skipped(const xmlChar* name) const {
    std::string n = lower(reinterpret_cast<const char*>(name));
    return std::find(skipped->begin(), skipped->end(), n) != skipped->end();
  }
};

// The user data is the parser context itself, as text() arranges, and the SaxState hangs on its
// _private pointer. The same holds for the two callbacks below.
void sax_start(void* ctx, const xmlChar* name, const xmlChar**) {
  auto* s = static_cast<SaxState*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  s->flush();
  if (s->is_skipped(name)) ++s->depth;
}
void sax_end(void* ctx, const xmlChar* name) {
  auto* s = static_cast<SaxState*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  s->flush();
  // A stray end tag must not push the depth below 0, because sax_text keeps text only at exactly 0
  // and would then drop the rest of the page.
  if (s->is_skipped(name) && s->depth > 0) --s->depth;
}
void sax_text(void* ctx, const xmlChar* ch, int len) {
  auto* s = static_cast<SaxState*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  if (s->depth == 0) s->pending.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}
// Takes the place of libxml2's message handlers, so flawed markup from web pages does not fill the
// error output.
void sax_silent(void*, const char*, ...) {}

// ---- prompts ----

std::string source_prompt(const std::string& data_part, bool website) {
  std::string instructions =
      "You read writing by an artist (Reddit comments, website content or writing samples) to extract the writer's "
      "voice. Return JSON only, with any of the keys copy_voice_rules, copy_content_rules, copy_never_use and "
      "copy_never_mention, each a list of strings; leave out keys without rules.\n"
      "Guidelines:\n"
      "- copy_voice_rules: tone, vocabulary level, sentence structure, personality traits, common phrases and "
      "emotional register.\n"
      "- copy_content_rules: what the writer focuses on and how things are described";
  instructions += website ? ", and the themes the artist returns to.\n" : ".\n";
  instructions +=
      "- copy_never_use: words or phrases the writer avoids or that would sound unnatural for them.\n"
      "- copy_never_mention: topics the writer keeps private.\n"
      "Every rule must be specific and actionable: the rules steer how product descriptions are written.";
  return instructions + "\n\n" + data_part;
}

json analyze_source(const std::string& data_part, const std::string& key, bool website) {
  // Website text goes to the "default" tier, the artist's own comments and samples to "best".
  return generate_json(source_prompt(data_part, website), key, 1024, website ? "default" : "best", json::object());
}

// A model failure: 500 with the cleaned error.
void model_failure(web::Response& res, const std::exception& e) { res.error(web::clean_error(e.what()), 500); }

// The page can rely on getting a list. An array passes unchanged, a string is split at commas
// ("sea, , blue" gives "sea" and "blue"), and anything else, null included, becomes an empty
// array.
json normalize_tags(const json& tags) {
  json out = json::array();
  if (tags.is_array()) return tags;
  if (tags.is_string()) {
    std::string s = tags.get<std::string>();
    std::size_t start = 0;
    // After a trailing comma start equals the size. substr accepts that and returns an empty item,
    // which is dropped before the loop breaks.
    while (start <= s.size()) {
      auto comma = s.find(',', start);
      std::string item = trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!item.empty()) out.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// ---- handlers ----

void api_voice_archive_list(web::Request& req, web::Response& res) {
  static const std::set<std::string> exts = {".jpg", ".jpeg", ".png", ".tif", ".tiff"};
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code form a missing archive directory gives an empty iteration, so such a user
  // gets an empty list and not an error.
  for (const auto& e : fs::directory_iterator(web::_user_archive_master_dir(req.scope()), ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    if (exts.count(lower(e.path().extension().string()))) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto la = lower(a), lb = lower(b);
    // Names that differ only in case fall back to byte order. Directory order is unspecified, so
    // without this tie-break their order could change between calls.
    return la != lb ? la < lb : a < b;
  });
  res.json({{"ok", true}, {"files", names}});
}

void api_voice_analyze(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 5, key)) {
    // The body is still unread at this point, and on a kept connection its bytes would be taken
    // for the next request.
    res.header("Connection", "close");
    return;
  }
  Uploads up;
  static const std::set<std::string> image_exts = {".png", ".jpg", ".jpeg", ".tif", ".tiff"};
  if (!up.receive(req, "image", kPreviewImageCap, 1, image_exts, ".png")) {
    // Not multipart: an archive name may come as a url-encoded form.
    if (!req.form("archive_filename").empty()) up.fields["archive_filename"] = req.form("archive_filename");
  }
  // A file cut off at the cap is still listed in up.files, so this test must come before the path
  // is used.
  if (!up.too_large.empty()) {
    res.error("File too large: " + up.too_large + " (max " + cap_text(kPreviewImageCap) + ")", 413);
    return;
  }
  fs::path image;
  // An uploaded image wins over an archive name sent in the same form.
  if (!up.files.empty()) {
    image = up.files.front().path;
  } else if (up.fields.count("archive_filename")) {
    std::string name = up.fields["archive_filename"];
    // The name must be a single path component. "../x.png" fails because its filename() is
    // "x.png", while "." and ".." equal their own filename() and need a test by name. A NUL would
    // end the path early in system calls.
    if (name.empty() || name == "." || name == ".." || fs::path(name).filename().string() != name ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
      res.error("Invalid filename", 400);
      return;
    }
    fs::path p = web::_user_archive_master_dir(req.scope()) / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      res.error("Archive file not found", 404);
      return;
    }
    image = p;
  } else {
    res.error("No image provided", 400);
    return;
  }
  try {
    json cfg = engine_config_of(req.config());
    // The key admitted for this request replaces the one engine_config_of read from the settings.
    cfg["ANTHROPIC_API_KEY"] = key;
    json preview = analyze_with_config(image, cfg);
    static const char* analysis_keys[] = {"mood",     "style",       "colors",        "subject",       "geometry",
                                          "has_text", "title_word",  "composition",   "color_palette", "color_modifier"};
    static const char* copy_keys[] = {"title", "alt_text", "seo_title", "description", "seo_description"};
    json analysis = json::object(), copy = json::object();
    for (const char* k : analysis_keys)
      if (preview.contains(k)) analysis[k] = preview[k];
    for (const char* k : copy_keys)
      if (preview.contains(k)) copy[k] = preview[k];
    // The reply carries the preview's fields twice, flat at the top level and grouped under
    // analysis and copy. Keys the preview lacks are left out of the groups and do not appear as
    // null.
    json reply = preview.is_object() ? preview : json::object();
    reply["ok"] = true;
    reply["analysis"] = analysis;
    reply["copy"] = copy;
    res.json(reply);
  } catch (const std::exception& e) {
    logger()->error("Image analysis failed: {}", e.what());
    // The message may contain the path of the temporary upload, which means nothing to the user;
    // the log line above keeps it in full.
    res.error(web::clean_error(hide_temp_paths(e.what())), 500);
  }
}

void api_voice_refine(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 10, key)) return;
  json body = req.json_object();
  std::string feedback = trim(sample_field_text(body, "feedback"));
  if (feedback.empty()) {
    res.error("No feedback provided", 400);
    return;
  }
  // Measured in characters after trimming, so accented text is not penalised for its longer
  // encoding.
  if (shared::text::utf8_length(feedback) > 2000) {
    res.error("Feedback exceeds 2000 character limit", 400);
    return;
  }
  // A missing or wrongly typed object becomes an empty one. The prompt then has blank lines after
  // its labels and the request still goes through.
  json analysis = body.contains("analysis") && body["analysis"].is_object() ? body["analysis"] : json::object();
  json current = body.contains("current_copy") && body["current_copy"].is_object() ? body["current_copy"] : json::object();
  std::string tags;
  // The tags may arrive as a list or as ready text; the prompt takes both as one comma-separated
  // line.
  if (current.contains("tags") && current["tags"].is_array()) {
    std::vector<std::string> items;
    for (const auto& t : current["tags"]) items.push_back(json_text(t));
    tags = shared::text::join(items, ", ");
  } else {
    tags = sample_field_text(current, "tags");
  }
  std::string prompt =
      "You revise product copy for an art-print store from the artist's feedback. The feedback applies to every "
      "field, the tags and the short display title included. Words the artist drops or replaces go from both the "
      "copy and the tags. When the artist renames or shortens the title, return it as title and update seo_title "
      "to match. Reply with JSON only, with the keys title (a short display title of two to five words), "
      "description, seo_title, seo_description, alt_text and tags (a list of strings).\n\n"
      "Artwork analysis:\nStyle: " +
      sample_field_text(analysis, "style") + "\nSubject: " + sample_field_text(analysis, "subject") +
      "\nColours: " + sample_field_text(analysis, "color_palette") + "\nMood: " + sample_field_text(analysis, "mood") +
      "\n\nCurrent copy:\nDescription: " + sample_field_text(current, "description") +
      "\nSEO title: " + sample_field_text(current, "seo_title") +
      "\nSEO description: " + sample_field_text(current, "seo_description") +
      "\nAlt text: " + sample_field_text(current, "alt_text") + "\nTags: " + tags + "\n\nArtist feedback:\n" +
      feedback + "\n\nBanned or replaced phrases must not appear in the tags either.";
  json fallback = {{"description", ""}, {"seo_title", ""}, {"seo_description", ""}, {"alt_text", ""}, {"tags", json::array()}};
  try {
    json copy = generate_json(prompt, key, 1024, "best", fallback);
    // The model may return a list or a bare string, and indexing those by name below would throw.
    if (!copy.is_object()) copy = fallback;
    copy["tags"] = normalize_tags(copy.contains("tags") ? copy["tags"] : json());
    res.json({{"ok", true}, {"copy", copy}});
  } catch (const std::exception& e) {
    model_failure(res, e);
  }
}

void api_voice_extract_rules(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 10, key)) return;
  json body = req.json_object();
  json history = body.contains("history") ? body["history"] : json();
  // Unlike the analysis and copy in api_voice_refine, the history is required: without at least
  // one round there is nothing to learn from.
  if (!history.is_array() || history.empty()) {
    res.error("No conversation history provided", 400);
    return;
  }
  const json& cfg = req.config();
  json current = json::object();
  // The stored rules go into the prompt so that the model can leave out what is already known.
  // Keys without a setting appear as empty text.
  for (const auto& k : rule_keys()) current[k] = cfg.contains(k) ? cfg[k] : json("");
  std::string rounds;
  int n = 0;
  for (const auto& round : history) {
    rounds += "--- Round " + std::to_string(++n) + " ---\n";
    // The copy is written out as raw JSON, so its fields need no checking here. A round without
    // it, or with null, loses this line but keeps its number and its feedback line.
    if (round.is_object() && round.contains("original_copy") && !round["original_copy"].is_null())
      rounds += "Original copy: " + round["original_copy"].dump() + "\n";
    rounds += "Artist feedback: " + sample_field_text(round, "feedback") + "\n";
    if (round.is_object() && round.contains("revised_copy") && !round["revised_copy"].is_null())
      rounds += "Revised copy: " + round["revised_copy"].dump() + "\n";
    rounds += "\n";
  }
  std::string prompt =
      "You read a conversation in which an artist refined AI-written product listings. Extract concrete, reusable "
      "rules and return JSON with any of the keys copy_voice_rules, copy_content_rules, copy_never_use, "
      "copy_never_mention and copy_examples, each a list of strings; leave out keys without new rules.\n"
      "Guidelines:\n"
      "- copy_never_use: only words the artist named and rejected explicitly; never inferred from vague feedback, "
      "and never offensive words (a baseline list covers those).\n"
      "- copy_never_mention: only topics the artist asked to hide.\n"
      "- copy_examples: only final descriptions the artist approved.\n"
      "- Only rules supported by the artist's own words; specific and actionable.\n\n"
      "Current copy rules:\n" +
      current.dump(2) + "\n\nConversation:\n" + rounds + "Final approved copy:\n" +
      (body.contains("final_copy") ? body["final_copy"].dump() : std::string("{}")) +
      "\n\nAdd only rules that do not exist yet.";
  try {
    json rules = generate_json(prompt, key, 1024, "best", json::object());
    res.json({{"ok", true}, {"rules", rules.is_object() ? rules : json::object()}});
  } catch (const std::exception& e) {
    model_failure(res, e);
  }
}

// Makes no model call and so goes without admit(): neither a key nor the rate limit applies.
void api_voice_save_rules(web::Request& req, web::Response& res) {
  json body = req.json_object();
  json rules = body.contains("rules") ? body["rules"] : json();
  if (!rules.is_object() || rules.empty()) {
    res.error("No rules provided", 400);
    return;
  }
  try {
    // A first look on a copy: a request that changes nothing leaves the settings untouched.
    json probe = req.config();
    if (append_rules(probe, rules).empty()) {
      res.json({{"ok", true}, {"updated", json::array()}});
      return;
    }
    std::vector<std::string> updated;
    json values = json::object();
    // The merge is done again on the settings handed in here and is not copied from the probe, so
    // it builds on the texts present at the time of the update. The new values are collected in
    // the same step, so that they match what was merged.
    web::update_config(req.scope(), [&](json& cfg) {
      updated = append_rules(cfg, rules);
      for (const auto& k : updated) values[k] = cfg.contains(k) ? cfg[k] : json("");
    });
    // The request's own view of the settings predates the update and must not be used any further.
    req.invalidate_config();
    // The new texts go back to the page, whose fields (and their next save) must not keep the old ones.
    res.json({{"ok", true}, {"updated", updated}, {"values", values}});
  } catch (const std::exception& e) {
    logger()->error("Saving voice rules failed: {}", e.what());
    res.error(web::clean_error(e.what()), 500);
  }
}

void api_voice_reddit_analyze(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 5, key)) return;
  std::string username = trim(sample_field_text(req.json_object(), "username"));
  if (username.empty()) {
    res.error("Reddit username is required", 400);
    return;
  }
  // The name is placed in the URL path without encoding, so the permitted characters matter. The
  // cast is needed because isalnum is undefined for negative char values.
  bool valid = username.size() <= 20 && std::all_of(username.begin(), username.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
               });
  if (!valid) {
    res.error("Invalid Reddit username (alphanumeric, underscores, hyphens only; max 20 chars)", 400);
    return;
  }
  std::vector<std::string> comments;
  std::string after;
  // Reads at most three listing pages of up to 100 comments each. Reddit's "after" cursor from one
  // page leads to the next.
  for (int page = 0; page < 3; ++page) {
    http::Options o;
    o.headers["User-Agent"] = kVoiceUserAgent;
    o.timeout = 15;
    // raw_json=1 makes Reddit send &, < and > as they are and not as HTML entities, which would
    // otherwise end up in the samples.
    o.params = {{"sort", "top"}, {"t", "all"}, {"limit", "100"}, {"raw_json", "1"}};
    if (!after.empty()) o.params.emplace_back("after", after);
    auto r = http::get(std::string(kRedditWebBase) + "/user/" + username + "/comments.json", o);
    // A failure on a later page also ends the request with an error, even when earlier pages
    // brought comments.
    if (r.status == 404) {
      res.error("Reddit user '" + username + "' not found", 404);
      return;
    }
    if (r.status != 200) {
      // Status 0 means that no HTTP response came back, so the client's error text is shown in
      // place of a code.
      res.error(r.status == 0 ? "Reddit API error: " + web::clean_error(r.error)
                              : "Reddit API error: HTTP " + std::to_string(r.status),
                502);
      return;
    }
    json listing = r.json();
    json data = listing.is_object() && listing.contains("data") ? listing["data"] : json::object();
    json children = data.is_object() && data.contains("children") ? data["children"] : json::array();
    // An empty page is no error: the loop ends and the comments gathered so far are used.
    if (!children.is_array() || children.empty()) break;
    for (const auto& child : children) {
      std::string text = child.is_object() && child.contains("data") ? sample_field_text(child["data"], "body") : "";
      if (shared::text::utf8_length(text) >= 20) comments.push_back(text);
    }
    // On the last page the cursor is null, which becomes an empty string and ends the loop.
    after = data.is_object() && data.contains("after") && data["after"].is_string() ? data["after"].get<std::string>()
                                                                                       : "";
    if (after.empty()) break;
    // A pause between page requests; after the third page there is nothing left to wait for.
    if (page < 2) shared::sleep_seconds(1);
  }
  if (comments.empty()) {
    res.error("No substantial comments found for u/" + username + " (comments must be 20+ characters)", 400);
    return;
  }
  // The listing is sorted by top, so the cut at 100000 characters drops the lowest-ranked
  // comments.
  std::string corpus = cut_corpus(shared::text::join(comments, "\n\n---\n\n"), 100000);
  try {
    json rules = analyze_source("Source: " + std::to_string(comments.size()) + " Reddit comments by u/" + username +
                                    "\n\n" + corpus,
                                key, false);
    res.json({{"ok", true}, {"rules", rules.is_object() ? rules : json::object()},
              {"comment_count", comments.size()}, {"username", username}});
  } catch (const std::exception& e) {
    model_failure(res, e);
  }
}

void api_voice_reddit_export_analyze(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 0, key)) {
    res.header("Connection", "close");
    return;
  }
  Uploads up;
  // The result can be ignored: a body that is not multipart leaves files empty and is answered as
  // a missing upload below.
  up.receive(req, "file", kExportCap, 1, {".csv"}, ".csv");
  if (!up.too_large.empty()) {
    res.error("File too large: " + up.too_large + " (max " + cap_text(kExportCap) + ")", 413);
    return;
  }
  if (up.files.empty()) {
    res.error("No file uploaded", 400);
    return;
  }
  const auto& f = up.files.front();
  std::string name = lower(f.filename);
  // Tested on the client's filename, because the stored one ends in .csv whatever was sent.
  if (name.size() < 4 || name.substr(name.size() - 4) != ".csv") {
    res.error("File must be a .csv file (comments.csv from Reddit GDPR export)", 400);
    return;
  }
  std::string bytes = shared::read_text_file(f.path).value_or("");
  // With the byte order mark left in place, a leading "body" header would not compare equal and
  // the column would be missed.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes = bytes.substr(3);
  // The choice is made for the whole file: a single invalid sequence makes every byte count as
  // Latin-1.
  if (!sample_is_utf8(bytes)) bytes = latin1_to_utf8(bytes);
  auto rows = parse_sample_csv(bytes);
  std::vector<std::string> comments;
  if (!rows.empty()) {
    // Stays at -1 when no header reads "body", which keeps the row loop from starting and leads to
    // the error below. If the header occurs twice, the last one counts.
    int body_col = -1;
    for (std::size_t i = 0; i < rows[0].size(); ++i)
      if (lower(trim(rows[0][i])) == "body") body_col = static_cast<int>(i);
    for (std::size_t r = 1; body_col >= 0 && r < rows.size(); ++r) {
      // Rows may be shorter than the header, so the index is checked row by row.
      if (static_cast<std::size_t>(body_col) >= rows[r].size()) continue;
      std::string text = trim(rows[r][body_col]);
      std::string l = lower(text);
      if (shared::text::utf8_length(text) >= 20 && l != "[deleted]" && l != "[removed]") comments.push_back(text);
    }
  }
  if (comments.empty()) {
    res.error("No usable comments found in the CSV. Make sure you uploaded comments.csv and that it contains a "
              "'body' column with comment text.",
              400);
    return;
  }
  std::string corpus = cut_corpus(shared::text::join(comments, "\n\n---\n\n"), 100000);
  try {
    json rules = analyze_source(
        "Source: " + std::to_string(comments.size()) + " Reddit comments from the artist's data export\n\n" + corpus,
        key, false);
    res.json({{"ok", true}, {"rules", rules.is_object() ? rules : json::object()}, {"comment_count", comments.size()}});
  } catch (const std::exception& e) {
    model_failure(res, e);
  }
}

// Strings need more than five characters after trimming, and one such item is enough for a list at
// any depth: "warm" does not count, ["", "Dry humour"] does. Numbers, objects and null never do.
bool has_substance(const json& v) {
  if (v.is_string()) return shared::text::utf8_length(trim(v.get<std::string>())) > 5;
  if (v.is_array())
    return std::any_of(v.begin(), v.end(), [](const json& item) { return has_substance(item); });
  return false;
}

void api_voice_website_analyze(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 5, key)) return;
  std::string url = trim(sample_field_text(req.json_object(), "url"));
  if (url.empty()) {
    res.error("Website URL is required", 400);
    return;
  }
  if (url.rfind("http", 0) != 0) {
    // An address that names another scheme is refused, not turned into a host name.
    auto sep = url.find("://");
    if (sep != std::string::npos && url.find_first_of("/?#") > sep) {
      res.error("Only HTTP/HTTPS URLs are allowed", 400);
      return;
    }
    url = "https://" + url;
  }
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    res.error("Only HTTP/HTTPS URLs are allowed", 400);
    return;
  }
  if (parts->host.empty()) {
    res.error("Invalid URL", 400);
    return;
  }
  if (is_blocked_host(parts->host)) {
    res.error("Tovrane is for art portfolios. Please use your portfolio, About, or artist statement URL.", 400);
    return;
  }
  // Comes after the tests on the text of the address, because this one may need a name lookup.
  if (auto refusal = host_refusal(url, parts->host); !refusal.empty()) {
    res.error(refusal, 400);
    return;
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> pages = {url};
  for (const char* sub : {"/about", "/about-me", "/bio", "/artist-statement", "/about.html", "/info"})
    pages.push_back(base + sub);
  // Menus, headers and footers repeat on each page and say little about how the artist writes.
  _HTMLTextExtractor extractor({"script", "style", "nav", "footer", "header", "noscript"});
  std::vector<std::string> kept;
  for (const auto& page : pages) {
    auto got = guarded_get(page, kVoiceUserAgent, 10);
    // The extra addresses are guesses, so a page that is missing or not HTML is passed over. Only
    // a run without a single usable page is an error.
    if (!got || got->status != 200 || lower(got->content_type).find("text/html") == std::string::npos) continue;
    std::string text = extractor.text(got->body);
    if (shared::text::utf8_length(text) <= 50) continue;
    // The share per page keeps one long page from using up the whole budget. Seven full pages
    // could still reach 105000 characters, so the total is cut again below.
    kept.push_back("--- " + page + " ---\n" + shared::text::utf8_head(text, 15000));
  }
  if (kept.empty()) {
    res.error("Could not read any content from " + url + " - check the URL and try again", 400);
    return;
  }
  std::string corpus = cut_corpus(shared::text::join(kept, "\n\n"), 80000);
  try {
    json rules = analyze_source("Source: the artist's website " + url + "\n\n" + corpus, key, true);
    if (!rules.is_object()) rules = json::object();
    // A reply with nothing but the "never" lists does not show that the site was understood, so at
    // least one voice or content rule must have real text. The user is then pointed to another
    // source and gets a 400, not a server error.
    bool substance = (rules.contains("copy_voice_rules") && has_substance(rules["copy_voice_rules"])) ||
                     (rules.contains("copy_content_rules") && has_substance(rules["copy_content_rules"]));
    if (!substance) {
      res.error("Couldn't read this site as an art portfolio. Try uploading writing samples (artist statement, blog "
                "posts, bio) instead.",
                400);
      return;
    }
    res.json({{"ok", true}, {"rules", rules}, {"pages_analyzed", kept.size()}, {"url", url}});
  } catch (const std::exception& e) {
    model_failure(res, e);
  }
}

// Each group of three bytes becomes four characters of six bits: "Man" is 0x4D616E, which splits
// into 19, 22, 5 and 46 and gives "TWFu".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left over. One byte gives two characters and "==", two bytes give three
  // and "=", so the length stays a multiple of four.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// One image as both providers need it: the media type and the base64 text, without any prefix.
struct ImagePart {
  std::string media_type, data;
};

// Text in the images: Anthropic with the user's key, else OpenAI with the process's key.
std::string image_text(const std::vector<ImagePart>& images, const std::string& key) {
  const std::string instruction =
      "Return all the text in these images and nothing else. Separate the texts of different images with a line "
      "\"---\".";
  try {
    json content = json::array();
    for (const auto& im : images)
      content.push_back({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", im.media_type}, {"data", im.data}}}});
    content.push_back({{"type", "text"}, {"text", instruction}});
    // json::array is spelled out because nlohmann reads a braced list of string-keyed pairs as an
    // object, and messages has to be a list.
    json body{{"model", kImageTextModelAnthropic},
              {"max_tokens", 4096},
              {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    return shared::llm_wire::anthropic_messages(key, body, 120);
  } catch (const std::exception& first) {
    logger()->warn("Image text extraction through Anthropic failed ({}) - trying OpenAI", first.what());
    std::string openai = trim(shared::env_or("OPENAI_API_KEY"));
    // Keeps the first failure in the message; otherwise the user would only hear of a missing
    // fallback key and not of what went wrong to begin with.
    if (openai.empty()) throw std::runtime_error(std::string(first.what()) + "; OpenAI fallback: OPENAI_API_KEY is not set");
    json content = json::array();
    // This interface takes the image as one data URL, where the other has separate fields for type
    // and data.
    for (const auto& im : images)
      content.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:" + im.media_type + ";base64," + im.data}}}});
    content.push_back({{"type", "text"}, {"text", instruction}});
    json body{{"model", kImageTextModelOpenAI}, {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    // The name of the token limit field depends on the model, so it is looked up and not written
    // out.
    body[shared::llm_wire::chat_token_field(kImageTextModelOpenAI)] = 4096;
    return shared::llm_wire::chat_completions(shared::kOpenAIBaseUrl, openai, body, 120);
  }
}

void api_voice_document_analyze(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 5, key)) {
    res.header("Connection", "close");
    return;
  }
  Uploads up;
  static const std::set<std::string> doc_exts = {".txt", ".docx", ".pdf", ".jpg", ".jpeg", ".png"};
  // The ".bin" fallback lets files of an unknown type through, so that the loop further down can
  // refuse them by their original name.
  up.receive(req, "files", kDocumentCap, kMaxDocuments, doc_exts, ".bin");
  if (up.file_parts == 0) {
    res.error("No files uploaded", 400);
    return;
  }
  if (up.file_parts > kMaxDocuments) {
    res.error("Maximum 10 files allowed", 400);
    return;
  }
  if (!up.too_large.empty()) {
    res.error("File too large: " + up.too_large + " (max " + cap_text(kDocumentCap) + ")", 413);
    return;
  }
  // The types of all files are checked before any is read, so a batch with one unsupported file
  // costs no extraction and no model call.
  for (const auto& f : up.files) {
    std::string ext = lower(fs::path(lower(f.filename)).extension().string());
    if (!doc_exts.count(ext)) {
      res.error("Unsupported file type: " + lower(f.filename), 400);
      return;
    }
  }
  std::vector<std::string> texts;
  std::vector<ImagePart> images;
  for (const auto& f : up.files) {
    std::string ext = lower(fs::path(lower(f.filename)).extension().string());
    try {
      if (ext == ".txt") {
        texts.push_back(utf8_replacing(shared::read_text_file(f.path).value_or("")));
      } else if (ext == ".docx") {
        texts.push_back(docx_text(f.path.string()));
      } else if (ext == ".pdf") {
        texts.push_back(pdf_text(f.path.string()));
      } else {
        // Images are only collected here, so that a single model call after the loop can read them
        // all.
        images.push_back({ext == ".png" ? "image/png" : "image/jpeg", base64(shared::read_text_file(f.path).value_or(""))});
      }
    } catch (const std::logic_error& e) {
      // pdf_text throws std::logic_error when the build cannot read PDFs, and that text is shown
      // without the filename because the file is not at fault. This clause has to stand before the
      // std::exception one, which would catch it too.
      res.error(e.what(), 500);
      return;
    } catch (const std::exception& e) {
      res.error("Failed to read " + f.filename + ": " + web::clean_error(e.what()), 500);
      return;
    }
  }
  if (!images.empty()) {
    try {
      // The text from images goes to the end of the corpus, wherever the images stood in the
      // upload.
      texts.push_back(image_text(images, key));
    } catch (const std::exception& e) {
      res.error("Failed to extract text from images: " + web::clean_error(e.what()), 500);
      return;
    }
  }
  // Blank texts must go before the join. Otherwise the "---" separators alone would make the
  // corpus look non-empty and defeat the test below.
  std::vector<std::string> nonblank;
  for (const auto& t : texts)
    if (!trim(t).empty()) nonblank.push_back(t);
  std::string corpus = shared::text::join(nonblank, "\n\n---\n\n");
  if (trim(corpus).empty()) {
    res.error("No text could be extracted from the uploaded files", 400);
    return;
  }
  // Counted before the cut, so char_count and the prompt state the full length of the samples.
  std::size_t chars = shared::text::utf8_length(corpus);
  corpus = cut_corpus(corpus, 100000);
  try {
    json rules = analyze_source("Source: the artist's writing samples (" + std::to_string(chars) + " characters)\n\n" +
                                    corpus,
                                key, false);
    res.json({{"ok", true}, {"rules", rules.is_object() ? rules : json::object()},
              {"file_count", up.files.size()}, {"char_count", chars}});
  } catch (const std::exception& e) {
    model_failure(res, e);
  }
}

void api_wizard_generate_copy_rules(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 10, key)) return;
  json body = req.json_object();
  auto f = [&](const char* k) { return trim(sample_field_text(body, k)); };
  std::string type = f("artwork_type"), style = f("style"), tone = f("tone"), banned = f("banned_words"),
              artist = f("artist_name"), store = f("store_name"), site = f("website_url");
  if (type.empty() && site.empty()) {
    res.error("Please describe your artwork type or provide a website URL", 400);
    return;
  }
  std::string site_text;
  if (!site.empty()) {
    // The website is optional material here: a refused address gives empty text, an exception is
    // logged, and the rules are then written from the form fields alone.
    try {
      site_text = _scrape_website_text(site, 8000);
    } catch (const std::exception& e) {
      logger()->warn("Website scrape failed for {}: {}", site, e.what());
    }
  }
  auto or_else = [](const std::string& v, const char* d) { return v.empty() ? std::string(d) : v; };
  std::string prompt =
      "You help an artist set up a print-on-demand store and write the copy rules that steer AI-written product "
      "descriptions. Return JSON with exactly these keys, all strings: copy_voice_rules (one instruction per line), "
      "copy_content_rules (one rule per line), copy_examples (two or three short example descriptions, one per "
      "line), copy_never_use (comma-separated) and copy_never_mention (comma-separated).\n"
      "Guidelines: three to five voice rules and three to five content rules; examples of one or two sentences in "
      "the voice; expand the banned words with common cliches of this art type; no technical process words that "
      "customers don't care about; match the stated tone; when a website is given, study its language closely; no "
      "code fences.\n\n"
      "Artist: " +
      or_else(artist, "(not provided)") + "\nStore: " + or_else(store, "(not provided)") + "\nArtwork type: " + type +
      "\nStyle: " + or_else(style, "(not specified)") + "\nDesired tone: " + or_else(tone, "(not specified)") +
      "\nWords the artist hates: " + or_else(banned, "(none specified)") + "\n";
  if (!site_text.empty())
    prompt += "\nText from the artist's website " + site + ":\n---\n" + site_text +
              "\n---\nLearn the artist's natural voice from this text.\n";
  prompt += "\nReply with JSON only.";
  try {
    json rules = generate_json(prompt, key, 1024, "best", json::object());
    res.json({{"ok", true}, {"rules", rules.is_object() ? rules : json::object()}});
  } catch (const std::exception& e) {
    logger()->error("generate-copy-rules failed: {}", e.what());
    model_failure(res, e);
  }
}

void api_wizard_generate_analysis_rules(web::Request& req, web::Response& res) {
  std::string key;
  if (!admit(req, res, 10, key)) return;
  json body = req.json_object();
  std::string type = trim(sample_field_text(body, "artwork_type")),
              medium = trim(sample_field_text(body, "artwork_medium"));
  if (type.empty()) {
    res.error("Please fill in your artwork type in Step 5 first", 400);
    return;
  }
  // The nine keys named in this prompt are the analysis settings that engine_config_of reads, so a
  // renamed key has to change in both places. The reply is checked only for being an object, not
  // for having all nine.
  std::string prompt =
      "You set sensible image-analysis defaults for an artist's art type. Return JSON with exactly these keys, all "
      "strings: analysis_context (one or two sentences on what the images usually look like), "
      "analysis_classification_label (a category name such as STYLE or SUBJECT TYPE), analysis_classification_key "
      "(the label in lower-case snake case), analysis_classification_values (four to six values separated by \" | "
      "\"), analysis_geometry (one line per value: \"- \", the value, a colon and a one-sentence definition), "
      "analysis_color_rules (how to name dominant colours in this art type), analysis_color_banned (colour words to "
      "avoid), analysis_stats (three to five lines \"- field_name: what it measures\") and analysis_stats_example "
      "(valid JSON matching the stats fields). No code fences.\n\n"
      "Artwork type: " +
      type + "\nMedium or process: " + (medium.empty() ? std::string("(not specified)") : medium) +
      "\n\nReply with JSON only.";
  try {
    json rules = generate_json(prompt, key, 1500, "best", json::object());
    res.json({{"ok", true}, {"rules", rules.is_object() ? rules : json::object()}});
  } catch (const std::exception& e) {
    logger()->error("generate-analysis-rules failed: {}", e.what());
    model_failure(res, e);
  }
}

}  // namespace

// Flattens the settings into the upper-case names the engine is given, with text as the only value
// type: copy_voice_rules becomes COPY_VOICE_RULES.
json engine_config_of(const json& cfg) {
  json out = json::object();
  auto put = [&](const char* name, const std::string& key) { out[name] = web::cfg_text(cfg, key); };
  put("ANTHROPIC_API_KEY", "ANTHROPIC_API_KEY");
  put("ARTIST_NAME", "artist_name");
  put("STORE_NAME", "store_name");
  put("ARTWORK_TYPE", "artwork_type");
  put("ARTWORK_MEDIUM", "artwork_medium");
  for (const auto& k : rule_keys()) {
    // A list-valued rule setting reaches the engine as lines.
    if (cfg.is_object() && cfg.contains(k) && cfg[k].is_array()) {
      std::vector<std::string> items;
      for (const auto& item : cfg[k]) items.push_back(json_text(item));
      out[shared::text::upper(k)] = shared::text::join(items, "\n");
    } else {
      out[shared::text::upper(k)] = web::cfg_text(cfg, k);
    }
  }
  for (const char* k : {"analysis_context", "analysis_classification_label", "analysis_classification_key",
                        "analysis_classification_values", "analysis_geometry", "analysis_color_rules",
                        "analysis_color_banned", "analysis_stats", "analysis_stats_example"})
    out[shared::text::upper(k)] = web::cfg_text(cfg, k);
  return out;
}

// Changes cfg in place and returns the keys it changed; an empty result means cfg is as it was.
// New items are not compared with the stored text, so sending the same rules twice appends them
// twice.
std::vector<std::string> append_rules(json& cfg, const json& rules) {
  std::vector<std::string> updated;
  if (!rules.is_object()) return updated;
  for (const auto& [key, value] : rules.items()) {
    // Keeps a request, or a model reply, from writing settings other than the copy rules.
    if (std::find(rule_keys().begin(), rule_keys().end(), key) == rule_keys().end()) continue;
    std::string current = cfg.contains(key) && cfg[key].is_string() ? trim(cfg[key].get<std::string>()) : "";
    auto [joiner, separator] = joiner_of(key);
    std::string addition, sep;
    if (value.is_array()) {
      std::vector<std::string> items;
      for (const auto& item : value) {
        std::string t = trim(json_text(item));
        if (!t.empty()) items.push_back(t);
      }
      // A list with only blank items leaves the key out of the result, and with no key left
      // api_voice_save_rules skips the write.
      if (items.empty()) continue;
      addition = shared::text::join(items, joiner);
      sep = separator;
    } else if (value.is_string() && !trim(value.get<std::string>()).empty()) {
      // A plain string is taken as one finished block and goes on a new line, whatever joiner its
      // key has for lists.
      addition = trim(value.get<std::string>());
      sep = "\n";
    } else {
      continue;
    }
    // With copy_never_use at "cheap", the list ["bold", "epic"] gives "cheap, bold, epic". An
    // empty setting takes the addition without a leading separator.
    cfg[key] = current.empty() ? addition : current + sep + addition;
    if (std::find(updated.begin(), updated.end(), key) == updated.end()) updated.push_back(key);
  }
  return updated;
}

_HTMLTextExtractor::_HTMLTextExtractor(std::vector<std::string> skipped) : skipped_(std::move(skipped)) {}

// All parsing state is local to the call, so one extractor can serve many pages in turn.
std::string _HTMLTextExtractor::text(const std::string& html) const {
  SaxState state;
  state.skipped = &skipped_;
  // Zeroed, so that events without a callback set below are ignored; no document tree is needed
  // for plain text.
  htmlSAXHandler sax{};
  sax.startElement = sax_start;
  sax.endElement = sax_end;
  sax.characters = sax_text;
  // libxml2 reports the contents of script and style elements through this callback, so they must
  // pass the same depth test as ordinary text.
  sax.cdataBlock = sax_text;
  sax.warning = sax_silent;
  sax.error = sax_silent;
  htmlParserCtxtPtr ctx = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctx) return "";
  // Has to be set before the first chunk is parsed, since the callbacks read their state from it
  // without a null check.
  ctx->_private = &state;
  htmlCtxtUseOptions(ctx, HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER);
  // The SAX callbacks receive the parser context as user data.
  ctx->userData = ctx;
  // The parser takes the length as an int, and pieces of 65536 bytes keep the cast below in range.
  constexpr std::size_t kChunk = 1 << 16;
  for (std::size_t off = 0; off < html.size(); off += kChunk) {
    std::size_t n = std::min(kChunk, html.size() - off);
    htmlParseChunk(ctx, html.data() + off, static_cast<int>(n), 0);
  }
  // The last argument marks the end of input, which makes the parser handle what it still holds
  // back.
  htmlParseChunk(ctx, nullptr, 0, 1);
  htmlFreeParserCtxt(ctx);
  // Text after the last tag has had no further tag to flush it.
  state.flush();
  return shared::text::join(state.pieces, "\n");
}

// Whatever goes wrong counts as a no, exceptions from the lookup included, so callers need no
// handling of their own.
bool _is_safe_url(const std::string& url) {
  try {
    auto parts = split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return false;
    return host_refusal(url, parts->host).empty();
  } catch (...) {
    return false;
  }
}

std::optional<FetchedPage> guarded_get(const std::string& url, const std::string& user_agent, double timeout) {
  http::Options o;
  o.headers["User-Agent"] = user_agent;
  o.timeout = timeout;
  o.total_timeout = timeout;
  // Callers try several addresses in a row, and retries would multiply the wait for a slow site.
  o.max_retries = 0;
  o.guard = http::Guard::capped(kPageBodyCap);
  auto r = http::get(url, o);
  // No response at all. Only refusals by the guard are logged; ordinary connection failures are
  // expected with guessed addresses.
  if (r.status == 0) {
    if (r.refused) logger()->warn("Website fetch refused: {}", r.error);
    return std::nullopt;
  }
  if (r.status >= 300 && r.status < 400) return std::nullopt;  // a redirect without a usable location
  // Other statuses such as 404 are returned as pages too, so callers have to test for 200.
  return FetchedPage{r.status, r.header("Content-Type"), r.body, r.url};
}

std::string _scrape_website_text(const std::string& url_in, std::size_t max_chars) {
  std::string url = trim(url_in);
  if (url.empty()) return "";
  std::string l = lower(url);
  if (l.rfind("http://", 0) != 0 && l.rfind("https://", 0) != 0) url = "https://" + url;
  if (!_is_safe_url(url)) return "";
  // Needs no empty check, because _is_safe_url has returned true only after the same split
  // succeeded.
  auto parts = split_url(url);
  std::string root = parts->scheme + "://" + parts->authority;
  std::vector<std::string> pages = {url};
  // An address that already is one of these pages is not fetched a second time.
  for (const char* sub : {"/about", "/bio", "/about-me", "/artist-statement"})
    if (root + sub != url) pages.push_back(root + sub);
  _HTMLTextExtractor extractor;
  std::vector<std::string> kept;
  for (const auto& page : pages) {
    // The try block is inside the loop, so that one failing page does not lose the text of the
    // others.
    try {
      auto got = guarded_get(page, kSetupUserAgent, 12);
      if (!got || got->status != 200 || lower(got->content_type).find("html") == std::string::npos) continue;
      std::string text = extractor.text(got->body);
      if (!text.empty()) kept.push_back("--- " + page + " ---\n" + text);
    } catch (const std::exception&) {
    }
  }
  // The limit covers the joined text including the page headings, and no truncation marker is
  // added.
  return shared::text::utf8_head(shared::text::join(kept, "\n\n"), max_chars);
}

// A DOCX file is a ZIP archive with its main text in word/document.xml. That part is unpacked into
// memory under a cap, parsed as XML and reduced to one line per paragraph; any failure is thrown
// as std::runtime_error.
std::string docx_text(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) throw std::runtime_error("not a DOCX file");
  // zip_discard closes the archive without writing anything back, and the guard runs it on each
  // throw below.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(z, zip_discard);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, "word/document.xml", 0, &st) != 0) throw std::runtime_error("no document part in the DOCX file");
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > kDocxXmlCap) throw std::runtime_error("document part too large");
  zip_file_t* f = zip_fopen(z, "word/document.xml", 0);
  if (!f) throw std::runtime_error("cannot open the document part");
  std::string xml;
  char buf[65536];
  zip_int64_t n;
  // zip_fread returns 0 at the end and a negative value on damage. The loop stops for both, so n
  // is looked at again once the part is closed.
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
    xml.append(buf, static_cast<std::size_t>(n));
    // The declared size may lie: stop at the cap whatever it says.
    if (xml.size() > kDocxXmlCap) {
      zip_fclose(f);
      throw std::runtime_error("document part too large");
    }
  }
  zip_fclose(f);
  if (n < 0) throw std::runtime_error("damaged DOCX file");
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "document.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) throw std::runtime_error("unreadable document part");
  std::vector<std::string> paragraphs;
  // Walks siblings in the loop and children by recursion; std::function is what lets the lambda
  // call itself. libxml2 keeps the namespace prefix out of name, so "w:t" is compared as "t".
  std::function<void(xmlNodePtr, std::string&)> collect = [&](xmlNodePtr node, std::string& out) {
    for (xmlNodePtr c = node; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      std::string name = reinterpret_cast<const char*>(c->name);
      if (name == "t") {
        xmlChar* content = xmlNodeGetContent(c);
        if (content) out += reinterpret_cast<const char*>(content);
        xmlFree(content);
      } else if (name == "tab") {
        out += '\t';
      } else if (name == "br" || name == "cr") {
        out += '\n';
      } else if (name == "p") {
        // A paragraph collects into its own buffer. A paragraph nested in another, as in a text
        // box, finishes first and so comes before the one around it.
        std::string inner;
        collect(c->children, inner);
        if (!trim(inner).empty()) paragraphs.push_back(inner);
        continue;
      } else {
        collect(c->children, out);
      }
    }
  };
  // Receives text that lies outside any paragraph; it is not part of the result.
  std::string rest;
  collect(xmlDocGetRootElement(doc), rest);
  xmlFreeDoc(doc);
  return shared::text::join(paragraphs, "\n");
}

std::string pdf_text(const std::string& path) {
#ifdef TOVRANE_HAVE_POPPLER
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  // A locked document needs a password, so it is treated like one that cannot be read.
  if (!doc || doc->is_locked()) throw std::runtime_error("not a readable PDF file");
  int pages = doc->pages();
  if (pages > kPdfPageCap) throw std::runtime_error("PDF has more than " + std::to_string(kPdfPageCap) + " pages");
  std::vector<std::string> texts;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created is left out and the rest of the document is still used.
    if (!page) continue;
    auto bytes = page->text().to_utf8();
    std::string t(bytes.begin(), bytes.end());
    if (!trim(t).empty()) texts.push_back(t);
  }
  return shared::text::join(texts, "\n\n");
#else
  (void)path;
  // A different exception type from the one for unreadable files, so that the document route can
  // tell the two cases apart.
  throw std::logic_error("PDF reading is not available: this build has no poppler-cpp");
#endif
}

// A run from a slash up to the next white space is replaced when it contains "tmp": "cannot open
// /tmp/x/upload-0.png now" becomes "cannot open [temp file] now". Other paths stay as they are,
// and so does a slash followed by a space.
std::string hide_temp_paths(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '/' && i + 1 < text.size() && !std::isspace(static_cast<unsigned char>(text[i + 1]))) {
      std::size_t j = i + 1;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      std::string run = text.substr(i, j - i);
      out += run.find("tmp") != std::string::npos ? "[temp file]" : run;
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// CSRF for a route that reads its own body: a refused request leaves the body unread, so the
// connection is not reused.
static web::Handler csrf_streamed(web::Handler handler) {
  // The handler is captured by value, because the returned function outlives this call.
  return [handler](web::Request& req, web::Response& res) {
    // Remains false when csrf_protect answers the request itself and never calls the inner
    // function.
    bool ran = false;
    web::csrf_protect([&](web::Request& r, web::Response& s) {
      ran = true;
      handler(r, s);
    })(req, res);
    if (!ran) res.header("Connection", "close");
  };
}

// Bodies of the streamed routes are bounded by the caps given to Uploads::receive, the others by
// the 1 MiB limit set here. A new upload route needs both the streamed options and csrf_streamed.
// The archive list only reads, so it goes without the CSRF wrapper.
void register_voice_routes(web::Router& router) {
  web::RouteOptions streamed;
  streamed.stream_body = true;
  web::RouteOptions small;
  small.max_body = 1 << 20;
  router.get("/api/voice/archive-list", api_voice_archive_list);
  router.post("/api/voice/analyze", csrf_streamed(api_voice_analyze), streamed);
  router.post("/api/voice/refine", web::csrf_protect(api_voice_refine), small);
  router.post("/api/voice/extract-rules", web::csrf_protect(api_voice_extract_rules), small);
  router.post("/api/voice/save-rules", web::csrf_protect(api_voice_save_rules), small);
  router.post("/api/voice/reddit-analyze", web::csrf_protect(api_voice_reddit_analyze), small);
  router.post("/api/voice/reddit-export-analyze", csrf_streamed(api_voice_reddit_export_analyze), streamed);
  router.post("/api/voice/website-analyze", web::csrf_protect(api_voice_website_analyze), small);
  router.post("/api/voice/document-analyze", csrf_streamed(api_voice_document_analyze), streamed);
  router.post("/api/wizard/generate-copy-rules", web::csrf_protect(api_wizard_generate_copy_rules), small);
  router.post("/api/wizard/generate-analysis-rules", web::csrf_protect(api_wizard_generate_analysis_rules), small);
}

}  // namespace tovrane::worker
