#include "shared/settings_view.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tovrane::shared {
namespace {

// Innermost scope last. Weak references: a scope that ends (on whatever thread) is no longer seen.
thread_local std::vector<std::weak_ptr<const SettingsMap>> t_scopes;

std::optional<std::string> lookup(const std::shared_ptr<const SettingsMap>& map, const std::string& name) {
  if (!map) return std::nullopt;
  auto it = map->find(name);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

}  // namespace

SettingsView SettingsView::with_overlay(SettingsMap values) {
  SettingsView v;
  v.overlay_ = std::make_shared<const SettingsMap>(std::move(values));
  return v;
}

SettingsView SettingsView::on_base(std::shared_ptr<const SettingsMap> base) {
  SettingsView v;
  v.base_ = std::move(base);
  return v;
}

SettingsView SettingsView::overlaid(const SettingsMap& values) const {
  SettingsMap merged = values;
  if (overlay_) merged.insert(overlay_->begin(), overlay_->end());  // keeps the new values
  SettingsView v = *this;
  v.overlay_ = std::make_shared<const SettingsMap>(std::move(merged));
  return v;
}

std::optional<std::string> SettingsView::find(const std::string& name) const {
  if (auto v = lookup(overlay_, name)) return v;
  for (auto it = t_scopes.rbegin(); it != t_scopes.rend(); ++it) {
    if (auto v = lookup(it->lock(), name)) return v;
  }
  if (base_) return lookup(base_, name);
  const char* env = std::getenv(name.c_str());
  if (!env) return std::nullopt;
  return std::string(env);
}

std::string SettingsView::get(const std::string& name, const std::string& fallback) const {
  auto v = find(name);
  return v ? *v : fallback;
}

std::string SettingsView::get_nonempty(const std::string& name, const std::string& fallback) const {
  auto v = find(name);
  return (v && !v->empty()) ? *v : fallback;
}

ScopedSettings::ScopedSettings(SettingsMap values) : values_(std::make_shared<const SettingsMap>(std::move(values))) {
  std::erase_if(t_scopes, [](const auto& w) { return w.expired(); });
  t_scopes.push_back(values_);
}

ScopedSettings::~ScopedSettings() {
  // Dropping the values ends the scope even when it was made on another thread; the entry
  // left on the creating thread is skipped and pruned there.
  values_.reset();
  std::erase_if(t_scopes, [](const auto& w) { return w.expired(); });
}

}  // namespace tovrane::shared
