/*
 * Plays a print shop's API in memory: a test adds templates, the code under test creates products
 * from them, and each create is compared with its template. Departures from the expected payload
 * are recorded as violations, mostly without refusing the request, so a test has to look at the
 * violations as well as the reply. Templates, products and failure settings are shared between the
 * test and the request handlers, and mu_ guards them.
 */
#include "fakes/fake_gelato.h"

namespace tovrane::testkit {

using json = nlohmann::json;

namespace {

// The file formats Gelato's file requirements list, judged by the address's extension.
bool print_file_format_accepted(std::string url) {
  // Cuts the query and fragment, so "art.PNG?v=2" is judged as "art.PNG", while
  // "download?file=art.png" is refused. With neither present, find_first_of() gives npos and the
  // whole address stays.
  url = url.substr(0, url.find_first_of("?#"));
  // The cast to unsigned char matters: tolower() is undefined for the negative values a plain char
  // can hold.
  for (auto& c : url) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : {".pdf", ".png", ".jpg", ".jpeg"}) {
    const std::string e = ext;
    // The size test comes first, as an address shorter than the extension would make the
    // subtraction wrap and compare() throw.
    if (url.size() >= e.size() && url.compare(url.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

}  // namespace

// The handlers capture this, so they need the object alive while requests run; the destructor
// calls finish_delayed() before the members go.
FakeGelato::FakeGelato(std::string api_key, std::string store_id)
    : FakeApi("x-api-key", std::move(api_key)), store_id_(std::move(store_id)) {
  route("GET", "/v1/stores", [this](const Recorded&) {
    return Reply::json({{"stores", json::array({json{{"id", store_id_}}})}});
  });

  route("GET", "/v1/templates/*", [this](const Recorded& rec) {
    auto id = rec.path.substr(std::string("/v1/templates/").size());
    std::lock_guard lock(mu_);
    // Checked before the lookup, because operator[] on a non-const json object would insert a null
    // entry for an unknown id.
    if (!templates_.contains(id)) return error(404, "Template not found");
    return Reply::json(templates_[id]);
  });

  // /v1/stores/<store>/products and /v1/stores/<store>/products:create-from-template
  route("POST", "/v1/stores/*", [this](const Recorded& rec) {
    const std::string suffix = "/products:create-from-template";
    // compare() gives non-zero when the ending differs. The size test before it keeps the
    // subtraction from wrapping on short paths.
    if (rec.path.size() <= suffix.size() || rec.path.compare(rec.path.size() - suffix.size(), suffix.size(), suffix))
      return error(404, "Not found");
    auto store = rec.path.substr(std::string("/v1/stores/").size());
    // What remains of "/v1/stores/store-1/products:create-from-template" is "store-1".
    store = store.substr(0, store.size() - suffix.size());
    return create(rec, store);
  });

  route("GET", "/v1/stores/*", [this](const Recorded& rec) {
    auto parts = path_parts(rec.path);  // v1 stores <store> products
    if (parts.size() != 4 || parts[3] != "products") return error(404, "Not found");
    std::lock_guard lock(mu_);
    json list = json::array();
    // Walks backwards, so the newest product comes first.
    for (auto it = products_.rbegin(); it != products_.rend(); ++it)
      list.push_back({{"id", (*it)["id"]}, {"title", (*it)["title"]}, {"tags", it->value("tags", json::array())}});
    return Reply::json({{"products", list}});
  });

  // /v1/stores/<store>/products/<id>
  route("DELETE", "/v1/stores/*", [this](const Recorded& rec) {
    auto parts = path_parts(rec.path);  // v1 stores <store> products <id>
    if (parts.size() != 5 || parts[3] != "products") return error(404, "Not found");
    std::lock_guard lock(mu_);
    for (auto it = products_.begin(); it != products_.end(); ++it)
      if ((*it)["id"] == parts[4]) {
        // erase() invalidates the iterator, so the handler returns at once instead of going on
        // with the loop.
        products_.erase(it);
        return Reply::json(json::object());
      }
    return error(404, "Product not found");
  });
}

// Adding an id again replaces the earlier template.
void FakeGelato::add_template(const std::string& id, const std::string& name, const json& variants,
                              const std::string& product_type) {
  std::lock_guard lock(mu_);
  templates_[id] = {{"id", id}, {"templateName", name}, {"productType", product_type}, {"variants", variants}};
}

// Ids count from 1: template "t" with two variants gets "t-v1" and "t-v2". No lock is taken here,
// since add_template() takes it.
void FakeGelato::add_simple_template(const std::string& id, const std::string& name, int variants) {
  json list = json::array();
  for (int i = 1; i <= variants; ++i)
    list.push_back(
        {{"id", id + "-v" + std::to_string(i)}, {"imagePlaceholders", json::array({json{{"name", "ImageFront"}}})}});
  add_template(id, name, list);
}

void FakeGelato::set_id_key(const std::string& key) {
  std::lock_guard lock(mu_);
  id_key_ = key;
}

// A status of 0 stays in the map, but create() reads it as no failure.
void FakeGelato::fail_template(const std::string& template_id, int status) {
  std::lock_guard lock(mu_);
  failing_templates_[template_id] = status;
}

std::vector<json> FakeGelato::products() const {
  std::lock_guard lock(mu_);
  return products_;
}

// Only a body that is not an object, an unknown template or a failing one stops the create. The
// other checks record a violation and go on, so a faulty payload still becomes a product.
Reply FakeGelato::create(const Recorded& rec, const std::string& store) {
  expect(store == store_id_, "create for unknown store " + store);
  expect(rec.header("content-type").find("application/json") != std::string::npos, "create without JSON content type");
  auto body = rec.json();
  // Must stop here, because value() throws on json that is not an object.
  if (!expect(body.is_object(), "create body is not an object")) return error(400, "bad body");
  for (const char* key : {"templateId", "title", "description", "tags", "variants", "seo"})
    expect(body.contains(key), std::string("create body lacks ") + key);
  expect(body.value("tags", json()).is_array(), "tags is not a list");
  for (const auto& t : body.value("tags", json::array())) expect(t.is_string(), "a tag is not a string");
  const auto seo = body.value("seo", json::object());
  // size() counts bytes, and a UTF-8 character takes up to four, so 70 characters in any script
  // fit within the 280.
  expect(seo.value("title", std::string()).size() <= 70 * 4, "seo.title too long");
  expect(seo.contains("title") && seo.contains("description"), "seo lacks title or description");

  // From here on mu_ is held, so mismatches go through violation_unlocked() instead of expect().
  std::lock_guard lock(mu_);
  const auto tid = body.value("templateId", std::string());
  if (!templates_.contains(tid)) return error(400, "unknown template " + tid);
  if (auto f = failing_templates_.find(tid); f != failing_templates_.end() && f->second)
    return Reply::json({{"code", "InternalError"}, {"message", "Template service failed"}}, f->second);
  const auto& tvariants = templates_[tid]["variants"];
  // A missing "variants" becomes null, whose size is 0, and so fails the count check for a
  // template that has variants.
  const auto& sent = body["variants"];
  if (sent.size() != tvariants.size()) {
    violation_unlocked("variant count differs from the template");
  } else {
    // Variants are compared by position, which needs equal counts: indexing a const json array
    // past its end is undefined.
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].value("templateVariantId", std::string()) != tvariants[i].value("id", std::string()))
        violation_unlocked("variant order or id differs at " + std::to_string(i));
      const auto& ph = tvariants[i].value("imagePlaceholders", json::array());
      if (ph.empty() && sent[i].contains("imagePlaceholders"))
        violation_unlocked("placeholder sent for a variant without one");
      if (!ph.empty()) {
        const auto& img = sent[i].value("imagePlaceholders", json::array());
        // The size test short-circuits, so img[0] is read only when there is exactly one entry.
        if (img.size() != 1 || !img[0].contains("fileUrl") || !img[0].contains("alt") ||
            img[0].value("name", std::string()) != ph[0].value("name", std::string()))
          violation_unlocked("image placeholder malformed at " + std::to_string(i));
        // Gelato prints from PDF, PNG or JPEG files only.
        if (!img.empty() && !print_file_format_accepted(img[0].value("fileUrl", std::string())))
          violation_unlocked("fileUrl is not a PDF, PNG or JPEG: " + img[0].value("fileUrl", std::string()));
      }
    }
  }
  json product = body;
  product["id"] = "gp-" + std::to_string(next_id_++);
  products_.push_back(product);
  // The product is already stored, so with "none" its id can still be found through the product
  // list.
  if (id_key_ == "none") return Reply::json({{"status", "created"}}, 201);
  return Reply::json({{id_key_, product["id"]}, {"status", "created"}}, 201);
}

}  // namespace tovrane::testkit
