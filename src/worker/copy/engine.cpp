/*
 * Turns one artwork image, the artist's overrides and a settings value into the title,
 * descriptions, SEO texts and alt text of its products. generate_metadata is the main path: a
 * vision call describes the image, a random title word is drawn, a second model call writes the
 * copy, then the per-field modes and the artist's explicit values are laid over it and the title
 * is made distinct. When a stage cannot run, a plainer result built from the colour names takes
 * its place. analyze_with_config runs the same model stages for a trial configuration, without
 * modes, title check or fallback. Settings travel as an argument through the stages, so calls with
 * different settings do not affect each other; the title generator is kept per thread and the
 * pending queue is read under its lock.
 */
#include "worker/copy/engine.h"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vips/vips8>

#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/zentak.h"
#include "worker/drop/image_utils.h"
#include "worker/shopify/pending_sync.h"
#include "shared/worker_settings.h"

namespace tovrane::worker {
namespace {

using shared::text::lower;
using shared::text::replace_all;
using shared::text::rstrip;
using shared::text::upper;
using shared::text::utf8_head;
using shared::text::utf8_length;

using json = nlohmann::json;

constexpr int kColorMaxSide = 400;         // colour analysis works on at most this many pixels a side
constexpr int kColorSampleTarget = 20000;  // about this many sampled pixels
// OpenCV clusters from this many different starting points and keeps the most compact result, so
// one unlucky start does not decide the colour names.
constexpr int kKmeansAttempts = 10;
constexpr uint64_t kKmeansSeed = 42;
// libvips shrinks (box filter, whole factors) until the longer side is at most this many times
// the target before OpenCV's area resize makes the exact size: OpenCV never sees a master.
constexpr int kStageFactor = 4;
// The test is "greater than", so 50000 x 50000, exactly 2.5e9 pixels, still passes.
constexpr double kMaxSourcePixels = 2.5e9;  // header check: refuse absurd dimensions before decoding
// Measured with utf8_length, not in bytes, so accented letters do not use up the limit faster.
// cut_title and distinct_title both work against it.
constexpr size_t kTitleMax = 60;

const char* const kAnalyzeText = "Analyze this artwork and return JSON only.";

// Keys whose absence from the copy reply is logged and then filled with "" by claude_copy.
// "display_title" is asked for too but is not listed, because the callers build a title of their
// own when it is empty.
const std::vector<std::string>& copy_required() {  // _COPY_REQUIRED
  static const std::vector<std::string> keys{"description", "seo_title", "seo_description", "alt_text"};
  return keys;
}

// _BASELINE_NEVER_USE: profanity (14), slurs (10), abuse and hate terms (9), sexual terms (9),
// death and gore (5), disgust (4).
const std::string& baseline_never_use() {
  // Adjacent literals are joined into one comma-separated string, so each group but the last must
  // end in ", " or two words would run together. build_copy_system puts its own ", " before any
  // words it appends, so the last group ends without one.
  static const std::string text =
      // profanity
      "fuck, fucking, shit, shitty, bitch, bastard, asshole, damn, crap, piss, dick, cock, pussy, bollocks, "
      // slurs
      "retard, retarded, faggot, fag, dyke, tranny, spastic, cripple, midget, gypsy, "
      // abuse and hate terms
      "hate, kill, rape, nazi, racist, terrorist, slut, whore, white power, "
      // sexual terms
      "sexy, horny, arousing, erotic, nsfw, explicit, nude, naked, genitals, "
      // death and gore
      "dead, corpse, bloody, gore, gruesome, "
      // disgust
      "disgusting, gross, vomit, puke";
  return text;
}

std::shared_ptr<spdlog::logger> engine_log() { return shared::get_logger("engine"); }

// Gives at least one element: "" yields one empty line, and "a\n" yields "a" and "". Callers that
// do not want blank lines skip them.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> split_ws(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    // The cast matters: a byte of a multi-byte UTF-8 character can be negative as a plain char,
    // and passing that to isspace is undefined.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Python's str.title(): a letter after a non-letter is upper-cased, every other letter lower-cased.
std::string title_case(const std::string& s) {
  std::string out;
  bool prev_letter = false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Anything that is not a letter starts a new word, the apostrophe and hyphen included:
    // "art-print" gives "Art-Print" and "artist's" gives "Artist'S".
    bool letter = std::isalpha(c);
    out += letter ? static_cast<char>(prev_letter ? std::tolower(c) : std::toupper(c)) : ch;
    prev_letter = letter;
  }
  return out;
}

// Python's str.capitalize() for one word.
std::string capitalize(const std::string& w) {
  std::string out = lower(w);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Used for the log line about a reply that parsed but is not an object; the default branch covers
// objects.
std::string py_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "list";
    case json::value_t::string:
      return "str";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "float";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::null:
      return "NoneType";
    default:
      return "dict";
  }
}

// Text of a key of a map: "" when absent or null.
std::string field_of(const json& m, const std::string& key) {
  if (!m.is_object() || !m.contains(key)) return "";
  return json_text(m[key]);
}

std::string type_label(const shared::SettingsView& s, const char* fallback) {
  return s.get_nonempty("ARTWORK_TYPE", fallback);
}

// has_text as a boolean: texts by their meaning ("false", "no", "0", "off", "" are false).
bool coerce_bool(const json& v) {
  // A model may send has_text as a string, so text is judged by its meaning. Unlike parse_bool for
  // sidecars, "none" and "null" also count as false here.
  if (v.is_string()) {
    std::string t = lower(trim(v.get<std::string>()));
    return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false" || t == "none" || t == "null");
  }
  return json_truthy(v);
}

std::string base64(const std::vector<uchar>& data) {
  // Base64 needs four characters per started group of three bytes, and EVP_EncodeBlock also writes
  // a closing NUL, hence the + 1. Four bytes of data need 4 * 2 + 1 = 9; the call returns 8 and
  // the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- image loading: libvips reads and shrinks, OpenCV gets a small 8-bit BGR buffer ----

// Opens an image as 8-bit BGR: 16-bit samples divided by 256, other sample types cast to 8 bits,
// CMYK converted to RGB, alpha dropped, grey expanded to three channels. libvips shrinks it
// (box filter, whole factor) until its longer side is at most stage_max. Throws on failure.
cv::Mat load_bgr8(const fs::path& path, int stage_max) {
  // libvips has to be initialised before its first use on this path.
  ensure_vips();
  // Opening reads the header; pixels are decoded when write_to_memory pulls them through the
  // pipeline. That is why the size checks below can refuse a huge image cheaply. Sequential access
  // lets the file be streamed from top to bottom instead of being held decoded as a whole.
  vips::VImage img =
      vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  const int w = img.width(), h = img.height();
  if (w <= 0 || h <= 0) throw std::runtime_error("image has invalid dimensions");
  if (static_cast<double>(w) * static_cast<double>(h) > kMaxSourcePixels) {
    throw std::runtime_error("image is too large to analyse");
  }
  // Must come before the bands are cut: CMYK has four bands, and keeping the first three would
  // drop black and pass ink amounts off as RGB.
  if (img.interpretation() == VIPS_INTERPRETATION_CMYK) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.format() == VIPS_FORMAT_USHORT) {
    // The shift comes before the cast so that the full range is kept: 65535 >> 8 is 255, whereas
    // casting 65535 directly would clip nearly all values to white.
    img = (img >> 8).cast(VIPS_FORMAT_UCHAR);
  } else if (img.format() != VIPS_FORMAT_UCHAR) {
    img = img.cast(VIPS_FORMAT_UCHAR);
  }
  int bands = img.bands();
  // Two bands become one here and are then tripled below; four or more are cut to the first three.
  // The byte count check after decoding relies on exactly three bands.
  if (bands == 2) {
    img = img.extract_band(0);  // grey + alpha
  } else if (bands >= 4) {
    img = img.extract_band(0, vips::VImage::option()->set("n", 3));
  }
  if (img.bands() == 1) img = vips::VImage::bandjoin({img, img, img});
  int longer = std::max(w, h);
  if (longer > stage_max) {
    // Rounds the factor up so that the result does not exceed stage_max: for a side of 10000 and a
    // stage_max of 1600 it is 11599 / 1600 = 7, giving about 1429. Rounding down to 6 would leave
    // about 1667.
    int factor = (longer + stage_max - 1) / stage_max;
    img = img.shrink(factor, factor);
  }
  size_t size = 0;
  // Runs the whole pipeline. The buffer belongs to the caller and has to be released with g_free.
  void* mem = img.write_to_memory(&size);
  const int ow = img.width(), oh = img.height();
  // The cv::Mat below trusts its given dimensions, so the buffer must hold exactly three bytes per
  // pixel before it is wrapped.
  if (!mem || size != static_cast<size_t>(ow) * oh * 3) {
    g_free(mem);
    throw std::runtime_error("could not decode image");
  }
  // This Mat borrows mem without copying it. cvtColor writes into bgr's own storage, which is why
  // mem can be freed before bgr is returned.
  cv::Mat rgb(oh, ow, CV_8UC3, mem);
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  g_free(mem);
  return bgr;
}

// Area-resizes so that the longer side is `side` (new sizes truncated, at least 1).
cv::Mat fit_longer_side(const cv::Mat& img, int side) {
  // Shrinks but does not enlarge: an image that already fits is returned as it is, sharing its
  // pixels with the argument. 1600 x 1000 with side 400 gives scale 0.25 and 400 x 250; a 5000 x 3
  // strip would truncate to height 0, so the minimum of 1 applies.
  int longer = std::max(img.cols, img.rows);
  if (longer <= side) return img;
  double scale = static_cast<double>(side) / longer;
  int nw = std::max(1, static_cast<int>(img.cols * scale));
  int nh = std::max(1, static_cast<int>(img.rows * scale));
  cv::Mat out;
  cv::resize(img, out, cv::Size(nw, nh), 0, 0, cv::INTER_AREA);
  return out;
}

// _image_to_b64: the vision image as base64 JPEG (quality 90), at most MAX_DIMENSION a side.
std::string image_to_b64(const fs::path& path) {
  // Shrinks in two steps, first by a whole factor in libvips and then exactly in OpenCV. A read or
  // encoding failure is rethrown with the path in its message.
  cv::Mat bgr;
  try {
    bgr = load_bgr8(path, kMaxDimension * kStageFactor);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot read image: " + path.string());
  }
  bgr = fit_longer_side(bgr, kMaxDimension);
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) {
    throw std::runtime_error("Cannot encode image: " + path.string());
  }
  return base64(jpeg);
}

// ---- title word pools ----

const std::map<std::string, std::vector<std::string>>& mood_words() {
  // Looked up by the whole mood text with its case: "calm" finds its list, while "calm and warm"
  // finds none and adds no words. Words may occur in several lists, here or in the other tables,
  // which makes them likelier to be drawn.
  static const std::map<std::string, std::vector<std::string>> m{
      {"calm", {"Still", "Rest", "Even", "Ease", "Hush", "Drift", "Pause", "Float", "Settle", "Quiet"}},
      {"dramatic", {"Rise", "Fall", "Break", "Strike", "Force", "Edge", "Push", "Pull", "Surge", "Heave"}},
      {"playful", {"Dash", "Spin", "Jump", "Spark", "Bounce", "Flip", "Pop", "Skip", "Scatter", "Leap"}},
      {"dark", {"Depth", "Shade", "Low", "Deep", "Hollow", "Dusk", "Void", "Sink", "Weight", "Veil"}},
      {"energetic", {"Rush", "Drive", "Arc", "Burst", "Shoot", "Blaze", "Press", "Move", "Charge", "Bolt"}},
      {"minimal", {"Line", "Grid", "Point", "Plane", "Mark", "Form", "Block", "Flat", "Rule", "Zero"}},
      {"lush", {"Full", "Rich", "Grow", "Bloom", "Pour", "Spread", "Dense", "Flow", "Swell", "Thicket"}},
      {"stark", {"Cut", "Hard", "Bare", "Thin", "Raw", "Trim", "Clean", "Crisp", "Taut", "Spare"}},
  };
  return m;
}

const std::map<std::string, std::vector<std::string>>& style_words() {
  // Matched against the whole style text. A style with no entry uses default_style_words instead,
  // so this table need not cover everything the model may answer.
  static const std::map<std::string, std::vector<std::string>> m{
      {"abstract", {"Wave", "Form", "Flow", "Field", "Layer", "Mass", "Tone", "Band", "Zone", "Shift"}},
      {"illustrative", {"Scene", "Frame", "Story", "View", "Space", "World", "Place", "Map", "Span"}},
      {"photographic", {"Frame", "Light", "Moment", "Still", "Scene", "Shot", "Gaze", "Trace"}},
      {"typographic", {"Word", "Sign", "Mark", "Glyph", "Stamp", "Print", "Type", "Proof"}},
      {"geometric", {"Shape", "Grid", "Angle", "Mesh", "Cell", "Tile", "Node", "Cross", "Face"}},
      {"painterly", {"Stroke", "Wash", "Layer", "Glaze", "Blend", "Touch", "Pour", "Drag"}},
      {"graphic", {"Flat", "Block", "Cut", "Fill", "Screen", "Plate", "Press", "Pull"}},
      {"mixed", {"Layer", "Blend", "Merge", "Cross", "Fuse", "Join", "Mix", "Stack"}},
  };
  return m;
}

const std::vector<std::string>& default_style_words() {
  // Has to stay non-empty: with an unknown mood, style and subject these are the whole pool, and
  // the draw in pick_title_word computes pool.size() - 1.
  static const std::vector<std::string> w{"Form", "Mark", "Space", "Edge"};
  return w;
}

const std::map<std::string, std::vector<std::string>>& subject_words() {
  // Keys must be single lower-case words, because the subject is lower-cased and split before the
  // lookup. "Mountain lake at night" adds the lists of "mountain" and "night".
  static const std::map<std::string, std::vector<std::string>> m{
      {"city", {"Grid", "Block", "Rise", "Level", "Row"}},
      {"skyline", {"Rise", "Edge", "Line", "Frame", "Tower"}},
      {"floral", {"Bloom", "Petal", "Grow", "Layer", "Spread"}},
      {"botanical", {"Leaf", "Stem", "Bloom", "Dense", "Still"}},
      {"portrait", {"Gaze", "Still", "Depth", "Face", "Light"}},
      {"water", {"Wave", "Flow", "Pour", "Drift", "Still"}},
      {"forest", {"Dense", "Grow", "Deep", "Shade", "Layer"}},
      {"night", {"Dusk", "Low", "Veil", "Shade", "Deep"}},
      {"mountain", {"Rise", "Hard", "Edge", "Stark", "Spare"}},
      {"ocean", {"Wave", "Drift", "Pour", "Flow", "Spread"}},
      {"figure", {"Still", "Rest", "Weight", "Gaze", "Pause"}},
      {"geometric", {"Grid", "Angle", "Mesh", "Face", "Node"}},
      {"abstract", {"Form", "Field", "Shift", "Tone", "Band"}},
  };
  return m;
}

std::mt19937& title_rng() {
  // A generator may not be used by two threads at once, so each thread has its own, seeded when
  // that thread first asks for it.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// ---- templates ----

// Python's str.format with named fields only: "{name}" from the pool, "{{" and "}}" literal.
// nullopt when a field is not in the pool or the braces do not balance.
std::optional<std::string> fill_template(const std::string& tpl, const std::map<std::string, std::string>& pool) {
  // With title "Still", the template "{title} {{print}}" gives "Still {print}". Inserted values
  // are not scanned again, so braces inside a description stay as they are.
  std::string out;
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c == '{') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      size_t close = tpl.find('}', i + 1);
      if (close == std::string::npos) return std::nullopt;
      std::string name = tpl.substr(i + 1, close - i - 1);
      auto it = pool.find(name);
      if (it == pool.end()) return std::nullopt;
      out += it->second;
      // Moves to the closing brace; the loop's own increment then steps past it.
      i = close;
    } else if (c == '}') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      // A single closing brace with no field open makes the template invalid, as in Python. The
      // caller then uses the template text unfilled.
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// True for a string with something other than whitespace in it. Null, numbers and blank text count
// as not given, so an empty cell or key does not wipe out generated copy.
bool explicit_value(const json& overrides, const std::string& key) {
  return overrides.is_object() && overrides.contains(key) && overrides[key].is_string() &&
         !trim(overrides[key].get<std::string>()).empty();
}

// Steps 5 and 6 of the copy modes: the artist's explicit values and extra tags.
void apply_explicit_values(json& result, const json& overrides) {
  // The copy fields are taken over exactly as written, while the tags are trimmed. Fields the
  // artist left out are not touched, and product_tags is added to the result if it was given.
  for (const char* field : {"title", "description", "seo_title", "seo_description", "alt_text"}) {
    if (explicit_value(overrides, field)) result[field] = overrides[field];
  }
  if (explicit_value(overrides, "product_tags"))
    result["product_tags"] = trim(overrides["product_tags"].get<std::string>());
}

// Expects the colours with the most frequent first and names at most two: Blue, Grey, Black gives
// "Blue and Grey". An empty list is valid input.
std::string fallback_color_text(const std::vector<std::string>& colors) {
  if (colors.empty()) return "Mixed Colors";
  if (colors.size() == 1) return colors[0];
  return colors[0] + " and " + colors[1];
}

// Keeps the first 57 characters and adds three dots, so the result is at most 60. Stripping the
// end first avoids a gap before the dots when the cut falls after a word.
std::string cut_title(const std::string& title) {
  if (utf8_length(title) <= kTitleMax) return title;
  return rstrip(utf8_head(title, kTitleMax - 3)) + "...";
}

// Builds the sample JSON object that ends the vision prompt, its lines depending on which settings
// are filled in.
std::string stats_template(const shared::SettingsView& s) {
  std::string key = trim(s.get("ANALYSIS_CLASSIFICATION_KEY"));
  std::string values = s.get("ANALYSIS_CLASSIFICATION_VALUES");
  // Key, label and values must all be set. build_stats_system tests the same three before it
  // writes the definitions, so the model is asked for the class exactly when it is also told how
  // to choose it. Change both together.
  bool classification = !trim(s.get("ANALYSIS_CLASSIFICATION_LABEL")).empty() && !key.empty() && !trim(values).empty();
  std::vector<std::string> lines;
  // Going through dump quotes and escapes the text, so a setting that contains a quotation mark
  // does not break the sample.
  auto str = [](const std::string& v) { return json(v).dump(); };
  if (classification) lines.push_back("  " + str(key) + ": " + str(values));
  lines.push_back("  \"subject\": " +
                  str("what the artwork actually shows, e.g. portrait of a woman, mountain lake at dawn, "
                      "overlapping circles"));
  lines.push_back("  \"style\": " +
                  str("the visual style, e.g. abstract, photographic, painterly, illustrative, geometric, graphic"));
  lines.push_back("  \"mood\": " + str("one or two words, e.g. calm, dramatic, playful, dark, energetic, lush"));
  lines.push_back("  \"composition\": " + str("how it is arranged, e.g. centered, balanced, asymmetric, layered"));
  lines.push_back("  \"color_modifier\": " +
                  str("a specific colour descriptor, e.g. warm earth tones, deep cobalt blue, muted sage"));
  lines.push_back("  \"has_text\": false");
  if (!trim(s.get("ANALYSIS_STATS")).empty()) {
    std::string example = trim(s.get("ANALYSIS_STATS_EXAMPLE"));
    // Inserted as it stands, not quoted, because the example is meant to be a JSON value itself;
    // without one an empty object holds the place.
    lines.push_back("  \"stats\": " + (example.empty() ? std::string("{}") : example));
  }
  std::string out = "{\n";
  // Commas are added here rather than in the lines, since which line comes last depends on the
  // settings.
  for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return out + "}";
}

// Missing keys from this list produce a warning, not a refusal. The list must suit the same
// settings as the prompt, so it is built from the call's own settings.
std::vector<std::string> analysis_required_keys(const shared::SettingsView& s) {
  std::vector<std::string> keys{"color_modifier"};
  if (!trim(s.get("ANALYSIS_STATS")).empty()) keys.push_back("stats");
  std::string key = trim(s.get("ANALYSIS_CLASSIFICATION_KEY"));
  if (!key.empty()) keys.push_back(key);
  return keys;
}

// Titles of the drops still waiting in the pending Shopify sync queue.
std::set<std::string> pending_titles() {
  // Copies the titles while the queue lock is held and returns a snapshot, so the caller can go on
  // to slow model calls without blocking the queue. Empty slots in the queue are skipped.
  std::set<std::string> titles;
  std::lock_guard lock(pending_queue_lock());
  for (const auto& record : pending_queue()) {
    if (record) titles.insert(record->title);
  }
  return titles;
}

// Fills a key that is absent or null. An empty string counts as present and stays;
// generate_metadata replaces those later.
void set_default(json& m, const std::string& key, const std::string& value) {
  if (!m.contains(key) || m[key].is_null()) m[key] = value;
}

// The reply check of both passes: a reply that is not a JSON object counts as a malformed reply,
// asked again and then answered by the next vendor.
shared::ReplyCheck json_object_reply(std::vector<std::string> required_keys, std::string source) {
  // An empty result means the reply is accepted; otherwise the text says why not. Missing keys do
  // not fail the check, since parse_claude_json throws just for invalid JSON or a non-object. The
  // keys and source are captured by value, so the check stays valid after this function returns.
  return [required_keys = std::move(required_keys), source = std::move(source)](const std::string& text) {
    try {
      parse_claude_json(text, required_keys, source);
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
}

}  // namespace

// ---- settings ----

shared::SettingsView engine_settings() { return shared::SettingsView::on_base(current_env()); }

// ---- colours ----

std::string lab_to_named_color(double l, double a, double b) {
  // The inputs are on OpenCV's 8-bit Lab scale, where a and b are shifted by 128, as the cluster
  // centres of extract_colors are. A one-pixel image lets OpenCV do the conversion to HSV.
  auto to8 = [](double v) { return static_cast<uchar>(std::clamp(v, 0.0, 255.0)); };  // truncates
  cv::Mat lab(1, 1, CV_8UC3, cv::Scalar(to8(l), to8(a), to8(b)));
  cv::Mat bgr, hsv;
  cv::cvtColor(lab, bgr, cv::COLOR_Lab2BGR);
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  auto px = hsv.at<cv::Vec3b>(0, 0);
  int hue = px[0], sat = px[1], val = px[2];
  // The order of these tests matters. Darkness and low saturation come first because hue says
  // little there, and White comes before Grey because it also has low saturation: value 210 with
  // saturation 20 is White, value 180 with saturation 20 is Grey.
  if (val < 40) return "Black";
  if (val > 200 && sat < 30) return "White";
  if (sat < 40) return "Grey";
  // OpenCV's 8-bit hue runs from 0 to 179 and wraps around, so red lies at both ends. The ranges
  // below rely on earlier ones having returned; 155 to 171 is what remains for Pink.
  if (hue < 8 || hue >= 172) return "Red";
  if (hue < 20) return "Orange";
  if (hue < 35) return "Yellow";
  if (hue < 65) return "Green";
  if (hue < 90) return "Teal";
  if (hue < 125) return "Blue";
  if (hue < 155) return "Purple";
  return "Pink";
}

// Clusters a sample of the pixels in Lab, where distances follow perceived difference better than
// in RGB, and names the centres from the largest cluster down. At most three distinct names are
// returned; an unreadable image gives "Unknown" instead of an exception.
std::pair<std::vector<std::string>, bool> extract_colors(const fs::path& path, int k) {
  cv::Mat bgr;
  try {
    bgr = load_bgr8(path, kColorMaxSide * kStageFactor);
  } catch (const std::exception& e) {
    engine_log()->warn("extract_colors: cannot read {}: {}", path.filename().string(), e.what());
    return {{"Unknown"}, false};
  }
  bgr = fit_longer_side(bgr, kColorMaxSide);
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  // Views the image as one row per pixel and one column per channel without copying it.
  cv::Mat pixels = lab.reshape(1, lab.rows * lab.cols);  // N x 3, 8-bit
  const int total = pixels.rows;
  // For 400 x 300 there are 120000 pixels, so every 6th is taken and 20000 samples result. Images
  // below the target have step 1 and are used whole.
  const int step = std::max(1, total / kColorSampleTarget);
  // The row count is rounded up to match the loop: 10 pixels with step 3 visit 0, 3, 6 and 9,
  // which is four rows. Rounding down would make the last write run past the matrix.
  cv::Mat samples((total + step - 1) / step, 3, CV_32F);
  for (int i = 0, r = 0; i < total; i += step, ++r) {
    for (int c = 0; c < 3; ++c) samples.at<float>(r, c) = pixels.at<uchar>(i, c);
  }
  // kmeans refuses more clusters than samples, so a one-pixel image gets one cluster whatever k
  // is; a k below 1 is raised to 1.
  const int clusters = std::min(std::max(k, 1), samples.rows);
  if (clusters < 1) return {{"Unknown"}, false};

  cv::Mat labels, centers;
  cv::theRNG() = cv::RNG(kKmeansSeed);  // per-thread generator: the same image always gives the same names
  cv::kmeans(samples, clusters, labels, cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 300, 1e-4),
             kKmeansAttempts, cv::KMEANS_PP_CENTERS, centers);

  std::vector<int> counts(static_cast<size_t>(clusters), 0);
  for (int i = 0; i < labels.rows; ++i) ++counts[static_cast<size_t>(labels.at<int>(i))];
  std::vector<int> order(static_cast<size_t>(clusters));
  for (int i = 0; i < clusters; ++i) order[static_cast<size_t>(i)] = i;
  // Clusters of equal size keep their index order, which keeps the names repeatable along with the
  // fixed seed.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return counts[static_cast<size_t>(a)] > counts[static_cast<size_t>(b)]; });

  std::vector<std::string> names;
  for (int idx : order) {
    std::string name =
        lab_to_named_color(centers.at<float>(idx, 0), centers.at<float>(idx, 1), centers.at<float>(idx, 2));
    // Different centres can carry the same name, such as two shades of blue; the name is then kept
    // once, at the place of its larger cluster. Fewer names than clusters may therefore come out.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.size() > 3) names.resize(3);
  return {names, false};
}

std::tuple<bool, std::string, double> analyze_image(const fs::path&) { return {false, "Artwork", 0.0}; }

// ---- modes ----

bool ai_is_needed(const json& overrides, const shared::SettingsView& s) {
  // One field in "ai" mode is enough. An override key that is present decides alone, and the
  // setting, such as TITLE_MODE for title_mode, is read only without one; unset means "ai".
  // apply_copy_modes resolves modes the same way and must stay in step.
  for (const char* field : {"title", "description", "seo_title", "seo_description", "alt_text"}) {
    std::string key = std::string(field) + "_mode";
    std::string mode =
        overrides.is_object() && overrides.contains(key) ? json_text(overrides[key]) : s.get_nonempty(upper(key), "ai");
    if (mode == "ai") return true;
  }
  return false;
}

// ---- prompts ----

std::string build_stats_system(const shared::SettingsView& s) {
  // Sections whose settings are blank are left out entirely, so the model sees no empty headings.
  // The parts are joined by blank lines, and the output shape comes last.
  std::string type = type_label(s, "image");
  std::string store = trim(s.get("STORE_NAME"));
  std::vector<std::string> parts;
  parts.push_back("You are analyzing a " + type + (store.empty() ? "" : " for " + store) +
                  " to write accurate product listings.");
  std::string medium = trim(s.get("ARTWORK_MEDIUM"));
  if (!medium.empty()) parts.push_back("These are " + medium + ".");
  std::string context = trim(s.get("ANALYSIS_CONTEXT"));
  if (!context.empty()) parts.push_back(context);
  std::string label = trim(s.get("ANALYSIS_CLASSIFICATION_LABEL"));
  if (!label.empty() && !trim(s.get("ANALYSIS_CLASSIFICATION_KEY")).empty() &&
      !trim(s.get("ANALYSIS_CLASSIFICATION_VALUES")).empty()) {
    parts.push_back(label + " CLASSIFICATION - pick exactly one. Read these definitions carefully:\n\n" +
                    s.get("ANALYSIS_GEOMETRY"));
  }
  std::string rules = trim(s.get("ANALYSIS_COLOR_RULES"));
  if (!rules.empty()) {
    std::string section = "COLOR NAMING: Describe exactly what you see.\n\n" + rules;
    std::string banned = trim(s.get("ANALYSIS_COLOR_BANNED"));
    // The banned colour words belong to the colour section, so they have no effect unless colour
    // rules are set as well.
    if (!banned.empty()) section += "\n\n" + banned;
    parts.push_back(section);
  }
  std::string stats = trim(s.get("ANALYSIS_STATS"));
  if (!stats.empty()) parts.push_back("Stats:\n" + stats);
  parts.push_back(
      "Look carefully at the image and describe what is actually in it: its subject, style, mood, composition and "
      "dominant colours. Do not force it into a preset category: a portrait is a portrait, a landscape is a "
      "landscape, abstract work is abstract.");
  parts.push_back("OUTPUT: Return valid JSON only, with no other text, in exactly this shape:\n" + stats_template(s));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

std::string build_copy_system(const shared::SettingsView& s) {
  std::string type = type_label(s, "artwork");
  std::string store = trim(s.get("STORE_NAME"));
  std::string artist = trim(s.get("ARTIST_NAME"));
  // Turns each non-blank line of a setting into one bullet, so artists can space their rules
  // freely.
  auto bullet_lines = [](const std::string& text) {
    std::string out;
    for (const auto& line : split_lines(text)) {
      std::string t = trim(line);
      if (!t.empty()) out += "- " + t + "\n";
    }
    return out;
  };
  std::string out;
  out += "You write product descriptions for " + (store.empty() ? std::string("an art store") : store) + ", " + type +
         "s.\n\n";
  out += "VOICE:\nWrite as " + (artist.empty() ? std::string("the artist") : artist) +
         " speaking, not as a gallery wall label.\n" + bullet_lines(s.get("COPY_VOICE_RULES")) + "\n";
  out += "RULES:\n" + bullet_lines(s.get("COPY_CONTENT_RULES")) + "\n";
  out +=
      "PUNCTUATION (hard rule): never use an em dash (\xE2\x80\x94) or an en dash (\xE2\x80\x93) anywhere in any "
      "output. Use plain hyphens only inside compound words, never as sentence breaks.\n\n";
  std::string never = baseline_never_use();
  std::string extra = trim(s.get("COPY_NEVER_USE"));
  // The comparison stops the built-in list from appearing twice when the setting holds that same
  // text. Other words extend the built-in list; they do not replace it.
  if (!extra.empty() && extra != baseline_never_use()) never += ", " + extra;
  out += "NEVER USE: " + never + "\n\n";
  out += "NEVER MENTION: " + s.get("COPY_NEVER_MENTION") + "\n\n";
  std::vector<std::string> examples;
  for (const auto& line : split_lines(s.get("COPY_EXAMPLES"))) {
    std::string t = trim(line);
    if (t.empty()) continue;
    // Removes quotation marks already around an example before adding one pair, so lines typed
    // with and without quotes look alike in the prompt. A line made of nothing but quotes becomes
    // an empty quoted example.
    size_t b = t.find_first_not_of('"'), e = t.find_last_not_of('"');
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    examples.push_back("\"" + t + "\"");
  }
  out += "GOOD EXAMPLES:\n";
  for (size_t i = 0; i < examples.size(); ++i) out += (i ? "\n\n" : "") + examples[i];
  out += "\n\n";
  out += "TITLE WORD: use exactly the word provided, unchanged.\n\n";
  out +=
      "ALT TEXT: factual and accessibility-focused; describe only what is visibly present. Never mention text, "
      "lettering or written elements unless the artwork clearly contains readable text and the prompt says so.\n\n";
  std::string suffix = trim(s.get("SEO_TITLE_SUFFIX"));
  out += "OUTPUT: valid JSON only, with exactly these keys:\n";
  out += "- \"display_title\": an evocative title that uses the title word naturally\n";
  out += "- \"description\": at most two paragraphs of three sentences each, in the artist's voice\n";
  // A configured suffix is demanded word for word as a phrase; without one the model is told to
  // describe the type of artwork.
  out += "- \"seo_title\": under 60 characters; " +
         (suffix.empty() ? "describes the " + type : "must include the phrase \"" + suffix + "\"") + "\n";
  out += "- \"seo_description\": under 155 characters, specific\n";
  out += "- \"alt_text\": only what is actually visible\n";
  return out;
}

// Throws invalid_argument for text that is not JSON and for JSON that is not an object. Missing
// keys are logged and left missing, so callers have to supply defaults.
json parse_claude_json(const std::string& raw, const std::vector<std::string>& required_keys,
                       const std::string& source) {
  // The longer marker must go first: removing the bare fence first would leave the word "json" in
  // front of the object and parsing would fail.
  std::string text = trim(replace_all(replace_all(raw, "```json", ""), "```", ""));
  json value;
  try {
    value = json::parse(text);
  } catch (const json::parse_error& e) {
    engine_log()->error("[{}] JSON decode failed: {} | raw: {}", source, e.what(), utf8_head(raw, 300));
    throw std::invalid_argument("Claude returned invalid JSON in " + source + ": " + e.what());
  }
  if (!value.is_object()) {
    engine_log()->error("[{}] expected dict, got {} | raw: {}", source, py_type_name(value), utf8_head(raw, 300));
    throw std::invalid_argument("Claude returned non-dict JSON in " + source);
  }
  std::vector<std::string> missing;
  for (const auto& key : required_keys) {
    if (!value.contains(key)) missing.push_back(key);
  }
  if (!missing.empty()) {
    engine_log()->warn("[{}] missing keys {} - will use defaults | raw: {}", source, py_list(missing),
                       utf8_head(raw, 300));
  }
  return value;
}

// ---- vision ----

json claude_analyze(const fs::path& image_path, const shared::SettingsView& s) {
  // Done before the try block, so an unreadable image throws at once and is not mistaken for a
  // vendor failure. The same encoded image then serves both vendors.
  const std::string data = image_to_b64(image_path);
  const std::string system = build_stats_system(s);
  const shared::ReplyCheck check = json_object_reply(analysis_required_keys(s), "claude_analyze");
  std::string raw;
  try {
    // _get_client: the vision client needs the key of this call's settings.
    std::string key = s.get("ANTHROPIC_API_KEY");
    // Throwing inside the try block sends a missing key down the same path as a failed call, so
    // OpenAI is still tried.
    if (trim(key).empty()) {
      throw std::runtime_error(
          "Claude called but ANTHROPIC_API_KEY is not set - set all copy modes to non-AI or add an API key");
    }
    json content = json::array(
        {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", data}}}},
         {{"type", "text"}, {"text", kAnalyzeText}}});
    json body{{"model", kVisionAnthropicModel},
              {"max_tokens", kVisionMaxTokens},
              {"system", system},
              {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    raw = shared::llm_wire::anthropic_messages(trim(key), body, kVisionTimeout, check);
  } catch (const std::exception& first) {
    engine_log()->warn("claude_analyze: Anthropic vision failed ({}) - trying OpenAI", first.what());
    // Kept for the alert, which reports both vendors' errors together if the second one fails too.
    // Secrets are masked before the text is stored.
    const std::string first_error = std::string("anthropic: ") + shared::redact_secrets(first.what(), s);
    std::string key = trim(s.get("OPENAI_API_KEY"));
    try {
      if (key.empty()) throw std::runtime_error("OpenAI fallback unavailable: OPENAI_API_KEY is not set");
      json content = json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + data}}}},
                                  {{"type", "text"}, {"text", kAnalyzeText}}});
      json body{{"model", kVisionOpenAIModel},
                {"messages",
                 json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", content}}})}};
      // The name of the token limit field depends on the model, so it is looked up rather than
      // written out.
      body[shared::llm_wire::chat_token_field(kVisionOpenAIModel)] = kVisionMaxTokens;
      raw = shared::llm_wire::chat_completions(shared::kOpenAIBaseUrl, key, body, kVisionTimeout, check);
    } catch (const std::exception& second) {
      // Every vision vendor failed: the operator hears of it, as for any other model call.
      shared::llm().alert_all_failed(first_error + " | openai: " + shared::redact_secrets(second.what(), s), s);
      // Passes on the OpenAI error; the Anthropic one reaches the operator through the alert
      // above.
      throw;
    }
  }
  // The reply check reported a verdict but not the parsed value, so the accepted reply is parsed
  // once more here.
  json analysis = parse_claude_json(raw, analysis_required_keys(s), "claude_analyze");
  std::string type = type_label(s, "image");
  set_default(analysis, "subject", type);
  set_default(analysis, "style", type);
  set_default(analysis, "mood", "natural");
  set_default(analysis, "composition", "balanced");
  // From here on has_text is a real boolean: a reply of "no" becomes false, and so does a missing
  // key.
  analysis["has_text"] = analysis.contains("has_text") ? coerce_bool(analysis["has_text"]) : false;
  return analysis;
}

// ---- title word ----

std::string pick_title_word(const std::string& style, const std::string& mood, const std::string& subject,
                            const std::set<std::string>& existing_titles, const std::string& color_palette,
                            int max_attempts) {
  // Collects candidate words from mood, style and subject, then draws at random. The style step
  // adds words whether or not the style is known, so the pool is not empty when draw runs.
  std::vector<std::string> pool;
  auto add = [&](const std::vector<std::string>& words) { pool.insert(pool.end(), words.begin(), words.end()); };
  if (auto it = mood_words().find(mood); it != mood_words().end()) add(it->second);
  auto st = style_words().find(style);
  add(st != style_words().end() ? st->second : default_style_words());
  for (const auto& word : split_ws(lower(subject))) {
    if (auto it = subject_words().find(word); it != subject_words().end()) add(it->second);
  }
  auto draw = [&] {
    std::uniform_int_distribution<size_t> dist(0, pool.size() - 1);
    return pool[dist(title_rng())];
  };
  // With no titles to compare against, or no palette to form the title from, the first draw is
  // final.
  if (existing_titles.empty() || color_palette.empty()) return draw();
  for (int i = 0; i < max_attempts; ++i) {
    std::string word = draw();
    // The check supposes a title of the form palette, space, word, and compares it exactly. It
    // makes a clash less likely; the title finally used is checked by distinct_title.
    if (!existing_titles.count(color_palette + " " + word)) return word;
  }
  engine_log()->warn("pick_title_word: could not find unique title for {} after {} attempts", py_repr(color_palette),
                     max_attempts);
  // After the last attempt a word that may be taken is accepted rather than failing the drop.
  return draw();
}

// ---- copy ----

json claude_copy(const std::string& style, const std::string& subject, const std::string& color_palette,
                 const std::string& mood, const std::string& composition, const std::string& title_word, bool has_text,
                 const shared::SettingsView& s) {
  std::string prompt = "Write product copy for this artwork.\n";
  prompt += "Style: " + style + "\n";
  prompt += "Subject: " + subject + "\n";
  prompt += "Colors: " + color_palette + "\n";
  prompt += "Mood: " + mood + "\n";
  prompt += "Composition: " + composition + "\n";
  prompt += "Title word: " + title_word + "\n";
  // The system prompt forbids mentioning lettering unless the prompt says there is some; this line
  // is that permission.
  if (has_text) prompt += "Note: artwork contains readable text or lettering.\n";
  prompt += "Return JSON only.";

  shared::GenerateOptions opts;
  opts.system = build_copy_system(s);
  opts.max_tokens = kCopyMaxTokens;
  opts.tier = "default";
  opts.settings = s;
  opts.reply_check = json_object_reply(copy_required(), "claude_copy");
  std::string raw = shared::llm().generate(prompt, opts);
  json copy = parse_claude_json(raw, copy_required(), "claude_copy");
  // After this loop all the required fields are strings, so an odd reply costs one field and not
  // the whole copy. display_title is not covered.
  for (const auto& key : copy_required()) {
    if (!copy.contains(key) || !copy[key].is_string()) {
      engine_log()->warn("claude_copy: field {} is not a string, using empty string", py_repr(key));
      copy[key] = "";
    }
  }
  const std::string em = "\xE2\x80\x94", en = "\xE2\x80\x93";
  for (auto& [key, value] : copy.items()) {
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    // Texts without dashes are left exactly as they came, so the spacing repairs below apply only
    // where a dash was replaced.
    if (text.find(em) == std::string::npos && text.find(en) == std::string::npos) continue;
    text = replace_all(replace_all(text, em, ", "), en, ", ");
    text = replace_all(text, ",  ", ", ");
    text = replace_all(text, " , ", ", ");
    value = text;
  }
  return copy;
}

// ---- metadata ----

json fallback_metadata(const std::vector<std::string>& colors, const shared::SettingsView& s) {
  // Fills in the fields a generated result has, blank where nothing is known, so later steps can
  // read them alike. Blue and Grey with type "image" give the title "Blue and Grey Image";
  // _ai_fallback marks the result as not written by a model.
  engine_log()->warn(
      "Using fallback metadata - AI copy generation failed or was skipped. Products will have minimal "
      "descriptions.");
  std::string color_text = fallback_color_text(colors);
  std::string type = type_label(s, "image");
  json m = json::object();
  m["title"] = color_text + " " + title_case(type);
  m["style"] = type;
  m["subject"] = type;
  m["color_palette"] = color_text;
  m["color_modifier"] = color_text;
  for (const char* key :
       {"mood", "composition", "title_word", "description", "seo_title", "seo_description", "alt_text", "geometry"}) {
    m[key] = "";
  }
  m["has_text"] = false;
  m["colors"] = colors;
  m["_ai_fallback"] = true;
  return m;
}

// Rewrites the five copy fields in place according to their modes. "ai" keeps what is there, and
// so does a mode that is unknown or not meant for that field, such as same_as_title on the
// description.
void apply_copy_modes(json& result, const json& overrides, const std::string& source_filename,
                      const shared::SettingsView& s) {
  const json ov = overrides.is_object() ? overrides : json::object();
  std::string stem = fs::path(source_filename).filename().stem().string();
  std::string artwork_name;
  // "blue-moon_print.jpg" has the stem "blue-moon_print" and gives "Blue Moon Print". Repeated
  // separators do not leave gaps because split_ws drops empty words.
  for (const auto& word : split_ws(replace_all(replace_all(stem, "-", " "), "_", " "))) {
    artwork_name += (artwork_name.empty() ? "" : " ") + capitalize(word);
  }
  // The pool is a snapshot taken before the loop, so a template that uses {title} sees the title
  // as it was before any mode changed it.
  std::map<std::string, std::string> pool;
  for (const char* key : {"title", "subject", "style", "mood", "color_palette", "composition", "description"}) {
    pool[key] = field_of(result, key);
  }
  pool["filename"] = stem;
  pool["artwork_name"] = artwork_name;

  // Title and description come first because same_as_title and same_as_description read the result
  // as already changed in this loop.
  for (const std::string field : {"title", "description", "seo_title", "seo_description", "alt_text"}) {
    std::string mode_key = field + "_mode", tpl_key = field + "_template";
    std::string mode = ov.contains(mode_key) ? json_text(ov[mode_key]) : s.get_nonempty(upper(mode_key), "ai");
    if (mode == "ai") continue;
    if (mode == "blank") {
      result[field] = "";
    } else if (mode == "filename") {
      // If the file name gives neither words nor a stem, the field keeps its value instead of
      // becoming blank.
      if (!artwork_name.empty())
        result[field] = artwork_name;
      else if (!stem.empty())
        result[field] = stem;
    } else if (mode == "template") {
      std::string tpl = ov.contains(tpl_key) ? json_text(ov[tpl_key]) : s.get(upper(tpl_key));
      // Template mode without a template leaves the field as it is.
      if (tpl.empty()) continue;
      auto filled = fill_template(tpl, pool);
      // A template with an unknown field or unbalanced braces is used word for word.
      result[field] = filled ? *filled : tpl;
    } else if (mode == "same_as_title" && (field == "seo_title" || field == "alt_text")) {
      result[field] = field_of(result, "title");
    } else if (mode == "same_as_description" && field == "seo_description") {
      result[field] = field_of(result, "description");
    }
  }
  // Has to come last, so that a value the artist typed wins over any mode.
  apply_explicit_values(result, ov);
}

// Compares titles trimmed and lower-cased. With "blue still" and "Blue Still II" taken, "Blue
// Still" becomes "Blue Still III"; a free title is returned unchanged.
std::string distinct_title(const std::string& title, const std::set<std::string>& existing_titles) {
  std::set<std::string> taken;
  for (const auto& t : existing_titles) taken.insert(lower(trim(t)));
  if (!taken.count(lower(trim(title)))) return title;
  static const std::array<const char*, 9> numerals{"II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X"};
  for (int n = 2;; ++n) {
    // The numerals start at n = 2, so II sits at index 0 and X at index 8; from 11 on plain digits
    // are used.
    std::string suffix = " " + (n <= 10 ? std::string(numerals[static_cast<size_t>(n - 2)]) : std::to_string(n));
    std::string base = trim(title);
    // Shortens the title to make room for the suffix: 59 characters plus " II" would be 62, so the
    // title is cut to 57. A title already over the limit, as a template can produce, is not cut.
    if (utf8_length(base) + utf8_length(suffix) > kTitleMax && utf8_length(base) <= kTitleMax) {
      base = rstrip(utf8_head(base, kTitleMax - utf8_length(suffix)));
    }
    std::string candidate = base + suffix;
    if (!taken.count(lower(candidate))) return candidate;
  }
}

// Leaves early with fallback metadata when there is no image, when generated copy is switched off,
// or when no field needs a model or the key is missing. Otherwise it runs analysis, title word and
// copy in turn. The results with a non-blank title pass through the title check in finish.
json generate_metadata(const std::vector<std::string>& colors, const std::string&, double, bool,
                       const MetadataRequest& req) {
  const shared::SettingsView& s = req.settings;
  const std::string color_text = fallback_color_text(colors);
  // The final title must not repeat a title of the store or of a pending drop (the Shopify sync
  // finds an artwork's products by title, nor one another drop has reserved); an explicit title
  // of the artist is left as it is.
  std::set<std::string> taken = req.existing_titles;
  taken.merge(pending_titles());
  auto finish = [&](json result) {
    const std::string title = field_of(result, "title");
    // A blank title is returned as it is; nothing is reserved for it and no numeral is added.
    if (trim(title).empty()) return result;
    const bool as_given = explicit_value(req.copy_overrides, "title");
    // Handed to title_reservation when the request has one, so that the choice can take account of
    // further titles known there. Without it the choice rests on the store's and the pending
    // titles gathered above.
    auto pick = [&](const std::set<std::string>& also_taken) {
      if (as_given) return title;
      std::set<std::string> all = taken;
      all.insert(also_taken.begin(), also_taken.end());
      return distinct_title(title, all);
    };
    result["title"] = req.title_reservation ? req.title_reservation(pick) : pick({});
    return result;
  };
  // Applies the artist's own texts but not the modes, for the cases where the image is missing or
  // its analysis failed.
  auto fallback_with_explicit_values = [&] {
    json result = fallback_metadata(colors, s);
    apply_explicit_values(result, req.copy_overrides);
    return finish(result);
  };

  std::error_code ec;
  // With the error code argument a file system error does not throw; it counts as a missing image.
  if (!req.image_path || req.image_path->empty() || !fs::exists(*req.image_path, ec)) {
    return fallback_with_explicit_values();
  }
  // The artist's "write my own copy" choice switches every model call off, whatever key is stored.
  const std::string ai_switch = trim(s.get("ANTHROPIC_ENABLED"));
  // An unset switch leaves generation on; a value has to be present and read as false to turn it
  // off.
  if (!ai_switch.empty() && !shared::str_to_bool(ai_switch)) {
    engine_log()->info("AI skipped - generated copy is switched off");
    json result = fallback_metadata(colors, s);
    apply_copy_modes(result, req.copy_overrides, req.source_filename, s);
    return finish(result);
  }
  if (!ai_is_needed(req.copy_overrides, s) || trim(s.get("ANTHROPIC_API_KEY")).empty()) {
    engine_log()->info("AI skipped - all copy modes are non-AI or no API key");
    json result = fallback_metadata(colors, s);
    apply_copy_modes(result, req.copy_overrides, req.source_filename, s);
    return finish(result);
  }

  json analysis;
  // A kept analysis spares the vision call and is not passed to on_analysis again.
  if (req.kept_analysis.is_object() && !req.kept_analysis.empty()) {
    analysis = req.kept_analysis;
  } else {
    try {
      analysis = claude_analyze(*req.image_path, s);
    } catch (const std::exception& e) {
      engine_log()->error("Stage 1 (claude_analyze) failed for {}: {}", req.image_path->filename().string(), e.what());
      json result = fallback_with_explicit_values();
      // Set in addition to _ai_fallback, so a failed model call can be told apart from AI being
      // switched off or not needed.
      result["_fallback_copy"] = true;
      return result;
    }
    // Has its own try block because failing to store the analysis must not lose it: the drop goes
    // on with the copy.
    try {
      if (req.on_analysis) req.on_analysis(analysis);
    } catch (const std::exception& e) {
      engine_log()->warn("Could not keep the vision analysis of {}: {}", req.image_path->filename().string(), e.what());
    }
  }

  std::string class_key = trim(s.get("ANALYSIS_CLASSIFICATION_KEY"));
  std::string classification = class_key.empty() ? "" : field_of(analysis, class_key);
  if (classification.empty()) classification = field_of(analysis, "geometry");
  std::string modifier = analysis.contains("color_modifier") ? field_of(analysis, "color_modifier") : color_text;
  std::string type = type_label(s, "image");
  std::string style = field_of(analysis, "style"), subject = field_of(analysis, "subject");
  std::string mood = field_of(analysis, "mood"), composition = field_of(analysis, "composition");
  // set_default filled absent and null values but let empty strings through, and a kept analysis
  // did not pass through it in this call. These lines cover both.
  if (style.empty()) style = type;
  if (subject.empty()) subject = type;
  if (mood.empty()) mood = "natural";
  if (composition.empty()) composition = "balanced";
  bool has_text = analysis.contains("has_text") && coerce_bool(analysis["has_text"]);

  std::string word;
  try {
    word = pick_title_word(style, mood, subject, taken, modifier);
  } catch (const std::exception& e) {
    engine_log()->error("Stage 2 (pick_title_word) failed: {}", e.what());
    // Any fixed word will do here; distinct_title settles a repeated title later.
    word = "Form";
  }

  json copy = json::object();
  bool copy_failed = false;
  try {
    copy = claude_copy(style, subject, modifier, mood, composition, word, has_text, s);
  } catch (const std::exception& e) {
    engine_log()->error("Stage 3 (claude_copy) failed for {}: {}", req.image_path->filename().string(), e.what());
    engine_log()->warn("Products will have a title but BLANK descriptions. User should review in Products page.");
    // The drop carries on with an empty object: the text fields read as "" and the title is built
    // from modifier and word below.
    copy = json::object();
    copy_failed = true;
  }

  std::string title = trim(field_of(copy, "display_title"));
  if (title.empty()) {
    // Without a title from the model, "warm ochre" and "Drift" give "warm ochre Drift"; a
    // classification, if there is one, goes between them.
    title = classification.empty() ? trim(modifier + " " + word) : modifier + " " + classification + " " + word;
  }
  title = cut_title(title);

  json result = json::object();
  result["title"] = title;
  result["style"] = style;
  result["subject"] = subject;
  result["color_palette"] = modifier;
  result["color_modifier"] = modifier;
  result["mood"] = mood;
  result["composition"] = composition;
  result["has_text"] = has_text;
  result["title_word"] = word;
  result["colors"] = colors;
  for (const auto& key : copy_required()) result[key] = field_of(copy, key);
  result["geometry"] = "Artwork";
  if (copy_failed) result["_fallback_copy"] = true;
  // The modes run before finish because they may replace the title, and it is the final title that
  // has to be distinct.
  apply_copy_modes(result, req.copy_overrides, req.source_filename, s);
  return finish(result);
}

// ---- preview ----

json analyze_with_config(const fs::path& image_path, const json& cfg) {
  shared::SettingsMap overlay;
  if (cfg.is_object()) {
    for (const auto& [name, value] : cfg.items()) {
      std::string text = json_text(value);
      // Blank form values are left out so that the saved setting shows through instead of being
      // overridden by nothing.
      if (!text.empty()) overlay[name] = text;
    }
  }
  // The overlay lives in this call's settings value only; no other call sees it.
  const shared::SettingsView s = engine_settings().overlaid(overlay);

  // Failures are not caught here: unlike generate_metadata, this call reports them to its caller
  // instead of returning fallback copy.
  json analysis = claude_analyze(image_path, s);
  auto colors = extract_colors(image_path).first;
  // colors.front() below needs at least one entry.
  if (colors.empty()) colors = {"unknown"};
  std::string palette;
  for (size_t i = 0; i < colors.size(); ++i) palette += (i ? ", " : "") + colors[i];
  analysis["colors"] = colors;
  analysis["color_palette"] = palette;

  std::string type = cfg.is_object() ? field_of(cfg, "artwork_type") : "";
  if (type.empty()) type = type_label(s, "image");
  std::string style = field_of(analysis, "style"), subject = field_of(analysis, "subject");
  std::string mood = field_of(analysis, "mood"), composition = field_of(analysis, "composition");
  // No existing titles are passed, so the first word drawn is used; the result is not checked
  // against the store or the pending drops.
  std::string word = pick_title_word(style, mood, subject, {}, palette);
  analysis["title_word"] = word;

  std::string modifier = field_of(analysis, "color_modifier");
  if (modifier.empty()) modifier = colors.front();
  std::string geometry = trim(field_of(analysis, "geometry"));
  bool has_text = analysis.contains("has_text") && coerce_bool(analysis["has_text"]);

  // The defaults go into the prompt alone; the returned analysis keeps the values the model gave.
  json copy =
      claude_copy(style.empty() ? type : style, subject.empty() ? type : subject, palette,
                  mood.empty() ? "natural" : mood, composition.empty() ? "balanced" : composition, word, has_text, s);
  std::string title = field_of(copy, "display_title");
  if (title.empty()) {
    title = trim(geometry.empty() ? modifier + " " + word : modifier + " " + geometry + " " + word);
  }
  analysis["title"] = title;
  // The copy is merged last, so where the analysis and the copy share a key, the copy's value is
  // returned.
  for (const auto& [key, value] : copy.items()) analysis[key] = value;
  return analysis;
}

}  // namespace tovrane::worker
