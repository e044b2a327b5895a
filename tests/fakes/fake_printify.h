#pragma once
// A fake Printify API (base path /v1): shops, image uploads by address or base64 (and their list), products
// (created, listed, published, deleted) and the catalogue. Point "api.printify.com" at it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakePrintify : public FakeApi {
 public:
  static constexpr const char* kHost = "api.printify.com";

  explicit FakePrintify(std::string token = "py-token", std::string shop_id = "4242");
  ~FakePrintify() override { finish_delayed(); }

  struct Upload {
    std::string file_name, url, id;
    std::string bytes;        // decoded contents of a base64 upload
    std::string upload_time;  // when it was taken, "YYYY-MM-DD HH:MM:SS" (UTC), as Printify lists it
  };
  std::vector<Upload> uploads() const;
  // An upload by address already in the account, taken at `upload_time` (as Printify writes it).
  void add_upload(const std::string& file_name, const std::string& upload_time);
  // Products made (request bodies with "id" and "published"; a published one also carries
  // "external", the sales channel's product, as Printify lists it).
  std::vector<nlohmann::json> products() const;
  // Uploads by address are refused with 400 (base64 still works).
  void refuse_url_uploads(bool refuse);
  // Provider cost (cents) the fake puts on every variant of a created product.
  void set_variant_cost(long long cents);
  // Catalogue: blueprints list, and per "<blueprint>" its providers, per "<blueprint>/<provider>"
  // its variants reply.
  void set_catalog(const nlohmann::json& blueprints, const nlohmann::json& providers_by_blueprint,
                   const nlohmann::json& variants_by_pair);
  // Products already in the shop (as GET products.json lists them), listed before made ones.
  void add_existing_product(const nlohmann::json& product);

 private:
  Reply shop_route(const Recorded& rec);
  Reply create(const Recorded& rec);

  std::string shop_id_;
  std::vector<Upload> uploads_;
  std::vector<nlohmann::json> products_, existing_;
  bool refuse_url_ = false;
  long long cost_ = 0;
  nlohmann::json blueprints_ = nlohmann::json::array(), providers_ = nlohmann::json::object(),
                 variants_ = nlohmann::json::object();
  int next_upload_ = 1, next_product_ = 1;
};

}  // namespace tovrane::testkit
