#pragma once
// What a buyer bought and where it ships, for the artist who fulfils the order: the cart's
// lines travel in the Checkout Session's metadata (so Stripe's event brings them back with
// no further call, also for a Connect sale the artist's own Stripe account never sees), are
// stored with the order as `line_items`, and are listed with the shipping address in the
// order e-mail.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrane::storefront {

struct PricedLine;

// Metadata keys of the lines: cart_lines_1, cart_lines_2, ... each holding a piece of one
// JSON text (Stripe keeps at most 500 characters a value and 50 keys a session).
inline constexpr const char* CART_LINES_KEY_PREFIX = "cart_lines_";
inline constexpr size_t CART_LINES_VALUE_CHARS = 500;
inline constexpr size_t CART_LINES_MAX_KEYS = 40;

// Adds the lines (product id, variant id, quantity, unit amount) to a session's metadata.
// False, adding nothing, when they do not fit.
bool put_cart_lines(nlohmann::json& metadata, const std::vector<PricedLine>& lines);

// The order's `line_items` from a session's metadata: per line `product_id`, `title`,
// `variant_id`, `variant` (the variant's title), `quantity`, `unit_amount` (as charged) and
// `image`, the titles and image from the shop's catalogue (a product removed since keeps its
// id, with an empty title). Empty when the session carries no lines.
nlohmann::ordered_json order_line_items(const std::string& slug, const nlohmann::json& metadata);

// The order e-mail's account of what to send where: the lines (or a note that the order
// carries none) and the shipping address, as HTML.
std::string order_lines_html(const nlohmann::ordered_json& order);

}  // namespace tovrane::storefront
