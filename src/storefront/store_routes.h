#pragma once
// The HTTP face of the hosted stores under /store: pages, sitemap and robots, the page
// checkout the cart page calls, and the customiser's admin routes; plus the drop hook that
// turns a finished drop into a store product.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "web/router.h"
#include "storefront/shop_data.h"
#include "storefront/storefront_checkout.h"

namespace tovrane::storefront {

// storefront_bp: the store routes (pages, checkout, admin) and the owner's sign-in route.
void register_storefront_routes(web::Router& router);

// The outcome of a page checkout's session: its address, or the status and the text the
// buyer reads (no key, Stripe unreachable, Stripe refused; the reason is logged).
struct PageCheckout {
  std::optional<std::string> url;
  int status = 0;
  std::string error;
};
// A Stripe Checkout Session for priced lines with the shop's own key, else
// STRIPE_SECRET_KEY.
PageCheckout _create_stripe_checkout(const StorefrontConfig& config, const std::vector<PricedLine>& lines,
                                     const std::string& success_url, const std::string& cancel_url);

struct DropProduct {
  std::vector<std::string> tags;
  std::string category;
  std::string artist_name;
  nlohmann::json variants = nlohmann::json::array();
  std::string seo_title;
  std::string seo_description;
};
// Adds a finished drop's artwork to a shop's catalogue (throws SlugError for a bad slug).
StorefrontProduct add_product_from_drop(const std::string& shop_slug, const std::string& title,
                                        const std::string& description, double price,
                                        const std::vector<std::string>& images, const DropProduct& extra = {});

}  // namespace tovrane::storefront
