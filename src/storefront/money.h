#pragma once
// Prices in a product's own currency: the minor unit Stripe charges in, and the shown form.
#include <cstdint>
#include <optional>
#include <string>

namespace tovrane::storefront {

// Decimal places of the currency's minor unit (2 for most, 0 for JPY, 3 for KWD).
int minor_unit_exponent(const std::string& currency);
// The price in the currency's minor unit, rounded to the nearest with ties to even
// (19.99 USD -> 1999). Nothing for a price that is not finite.
std::optional<std::int64_t> to_minor_units(double price, const std::string& currency);
// The shown price: symbol and the amount with the currency's decimals ("$12.50",
// "€8.00"); currencies without a symbol show their code first ("CHF 12.50").
std::string format_price(double amount, const std::string& currency);
// The shown form of an amount in minor units.
std::string format_minor(std::int64_t amount, const std::string& currency);

}  // namespace tovrane::storefront
