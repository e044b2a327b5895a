#include "worker/drop/drop_outcomes.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include "shared/clock.h"
#include "shared/tovrane_utils.h"
#include "worker/shopify/pending_sync.h"

namespace tovrane::worker {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kKeptDrops = 50;
std::mutex g_outcomes_mu;

std::string utc_now_iso() {
  std::time_t t = static_cast<std::time_t>(shared::epoch_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

json ProviderOutcome::to_json() const {
  json j = {{"state", state}};
  if (count > 0 || state == "created") j["count"] = count;
  if (!reason.empty()) j["reason"] = reason;
  for (const auto& [name, t] : templates) {
    json e = {{"state", t.state}};
    if (!t.reason.empty()) e["reason"] = t.reason;
    if (t.state == "failed") e["retried"] = t.can_pass;
    j["templates"][name] = e;
  }
  return j;
}

std::vector<std::string> ProviderOutcome::failed_templates(bool only_passing) const {
  std::vector<std::string> out;
  for (const auto& [name, t] : templates)
    if (t.state == "failed" && (!only_passing || t.can_pass)) out.push_back(name);
  return out;
}

ProviderOutcome ProviderOutcome::from(const json& j) {
  ProviderOutcome o;
  if (!j.is_object()) return o;
  o.state = j.value("state", "");
  o.count = j.value("count", 0LL);
  o.reason = j.value("reason", "");
  if (j.contains("templates") && j["templates"].is_object())
    for (const auto& [name, t] : j["templates"].items())
      if (t.is_object()) o.templates[name] = {t.value("state", ""), t.value("reason", ""), t.value("retried", false)};
  return o;
}

std::string provider_label(const std::string& key) {
  if (key == "gelato") return "Gelato";
  if (key == "printful") return "Printful";
  if (key == "printify") return "Printify";
  return key;
}

fs::path drop_outcomes_file() { return pending_sync_file().parent_path() / "drop_outcomes.json"; }

json read_drop_outcomes() {
  auto j = shared::read_json_state(drop_outcomes_file(), json::object());
  return j.is_object() ? j : json::object();
}

void record_drop_outcome(const std::string& stem, const std::string& title, const std::string& result,
                         const ProviderOutcomes& providers, bool fallback_copy) {
  std::lock_guard lock(g_outcomes_mu);
  json all = read_drop_outcomes();
  json list = json::object();
  for (const auto& [key, o] : providers) list[key] = o.to_json();
  all[stem] = {{"title", title}, {"result", result}, {"at", utc_now_iso()}, {"providers", list}};
  if (fallback_copy) all[stem]["fallback_copy"] = true;
  if (all.size() > kKeptDrops) {
    std::vector<std::pair<std::string, std::string>> by_age;
    for (const auto& [k, v] : all.items()) by_age.emplace_back(v.is_object() ? v.value("at", "") : "", k);
    std::sort(by_age.begin(), by_age.end());
    for (size_t i = 0; i + kKeptDrops < by_age.size(); ++i) all.erase(by_age[i].second);
  }
  shared::write_json_atomic(drop_outcomes_file(), all);
}

}  // namespace tovrane::worker
