/*
 * Carries a cart's lines through a checkout session's metadata and turns them back into order
 * items and an HTML summary. The lines are packed as one compact JSON text, cut into numbered
 * string keys, then joined in the same order and checked when read. Titles, variant names and
 * images are looked up in the catalogue at that later moment, while quantities and unit amounts
 * stay as packed. Writer and reader must agree on the key prefix, the key limit and the position
 * of the four values in a line.
 */
#include "storefront/order_lines.h"

#include <spdlog/spdlog.h>

#include "shared/text_util.h"
#include "storefront/money.h"
#include "storefront/shop_data.h"
#include "storefront/storefront_checkout.h"
#include "storefront/storefront_common.h"

namespace tovrane::storefront {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing key, a null, a non-string value and a non-object all read as "", so callers need only
// one emptiness test.
std::string line_field(const ordered_json& obj, const char* key) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  return obj.is_object() && it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string line_esc(const std::string& s) { return shared::text::escape_html(s); }

// The lines a session's metadata carries, as [product id, variant id, quantity, unit amount].
json packed_lines_of(const json& metadata) {
  if (!metadata.is_object()) return json::array();
  std::string text;
  for (size_t i = 1; i <= CART_LINES_MAX_KEYS; ++i) {
    auto it = metadata.find(CART_LINES_KEY_PREFIX + std::to_string(i));
    // Pieces are numbered from 1 without gaps, so the first missing key marks the end of the text.
    if (it == metadata.end() || !it->is_string()) break;
    text += it->get<std::string>();
  }
  if (text.empty()) return json::array();
  auto lines = json::parse(text, nullptr, false);
  // A text that does not parse is not an array and fails here. One malformed line refuses the
  // whole list, so an order is never shown with only some of its items.
  bool ok = lines.is_array();
  for (const auto& l : ok ? lines : json::array())
    ok = ok && l.is_array() && l.size() == 4 && l[0].is_string() && l[1].is_string() && l[2].is_number_integer() &&
         l[3].is_number_integer();
  if (!ok) {
    checkout_log()->warn("The cart lines of a session could not be read: {}", shared::text::utf8_head(text, 200));
    return json::array();
  }
  return lines;
}

}  // namespace

bool put_cart_lines(json& metadata, const std::vector<PricedLine>& lines) {
  json packed = json::array();
  // The position of each value is the format: packed_lines_of checks the types by index, and
  // order_line_items reads them the same way.
  for (const auto& l : lines) packed.push_back({l.product_id, l.variant_id, l.quantity, l.unit_amount});
  // ASCII only, so that a piece never splits a character.
  auto text = packed.dump(-1, ' ', true);
  // Division rounded up, so a partly filled last piece gets its own key: one character more than a
  // full piece needs two keys. The limit is checked before anything is written, so a false result
  // leaves the metadata untouched.
  size_t keys = (text.size() + CART_LINES_VALUE_CHARS - 1) / CART_LINES_VALUE_CHARS;
  if (keys > CART_LINES_MAX_KEYS) return false;
  for (size_t i = 0; i < keys; ++i)
    metadata[CART_LINES_KEY_PREFIX + std::to_string(i + 1)] =
        text.substr(i * CART_LINES_VALUE_CHARS, CART_LINES_VALUE_CHARS);
  return true;
}

ordered_json order_line_items(const std::string& slug, const json& metadata) {
  ordered_json out = ordered_json::array();
  auto lines = packed_lines_of(metadata);
  if (lines.empty()) return out;
  std::optional<StorefrontCatalog> catalog;
  // A catalogue that cannot be opened costs only titles, variant names and images. The items still
  // come out with their ids, quantities and amounts.
  try {
    catalog.emplace(slug);
  } catch (const std::exception& e) {
    checkout_log()->warn("Order lines of {}: no catalogue ({})", slug, e.what());
  }
  for (const auto& l : lines) {
    auto product_id = l[0].get<std::string>(), variant_id = l[1].get<std::string>();
    std::optional<StorefrontProduct> product;
    if (catalog) product = catalog->get_product(product_id);
    const json* variant = product ? product->variant(variant_id) : nullptr;
    auto variant_title = variant && variant->contains("title") && (*variant)["title"].is_string()
                             ? (*variant)["title"].get<std::string>()
                             : std::string();
    ordered_json item;
    item["product_id"] = product_id;
    // Left empty when the product is not found; order_lines_html then shows the product id
    // instead.
    item["title"] = product ? product->title : "";
    // Null means the line has no variant. An id whose variant is not found keeps the id with an
    // empty name, which the HTML shows as "option" and the id.
    item["variant_id"] = variant_id.empty() ? ordered_json(nullptr) : ordered_json(variant_id);
    item["variant"] = variant_id.empty() ? ordered_json(nullptr) : ordered_json(variant_title);
    item["quantity"] = l[2].get<long long>();
    // Taken from the metadata, so a later price change in the catalogue does not alter what the
    // order shows.
    item["unit_amount"] = l[3].get<std::int64_t>();
    item["image"] = product ? product->primary_image() : "";
    out.push_back(std::move(item));
  }
  return out;
}

// Values from the order go through line_esc before they join the markup, including the image
// address inside its attribute; a new field needs the same.
std::string order_lines_html(const ordered_json& order) {
  auto currency = line_field(order, "currency");
  if (currency.empty()) currency = "usd";
  std::string html = "<h3 style=\"margin:20px 0 6px\">Items</h3>";
  auto items = order.is_object() && order.contains("line_items") ? order["line_items"] : ordered_json();
  if (!items.is_array() || items.empty()) {
    html += "<p>This order carries no item list: look the sale up in Stripe before fulfilling it.</p>";
  } else {
    html += "<table style=\"width:100%;border-collapse:collapse\">";
    for (const auto& it : items) {
      auto title = line_field(it, "title");
      if (title.empty()) title = "Product " + line_field(it, "product_id") + " (no longer in the catalogue)";
      auto variant = line_field(it, "variant");
      if (variant.empty() && !line_field(it, "variant_id").empty()) variant = "option " + line_field(it, "variant_id");
      auto quantity = it.value("quantity", ordered_json(0));
      auto unit = it.value("unit_amount", ordered_json(0));
      auto image = line_field(it, "image");
      std::string name = "<strong>" + line_esc(title) + "</strong>";
      if (!variant.empty()) name += " &middot; " + line_esc(variant);
      name += "<br><span style=\"font-size:12px;color:#6b7280\">product " + line_esc(line_field(it, "product_id"));
      if (!image.empty()) name += " &middot; <a href=\"" + line_esc(image) + "\">image</a>";
      name += "</span>";
      html += "<tr><td style=\"padding:6px 0;vertical-align:top\">" + line_esc(quantity.dump()) + " &times;</td>";
      html += "<td style=\"padding:6px 8px\">" + name + "</td>";
      // format_minor needs a whole number of minor units; a unit amount of another type is shown
      // as "unknown" rather than as a made-up price.
      html += "<td style=\"padding:6px 0;text-align:right;vertical-align:top\">" +
              line_esc(unit.is_number_integer() ? format_minor(unit.get<std::int64_t>(), currency) : "unknown") +
              " each</td></tr>";
    }
    html += "</table>";
  }
  html += "<h3 style=\"margin:20px 0 6px\">Ship to</h3>";
  auto address = order.is_object() && order.contains("shipping_address") ? order["shipping_address"] : ordered_json();
  // A missing or null address ends the summary here, after the items have already been added.
  if (!address.is_object()) return html + "<p>No shipping address was given: ask the buyer before fulfilling.</p>";
  std::vector<std::string> rows;
  if (auto name = line_field(order, "shipping_name"); !name.empty()) rows.push_back(name);
  for (const char* k : {"line1", "line2"})
    if (auto v = line_field(address, k); !v.empty()) rows.push_back(v);
  // City, state and postal code share one row, with a space only between the parts present: a city
  // "Austin" and code "78701" without a state give "Austin 78701".
  std::string place;
  for (const char* k : {"city", "state", "postal_code"})
    if (auto v = line_field(address, k); !v.empty()) place += (place.empty() ? "" : " ") + v;
  if (!place.empty()) rows.push_back(place);
  if (auto v = line_field(address, "country"); !v.empty()) rows.push_back(v);
  html += "<p>";
  for (size_t i = 0; i < rows.size(); ++i) html += (i ? "<br>" : "") + line_esc(rows[i]);
  return html + "</p>";
}

}  // namespace tovrane::storefront
