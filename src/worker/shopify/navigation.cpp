/*
 * Turns the enabled product templates into the shop's navigation menu over Shopify's REST and
 * GraphQL APIs. rebuild_shopify_nav runs the steps in a fixed order: managed_templates gives each
 * template a label, product type and kind; each label's handle is matched to a smart collection,
 * found or created; and one menuUpdate then writes the parents, one per kind, with those
 * collections as children. Collections come first because the menu items need their ids. Menu
 * items that do not bear the title of a written parent are copied over, since the update sends the
 * whole item list. Failures are collected in the result's "errors", and the HTTP route supplies
 * the store, token and templates of the request.
 */
#include "worker/shopify/navigation.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "providers/template_stores.h"
#include "shared/log.h"
#include "shared/shopify_api.h"
#include "shared/shopify_graphql_documents.h"
#include "shared/text_util.h"
#include "shared/worker_settings.h"
#include "web/connection_tests.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "worker/announce/announce_text.h"
#include "worker/shopify/shopify_client.h"
#include "worker/shopify/shopify_creates.h"
#include "worker/shopify/shopify_metafields.h"
#include "worker/worker_log.h"

namespace tovrane::worker {

namespace http = shared::http;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

using shared::text::lower;

// A plain substring test that respects case, so callers pass text that is already lower-cased.
bool has_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Only the boolean true counts as enabled: a missing key, the number 1 or the text "true" leaves
// the entry out.
bool enabled_entry(const json& e) {
  return e.is_object() && e.contains("enabled") && e["enabled"].is_boolean() && e["enabled"].get<bool>();
}

// Answers a reference either into `settings`, which must outlive its use, or to the static empty
// array, so callers can loop without checking. The contains() test must come before operator[],
// which on a const object requires the key to exist.
const json& list_of(const json& settings, const char* key) {
  static const json empty = json::array();
  if (!settings.is_object() || !settings.contains(key) || !settings[key].is_array()) return empty;
  return settings[key];
}

// A smart collection found by handle: its id, rules and whether they are joined by "or".
struct SmartCollection {
  long long id = 0;
  json rules = json::array();
  bool disjunctive = false;
};

// Answers nothing both when the list is empty and when the status is not 200 or the first entry
// has no whole-number id. Exceptions from the request pass through, so the callers catch them.
std::optional<SmartCollection> smart_collection_by_handle(const std::string& handle) {
  http::Options o;
  o.headers = shopify_headers();
  o.params = {{"handle", handle}, {"limit", "1"}};
  auto r = request_with_retry("GET", shopify_admin_base() + "smart_collections.json", std::move(o));
  if (r.status != 200) return std::nullopt;
  json list = r.json().value("smart_collections", json::array());
  if (!list.is_array() || list.empty() || !list[0].is_object() || !list[0].contains("id") ||
      !list[0]["id"].is_number_integer())
    return std::nullopt;
  SmartCollection c;
  c.id = list[0]["id"].get<long long>();
  // Rules that are missing or not an array stay the empty array, which differs from any wanted
  // rule set and so leads to a rule update.
  if (list[0].contains("rules") && list[0]["rules"].is_array()) c.rules = list[0]["rules"];
  c.disjunctive = list[0].value("disjunctive", false);
  return c;
}

ordered_json type_rules(const std::vector<std::string>& product_types) {
  ordered_json rules = ordered_json::array();
  for (const auto& t : product_types) rules.push_back({{"column", "type"}, {"relation", "equals"}, {"condition", t}});
  return rules;
}

// Turns rules into a set so that two rule lists compare equal whatever their order or repeats. The
// \x1f separator keeps the three fields apart: without it, "ab" + "c" and "a" + "bc" would give
// the same key.
std::set<std::string> rule_keys(const json& rules) {
  std::set<std::string> out;
  if (rules.is_array())
    for (const auto& r : rules)
      if (r.is_object())
        out.insert(json_text(r.value("column", json())) + "\x1f" + json_text(r.value("relation", json())) + "\x1f" +
                   json_text(r.value("condition", json())));
  return out;
}

// Points a reused managed collection at the product types the sync writes, when its rules differ.
void update_rules_if_needed(const SmartCollection& existing, const std::string& title,
                            const std::vector<std::string>& product_types) {
  ordered_json wanted = type_rules(product_types);
  // With several types the rules must be joined by "or": a product has one type, so "type equals
  // Mug" and "type equals Poster" together would match nothing. A single type keeps the flag
  // false.
  bool disjunctive = product_types.size() > 1;
  // The wanted rules go through dump and parse because rule_keys takes the unordered json type.
  // The PUT is skipped only when both the rule set and the joining flag already match.
  if (rule_keys(json::parse(wanted.dump())) == rule_keys(existing.rules) && existing.disjunctive == disjunctive) return;
  ordered_json body = {{"smart_collection", {{"id", existing.id}, {"rules", wanted}, {"disjunctive", disjunctive}}}};
  http::Options o;
  o.headers = shopify_headers();
  o.body = body.dump();
  try {
    auto r = request_with_retry(
        "PUT", shopify_admin_base() + "smart_collections/" + std::to_string(existing.id) + ".json", std::move(o));
    if (r.status == 200)
      logger()->info("Updated smart collection {} ({}) to product types {}", existing.id, py_repr(title),
                     json(product_types).dump());
    else
      logger()->warn("Smart collection rule update failed ({}) for {}: {}", r.status, py_repr(title),
                     r.body.substr(0, 300));
  } catch (const std::exception& e) {
    // A failed update is logged and goes no further: the collection still exists, so its menu
    // entry is written all the same.
    logger()->warn("Smart collection rule update exception for {}: {}", py_repr(title), e.what());
  }
}

// A menu item as the update mutation takes it, copied from the menu's current items.
ordered_json copy_item(const json& item, bool with_children) {
  // Only the title, type, target and children are carried over.
  ordered_json out;
  out["title"] = json_text(item.value("title", json()));
  std::string type = worker::announce::to_lower(json_text(item.value("type", json())));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string resource = json_text(item.value("resourceId", json()));
  std::string url = json_text(item.value("url", json()));
  // An item without a usable type gets one from its target: with a resourceId it becomes
  // COLLECTION, without one HTTP. A known type such as PAGE is kept.
  if (type.empty() || type == "UNKNOWN") type = resource.empty() ? "HTTP" : "COLLECTION";
  out["type"] = type;
  // The resource id wins over the URL when an item has both; the URL is sent only for items
  // without a resource.
  if (!resource.empty())
    out["resourceId"] = resource;
  else if (!url.empty())
    out["url"] = url;
  if (with_children && item.contains("items") && item["items"].is_array() && !item["items"].empty()) {
    ordered_json children = ordered_json::array();
    for (const auto& child : item["items"])
      if (child.is_object()) children.push_back(copy_item(child, false));
    out["items"] = children;
  }
  return out;
}

const std::string kMenuQuery(shared::shopify_gql::kMenuByHandle);
const std::string kMenuUpdate(shared::shopify_gql::kMenuUpdate);

}  // namespace

// The tests run on the lower-cased name while the result is built from the name as given, so its
// capitals stay. "Poster" gives "Posters", "Canvas" stays, "Tapestry" gives "Tapestries", "Tray"
// gives "Trays" because a vowel precedes the y, and "Box" gives "Boxes".
std::string _plural_label(const std::string& name) {
  if (name.empty()) return name;
  const std::string l = lower(name);
  auto ends = [&](const char* s) {
    std::string suf(s);
    return l.size() >= suf.size() && l.compare(l.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (ends("s")) return name;
  if (ends("y") && l.size() >= 2) {
    char before = l[l.size() - 2];
    if (std::isalpha(static_cast<unsigned char>(before)) && std::string("aeiou").find(before) == std::string::npos)
      return name.substr(0, name.size() - 1) + "ies";
  }
  if (ends("x") || ends("ch") || ends("sh")) return name + "es";
  return name + "s";
}

std::string parent_label_for_kind(const std::string& kind) {
  static const std::map<std::string, std::string> labels = {
      {"wall-art", "Wall Art"},         {"phone-case", "Phone Cases"},  {"apparel", "Apparel"},
      {"home-living", "Home & Living"}, {"accessories", "Accessories"}, {"drinkware", "Drinkware"},
      {"stationery", "Stationery"}};
  if (auto it = labels.find(kind); it != labels.end()) return it->second;
  // A kind outside the table is made into words: each "-" becomes a space and the letter after it
  // a capital, so "pet-supplies" gives "Pet Supplies".
  std::string out;
  bool start = true;
  for (char c : kind) {
    if (c == '-') c = ' ';
    if (c == ' ') {
      start = true;
      out.push_back(c);
      continue;
    }
    out.push_back(static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                          : std::tolower(static_cast<unsigned char>(c))));
    start = false;
  }
  return out;
}

// The first group with a matching word wins, and words match inside longer ones, so the order of
// the tests decides. "Steel Bottle" is drinkware because "bottle" is tested before the apparel
// word "tee", which "steel" also contains. A name that matches no group falls under accessories.
std::string kind_for_provider_template(const std::string& name) {
  const std::string n = lower(name);
  if (has_any(n, {"case", "iphone", "samsung", "pixel"})) return "phone-case";
  if (has_any(n, {"poster", "canvas", "print", "frame", "mural", "puzzle"})) return "wall-art";
  if (has_any(n, {"mug", "bottle", "cup", "tumbler"})) return "drinkware";
  if (has_any(n, {"tote", "bag", "pouch"})) return "accessories";
  if (has_any(n, {"blanket", "pillow", "mat", "curtain", "towel"})) return "home-living";
  if (has_any(n, {"shirt", "hoodie", "tee", "tank", "sock"})) return "apparel";
  return "accessories";
}

// This handle is the identity of a collection: look-ups, the journal key and the grouping of
// templates all use it, so a change to the rule would make existing collections unfindable. "Home
// & Living" gives "home-living": the space adds a "-", and the "&" and second space add none
// because one is already there. A label without a-z or 0-9 gives "collection".
std::string nav_collection_handle(const std::string& label) {
  std::string out;
  for (unsigned char c : lower(label)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(c));
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "collection" : out;
}

// The order of the result matters: rebuild_shopify_nav lays out the parents and their children in
// it, with "templates" first, then the Printful and then the Printify ones.
std::vector<ManagedTemplate> managed_templates(const json& settings) {
  std::vector<ManagedTemplate> out;
  for (const auto& e : list_of(settings, "templates")) {
    if (!enabled_entry(e)) continue;
    std::string name = json_text(e.value("name", json()));
    std::string shown = json_text(e.value("shopify_title", json()));
    // The label comes from the Shopify title when there is one, while the product type is still
    // looked up by the template's own name.
    if (shown.empty()) shown = name;
    std::string kind = lower(json_text(e.value("type", json())));
    if (kind.empty()) kind = "wall-art";
    // The sync writes the type it chooses for the template's name; the menu filters by that.
    std::string type = product_type_for_template(name);
    if (type.empty()) type = shown;
    out.push_back({_plural_label(shown), type, kind});
  }
  for (const char* key : {"printful_templates", "printify_templates"}) {
    for (const auto& e : list_of(settings, key)) {
      if (!enabled_entry(e)) continue;
      std::string name = json_text(e.value("name", json()));
      if (name.empty()) continue;
      // These entries have no kind of their own that is read here, so it is worked out from words
      // in the name.
      out.push_back({_plural_label(name), product_type_for_template(name), kind_for_provider_template(name)});
    }
  }
  return out;
}

// Answers nothing when the search finds no menu and also when the request fails; the second case
// is logged here, and the caller reports both in the same way.
std::optional<json> _get_menu_by_handle(const std::string& handle) {
  try {
    json data = shopify_graphql(kMenuQuery, {{"q", "handle:" + handle}});
    json edges = data.value("menus", json::object()).value("edges", json::array());
    if (!edges.is_array() || edges.empty() || !edges[0].is_object() || !edges[0].contains("node")) return std::nullopt;
    const json& node = edges[0]["node"];
    if (!node.is_object()) return std::nullopt;
    return json{{"id", node.value("id", json())},
                {"title", node.value("title", json())},
                {"handle", node.value("handle", json())},
                {"items", node.value("items", json::array())}};
  } catch (const std::exception& e) {
    logger()->warn("Failed to fetch menu {}: {}", py_repr(handle), e.what());
    return std::nullopt;
  }
}

std::optional<long long> _find_or_create_smart_collection(const std::string& title, const std::string& handle,
                                                          const std::vector<std::string>& product_types,
                                                          const std::string& image_url) {
  // Used for the log lines only: a single type is shown bare, several as a JSON array.
  const std::string shown_type = product_types.size() == 1 ? product_types[0] : json(product_types).dump();
  // In a dry run or without Shopify settings no request is sent, and the empty answer makes the
  // caller list the collection as an error.
  if (shopify_settings().dry_run || !shopify_configured()) {
    logger()->info("[DRY_RUN] Would ensure smart collection {} (handle={}, product_type={})", py_repr(title),
                   py_repr(handle), py_repr(shown_type));
    return std::nullopt;
  }
  try {
    if (auto found = smart_collection_by_handle(handle)) {
      // The collection is there, so a create still journalled for this handle has nothing left to
      // settle.
      forget_journalled("smart_collection", handle);
      return found->id;
    }
  } catch (const std::exception& e) {
    // A failed look-up does not end the attempt; the create below is given a look-up of its own.
    logger()->debug("Smart collection look-up failed for {}: {}", py_repr(handle), e.what());
  }
  ordered_json c = {{"title", title},
                    {"handle", handle},
                    {"published", true},
                    {"sort_order", "best-selling"},
                    {"rules", type_rules(product_types)},
                    {"disjunctive", product_types.size() > 1}};
  if (!image_url.empty()) c["image"] = {{"src", image_url}, {"alt", title}};
  http::Options o;
  o.headers = shopify_headers();
  o.body = ordered_json{{"smart_collection", c}}.dump();
  // A create whose reply was lost is found by its handle instead of being sent twice.
  auto lookup = [&]() -> std::optional<http::Response> {
    if (auto found = smart_collection_by_handle(handle)) {
      // The collection that was found is dressed up as the reply to a successful create, so the
      // code that reads the id below serves both cases.
      http::Response r;
      r.status = 201;
      r.body = json{{"smart_collection", {{"id", found->id}}}}.dump();
      return r;
    }
    return std::nullopt;
  };
  const std::string what = "the collection '" + title + "'";
  RetryPolicy policy;
  policy.lookup_before_repeat = lookup;
  policy.what = what;
  try {
    // Journalled before it is sent (shopify_creates.h): a stop, or an answer that settles nothing,
    // never leads to a second collection of this handle.
    auto done = create_journalled("smart_collection", handle, title, what, lookup, [&] {
      // `o` is copied, not moved, so this callable can be run more than once with its headers and
      // body whole.
      return request_with_retry("POST", shopify_admin_base() + "smart_collections.json", o, policy);
    });
    if (done.held) {
      logger()->warn("Smart collection {} is not made now: whether an earlier request made it is not known yet",
                     py_repr(title));
      return std::nullopt;
    }
    // The reply may be dereferenced only here, after the held case has returned.
    const auto& r = *done.reply;
    if (r.status == 200 || r.status == 201) {
      json id = r.json().value("smart_collection", json::object()).value("id", json());
      // A success status without a whole-number id falls through to the warning and counts as a
      // failure.
      if (id.is_number_integer()) {
        logger()->info("Created smart collection {} ({}, product_type={})", id.get<long long>(), py_repr(title),
                       py_repr(shown_type));
        return id.get<long long>();
      }
    }
    logger()->warn("Smart collection create failed ({}) for {}: {}", r.status, py_repr(title), r.body.substr(0, 300));
  } catch (const std::exception& e) {
    logger()->warn("Smart collection create exception for {}: {}", py_repr(title), e.what());
  }
  return std::nullopt;
}

// Reports through its result and turns standard exceptions into entries of "errors". "ok" becomes
// true only after menuUpdate answered without user errors. It can be true while "errors" is not
// empty, because a collection that failed is skipped and the rest of the menu is still written.
ordered_json rebuild_shopify_nav(const json& settings) {
  ordered_json result = {{"ok", false},
                         {"created_collections", 0},
                         {"reused_collections", 0},
                         {"parents", ordered_json::array()},
                         {"unmanaged_preserved", ordered_json::array()},
                         {"errors", ordered_json::array()}};
  try {
    std::vector<ManagedTemplate> templates = managed_templates(settings);
    // Returning before the first request leaves the shop's menu untouched when no template is
    // enabled.
    if (templates.empty()) {
      result["errors"].push_back("No enabled templates found. Enable at least one template in the Templates tab.");
      return result;
    }

    // Groups by kind, in the order kinds first appear.
    std::vector<std::pair<std::string, std::vector<const ManagedTemplate*>>> groups;
    for (const auto& t : templates) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == t.kind; });
      if (it == groups.end()) {
        groups.push_back({t.kind, {}});
        // The iterator is taken again because push_back may have moved the groups.
        it = groups.end() - 1;
      }
      // The groups hold pointers into `templates`, so that vector must not grow or be reordered
      // from here on.
      it->second.push_back(&t);
    }
    // Templates that share a label share one collection, which gathers every type among them.
    std::map<std::string, std::vector<std::string>> types_by_handle;
    for (const auto& t : templates) {
      // Keyed by handle, not by label, so that "T-Shirts" and "T Shirts", both "t-shirts", join
      // their types. All templates are gathered before the first collection is touched, so each
      // create or rule update carries the full list of types.
      auto& types = types_by_handle[nav_collection_handle(t.label)];
      if (std::find(types.begin(), types.end(), t.product_type) == types.end()) types.push_back(t.product_type);
    }

    std::set<std::string> rules_checked;
    std::vector<std::pair<std::string, ordered_json>> parents;  // label, children
    for (const auto& [kind, members] : groups) {
      ordered_json children = ordered_json::array();
      for (const ManagedTemplate* t : members) {
        const std::string handle = nav_collection_handle(t->label);
        const auto& types = types_by_handle[handle];
        // Looked up before the collection is ensured: afterwards it would exist either way, and
        // the counts could not tell reused from created. This look-up also supplies the current
        // rules for the comparison below.
        std::optional<SmartCollection> existing;
        try {
          existing = smart_collection_by_handle(handle);
        } catch (const std::exception&) {
          existing.reset();
        }
        auto id = _find_or_create_smart_collection(t->label, handle, types);
        if (!id) {
          result["errors"].push_back("Failed to ensure collection '" + t->label + "'");
          continue;
        }
        if (existing) {
          result["reused_collections"] = result["reused_collections"].get<int>() + 1;
          // The insert makes this happen once per handle, however many templates share it. The id
          // comparison makes sure the rules compared belong to the collection that goes into the
          // menu.
          if (rules_checked.insert(handle).second && existing->id == *id)
            update_rules_if_needed(*existing, t->label, types);
        } else {
          result["created_collections"] = result["created_collections"].get<int>() + 1;
          // A collection made just now already has the full rules, so a later template with the
          // same handle need not check them.
          rules_checked.insert(handle);
        }
        children.push_back({{"title", t->label},
                            {"type", "COLLECTION"},
                            {"resourceId", "gid://shopify/Collection/" + std::to_string(*id)}});
      }
      parents.push_back({parent_label_for_kind(kind), children});
    }

    const std::string menu_handle = load_time_settings().shopify_nav_menu_handle;
    auto menu = _get_menu_by_handle(menu_handle);
    if (!menu) {
      result["errors"].push_back("Nav menu '" + menu_handle +
                                 "' not found. Create one with this handle in Shopify Admin \u2192 Online Store \u2192 "
                                 "Navigation, or set SHOPIFY_NAV_MENU_HANDLE.");
      return result;
    }

    ordered_json items = ordered_json::array();
    std::set<std::string> written;
    for (const auto& [label, children] : parents) {
      // A kind without a single usable collection writes no parent. Its label also stays out of
      // `written`, so an item of that title already in the menu is copied below rather than lost.
      if (children.empty()) continue;
      // The parent is a link to the home page whose purpose here is to hold the collections
      // beneath it.
      items.push_back({{"title", label}, {"type", "HTTP"}, {"url", "/"}, {"items", children}});
      result["parents"].push_back(label);
      written.insert(label);
    }
    const json& current = (*menu)["items"];
    if (current.is_array()) {
      for (const auto& item : current) {
        if (!item.is_object()) continue;
        std::string title = json_text(item.value("title", json()));
        // An item whose title exactly equals a written parent is the one being replaced; copying
        // it too would show that parent twice. The others follow the managed parents in their
        // present order.
        if (written.count(title)) continue;
        items.push_back(copy_item(item, true));
        result["unmanaged_preserved"].push_back(title);
      }
    }

    std::string title = json_text(menu->value("title", json()));
    std::string handle = json_text(menu->value("handle", json()));
    // The handle is settled first because the title falls back on it.
    if (handle.empty()) handle = menu_handle;
    if (title.empty()) title = handle;
    try {
      // The conversion to plain json may reorder the keys within an item, but arrays keep their
      // order, so the menu's layout is unchanged.
      json vars = {{"id", (*menu)["id"]}, {"title", title}, {"handle", handle}, {"items", json::parse(items.dump())}};
      json data = shopify_graphql(kMenuUpdate, vars);
      // GraphQL reports a refused change inside an ordinary reply, so the absence of an exception
      // does not yet mean the menu was written.
      json errors = data.value("menuUpdate", json::object()).value("userErrors", json::array());
      if (errors.is_array() && !errors.empty()) {
        for (const auto& e : errors) result["errors"].push_back(e.dump());
        return result;
      }
      result["ok"] = true;
      logger()->info("Rebuilt nav menu {}: {} managed parents, {} unmanaged preserved", py_repr(handle),
                     result["parents"].size(), result["unmanaged_preserved"].size());
    } catch (const std::exception& e) {
      result["errors"].push_back(std::string("menuUpdate failed: ") + e.what());
    }
  } catch (const std::exception& e) {
    result["errors"].push_back(std::string("nav rebuild failed: ") + e.what());
  }
  return result;
}

// Missing credentials answer 400 and exceptions here 500. A rebuild that ran but failed still
// answers 200, so the caller must look at "ok" and "errors".
void register_shopify_nav_routes(web::Router& router) {
  router.post("/api/shopify/rebuild-nav", web::csrf_protect([](web::Request& req, web::Response& res) {
                try {
                  json cfg = req.config();
                  std::string store = trim(json_text(cfg.value("SHOPIFY_STORE", json())));
                  std::string token = trim(json_text(cfg.value("SHOPIFY_ACCESS_TOKEN", json())));
                  if (store.empty() || token.empty()) {
                    res.error("Shopify credentials missing - finish the Storefront step first.", 400);
                    return;
                  }
                  // The request's own store and token, for this request only.
                  ShopifySettings s = shopify_settings();
                  // Starting from a copy of the current settings keeps the fields not replaced
                  // here, such as dry_run.
                  s.store = store;
                  s.access_token = token;
                  s.api_version = trim(json_text(cfg.value("SHOPIFY_API_VERSION", json())));
                  if (s.api_version.empty()) s.api_version = shared::kDefaultShopifyApiVersion;
                  // Must be a named local that lives until the rebuild returns, since the Shopify
                  // calls made in between depend on it; an unnamed temporary would be destroyed at
                  // the end of this statement.
                  ScopedShopifySettings scoped(s);

                  json settings = cfg;
                  // The three keys are the ones managed_templates reads; they replace any values
                  // of the same name in the request's configuration.
                  settings["templates"] = providers::_read_templates(req.scope());
                  settings["printful_templates"] = providers::_read_printful_templates(req.scope());
                  settings["printify_templates"] = providers::_read_printify_templates(req.scope());
                  res.json_ordered(rebuild_shopify_nav(settings), 200);
                } catch (const std::exception& e) {
                  logger()->error("rebuild-nav failed: {}", e.what());
                  res.error(web::clean_error(e.what()), 500);
                }
              }));
}

}  // namespace tovrane::worker
