/*
 * Turns decimal prices into whole minor units, does percent and overflow-checked arithmetic on
 * them, and formats them for display. Unusual decimals, charge steps and symbols come from one
 * JSON table read at first use and looked up by upper-case code. A decimal price passes through
 * to_minor_units before formatting, so it is shown as the rounded charge amount.
 */
#include "storefront/money.h"

#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "shared/static_data.h"
#include "shared/text_util.h"

namespace tovrane::storefront {

namespace {

// Absent data yields an empty object and malformed text a discarded value, without an exception.
// Either way each lookup misses, so a currency falls back to two decimals, step 1 and its code in
// place of a symbol.
const nlohmann::json& table() {
  static const nlohmann::json t = [] {
    auto raw = shared::static_data("currencies.json");
    return raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json::object();
  }();
  return t;
}

bool listed(const char* list, const std::string& code) {
  auto it = table().find(list);
  if (it == table().end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get<std::string>() == code) return true;
  return false;
}

}  // namespace

int minor_unit_exponent(const std::string& currency) {
  auto code = shared::text::upper(currency);
  if (listed("zero_decimal", code)) return 0;
  if (listed("three_decimal", code)) return 3;
  return 2;
}

int charge_step(const std::string& currency) {
  auto code = shared::text::upper(currency);
  if (listed("three_decimal", code)) return 10;
  if (listed("whole_units_in_hundredths", code)) return 100;
  return 1;
}

std::optional<std::int64_t> to_minor_units(double price, const std::string& currency) {
  if (!std::isfinite(price)) return std::nullopt;
  const int step = charge_step(currency);
  double minor = price * std::pow(10.0, minor_unit_exponent(currency));
  // Up to 9e15, just under 2^53, a double still holds each whole number exactly, and the cast to
  // 64 bits cannot overflow.
  if (std::fabs(minor) > 9e15) return std::nullopt;
  double scaled = minor / step;
  // Cut the binary noise of the multiplication (19.99 * 100 = 1998.9999...) before the
  // ties-to-even rounding.
  double cleaned = std::round(scaled * 1e6) / 1e6;
  // Multiplying back after rounding keeps the result a multiple of the step: 5.125 KWD gives 5125,
  // then 512.5, rounds to 512 and ends as 5120.
  return static_cast<std::int64_t>(std::nearbyint(cleaned)) * step;
}

std::optional<Percent> Percent::parse(const std::string& raw) {
  auto text = shared::text::trim(raw);
  std::int64_t whole = 0, frac = 0;
  int whole_digits = 0, frac_digits = 0;
  size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (++whole_digits > 3) return std::nullopt;
    whole = whole * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      if (++frac_digits > 6) return std::nullopt;
      frac = frac * 10 + (text[i] - '0');
    }
    if (frac_digits == 0) return std::nullopt;
  }
  if (i != text.size() || whole_digits == 0) return std::nullopt;
  // Scales the digits read to millionths: for "12.5", frac is 5 with one digit, so five more zeros
  // make it 500000.
  for (int d = frac_digits; d < 6; ++d) frac *= 10;
  Percent p;
  p.millionths = whole * 1000000 + frac;
  // Three whole digits admit up to 999, and 100.000001 must be refused too.
  if (p.millionths > 100LL * 1000000) return std::nullopt;
  return p;
}

std::string Percent::text() const {
  auto out = std::to_string(millionths / 1000000);
  auto frac = std::to_string(millionths % 1000000);
  if (millionths % 1000000 == 0) return out;
  // Restores leading zeros that to_string drops: 5000 millionths becomes 005000, then "0.005" once
  // the trailing zeros go.
  frac = std::string(6 - frac.size(), '0') + frac;
  while (frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> percent_of(std::int64_t amount, Percent pct) {
  // The divisor joins 100 for percent with 1000000 for millionths. The product can exceed 64 bits
  // before the division; 1999 at 12.5 % gives 249.875, cut to 249.
  auto scaled = static_cast<__int128>(amount) * pct.millionths / 100000000;
  if (scaled > INT64_MAX || scaled < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(scaled);
}

std::string format_minor(std::int64_t amount, const std::string& currency) {
  auto code = shared::text::upper(currency.empty() ? "USD" : currency);
  int exp = minor_unit_exponent(code);
  std::string sign = amount < 0 ? "-" : "";
  std::uint64_t a = amount < 0 ? static_cast<std::uint64_t>(-amount) : static_cast<std::uint64_t>(amount);
  std::uint64_t div = 1;
  for (int i = 0; i < exp; ++i) div *= 10;
  std::string whole = std::to_string(a / div);
  std::string text = whole;
  if (exp > 0) {
    // Pads the remainder to the exponent's width, so 1205 US cents show as 12.05 and not 12.5.
    std::string frac = std::to_string(a % div);
    text += "." + std::string(exp - frac.size(), '0') + frac;
  }
  std::string symbol;
  if (auto s = table().find("symbols"); s != table().end() && s->contains(code) && (*s)[code].is_string())
    symbol = (*s)[code].get<std::string>();
  return sign + (symbol.empty() ? code + " " : symbol) + text;
}

std::string format_price(double amount, const std::string& currency) {
  auto minor = to_minor_units(amount, currency.empty() ? "USD" : currency);
  return format_minor(minor.value_or(0), currency);
}

}  // namespace tovrane::storefront
