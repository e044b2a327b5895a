#pragma once
// The product copy every drop's products share: the body HTML, the tag vocabulary (with its
// colour buckets), and the hand-off of one Gelato product to the Gelato module with the
// worker's own Gelato key, store id and dry-run flag.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/http_client.h"
#include "shared/worker_settings.h"

namespace tovrane::worker {

// Appended after the body HTML.
inline constexpr const char* TAGLINE = "";
// Base tags when STORE_BASE_TAGS is absent from the settings of the tick.
inline constexpr const char* kDefaultStoreBaseTags = "art print,wall art,tovrane";

// The product body: the escaped description as a paragraph (a fixed sentence when empty),
// then, with a template record, a "Details" block listing its bullets and the provider line,
// then a line feed and TAGLINE. `tpl` is a template entry (null or an empty object for none).
std::string build_body_html(const std::string& description, const nlohmann::json& tpl = nullptr,
                            const std::string& provider = "Gelato");
std::string build_body_html(const std::string& description, const TemplateRecord* tpl,
                            const std::string& provider = "Gelato");

// One "Color: ..." tag for a colour name.
std::string _color_bucket(const std::string& colour);

// The ordered tag list of one product, without repeats. Extra product tags are comma-separated
// text; when none are given the drop's `product_tags` are used. With a drop id, the product
// names its drop ("drop:<id>", after its "src:" tag).
std::vector<std::string> build_tags(const nlohmann::json& metadata, const std::string& template_name,
                                    const std::string& template_type, const std::string& source_filename = "",
                                    const std::string& provider = "",
                                    const std::optional<std::string>& extra_product_tags = std::nullopt,
                                    const std::string& drop_id = "");

// Creates one Gelato product with the worker's Gelato key and store id (read at load) and its
// dry-run flag; returns the Gelato product id. Throws what the Gelato module throws.
std::string create_product(const std::string& title, const std::string& image_url, const std::string& body_html,
                           const std::vector<std::string>& tags, const std::string& seo_title,
                           const std::string& seo_description, const std::string& alt_text,
                           const std::string& template_name, const std::string& template_id,
                           const std::string& template_type);

// The Gelato template's variants as {templateVariantId, placeholderName} records.
nlohmann::json get_template_variants(const std::string& template_id);
// The Gelato module's headers for the worker's Gelato key.
shared::http::Headers gelato_headers();

}  // namespace tovrane::worker
