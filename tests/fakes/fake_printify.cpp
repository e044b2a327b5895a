/*
 * Plays a print shop account in memory: images come in by address or as base64, products are
 * created, listed, published and deleted, and catalogue replies come from what the test has set.
 * Requests below a shop go through shop_route(), which passes creation on to create(). Uploads and
 * made products are kept in order of arrival and listed newest first; products added as existing
 * are kept apart, and can be listed but not published or deleted. The stored state is shared under
 * mu_, and expect() is called before that lock is taken, violation_unlocked() while it is held.
 */
#include "fakes/fake_printify.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>

#include "shared/clock.h"

namespace tovrane::testkit {

using json = nlohmann::json;

namespace {

// Returns false for text that is not padded base64; out then holds no usable bytes.
bool base64_decode(const std::string& in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  // Four characters decode to at most three bytes, so this leaves room for the full result before
  // padding is cut.
  out.assign(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" yields n = 3 with two pad characters, so
  // the result is cut to the single byte "M"; without this, decoded images would end in stray
  // zeros.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

// Now, as Printify writes an upload's time: "YYYY-MM-DD HH:MM:SS" in UTC (on the test's clock).
std::string utc_now_text() {
  const std::time_t now = static_cast<std::time_t>(shared::epoch_now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The text takes 19 characters and its terminator, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Shared by the upload reply and the upload list, so both describe an image alike. The source
// address and the bytes are left out; tests get those from uploads().
json upload_json(const FakePrintify::Upload& up) {
  return {{"id", up.id},
          {"file_name", up.file_name},
          {"preview_url", "https://images.example/" + up.id},
          {"upload_time", up.upload_time}};
}

}  // namespace

FakePrintify::FakePrintify(std::string token, std::string shop_id)
    : FakeApi("authorization", "Bearer " + token), shop_id_(std::move(shop_id)) {
  route("GET", "/v1/shops.json", [this](const Recorded&) {
    // The shop id is sent as a number, so the constructor's shop_id must be numeric text, as
    // "4242" is.
    return Reply::json(json::array({{{"id", std::stoll(shop_id_)}, {"title", "Art"}, {"sales_channel", "shopify"}}}));
  });

  route("POST", "/v1/uploads/images.json", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("file_name"), "upload lacks file_name"))
      return error(400, "bad body");
    const bool by_url = body.contains("url"), by_contents = body.contains("contents");
    // Comparing the two flags refuses both cases at once: neither key present, and both present.
    if (!expect(by_url != by_contents, "upload must carry exactly one of url and contents"))
      return error(400, "bad body");
    Upload up;
    up.file_name = body.value("file_name", "");
    if (by_url) {
      // This lock ends with the branch, so mu_ is free again when it is taken below to store the
      // upload.
      std::lock_guard lock(mu_);
      // Returns before anything is stored, so a refused address does not show up in uploads().
      if (refuse_url_) return error(400, "Image could not be downloaded");
      up.url = body.value("url", "");
    } else if (!expect(base64_decode(body.value("contents", ""), up.bytes), "contents is not standard base64")) {
      return error(400, "bad base64");
    }
    up.upload_time = utc_now_text();
    std::lock_guard lock(mu_);
    up.id = "img-" + std::to_string(next_upload_++);
    uploads_.push_back(up);
    return Reply::json(upload_json(up));
  });

  // The account's uploads, newest first, a page at a time.
  route("GET", "/v1/uploads.json", [this](const Recorded& rec) {
    // Used when the query names no limit or page; pages count from 1.
    size_t limit = 10, page = 1;
    if (auto it = rec.params.find("limit"); it != rec.params.end()) limit = std::stoul(it->second);
    if (auto it = rec.params.find("page"); it != rec.params.end()) page = std::stoul(it->second);
    expect(limit >= 1 && limit <= 100, "upload list limit out of range");
    std::lock_guard lock(mu_);
    json data = json::array();
    for (size_t i = (page - 1) * limit; i < uploads_.size() && i < page * limit; ++i) {
      // Counts back from the end to list the newest first. With 25 uploads, page 2 at limit 10
      // starts at i = 10, which is index 14, and ends at i = 19, index 5.
      const auto& up = uploads_[uploads_.size() - 1 - i];
      data.push_back(upload_json(up));
    }
    return Reply::json({{"current_page", page}, {"data", data}});
  });

  route("GET", "/v1/shops/*", [this](const Recorded& rec) { return shop_route(rec); });
  route("POST", "/v1/shops/*", [this](const Recorded& rec) { return shop_route(rec); });
  route("DELETE", "/v1/shops/*", [this](const Recorded& rec) { return shop_route(rec); });

  route("GET", "/v1/catalog/*", [this](const Recorded& rec) {
    auto parts =
        path_parts(rec.path);  // v1 catalog blueprints[.json] <bp>[.json] print_providers[.json] <pp> variants.json
    std::lock_guard lock(mu_);
    if (parts.size() == 3 && parts[2] == "blueprints.json") return Reply::json(blueprints_);
    if (parts.size() == 4) {
      // Drops the five characters of ".json", so "6.json" becomes "6". That is compared with the
      // dumped id, so blueprint ids must be numbers: a string id would dump with its quotes and
      // never match.
      auto id = parts[3].substr(0, parts[3].size() - 5);
      for (const auto& b : blueprints_)
        if (b.value("id", json()).dump() == id) return Reply::json(b);
      return error(404, "Not found");
    }
    if (parts.size() == 5 && parts[4] == "print_providers.json") {
      if (!providers_.contains(parts[3])) return error(404, "Not found");
      return Reply::json(providers_[parts[3]]);
    }
    if (parts.size() == 7 && parts[6] == "variants.json") {
      // The key joins blueprint and provider, as in "6/29", and must be written the same way in
      // set_catalog().
      auto key = parts[3] + "/" + parts[5];
      if (!variants_.contains(key)) return error(404, "Not found");
      return Reply::json(variants_[key]);
    }
    return error(404, "Not found");
  });
}

Reply FakePrintify::shop_route(const Recorded& rec) {
  auto parts = path_parts(rec.path);  // v1 shops <shop> products.json | products <id>[.json] [publish.json]
  // The length is tested first so that parts[2] exists. A path that is too short gets a plain 404,
  // while a wrong shop id is recorded as well.
  if (parts.size() < 4 || !expect(parts[2] == shop_id_, "request for unknown shop " + parts[2]))
    return error(404, "Not found");
  // Must come before the lock, because create() takes mu_ itself.
  if (rec.method == "POST" && parts.size() == 4 && parts[3] == "products.json") return create(rec);
  std::lock_guard lock(mu_);
  if (rec.method == "GET" && parts.size() == 4 && parts[3] == "products.json") {
    // Both lists are joined before the page is cut, so a page can span them: with 3 existing and 9
    // made products, page 1 at limit 10 holds the 3 and the 7 newest, and page 2 the other 2.
    json all = json::array();
    for (const auto& p : existing_) all.push_back(p);
    for (auto it = products_.rbegin(); it != products_.rend(); ++it) all.push_back(*it);
    size_t limit = 10, page = 1;
    if (auto it = rec.params.find("limit"); it != rec.params.end()) limit = std::stoul(it->second);
    if (auto it = rec.params.find("page"); it != rec.params.end()) page = std::stoul(it->second);
    json data = json::array();
    for (size_t i = (page - 1) * limit; i < all.size() && i < page * limit; ++i) data.push_back(all[i]);
    return Reply::json({{"current_page", page}, {"data", data}});
  }
  if (rec.method == "POST" && parts.size() == 6 && parts[3] == "products" && parts[5] == "publish.json") {
    auto body = rec.json();
    json want = {
        {"title", true},        {"description", true},       {"images", true}, {"variants", true}, {"tags", true},
        {"keyFeatures", false}, {"shipping_template", false}};
    // The order of keys does not matter, but an extra, missing or changed one does. The difference
    // is recorded and the product is published all the same.
    if (body != want) violation_unlocked("publish body differs: " + body.dump());
    // Looks through made products alone, so the id of an existing one ends in 404.
    for (auto& p : products_)
      if (p["id"] == parts[4]) {
        p["published"] = true;
        // The sales channel's own product, as Printify lists it once published.
        p["external"] = {{"id", "ext-" + p["id"].get<std::string>()}, {"handle", "https://shop.example/products/x"}};
        return Reply::json(json::object());
      }
    return error(404, "Not found");
  }
  if (rec.method == "DELETE" && parts.size() == 5 && parts[3] == "products") {
    // Strips ".json" from the last segment: "pp-1.json" becomes "pp-1".
    auto id = parts[4].substr(0, parts[4].size() - 5);
    for (auto it = products_.begin(); it != products_.end(); ++it)
      if ((*it)["id"] == id) {
        // Erasing invalidates the iterator, so the loop must be left at once.
        products_.erase(it);
        return Reply::json(json::object());
      }
    return error(404, "Not found");
  }
  return error(404, "Not found");
}

// A missing top-level key ends the request with 400, and the product is not stored. The checks
// after that record violations, but the product is still made.
Reply FakePrintify::create(const Recorded& rec) {
  auto body = rec.json();
  for (const char* key : {"title", "description", "blueprint_id", "print_provider_id", "variants", "print_areas"})
    if (!expect(body.is_object() && body.contains(key), std::string("product body lacks ") + key))
      return error(400, "bad body");
  expect(!body.contains("tags") || body["tags"].is_array(), "tags is not a list");
  expect(body["blueprint_id"].is_number_integer() && body["print_provider_id"].is_number_integer(),
         "blueprint or provider id is not an integer");
  for (const auto& v : body["variants"]) {
    expect(v.value("id", json()).is_number_integer(), "variant id is not an integer");
    // 2499 passes; 24.99 and "2499" do not.
    expect(v.value("price", json()).is_number_integer(), "price is not whole cents");
    expect(v.value("is_enabled", json()) == true, "variant not enabled");
  }
  const auto& areas = body["print_areas"];
  // Each level is entered once the one above has the right shape, so element 0 exists before it is
  // read.
  if (expect(areas.is_array() && areas.size() == 1, "print_areas must hold one entry")) {
    // value() returns a temporary, which the const reference keeps alive to the end of the block.
    const auto& ph = areas[0].value("placeholders", json::array());
    if (expect(ph.size() == 1 && ph[0].contains("position"), "one placeholder with a position")) {
      const auto& imgs = ph[0].value("images", json::array());
      // The default of -1 makes a missing angle fail just as a rotated image does.
      expect(imgs.size() == 1 && imgs[0].contains("id") && imgs[0].contains("x") && imgs[0].contains("y") &&
                 imgs[0].contains("scale") && imgs[0].value("angle", -1) == 0,
             "placeholder image malformed");
    }
  }
  std::lock_guard lock(mu_);
  json product = body;
  product["id"] = "pp-" + std::to_string(next_product_++);
  // Stays false until a publish request for this id arrives.
  product["published"] = false;
  json variants = json::array();
  for (const auto& v : body["variants"]) {
    json out = v;
    // The cost is fixed at creation, so a later set_variant_cost() affects just the products made
    // after it. It overwrites a "cost" sent by the client.
    out["cost"] = cost_;
    variants.push_back(out);
  }
  product["variants"] = variants;
  products_.push_back(product);
  // Leaves out "published", which tests can see through products().
  return Reply::json({{"id", product["id"]}, {"title", product["title"]}, {"variants", variants}});
}

// Shares the id counter with real uploads and goes to the end of the list. It is therefore listed
// as the newest at that moment, whatever upload_time says, so add older uploads first.
void FakePrintify::add_upload(const std::string& file_name, const std::string& upload_time) {
  std::lock_guard lock(mu_);
  Upload up;
  up.file_name = file_name;
  up.url = "https://cdn.example/earlier/" + file_name;
  up.upload_time = upload_time;
  up.id = "img-" + std::to_string(next_upload_++);
  uploads_.push_back(up);
}

std::vector<FakePrintify::Upload> FakePrintify::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<json> FakePrintify::products() const {
  std::lock_guard lock(mu_);
  return products_;
}

void FakePrintify::refuse_url_uploads(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_url_ = refuse;
}

void FakePrintify::set_variant_cost(long long cents) {
  std::lock_guard lock(mu_);
  cost_ = cents;
}

// Replaces the whole catalogue. Providers are keyed by blueprint id as text, "6", and variants by
// the pair, "6/29"; a key that is absent is answered 404.
void FakePrintify::set_catalog(const json& blueprints, const json& providers_by_blueprint,
                               const json& variants_by_pair) {
  std::lock_guard lock(mu_);
  blueprints_ = blueprints;
  providers_ = providers_by_blueprint;
  variants_ = variants_by_pair;
}

// The product is listed just as given, with no id or "published" added, and in the order of these
// calls.
void FakePrintify::add_existing_product(const json& product) {
  std::lock_guard lock(mu_);
  existing_.push_back(product);
}

}  // namespace tovrane::testkit
