/*
 * Plays five print vendors, each a set of routes registered in its constructor along with the
 * credential header it expects. Tests fill products_ for the look-ups, and order handlers append
 * the request bodies to orders_, mostly through make_order, which numbers them from next_id_. The
 * shared helpers lock mu_ themselves, so handlers call them without holding it. Several handlers
 * only note a malformed request through expect and still answer, while others refuse it with an
 * error status.
 */
#include "fakes/fake_slot_printers.h"

#include "web/ops_text.h"

namespace tovrane::testkit {

using json = nlohmann::json;

namespace {

// For "/api/v1/order/status/A7" this is "A7". The empty check is needed because back() on an empty
// vector is undefined.
std::string last_part(const std::string& path) {
  auto parts = path_parts(path);
  return parts.empty() ? "" : parts.back();
}

}  // namespace

// ---- the shared state ----

void FakePrinter::add_product(const std::string& id, const json& product) {
  std::lock_guard lock(mu_);
  // Adding the same id again replaces the earlier entry.
  products_[id] = product;
}

// Returns a copy, so handlers and tests can loop over it without the lock while further orders
// arrive.
std::vector<json> FakePrinter::orders() const {
  std::lock_guard lock(mu_);
  return orders_;
}

Reply FakePrinter::product_or_404(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = products_.find(id);
  if (it == products_.end()) return error(404, "Not found");
  return Reply::json(it->second);
}

// Works on its own copy of the body. The new id overwrites a member of the same name sent by the
// client, and a null body turns into an object. The first id is "ord-1001"; the counter runs on
// across all id_key names.
json FakePrinter::make_order(json body, const std::string& id_key) {
  std::lock_guard lock(mu_);
  body[id_key] = "ord-" + std::to_string(next_id_++);
  orders_.push_back(body);
  return body;
}

// ---- Prodigi: /v4.0, X-API-Key ----

FakeProdigi::FakeProdigi(std::string api_key) : FakePrinter("x-api-key", std::move(api_key)) {
  // The list stays empty even after orders were made; a single order has to be fetched by its id.
  route("GET", "/v4.0/Orders", [this](const Recorded& rec) {
    expect(rec.params.count("pageSize") == 1, "order list without pageSize");
    return Reply::json({{"outcome", "Ok"}, {"orders", json::array()}, {"hasMore", false}});
  });
  // Takes everything after the prefix, so an id that contains a slash stays whole, which last_part
  // would cut.
  route("GET", "/v4.0/products/*",
        [this](const Recorded& rec) { return product_or_404(rec.path.substr(std::string("/v4.0/products/").size())); });
  route("POST", "/v4.0/quotes", [this](const Recorded& rec) {
    auto body = rec.json();
    // is_object() has to come first, since value() throws on anything that is not an object. The
    // quote is the same whether or not the check holds.
    expect(body.is_object() && body.contains("items") && body.value("currencyCode", "") == "USD", "quote body");
    return Reply::json({{"outcome", "Created"}, {"quotes", json::array({{{"shipmentMethod", "Budget"}}})}});
  });
  route("POST", "/v4.0/Orders", [this](const Recorded& rec) {
    auto body = rec.json();
    // Returning here also guarantees an object for the value() call below.
    if (!expect(body.is_object() && body.contains("recipient") && body.contains("items"), "order body"))
      return error(400, "bad order");
    // Prodigi reads the key from the order body; a header of that name means nothing to it.
    const std::string key = body.value("idempotencyKey", "");
    {
      // The scope ends before make_order, which takes mu_ itself.
      std::lock_guard lock(mu_);
      // A repeated key gets the first order back with status 200 instead of 201, and nothing is
      // added to orders_. Two posts with key "k1" both return ord-1001 and orders_made() stays 1.
      // Without a key, each post makes a new order.
      if (!key.empty() && by_idempotency_key_.count(key))
        return Reply::json({{"outcome", "Created"}, {"order", by_idempotency_key_[key]}}, 200);
    }
    auto order = make_order(body);
    if (!key.empty()) {
      std::lock_guard lock(mu_);
      by_idempotency_key_[key] = order;
    }
    return Reply::json({{"outcome", "Created"}, {"order", order}, {"id", order["id"]}}, 201);
  });
  route("GET", "/v4.0/Orders/*", [this](const Recorded& rec) {
    // Parts count from zero: in "/v4.0/Orders/ord-1001" the id is part 2.
    const std::string id = path_part(rec.path, 2);
    for (const auto& o : orders())
      if (o.value("id", "") == id) return Reply::json({{"outcome", "Ok"}, {"order", o}});
    return error(404, "Not found");
  });
  // Expects the form "/v4.0/Orders/ord-1001/actions/cancel". The id is echoed without a look-up
  // and the stored order is left unchanged, so a later GET does not show the cancellation.
  route("POST", "/v4.0/Orders/*", [this](const Recorded& rec) {
    expect(last_part(rec.path) == "cancel" && path_part(rec.path, 3) == "actions", "cancel path");
    return Reply::json({{"outcome", "Ok"}, {"order", {{"id", path_part(rec.path, 2)}, {"status", "Cancelled"}}}});
  });
}

size_t FakeProdigi::orders_made() const { return orders().size(); }

// ---- CustomCat: /api/v1, bare key ----

FakeCustomCat::FakeCustomCat(std::string api_key) : FakePrinter("authorization", std::move(api_key)) {
  route("GET", "/api/v1/catalog", [this](const Recorded&) {
    std::lock_guard lock(mu_);
    return Reply::json(catalog_reply_);
  });
  route("GET", "/api/v1/catalogCategories", [](const Recorded&) {
    return Reply::json({{"categories", json::array({{{"id", 1}, {"name", "Tees"}}})}});
  });
  route("GET", "/api/v1/catalog/*", [this](const Recorded& rec) { return product_or_404(last_part(rec.path)); });
  // The client picks the order id in the URL, so make_order and its counter are not used. The id
  // is written into the stored body because the status route searches by it.
  route("POST", "/api/v1/order/*", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("items"), "order body")) return error(400, "bad order");
    body["order_id"] = last_part(rec.path);
    {
      std::lock_guard lock(mu_);
      orders_.push_back(body);
    }
    return Reply::json({{"status", "received"}, {"order_id", last_part(rec.path)}});
  });
  route("GET", "/api/v1/order/status/*", [this](const Recorded& rec) {
    for (const auto& o : orders())
      if (o.value("order_id", "") == last_part(rec.path))
        return Reply::json({{"order_id", o["order_id"]}, {"status", "received"}});
    return error(404, "Order not found");
  });
  // Echoes the registration; nothing is stored and no webhook is sent from here.
  route("POST", "/api/v1/webhooks", [](const Recorded& rec) { return Reply::json({{"registered", rec.json()}}); });
}

void FakeCustomCat::set_catalog_reply(const json& reply) {
  std::lock_guard lock(mu_);
  catalog_reply_ = reply;
}

// ---- Printrove: /api/external, Bearer ----

FakePrintrove::FakePrintrove(std::string token) : FakePrinter("authorization", "Bearer " + token) {
  route("GET", "/api/external/products", [this](const Recorded& rec) {
    expect(rec.header("accept") == "application/json", "no Accept header");
    return Reply::json({{"data", json::array()}});
  });
  route("GET", "/api/external/products/*", [this](const Recorded& rec) {
    auto r = product_or_404(last_part(rec.path));
    // product_or_404 returns the bare product as text, so it is parsed and put into the status and
    // data envelope. A 404 passes through unwrapped.
    if (r.status == 200) r.body = json{{"status", "success"}, {"data", json::parse(r.body)}}.dump();
    return r;
  });
  route("GET", "/api/external/couriers", [](const Recorded&) {
    return Reply::json({{"data", json::array({{{"id", 7}, {"name", "Delhivery"}}})}});
  });
  route("POST", "/api/external/orders", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("products"), "order body")) return error(422, "bad order");
    auto order = make_order(body);
    return Reply::json({{"status", "success"}, {"data", order}}, 201);
  });
  // Without reference_number, or with an empty one, all orders are returned; otherwise only exact
  // matches, possibly none.
  route("GET", "/api/external/orders", [this](const Recorded& rec) {
    auto ref = rec.params.count("reference_number") ? rec.params.at("reference_number") : "";
    json list = json::array();
    for (const auto& o : orders())
      if (ref.empty() || o.value("reference_number", "") == ref) list.push_back(o);
    return Reply::json({{"data", list}});
  });
}

// ---- Scalable Press: Basic with an empty user name; catalogue without authentication ----

FakeScalablePress::FakeScalablePress(std::string api_key)
    : FakePrinter("authorization", "Basic " + web::ops::base64_encode(":" + api_key)) {
  route("POST", "/v2/design", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!body.is_object() || !body.contains("sides")) return error(400, "sides required");
    // Takes an id from next_id_ directly rather than through make_order, which would file the
    // design among the orders.
    std::lock_guard lock(mu_);
    const std::string id = "design-" + std::to_string(next_id_++);
    body["designId"] = id;
    designs_.push_back(body);
    // The design is already stored with its id at this point, so designs() shows it even when the
    // client is told none.
    if (omit_design_ids_) return Reply::json({{"status", "ok"}});
    return Reply::json({{"designId", id}});
  });
  // The design is not looked up: any designId is accepted and becomes the image name, so
  // design-1001 gives design-1001.png.
  route("POST", "/v3/mockup", [](const Recorded& rec) {
    auto body = rec.json();
    return Reply::json({{"url", "https://mockups.example/" + body.value("designId", std::string()) + ".png"}});
  });
  route("POST", "/v2/quote", [](const Recorded&) { return Reply::json({{"orderToken", "tok-1"}, {"total", 12.5}}); });
  // The body is not checked, nor is the token from the quote. Reships land in the same orders_
  // list, told apart by having reshipId instead of orderId.
  route("POST", "/v2/order", [this](const Recorded& rec) {
    auto order = make_order(rec.json(), "orderId");
    return Reply::json({{"orderId", order["orderId"]}});
  });
  route("POST", "/v2/reship", [this](const Recorded& rec) { return Reply::json(make_order(rec.json(), "reshipId")); });
  route("GET", "/v3/event", [](const Recorded&) { return Reply::json(json::array({{{"name", "order.placed"}}})); });
  // The catalogue is public.
  vendor().on("GET", "/v2/categories", Reply::json(json::array({{{"categoryId", "dtg"}}})));
  // Registered directly on vendor() instead of through route(), which keeps the catalogue outside
  // the key check.
  vendor().on("GET", "/v2/products/*", [this](const Recorded& rec) { return product_or_404(path_part(rec.path, 2)); });
}

std::vector<json> FakeScalablePress::designs() const {
  std::lock_guard lock(mu_);
  return designs_;
}

void FakeScalablePress::omit_design_ids(bool omit) {
  std::lock_guard lock(mu_);
  omit_design_ids_ = omit;
}

// ---- ShineOn: /v1, Bearer ----

FakeShineOn::FakeShineOn(std::string token) : FakePrinter("authorization", "Bearer " + token) {
  route("GET", "/v1/whoami", [](const Recorded&) { return Reply::json({{"id", 5}, {"name", "Artist"}}); });
  route("GET", "/v1/skus/*", [this](const Recorded& rec) { return product_or_404(last_part(rec.path)); });
  route("GET", "/v1/skus", [this](const Recorded& rec) {
    // A request without page means page 1; a value that does not start with a number makes stoi
    // throw. With pages 1 and 2 set, page 3 answers 404.
    int page = rec.params.count("page") ? std::stoi(rec.params.at("page")) : 1;
    std::lock_guard lock(mu_);
    auto it = sku_pages_.find(page);
    if (it == sku_pages_.end()) return error(404, "Not found");
    return Reply::json(it->second);
  });
  route("POST", "/v1/renders", [this](const Recorded& rec) {
    expect(rec.json().contains("sku_id"), "render without sku_id");
    // Reply and status are read under one lock, matching set_render_reply, so a request cannot see
    // the new body with the old status.
    std::lock_guard lock(mu_);
    return Reply::json(render_reply_, render_status_);
  });
  route("POST", "/v1/orders", [this](const Recorded& rec) {
    auto order = make_order(rec.json());
    return Reply::json({{"data", order}}, 201);
  });
}

void FakeShineOn::set_render_reply(const json& reply, int status) {
  std::lock_guard lock(mu_);
  render_reply_ = reply;
  render_status_ = status;
}

void FakeShineOn::set_sku_pages(const std::map<int, json>& pages) {
  std::lock_guard lock(mu_);
  // Replaces the whole set; pages from an earlier call are gone.
  sku_pages_ = pages;
}

}  // namespace tovrane::testkit
