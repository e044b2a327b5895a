/*
 * Plays a print shop's API in memory: it registers files by address, takes sync products, finds
 * them by name and serves the catalogue the test has set. Handlers check the request with expect()
 * first and lock mu_ afterwards, around the shared lists and catalogue. A body without its basic
 * shape is answered 400 and not stored; lesser faults are recorded while the request still
 * succeeds. Tests read the outcome through files() and products(), which return copies.
 */
#include "fakes/fake_printful.h"

namespace tovrane::testkit {

using json = nlohmann::json;

FakePrintful::FakePrintful(std::string token, std::string store_id)
    : FakeApi("authorization", "Bearer " + token), store_id_(std::move(store_id)) {
  route("GET", "/stores", [this](const Recorded&) {
    // The store id is sent as a number, so the constructor's store_id must be numeric text: "777"
    // becomes 777, while text without leading digits makes stoll throw.
    return Reply::json(
        {{"code", 200}, {"result", {{{"id", std::stoll(store_id_)}, {"name", "Art"}, {"type", "shopify"}}}}});
  });

  route("POST", "/files", [this](const Recorded& rec) {
    expect(rec.header("x-pf-store-id") == store_id_, "file registration without the store header");
    auto body = rec.json();
    // Must end the request here, since value() below throws on anything but an object.
    if (!expect(body.is_object(), "file body is not an object")) return error(400, "bad body");
    expect(body.value("type", std::string()) == "default", "file type is not default");
    expect(!body.value("filename", std::string()).empty(), "file has no filename");
    expect(!body.value("url", std::string()).empty(), "file has no url");
    std::lock_guard lock(mu_);
    json file = body;
    // Set after the copy, so an "id" in the request is overwritten; the first file gets 5001.
    file["id"] = next_file_++;
    files_.push_back(file);
    return Reply::json(
        {{"code", 200},
         {"result", {{"id", file["id"]}, {"preview_url", "https://files.example/p/" + file["id"].dump()}}}});
  });

  route("POST", "/store/products", [this](const Recorded& rec) { return create(rec); });

  route("GET", "/store/products", [this](const Recorded& rec) {
    expect(rec.header("x-pf-store-id") == store_id_, "product search without the store header");
    // Without a search text the whole list is returned; otherwise any name containing it matches,
    // with case counting.
    auto it = rec.params.find("search");
    std::string search = it == rec.params.end() ? "" : it->second;
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& p : products_) {
      auto name = p["sync_product"].value("name", std::string());
      if (search.empty() || name.find(search) != std::string::npos)
        list.push_back({{"id", p["id"]}, {"external_id", p["external_id"]}, {"name", name}});
    }
    return Reply::json({{"code", 200}, {"result", list}});
  });

  route("GET", "/products", [this](const Recorded&) {
    std::lock_guard lock(mu_);
    return Reply::json({{"code", 200}, {"result", catalog_}});
  });
  route("GET", "/products/*", [this](const Recorded& rec) {
    // The details are keyed by id as text: "/products/71" looks up "71".
    auto id = rec.path.substr(std::string("/products/").size());
    std::lock_guard lock(mu_);
    // Checked first because indexing a missing key would add a null entry to details_.
    if (!details_.contains(id)) return error(404, "Not found");
    return Reply::json({{"code", 200}, {"result", details_[id]}});
  });
}

std::vector<json> FakePrintful::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

std::vector<json> FakePrintful::products() const {
  std::lock_guard lock(mu_);
  return products_;
}

// Replaces both parts at once; if the details are left out, each GET /products/<id> answers 404.
void FakePrintful::set_catalog(const json& products, const json& details_by_id) {
  std::lock_guard lock(mu_);
  catalog_ = products;
  details_ = details_by_id;
}

void FakePrintful::set_flat_create_reply(bool flat) {
  std::lock_guard lock(mu_);
  flat_reply_ = flat;
}

Reply FakePrintful::create(const Recorded& rec) {
  expect(rec.header("x-pf-store-id") == store_id_, "product create without the store header");
  auto body = rec.json();
  if (!expect(body.is_object() && body.contains("sync_product") && body.contains("sync_variants"),
              "create body lacks sync_product or sync_variants"))
    return error(400, "bad body");
  // Refers into body, which has to stay unchanged until the reply is built; the stored product is
  // a separate copy.
  const auto& sp = body["sync_product"];
  expect(sp.contains("name") && sp.contains("description") && sp.contains("tags"), "sync_product lacks a key");
  // Ten tags pass and eleven are recorded; missing tags count as none here, as the line above
  // reports them.
  expect(sp.value("tags", json::array()).size() <= 10, "more than 10 tags");
  for (const auto& v : body["sync_variants"]) {
    // The null default fails the type test, so a missing key is reported like one of the wrong
    // type.
    expect(v.value("variant_id", json()).is_number_integer(), "variant_id is not an integer");
    expect(v.value("retail_price", json()).is_string(), "retail_price is not a string");
    const auto files = v.value("files", json::array());
    // v1 names the placement of a sync variant file in "type"; "placement" is not a v1 field.
    expect(files.size() == 1 && files[0].contains("type") && !files[0].contains("placement") && files[0].contains("id"),
           "variant files malformed");
  }
  std::lock_guard lock(mu_);
  json product = body;
  product["id"] = next_product_++;
  // Dumping an integer gives bare digits, so product 9001 becomes "shop-9001".
  product["external_id"] = "shop-" + product["id"].dump();
  products_.push_back(product);
  json p = {{"id", product["id"]}, {"external_id", product["external_id"]}, {"name", sp.value("name", "")}};
  // The product is stored the same way in both cases; just the shape of the reply differs.
  if (flat_reply_) return Reply::json({{"code", 200}, {"result", p}});
  return Reply::json({{"code", 200}, {"result", {{"sync_product", p}, {"sync_variants", body["sync_variants"]}}}});
}

}  // namespace tovrane::testkit
