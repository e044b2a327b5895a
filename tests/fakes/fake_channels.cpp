/*
 * Keeps small in-memory versions of an Etsy shop and a WooCommerce site, and gives fixed answers
 * for an artwork host. The Etsy and WooCommerce handlers check a request's format, store what it
 * creates as JSON under mu_, and answer with the ids they assigned. Later requests read that same
 * state, and tests get copies of it through the accessors. Calls to expect() must come before a
 * handler locks mu_, because a failed one takes that lock itself.
 */
#include "fakes/fake_channels.h"

#include "web/ops_text.h"
#include "fakes/fake_token_printers.h"

namespace tovrane::testkit {

using json = nlohmann::json;

// ---- Etsy ----

FakeEtsy::FakeEtsy(std::string token, std::string api_key, std::string shop_id)
    : FakeApi("authorization", "Bearer " + token), api_key_(std::move(api_key)), shop_id_(std::move(shop_id)) {
  const std::string shop = "/v3/application/shops/" + shop_id_;
  // The route wrapper has already checked the bearer token; x-api-key is a second credential,
  // compared here and in create(). The shop id must be numeric, since std::stoll throws on
  // anything else.
  route("GET", shop, [this](const Recorded& rec) {
    if (rec.header("x-api-key") != api_key_) return error(401, "Invalid API key: x-api-key required");
    return Reply::json({{"shop_id", std::stoll(shop_id_)}, {"shop_name", "InkAndLight"}});
  });
  route("GET", shop + "/shipping-profiles", [](const Recorded&) {
    return Reply::json({{"count", 1}, {"results", {{{"shipping_profile_id", 55}, {"title", "Prints"}}}}});
  });
  route("POST", shop + "/listings", [this](const Recorded& rec) { return create(rec); });
  route("GET", shop + "/listings", [this](const Recorded& rec) {
    // Without a state parameter, listings in every state are returned.
    std::string state = rec.params.count("state") ? rec.params.at("state") : "";
    std::lock_guard lock(mu_);
    json results = json::array();
    for (const auto& l : listings_)
      if (state.empty() || l.value("state", "") == state) results.push_back(l);
    return Reply::json({{"count", results.size()}, {"results", results}});
  });
  route("POST", shop + "/listings/*", [this](const Recorded& rec) { return listing_route(rec); });
  route("PATCH", shop + "/listings/*", [this](const Recorded& rec) { return listing_route(rec); });
}

namespace {

// A form body as Etsy reads it: a repeated name makes a list ("tags").
json etsy_form(const Recorded& rec) {
  // A wrong content type gives a null value, which create() detects with is_object(). Comparing
  // only the start lets a charset follow the type. A body of tags=a&tags=b&title=x becomes tags
  // ["a","b"] and title "x"; even a single tag is stored as a list, while another repeated name
  // keeps its last value.
  if (rec.header("content-type").rfind("application/x-www-form-urlencoded", 0) != 0) return json();
  json out = json::object();
  for (const auto& [k, v] : form_pairs(rec.body)) {
    if (k == "tags" || k == "materials")
      out[k].push_back(v);
    else
      out[k] = v;
  }
  return out;
}

// Form values arrive as strings, so "55" passes, while a missing (null) value, "", "-5" and "5.0"
// do not.
bool whole_number(const json& v) {
  const std::string s = v.is_string() ? v.get<std::string>() : "";
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Separates two kinds of problem: missing or unwanted fields are recorded as violations and the
// listing is still made, while a body that is not a form, a tag with an underscore or a missing
// shipping profile is answered with 400 and nothing is stored.
Reply FakeEtsy::create(const Recorded& rec) {
  if (rec.header("x-api-key") != api_key_) return error(401, "Invalid API key: x-api-key required");
  auto body = etsy_form(rec);
  if (!expect(body.is_object(), "listing body is not a form")) return error(400, "bad body");
  for (const char* key : {"quantity", "title", "description", "price", "who_made", "when_made", "taxonomy_id", "type"})
    expect(body.contains(key), std::string("listing body lacks ") + key);
  for (const char* key : {"state", "is_personalizable"})
    expect(!body.contains(key), std::string("listing body sends ") + key);
  for (const auto& t : body.value("tags", json::array())) {
    auto tag = t.get<std::string>();
    if (tag.find('_') != std::string::npos) return error(400, "tags may only contain letters, numbers and spaces");
  }
  // Only physical listings need a profile, and the id is checked for its form, not against the
  // profiles the shop offers.
  if (body.value("type", "") == "physical" && !whole_number(body.value("shipping_profile_id", json())))
    return error(400, "shipping_profile_id required");
  // Stored as Etsy answers a listing: its kind in listing_type, a new one a draft.
  body["listing_type"] = body["type"];
  body.erase("type");
  body["state"] = "draft";
  // The id is assigned and the listing stored under one lock, so simultaneous creates get
  // different ids.
  std::lock_guard lock(mu_);
  body["listing_id"] = next_id_++;
  body["url"] = "https://www.etsy.com/listing/" + body["listing_id"].dump();
  body["images"] = json::array();
  body["files"] = json::array();
  listings_.push_back(body);
  return Reply::json({{"listing_id", body["listing_id"]}, {"url", body["url"]}, {"state", "draft"}}, 201);
}

// Handles publishing by PATCH and image or file uploads by POST. It holds mu_ from the lookup to
// the reply, which keeps the listing pointer into the vector valid and is why it records problems
// with violation_unlocked.
Reply FakeEtsy::listing_route(const Recorded& rec) {
  auto parts = path_parts(rec.path);  // v3 application shops <id> listings <listing> [images|files]
  if (parts.size() < 6) return error(404, "Not found");
  // For /v3/application/shops/7/listings/1001/images, part 5 is "1001" and part 6 is "images".
  const long long id = std::stoll(parts[5]);
  std::lock_guard lock(mu_);
  json* listing = nullptr;
  for (auto& l : listings_)
    if (l["listing_id"] == id) listing = &l;
  if (!listing) return error(404, "Listing not found");
  if (rec.method == "PATCH") {
    auto body = etsy_form(rec);
    // A wrong state is only recorded: the listing still moves to publish_state_, which a test can
    // set to something other than active.
    if (body.value("state", "") != "active") violation_unlocked("publish without state active");
    (*listing)["state"] = publish_state_;
    return Reply::json({{"listing_id", id}, {"state", publish_state_}});
  }
  const std::string kind = parts.size() > 6 ? parts[6] : "";
  if (kind == "images") {
    if (!rec.form.count("image")) return error(400, "image part required");
    (*listing)["images"].push_back(rec.form.at("image"));
    // The size is read after the push, so a listing's first image gets id 9001; files count up
    // from 8001 in the same way.
    return Reply::json({{"listing_image_id", 9000 + (*listing)["images"].size()}}, 201);
  }
  if (kind == "files") {
    if (!rec.form.count("file")) return error(400, "file part required");
    if (!rec.form.count("name")) return error(400, "name is required");
    (*listing)["files"].push_back(rec.form.at("file"));
    return Reply::json({{"count", 1}, {"results", {{{"listing_file_id", 8000 + (*listing)["files"].size()}}}}}, 201);
  }
  return error(404, "Not found");
}

std::vector<json> FakeEtsy::listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

void FakeEtsy::set_publish_state(const std::string& state) {
  std::lock_guard lock(mu_);
  publish_state_ = state;
}

// ---- WooCommerce site ----

FakeWooSite::FakeWooSite(std::string consumer_key, std::string consumer_secret, std::string wp_user,
                         std::string wp_password)
    : FakeApi("authorization", "Basic " + web::ops::base64_encode(consumer_key + ":" + consumer_secret)),
      media_auth_("Basic " + web::ops::base64_encode(wp_user + ":" + wp_password)) {
  route("GET", "/wp-json/wc/v3/system_status", [](const Recorded&) {
    return Reply::json({{"environment", {{"version", "9.4.2"}, {"site_url", "https://shop.example"}}}});
  });
  route("GET", "/wp-json/wc/v3/products/categories", [this](const Recorded& rec) {
    std::string search = rec.params.count("search") ? rec.params.at("search") : "";
    std::lock_guard lock(mu_);
    json list = json::array();
    // Finds the search text anywhere in the name regardless of case, so "print" finds "Art
    // Prints", and an empty search returns every category. The cast to unsigned char is needed
    // because std::tolower is undefined for negative values.
    for (const auto& c : categories_) {
      std::string name = c.value("name", "");
      std::string a = name, b = search;
      for (auto& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (auto& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (a.find(b) != std::string::npos) list.push_back(c);
    }
    return Reply::json(list);
  });
  route("POST", "/wp-json/wc/v3/products/categories", [this](const Recorded& rec) {
    auto body = rec.json();
    std::lock_guard lock(mu_);
    json c = {{"id", next_id_++}, {"name", body.value("name", "")}};
    categories_.push_back(c);
    return Reply::json(c, 201);
  });
  route("POST", "/wp-json/wc/v3/products", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("name"), "product body")) return error(400, "bad body");
    std::lock_guard lock(mu_);
    // Categories, products and media draw from one counter, so an id is never shared between
    // kinds.
    body["id"] = next_id_++;
    body["permalink"] = "https://shop.example/product/" + body["id"].dump();
    products_.push_back(body);
    return Reply::json(body, 201);
  });
  route("GET", "/wp-json/wc/v3/products", [this](const Recorded& rec) {
    std::string search = rec.params.count("search") ? rec.params.at("search") : "";
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& p : products_)
      if (p.value("name", "").find(search) != std::string::npos) list.push_back(p);
    return Reply::json(list);
  });
  // The media library takes the WordPress application password, not the store keys.
  vendor().on("POST", "/wp-json/wp/v2/media", [this](const Recorded& rec) {
    // Registered directly on the vendor, this route bypasses the FakeApi wrapper, so it checks its
    // own credentials, and injected failures and holds do not apply to it.
    if (rec.header("authorization") != media_auth_) return error(401, "rest_not_logged_in");
    auto disposition = rec.header("content-disposition");
    auto start = disposition.find("filename=\"");
    if (!expect(disposition.rfind("attachment", 0) == 0 && start != std::string::npos, "media without a file name"))
      return error(400, "rest_upload_no_content_disposition");
    // The 10 skips filename=" itself, and the cut at the last quote drops the closing one:
    // attachment; filename="a.png" yields a.png.
    std::string name = disposition.substr(start + 10);
    name = name.substr(0, name.rfind('"'));
    std::lock_guard lock(mu_);
    json m = {{"id", next_id_++},
              {"file_name", name},
              {"content_type", rec.header("content-type")},
              {"size", rec.body.size()}};
    media_.push_back(m);
    return Reply::json({{"id", m["id"]}, {"source_url", "https://shop.example/wp-content/uploads/" + name}}, 201);
  });
}

std::vector<json> FakeWooSite::products() const {
  std::lock_guard lock(mu_);
  return products_;
}

std::vector<json> FakeWooSite::categories() const {
  std::lock_guard lock(mu_);
  return categories_;
}

std::vector<json> FakeWooSite::media() const {
  std::lock_guard lock(mu_);
  return media_;
}

// Lets a test set up a category that exists before the client's first request.
void FakeWooSite::add_category(const std::string& name) {
  std::lock_guard lock(mu_);
  categories_.push_back({{"id", next_id_++}, {"name", name}});
}

// ---- artwork host ----

FakeArtworkHost::FakeArtworkHost() {
  // These routes answer only HEAD and need no credentials. The redirect's Location is relative, so
  // following it leads back to ok.png on the same host.
  vendor_.on("HEAD", "/art/ok.png", Reply::text("", 200, "image/png"));
  Reply moved = Reply::text("", 302);
  moved.headers["Location"] = "/art/ok.png";
  vendor_.on("HEAD", "/art/moved.png", moved);
  vendor_.on("HEAD", "/art/missing.png", Reply::status_only(404));
}

}  // namespace tovrane::testkit
