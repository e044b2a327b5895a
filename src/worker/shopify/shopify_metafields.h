#pragma once
// Completing a drop's Shopify listings: the metafield vocabulary of products and collections,
// the product type and taxonomy category of a product, the collection body and the artwork's
// own collection. Every call goes through the Shopify Admin client and does nothing in a dry
// run or without a configured store.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrane::worker {

constexpr const char* ARTWORK_SEARCH = "Posters, Prints, & Visual Artwork";
constexpr const char* PHONE_CASE_SEARCH = "Mobile Phone Cases";

// Template name to Shopify product type, in table order.
const std::vector<std::pair<std::string, std::string>>& PRODUCT_TYPE_FIXES();
// Keyword of a template name to taxonomy search term, tried in order.
const std::vector<std::pair<std::string, std::string>>& OTHER_TAXONOMY_MAP();

// The product type written for a template: the exact table entry, else the first entry whose
// lower-cased name contains the lower-cased template name or is contained in it, else the
// name itself; empty for an empty name.
std::string product_type_for_template(const std::string& template_name);

// The taxonomy search term of a template (wall art, phone case, or a keyword of its name);
// empty when it has none.
std::string taxonomy_term_for_template(const std::string& template_name);

// Rich-text documents (Shopify's rich_text_field JSON).
nlohmann::ordered_json rich_text_paragraph(const std::string& text);
// "Shipping & Production" notes naming the provider that prints the product ("Gelato",
// "Printful", ...); an empty provider gives a text that names none.
nlohmann::ordered_json shipping_notes_document(const std::string& provider = "Gelato");

// One metafield as written to Shopify.
struct Metafield {
  std::string ns, key, type, value;
};
// The product metafields, in the order they are written.
std::vector<Metafield> product_metafields(const std::string& description, const std::string& seo_title,
                                          const std::string& seo_description, const std::string& template_name,
                                          const nlohmann::json& tech_specs_nodes, const std::string& archived_path,
                                          const std::string& provider = "Gelato");

// Completes one product: draft status and product type, the metafields (updated in place
// when they exist), then the taxonomy category.
void set_shopify_metafields(long long product_id, const std::string& description, const std::string& seo_title,
                            const std::string& seo_description, const std::string& template_name,
                            const nlohmann::json& tech_specs_nodes, const std::string& archived_path,
                            const std::string& provider = "Gelato");

void _set_product_taxonomy(long long product_id, const std::string& template_name);
// Category global id for a search term, or "". Found ids and terms that match nothing are
// remembered for the life of the process.
std::string _lookup_taxonomy_gid(const std::string& term);
void reset_taxonomy_cache();

// "<p>description</p>\n<p>Available as A, B, and C.</p>", each part only when non-empty.
std::string build_collection_body(const std::string& description, const std::vector<std::string>& created_templates);

// Products a call could not put in a collection, each with why, in words.
using CollectRefusals = std::map<long long, std::string>;

// Creates the artwork's custom collection with its metafields and members; the new (or,
// after a lost reply, the already made) collection's id, or nothing. When the members had to
// be added one by one after the collection was made, those Shopify refused or that could not
// be sent go into `not_added` (when given): the collection exists without them.
std::optional<long long> create_shopify_collection(const std::string& title, const std::string& body_html,
                                                   const std::string& image_url, const std::string& alt_text,
                                                   const std::string& seo_title, const std::string& seo_description,
                                                   const std::vector<long long>& product_ids,
                                                   const std::string& source_filename,
                                                   CollectRefusals* not_added = nullptr);

// Adds a product to a custom collection once: a product the collection already holds (a
// collect sent before a stop, or one whose reply was lost) is not sent again. True when the
// collection holds the product afterwards; false, logged, when Shopify refused it, with its
// reason in words in `refusal` when given. Throws ShopifyTransportError when Shopify cannot
// be reached.
bool add_product_to_collection(long long collection_id, long long product_id, std::string* refusal = nullptr);
// Adds the products one by one, as add_product_to_collection does; those that are not in the
// collection afterwards (refused, or Shopify could not be reached), each with why.
CollectRefusals add_products_to_collection(long long collection_id, const std::vector<long long>& product_ids);

// HTML escaping of text and attribute values (& < > " ').
std::string html_escape(const std::string& text);

}  // namespace tovrane::worker
