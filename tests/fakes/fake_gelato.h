#pragma once
// A fake Gelato e-commerce API (base path /v1): stores, templates, products created from a
// template, and the store's product list. Point "ecommerce.gelatoapis.com" at it.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakeGelato : public FakeApi {
 public:
  static constexpr const char* kHost = "ecommerce.gelatoapis.com";

  explicit FakeGelato(std::string api_key = "gelato-key", std::string store_id = "store-1");
  ~FakeGelato() override { finish_delayed(); }

  // A template: its variants as Gelato sends them ([{id, imagePlaceholders: [{name}]}]).
  void add_template(const std::string& id, const std::string& name, const nlohmann::json& variants,
                    const std::string& product_type = "poster");
  // A template with n variants, each with one placeholder "ImageFront".
  void add_simple_template(const std::string& id, const std::string& name, int variants = 2);
  // What a create reply carries: "id" (default), "productId" or "none".
  void set_id_key(const std::string& key);
  // Creates from this template are refused with the status (a vendor's JSON error) until it is
  // set back to 0; the other templates go on as usual.
  void fail_template(const std::string& template_id, int status);

  // Products made so far: the create payloads with their "id".
  std::vector<nlohmann::json> products() const;
  const std::string& store_id() const { return store_id_; }

 private:
  Reply create(const Recorded& rec, const std::string& store);

  std::string store_id_;
  nlohmann::json templates_ = nlohmann::json::object();
  std::vector<nlohmann::json> products_;
  std::string id_key_ = "id";
  std::map<std::string, int> failing_templates_;
  int next_id_ = 1;
};

}  // namespace tovrane::testkit
