#include "storefront/money.h"

#include <cfenv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "shared/static_data.h"
#include "shared/text_util.h"

namespace tovrane::storefront {

namespace {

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

std::optional<std::int64_t> to_minor_units(double price, const std::string& currency) {
  if (!std::isfinite(price)) return std::nullopt;
  double scaled = price * std::pow(10.0, minor_unit_exponent(currency));
  if (std::fabs(scaled) > 9e15) return std::nullopt;
  // Cut the binary noise of the multiplication (19.99 * 100 = 1998.9999...) before the
  // ties-to-even rounding.
  double cleaned = std::round(scaled * 1e6) / 1e6;
  return static_cast<std::int64_t>(std::nearbyint(cleaned));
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

std::optional<std::int64_t> percent_of(std::int64_t amount, int pct) {
  auto scaled = checked_mul(amount, pct);
  if (!scaled) return std::nullopt;
  return *scaled / 100;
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
