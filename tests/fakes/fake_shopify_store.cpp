/*
 * Answers a shop's Admin REST and GraphQL calls out of in-memory maps and lists, so a test can
 * seed the store, run a client against it and read back what changed. The constructor wires each
 * path to a handler; GraphQL goes through one dispatcher that picks the operation by searching the
 * query text. Handlers and test accessors share the same containers and take `mu_` around them.
 * Ids for products, metafields, collections and menus come from one counter, `next_id_`. An image
 * passes through three stages in order: its bytes are staged, a file record is made from the
 * staged address, and the second status check publishes the bytes under the CDN path.
 */
#include "fakes/fake_shopify_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace tovrane::testkit {

using json = nlohmann::json;

namespace {

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// a plain `char` may hold for bytes of UTF-8 text. Bytes are mapped one at a time, so matching
// ignores case for single-byte letters.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads the run of digits right after the first `marker` and stops at the first other character:
// with the marker `products/`, `products/1000/metafields.json` gives 1000. A missing marker or no
// digits gives 0, which is never an id drawn from `next_id_`, since that starts at 1000.
long long number_after(const std::string& text, const std::string& marker) {
  auto pos = text.find(marker);
  if (pos == std::string::npos) return 0;
  pos += marker.size();
  long long n = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) n = n * 10 + (text[pos++] - '0');
  return n;
}

long long gid_id(const json& gid) {
  if (!gid.is_string()) return 0;
  std::string s = gid.get<std::string>();
  auto slash = s.rfind('/');
  try {
    return std::stoll(s.substr(slash + 1));
  } catch (...) {
    return 0;
  }
}

// GraphQL results sit under a top-level `data` key; only the answer to an unknown operation skips
// this wrapper.
json gql(const json& data) { return json{{"data", data}}; }

// Cursor of the page starting at `page` (0-based).
std::string cursor_for(size_t page) { return "eyJkIjoi" + std::string("pg") + std::to_string(page) + "x"; }

}  // namespace

// The handlers capture `this`, so the object has to stay where it is for as long as requests can
// arrive. `prefix_` must be set before the routes below, which build their paths from it.
FakeShopifyStore::FakeShopifyStore(std::string token, std::string api_version)
    : FakeApi("x-shopify-access-token", std::move(token)), prefix_("/admin/api/" + api_version + "/") {
  route("POST", prefix_ + "graphql.json", [this](const Recorded& rec) { return graphql(rec); });

  // Staged uploads and the CDN carry no shop token.
  vendor().on("PUT", "/tmp/*", [this](const Recorded& rec) {
    std::lock_guard lock(mu_);
    // The key is the path that `stagedUploadsCreate` handed out, which is how `fileCreate` later
    // finds the bytes. A second upload to the same path replaces the first.
    staged_[rec.path] = rec.body;
    return Reply::status_only(200);
  });
  // GET and HEAD share this handler: HEAD gets the same status and type with an empty body. A path
  // answers 404 until the status check in `graphql` has put its bytes in `served_`.
  auto serve = [this](const Recorded& rec) {
    std::lock_guard lock(mu_);
    auto it = served_.find(rec.path);
    if (it == served_.end()) return Reply::status_only(404);
    return Reply::text(rec.method == "HEAD" ? "" : it->second, 200, "image/png");
  };
  vendor().on("GET", "/s/files/*", serve);
  vendor().on("HEAD", "/s/files/*", serve);

  route("GET", prefix_ + "themes.json", [this](const Recorded&) {
    std::lock_guard lock(mu_);
    return Reply::json({{"themes", themes_}});
  });
  // One handler serves the three methods and branches on `rec.method` itself.
  for (const char* method : {"GET", "PUT", "DELETE"})
    route(method, prefix_ + "themes/*", [this](const Recorded& rec) { return theme_assets(rec); });

  route("PUT", prefix_ + "products/*", [this](const Recorded& rec) {
    long long id = number_after(rec.path, prefix_ + "products/");
    json body = rec.json();
    // A bare `expect` leaves the request to run on, so the client still gets its normal answer;
    // where the result is tested with `if`, the request ends with an error reply, because the code
    // after it could not use the body.
    expect(rec.header("content-type") == "application/json", "product patch without JSON content type");
    if (!expect(body.is_object() && body.contains("product") && body["product"].is_object(), "product patch body"))
      return error(400, "bad body");
    const json& p = body["product"];
    // The published description has the body's id an integer (Shopify's own answers have it so).
    if (p.contains("id") && !expect(p["id"].is_number_integer(), "product patch id is not a number: " + p["id"].dump()))
      return error(400, "bad id");
    // An absent id counts as 0 here, so a patch without one fails this check too.
    expect(p.value("id", 0LL) == id, "product patch id differs from the path");
    std::lock_guard lock(mu_);
    auto it = products_.find(id);
    if (it == products_.end()) return error(404, "Not Found");
    // Only these four fields are taken over and other keys in the patch are ignored. A field left
    // out keeps its stored value, as a patch requires.
    for (const char* k : {"status", "product_type", "title", "body_html"})
      if (p.contains(k)) it->second[k] = p[k];
    return Reply::json({{"product", it->second}});
  });

  route("GET", prefix_ + "products.json", [this](const Recorded& rec) {
    std::size_t limit = rec.params.count("limit") ? std::stoul(rec.params.at("limit")) : 50;
    std::lock_guard lock(mu_);
    json list = json::array();
    // With paging on, the list must hold every product, because `page_of` cuts the slice itself
    // and needs the full length to know whether a next page exists. Without paging, collecting
    // stops at the caller's limit.
    std::size_t wanted = page_size_ ? products_.size() : limit;
    // The map is ordered by id and ids only grow, so walking it backwards lists the newest product
    // first.
    for (auto it = products_.rbegin(); it != products_.rend() && list.size() < wanted; ++it) {
      // `p` is a copy: the defaults filled in below appear in the answer but never reach the
      // stored product.
      json p = it->second;
      p.erase("metafields");
      if (!p.contains("body_html")) p["body_html"] = "";
      if (!p.contains("images")) p["images"] = json::array();
      // A product without a date of its own gets a fixed one when active and null otherwise, so
      // clients see drafts as unpublished.
      if (!p.contains("published_at"))
        p["published_at"] = p["status"] == "active" ? json("2026-12-01T10:00:00Z") : json();
      list.push_back(p);
    }
    if (page_size_) return page_of(rec, "products", list, std::min(limit, page_size_));
    return Reply::json({{"products", list}});
  });

  route("GET", prefix_ + "orders.json", [this](const Recorded& rec) {
    std::size_t limit = rec.params.count("limit") ? std::stoul(rec.params.at("limit")) : 50;
    expect(limit <= 250, "orders page limit over 250");
    std::lock_guard lock(mu_);
    int page = 1;
    // Cursors count pages from 0 while `fail_orders_page` counts from 1, hence the `+ 1`. The next
    // link on the first page carries `pg1`, which becomes page 2 here; a request without a cursor
    // is page 1.
    if (rec.params.count("page_info")) page = static_cast<int>(number_after(rec.params.at("page_info"), "pg")) + 1;
    // A configured failure is returned before any slicing, so the cursor checks in `page_of` do
    // not run for that request. It stays configured, and a retry of the same page gets it again.
    if (auto f = failed_order_pages_.find(page); f != failed_order_pages_.end()) return f->second;
    json all = json(orders_);
    // With a page size of 0 the orders are still cut at the caller's limit, and the answer links
    // to the next page when more remain.
    return page_of(rec, "orders", all, page_size_ ? std::min(limit, page_size_) : limit);
  });

  route("GET", prefix_ + "products/*", [this](const Recorded& rec) {
    long long id = number_after(rec.path, prefix_ + "products/");
    std::lock_guard lock(mu_);
    auto it = products_.find(id);
    if (it == products_.end()) return error(404, "Not Found");
    // Rebuilding the path from the parsed id makes this an exact match: `products/1000.json` is
    // the product itself, while `products/1000/metafields.json` falls through to the list below.
    if (rec.path == prefix_ + "products/" + std::to_string(id) + ".json") {
      // One product as the REST Admin API gives it: its tags as one comma-separated text.
      json p = it->second;
      p.erase("metafields");
      // The store keeps tags as an array, which the GraphQL branches rely on. Only this copy is
      // flattened: `["red", "wool"]` becomes `red, wool`.
      if (p.contains("tags") && p["tags"].is_array()) {
        std::string joined;
        for (const auto& t : p["tags"]) joined += (joined.empty() ? "" : ", ") + t.get<std::string>();
        p["tags"] = joined;
      }
      return Reply::json({{"product", p}});
    }
    if (rec.path.find("/metafields.json") == std::string::npos) return error(404, "Not Found");
    return Reply::json({{"metafields", it->second["metafields"]}});
  });

  route("POST", prefix_ + "products/*", [this](const Recorded& rec) {
    long long id = number_after(rec.path, prefix_ + "products/");
    json body = rec.json();
    if (!expect(body.is_object() && body.contains("metafield"), "metafield create body")) return error(400, "bad");
    json m = body["metafield"];
    for (const char* k : {"namespace", "key", "type", "value"})
      expect(m.contains(k) && m[k].is_string(), std::string("metafield create without ") + k);
    std::lock_guard lock(mu_);
    auto it = products_.find(id);
    if (it == products_.end()) return error(404, "Not Found");
    // Namespace and key together identify a metafield within one product. Creating the same pair
    // twice gives 422 and leaves the old value alone; changing it takes a PUT to
    // `metafields/<id>`, with the id that creation or the metafield list returned.
    for (const auto& existing : it->second["metafields"])
      if (existing["namespace"] == m["namespace"] && existing["key"] == m["key"])
        return Reply::json({{"errors", {{"key", {"must be unique within this namespace on this resource"}}}}}, 422);
    m["id"] = next_id_++;
    it->second["metafields"].push_back(m);
    return Reply::json({{"metafield", m}}, 201);
  });

  route("PUT", prefix_ + "metafields/*", [this](const Recorded& rec) {
    long long mid = number_after(rec.path, prefix_ + "metafields/");
    json body = rec.json();
    if (!expect(body.is_object() && body.contains("metafield"), "metafield update body")) return error(400, "bad");
    const json& m = body["metafield"];
    expect(m.value("id", 0LL) == mid && m.contains("value") && m.contains("type"), "metafield update fields");
    std::lock_guard lock(mu_);
    // The path names only the metafield, not its product, so all products are searched. This works
    // because created metafields draw their ids from the counter shared by the whole store.
    for (auto& [pid, p] : products_)
      for (auto& existing : p["metafields"])
        if (existing["id"] == mid) {
          // Value and type are replaced together, while namespace, key and id stay, so the
          // metafield keeps its identity.
          existing["value"] = m["value"];
          existing["type"] = m["type"];
          return Reply::json({{"metafield", existing}});
        }
    return error(404, "Not Found");
  });

  route("GET", prefix_ + "custom_collections.json", [this](const Recorded& rec) {
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& c : collections_) {
      // Each filter applies only when its parameter is present, and a collection must pass all the
      // ones given. With none of them, the whole list is returned.
      if (rec.params.count("handle") && c["handle"] != rec.params.at("handle")) continue;
      if (rec.params.count("title") && c["title"] != rec.params.at("title")) continue;
      if (rec.params.count("product_id")) {
        long long pid = std::stoll(rec.params.at("product_id"));
        const auto& members = c["collects"];
        // `collects` holds bare product ids, so the id is wrapped as JSON to compare number with
        // number.
        if (std::find(members.begin(), members.end(), json(pid)) == members.end()) continue;
      }
      list.push_back(c);
    }
    return Reply::json({{"custom_collections", list}});
  });

  route("POST", prefix_ + "custom_collections.json", [this](const Recorded& rec) { return create_collection(rec); });

  route("POST", prefix_ + "collects.json", [this](const Recorded& rec) {
    json body = rec.json();
    if (!expect(body.is_object() && body.contains("collect"), "collect body")) return error(400, "bad");
    long long cid = body["collect"].value("collection_id", 0LL), pid = body["collect"].value("product_id", 0LL);
    std::lock_guard lock(mu_);
    for (auto& c : collections_) {
      if (c["id"] != cid) continue;
      // `members` is a reference into the stored collection, so the `push_back` below changes the
      // store and the new member shows up in the `product_id` filter of the list route.
      auto& members = c["collects"];
      // A product can be in a collection once; adding it again gives 422, which a client repeating
      // its work has to handle.
      if (std::find(members.begin(), members.end(), json(pid)) != members.end())
        return Reply::json({{"errors", {{"product_id", {"already exists in this collection"}}}}}, 422);
      members.push_back(pid);
      // The collect gets an id for the answer, but only the product id is kept in the collection.
      return Reply::json({{"collect", {{"id", next_id_++}, {"collection_id", cid}, {"product_id", pid}}}}, 201);
    }
    return error(404, "Not Found");
  });

  route("GET", prefix_ + "smart_collections.json", [this](const Recorded& rec) {
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& c : smart_)
      if (!rec.params.count("handle") || c["handle"] == rec.params.at("handle")) list.push_back(c);
    return Reply::json({{"smart_collections", list}});
  });

  route("POST", prefix_ + "smart_collections.json", [this](const Recorded& rec) {
    json body = rec.json();
    if (!expect(body.is_object() && body.contains("smart_collection"), "smart collection body"))
      return error(400, "bad");
    json c = body["smart_collection"];
    // These checks do not stop the creation: the collection is stored and answered with 201 even
    // when one of them fails.
    expect(c.value("published", false) && c.value("sort_order", "") == "best-selling", "smart collection flags");
    expect(c.contains("rules") && c["rules"].is_array() && !c["rules"].empty(), "smart collection without rules");
    std::lock_guard lock(mu_);
    // As Shopify does, a handle another collection has already is made unique with a number.
    const std::string wanted = c.value("handle", "");
    auto taken = [&](const std::string& h) {
      return std::any_of(smart_.begin(), smart_.end(), [&](const json& s) { return s["handle"] == h; });
    };
    std::string handle = wanted;
    // Counts up until the handle is free: with `new` and `new-1` stored, a request for `new` gets
    // `new-2`. The client must therefore read the handle from the answer. Custom collections
    // differ: `create_collection` refuses a taken handle with 422.
    for (int n = 1; taken(handle); ++n) handle = wanted + "-" + std::to_string(n);
    c["handle"] = handle;
    c["id"] = next_id_++;
    smart_.push_back(c);
    return Reply::json({{"smart_collection", c}}, 201);
  });

  route("PUT", prefix_ + "smart_collections/*", [this](const Recorded& rec) {
    long long id = number_after(rec.path, prefix_ + "smart_collections/");
    json body = rec.json();
    if (!expect(body.is_object() && body.contains("smart_collection"), "smart collection update body"))
      return error(400, "bad");
    std::lock_guard lock(mu_);
    for (auto& s : smart_)
      if (s["id"] == id) {
        // Merges key by key at the top level: fields not sent are kept, but a nested value such as
        // `rules` is replaced as a whole, not merged.
        for (auto it = body["smart_collection"].begin(); it != body["smart_collection"].end(); ++it)
          s[it.key()] = it.value();
        return Reply::json({{"smart_collection", s}});
      }
    return error(404, "Not Found");
  });
}

long long FakeShopifyStore::add_product(const std::string& title, const std::vector<std::string>& tags) {
  std::lock_guard lock(mu_);
  long long id = next_id_++;
  // `metafields` starts as an empty array rather than absent, since the handlers loop over it and
  // append to it. `category` stays null until a `productUpdate` sets it.
  products_[id] = {{"id", id},
                   {"title", title},
                   {"tags", tags},
                   {"status", "active"},
                   {"product_type", ""},
                   {"category", nullptr},
                   {"metafields", json::array()}};
  return id;
}

void FakeShopifyStore::set_product_field(long long id, const std::string& key, const json& value) {
  std::lock_guard lock(mu_);
  auto it = products_.find(id);
  // An id that is not stored is ignored, so no half-filled product can come into being through
  // this call.
  if (it != products_.end()) it->second[key] = value;
}

// Returns a snapshot, or null for an unknown id; changing the result does not touch the store.
json FakeShopifyStore::product(long long id) const {
  std::lock_guard lock(mu_);
  auto it = products_.find(id);
  return it == products_.end() ? json() : it->second;
}

std::string FakeShopifyStore::metafield(long long product_id, const std::string& ns, const std::string& key) const {
  // `product()` takes the lock and returns a copy, so the search below runs without holding the
  // lock.
  json p = product(product_id);
  if (!p.is_object()) return "";
  for (const auto& m : p["metafields"])
    if (m["namespace"] == ns && m["key"] == key) return m["value"].get<std::string>();
  return "";
}

long long FakeShopifyStore::add_custom_collection(const std::string& title, const std::string& handle,
                                                  const std::vector<long long>& members) {
  std::lock_guard lock(mu_);
  long long id = next_id_++;
  // Members are stored as bare product ids, the same shape `create_collection` builds, so seeded
  // and created collections behave alike in the filters.
  collections_.push_back({{"id", id}, {"title", title}, {"handle", handle}, {"collects", members}});
  return id;
}

std::vector<json> FakeShopifyStore::custom_collections() const {
  std::lock_guard lock(mu_);
  return collections_;
}

long long FakeShopifyStore::add_smart_collection(const std::string& title, const std::string& handle,
                                                 const json& rules) {
  std::lock_guard lock(mu_);
  long long id = next_id_++;
  // The handle is stored exactly as given; the numbering of taken handles happens only in the POST
  // route.
  smart_.push_back({{"id", id}, {"title", title}, {"handle", handle}, {"rules", rules}, {"disjunctive", false}});
  return id;
}

std::vector<json> FakeShopifyStore::smart_collections() const {
  std::lock_guard lock(mu_);
  return smart_;
}

void FakeShopifyStore::set_menu(const std::string& handle, const std::string& title, const json& items) {
  std::lock_guard lock(mu_);
  // Setting a menu again under the same handle replaces it and gives it a new id, so an id read
  // earlier no longer finds it in `menuUpdate`.
  menus_[handle] = {{"id", "gid://shopify/Menu/" + std::to_string(next_id_++)},
                    {"title", title},
                    {"handle", handle},
                    {"items", items}};
}

json FakeShopifyStore::menu(const std::string& handle) const {
  std::lock_guard lock(mu_);
  auto it = menus_.find(handle);
  return it == menus_.end() ? json() : it->second;
}

void FakeShopifyStore::set_taxonomy(const std::vector<std::pair<std::string, std::string>>& id_and_full_name) {
  std::lock_guard lock(mu_);
  // The order given here is the paging order, because taxonomy cursors are positions in this list.
  taxonomy_ = id_and_full_name;
}

void FakeShopifyStore::set_themes(const json& themes) {
  std::lock_guard lock(mu_);
  themes_ = themes;
}

void FakeShopifyStore::set_asset(long long theme_id, const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  // Assets are kept apart from the theme list. `theme_assets` answers 404 for a theme missing from
  // `set_themes`, even when it has assets here.
  assets_[theme_id][key] = value;
}

std::optional<std::string> FakeShopifyStore::asset(long long theme_id, const std::string& key) const {
  std::lock_guard lock(mu_);
  // Looks up with `find` at both levels, so asking for an asset creates no entry and an asset with
  // empty text stays distinct from an absent one.
  auto t = assets_.find(theme_id);
  if (t == assets_.end()) return std::nullopt;
  auto a = t->second.find(key);
  if (a == t->second.end()) return std::nullopt;
  return a->second;
}

std::vector<std::string> FakeShopifyStore::asset_keys(long long theme_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  if (auto t = assets_.find(theme_id); t != assets_.end())
    for (const auto& [k, v] : t->second) keys.push_back(k);
  return keys;
}

size_t FakeShopifyStore::asset_calls() const {
  std::lock_guard lock(mu_);
  return asset_calls_;
}

Reply FakeShopifyStore::theme_assets(const Recorded& rec) {
  // themes/<id>/assets.json
  const std::string rest = rec.path.substr(prefix_.size());
  long long id = number_after(rest, "themes/");
  // The exact comparison lets through only `themes/<id>/assets.json`; any other path under
  // `themes/` gives 404 and is not counted.
  if (rest != "themes/" + std::to_string(id) + "/assets.json") return error(404, "Not Found");
  std::lock_guard lock(mu_);
  // Counted before the theme and key are looked up, so requests that end in an error count as
  // asset calls too.
  ++asset_calls_;
  bool known = false;
  for (const auto& t : themes_)
    if (t.value("id", 0LL) == id) known = true;
  if (!known) return error(404, "Not Found");
  // The reference creates an empty set of assets for a known theme that has none yet, so it lists
  // as empty and can be written to.
  auto& assets = assets_[id];
  const std::string key = rec.params.count("asset[key]") ? rec.params.at("asset[key]") : "";
  // GET has two forms: without `asset[key]` it lists the keys without their texts, and with it one
  // asset comes back with its value.
  if (rec.method == "GET" && key.empty()) {
    json list = json::array();
    for (const auto& [k, v] : assets) list.push_back({{"key", k}, {"content_type", "text/plain"}});
    return Reply::json({{"assets", list}});
  }
  if (rec.method == "GET") {
    auto it = assets.find(key);
    if (it == assets.end()) return error(404, "Not Found");
    return Reply::json({{"asset", {{"key", key}, {"value", it->second}}}});
  }
  if (rec.method == "DELETE") {
    if (!assets.erase(key)) return error(404, "Not Found");
    return Reply::json({{"message", key + " was successfully deleted"}});
  }
  // PUT is the one routed method left at this point. Its key comes from the body, not from the
  // query as for GET and DELETE, and it must not be empty. An empty value is accepted, and an
  // existing asset is overwritten.
  json body = rec.json();
  expect(rec.header("content-type") == "application/json", "asset write without JSON content type");
  if (!expect(body.is_object() && body.contains("asset") && body["asset"].is_object() &&
                  body["asset"].value("key", "") != "" && body["asset"].contains("value") &&
                  body["asset"]["value"].is_string(),
              "asset write body"))
    return error(422, "bad asset");
  const std::string k = body["asset"]["key"];
  assets[k] = body["asset"]["value"].get<std::string>();
  return Reply::json({{"asset", {{"key", k}, {"theme_id", id}}}});
}

std::map<std::string, std::string> FakeShopifyStore::ready_files() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  // Builds each address from the same host and path as the READY answer, so a URL a client stored
  // can be used as a key here.
  for (const auto& [path, bytes] : served_) out[std::string("https://") + kCdnHost + path] = bytes;
  return out;
}

size_t FakeShopifyStore::graphql_count(const std::string& op) const {
  std::lock_guard lock(mu_);
  // `find` keeps a question about an operation that never came from adding a zero entry.
  auto it = ops_.find(op);
  return it == ops_.end() ? 0 : it->second;
}

// Turns the stored numeric id into a global id, which `gid_id` reverses when a client sends it
// back.
json FakeShopifyStore::product_node(const json& p) const {
  return {{"id", "gid://shopify/Product/" + std::to_string(p["id"].get<long long>())},
          {"title", p["title"]},
          {"tags", p["tags"]}};
}

// The operation is recognised by text in the query, and the first branch that matches answers. A
// new operation whose query contains an earlier branch's text would be caught there, so the order
// of the branches matters. Arguments are read from `variables` under fixed names such as `input`,
// `id`, `q` or `kw`; apart from the metafield aliases in `nodes`, values written inline in the
// query are not read.
Reply FakeShopifyStore::graphql(const Recorded& rec) {
  expect(rec.header("content-type") == "application/json", "GraphQL call without JSON content type");
  json body = rec.json();
  if (!expect(body.is_object() && body.contains("query") && body["query"].is_string(), "GraphQL body without query"))
    return error(400, "bad body");
  const std::string q = body["query"];
  const json vars = body.value("variables", json::object());
  // Held for the whole dispatch, so one operation is applied completely before another request
  // sees the store.
  std::lock_guard lock(mu_);

  if (q.find("stagedUploadsCreate(") != std::string::npos) {
    ++ops_["stagedUploadsCreate"];
    json input = vars.value("input", json::array());
    if (!expect(input.is_array() && input.size() == 1 && input[0].contains("filename"), "staged upload input"))
      return error(400, "bad input");
    // The counter keeps uploads of equal file names apart: two uploads of `a.png` get
    // `/tmp/1/a.png` and `/tmp/2/a.png`.
    const std::string path = "/tmp/" + std::to_string(++staged_count_) + "/" + input[0]["filename"].get<std::string>();
    const std::string url = std::string("https://") + kStagedHost + path;
    return Reply::json(gql({{"stagedUploadsCreate",
                             {{"stagedTargets", {{{"url", url}, {"resourceUrl", url}, {"parameters", json::array()}}}},
                              {"userErrors", json::array()}}}}));
  }
  if (q.find("fileCreate(") != std::string::npos) {
    ++ops_["fileCreate"];
    json files = vars.value("files", json::array());
    if (!expect(files.is_array() && files.size() == 1, "fileCreate files")) return error(400, "bad input");
    const std::string source = files[0].value("originalSource", "");
    const std::string prefix = std::string("https://") + kStagedHost;
    // Strips the scheme and host to get back the key used in `staged_`. A source on another host
    // gives an empty path, which then fails the check below.
    const std::string path = source.rfind(prefix, 0) == 0 ? source.substr(prefix.size()) : "";
    expect(staged_.count(path) == 1, "fileCreate of a source that was never staged: " + source);
    // Records are never removed from `files_`, so its size plus one is always an unused number.
    const std::string id = "gid://shopify/MediaImage/" + std::to_string(files_.size() + 1);
    // The last member is the count of status checks, starting at 0. Without a `filename` the last
    // part of the staged path is used, so `/tmp/1/a.png` is named `a.png`.
    files_[id] = {files[0].value("filename", path.substr(path.rfind('/') + 1)), path, 0};
    return Reply::json(gql({{"fileCreate",
                             {{"files", {{{"id", id}, {"fileStatus", "UPLOADED"}, {"image", nullptr}}}},
                              {"userErrors", json::array()}}}}));
  }
  if (q.find("node(id:") != std::string::npos && q.find("fileStatus") != std::string::npos) {
    ++ops_["file_status"];
    auto it = files_.find(vars.value("id", ""));
    if (it == files_.end()) return Reply::json(gql({{"node", nullptr}}));
    File& f = it->second;
    // The first check only reports PROCESSING, which forces a client to poll; the second and later
    // ones report READY with the address.
    if (++f.checks == 1)
      return Reply::json(gql({{"node", {{"id", it->first}, {"fileStatus", "PROCESSING"}, {"image", nullptr}}}}));
    const std::string path = "/s/files/1/0001/files/" + f.name;
    // This is the moment the bytes become downloadable. A client that never checks the status a
    // second time finds nothing at the CDN path.
    served_[path] = staged_[f.staged_path];
    return Reply::json(gql({{"node",
                             {{"id", it->first},
                              {"fileStatus", "READY"},
                              {"image", {{"url", std::string("https://") + kCdnHost + path}}}}}}));
  }
  if (q.find("nodes(ids:") != std::string::npos) {
    // Products by global id, with the metafields the document names by alias
    // ("<alias>: metafield(namespace: \"<ns>\", key: \"<key>\") { value }").
    ++ops_["nodes"];
    const json ids = vars.value("ids", json::array());
    if (!expect(ids.is_array() && ids.size() <= 250, "nodes ids (at most 250)")) return error(400, "bad ids");
    expect(q.find("... on Product") != std::string::npos, "nodes without a Product fragment");
    // Captures alias, namespace and key of each requested metafield: `mat: metafield(namespace:
    // "custom", key: "material")` gives `mat`, `custom`, `material`. Only quoted literals match,
    // so a query passing these as variables gets nodes without the fields. The pattern is static
    // so that it is compiled once.
    static const std::regex field(
        R"re((\w+)\s*:\s*metafield\(\s*namespace:\s*"([^"]+)"\s*,\s*key:\s*"([^"]+)"\s*\))re");
    std::vector<std::array<std::string, 3>> wanted;
    for (std::sregex_iterator it(q.begin(), q.end(), field), end; it != end; ++it)
      wanted.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
    json nodes = json::array();
    for (const auto& gid : ids) {
      auto it = products_.find(gid_id(gid));
      if (it == products_.end()) {
        // An unknown id still takes its place as null, so the answer lines up with `ids` position
        // by position.
        nodes.push_back(nullptr);
        continue;
      }
      json node = {{"id", gid}};
      for (const auto& [alias, ns, key] : wanted) {
        // Set to null first, so a metafield the product lacks appears as null rather than as a
        // missing field.
        node[alias] = nullptr;
        for (const auto& m : it->second["metafields"])
          if (m.value("namespace", "") == ns && m.value("key", "") == key) node[alias] = {{"value", m["value"]}};
      }
      nodes.push_back(node);
    }
    return Reply::json(gql({{"nodes", nodes}}));
  }
  if (q.find("tagsAdd(") != std::string::npos) {
    ++ops_["tagsAdd"];
    auto it = products_.find(gid_id(vars.value("id", json())));
    // Failures of the operation itself are reported in `userErrors` inside an ordinary reply, so a
    // client that looks only at the HTTP status misses them.
    if (it == products_.end())
      return Reply::json(
          gql({{"tagsAdd", {{"userErrors", {{{"field", {"id"}}, {"message", "Product does not exist"}}}}}}}));
    // Adds only tags not there yet, comparing them exactly: adding `a` and `b` to `["a"]` gives
    // `["a", "b"]`, so repeating the call changes nothing.
    for (const auto& t : vars.value("tags", json::array()))
      if (std::find(it->second["tags"].begin(), it->second["tags"].end(), t) == it->second["tags"].end())
        it->second["tags"].push_back(t);
    return Reply::json(gql({{"tagsAdd", {{"userErrors", json::array()}}}}));
  }
  if (q.find("productUpdate(") != std::string::npos) {
    ++ops_["productUpdate"];
    // 2025-01 on: productUpdate(product: ProductUpdateInput); the input argument is gone.
    expect(q.find("productUpdate(product:") != std::string::npos && !vars.contains("input"),
           "productUpdate without its product argument");
    json input = vars.value("product", json::object());
    // A missing id becomes null, which `gid_id` turns into 0, and so ends in the not-found answer
    // below.
    auto it = products_.find(gid_id(input.value("id", json())));
    expect(input.value("category", "").rfind("gid://shopify/TaxonomyCategory/", 0) == 0, "category is not a gid");
    if (it == products_.end())
      return Reply::json(gql({{"productUpdate", {{"userErrors", {{{"field", {"id"}}, {"message", "not found"}}}}}}}));
    // The category is the only field this operation stores; other fields of the input have no
    // effect on the product.
    it->second["category"] = input["category"];
    return Reply::json(gql({{"productUpdate", {{"userErrors", json::array()}}}}));
  }
  if (q.find("menuUpdate(") != std::string::npos) {
    ++ops_["menuUpdate"];
    // Errors set by the test win over everything else: the items are not checked and the menu
    // stays as it was, though the call has been counted.
    if (!menu_errors_.empty())
      return Reply::json(gql({{"menuUpdate", {{"menu", nullptr}, {"userErrors", menu_errors_}}}}));
    // A `std::function` because the lambda calls itself for nested items, which a lambda held in
    // an `auto` variable cannot do by its own name.
    std::function<void(const json&, int)> check = [&](const json& items, int depth) {
      for (const auto& item : items) {
        expect(item.contains("title") && item.contains("type"), "menu item without title or type");
        // The two answers differ only when exactly one of the fields is present; both or neither
        // makes them equal and fails the check.
        expect(item.contains("resourceId") != item.contains("url"),
               "menu item needs exactly one of resourceId and url");
        if (item.contains("items")) check(item["items"], depth + 1);
      }
    };
    check(vars.value("items", json::array()), 0);
    // The menu is found by its id, and its handle is kept. The items are replaced as a whole, so a
    // client must send the entries it wants to keep along with the new ones.
    for (auto& [handle, m] : menus_)
      if (m["id"] == vars.value("id", json())) {
        m["items"] = vars["items"];
        m["title"] = vars["title"];
        return Reply::json(gql({{"menuUpdate",
                                 {{"menu", {{"id", m["id"]}, {"title", m["title"]}, {"handle", handle}}},
                                  {"userErrors", json::array()}}}}));
      }
    return Reply::json(gql(
        {{"menuUpdate", {{"menu", nullptr}, {"userErrors", {{{"field", {"id"}}, {"message", "Menu not found"}}}}}}}));
  }
  if (q.find("menus(") != std::string::npos) {
    ++ops_["menus"];
    std::string handle = vars.value("q", "");
    // Drops the 7 characters of `handle:`, so `handle:main-menu` looks up `main-menu`. The match
    // is exact, which gives one edge or none.
    if (handle.rfind("handle:", 0) == 0) handle = handle.substr(7);
    json edges = json::array();
    if (auto it = menus_.find(handle); it != menus_.end()) edges.push_back({{"node", it->second}});
    return Reply::json(gql({{"menus", {{"edges", edges}}}}));
  }
  if (q.find("taxonomy") != std::string::npos) {
    json edges = json::array();
    if (q.find("search:") != std::string::npos) {
      ++ops_["taxonomy_search"];
      std::string kw = lower(vars.value("kw", ""));
      // A blind search is still counted but returns no edges, just like a keyword without a match,
      // so the client has to fall back on paging.
      if (!search_blind_)
        for (const auto& [id, name] : taxonomy_)
          if (lower(name).find(kw) != std::string::npos && edges.size() < 50)
            edges.push_back({{"node", {{"id", id}, {"fullName", name}}}});
      return Reply::json(gql({{"taxonomy", {{"categories", {{"edges", edges}}}}}}));
    }
    ++ops_["taxonomy_page"];
    // The cursor is the index of the next entry as decimal text. With 600 entries the pages start
    // at 0, 250 and 500, with end cursors `250`, `500` and `600`; on the last one 600 is not below
    // the size, so `hasNextPage` is false.
    size_t start =
        vars.contains("cursor") && vars["cursor"].is_string() ? std::stoul(vars["cursor"].get<std::string>()) : 0;
    size_t end = std::min(taxonomy_.size(), start + 250);
    for (size_t i = start; i < end; ++i)
      edges.push_back({{"node", {{"id", taxonomy_[i].first}, {"fullName", taxonomy_[i].second}}}});
    json info = {{"hasNextPage", end < taxonomy_.size()}, {"endCursor", std::to_string(end)}};
    return Reply::json(gql({{"taxonomy", {{"categories", {{"pageInfo", info}, {"edges", edges}}}}}}));
  }
  if (q.find("products(") != std::string::npos) {
    ++ops_["products"];
    std::string search = vars.value("q", "");
    // Undoes the search syntax in three steps: the `title:` prefix, then the surrounding quotes,
    // then the backslashes. So `title:"Big \"A\""` ends as `Big "A"`, the plain title to look for.
    if (search.rfind("title:", 0) == 0) search = search.substr(6);
    if (search.size() >= 2 && search.front() == '"' && search.back() == '"')
      search = search.substr(1, search.size() - 2);
    std::string text;
    for (size_t i = 0; i < search.size(); ++i) {
      // Skips the backslash and takes the next character as it stands, so an escaped backslash
      // gives one backslash. One at the very end has nothing to escape and is kept.
      if (search[i] == '\\' && i + 1 < search.size()) ++i;
      text.push_back(search[i]);
    }
    json edges = json::array();
    // Finds the text anywhere in the title, ignoring case, so longer titles containing it match as
    // well and an empty search returns every product. All matches come in a single page in
    // ascending id order.
    for (const auto& [id, p] : products_)
      if (lower(p["title"].get<std::string>()).find(lower(text)) != std::string::npos)
        edges.push_back({{"node", product_node(p)}});
    return Reply::json(
        gql({{"products", {{"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}, {"edges", edges}}}}));
  }
  // Uses the unlocked variant because `mu_` is already held here. The query is cut to 80
  // characters to keep the message readable.
  violation_unlocked("unknown GraphQL operation: " + q.substr(0, 80));
  return Reply::json({{"errors", {{{"message", "unknown operation"}}}}});
}

// Checks the payload first, then tries the refusals in a fixed order: taken handle, stale image,
// unwanted `collects`. A refused request stores nothing and uses up no id, so a client can send it
// again in a changed form.
Reply FakeShopifyStore::create_collection(const Recorded& rec) {
  json body = rec.json();
  if (!expect(body.is_object() && body.contains("custom_collection"), "collection body")) return error(400, "bad");
  json c = body["custom_collection"];
  expect(c.value("published", false) == true, "collection not published");
  expect(c.value("sort_order", "") == "best-selling", "collection sort order");
  expect(c.contains("title") && c.contains("handle") && c.contains("body_html"), "collection fields");
  for (const auto& m : c.value("metafields", json::array()))
    expect(m.contains("namespace") && m.contains("key") && m.contains("type") && m.contains("value"),
           "collection metafield fields");
  std::lock_guard lock(mu_);
  for (const auto& existing : collections_)
    if (existing["handle"] == c["handle"])
      return Reply::json({{"errors", {{"handle", {"has already been taken"}}}}}, 422);
  // The test for an empty `stale_image_` is needed because an image without `src` reads as an
  // empty string, which would otherwise equal the unset value and be refused.
  if (c.contains("image") && !stale_image_.empty() && c["image"].value("src", "") == stale_image_)
    return Reply::json({{"errors", {{"image", {"Image failed to download."}}}}}, 422);
  // Refused even when the list is empty, since only the presence of the key counts. The client
  // then has to create the collection without members and add them through `collects.json`.
  if (refuse_collects_ && c.contains("collects"))
    return Reply::json({{"errors", {{"collects", {"are not accepted here"}}}}}, 422);
  json members = json::array();
  // Turns the sent objects into bare ids and drops products the store does not have:
  // `[{"product_id": 1000}, {"product_id": 5}]` is kept as `[1000]` when only 1000 exists.
  for (const auto& m : c.value("collects", json::array())) {
    long long pid = m.value("product_id", 0LL);
    if (products_.count(pid)) members.push_back(pid);
  }
  c["id"] = next_id_++;
  c["collects"] = members;
  collections_.push_back(c);
  return Reply::json({{"custom_collection", c}}, 201);
}

void FakeShopifyStore::add_order(const json& order) {
  std::lock_guard lock(mu_);
  // Orders are listed in the order they were added, with no sorting by date, so a test has to add
  // the oldest first.
  orders_.push_back(order);
}

// Expects the caller to hold `mu_`, as both list routes do, and so reports problems through
// `violation_unlocked`. `all` must be the complete list, because the position of the slice and the
// next link are worked out from its length.
Reply FakeShopifyStore::page_of(const Recorded& rec, const std::string& list_name, const json& all, size_t size) {
  size_t page = 0;
  if (rec.params.count("page_info")) {
    page = static_cast<size_t>(number_after(rec.params.at("page_info"), "pg"));
    // Shopify refuses filters beside a cursor: they belong to the first request only.
    for (const char* k : {"status", "created_at_min", "fields"})
      if (rec.params.count(k)) violation_unlocked(std::string("page_info request with ") + k);
  }
  // A size of 0 would give empty slices, and the next-page test below would stay true for a
  // non-empty list, sending a client round without end.
  if (size == 0) size = 50;
  json slice = json::array();
  // With 5 records and size 2, page 1 covers indexes 2 and 3, and page 2 only index 4. A page past
  // the end gives an empty list.
  for (size_t i = page * size; i < all.size() && i < (page + 1) * size; ++i) slice.push_back(all[i]);
  Reply r = Reply::json({{list_name, slice}});
  // Links are absolute addresses on `kShop`, so following them reaches this fake only while that
  // host is redirected to it. They carry just the limit and the cursor, leaving the filters of the
  // first request out.
  std::string base = "https://" + std::string(kShop) + prefix_ + list_name + ".json?limit=" + std::to_string(size);
  std::vector<std::string> links;
  if (page > 0) links.push_back("<" + base + "&page_info=" + cursor_for(page - 1) + ">; rel=\"previous\"");
  // For 5 records of size 2, page 1 has a next page as 4 is below 5, while page 2 has none as 6 is
  // not. The missing next link is what tells a client to stop.
  if ((page + 1) * size < all.size())
    links.push_back("<" + base + "&page_info=" + cursor_for(page + 1) + ">; rel=\"next\"");
  if (!links.empty()) {
    std::string link;
    // Both links share one header, separated by a comma, so a client must pick the one marked
    // `next` and not just the first. A middle page lists `previous` first.
    for (const auto& l : links) link += (link.empty() ? "" : ", ") + l;
    r.headers["Link"] = link;
  }
  return r;
}

}  // namespace tovrane::testkit
