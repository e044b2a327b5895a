#pragma once
// Prices in a product's own currency: the minor unit Stripe charges in, and the shown form.
#include <cstdint>
#include <optional>
#include <string>

namespace tovrane::storefront {

// Decimal places of the currency's minor unit as Stripe takes amounts (2 for most, 0 for
// JPY, 3 for KWD; 2 for ISK and UGX, which Stripe still writes in hundredths).
int minor_unit_exponent(const std::string& currency);
// The smallest step of a charge in minor units: 10 for the three-decimal currencies
// (Stripe wants their last digit 0), 100 for HUF, ISK, TWD and UGX (whole units only),
// else 1.
int charge_step(const std::string& currency);
// The price in the currency's minor unit, rounded to the nearest charge step with ties to
// even (19.99 USD -> 1999, 5.125 KWD -> 5120, 499.5 ISK -> 50000). Nothing for a price that
// is not finite.
std::optional<std::int64_t> to_minor_units(double price, const std::string& currency);

// A percent held exactly to six decimals (12.5 % is 12500000 millionths).
struct Percent {
  std::int64_t millionths = 0;
  constexpr Percent() = default;
  constexpr Percent(int whole) : millionths(static_cast<std::int64_t>(whole) * 1000000) {}
  // A whole or decimal number from 0 to 100 with at most six decimals ("15", "12.5");
  // nothing for anything else.
  static std::optional<Percent> parse(const std::string& text);
  // "15", "12.5".
  std::string text() const;
};

// Overflow-checked arithmetic on amounts in minor units: nothing when the result does not
// fit in 64 bits. percent_of rounds down, as Stripe's own fee amounts are whole.
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> percent_of(std::int64_t amount, Percent pct);
// The shown price: symbol and the amount with the currency's decimals ("$12.50",
// "€8.00"); currencies without a symbol show their code first ("CHF 12.50").
std::string format_price(double amount, const std::string& currency);
// The shown form of an amount in minor units.
std::string format_minor(std::int64_t amount, const std::string& currency);

}  // namespace tovrane::storefront
