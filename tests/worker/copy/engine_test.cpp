/*
 * These tests exercise the path from an artwork's preview to its product metadata: colours are
 * named from pixels, a vision request describes the picture, a copy request writes the texts, and
 * the copy modes and explicit overrides are applied to the result. The first half checks the
 * pieces alone on images generated with libvips and on fixed JSON. The second half runs the whole
 * path against fake vendors that record each request, so both what is sent and what is made of the
 * reply can be checked. The settings and the model client are shared state, which is why settings
 * are scoped and the client is reset around each of those tests.
 */
#include "worker/copy/engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vips/vips8>

#include "fakes/fake_llm.h"
#include "kit/fake_clock.h"
#include "kit/temp_dir.h"
#include "shared/http_client.h"
#include "shared/zentak.h"
#include "worker/drop/image_utils.h"
#include "worker/shopify/pending_sync.h"
#include "worker/worker_test_util.h"

namespace tovrane::worker {
namespace {

using json = nlohmann::json;
using shared::ScopedSettings;
using shared::SettingsMap;
using testkit::FakeLlmVendor;
using testkit::Recorded;
using testkit::Reply;
using testkit::TempDir;

// ---- fixture images made with libvips ----

struct Band {
  double share;               // fraction of the width
  std::array<double, 3> rgb;  // 0-255
};

// Vertical bands of solid colour, 8-bit sRGB.
vips::VImage banded(int width, int height, const std::vector<Band>& bands) {
  // libvips must be initialised before its first operation, and the tests that make images come
  // through here.
  ensure_vips();
  std::vector<vips::VImage> parts;
  int used = 0;
  for (size_t i = 0; i < bands.size(); ++i) {
    // The last band takes whatever width is left, so rounding cannot change the total and its
    // share is not used. For a width of 3 with shares 0.34, 0.33 and 0.33, the first two round to
    // 1 pixel each and the last gets the remaining 1. The minimum of 1 keeps a narrow band from
    // vanishing.
    int w = i + 1 == bands.size() ? width - used : std::max(1, static_cast<int>(std::lround(width * bands[i].share)));
    used += w;
    auto black = vips::VImage::black(w, height, vips::VImage::option()->set("bands", 3));
    // Adding a vector to an image gives a floating-point result, so it is cast back to 8 bits.
    parts.push_back((black + std::vector<double>(bands[i].rgb.begin(), bands[i].rgb.end())).cast(VIPS_FORMAT_UCHAR));
  }
  vips::VImage img = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) img = img.join(parts[i], VIPS_DIRECTION_HORIZONTAL);
  // The interpretation is set explicitly so that later steps treat the three bands as sRGB.
  return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The shares fall from 0.6 to 0.1, which fixes the expected order of the names.
const std::vector<Band> kBlueWhiteRed{{0.6, {30, 60, 200}}, {0.3, {250, 250, 250}}, {0.1, {220, 20, 30}}};

// A noisy picture (so that clustering has real work to do), 8-bit.
vips::VImage noisy_picture(int w, int h) {
  auto base = banded(w, h, {{0.45, {40, 90, 170}}, {0.35, {235, 225, 200}}, {0.2, {200, 60, 40}}});
  // One noise band is used for all three channels, so a pixel's channels shift together. The cast
  // below clips results outside 0 to 255. Tests using this picture compare against a reference
  // taken from the same image and not against fixed names.
  auto noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 18)->set("mean", 0));
  return (base + vips::VImage::bandjoin(std::vector<vips::VImage>{noise, noise, noise}))
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// For v = 200 the result is 200 * 256 + 55 = 51255, and 51255 / 256 is 200 in whole numbers. The
// added part lies between 0 and 255, so it never reaches the next step, and the top value 65280
// fits in 16 bits.
vips::VImage to16(const vips::VImage& img8) {
  // 8-bit sample v becomes v*256 + 255 - v: dividing by 256 gives v back exactly.
  return (img8.cast(VIPS_FORMAT_USHORT) * 256 + (255 - img8.cast(VIPS_FORMAT_USHORT)))
      .cast(VIPS_FORMAT_USHORT)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

std::string b64decode(const std::string& text) {
  // Decoded data is shorter than its base64 text, so a buffer of the text's size is large enough.
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock returns a negative number for bad input, which becomes an empty string. It
  // counts '=' padding as zero bytes, so the result can end with up to two extra zeros; they come
  // after the end of the JPEG and do not disturb its decoding.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// ---- colours ----

TEST(EngineColors, NamesDominantColoursRepeatablyMostDominantFirst) {
  TempDir dir;
  auto path = dir / "bands.png";
  banded(300, 200, kBlueWhiteRed).write_to_file(path.c_str());
  auto first = extract_colors(path);
  EXPECT_EQ(first.first, (std::vector<std::string>{"Blue", "White", "Red"}));
  EXPECT_FALSE(first.second);

  auto picture = dir / "picture.png";
  noisy_picture(900, 600).write_to_file(picture.c_str());
  // The first run supplies the reference, and the runs after it must repeat both the names and
  // their order.
  auto reference = extract_colors(picture).first;
  ASSERT_FALSE(reference.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(extract_colors(picture).first, reference) << "run " << i;
  // Another thread gives the same answer (the generator is seeded for every call).
  std::vector<std::string> other;
  // The thread writes to a captured local, so it is joined before that value is read.
  std::thread([&] { other = extract_colors(picture).first; }).join();
  EXPECT_EQ(other, reference);
}

TEST(EngineColors, SampleDepthAlphaAndFileFormatDoNotChangeTheNames) {
  TempDir dir;
  auto img8 = noisy_picture(700, 500);
  auto reference_path = dir / "ref.png";
  img8.write_to_file(reference_path.c_str());
  auto reference = extract_colors(reference_path).first;

  struct Variant {
    std::string name;
    vips::VImage image;
  };
  // The added alpha band is fully opaque, so it changes the number of channels but not the visible
  // picture.
  auto alpha = img8.bandjoin_const({255});
  // PNG and TIFF keep the samples exactly as written here, so the pixels match the reference once
  // depth and alpha are dealt with. A JPEG would alter them and could change the clusters.
  std::vector<Variant> variants{
      {"8bit.tif", img8},
      {"16bit.png", to16(img8)},
      {"16bit.tif", to16(img8)},
      {"alpha.png", alpha.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))},
  };
  for (const auto& v : variants) {
    auto p = dir / v.name;
    v.image.write_to_file(p.c_str());
    EXPECT_EQ(extract_colors(p).first, reference) << v.name;
  }
}

TEST(EngineColors, CmykJpegIsNamedFromItsRgbConversion) {
  TempDir dir;
  auto red = banded(200, 200, {{1.0, {220, 25, 30}}});
  auto path = dir / "cmyk.jpg";
  vips::VImage cmyk;
  try {
    // The conversion needs a CMYK profile in the installed libvips. Without one it throws, and the
    // test is skipped because that says nothing about the colour code.
    cmyk = red.icc_transform("cmyk");
  } catch (const vips::VError& e) {
    GTEST_SKIP() << "libvips cannot make CMYK here: " << e.what();
  }
  cmyk.write_to_file(path.c_str());
  // This makes sure the file really loads as CMYK; otherwise the check below would only repeat the
  // RGB case.
  ASSERT_EQ(vips::VImage::new_from_file(path.c_str()).interpretation(), VIPS_INTERPRETATION_CMYK);
  EXPECT_EQ(extract_colors(path).first, std::vector<std::string>{"Red"});
}

TEST(EngineColors, GreyscaleTinyAndUnreadableImages) {
  TempDir dir;
  auto grey = dir / "grey.png";
  banded(100, 100, {{0.5, {128, 128, 128}}, {0.5, {10, 10, 10}}})
      .colourspace(VIPS_INTERPRETATION_B_W)
      .write_to_file(grey.c_str());
  // The conversion has to leave one band, or the single-channel path would not be tested.
  ASSERT_EQ(vips::VImage::new_from_file(grey.c_str()).bands(), 1);
  auto names = extract_colors(grey).first;
  // Both halves have the same share, so the order is not fixed and the names are compared as a
  // set.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"Grey", "Black"}));

  // Fewer pixels than clusters: one cluster per pixel; names never repeat.
  auto tiny = dir / "tiny.png";
  // Three pixels: two slightly different reds and one blue. Each can be its own cluster, but both
  // reds get the same name.
  banded(3, 1, {{0.34, {220, 20, 30}}, {0.33, {30, 60, 200}}, {0.33, {225, 15, 25}}}).write_to_file(tiny.c_str());
  names = extract_colors(tiny).first;
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"Red", "Blue"}));
  // A set would hide a repeated "Red", so the length is checked separately.
  EXPECT_EQ(names.size(), 2u);

  auto solid = dir / "solid.png";
  banded(50, 50, {{1.0, {60, 170, 40}}}).write_to_file(solid.c_str());
  EXPECT_EQ(extract_colors(solid).first, std::vector<std::string>{"Green"});

  // A file that cannot be decoded and a file that does not exist give the same single name, and
  // neither throws.
  auto junk = dir.write("junk.png", "not an image");
  EXPECT_EQ(extract_colors(junk).first, std::vector<std::string>{"Unknown"});
  EXPECT_EQ(extract_colors(dir / "missing.tif").first, std::vector<std::string>{"Unknown"});
}

TEST(EngineColors, LabColoursAreNamedByTheirHsv) {
  struct Case {
    std::array<uchar, 3> rgb;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{{10, 10, 10}, "Black"},
                                         {{245, 245, 245}, "White"},
                                         {{128, 128, 128}, "Grey"},
                                         {{220, 20, 20}, "Red"},
                                         {{240, 120, 20}, "Orange"},
                                         {{230, 210, 30}, "Yellow"},
                                         {{60, 180, 40}, "Green"},
                                         {{20, 170, 140}, "Teal"},
                                         {{30, 60, 220}, "Blue"},
                                         {{130, 40, 200}, "Purple"},
                                         {{230, 60, 170}, "Pink"}}) {
    // OpenCV keeps channels in blue, green, red order, so the RGB values are passed in reverse.
    cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(c.rgb[2], c.rgb[1], c.rgb[0])), lab;
    cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
    // For 8-bit images OpenCV scales L to 0-255 and shifts a and b by 128. These stored values are
    // what the function is given, not the usual Lab ranges.
    auto px = lab.at<cv::Vec3b>(0, 0);
    EXPECT_EQ(lab_to_named_color(px[0], px[1], px[2]), c.name);
  }
}

// ---- replies and prompts ----

TEST(EngineParse, RepliesMustBeJsonObjects) {
  // The code fence around the object is removed before parsing.
  EXPECT_EQ(parse_claude_json("```json\n{\"a\": 1}\n```", {"a"}, "src"), json({{"a", 1}}));
  EXPECT_EQ(parse_claude_json("{\"a\": 1}", {"a", "b"}, "src"), json({{"a", 1}})) << "missing keys only warn";
  // The try block with FAIL() is used instead of EXPECT_THROW because the message, which names the
  // calling step, is checked too.
  try {
    parse_claude_json("[1, 2]", {}, "claude_copy");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Claude returned non-dict JSON in claude_copy");
  }
  try {
    parse_claude_json("not json", {}, "claude_analyze");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 tests for a prefix. The text after it comes from the JSON parser and
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Claude returned invalid JSON in claude_analyze: ", 0), 0u);
  }
}

TEST(EnginePrompts, SystemPromptsCarryTheSettingsInOrder) {
  ScopedSettings s(SettingsMap{{"ARTWORK_TYPE", "photograph"},
                               {"STORE_NAME", "Lumen Prints"},
                               {"ARTIST_NAME", "Ada"},
                               {"ARTWORK_MEDIUM", "long exposures"},
                               {"ANALYSIS_CONTEXT", ""},
                               {"ANALYSIS_CLASSIFICATION_LABEL", "SHAPE"},
                               {"ANALYSIS_CLASSIFICATION_KEY", "shape"},
                               {"ANALYSIS_CLASSIFICATION_VALUES", "spiral | wave"},
                               {"ANALYSIS_GEOMETRY", "spiral: curls\nwave: rolls"},
                               {"ANALYSIS_COLOR_RULES", "Name hues precisely."},
                               {"ANALYSIS_COLOR_BANNED", "Never say rainbow."},
                               {"ANALYSIS_STATS", "energy 1-10"},
                               {"ANALYSIS_STATS_EXAMPLE", "{\"energy\": 7}"},
                               {"COPY_VOICE_RULES", " first person \n\n warm "},
                               {"COPY_CONTENT_RULES", "mention light"},
                               {"COPY_NEVER_USE", "stunning, vibrant"},
                               {"COPY_NEVER_MENTION", "price"},
                               {"COPY_EXAMPLES", "\"Light pours in.\"\nNight hums."},
                               {"SEO_TITLE_SUFFIX", "Fine Art Print"}});
  std::string vision = build_stats_system();
  // A part that is not found gives npos, the largest value, so a missing left-hand part fails the
  // comparison. The calls form a chain in which most parts appear on the right and then on the
  // left of the next check.
  auto at = [&](const std::string& part) { return vision.find(part); };
  EXPECT_LT(at("photograph for Lumen Prints"), at("These are long exposures."));
  EXPECT_LT(at("These are long exposures."),
            at("SHAPE CLASSIFICATION - pick exactly one. Read these definitions carefully:\n\nspiral: curls"));
  EXPECT_LT(at("spiral: curls"),
            at("COLOR NAMING: Describe exactly what you see.\n\nName hues precisely.\n\nNever say rainbow."));
  EXPECT_LT(at("Never say rainbow."), at("Stats:\nenergy 1-10"));
  EXPECT_LT(at("\"shape\": \"spiral | wave\""), at("\"subject\""));
  EXPECT_LT(at("\"has_text\": false"), at("\"stats\": {\"energy\": 7}"));
  EXPECT_EQ(vision.find("\n\n\n"), std::string::npos) << "an empty context adds no part";

  std::string copy = build_copy_system();
  // The artwork type is set in the singular, "photograph", and appears here in the plural.
  EXPECT_NE(copy.find("Lumen Prints, photographs"), std::string::npos);
  EXPECT_NE(copy.find("Write as Ada speaking"), std::string::npos);
  // The voice rules are split by line, trimmed and turned into list items; the blank line between
  // them gives no item.
  EXPECT_NE(copy.find("- first person\n- warm\n"), std::string::npos);
  EXPECT_NE(copy.find("NEVER USE: fuck,"), std::string::npos);
  // The configured words are added after the built-in list and do not replace it.
  EXPECT_NE(copy.find("puke, stunning, vibrant"), std::string::npos);
  EXPECT_NE(copy.find("NEVER MENTION: price"), std::string::npos);
  // One example was set with quotes and one without. Both come out quoted once, with a blank line
  // between them.
  EXPECT_NE(copy.find("\"Light pours in.\"\n\n\"Night hums.\""), std::string::npos);
  EXPECT_NE(copy.find("Fine Art Print"), std::string::npos);
}

// ---- copy modes ----

json ai_result() {
  // Each text differs from the others and from the file name, so an expected value shows which
  // source it came from.
  return {{"title", "Amber Drift"},           {"subject", "lake"},
          {"style", "photographic"},          {"mood", "calm"},
          {"color_palette", "amber haze"},    {"composition", "centered"},
          {"description", "AI words."},       {"seo_title", "AI seo"},
          {"seo_description", "AI seo desc"}, {"alt_text", "AI alt"}};
}

TEST(EngineCopyModes, ModesTemplatesAndExplicitValues) {
  // Empty modes count as ai, so whatever changes in the cases below comes from their overrides.
  ScopedSettings s(SettingsMap{{"TITLE_MODE", ""},
                               {"DESCRIPTION_MODE", ""},
                               {"SEO_TITLE_MODE", ""},
                               {"SEO_DESCRIPTION_MODE", ""},
                               {"ALT_TEXT_MODE", ""},
                               {"SEO_TITLE_TEMPLATE", ""}});
  struct Case {
    std::string name;
    json overrides;
    std::map<std::string, std::string> expected;
  };
  // The directory and extension are dropped from "/in/blue-river_at dusk.tif", '-' and '_' become
  // spaces and words are capitalised, giving "Blue River At Dusk"; {filename} keeps the bare stem.
  // Templates read the values as they were before any mode ran, so {title} is still "Amber Drift"
  // after the title changed. The same_as modes instead copy the value already changed. In the
  // triple braces, the outer pair is an escaped literal and the inner one the placeholder.
  // Explicit values come last and beat even "blank".
  const std::vector<Case> cases{
      {"filename title, seo same as title",
       {{"title_mode", "filename"}, {"seo_title_mode", "same_as_title"}},
       {{"title", "Blue River At Dusk"}, {"seo_title", "Blue River At Dusk"}, {"description", "AI words."}}},
      {"template uses the pool taken before the modes",
       {{"title_mode", "filename"}, {"seo_title_mode", "template"}, {"seo_title_template", "{title} print"}},
       {{"title", "Blue River At Dusk"}, {"seo_title", "Amber Drift print"}}},
      {"template with literal braces and every placeholder",
       {{"description_mode", "template"},
        {"description_template",
         "{{{artwork_name}}} {filename} {mood}/{style}/{subject}/{color_palette}/{composition}"}},
       {{"description", "{Blue River At Dusk} blue-river_at dusk calm/photographic/lake/amber haze/centered"}}},
      {"unknown placeholder and unbalanced braces leave the template as it is",
       {{"alt_text_mode", "template"},
        {"alt_text_template", "{price} off"},
        {"seo_description_mode", "template"},
        {"seo_description_template", "open { brace"}},
       {{"alt_text", "{price} off"}, {"seo_description", "open { brace"}}},
      {"empty template leaves the field",
       {{"seo_title_mode", "template"}, {"seo_title_template", ""}},
       {{"seo_title", "AI seo"}}},
      {"blank, and same_as_description after the description's own mode",
       {{"description_mode", "blank"}, {"seo_description_mode", "same_as_description"}},
       {{"description", ""}, {"seo_description", ""}}},
      {"special modes only on their fields",
       {{"title_mode", "same_as_title"},
        {"description_mode", "same_as_title"},
        {"alt_text_mode", "same_as_description"}},
       {{"title", "Amber Drift"}, {"description", "AI words."}, {"alt_text", "AI alt"}}},
      {"an empty mode in the overrides is not ai and keeps the field",
       {{"title_mode", ""}, {"title", "   "}},
       {{"title", "Amber Drift"}}},
      {"explicit values win, untrimmed; tags are trimmed",
       {{"title_mode", "blank"}, {"title", " Night Swim "}, {"alt_text", "A lake."}, {"product_tags", " a, b "}},
       {{"title", " Night Swim "}, {"alt_text", "A lake."}, {"product_tags", "a, b"}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh result because the modes change it in place.
    json r = ai_result();
    apply_copy_modes(r, c.overrides, "/in/blue-river_at dusk.tif");
    // The default "<absent>" makes a missing key show up as a readable mismatch. Only the fields a
    // case lists are compared.
    for (const auto& [k, v] : c.expected) EXPECT_EQ(r.value(k, "<absent>"), v) << c.name << " / " << k;
  }
}

TEST(EngineCopyModes, EnvironmentModeAppliesWhenTheOverridesHaveNone) {
  // The title's mode runs before the alt text's, so same_as_title copies the finished "Sea Glass
  // (calm)" and not the AI title.
  ScopedSettings s(SettingsMap{
      {"TITLE_MODE", "template"}, {"TITLE_TEMPLATE", "{artwork_name} ({mood})"}, {"ALT_TEXT_MODE", "same_as_title"}});
  json r = ai_result();
  apply_copy_modes(r, nullptr, "sea_glass.png");
  EXPECT_EQ(r["title"], "Sea Glass (calm)");
  EXPECT_EQ(r["alt_text"], "Sea Glass (calm)");
  // Title and alt text no longer need a model here, but the other copy fields are still on ai.
  EXPECT_TRUE(ai_is_needed(nullptr));
  // "filename" is a mode that works without a model, so mixing it with "blank" still makes the
  // answer false.
  ScopedSettings all_off(SettingsMap{{"TITLE_MODE", "blank"},
                                     {"DESCRIPTION_MODE", "blank"},
                                     {"SEO_TITLE_MODE", "blank"},
                                     {"SEO_DESCRIPTION_MODE", "filename"},
                                     {"ALT_TEXT_MODE", "blank"}});
  EXPECT_FALSE(ai_is_needed(nullptr));
  // A single field set to ai in the overrides is enough, even with each setting switched off.
  EXPECT_TRUE(ai_is_needed(json{{"alt_text_mode", "ai"}}));
}

TEST(EngineTitles, TitleWordsComeFromThePoolsAndCollisionsGetASuffix) {
  std::set<std::string> allowed{"Still", "Rest",   "Even",  "Ease",  "Hush",  "Drift",  "Pause",
                                "Float", "Settle", "Quiet", "Frame", "Light", "Moment", "Scene",
                                "Shot",  "Gaze",   "Trace", "Wave",  "Flow",  "Pour"};
  std::set<std::string> every_title;
  // Each possible "warm haze" title is marked as taken, so no word can avoid a collision. The
  // picker must still return one from its pools and must not loop or fail.
  for (const auto& w : allowed) every_title.insert("warm haze " + w);
  // The choice varies between calls, so it is drawn repeatedly and checked for membership, not for
  // one word.
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(allowed.count(pick_title_word("photographic", "calm", "Water lake", every_title, "warm haze")));
  }
  // An unknown style and mood with an empty subject match no pool, which leaves the four general
  // words.
  EXPECT_TRUE(std::set<std::string>({"Form", "Mark", "Space", "Edge"}).count(pick_title_word("unknown", "odd", "")));

  EXPECT_EQ(distinct_title("Quiet Field", {"Other"}), "Quiet Field");
  // Titles are compared trimmed and without case, while the result keeps the spelling of the new
  // title.
  EXPECT_EQ(distinct_title("Quiet Field", {" quiet field "}), "Quiet Field II");
  EXPECT_EQ(distinct_title("Quiet Field", {"Quiet Field", "Quiet Field II", "quiet field iii"}), "Quiet Field IV");
  std::string long_title(60, 'x');
  // The result stays within 60 characters: " II" takes 3, so the title is cut to 57 first. Adding
  // the suffix without a cut would give 63.
  EXPECT_EQ(distinct_title(long_title, {long_title}), std::string(57, 'x') + " II");
}

// ---- the AI path against fake vendors ----

class EngineAiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::llm().reset();
    image_ = dir_ / "preview.png";
    // The image is wider than the 1500 pixels that are sent, so the tests also cover scaling down.
    banded(2400, 1200, {{0.7, {30, 60, 200}}, {0.3, {250, 250, 250}}}).write_to_file(image_.c_str());
  }
  void TearDown() override {
    // Outstanding alerts are waited for before the client is reset and the redirects to the fakes
    // are removed.
    shared::llm().wait_for_alerts();
    shared::llm().reset();
    shared::http::clear_redirects();
  }
  static SettingsMap settings(SettingsMap values = {}) {
    SettingsMap s = testkit::llm_test_settings({{"ARTWORK_TYPE", "photograph"}, {"STORE_NAME", "Lumen Prints"}});
    for (const char* name : {"TITLE_MODE", "DESCRIPTION_MODE", "SEO_TITLE_MODE", "SEO_DESCRIPTION_MODE",
                             "ALT_TEXT_MODE", "ANALYSIS_CLASSIFICATION_KEY", "ANALYSIS_STATS"}) {
      // These are set to empty explicitly so that each mode counts as ai, whatever the base
      // settings hold.
      s[name] = "";
    }
    // A test's own values are applied last and can replace both the base settings and the blanks
    // above.
    for (const auto& [k, v] : values) s[k] = v;
    return s;
  }
  // Anthropic answers the vision request with `analysis` and the copy request with `copy`.
  void serve(FakeLlmVendor& anthropic, const std::string& analysis, const std::string& copy) {
    // The replies are captured by value because the handler is called after this function has
    // returned. The vendor is captured by reference and has to outlive its handler. Calling serve
    // again replaces the replies for later requests.
    anthropic.vendor().on("POST", "/v1/messages", [=, &anthropic](const Recorded& rec) {
      // A vision request carries an array holding image and text, while a copy request carries a
      // plain string.
      bool vision = rec.json()["messages"][0]["content"].is_array();
      return anthropic.text_reply(vision ? analysis : copy);
    });
  }
  // Null overrides leave the modes to the settings, and an empty set means no title is taken yet.
  MetadataRequest request(json overrides = nullptr, std::set<std::string> existing = {}) {
    MetadataRequest r;
    r.image_path = image_;
    r.copy_overrides = std::move(overrides);
    r.existing_titles = std::move(existing);
    r.source_filename = "blue-river_at dusk.tif";
    return r;
  }

  TempDir dir_;
  fs::path image_;
  // There are three colours, so the fallback title "Blue and White Photograph" shows that only the
  // first two are used.
  const std::vector<std::string> colors_{"Blue", "White", "Grey"};
};

TEST_F(EngineAiTest, VisionAndCopyPassesSendTheirFixedRequests) {
  auto anthropic = FakeLlmVendor::anthropic("ka");
  // The replies are made awkward on purpose: a fenced object, a boolean sent as text, long and
  // short dashes in the copy, and an extra key.
  serve(*anthropic,
        "```json\n{\"subject\": \"city skyline\", \"style\": \"photographic\", \"mood\": \"calm\", \"composition\": "
        "\"centered\", \"color_modifier\": \"cobalt dusk\", \"has_text\": \"false\"}\n```",
        R"({"display_title": "Cobalt Rise \u2014 Over Water", "description": "Quiet blue \u2013 soft light.",
            "seo_title": "Cobalt Rise Print", "seo_description": "A calm skyline.", "alt_text": "Skyline at dusk.",
            "extra": 5})");
  ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}}));
  json m = generate_metadata(colors_, "Artwork", 0, true, request());

  auto calls = anthropic->calls();
  // One vision call and one copy call, in that order; the copy prompt is built from the vision
  // reply.
  ASSERT_EQ(calls.size(), 2u);
  json vision = calls[0].json();
  EXPECT_EQ(vision["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(vision["max_tokens"], 512);
  EXPECT_NE(vision["system"].get<std::string>().find("photograph for Lumen Prints"), std::string::npos);
  const json& content = vision["messages"][0]["content"];
  EXPECT_EQ(content[0]["type"], "image");
  EXPECT_EQ(content[0]["source"]["type"], "base64");
  EXPECT_EQ(content[0]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(content[1], json({{"type", "text"}, {"text", "Analyze this artwork and return JSON only."}}));
  std::string jpeg = b64decode(content[0]["source"]["data"]);
  cv::Mat sent = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(sent.empty());
  // The longer side is reduced to 1500: 2400 * 0.625 = 1500 and 1200 * 0.625 = 750, so the
  // proportions are kept.
  EXPECT_EQ(sent.cols, 1500);
  EXPECT_EQ(sent.rows, 750);

  json copy = calls[1].json();
  EXPECT_EQ(copy["model"], "claude-sonnet-4-6");
  EXPECT_EQ(copy["max_tokens"], 1024);
  EXPECT_NE(copy["system"].get<std::string>().find("NEVER USE:"), std::string::npos);
  std::string prompt = copy["messages"][0]["content"];
  // The comparison stops at "Title word: " because the word itself is picked at random.
  EXPECT_EQ(prompt.rfind("Write product copy for this artwork.\nStyle: photographic\nSubject: city skyline\n"
                         "Colors: cobalt dusk\nMood: calm\nComposition: centered\nTitle word: ",
                         0),
            0u)
      << prompt;
  EXPECT_EQ(prompt.find("Note: artwork contains readable text"), std::string::npos) << "\"false\" is false";

  // A dash and the spaces around it become a comma and one space.
  EXPECT_EQ(m["title"], "Cobalt Rise, Over Water");
  EXPECT_EQ(m["description"], "Quiet blue, soft light.");
  EXPECT_EQ(m["seo_title"], "Cobalt Rise Print");
  // The reply's colour modifier also fills the palette, in place of the measured colour names.
  EXPECT_EQ(m["color_palette"], "cobalt dusk");
  EXPECT_EQ(m["color_modifier"], "cobalt dusk");
  EXPECT_EQ(m["has_text"], false);
  // The reply gives no classification, so the value passed by the caller is used.
  EXPECT_EQ(m["geometry"], "Artwork");
  EXPECT_EQ(m["colors"], json(colors_));
  EXPECT_FALSE(m.contains("_ai_fallback"));
  EXPECT_FALSE(m.contains("extra"));
}

TEST_F(EngineAiTest, VisionFallsBackToOpenAiWithADataUrl) {
  testkit::ScopedFakeClock clock;  // the overloaded vendor is asked three times before the next
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  // Vision to Anthropic fails; OpenAI answers it.
  anthropic->vendor().on("POST", "/v1/messages", [&](const Recorded& rec) {
    // Only vision requests are refused. The copy request still gets an answer from the first
    // vendor, which shows that each pass picks its vendor afresh.
    if (rec.json()["messages"][0]["content"].is_array()) return anthropic->error_reply(529, "overloaded");
    return anthropic->text_reply(
        R"({"display_title": "", "description": "d", "seo_title": "s", "seo_description": "sd", "alt_text": "a"})");
  });
  // The reply tests two conversions: an empty style gives way to the artwork type, and the number
  // 1 becomes true.
  openai->answer(R"({"subject": "lake", "style": "", "mood": "calm", "color_modifier": "deep blue",
                     "geometry": "Circle", "has_text": 1})");
  ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}, {"OPENAI_API_KEY", "ko"}}));
  json m = generate_metadata(colors_, "Artwork", 0, true, request());

  // A single call means that OpenAI did the vision pass only.
  ASSERT_EQ(openai->call_count(), 1u);
  json body = openai->calls()[0].json();
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const json& user = body["messages"][1];
  EXPECT_EQ(user["content"][0]["type"], "image_url");
  // "/9j/" is how base64 text begins for the bytes FF D8 FF that open a JPEG.
  EXPECT_EQ(user["content"][0]["image_url"]["url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(user["content"][1]["text"], "Analyze this artwork and return JSON only.");

  // Empty display title: modifier, classification value (geometry) and word; style falls back to the type.
  EXPECT_EQ(m["style"], "photograph");
  EXPECT_EQ(m["has_text"], true);
  std::string title = m["title"];
  EXPECT_EQ(title.rfind("deep blue Circle ", 0), 0u) << title;
  // "deep blue Circle " is 17 characters long, so the rest has to be the title word alone.
  EXPECT_EQ(title.substr(17), m["title_word"].get<std::string>());
  // The last recorded Anthropic request is the copy request, made after the refused vision tries.
  std::string prompt = anthropic->calls().back().json()["messages"][0]["content"];
  EXPECT_NE(prompt.find("Note: artwork contains readable text or lettering.\nReturn JSON only."), std::string::npos);
}

TEST_F(EngineAiTest, EveryVendorDownGivesFallbackMetadataButExplicitValuesStillWin) {
  testkit::ScopedFakeClock clock;  // each vendor's retries wait between tries
  auto anthropic = FakeLlmVendor::anthropic("ka");
  auto openai = FakeLlmVendor::openai("ko");
  anthropic->script({anthropic->error_reply(500, "down")});
  openai->script({openai->error_reply(500, "down")});
  ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}, {"OPENAI_API_KEY", "ko"}}));

  json m = generate_metadata(colors_, "Artwork", 0, true, request());
  // Without an analysis the title is made from the first two colours and the artwork type.
  EXPECT_EQ(m["title"], "Blue and White Photograph");
  EXPECT_EQ(m["_ai_fallback"], true);
  EXPECT_EQ(m["description"], "");
  EXPECT_EQ(m["mood"], "");
  EXPECT_EQ(m["style"], "photograph");
  EXPECT_EQ(m["color_palette"], "Blue and White");
  EXPECT_EQ(m["has_text"], false);

  json overrides = {{"title_mode", "ai"},
                    {"title", "Harbour Lights"},
                    {"description", "Written by hand."},
                    {"seo_title_mode", "same_as_title"},
                    {"product_tags", " night, harbour "}};
  // The explicit title is also in the set of existing titles, yet it gets no suffix; only
  // generated titles are made distinct.
  m = generate_metadata(colors_, "Artwork", 0, true, request(overrides, {"Harbour Lights"}));
  EXPECT_EQ(m["title"], "Harbour Lights") << "an explicit title is never altered";
  EXPECT_EQ(m["description"], "Written by hand.");
  EXPECT_EQ(m["seo_title"], "") << "modes are not applied when the vision pass failed";
  EXPECT_EQ(m["product_tags"], "night, harbour");
  EXPECT_EQ(m["_ai_fallback"], true);

  // A fallback title that the store already has, or a pending drop, gets a suffix.
  m = generate_metadata(colors_, "Artwork", 0, true, request(nullptr, {"Blue and White Photograph"}));
  EXPECT_EQ(m["title"], "Blue and White Photograph II");
  {
    // The lock covers the push only and is released before generate_metadata, whose result depends
    // on the same queue.
    std::lock_guard lock(pending_queue_lock());
    pending_queue().push_back(
        std::make_shared<PendingArtworkSync>(PendingArtworkSync::make("Blue and White Photograph", 1)));
  }
  // The plain title is taken by the pending entry and "II" by the store's lowercase title, so the
  // next free one is "III". Both sources have to be joined for this result.
  m = generate_metadata(colors_, "Artwork", 0, true, request(nullptr, {"blue and white photograph ii"}));
  {
    std::lock_guard lock(pending_queue_lock());
    // The queue is shared by the whole process, so the entry is removed again or it would affect
    // titles in later tests.
    pending_queue().pop_back();
  }
  EXPECT_EQ(m["title"], "Blue and White Photograph III");
}

TEST_F(EngineAiTest, NoKeyOrNoAiModeMeansNoModelCall) {
  auto anthropic = FakeLlmVendor::anthropic("ka");
  {
    // The fake vendor is running but no key is set, so the fallback is used without a request.
    ScopedSettings s(settings());
    json m = generate_metadata(colors_, "Artwork", 0, true, request());
    EXPECT_EQ(m["title"], "Blue and White Photograph");
    EXPECT_EQ(m["_ai_fallback"], true);
    EXPECT_EQ(m["seo_title"], "");
  }
  {
    ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}}));
    // There is a key, but none of the five modes needs a model. The title comes from the file name
    // and the same_as modes copy it.
    json modes = {{"title_mode", "filename"},
                  {"description_mode", "blank"},
                  {"seo_title_mode", "same_as_title"},
                  {"seo_description_mode", "blank"},
                  {"alt_text_mode", "same_as_title"}};
    json m = generate_metadata(colors_, "Artwork", 0, true, request(modes));
    EXPECT_EQ(m["title"], "Blue River At Dusk");
    EXPECT_EQ(m["seo_title"], "Blue River At Dusk");
    EXPECT_EQ(m["alt_text"], "Blue River At Dusk");
  }
  {
    ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}}));
    MetadataRequest r = request();
    // The preview does not exist, so there is nothing to send even though a key is set. The empty
    // colour list gives "Mixed Colors".
    r.image_path = dir_ / "gone.png";
    EXPECT_EQ(generate_metadata({}, "Artwork", 0, true, r)["title"], "Mixed Colors Photograph");
  }
  // "No, I'll write my own copy": a stored key and AI copy modes still make no model call.
  for (const char* off : {"false", "False", "0", "no"}) {
    ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}, {"ANTHROPIC_ENABLED", off}}));
    json m = generate_metadata(colors_, "Artwork", 0, true, request());
    EXPECT_EQ(m["title"], "Blue and White Photograph") << off;
  }
  // The count covers all the blocks above, so a single request from any of them would fail here.
  EXPECT_EQ(anthropic->call_count(), 0u);
}

TEST_F(EngineAiTest, CopyFailureKeepsTheTitleAndLongTitlesAreCut) {
  testkit::ScopedFakeClock clock;  // a failing vendor's retries wait between tries
  auto anthropic = FakeLlmVendor::anthropic("ka");
  const std::string analysis =
      R"({"subject": "lake", "style": "painterly", "mood": "lush", "composition": "layered", "color_modifier": "moss"})";
  // The copy reply is valid JSON but not an object, so the copy pass fails after the vision pass
  // has succeeded.
  serve(*anthropic, analysis, "[\"not\", \"an object\"]");
  ScopedSettings s(settings({{"ANTHROPIC_API_KEY", "ka"}}));
  json m = generate_metadata(colors_, "Artwork", 0, true, request());
  std::string title = m["title"];
  // The title is built from the colour modifier and the title word. The caller's "Artwork" is not
  // put into it.
  EXPECT_EQ(title, "moss " + m["title_word"].get<std::string>());
  EXPECT_EQ(m["description"], "");
  EXPECT_EQ(m["alt_text"], "");
  // The fallback mark belongs to a failed vision pass; a failed copy pass only leaves the texts
  // empty.
  EXPECT_FALSE(m.contains("_ai_fallback"));

  // The text has 72 characters. The expected title keeps the first 57 and adds three dots, which
  // makes 60 in all.
  std::string seventy = "Evening light settles over the moss covered stones by the old quiet lake";
  ASSERT_GE(seventy.size(), 70u);
  // This replaces the earlier replies. The seo_title is a number, to show that one bad field does
  // not spoil the others.
  serve(*anthropic, analysis,
        json({{"display_title", seventy},
              {"description", "d"},
              {"seo_title", 5},
              {"seo_description", "x"},
              {"alt_text", "a"}})
            .dump());
  m = generate_metadata(colors_, "Artwork", 0, true, request());
  EXPECT_EQ(m["title"], "Evening light settles over the moss covered stones by the...");
  EXPECT_EQ(m["seo_title"], "") << "a value that is not text becomes empty";
}

TEST_F(EngineAiTest, PreviewOverlaysItsSettingsForItsOwnCallOnly) {
  testkit::ScopedFakeClock clock;  // a failing vendor's retries wait between tries
  auto anthropic = FakeLlmVendor::anthropic("ka");
  // Empty subject, modifier and display title force the title to be composed from fallbacks, and "
  // Arc " has to be trimmed on the way.
  serve(*anthropic, R"({"subject": "", "style": "abstract", "color_modifier": "", "geometry": " Arc "})",
        R"({"display_title": "", "description": "d", "seo_title": "s", "seo_description": "sd", "alt_text": "a"})");
  ScopedSettings s(settings({{"STORE_NAME", "Base Store"}}));

  // Two previews at once, each with its own store and key: neither sees the other's settings.
  std::vector<json> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The base settings are installed inside each thread, and the preview's values are then laid
      // over them.
      ScopedSettings inherit(settings({{"STORE_NAME", "Base Store"}}));
      results[static_cast<size_t>(i)] = analyze_with_config(image_, {{"STORE_NAME", "Preview " + std::to_string(i)},
                                                                     {"ANTHROPIC_API_KEY", "ka"},
                                                                     {"ARTIST_NAME", ""},
                                                                     {"artwork_type", "poster"}});
    });
  }
  // Both threads must have ended before the results and the recorded requests are read.
  for (auto& t : threads) t.join();

  std::set<std::string> stores;
  for (const auto& rec : anthropic->calls()) {
    json body = rec.json();
    // Copy requests are passed over; the store name is looked for in the vision prompts only.
    if (!body["messages"][0]["content"].is_array()) continue;
    std::string system = body["system"];
    for (std::string name : {"Preview 0", "Preview 1"}) {
      if (system.find(name) != std::string::npos) stores.insert(name);
    }
    EXPECT_EQ(system.find("Base Store"), std::string::npos);
  }
  // Both names have to appear. If one preview's settings had replaced the other's, one name would
  // be missing.
  EXPECT_EQ(stores, (std::set<std::string>{"Preview 0", "Preview 1"}));
  // The calling thread still sees its own store, so the previews left nothing behind.
  EXPECT_EQ(engine_settings().get("STORE_NAME"), "Base Store");

  const json& r = results[0];
  // No colours are passed in, so these come from the image itself, which is 70% blue and 30%
  // white.
  EXPECT_EQ(r["colors"], json({"Blue", "White"}));
  EXPECT_EQ(r["color_palette"], "Blue, White");
  std::string word = r["title_word"];
  // With an empty modifier the title starts with the most dominant colour, followed by the
  // classification value and the word.
  EXPECT_EQ(r["title"], "Blue Arc " + word);
  EXPECT_EQ(r["description"], "d");
  EXPECT_EQ(r["display_title"], "");

  // Errors propagate from the preview.
  anthropic->script({anthropic->error_reply(500, "down")});
  anthropic->vendor().on("POST", "/v1/messages", Reply::json({{"error", "down"}}, 500));
  // generate_metadata turns a failing vendor into fallback metadata, but a preview has to report
  // the failure to its caller.
  EXPECT_THROW(analyze_with_config(image_, {{"ANTHROPIC_API_KEY", "ka"}}), std::exception);
}

}  // namespace
}  // namespace tovrane::worker
