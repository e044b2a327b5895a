#include "web/session_end.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "web/app_log.h"
#include "web/router.h"
#include "web/settings_store.h"
#include "shared/clock.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

constexpr const char* kNotBeforeFile = "session_not_before.json";

std::mutex g_lock;
std::map<fs::path, long long> g_not_before;  // the account's file -> not-before second

fs::path not_before_file(const AccountScope& scope) { return scope.state_file(shared::get_app_dir() / kNotBeforeFile); }

// Under g_lock.
long long not_before_locked(const fs::path& file) {
  auto it = g_not_before.find(file);
  if (it != g_not_before.end()) return it->second;
  long long value = 0;
  try {
    auto stored = shared::read_json(file, nlohmann::json::object());
    if (stored.is_object() && stored.contains("not_before") && stored["not_before"].is_number())
      value = stored["not_before"].get<long long>();
  } catch (const std::exception& e) {
    logger()->warn("Could not read {}: {}", kNotBeforeFile, e.what());
  }
  g_not_before[file] = value;
  return value;
}

}  // namespace

void end_sessions(const AccountScope& scope) {
  const auto now = static_cast<long long>(std::floor(shared::epoch_now()));
  const auto path = not_before_file(scope);
  std::lock_guard<std::mutex> lock(g_lock);
  const long long value = std::max(now, not_before_locked(path));
  g_not_before[path] = value;
  try {
    fs::create_directories(path.parent_path());
    shared::write_json_atomic(path, nlohmann::json{{"not_before", value}});
  } catch (const std::exception& e) {
    // The time still holds in this process; only a restart would forget it.
    logger()->error("Could not store the sign-out time: {}", e.what());
  }
}

bool session_not_ended(const AccountScope& scope, long long issued) {
  const auto path = not_before_file(scope);
  std::lock_guard<std::mutex> lock(g_lock);
  return issued > not_before_locked(path);
}

AccountScope session_scope(const nlohmann::json& data) {
  AccountScope scope;
  if (data.is_object() && data.value("_authed", false) == true) {
    auto it = data.find("user_id");
    if (it != data.end() && it->is_string()) scope.key = it->get<std::string>();
  }
  return scope;
}

void install_session_end_check(Router& router) {
  router.set_session_validator(
      [](const nlohmann::json& data, long long issued) { return session_not_ended(session_scope(data), issued); });
}

void reset_session_end_cache() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_not_before.clear();
}

}  // namespace tovrane::web
