/*
 * Stands in for four print vendors by registering canned HTTP routes in each constructor; a
 * handler checks the request with expect, then builds a reply in the vendor's shape. Lulu and SPOD
 * have clients fetch a bearer token from a FakeTokenIssuer first, and authorized() then admits
 * only tokens still live there. Fine Art America and Fourthwall hand the base class one fixed
 * authorization value instead. State that handlers share with the test's setters is guarded by
 * mu_. Most handlers capture this, so a fake must stay at one address while it serves.
 */
#include "fakes/fake_token_printers.h"

#include "shared/http_client.h"

namespace tovrane::testkit {

using json = nlohmann::json;

namespace {

// Decodes one form component. It must run after the body is split, because a decoded %26 or %3D
// would otherwise look like a separator.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // A form body writes a space as '+', so a literal plus has to arrive as %2B.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // An escape needs two characters after the percent sign: "%41" becomes 'A', while a cut-off
      // "%4" at the end fails the bound above and is copied as it stands.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Standard base64 with padding.
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits, first byte highest. The cast to unsigned char keeps
    // bytes above 127 from being sign-extended over their neighbours.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    // A missing second or third byte becomes '=' so that the output length is a multiple of four.
    // For example "Ma" gives the sextets 19, 22 and 4, hence "TWE=".
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

}  // namespace

// Splits on '&' first and then at the first '=' of each piece, decoding last. "a=1&b&c=x=y" gives
// (a, 1), (b, empty) and (c, x=y); empty pieces, as from "&&" or an empty body, are dropped.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    // The last piece has no '&' after it, so the end of the body closes it; start then moves past
    // the size and ends the loop.
    if (amp == std::string::npos) amp = body.size();
    auto pair = body.substr(start, amp - start);
    auto eq = pair.find('=');
    if (!pair.empty())
      out.emplace_back(unescape(pair.substr(0, eq)), eq == std::string::npos ? "" : unescape(pair.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  // Assignment rather than insert makes the last value of a repeated name win.
  for (auto& [k, v] : form_pairs(body)) out[k] = v;
  return out;
}

// ---- tokens ----

void FakeTokenIssuer::set_lifetime(std::optional<json> seconds) {
  // Applies to later replies only; a token already issued does not expire here, as valid() looks
  // at live_ and no clock.
  std::lock_guard lock(mu_);
  lifetime_ = std::move(seconds);
}

void FakeTokenIssuer::revoke_all() {
  std::lock_guard lock(mu_);
  // issued_ is left alone, so numbering goes on and a revoked token's text is not handed out
  // again.
  live_.clear();
}

size_t FakeTokenIssuer::issued() const {
  std::lock_guard lock(mu_);
  // Counts every token ever issued, revoked ones included, so a test can tell whether a client
  // reused its token or fetched another.
  return issued_;
}

// Checks the grant type before the credentials, so a request wrong in both gets the 400 and not
// the 401. Refused requests leave issued_ unchanged.
Reply FakeTokenIssuer::issue(const std::map<std::string, std::string>& form) {
  auto field = [&](const char* k) {
    auto it = form.find(k);
    // An absent field reads as empty and so fails the comparisons like a wrong value.
    return it == form.end() ? std::string() : it->second;
  };
  if (field("grant_type") != "client_credentials") return Reply::json({{"error", "unsupported_grant_type"}}, 400);
  if (field("client_id") != client_id_ || field("client_secret") != client_secret_)
    return Reply::json({{"error", "invalid_client"}, {"error_description", "Invalid client credentials"}}, 401);
  std::lock_guard lock(mu_);
  // The counter is raised before use: with the prefix "lulu-token-" the first token is
  // "lulu-token-1".
  const std::string token = prefix_ + std::to_string(++issued_);
  live_.insert(token);
  json reply = {{"access_token", token}, {"token_type", "Bearer"}};
  // The lifetime is arbitrary JSON, so a test can also send expires_in as a string or another odd
  // type.
  if (lifetime_) reply["expires_in"] = *lifetime_;
  return Reply::json(reply);
}

bool FakeTokenIssuer::valid(const std::string& authorization) const {
  // rfind with position 0 is a starts-with test; the scheme is matched with this exact case and a
  // single space, seven characters in all.
  if (authorization.rfind("Bearer ", 0) != 0) return false;
  std::lock_guard lock(mu_);
  return live_.count(authorization.substr(7)) > 0;
}

// ---- Lulu: API and token endpoint on one host ----

FakeLulu::FakeLulu(std::string client_id, std::string client_secret)
    : FakePrinter("", ""), tokens_(std::move(client_id), std::move(client_secret), "lulu-token-") {
  // The base gets empty credentials because authorized() below decides by token instead.
  route("POST", kTokenPath, [this](const Recorded& rec) {
    expect(rec.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0, "token request not a form");
    return tokens_.issue(form_fields(rec.body));
  });
  route("GET", "/pod-packages/", [this](const Recorded& rec) {
    // The result of expect is ignored here, so the list is sent whether or not the check holds;
    // handlers that test the result answer 400 instead.
    expect(rec.params.count("page") && rec.params.count("page_size"), "pod package list without paging");
    expect(rec.header("cache-control") == "no-cache", "no Cache-Control: no-cache");
    std::lock_guard lock(mu_);
    json results = json::array();
    for (const auto& [id, p] : products_) results.push_back(p);
    return Reply::json({{"count", results.size()}, {"results", results}});
  });
  route("GET", "/pod-packages/*", [this](const Recorded& rec) {
    expect(rec.path.back() == '/', "pod package path without its trailing slash");
    return product_or_404(path_part(rec.path, 1));
  });
  route("POST", "/print-job-cost-calculations/", [this](const Recorded& rec) {
    auto body = rec.json();
    expect(body.is_object() && body.contains("line_items") && body.contains("shipping_address") &&
               body.contains("shipping_level"),
           "cost calculation body");
    return Reply::json({{"total_cost_incl_tax", "12.34"}, {"currency", "USD"}}, 201);
  });
  route("GET", "/shipping-options/", [this](const Recorded& rec) {
    expect(rec.params.count("pod_package_id") && rec.params.count("country_code"), "shipping options query");
    return Reply::json(json::array({{{"level", "GROUND"}}}));
  });
  route("POST", "/print-jobs/", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("contact_email") && body.contains("line_items"), "print job body"))
      return error(400, "bad print job");
    // Each line names its files through printable_normalization (or an earlier printable_id);
    // page_count is read-only.
    for (const auto& line : body["line_items"]) {
      // Defaults at each lookup turn a missing object or key into an empty string, so an
      // incomplete line fails the check below.
      const auto norm = line.value("printable_normalization", json::object());
      const bool files = norm.value("/cover/source_url"_json_pointer, "") != "" &&
                         norm.value("/interior/source_url"_json_pointer, "") != "" &&
                         norm.value("pod_package_id", "") != "";
      // Every line is checked before make_order runs, so one bad line rejects the job without
      // creating an order.
      if (!expect((files || line.contains("printable_id")) && !line.contains("page_count") && line.contains("quantity"),
                  "print job line " + line.dump()))
        return error(400, "bad line item");
    }
    auto job = make_order(body);
    // Set on the local copy, in Lulu's nested form where status is an object with a name.
    job["status"] = {{"name", "CREATED"}};
    return Reply::json(job, 201);
  });
  // The list stays empty even after jobs are created; a created job is found only by its id.
  route("GET", "/print-jobs/", [](const Recorded&) { return Reply::json({{"count", 0}, {"results", json::array()}}); });
  route("GET", "/print-jobs/*", [this](const Recorded& rec) {
    for (const auto& o : orders())
      if (o.value("id", "") == path_part(rec.path, 1)) return Reply::json(o);
    return error(404, "Not found");
  });
  route("PATCH", "/print-jobs/*", [this](const Recorded& rec) {
    // The request spells the status CANCELLED and the reply CANCELED, so code comparing the two
    // must allow for both.
    expect(rec.json().value("/status/name"_json_pointer, "") == "CANCELLED", "cancel body");
    return Reply::json({{"id", path_part(rec.path, 1)}, {"status", {{"name", "CANCELED"}}}});
  });
}

bool FakeLulu::authorized(const Recorded& rec) const {
  // The token path is exempt because a client has no token yet when it calls it; issue() checks
  // the credentials in the form instead.
  return rec.path == kTokenPath || tokens_.valid(rec.header("authorization"));
}

// ---- SPOD: API host and a separate authorisation host ----

FakeSpod::FakeSpod(std::string client_id, std::string client_secret)
    : FakePrinter("", ""), tokens_(std::move(client_id), std::move(client_secret), "spod-token-") {
  // Registered on auth_, a separate server, so this route does not pass through authorized().
  auth_.on("POST", "/oauth/token", [this](const Recorded& rec) {
    auto form = form_fields(rec.body);
    // Both scopes are expected in this order, parted by one space after decoding. A missing scope
    // reads as empty; issue() itself does not look at the scope.
    expect(form["scope"] == "spod:industrial-fulfillment:read spod:industrial-fulfillment:write", "token scope");
    return tokens_.issue(form);
  });
  route("GET", "/product-types", [this](const Recorded& rec) {
    expect(rec.header("accept") == "application/json", "no Accept header");
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& [id, p] : products_) list.push_back(p);
    return Reply::json({{"productTypes", list}});
  });
  route("GET", "/product-types/*", [this](const Recorded& rec) {
    // The wildcard also receives deeper paths: for "/product-types/5/appearances" part 1 is "5"
    // and part 2 is "appearances".
    if (path_part(rec.path, 2) == "appearances") return Reply::json({{"appearances", json::array({{{"id", "2"}}})}});
    return product_or_404(path_part(rec.path, 1));
  });
  route("GET", "/shipping-countries", [](const Recorded&) { return Reply::json({{"countries", {"DE", "US"}}}); });
  route("GET", "/articles", [](const Recorded&) { return Reply::json({{"articles", json::array()}}); });
  route("POST", "/images", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("url"), "image upload body")) return error(400, "no url");
    std::lock_guard lock(mu_);
    // next_id_ is read and raised under the lock, so concurrent uploads get different ids.
    const std::string id = "img-" + std::to_string(next_id_++);
    return Reply::json({{"id", id}, {"previewUrl", "https://image.spod.example/" + id}, {"width", 4000}}, 201);
  });
  route("GET", "/images/*", [](const Recorded& rec) { return Reply::json({{"id", path_part(rec.path, 1)}}); });
  route("POST", "/orders", [this](const Recorded& rec) {
    auto body = rec.json();
    // The order of the tests matters: body["shipping"] is indexed only once contains has shown the
    // key to be there.
    if (!expect(body.is_object() && body.contains("externalOrderId") && body.contains("orderItems") &&
                    body.contains("shipping") && body["shipping"].contains("address"),
                "order body"))
      return error(400, "bad order");
    return Reply::json(make_order(body), 201);
  });
  route("GET", "/orders/*", [this](const Recorded& rec) {
    for (const auto& o : orders())
      if (o.value("id", "") == path_part(rec.path, 1)) return Reply::json(o);
    return error(404, "Not found");
  });
  route("POST", "/orders/*", [this](const Recorded& rec) {
    expect(path_part(rec.path, 2) == "cancel", "cancel path");
    std::lock_guard lock(mu_);
    // The refusal lasts until set_in_production(false) and applies to any order id, as orders are
    // not looked up here.
    if (in_production_) return error(409, "Order already in production");
    return Reply::json({{"id", path_part(rec.path, 1)}, {"state", "CANCELLED"}});
  });
}

void FakeSpod::redirect_all() const {
  redirect(kHost);
  auth_.redirect(kAuthHost);
}

void FakeSpod::set_in_production(bool on) {
  std::lock_guard lock(mu_);
  in_production_ = on;
}

// Needs no exemption for a token path, unlike Lulu, since tokens come from the other host.
bool FakeSpod::authorized(const Recorded& rec) const { return tokens_.valid(rec.header("authorization")); }

// ---- Fine Art America: the assumed /v1 interface, Bearer key ----

FakeFineArtAmerica::FakeFineArtAmerica(std::string api_key) : FakePrinter("authorization", "Bearer " + api_key) {
  route("GET", "/v1/products", [this](const Recorded& rec) {
    expect(rec.header("accept") == "application/json", "no Accept header");
    return Reply::json({{"products", json::array({{{"id", "p1"}, {"productType", "art_print"}}})}});
  });
  // This path also fits the wildcard registered next, whose handler would take "frames" for a
  // product id.
  route("GET", "/v1/products/frames", [](const Recorded&) { return Reply::json({{"frames", {"black"}}}); });
  route("GET", "/v1/products/*", [this](const Recorded& rec) { return product_or_404(path_part(rec.path, 2)); });
  route("POST", "/v1/orders", [this](const Recorded& rec) {
    auto body = rec.json();
    if (!expect(
            body.is_object() && body.contains("recipient") && body.contains("items") && body.contains("shippingMethod"),
            "order body"))
      return error(400, "bad order");
    const std::string key = rec.header("idempotency-key");
    {
      std::lock_guard lock(mu_);
      // A repeated key gets the stored order with 200 instead of 201 and never reaches make_order,
      // so a retry adds no order. The repeated body is not compared with the first.
      if (!key.empty() && by_idempotency_key_.count(key)) return Reply::json(by_idempotency_key_[key], 200);
    }
    auto order = make_order(body);
    if (!key.empty()) {
      std::lock_guard lock(mu_);
      // Stored only after the order is made, so a request refused with 400 does not use up its
      // key.
      by_idempotency_key_[key] = order;
    }
    return Reply::json(order, 201);
  });
  route("GET", "/v1/orders", [](const Recorded& rec) {
    return Reply::json({{"orders", json::array()}, {"page", rec.params.count("page") ? rec.params.at("page") : ""}});
  });
  route("GET", "/v1/orders/*", [this](const Recorded& rec) {
    for (const auto& o : orders())
      if (o.value("id", "") == path_part(rec.path, 2)) return Reply::json(o);
    return error(404, "Not found");
  });
  // Answers any POST below an order as a cancellation, without checking that the order exists.
  route("POST", "/v1/orders/*", [](const Recorded& rec) {
    return Reply::json({{"id", path_part(rec.path, 2)}, {"status", "cancelled"}});
  });
  // Both routes echo the request body under "received", which lets a test see exactly what was
  // sent.
  for (const char* path : {"/v1/render", "/v1/pricing"})
    route("POST", path, [](const Recorded& rec) { return Reply::json({{"received", rec.json()}}); });
  route("POST", "/v1/shipping/rates", [](const Recorded&) {
    return Reply::json({{"rates", json::array({{{"method", "standard"}, {"price", "9.99"}}})}});
  });
  route("GET", "/v1/shipping/countries", [](const Recorded&) { return Reply::json({{"countries", {"US"}}}); });
}

// ---- Fourthwall: Open API (Basic), Storefront API (query token), a shop's feed ----

FakeFourthwall::FakeFourthwall(std::string api_key, std::string storefront_token)
    : FakePrinter("authorization", "Basic " + base64(api_key)), storefront_token_(std::move(storefront_token)) {
  route("GET", "/open-api/v1.0/orders", [this](const Recorded& rec) {
    expect(rec.params.count("limit") == 1, "order list without limit");
    // Echoes the cursor it was given, so a test can see that paging parameters got through.
    return Reply::json(
        {{"results", json::array()}, {"cursor", rec.params.count("cursor") ? rec.params.at("cursor") : ""}});
  });
  route("GET", "/open-api/v1.0/orders/*", [](const Recorded& rec) { return Reply::json({{"id", path_part(rec.path, 3)}}); });
  route("POST", "/open-api/v1.0/orders/*", [this](const Recorded& rec) {
    expect(path_part(rec.path, 4) == "fulfillments", "fulfilment path");
    auto body = rec.json();
    if (!expect(body.is_object() && body.contains("orderItemIds"), "fulfilment body")) return error(400, "bad body");
    // A fulfilment is recorded through make_order, the same way as an order at the other printers.
    return Reply::json(make_order(body), 201);
  });
  route("GET", "/open-api/v1.0/donations", [](const Recorded&) { return Reply::json({{"results", json::array()}}); });

  // Wraps a handler so that the query token is checked first and a wrong or absent one gets 401.
  // The returned lambda owns the handler and holds no reference to this local, so it can outlive
  // the constructor.
  auto storefront = [this](Handler h) {
    return [this, h = std::move(h)](const Recorded& rec) {
      auto it = rec.params.find("storefront_token");
      if (it == rec.params.end() || it->second != storefront_token_) return error(401, "Unauthorized");
      return h(rec);
    };
  };
  storefront_.on("GET", "/v1/collections", storefront([](const Recorded&) {
                   return Reply::json({{"results", json::array({{{"handle", "all"}}, {{"handle", "prints"}}})}});
                 }));
  storefront_.on("GET", "/v1/collections/*", storefront([](const Recorded& rec) {
                   // The slug is derived from the requested collection: "prints" yields
                   // "p-prints".
                   return Reply::json({{"results", json::array({{{"slug", "p-" + path_part(rec.path, 2)}}})}});
                 }));
  storefront_.on("GET", "/v1/products/*",
                 storefront([this](const Recorded& rec) { return product_or_404(path_part(rec.path, 2)); }));
  storefront_.on("POST", "/v1/carts", storefront([](const Recorded& rec) {
                   return Reply::json({{"id", "cart-1"}, {"items", rec.json().value("items", json::array())}}, 201);
                 }));
  storefront_.on("GET", "/v1/carts/*", storefront([](const Recorded& rec) {
                   return Reply::json({{"id", path_part(rec.path, 2)}});
                 }));
  // Carts are not stored, so the reply holds just the items of this request and not those added
  // earlier.
  storefront_.on("POST", "/v1/carts/*", storefront([](const Recorded& rec) {
                   return Reply::json({{"id", path_part(rec.path, 2)}, {"items", rec.json().value("items", json::array())}});
                 }));
  // The feed route takes no token, and reads the body and status on each request so that a later
  // set_feed takes effect.
  shop_.on("GET", "/.well-known/merchant-center/rss.xml", [this](const Recorded&) {
    std::lock_guard lock(mu_);
    return Reply::text(feed_, feed_status_, "application/rss+xml");
  });
}

void FakeFourthwall::redirect_all() const {
  redirect(kHost);
  storefront_.redirect(kStorefrontHost);
  shop_.redirect(kShopHost);
}

void FakeFourthwall::set_feed(const std::string& body, int status) {
  // Body and status change under one lock, so a request cannot see a new body with an old status.
  std::lock_guard lock(mu_);
  feed_ = body;
  feed_status_ = status;
}

}  // namespace tovrane::testkit
