/*
 * Fills in what a Shopify product and its drop's collection show beyond the basic listing: product
 * type, metafields, taxonomy category and the collection itself. For a product,
 * set_shopify_metafields patches the type and draft status, writes each metafield and then sets
 * the category, logging a failed step and going on. For a collection, create_shopify_collection
 * looks for one made earlier before it posts, since a lost reply must not lead to a second one,
 * and falls back to adding products one by one. The taxonomy look-ups share a cache under a mutex.
 */
#include "worker/shopify/shopify_metafields.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/shopify_graphql_documents.h"
#include "shared/text_util.h"
#include "shared/worker_settings.h"
#include "worker/announce/announce_text.h"
#include "worker/drop/drop_stages.h"
#include "worker/drop/exif_specs.h"
#include "worker/possible_duplicates.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_creates.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace http = shared::http;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

bool shopify_writable() { return !shopify_settings().dry_run && shopify_configured(); }

// The four small builders from here nest into one rich-text document: a root holding headings and
// paragraphs, each holding text nodes.
ordered_json text_node(const std::string& text) { return {{"type", "text"}, {"value", text}}; }

ordered_json heading(const std::string& text) {
  return {{"type", "heading"}, {"level", 2}, {"children", ordered_json::array({text_node(text)})}};
}

ordered_json paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"children", ordered_json::array({text_node(text)})}};
}

ordered_json root(ordered_json children) { return {{"type", "root"}, {"children", std::move(children)}}; }

// Rich-text value text of a lookup entry (a document, or its JSON text).
std::string document_text(const json& value) {
  // A string is taken as finished JSON text, since dumping it again would wrap it in quotes. Null
  // becomes empty text, which product_metafields later drops.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

http::Options json_options(const ordered_json& body) {
  http::Options o;
  o.headers = shopify_headers();
  o.body = body.dump();
  return o;
}

using shared::text::lower;

// ---- taxonomy cache ----

std::mutex g_tax_mu;
// Search terms mapped to category ids, with the terms that matched nothing in the set below. Both
// are guarded by g_tax_mu and last until reset_taxonomy_cache.
std::map<std::string, std::string> g_tax_found;
std::set<std::string> g_tax_missing;

// Cuts a term down to the words before its first comma and then before its first ampersand: "Arts
// & Crafts, Paper" becomes "Arts & Crafts" and then "Arts". Without either sign the find gives
// npos and the whole term is kept.
std::string search_keyword(const std::string& term) {
  std::string kw = trim(term.substr(0, term.find(',')));
  return trim(kw.substr(0, kw.find('&')));
}

struct Category {
  std::string id, full_name;
};

// Accepts both GraphQL list shapes, edges with a node inside and plain nodes, and appends to
// `out`, so that several pages can be gathered in one vector.
void collect_categories(const json& connection, std::vector<Category>& out) {
  if (!connection.is_object()) return;
  auto add = [&](const json& node) {
    if (node.is_object())
      out.push_back({json_text(node.value("id", json())), json_text(node.value("fullName", json()))});
  };
  if (connection.contains("edges") && connection["edges"].is_array())
    for (const auto& e : connection["edges"]) add(e.value("node", json()));
  if (connection.contains("nodes") && connection["nodes"].is_array())
    for (const auto& n : connection["nodes"]) add(n);
}

// ---- collections ----

// The id of the custom collection with this handle (and, when given, this title), when one exists.
// Throws on transport errors.
std::optional<long long> collection_by_handle(const std::string& handle, const std::string& title = "") {
  http::Options o;
  o.headers = shopify_headers();
  o.params = {{"handle", handle}, {"limit", "1"}};
  auto r = request_with_retry("GET", shopify_admin_base() + "custom_collections.json", std::move(o));
  if (r.status != 200) return std::nullopt;
  json list = r.json().value("custom_collections", json::array());
  if (!list.is_array() || list.empty() || !list[0].contains("id") || !list[0]["id"].is_number_integer())
    return std::nullopt;
  // A collection with the right handle but another title is treated as not found, so a caller that
  // passes a title never reuses somebody else's collection.
  if (!title.empty() && json_text(list[0].value("title", json())) != title) return std::nullopt;
  return list[0]["id"].get<long long>();
}

// A collection create that is not sent now: whether an earlier request made it is not known yet.
struct CollectionHeld : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A custom collection titled like the drop that already holds the drop's product: the drop's
// own collection, made by an earlier attempt whose reply never arrived.
std::optional<long long> collection_holding(long long product_id, const std::string& title) {
  http::Options o;
  o.headers = shopify_headers();
  // Shopify narrows the list to collections holding this product; the title is compared here, and
  // both must fit before a collection counts as the drop's.
  o.params = {{"product_id", std::to_string(product_id)}};
  auto r = request_with_retry("GET", shopify_admin_base() + "custom_collections.json", std::move(o));
  if (r.status != 200) return std::nullopt;
  json list = r.json().value("custom_collections", json::array());
  if (!list.is_array()) return std::nullopt;
  std::vector<long long> ids;
  for (const auto& c : list)
    if (c.is_object() && json_text(c.value("title", json())) == title && c.contains("id") &&
        c["id"].is_number_integer())
      ids.push_back(c["id"].get<long long>());
  if (ids.empty()) return std::nullopt;
  // A collection carries no tag that proves it the drop's, so an extra one is named (in the log
  // and in Needs Attention), not removed.
  if (ids.size() > 1) {
    logger()->warn(
        "Shopify holds {} collections titled {} with the drop's product {} - the first ({}) is used; remove the "
        "others in Shopify",
        ids.size(), py_repr(title), product_id, ids.front());
    providers::DuplicateLeft left;
    left.vendor = "Shopify";
    left.kind = "collection";
    left.name = title;
    for (long long id : ids) left.ids.push_back(std::to_string(id));
    // The id named as kept must be the one returned below, or the artist would be told to remove
    // the collection in use.
    left.kept = left.ids.front();
    // Listing the duplicate is only a notice, so a failure is logged and the id found is still
    // returned.
    try {
      note_possible_duplicate(left);
    } catch (const std::exception& e) {
      logger()->error("Could not list the collections titled {} in Needs Attention: {}", py_repr(title), e.what());
    }
  }
  return ids.front();
}

// Whether the collection holds the product, from the custom collections Shopify lists for the
// product; nothing when the list cannot be read.
std::optional<bool> collection_holds(long long collection_id, long long product_id) {
  http::Options o;
  o.headers = shopify_headers();
  o.params = {{"product_id", std::to_string(product_id)}, {"fields", "id"}};
  auto r = request_with_retry("GET", shopify_admin_base() + "custom_collections.json", std::move(o));
  if (r.status != 200) return std::nullopt;
  json list = r.json().value("custom_collections", json::array());
  if (!list.is_array()) return std::nullopt;
  // The ids are compared as JSON values, so an entry without an id compares as null and does not
  // match.
  return std::any_of(list.begin(), list.end(),
                     [&](const json& c) { return c.is_object() && c.value("id", json()) == json(collection_id); });
}

// Builds the answer a fresh create would have given, so a collection found by look-up can stand in
// for a sent request and created_id reads both alike.
http::Response created_reply(long long id) {
  http::Response r;
  r.status = 201;
  r.body = json{{"custom_collection", {{"id", id}}}}.dump();
  return r;
}

// Each level is checked before it is read, so a reply of another shape gives nothing instead of an
// exception, even when its status was a success.
std::optional<long long> created_id(const http::Response& r) {
  json reply = r.json();
  if (!reply.is_object() || !reply.contains("custom_collection")) return std::nullopt;
  const json& c = reply["custom_collection"];
  if (!c.is_object() || !c.contains("id") || !c["id"].is_number_integer()) return std::nullopt;
  return c["id"].get<long long>();
}

// Why Shopify refused a request, in words: its status and the messages of its "errors".
std::string refusal_text(const http::Response& r) {
  std::string messages;
  // Shopify's "errors" may be a string, a list or an object of fields, and each becomes one line.
  // For example, status 422 with {"product_id": ["already exists"]} gives "Shopify refused it
  // (HTTP 422: product_id already exists)". Messages under "base" concern the whole record, so
  // that field name is left out.
  const json reply = r.json();
  const json errors = reply.is_object() ? reply.value("errors", json()) : json();
  auto add = [&](const std::string& m) {
    if (!trim(m).empty()) messages += (messages.empty() ? "" : "; ") + trim(m);
  };
  if (errors.is_string()) {
    add(errors.get<std::string>());
  } else if (errors.is_object()) {
    for (const auto& [field, list] : errors.items()) {
      std::string text;
      for (const auto& m : list.is_array() ? list : json::array({list}))
        text += (text.empty() ? "" : ", ") + (m.is_string() ? m.get<std::string>() : m.dump());
      add((field == "base" ? "" : field + " ") + text);
    }
  } else if (errors.is_array()) {
    for (const auto& m : errors) add(m.is_string() ? m.get<std::string>() : m.dump());
  }
  // A body that is not a JSON object, such as an HTML error page, is quoted by its beginning, so
  // the reason is not lost.
  if (messages.empty() && !reply.is_object()) add(shared::text::utf8_head(r.body, 200));
  return "Shopify refused it (HTTP " + std::to_string(r.status) + (messages.empty() ? "" : ": " + messages) + ")";
}

bool ok_status(int s) { return s == 200 || s == 201; }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& PRODUCT_TYPE_FIXES() {
  // Row order matters: when no name matches exactly, product_type_for_template takes the first row
  // that contains the name or is contained in it.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Framed Canvas", "Framed Canvas"},
      {"Fine Art Poster", "Fine Art Poster"},
      {"Acrylic Print", "Acrylic Print"},
      {"Premium Wood Frame", "Wooden Framed Poster"},
      {"wood", "Wooden Framed Poster"},
      {"iPhone Tough Case", "iPhone Case"},
      {"Samsung Tough Case", "Samsung Case"},
      {"AOP Tote Bag", "Tote Bag"},
      {"Poster", "Poster"},
      {"Canvas", "Canvas Print"},
      {"Premium Matte Poster", "Matte Poster"},
      {"Glossy Poster", "Glossy Poster"},
      {"Kiss-Cut Stickers", "Sticker Sheet"},
      {"Mouse Pad", "Mouse Pad"},
      {"Mug", "Mug"},
      {"Black Mug", "Mug"},
      {"Velveteen Plush Blanket", "Plush Blanket"},
      {"Canvas Tote Bag, 5-Color Straps", "Canvas Tote Bag"},
      {"Enhanced Matte Paper Poster", "Matte Poster"},
      {"Museum-Quality Poster", "Fine Art Poster"},
      {"Framed Poster", "Framed Poster"},
      {"Canvas Gallery Wraps", "Canvas Print"},
      {"Tough Phone Cases", "Phone Case"},
      {"Throw Pillow", "Throw Pillow"},
      {"Laptop Sleeve", "Laptop Sleeve"},
      {"Glossy Mug", "Glossy Mug"},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& OTHER_TAXONOMY_MAP() {
  // Keywords must be lower case, because they are searched for in a lowered template name; the
  // first hit wins.
  static const std::vector<std::pair<std::string, std::string>> table = {{"mug", "Mugs"},
                                                                         {"tote", "Tote Bags"},
                                                                         {"blanket", "Blankets"},
                                                                         {"pillow", "Throw Pillows"},
                                                                         {"laptop", "Laptop Sleeves"},
                                                                         {"sticker", "Stickers"},
                                                                         {"mouse", "Mouse Pads"}};
  return table;
}

std::string product_type_for_template(const std::string& template_name) {
  if (template_name.empty()) return "";
  // Exact names go first because the loose pass below would misfile some of them: "Poster" is
  // contained in "Fine Art Poster", an earlier row, and would get that type instead of its own.
  for (const auto& [name, type] : PRODUCT_TYPE_FIXES())
    if (name == template_name) return type;
  const std::string given = lower(template_name);
  for (const auto& [name, type] : PRODUCT_TYPE_FIXES()) {
    // Containment counts in either direction. "Matte Canvas" matches no row until "Canvas", which
    // it contains, and becomes "Canvas Print".
    const std::string n = lower(name);
    if (n.find(given) != std::string::npos || given.find(n) != std::string::npos) return type;
  }
  // An unknown template keeps its own name as product type, so the result is empty only for an
  // empty name.
  return template_name;
}

std::string taxonomy_term_for_template(const std::string& template_name) {
  // The template sets are asked before the keywords, so a template listed as wall art keeps that
  // term even if its name contains "mug". An empty result means that no category is set.
  auto tables = templates();
  if (tables->wall_art_types.count(template_name)) return ARTWORK_SEARCH;
  if (tables->phone_case_types.count(template_name)) return PHONE_CASE_SEARCH;
  const std::string name = lower(template_name);
  for (const auto& [keyword, term] : OTHER_TAXONOMY_MAP())
    if (name.find(keyword) != std::string::npos) return term;
  return "";
}

ordered_json rich_text_paragraph(const std::string& text) { return root(ordered_json::array({paragraph(text)})); }

ordered_json shipping_notes_document(const std::string& provider) {
  // Without a provider the sentence falls back to a general wording instead of starting with a
  // bare possessive.
  std::string network = provider.empty() ? "our global print network" : provider + "\u2019s global print network";
  return root(ordered_json::array(
      {heading("Shipping & Production"),
       paragraph("Every order is produced on demand through " + network +
                 " \u2014 meaning your piece is made near you, not shipped across an ocean."),
       paragraph(
           "Most orders arrive within 3\u20137 business days. You\u2019ll receive tracking once your order ships. "
           "If anything arrives damaged, reach out and it will be made right.")}));
}

// Builds the full list without calling Shopify. Fields whose source is missing are either not
// added or dropped at the end as blank, so the caller can send whatever comes back.
std::vector<Metafield> product_metafields(const std::string& description, const std::string& seo_title,
                                          const std::string& seo_description, const std::string& template_name,
                                          const json& tech_specs_nodes, const std::string& archived_path,
                                          const std::string& provider) {
  // The same document goes under two keys, so it is built and dumped once.
  const std::string shipping = shipping_notes_document(provider).dump();
  std::vector<Metafield> out = {
      {"custom", "custom_shipping_notes", "rich_text_field", shipping},
      {"custom", "format_shipping_notes", "rich_text_field", shipping},
      {"global", "title_tag", "single_line_text_field", worker::announce::utf8_prefix(seo_title, 70)},
      {"global", "description_tag", "single_line_text_field", worker::announce::utf8_prefix(seo_description, 320)},
  };

  // Story and specs share one field: heading and description first, then the spec nodes. With
  // neither, the field is left out.
  ordered_json story = ordered_json::array();
  if (!description.empty()) {
    story.push_back(heading("Artwork Story"));
    story.push_back(paragraph(description));
  }
  json specs = tech_specs_nodes;
  // The archived image is read for specs only when the caller brought none.
  if ((!specs.is_array() || specs.empty()) && !archived_path.empty())
    specs = build_tech_specs_nodes(archived_path, load_time_settings().exif_mode);
  // The nodes pass through text because json and ordered_json are different types.
  if (specs.is_array())
    for (const auto& node : specs) story.push_back(ordered_json::parse(node.dump()));
  if (!story.empty()) out.push_back({"custom", "custom_artwork_story", "rich_text_field", root(story).dump()});

  auto tables = templates();
  // A template without an entry in the table gets no such field, here and for the category intro
  // below.
  if (auto it = tables->format_details.find(template_name); it != tables->format_details.end())
    out.push_back({"custom", "format_details", "rich_text_field", document_text(it->second)});
  if (auto it = tables->category_intro.find(template_name); it != tables->category_intro.end())
    out.push_back({"custom", "category_intro", "rich_text_field", document_text(it->second)});
  // Shopify refuses a metafield with a blank value (a description tag after the copy fell back).
  std::erase_if(out, [](const Metafield& m) { return trim(m.value).empty(); });
  return out;
}

void set_shopify_metafields(long long product_id, const std::string& description, const std::string& seo_title,
                            const std::string& seo_description, const std::string& template_name,
                            const json& tech_specs_nodes, const std::string& archived_path,
                            const std::string& provider) {
  if (!shopify_writable()) return;
  const std::string base = shopify_admin_base();
  const std::string pid = std::to_string(product_id);
  auto metafields = product_metafields(description, seo_title, seo_description, template_name, tech_specs_nodes,
                                       archived_path, provider);

  const std::string product_type = product_type_for_template(template_name);
  // The status is sent with every patch, so calling this for a product that is already live turns
  // it back into a draft.
  ordered_json product = {{"id", product_id}, {"status", "draft"}};
  if (!product_type.empty()) product["product_type"] = product_type;
  try {
    auto r = request_with_retry("PUT", base + "products/" + pid + ".json", json_options({{"product", product}}));
    if (r.status == 200)
      logger()->info("Set status=draft{} on {}", product_type.empty() ? "" : " product_type=" + py_repr(product_type),
                     pid);
    else
      logger()->warn("product patch failed ({}): {}", r.status, r.body.substr(0, 200));
  } catch (const std::exception& e) {
    logger()->warn("product patch error: {}", e.what());
  }

  // Ids of the metafields the product already has, by namespace and key. They decide below between
  // updating a field in place and creating it.
  std::map<std::pair<std::string, std::string>, long long> existing;
  try {
    http::Options o;
    o.headers = shopify_headers();
    auto r = request_with_retry("GET", base + "products/" + pid + "/metafields.json", std::move(o));
    json list = r.status == 200 ? r.json().value("metafields", json::array()) : json::array();
    if (list.is_array())
      for (const auto& m : list)
        if (m.is_object() && m.contains("id") && m["id"].is_number_integer())
          existing[{json_text(m.value("namespace", json())), json_text(m.value("key", json()))}] =
              m["id"].get<long long>();
  } catch (const std::exception&) {
    // Without a readable list the map is emptied, so that each field below goes out as a create
    // and none as an update from a half-read list.
    existing.clear();
  }

  size_t written = 0;
  for (const auto& m : metafields) {
    // Each field has its own try, so one refused or failed request costs that field only and the
    // count in the closing log line shows the gap.
    try {
      http::Response r;
      auto it = existing.find({m.ns, m.key});
      if (it != existing.end()) {
        ordered_json body = {{"metafield", {{"id", it->second}, {"value", m.value}, {"type", m.type}}}};
        r = request_with_retry("PUT", base + "metafields/" + std::to_string(it->second) + ".json", json_options(body));
      } else {
        ordered_json body = {
            {"metafield", {{"namespace", m.ns}, {"key", m.key}, {"type", m.type}, {"value", m.value}}}};
        r = request_with_retry("POST", base + "products/" + pid + "/metafields.json", json_options(body));
      }
      if (ok_status(r.status))
        ++written;
      else
        logger()->warn("Metafield {}.{} failed ({}): {}", m.ns, m.key, r.status, r.body.substr(0, 200));
    } catch (const std::exception& e) {
      logger()->warn("Metafield {}.{} error: {}", m.ns, m.key, e.what());
    }
  }
  logger()->info("Set {}/{} metafields on Shopify product {}", written, metafields.size(), pid);
  // Runs last and catches its own errors, so a taxonomy problem cannot undo or hide the metafields
  // written above.
  _set_product_taxonomy(product_id, template_name);
}

void _set_product_taxonomy(long long product_id, const std::string& template_name) {
  if (!shopify_writable()) return;
  const std::string term = taxonomy_term_for_template(template_name);
  // Templates that fit no known term are left without a category, and no request is made for them.
  if (term.empty()) return;
  const std::string pid = std::to_string(product_id);
  try {
    std::string category = _lookup_taxonomy_gid(term);
    if (category.empty()) return;
    json data = shopify_graphql(std::string(shared::shopify_gql::kProductSetCategory),
                                {{"product", {{"id", product_gid(product_id)}, {"category", category}}}});
    // GraphQL reports a refused change in userErrors of an otherwise normal answer, so a call that
    // did not throw may still have changed nothing.
    json errors = data.value("productUpdate", json::object()).value("userErrors", json::array());
    if (errors.is_array() && !errors.empty())
      logger()->warn("Taxonomy set failed for {}: Shopify GraphQL errors: {}", pid, errors.dump());
    else
      logger()->info("Set taxonomy on product {}", pid);
  } catch (const std::exception& e) {
    logger()->warn("Taxonomy set failed for {}: {}", pid, e.what());
  }
}

std::string _lookup_taxonomy_gid(const std::string& term) {
  {
    // The lock covers only the cache check and is released before the network calls. Two threads
    // may therefore search for the same term at once; each then stores its own result under the
    // same key.
    std::lock_guard lock(g_tax_mu);
    if (auto it = g_tax_found.find(term); it != g_tax_found.end()) return it->second;
    if (g_tax_missing.count(term)) return "";
  }
  try {
    std::vector<Category> categories;
    json data = shopify_graphql(std::string(shared::shopify_gql::kTaxonomySearch), {{"kw", search_keyword(term)}});
    // at() throws when the answer lacks these parts. The catch below turns that into an empty
    // result without marking the term as missing, so the next call tries again.
    collect_categories(data.at("taxonomy").at("categories"), categories);
    // When the keyword search returns nothing, the whole taxonomy is read page by page, starting
    // from a null cursor, and matched here instead. This is slow, which is one reason the outcome
    // is cached.
    if (categories.empty()) {
      json cursor = nullptr;
      while (true) {
        json page = shopify_graphql(std::string(shared::shopify_gql::kTaxonomyPage), {{"cursor", cursor}});
        const json& conn = page.at("taxonomy").at("categories");
        collect_categories(conn, categories);
        const json& info = conn.at("pageInfo");
        if (!info.value("hasNextPage", false)) break;
        cursor = info.at("endCursor");
      }
    }

    const std::string lterm = lower(term);
    // These pointers refer into `categories`, which must not grow from here on.
    std::vector<const Category*> matches;
    for (const auto& c : categories)
      if (lower(c.full_name).find(lterm) != std::string::npos) matches.push_back(&c);
    if (matches.empty()) {
      // Second, looser try: only the part of the term before its comma, looked for in the last
      // step of the category path. "Mugs, Cups" is not contained in "Home > Kitchen > Mugs", but
      // its head "mugs" is found in the last step, so that category matches.
      const std::string head = lower(term.substr(0, term.find(',')));
      for (const auto& c : categories) {
        std::string name = lower(c.full_name);
        size_t gt = name.rfind('>');
        std::string last = gt == std::string::npos ? name : name.substr(gt + 1);
        if (last.find(head) != std::string::npos) matches.push_back(&c);
      }
    }
    if (matches.empty()) {
      std::string sample;
      for (size_t i = 0; i < categories.size() && i < 20; ++i) sample += (i ? ", " : "") + categories[i].full_name;
      logger()->warn("Taxonomy: no match for {} in {} categories - skipping. Sample: [{}]", py_repr(term),
                     categories.size(), sample);
      // Only a search that ran through and matched nothing is remembered as missing. Failed
      // requests and odd ids are not, so those terms are searched again.
      std::lock_guard lock(g_tax_mu);
      g_tax_missing.insert(term);
      return "";
    }
    // The first match in the order Shopify returned them is used; nothing ranks the others.
    const Category& best = *matches.front();
    const std::string prefix = "gid://shopify/TaxonomyCategory/";
    // The prefix test must come first, since the sizes are unsigned and a shorter id would wrap
    // around in the subtraction. The prefix has 31 characters, so an id of 33 leaves 2 and is
    // turned down, while one of 34 passes.
    if (best.id.rfind(prefix, 0) != 0 || best.id.size() - prefix.size() < 3) {
      logger()->warn("Taxonomy: unexpected category id {} for {} - skipping", py_repr(best.id), py_repr(term));
      return "";
    }
    logger()->info("Taxonomy: {} \u2192 {} ({})", py_repr(term), best.full_name, best.id);
    std::lock_guard lock(g_tax_mu);
    g_tax_found[term] = best.id;
    return best.id;
  } catch (const std::exception& e) {
    logger()->warn("Taxonomy lookup failed for {}: {}", py_repr(term), e.what());
    return "";
  }
}

void reset_taxonomy_cache() {
  std::lock_guard lock(g_tax_mu);
  // Both caches go together, so terms that had no match are searched for again as well.
  g_tax_found.clear();
  g_tax_missing.clear();
}

std::string html_escape(const std::string& text) { return shared::text::escape_html(text, "&#x27;"); }

std::string build_collection_body(const std::string& description, const std::vector<std::string>& created_templates) {
  auto tables = templates();
  std::vector<std::string> names;
  for (const auto& name : created_templates) {
    std::string shown = name;
    if (const TemplateRecord* rec = tables->find(name); rec && !rec->shopify_title.empty()) shown = rec->shopify_title;
    // Names are compared after the swap to their shop titles, so two templates sold under one
    // title are listed once, at the place of the first.
    if (std::find(names.begin(), names.end(), shown) == names.end()) names.push_back(shown);
  }
  std::string line;
  if (names.size() == 1) {
    line = names[0];
  } else if (names.size() == 2) {
    line = names[0] + " and " + names[1];
  } else if (names.size() > 2) {
    // Three names give "Available as Mug, Poster, and Tote Bag."; one or two are joined without
    // commas above.
    for (size_t i = 0; i + 1 < names.size(); ++i) line += names[i] + ", ";
    line += "and " + names.back();
  }
  if (!line.empty()) line = "Available as " + line + ".";

  std::vector<std::string> parts;
  // Escaping happens here, on plain text, before the tags are added; callers must not pass text
  // that is already escaped, or the entities would show.
  if (std::string d = trim(description); !d.empty()) parts.push_back("<p>" + html_escape(d) + "</p>");
  if (!line.empty()) parts.push_back("<p>" + html_escape(line) + "</p>");
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) body += (i ? "\n" : "") + parts[i];
  return body;
}

// Returns the id of the collection made or found, or nothing in a dry run, on failure and while an
// earlier create is undecided. Products that Shopify would not add go into `not_added` when the
// caller passes one, so an id alone does not mean that all products are in it.
std::optional<long long> create_shopify_collection(const std::string& title, const std::string& body_html,
                                                   const std::string& image_url, const std::string& alt_text,
                                                   const std::string& seo_title, const std::string& seo_description,
                                                   const std::vector<long long>& product_ids,
                                                   const std::string& source_filename, CollectRefusals* not_added) {
  if (!shopify_writable()) {
    logger()->info("[DRY_RUN] Would create collection {} with {} products", py_repr(title), product_ids.size());
    return std::nullopt;
  }
  const std::string url = shopify_admin_base() + "custom_collections.json";
  const std::string base_handle = slugify(title);

  ordered_json metafields = ordered_json::array({{{"namespace", "global"},
                                                  {"key", "title_tag"},
                                                  {"type", "single_line_text_field"},
                                                  {"value", worker::announce::utf8_prefix(seo_title, 70)}},
                                                 {{"namespace", "global"},
                                                  {"key", "description_tag"},
                                                  {"type", "single_line_text_field"},
                                                  {"value", worker::announce::utf8_prefix(seo_description, 320)}},
                                                 {{"namespace", "custom"},
                                                  {"key", "hero_heading"},
                                                  {"type", "rich_text_field"},
                                                  {"value", rich_text_paragraph(title).dump()}}});
  if (!source_filename.empty())
    metafields.push_back({{"namespace", "custom"},
                          {"key", "source_filename"},
                          {"type", "single_line_text_field"},
                          {"value", slugify(std::filesystem::path(source_filename).stem().string())}});
  // Shopify refuses the whole collection when a metafield value is blank.
  for (auto it = metafields.begin(); it != metafields.end();)
    it = trim((*it)["value"].get<std::string>()).empty() ? metafields.erase(it) : it + 1;
  ordered_json collects = ordered_json::array();
  // Sent inside the create, these put the products into the collection in the same request.
  for (long long pid : product_ids) collects.push_back({{"product_id", pid}});

  auto payload = [&](const std::string& handle, bool with_collects) {
    ordered_json c = {{"title", title},
                      {"handle", handle},
                      {"body_html", body_html},
                      {"published", true},
                      {"sort_order", "best-selling"}};
    // The image is left out when there is no URL, and the title serves as its alt text when none
    // is given.
    if (!image_url.empty()) c["image"] = {{"src", image_url}, {"alt", alt_text.empty() ? title : alt_text}};
    c["metafields"] = metafields;
    if (with_collects) c["collects"] = collects;
    return ordered_json{{"custom_collection", c}};
  };
  std::string last_handle;
  auto suffixed = [&]() {
    long long t = static_cast<long long>(std::floor(shared::epoch_now()));
    // Appends the current second, such as "harbour-blue-1700000000". If that was the last handle
    // used, the loop counts on to "harbour-blue-1700000001", so two retries within one second
    // still differ.
    std::string h = base_handle + "-" + std::to_string(t);
    while (h == last_handle) h = base_handle + "-" + std::to_string(++t);
    return h;
  };

  // Handles that some collection held before this call posted anything under them: a
  // collection found under any other handle we posted is one our own lost reply made.
  std::set<std::string> taken_before, posted;
  auto lookup = [&](const std::string& handle) -> std::optional<http::Response> {
    // A handle that was occupied before the first post proves nothing about our own request, so
    // its holder is not taken for ours.
    if (taken_before.count(handle)) return std::nullopt;
    if (auto id = collection_by_handle(handle)) {
      logger()->info("Collection {} was created before its reply was lost - reusing id {}", py_repr(handle), *id);
      return created_reply(*id);
    }
    return std::nullopt;
  };
  const std::string what = "the collection '" + title + "'";
  // Posts one payload, journalled (shopify_creates.h) and sent once. Whenever an earlier post
  // under the same handle may have been made (a lost or failed reply), the handle is looked up
  // first and a found collection reused.
  auto post = [&](const std::string& handle, bool with_collects) -> http::Response {
    // insert() reports false when this handle was posted before in this call, which is the case
    // where an earlier post may have gone through.
    bool reposting = !posted.insert(handle).second;
    last_handle = handle;
    if (reposting)
      if (auto found = lookup(handle)) return *found;
    RetryPolicy policy;
    // The handle is captured by value, so the stored function does not depend on the caller's
    // string.
    policy.lookup_before_repeat = [&, handle]() { return lookup(handle); };
    policy.what = what;
    try {
      auto done = create_journalled(
          "custom_collection", handle, title, what, [&, handle]() { return lookup(handle); },
          [&] { return request_with_retry("POST", url, json_options(payload(handle, with_collects)), policy); });
      // Thrown rather than returned, so that it skips all the retries below: trying another handle
      // while this one may still land could make two collections. It is no ShopifyTransportError
      // and so passes the catch here.
      if (done.held) throw CollectionHeld("whether an earlier request made it is not known yet");
      // A result that is not held always carries a reply, so it can be dereferenced.
      return *done.reply;
    } catch (const ShopifyTransportError&) {
      if (auto found = lookup(handle)) return *found;
      throw;
    }
  };
  // Adds the products to a collection found after all.
  auto reuse = [&](long long id) {
    // Products already in the collection are skipped by their own check, so this can be repeated
    // on a collection that is partly filled.
    auto refused = add_products_to_collection(id, product_ids);
    if (not_added) not_added->insert(refused.begin(), refused.end());
    return id;
  };

  try {
    // A create of this collection that an earlier call sent (before a stop, or without a settled
    // answer) is settled first: found and reused, or still held.
    auto earlier = settle_journalled("custom_collection", title, what, [&](const std::string& handle) {
      std::optional<http::Response> found;
      // The title is compared too, so a journalled handle that now belongs to a different
      // collection is not reused.
      if (auto id = collection_by_handle(handle, title)) found = created_reply(*id);
      return found;
    });
    if (earlier.held) throw CollectionHeld("whether an earlier request made it is not known yet");
    if (earlier.reply)
      if (auto id = created_id(*earlier.reply)) {
        logger()->info("Collection for {} was made by an earlier request - reusing id {}", py_repr(title), *id);
        return reuse(*id);
      }
    // An earlier attempt (a previous tick) may have made the collection without us hearing back.
    if (!product_ids.empty()) {
      // The first product is enough to find the collection, as the title must match as well. This
      // covers a collection whose journal entry is already gone.
      if (auto id = collection_holding(product_ids.front(), title)) {
        logger()->info("Collection for {} already exists - reusing id {}", py_repr(title), *id);
        return reuse(*id);
      }
    }
    // Must happen before the first post: afterwards a collection under this handle could be our
    // own, and the look-up could no longer tell the two apart.
    if (collection_by_handle(base_handle)) taken_before.insert(base_handle);

    // An occupied base handle is still tried; a refusal that names the handle leads to the
    // suffixed one below.
    http::Response r = post(base_handle, true);
    if (r.status == 422 && lower(r.body).find("handle") != std::string::npos) {
      std::string next = suffixed();
      logger()->info("Handle {} collision - retrying with {}", py_repr(last_handle), py_repr(next));
      r = post(next, true);
    }
    const std::string body_l = lower(r.body);
    // The fallback payloads carry the same image, so further attempts would fail alike and the
    // call ends here.
    if (r.status == 422 && body_l.find("image") != std::string::npos &&
        (body_l.find("failed to download") != std::string::npos ||
         body_l.find("file not found") != std::string::npos)) {
      logger()->error(
          "Collection image for {} can no longer be reached ({}) - the collection cannot be created with it. Clear "
          "the stale pending records for this artwork.",
          py_repr(title), image_url);
      return std::nullopt;
    }
    if (ok_status(r.status)) {
      // A success without a readable id does not return; it falls through to the attempts below,
      // where a repeated handle is looked up before it is posted.
      if (auto id = created_id(r)) {
        logger()->info("Created collection {} ({} products): {}", *id, product_ids.size(), py_repr(title));
        return id;
      }
    }
    logger()->warn("Collection creation failed ({}): {}", r.status, r.body.substr(0, 300));

    std::optional<http::Response> first_failure;
    // Tries without the products, since one of them may be why the create was refused: first under
    // the last handle, then under a new suffixed one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string handle = attempt == 0 ? last_handle : suffixed();
      http::Response fr = post(handle, false);
      if (ok_status(fr.status)) {
        if (auto id = created_id(fr)) {
          logger()->info("Created collection {} (without collects): {}", *id, py_repr(title));
          const auto refused = add_products_to_collection(*id, product_ids);
          // With 5 products and 1 refused, 4 are reported as added; the collection is kept either
          // way.
          logger()->info("Added {} products to collection {}", product_ids.size() - refused.size(), *id);
          if (not_added) not_added->insert(refused.begin(), refused.end());
          return id;
        }
      }
      // Both passes set this if they do not return, so it is filled when the loop ends. The first
      // failure is the one reported.
      if (!first_failure) first_failure = fr;
    }
    logger()->error("Collection creation failed entirely: {}", first_failure->body.substr(0, 300));
    return std::nullopt;
  } catch (const CollectionHeld& e) {
    // This handler must stand before the one for std::exception, which would also catch it and log
    // a pending create as an error.
    logger()->warn("Collection for {} is not made now: {} - it is looked up again later", py_repr(title), e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->error("Collection creation failed: {}", e.what());
    return std::nullopt;
  }
}

bool add_product_to_collection(long long collection_id, long long product_id, std::string* refusal) {
  // A list that cannot be read counts as not holding the product, so the add is still tried rather
  // than skipped.
  if (collection_holds(collection_id, product_id).value_or(false)) {
    logger()->info("Product {} is in collection {} already", product_id, collection_id);
    return true;
  }
  // Sent once: a repeat after an answer that never came looks first whether it arrived.
  RetryPolicy policy;
  policy.lookup_before_repeat = [&]() -> std::optional<http::Response> {
    if (!collection_holds(collection_id, product_id).value_or(false)) return std::nullopt;
    http::Response r;
    r.status = 201;
    return r;
  };
  ordered_json body = {{"collect", {{"collection_id", collection_id}, {"product_id", product_id}}}};
  auto r = request_with_retry("POST", shopify_admin_base() + "collects.json", json_options(body), policy);
  if (ok_status(r.status)) {
    logger()->info("Added product {} to collection {}", product_id, collection_id);
    return true;
  }
  logger()->warn("Failed adding product {} to collection {}: HTTP {} {}", product_id, collection_id, r.status,
                 r.body.substr(0, 300));
  // Set only when Shopify answered with a refusal; a transport error leaves as an exception and
  // the caller words it.
  if (refusal) *refusal = refusal_text(r);
  return false;
}

CollectRefusals add_products_to_collection(long long collection_id, const std::vector<long long>& product_ids) {
  CollectRefusals not_added;
  for (long long pid : product_ids) {
    std::string why;
    try {
      // Success moves on to the next product, so the map ends up holding refused products only,
      // and an empty map means that all were added.
      if (add_product_to_collection(collection_id, pid, &why)) continue;
    } catch (const ShopifyTransportError& e) {
      // One unreachable call is recorded for its product and the rest are still tried. Exceptions
      // of other types end the loop and go up to the caller.
      logger()->warn("Failed adding product {} to collection {}: {}", pid, collection_id, e.what());
      why = std::string("Shopify could not be reached (") + e.what() + ")";
    }
    not_added[pid] = why;
  }
  return not_added;
}

}  // namespace tovrane::worker
