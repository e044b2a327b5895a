#pragma once
// A fake Printful API: stores, the file library, sync products (created, searched), and the
// catalogue. Point "api.printful.com" at it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakePrintful : public FakeApi {
 public:
  static constexpr const char* kHost = "api.printful.com";

  explicit FakePrintful(std::string token = "pf-token", std::string store_id = "777");
  ~FakePrintful() override { finish_delayed(); }

  // Files registered ({type, filename, url, id}) and sync products created (the request body
  // with its "id").
  std::vector<nlohmann::json> files() const;
  std::vector<nlohmann::json> products() const;
  // The catalogue answered by GET /products and GET /products/<id>.
  void set_catalog(const nlohmann::json& products, const nlohmann::json& details_by_id = nlohmann::json::object());
  // Whether create replies wrap the product in result.sync_product (default) or give it as result.
  void set_flat_create_reply(bool flat);

 private:
  Reply create(const Recorded& rec);

  std::string store_id_;
  std::vector<nlohmann::json> files_, products_;
  nlohmann::json catalog_ = nlohmann::json::array(), details_ = nlohmann::json::object();
  bool flat_reply_ = false;
  int next_file_ = 5001, next_product_ = 9001;
};

}  // namespace tovrane::testkit
