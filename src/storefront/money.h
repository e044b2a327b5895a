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
// Overflow-checked arithmetic on amounts in minor units: nothing when the result does not
// fit in 64 bits. percent_of rounds down, as Stripe's own fee amounts are whole.
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> percent_of(std::int64_t amount, int pct);
// The shown price: symbol and the amount with the currency's decimals ("$12.50",
// "€8.00"); currencies without a symbol show their code first ("CHF 12.50").
std::string format_price(double amount, const std::string& currency);
// The shown form of an amount in minor units.
std::string format_minor(std::int64_t amount, const std::string& currency);

}  // namespace tovrane::storefront
