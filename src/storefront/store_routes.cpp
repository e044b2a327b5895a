/*
 * Serves a hosted shop's public pages, its page checkout and its admin writes, and turns a
 * finished drop into a catalogue product. A public page request goes through public_store, which
 * checks the slug and loads the shop's settings or answers 404 itself; products then come from
 * Shopify or from the shop's own catalogue. store_checkout hands a Shopify cart to Shopify and
 * otherwise prices each line from the catalogue before _create_stripe_checkout opens a payment
 * session. The admin handlers get their slug from _require_admin, check the JSON body first and
 * write after that.
 */
#include "storefront/store_routes.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <set>

#include "web/security.h"
#include "shared/http_client.h"
#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "storefront/home_page.h"
#include "storefront/order_lines.h"
#include "storefront/shopify_storefront.h"
#include "storefront/store_admin.h"
#include "storefront/store_pages.h"
#include "storefront/storefront_common.h"
#include "storefront/stripe_client.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;

void json_error(web::Response& res, const std::string& message, int status) { res.json({{"error", message}}, status); }

// The JSON body when it is sent as JSON, else an empty object.
json json_body(web::Request& req) {
  // A body sent under another content type reads as an empty object, as does JSON that does not
  // parse. JSON of another shape, such as an array, is passed on as it is, so callers test
  // is_object() before they look up keys.
  if (req.header("Content-Type").find("application/json") == std::string::npos) return json::object();
  auto j = req.json();
  return j.is_discarded() ? json::object() : j;
}

// The settings of a public store, or nothing after answering 404: a page route answers the
// "Store not found" page, the sitemap plain text.
std::optional<StorefrontConfig> public_store(web::Request& req, web::Response& res, bool page = true) {
  // exists() is asked before load() because load() makes a shop that is not there yet, as the
  // admin page relies on. Without the check a visit to a mistyped address would create a shop.
  // Callers must return at once on an empty result: the 404 is already written.
  auto slug = try_slug(req.param("shop_slug"));
  if (slug) {
    StorefrontConfigManager mgr(*slug);
    if (mgr.exists()) return mgr.load();
  }
  if (page)
    res.html(_render_not_found(page_context(req), "Store not found"), 404);
  else
    res.text("Not found", 404);
  return std::nullopt;
}

// The public base address of a store's sitemap: PUBLIC_APP_URL when set, else the request's.
std::string store_base_url(web::Request& req, const std::string& slug) {
  // All slashes at the end of the base are cut before "/store/" is joined, so a setting that ends
  // in "/" does not give a double slash in the sitemap's addresses.
  auto base = shared::text::trim(shared::env_or("PUBLIC_APP_URL"));
  if (base.empty()) base = req.host_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/store/" + slug;
}

void cache_for_an_hour(web::Response& res) { res.header("Cache-Control", "public, max-age=3600"); }

void store_redirect_slash(web::Request& req, web::Response& res) {
  // The slug is not checked here; store_home does that after the redirect. It is encoded again so
  // that a character such as "?" or "#" in it stays part of the path.
  res.redirect("/store/" + shared::http::url_encode(req.param("shop_slug")) + "/", 301);
}

void store_home(web::Request& req, web::Response& res) {
  auto cfg = public_store(req, res);
  if (!cfg) return;
  auto products = _get_products(*cfg);
  // A Shopify store's listing comes fresh from its cache on each view: nothing to keep.
  if (uses_shopify(*cfg))
    res.html(_render_home(page_context(req), *cfg, *products));
  else
    serve_home_page(req, res, page_context(req), *cfg, std::move(products));
}

// Looks a product up at Shopify first when the shop uses it, then in the shop's own catalogue, so
// a Shopify shop can still show products stored here.
void store_product(web::Request& req, web::Response& res) {
  auto cfg = public_store(req, res);
  if (!cfg) return;
  auto handle = req.param("product_slug");
  std::optional<StorefrontProduct> product;
  if (uses_shopify(*cfg)) {
    // A failed fetch is logged and leaves product empty, so the request goes on to the local
    // catalogue instead of ending in an error page.
    try {
      product = ShopifyStorefrontAdapter(shopify_domain_of(*cfg), cfg->shopify_storefront_token)
                    .get_product_by_handle(handle);
    } catch (const std::exception& e) {
      log()->error("Shopify product fetch error: {}", e.what());
    }
  }
  if (!product) {
    StorefrontCatalog catalog(cfg->shop_slug);
    // The path segment is tried as a slug and then as a product id, so a link made with either one
    // works. When both could match, the slug wins.
    product = catalog.get_product_by_slug(handle);
    if (!product) product = catalog.get_product(handle);
    // Unpublished products are not shown to the public.
    if (product && !product->published) product.reset();
  }
  if (!product) return void(res.html(_render_not_found(page_context(req), "Product not found", &*cfg), 404));
  res.html(_render_product(page_context(req), *cfg, *product));
}

void store_about(web::Request& req, web::Response& res) {
  auto cfg = public_store(req, res);
  if (cfg) res.html(_render_about(page_context(req), *cfg));
}

void store_cart(web::Request& req, web::Response& res) {
  auto cfg = public_store(req, res);
  if (cfg) res.html(_render_cart(page_context(req), *cfg));
}

void store_sitemap(web::Request& req, web::Response& res) {
  auto cfg = public_store(req, res, false);
  if (!cfg) return;
  res.text(_generate_sitemap(*cfg, *_get_products(*cfg), store_base_url(req, cfg->shop_slug)), 200,
           "application/xml; charset=utf-8");
  cache_for_an_hour(res);
}

void store_robots(web::Request& req, web::Response& res) {
  // Only the form of the slug is checked, not whether the shop exists: robots.txt needs nothing
  // from the settings, so none are loaded.
  auto slug = try_slug(req.param("shop_slug"));
  if (!slug) return void(res.text("Not found", 404));
  res.text("User-agent: *\nAllow: /\nSitemap: " + store_base_url(req, *slug) + "/sitemap.xml\n");
  cache_for_an_hour(res);
}

void cart_api_get(web::Request&, web::Response& res) {
  res.json({{"ok", true}, {"message", "Cart is client-side (localStorage)"}});
}

// The quantity of a page-checkout line: a fraction is cut off and the result held to at
// least 1; nothing for a value that is no number. (More than MAX_LINE_QUANTITY is refused by
// the caller, as by the checkout interface.)
std::optional<long long> page_quantity(const json& item) {
  // A missing or null quantity counts as 1. Otherwise 2.9 becomes 2, while 0 and -3 become 1. The
  // checkout interface is stricter: its entry_quantity refuses 2.9 and any text.
  auto it = item.find("quantity");
  if (it == item.end() || it->is_null()) return 1;
  double q;
  if (it->is_number()) {
    q = it->get<double>();
  } else if (it->is_string()) {
    auto v = shared::parse_int(shared::text::trim(it->get<std::string>()));
    if (!v) return std::nullopt;
    q = static_cast<double>(*v);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(q)) return std::nullopt;
  // The value is clamped while it is still a double, because casting one outside the range of long
  // long is undefined. 1e300 becomes 1000000 here, and -1e300 becomes -1000000 and then 1.
  return std::max<long long>(static_cast<long long>(std::clamp(std::trunc(q), -1e6, 1e6)), 1);
}

// Sends the cart to Shopify as variant ids and quantities alone; a price in the request is not
// passed on. A malformed line throws and ends in the general 500 answer below, while an unreadable
// quantity is answered with 400 and the item's title.
void checkout_shopify(web::Response& res, const StorefrontConfig& cfg, const json& items) {
  try {
    json lines = json::array();
    for (const auto& item : items) {
      if (!item.is_object()) throw std::runtime_error("cart line is not an object");
      std::string vid;
      if (item.contains("variant_id")) {
        if (!item["variant_id"].is_string()) throw std::runtime_error("variant_id is not text");
        vid = item["variant_id"].get<std::string>();
      }
      if (!vid.empty() && vid.rfind("gid://", 0) != 0) vid = "gid://shopify/ProductVariant/" + vid;
      auto qty = page_quantity(item);
      if (!qty)
        return json_error(res, "Invalid quantity for item: " + item.value("title", std::string("unknown")), 400);
      lines.push_back({{"variant_id", vid}, {"quantity", *qty}});
    }
    auto url = ShopifyStorefrontAdapter(shopify_domain_of(cfg), cfg.shopify_storefront_token).create_checkout(lines);
    if (!url) return json_error(res, "Could not create checkout", 500);
    res.json({{"url", *url}});
  } catch (const std::exception& e) {
    log()->error("Shopify checkout error: {}", e.what());
    json_error(res, "Checkout failed", 500);
  }
}

// The cart page's checkout. Cheap refusals come first (rate limit, slug, cart shape and size), so
// a refused request costs no catalogue lookups and no call to Stripe. The answer is the address to
// send the buyer to, or an error with its status.
void store_checkout(web::Request& req, web::Response& res) {
  // This counts in the same table as the checkout interface's attempts, so a buyer's tries at both
  // add up to one limit, whichever shop they are for.
  if (!_check_rate_limit(req.client_ip()))
    return json_error(res, "Too many requests. Please try again in a minute.", 429);
  auto slug = try_slug(req.param("shop_slug"));
  if (!slug || !StorefrontConfigManager(*slug).exists()) return json_error(res, "Store not found", 404);
  auto cfg = StorefrontConfigManager(*slug).load();
  auto body = json_body(req);
  // value() throws on JSON that is not an object, hence the test before it. A body of another
  // shape ends as an empty cart below.
  json items = body.is_object() ? body.value("items", json(nullptr)) : json(nullptr);
  if (!items.is_array() || items.empty()) return json_error(res, "Cart is empty", 400);
  if (items.size() > MAX_CART_LINES) return json_error(res, "Too many items in cart", 400);
  if (uses_shopify(cfg)) return checkout_shopify(res, cfg, items);

  StorefrontCatalog catalog(*slug);
  std::vector<PricedLine> lines;
  for (const auto& item : items) {
    // An entry that is not an object is passed over like an unknown product, and the rest of the
    // cart is still sold. The checkout interface differs: price_cart refuses the whole cart for
    // one such entry.
    if (!item.is_object()) continue;
    LineProblem problem;
    auto line = price_from_catalogue(catalog, item, &problem);
    // An option the product does not have is never charged as something else.
    if (problem.kind == LineProblem::kUnknownVariant)
      return json_error(res, "Invalid option for item: " + problem.product_title, 400);
    if (problem.kind == LineProblem::kUnreadablePrice)
      return json_error(res, size_not_for_sale_text(problem.product_title), 400);
    if (problem.kind == LineProblem::kNotPriced)
      return json_error(res, "Invalid price for item: " + problem.product_title, 400);
    if (!line) continue;  // not in the catalogue or not for sale: never priced from the request
    // The quantity is read after pricing because price_from_catalogue does not set it, and because
    // the message can then use the catalogue's title.
    auto qty = page_quantity(item);
    if (!qty || *qty > MAX_LINE_QUANTITY) return json_error(res, "Invalid quantity for item: " + line->title, 400);
    line->quantity = *qty;
    // Comparing with the first line is enough: each line already accepted had that same currency.
    if (!lines.empty() && lines.front().currency != line->currency)
      return json_error(res, "All items in a cart must share one currency.", 400);
    lines.push_back(std::move(*line));
  }
  if (lines.empty()) return json_error(res, "No valid items in cart", 400);
  // Stripe sends the buyer back to TOVRANE_BASE_URL, never to the request's Host header
  // (which anyone can set).
  auto host = base_url();
  if (!host) {
    log()->error("Page checkout for {} refused: TOVRANE_BASE_URL is not set", *slug);
    return json_error(res, NO_BASE_URL_TEXT, 503);
  }
  // Both addresses lead back to the cart page; only the query "checkout=success" tells a finished
  // payment from a cancelled one.
  auto session = _create_stripe_checkout(cfg, lines, *host + "/store/" + *slug + "/cart?checkout=success",
                                         *host + "/store/" + *slug + "/cart");
  if (!session.url) return json_error(res, session.error, session.status);
  res.json({{"url", *session.url}});
}

// ---- Admin ----

void store_admin(web::Request& req, web::Response& res, const std::string& url_slug) {
  auto slug = _sanitize_slug(url_slug);
  StorefrontConfig cfg;
  try {
    // Opening the page of a shop not yet made makes it: a slug a new shop may not take is
    // refused with its reason, as the admin writes are.
    cfg = StorefrontConfigManager(slug).load();
  } catch (const SlugError& e) {
    return json_error(res, e.what(), 400);
  }
  res.html(_render_admin(page_context(req), cfg, StorefrontCatalog(slug).list_products(), web::csrf_token(req)));
}

// Saves changed settings. The fields are checked before use because get<std::string>() on
// custom_css throws for a value that is not text, and it stands outside the try block: it depends
// on invalid_config_field having refused such a value.
void store_admin_config(web::Request& req, web::Response& res, const std::string& url_slug) {
  auto updates = json_body(req);
  if (!updates.is_object()) return json_error(res, "Invalid settings: a JSON object is expected", 400);
  if (auto bad = invalid_config_field(updates); !bad.empty()) return json_error(res, "Invalid value for " + bad, 400);
  if (updates.contains("custom_css"))
    updates["custom_css"] = _sanitize_custom_css(updates["custom_css"].get<std::string>());
  // The shop's secret key cannot be changed through this route. A request that carries one has it
  // dropped without an error, and its other fields are saved.
  updates.erase("stripe_secret_key");
  try {
    StorefrontConfigManager(url_slug).update(updates);
  } catch (const std::exception& e) {
    log()->error("Config save error: {}", e.what());
    return json_error(res, "Configuration save failed", 500);
  }
  res.json({{"ok", true}});
}

// Adds a product, or updates one when the body names an id. The variant checks run before the
// catalogue is opened, so a refused body leaves nothing half stored.
void store_admin_product(web::Request& req, web::Response& res, const std::string& url_slug) {
  auto body = json_body(req);
  if (!body.is_object()) return json_error(res, "Invalid product: a JSON object is expected", 400);
  if (auto bad = invalid_product_field(body); !bad.empty()) return json_error(res, "Invalid value for " + bad, 400);
  // A variant is chosen at checkout by its id: two with one id could charge the wrong size.
  // Variants without an id are given one when stored.
  if (body.contains("variants")) {
    std::set<std::string> seen;
    for (const auto& v : body["variants"]) {
      // An absent, null or empty text id counts as no id and is let through. One of another type
      // for which variant_id_of gives no text is refused.
      auto vid = StorefrontProduct::variant_id_of(v);
      if (v.contains("id") && !v["id"].is_null() && vid.empty() && !(v["id"].is_string()))
        return json_error(res, "Invalid value for variants: an id is text or a whole number", 400);
      // insert() reports false in its second member when the id is already in the set, which is
      // how a repeat is found in one pass.
      if (!vid.empty() && !seen.insert(vid).second)
        return json_error(res, "Invalid value for variants: the id \"" + vid + "\" is used twice", 400);
    }
    // A size is charged its own price: one that does not read as a number is refused here,
    // never stored to be sold at another price.
    if (auto bad = invalid_variant_price(body["variants"]); !bad.empty()) return json_error(res, bad, 400);
  }
  std::string id = body.value("id", std::string());
  // The id picks the product to change and is not one of the fields to store, so it is taken out
  // before the body reaches update_product or from_json.
  body.erase("id");
  StorefrontCatalog catalog(url_slug);
  try {
    if (!id.empty()) {
      // An id that is not in the catalogue is answered with 404; it does not create a product
      // under that id.
      auto updated = catalog.update_product(id, body);
      if (!updated) return json_error(res, "Product not found", 404);
      return void(res.json_ordered({{"ok", true}, {"product", updated->to_json()}}));
    }
    auto stored = catalog.add_product(StorefrontProduct::from_json(body));
    res.json_ordered({{"ok", true}, {"product", stored.to_json()}});
  } catch (const CatalogFull& e) {
    log()->warn("Product not saved for {}: {}", catalog.slug(), e.what());
    json_error(res, e.what(), 413);
  } catch (const std::exception& e) {
    log()->error("Product save error for {}: {}", catalog.slug(), e.what());
    json_error(res, "Product save failed", 500);
  }
}

void store_admin_product_delete(web::Request& req, web::Response& res, const std::string& url_slug) {
  try {
    if (!StorefrontCatalog(url_slug).delete_product(req.param("product_id")))
      return json_error(res, "Product not found", 404);
  } catch (const std::exception& e) {
    log()->error("Product delete error: {}", e.what());
    return json_error(res, "Product delete failed", 500);
  }
  res.json({{"ok", true}});
}

}  // namespace

// Builds one Stripe session for lines that are already priced and have their quantities set. On
// success url is filled and status is 200; otherwise url is empty, and status and error are what
// store_checkout sends on. The reason behind a Stripe failure goes to the log, not to the buyer.
PageCheckout _create_stripe_checkout(const StorefrontConfig& config, const std::vector<PricedLine>& lines,
                                     const std::string& success_url, const std::string& cancel_url) {
  auto key = !config.stripe_secret_key.empty() ? config.stripe_secret_key : platform_secret_key();
  if (key.empty()) {
    log()->error("No Stripe secret key configured for {}", config.shop_slug);
    return {std::nullopt, 500, CHECKOUT_NOT_CONFIGURED_TEXT};
  }
  json items = json::array();
  for (const auto& l : lines) {
    json product = {{"name", l.title}};
    if (!l.image.empty()) product["images"] = json::array({l.image});
    items.push_back(
        {{"price_data", {{"currency", l.currency}, {"product_data", product}, {"unit_amount", l.unit_amount}}},
         {"quantity", l.quantity}});
  }
  json params = {{"payment_method_types", json::array({"card"})},
                 {"line_items", items},
                 {"mode", "payment"},
                 {"success_url", success_url},
                 {"cancel_url", cancel_url},
                 {"shipping_address_collection", {{"allowed_countries", ALLOWED_SHIPPING_COUNTRIES()}}},
                 {"metadata", {{"shop_slug", config.shop_slug}}}};
  // A shop with a key of its own is paid into its own account; otherwise, once the artist's
  // Connect account can take charges, the sale is a destination charge to it, less the
  // platform's fee, as on the checkout interface.
  std::string account = config.stripe_secret_key.empty() ? ready_connect_account(config.shop_slug) : "";
  if (!account.empty()) {
    auto pct = _platform_fee_pct();
    // A fee setting that does not read as a percent stops the sale, since charging would mean
    // guessing the platform's share.
    if (!pct) {
      log()->error("Page checkout for {} refused: {}", config.shop_slug, platform_fee_problem());
      return {std::nullopt, 500, CHECKOUT_NOT_CONFIGURED_TEXT};
    }
    if (auto problem = make_destination_charge(params, config.shop_slug, lines, account, *pct))
      return {std::nullopt, 400, *problem};
  }
  // Must come after params has its metadata object, which the lines are written into. If they do
  // not fit, no session is opened.
  if (!put_cart_lines(params["metadata"], lines)) return {std::nullopt, 400, CART_TOO_LARGE_TEXT};
  auto r = stripe_post("checkout/sessions", params, key, StripeWait::kBuyer);
  if (!r.ok) {
    log()->error("Stripe checkout error for {}: {}", config.shop_slug, r.message);
    (void)note_checkout_failure(config.shop_slug, r, false);
    // The page checkout does not ask for automatic tax, so the call above passes false and a
    // refusal is not recorded as a tax setup problem. The buyer gets 503 when Stripe could not be
    // reached and 502 when it refused.
    if (r.unreachable) return {std::nullopt, 503, CHECKOUT_UNREACHABLE_TEXT};
    return {std::nullopt, 502, CHECKOUT_UNAVAILABLE_TEXT};
  }
  auto url = r.object.value("url", std::string());
  // A session without an address is of no use to the buyer, so it counts as a failure even though
  // Stripe accepted the request.
  if (url.empty()) {
    log()->error("Stripe checkout error for {}: the session has no address", config.shop_slug);
    return {std::nullopt, 502, CHECKOUT_UNAVAILABLE_TEXT};
  }
  // Cleared only once there is an address to send the buyer to, so the recorded problem stays
  // visible to the admin until a checkout works again.
  clear_checkout_problem(config.shop_slug);
  if (!account.empty()) log()->info("Page checkout for {} pays Connect account {}", config.shop_slug, account);
  return {url, 200, ""};
}

// Fills gaps from the drop itself: an empty SEO title becomes the title, an empty SEO description
// the first part of the description, and variants that are not an array become an empty one.
// Fields not set here, such as the currency, keep StorefrontProduct's defaults.
StorefrontProduct add_product_from_drop(const std::string& shop_slug, const std::string& title,
                                        const std::string& description, double price,
                                        const std::vector<std::string>& images, const DropProduct& extra) {
  StorefrontCatalog catalog(shop_slug);
  StorefrontProduct p;
  p.title = title;
  p.description = description;
  p.price = price;
  p.images = images;
  p.tags = extra.tags;
  p.category = extra.category;
  p.artist_name = extra.artist_name;
  p.variants = extra.variants.is_array() ? extra.variants : json::array();
  p.seo_title = !extra.seo_title.empty() ? extra.seo_title : title;
  p.seo_description =
      !extra.seo_description.empty() ? extra.seo_description : shared::text::utf8_head(description, 160);
  return catalog.add_product(std::move(p));
}

// The slash decides between the first two routes: without it the visitor is redirected, with it
// the home page is served. The admin routes are wrapped in _require_admin, which also supplies the
// handlers' third argument; a new admin route needs the same wrapping. The size limit for carts
// bounds the admin's JSON bodies too.
void register_storefront_routes(web::Router& router) {
  auto store = router.group("/store");
  store.get("/<shop_slug>", store_redirect_slash);
  store.get("/<shop_slug>/", store_home);
  store.get("/<shop_slug>/product/<product_slug>", store_product);
  store.get("/<shop_slug>/about", store_about);
  store.get("/<shop_slug>/cart", store_cart);
  store.post("/<shop_slug>/checkout", store_checkout, web::RouteOptions{MAX_CART_BYTES});
  store.get("/<shop_slug>/sitemap.xml", store_sitemap);
  store.get("/<shop_slug>/robots.txt", store_robots);
  store.get("/<shop_slug>/api/cart", cart_api_get);
  store.get("/<shop_slug>/admin", _require_admin(store_admin));
  store.post("/<shop_slug>/admin/config", _require_admin(store_admin_config), web::RouteOptions{MAX_CART_BYTES});
  store.post("/<shop_slug>/admin/product", _require_admin(store_admin_product), web::RouteOptions{MAX_CART_BYTES});
  store.del("/<shop_slug>/admin/product/<product_id>", _require_admin(store_admin_product_delete));
  register_store_admin_session_route(router);
}

}  // namespace tovrane::storefront
