#pragma once
// The store's navigation menu: one parent entry per kind of product and under it one entry
// per enabled product template, each pointing at a smart collection that gathers the
// template's products by product type. The rebuild creates what is missing and rewrites the
// menu with the managed parents first and the store's own entries after them.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrane::web {
class Router;
}

namespace tovrane::worker {

// One enabled template as the menu shows it.
struct ManagedTemplate {
  std::string label;         // plural of the displayed product name
  std::string product_type;  // the type the sync writes to the template's products
  std::string kind;          // "wall-art", "phone-case", ...
};

// "Fine Art Poster" -> "Fine Art Posters", "Baby" -> "Babies", "Glass" -> "Glass", "Box" -> "Boxes".
std::string _plural_label(const std::string& name);
// Parent entry label of a kind ("wall-art" -> "Wall Art"; unknown kinds capitalised word by word).
std::string parent_label_for_kind(const std::string& kind);
// Kind of a Printful or Printify template from keywords of its name.
std::string kind_for_provider_template(const std::string& name);
// Smart-collection handle of a label: lower-case, runs of other characters become "-".
std::string nav_collection_handle(const std::string& label);

// The enabled templates of the three lists of the settings (`templates`,
// `printful_templates`, `printify_templates`), in that order.
std::vector<ManagedTemplate> managed_templates(const nlohmann::json& settings);

// {id, title, handle, items} of the menu with this handle, or nothing.
std::optional<nlohmann::json> _get_menu_by_handle(const std::string& handle);

// The id of the smart collection with this handle, created when missing with one
// "type equals" rule per product type (any of them when several). Nothing in a dry run,
// without Shopify or on failure.
std::optional<long long> _find_or_create_smart_collection(const std::string& title, const std::string& handle,
                                                          const std::vector<std::string>& product_types,
                                                          const std::string& image_url = "");

// Rebuilds the menu; {ok, created_collections, reused_collections, parents,
// unmanaged_preserved, errors}. Never throws.
nlohmann::ordered_json rebuild_shopify_nav(const nlohmann::json& settings);

// POST /api/shopify/rebuild-nav
void register_shopify_nav_routes(web::Router& router);

}  // namespace tovrane::worker
