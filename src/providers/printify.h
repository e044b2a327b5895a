#pragma once
// Printify print provider: the artwork goes to the image library (by address when the drop
// has one, else by base64, with a whole-artwork JPEG as fallback), optionally onto a
// solid-colour background composite per template, then one product per enabled template is
// created with per-variant prices in cents and published to the shop's sales channel.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"
#include "shared/http_client.h"

namespace tovrane::providers::printify {

// The vendor's public API (host overridable by PRINTIFY_API_BASE).
inline constexpr const char* kDefaultApiBase = "https://api.printify.com/v1";
inline constexpr const char* kDefaultRetailPrice = "49.99";
inline constexpr int kDefaultCanvasWidth = 4725;
inline constexpr int kDefaultCanvasHeight = 6300;
// Long side of the JPEG sent when the upload by address is refused.
inline constexpr int kFallbackLongSide = 4000;

const ProviderModule& module();

shared::http::Headers _headers(const std::string& token);
shared::http::Response _http(const std::string& method, const std::string& path, const std::string& token,
                             shared::http::Options opts = {}, const CallPolicy& policy = {});

// GET /shops.json: {"ok": true, "shops": n} or {"ok": false, "error": ...}. Never throws.
nlohmann::json test_connection(const std::string& token);
// [{id, title, sales_channel}]; throws on an error status.
std::vector<nlohmann::json> get_shops(const std::string& token);

// Uploads one image; {id, preview_url}. With an address Printify fetches it; without, the
// local file goes as base64. A refused upload by address falls back to a whole-artwork JPEG
// (long side at most kFallbackLongSide) sent as base64. Throws when the upload finally fails.
// An upload whose fate is unknown is looked for among the account's uploads by its file name (one
// Printify took since it was sent) and never sent again (ProviderOutcomeUnknown when it is not there).
nlohmann::json upload_image(const std::string& token, const std::filesystem::path& image_path,
                            const std::string& file_name, const std::string& url = "");

// Catalogue; each throws on an error status.
nlohmann::json get_blueprints(const std::string& token);
nlohmann::json get_print_providers(const std::string& token, long long blueprint_id);
nlohmann::json get_variants(const std::string& token, long long blueprint_id, long long print_provider_id);
nlohmann::json get_print_areas(const std::string& token, long long blueprint_id, long long print_provider_id);

// A decimal amount ("19.99", "53", 19.99) in whole cents, rounded to the nearest cent.
// Throws std::invalid_argument for a value that is not an amount.
long long price_to_cents(const nlohmann::json& amount);

// Creates one product; {id}. Throws on an error status. A create whose outcome is unknown is
// looked up by its title before it is sent again.
nlohmann::json create_product(const std::string& token, const std::string& shop_id, const std::string& title,
                              const std::string& description, long long blueprint_id, long long print_provider_id,
                              const std::vector<long long>& variant_ids, const std::string& image_id,
                              const std::string& print_area, const std::string& retail_price = kDefaultRetailPrice,
                              const std::vector<std::string>& tags = {}, double scale = 1.0, double image_x = 0.5,
                              double image_y = 0.5, const nlohmann::json& variant_prices = nlohmann::json::object());

// Why Printify did not publish a product: its reply, and whether trying again may help (5xx, 429).
struct PublishFailure {
  std::string reason;
  bool can_pass = false;
};
// True when Printify accepted the publish request (200, 201, 204); otherwise `failure`, when
// given, receives the reason. Raises the loop's errors.
bool publish_product(const std::string& token, const std::string& shop_id, const std::string& product_id,
                     PublishFailure* failure = nullptr);

// ---- background composite ----

// RGB of a background colour name (trimmed, any case); black for any other non-empty name.
struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb background_rgb(const std::string& name);

// Where the artwork lands on the canvas.
struct Placement {
  int width = 0, height = 0, x = 0, y = 0;
};
// The artwork is art_scale of the canvas width with the image's aspect ratio, centred; art
// that would overflow the canvas is shrunk to fit inside it (never cropped).
Placement composite_placement(int canvas_w, int canvas_h, int image_w, int image_h, double art_scale);

// Writes the composite (RGB JPEG, quality 92) of the image on a canvas of the colour; returns
// the placement used. Throws on an unreadable image or a failed write.
Placement build_background_composite(const std::filesystem::path& image_path, const Rgb& colour, double art_scale,
                                     int canvas_w, int canvas_h, const std::filesystem::path& out_path);

// One product per enabled Printify template of settings["printify_templates"]; records
// {product_id, published, template_name, thumbnail_image_id, thumbnail_preview_url} (plus
// publish_error and publish_can_pass when a created product could not be published). With
// look-up first, a product found unpublished is published as a fresh one is. Empty when nothing was
// created or the provider is not configured.
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& settings,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags = {});
// The same with options: look-up first, and the failures reported (DropCreateOptions).
std::vector<nlohmann::json> create_products_for_drop(const nlohmann::json& settings,
                                                     const std::filesystem::path& image_path,
                                                     const nlohmann::json& metadata,
                                                     const std::vector<std::string>& tags,
                                                     const DropCreateOptions& options);

// The drop's products as the Printify store holds them, without making any: each enabled template
// with variant_ids looked up by its title "<title> | <template>". Throws when Printify is not configured.
ExistingProducts look_up_drop_products(const nlohmann::json& settings, const std::string& title);

// The drop's print image as an earlier run uploaded it from its public address, found among the
// account's uploads by the file name the drop gives it and taken by Printify no earlier than the
// run sent it (`sent_at`, epoch seconds; an older upload of that name is another artwork's):
// {"id", "url"} (the address, so that the drop reuses it), or nullopt when it is not there.
// Throws when Printify is not configured or its uploads cannot be read.
std::optional<nlohmann::json> find_drop_upload(const nlohmann::json& settings, const std::filesystem::path& image_path,
                                               const nlohmann::json& metadata, double sent_at);

// This module's entry in the adapter registry.
ProviderAdapter adapter();

}  // namespace tovrane::providers::printify
