#pragma once
// Fakes of the on-demand printers the slot adapters speak to: Prodigi (live and sandbox are
// two instances with their own keys), CustomCat, Printrove, Scalable Press and ShineOn. Each
// answers its connection test, its catalogue look-ups and its order calls as the vendor does,
// checks the authentication, can be told to fail, and records every request.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

// The state every printer fake shares: known catalogue entries by id and the orders made.
class FakePrinter : public FakeApi {
 public:
  using FakeApi::FakeApi;
  // Catalogue entries answered by the product look-up, by id.
  void add_product(const std::string& id, const nlohmann::json& product);
  // Orders (or designs, reships) made, as their request bodies with the id given to them.
  std::vector<nlohmann::json> orders() const;

 protected:
  // A known product, or a 404 reply.
  Reply product_or_404(const std::string& id) const;
  // Stores a made order; returns it with its new id.
  nlohmann::json make_order(nlohmann::json body, const std::string& id_key = "id");
  std::map<std::string, nlohmann::json> products_;
  std::vector<nlohmann::json> orders_;
  int next_id_ = 1001;
};

class FakeProdigi : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.prodigi.com";
  static constexpr const char* kSandboxHost = "api.sandbox.prodigi.com";
  explicit FakeProdigi(std::string api_key = "prodigi-key");
  // Idempotency keys seen with the order each one made.
  size_t orders_made() const;

 private:
  std::map<std::string, nlohmann::json> by_idempotency_key_;
};

class FakeCustomCat : public FakePrinter {
 public:
  static constexpr const char* kHost = "customcat-beta.mylocker.net";
  explicit FakeCustomCat(std::string api_key = "cc-key");
  // The catalogue reply of GET /api/v1/catalog (a list or a wrapping object).
  void set_catalog_reply(const nlohmann::json& reply);

 private:
  nlohmann::json catalog_reply_ = nlohmann::json::array();
};

class FakePrintrove : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.printrove.com";
  explicit FakePrintrove(std::string token = "pr-token");
};

class FakeScalablePress : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.scalablepress.com";
  explicit FakeScalablePress(std::string api_key = "sp-key");
  // Designs made ({type, sides, name} with "designId").
  std::vector<nlohmann::json> designs() const;
  // Design replies carry no designId.
  void omit_design_ids(bool omit);

 private:
  std::vector<nlohmann::json> designs_;
  bool omit_design_ids_ = false;
};

class FakeShineOn : public FakePrinter {
 public:
  static constexpr const char* kHost = "api.shineon.com";
  explicit FakeShineOn(std::string token = "so-token");
  // The reply of POST /v1/renders.
  void set_render_reply(const nlohmann::json& reply, int status = 200);
  // Pages of GET /v1/skus by page number (a page not given answers 404).
  void set_sku_pages(const std::map<int, nlohmann::json>& pages);

 private:
  nlohmann::json render_reply_ = {{"data", {{"url", "https://renders.example/r/1.png"}}}};
  int render_status_ = 200;
  std::map<int, nlohmann::json> sku_pages_;
};

}  // namespace tovrane::testkit
