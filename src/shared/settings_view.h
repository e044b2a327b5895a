#pragma once
// Settings reach code as values. A SettingsView answers "what is NAME for this call" from
// three layers, first match wins:
//   1. the call's own values (an overlay the caller passes in);
//   2. the values installed on the current thread by ScopedSettings (innermost first),
//      e.g. the signed-in user's model key for the length of one web request;
//   3. the base: a snapshot map when the view was given one (the worker's settings of this
//      tick), else the process environment read at call time.
// Nothing here ever writes the process environment.
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tovrane::shared {

using SettingsMap = std::map<std::string, std::string>;

class SettingsView {
 public:
  // Thread scope, then the process environment.
  SettingsView() = default;

  // Values of the call over the thread scope and the environment.
  static SettingsView with_overlay(SettingsMap values);
  // A base snapshot in place of the process environment (names absent from the snapshot
  // are unset), under the thread scope.
  static SettingsView on_base(std::shared_ptr<const SettingsMap> base);

  // A copy whose overlay additionally holds these values (they win over the existing overlay).
  SettingsView overlaid(const SettingsMap& values) const;

  // The value, or nullopt when the name is set in no layer.
  std::optional<std::string> find(const std::string& name) const;
  // The value, or the fallback when the name is set in no layer (a set empty value stays empty).
  std::string get(const std::string& name, const std::string& fallback = "") const;
  // The value, or the fallback when it is unset or empty.
  std::string get_nonempty(const std::string& name, const std::string& fallback = "") const;

 private:
  std::shared_ptr<const SettingsMap> overlay_;
  std::shared_ptr<const SettingsMap> base_;
};

// Installs values for every SettingsView read on this thread while the object lives.
// Scopes nest; the innermost wins. Other threads never see them, and once the object is
// destroyed (on any thread) no thread sees them.
class ScopedSettings {
 public:
  explicit ScopedSettings(SettingsMap values);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::shared_ptr<const SettingsMap> values_;
};

}  // namespace tovrane::shared
