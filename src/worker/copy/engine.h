#pragma once
// The AI copy engine: turns one artwork image into the analysis and copy keys of a drop's
// DropMetadata.
//
//   1. named dominant colours from the pixels (offline, repeatable run to run);
//   2. a vision pass: a language model looks at the image and returns a JSON analysis
//      (Anthropic Messages API, else OpenAI Chat Completions, called directly);
//   3. a title word picked locally, avoiding titles the store already has;
//   4. a copy pass through the language-model client (description, SEO fields, alt text,
//      display title) in the artist's voice;
//   5. the per-field copy modes and the artist's explicit per-artwork values.
// Every step can fail on its own; the engine then degrades to fallback metadata.
//
// Settings are read through a SettingsView: by default the worker's settings of the tick
// (worker::current_env()) under any values the thread installed with shared::ScopedSettings.
// A call can pass its own view (the voice trainer's preview does).
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "shared/settings_view.h"

namespace tovrane::worker {

namespace fs = std::filesystem;

// The engine's default settings: the tick's settings value under the thread scope.
shared::SettingsView engine_settings();

inline constexpr int kMaxDimension = 1500;  // MAX_DIMENSION of the vision image
inline constexpr const char* kVisionAnthropicModel = "claude-sonnet-4-20250514";
inline constexpr const char* kVisionOpenAIModel = "gpt-4o";
inline constexpr int kVisionMaxTokens = 512;
inline constexpr int kCopyMaxTokens = 1024;
inline constexpr double kVisionTimeout = 60.0;

// Up to three colour names, most dominant first, and the constant false.
// An unreadable image gives (["Unknown"], false).
std::pair<std::vector<std::string>, bool> extract_colors(const fs::path& path, int k = 5);

// Name of an OpenCV 8-bit Lab colour (L 0-255, a and b offset by 128).
std::string lab_to_named_color(double l, double a, double b);

// Always (false, "Artwork", 0): (is_matrix, geometry, R).
std::tuple<bool, std::string, double> analyze_image(const fs::path& path);

// True when at least one of the five copy modes (overrides, else settings, else "ai") is "ai".
bool ai_is_needed(const nlohmann::json& copy_overrides = nullptr,
                  const shared::SettingsView& settings = engine_settings());

// The vision analysis map. Throws when the image cannot be read, both vendors fail, or the
// reply is not a JSON object.
nlohmann::json claude_analyze(const fs::path& image_path, const shared::SettingsView& settings = engine_settings());

// One title word from the mood, style and subject pools; avoids "<palette> <word>" titles
// already in existing_titles for up to max_attempts draws.
std::string pick_title_word(const std::string& style, const std::string& mood, const std::string& subject,
                            const std::set<std::string>& existing_titles = {}, const std::string& color_palette = "",
                            int max_attempts = 20);

// The copy map (display_title, description, seo_title, seo_description, alt_text). Throws when
// the language-model client fails or the reply is not a JSON object.
nlohmann::json claude_copy(const std::string& style, const std::string& subject, const std::string& color_palette,
                           const std::string& mood, const std::string& composition, const std::string& title_word,
                           bool has_text = false, const shared::SettingsView& settings = engine_settings());

struct MetadataRequest {
  std::optional<fs::path> image_path;     // the analysis image (none: fallback metadata)
  std::set<std::string> existing_titles;  // titles the store has (pending drops' titles are added)
  nlohmann::json copy_overrides;          // from the sidecar / copy sheet (null: none)
  std::string source_filename;            // the artwork's original file name
  shared::SettingsView settings = engine_settings();
  // A vision analysis an earlier run made of the same image: used instead of asking the model
  // again (null: none).
  nlohmann::json kept_analysis;
  // Called with the vision analysis as soon as the model has made it (before the copy pass).
  std::function<void(const nlohmann::json&)> on_analysis;
  // Makes the final title the drop's own, after every model call: given the rule that picks the
  // title from the titles taken besides those above, returns the title it picked and reserved
  // (none: the rule is applied to the titles above alone).
  std::function<std::string(const std::function<std::string(const std::set<std::string>&)>&)> title_reservation;
};

// The engine's DropMetadata keys. Never throws for model failures; when every vendor failed for
// the vision or the copy pass, `_fallback_copy` is true (the drop went out with fallback copy,
// for the artist to regenerate on the Products page). A final title that the store
// or a record of the pending Shopify sync queue already uses gets a short suffix (" II", " III",
// ...), except an explicit title of the artist, which is never altered.
nlohmann::json generate_metadata(const std::vector<std::string>& colors, const std::string& geometry, double R,
                                 bool is_artwork, const MetadataRequest& request = {});

// The voice trainer's preview: analysis keys, colors, color_palette, title_word, title and every
// key of the copy reply. cfg maps settings names to values and overlays the settings for this
// call only (empty values are ignored). Throws on any failure.
nlohmann::json analyze_with_config(const fs::path& image_path, const nlohmann::json& cfg);

// Exposed for tests and the products page.
nlohmann::json fallback_metadata(const std::vector<std::string>& colors,
                                 const shared::SettingsView& settings = engine_settings());
void apply_copy_modes(nlohmann::json& result, const nlohmann::json& copy_overrides, const std::string& source_filename,
                      const shared::SettingsView& settings = engine_settings());
// Parses a model reply: fences removed, must be an object; missing keys are only logged.
nlohmann::json parse_claude_json(const std::string& raw, const std::vector<std::string>& required_keys,
                                 const std::string& source);
std::string build_stats_system(const shared::SettingsView& settings = engine_settings());
std::string build_copy_system(const shared::SettingsView& settings = engine_settings());
// The title with a suffix that no existing title has (compared trimmed and case-insensitively).
std::string distinct_title(const std::string& title, const std::set<std::string>& existing_titles);

}  // namespace tovrane::worker
