#include "web/session_end.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "web/app_log.h"
#include "web/router.h"
#include "web/security.h"
#include "web/settings_store.h"
#include "shared/clock.h"
#include "shared/held_folder.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

constexpr const char* kNotBeforeFile = "session_not_before.json";
// The ended sessions an account keeps on record. Past this (a sign-in and sign-out loop), the
// account's sessions issued before the current second all end instead, and only the record of
// the sessions ended in this second is kept: one is never let back in to make room, and a
// sign-in in this second still holds.
constexpr std::size_t kMaxEndedSessions = 512;

// What an account's file holds: the not-before second of all its sessions, and the ended
// sessions, each with the second it ended.
struct Ended {
  long long not_before = 0;
  std::map<std::string, long long> sessions;
};

std::mutex g_lock;
std::map<fs::path, Ended> g_ended;  // the account's file -> what it holds
// How long a session cookie lasts: an ended session's record is needed no longer.
std::atomic<long long> g_session_lifetime{30LL * 24 * 3600};

fs::path not_before_file(const AccountScope& scope) { return scope.state_file(shared::get_app_dir() / kNotBeforeFile); }

long long now_second() { return static_cast<long long>(std::floor(shared::epoch_now())); }

// Under g_lock.
Ended& ended_locked(const fs::path& file) {
  auto it = g_ended.find(file);
  if (it != g_ended.end()) return it->second;
  Ended value;
  try {
    auto stored = shared::read_json(file, nlohmann::json::object());
    if (stored.is_object() && stored.contains("not_before") && stored["not_before"].is_number())
      value.not_before = stored["not_before"].get<long long>();
    if (stored.is_object() && stored.contains("ended") && stored["ended"].is_object())
      for (auto e = stored["ended"].begin(); e != stored["ended"].end(); ++e)
        if (e.value().is_number()) value.sessions[e.key()] = e.value().get<long long>();
  } catch (const std::exception& e) {
    logger()->warn("Could not read {}: {}", kNotBeforeFile, e.what());
  }
  return g_ended[file] = std::move(value);
}

// Under g_lock.
void store_locked(const fs::path& file, const Ended& value) {
  nlohmann::json out = {{"not_before", value.not_before}};
  if (!value.sessions.empty()) out["ended"] = value.sessions;
  try {
    shared::make_folders(file.parent_path());
    shared::write_json_atomic(file, out);
  } catch (const std::exception& e) {
    // The time still holds in this process; only a restart would forget it.
    logger()->error("Could not store the sign-out time: {}", e.what());
  }
}

}  // namespace

void end_sessions(const AccountScope& scope) {
  const auto now = now_second();
  const auto path = not_before_file(scope);
  std::lock_guard<std::mutex> lock(g_lock);
  auto& ended = ended_locked(path);
  ended.not_before = std::max(now, ended.not_before);
  store_locked(path, ended);
}

void end_session(const AccountScope& scope, const std::string& session_id) {
  if (session_id.empty()) return end_sessions(scope);
  const auto now = now_second();
  const auto path = not_before_file(scope);
  std::lock_guard<std::mutex> lock(g_lock);
  auto& ended = ended_locked(path);
  // A session that ended longer ago than a cookie lasts (and a minute more, for a request that
  // was in flight at its sign-out) has no cookie left to refuse.
  const long long kept = g_session_lifetime.load() + 60;
  for (auto it = ended.sessions.begin(); it != ended.sessions.end();)
    it = it->second < now - kept ? ended.sessions.erase(it) : std::next(it);
  ended.sessions[session_id] = now;
  if (ended.sessions.size() > kMaxEndedSessions) {
    // Not this second itself: a cookie issued in it may be a sign-in that comes after this
    // sign-out. The sessions that ended before it were issued before it, so the time ends them;
    // those that ended in it stay on record.
    if (ended.not_before < now - 1)
      logger()->warn("{} sessions of one account ended within a session's lifetime; all its sessions end now",
                     ended.sessions.size());
    ended.not_before = std::max(now - 1, ended.not_before);
    for (auto it = ended.sessions.begin(); it != ended.sessions.end();)
      it = it->second < now ? ended.sessions.erase(it) : std::next(it);
  }
  store_locked(path, ended);
}

void end_own_session(Request& req) {
  auto& session = req.session();
  if (!session.signed_in() || request_from_another_site(req)) return;
  end_session(req.scope(), session.id());
}

bool session_not_ended(const AccountScope& scope, long long issued, const std::string& session_id) {
  const auto path = not_before_file(scope);
  std::lock_guard<std::mutex> lock(g_lock);
  const auto& ended = ended_locked(path);
  if (issued <= ended.not_before) return false;
  // An ended session's id is never given again, so any cookie of it is refused, also one a
  // request still in flight at the sign-out sent back after it.
  return session_id.empty() || ended.sessions.count(session_id) == 0;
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
  g_session_lifetime = router.session_settings().lifetime_seconds;
  router.set_session_validator([](const nlohmann::json& data, long long issued) {
    auto sid = data.is_object() ? data.find("_sid") : data.end();
    return session_not_ended(session_scope(data), issued,
                             sid != data.end() && sid->is_string() ? sid->get<std::string>() : std::string());
  });
}

void reset_session_end_cache() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_ended.clear();
}

}  // namespace tovrane::web
