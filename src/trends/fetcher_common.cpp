/*
 * Small building blocks for the fetchers: matching text against a run's keywords, building
 * results, finding credentials, and reading and formatting reply values. Missing or wrongly typed
 * input mostly turns into an empty or default value here, so callers can chain these calls without
 * checking each step.
 */
#include "trends/fetcher_common.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "shared/text_util.h"
#include "trends/polite_fetch.h"

namespace tovrane::trends {

namespace text = shared::text;
using nlohmann::json;

std::vector<std::string> wanted_terms(const std::string& subject, const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const auto& k : _keyword_list(subject, keywords)) out.push_back(text::lower(k));
  return out;
}

// Only the haystack is lower-cased here, so the terms must already be lower case, as wanted_terms
// returns them. Matching is by substring: "art" also matches "party".
bool is_relevant(const std::vector<std::string>& wanted, const std::string& haystack) {
  if (wanted.empty()) return true;
  const auto low = text::lower(haystack);
  return std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return low.find(w) != std::string::npos; });
}

ProviderStatus make_status(const std::string& provider, const std::string& status, std::optional<std::string> reason,
                           size_t count) {
  return ProviderStatus{provider, status, std::move(reason), static_cast<int>(count)};
}

ProviderResult no_signals(const std::string& provider, const std::string& status, const std::string& reason) {
  return {{}, make_status(provider, status, reason, 0)};
}

std::string resolve_credential(const std::string& argument, std::initializer_list<const char*> env_names) {
  auto v = text::trim(argument);
  if (!v.empty()) return v;
  // Settings come from the calling thread's fetch context when one is installed. Names are tried
  // in the order given, and blank values are skipped.
  const auto settings = fetch_settings();
  for (const char* name : env_names) {
    v = text::trim(settings.get(name));
    if (!v.empty()) return v;
  }
  return "";
}

std::string join_first(const std::vector<std::string>& items, size_t n, const std::string& sep) {
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<long>(std::min(n, items.size())));
  return text::join(head, sep);
}

// Integers become decimal text; fractions, booleans, null and nested values give "".
std::string json_text(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const auto& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

// The result refers into obj or to a shared static null, so obj must outlive it. The null lets
// lookups nest, since a missing outer key just makes the inner lookup return null too.
const json& json_at(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object() || !obj.contains(key)) return null_value;
  return obj[key];
}

std::string with_commas(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Digits are added from the right: for 1234567 a comma goes in once 567 and again once 4,567
    // is built. The count test prevents a trailing comma.
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return (n < 0 ? "-" : "") + out;
}

std::string region_of(const ProviderArgs& a) { return a.region && !a.region->empty() ? *a.region : DEFAULT_REGION; }

std::optional<std::string> nonempty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace tovrane::trends
