/*
 * Keeps the three template lists in the store that fits the scope: the account row when the scope
 * yields a storage key, otherwise a JSON file in the app directory. The kind selects the key and
 * the file name, and the named wrappers at the end only fix the kind. Writes and updates take one
 * lock, check that the value is an array, save to the main store and then copy the list into the
 * settings. Plain reads take no lock.
 */
#include "providers/template_stores.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "shared/db.h"
#include "shared/log.h"
#include "shared/tovrane_utils.h"
#include "shared/worker_settings.h"

namespace tovrane::providers {

using json = nlohmann::json;

const char* template_key(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::kGelato:
      return "templates";
    case TemplateKind::kPrintful:
      return "printful_templates";
    case TemplateKind::kPrintify:
      return "printify_templates";
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return "templates";
}

const char* template_file(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::kGelato:
      return "templates.json";
    case TemplateKind::kPrintful:
      return "printful_templates.json";
    case TemplateKind::kPrintify:
      return "printify_templates.json";
  }
  return "templates.json";
}

namespace {

// One lock covers all kinds and scopes, so a save for one account waits for a template save of
// another.
std::mutex& store_mutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path desktop_file(TemplateKind kind) { return shared::get_app_dir() / template_file(kind); }

// A null, an object or a scalar becomes an empty array, so readers can iterate the result without
// a type check.
json as_list(json value) { return value.is_array() ? value : json::array(); }

// The stored list; nullopt when the account store failed (so that a change is not built on
// an empty list that only stands for an error).
std::optional<json> try_read(TemplateKind kind, const web::AccountScope& scope) {
  if (auto key = web::_config_storage_key(scope)) {
    auto list = shared::db::try_load_user_templates(*key, template_key(kind));
    if (!list) return std::nullopt;
    return as_list(*list);
  }
  return as_list(shared::read_json_state(desktop_file(kind), json::array()));
}

void store(TemplateKind kind, const json& list, const web::AccountScope& scope) {
  if (auto key = web::_config_storage_key(scope)) {
    if (!shared::db::save_user_templates(*key, template_key(kind), list))
      throw TemplateStoreError(std::string("Could not save ") + template_key(kind) + " to the account store");
  } else {
    try {
      shared::write_json_atomic(desktop_file(kind), list);
    } catch (const std::exception& e) {
      throw TemplateStoreError(std::string("Could not write ") + template_file(kind) + ": " + e.what());
    }
  }
  // The mirror comes after the main save, so a failed save throws before the settings change. If
  // this step throws, the main store already holds the new list.
  web::update_config(scope, [&](json& cfg) {
    // Indexing an array or a string by key throws in nlohmann::json, so settings that are not an
    // object are replaced first.
    if (!cfg.is_object()) cfg = json::object();
    cfg[template_key(kind)] = list;
  });
}

}  // namespace

json read_template_list(TemplateKind kind, const web::AccountScope& scope) {
  if (auto key = web::_config_storage_key(scope))
    return as_list(shared::db::load_user_templates(*key, template_key(kind)));
  return as_list(shared::read_json_state(desktop_file(kind), json::array()));
}

std::optional<json> try_read_template_list(TemplateKind kind, const web::AccountScope& scope) {
  return try_read(kind, scope);
}

namespace {

// A list to store; anything else is refused so that a bad value never replaces a stored list.
const json& checked_list(TemplateKind kind, const json& list) {
  if (!list.is_array())
    throw TemplateStoreError(std::string(template_key(kind)) + " must be a JSON array, got " + list.type_name());
  return list;
}

}  // namespace

void write_template_list(TemplateKind kind, const json& list, const web::AccountScope& scope) {
  std::lock_guard lock(store_mutex());
  store(kind, checked_list(kind, list), scope);
}

json update_template_list(TemplateKind kind, const web::AccountScope& scope,
                          const std::function<json(const json& stored)>& change) {
  std::lock_guard lock(store_mutex());
  // Read under the same lock as the write: with [A] stored and two callers appending B and C, the
  // second starts from the first one's result, and three entries remain.
  auto stored = try_read(kind, scope);
  if (!stored) throw TemplateStoreError(std::string("Could not read the stored ") + template_key(kind));
  // `change` runs with the non-recursive lock held, so it must not call the write or update
  // functions here. If it throws, nothing is stored.
  json list = change(*stored);
  store(kind, checked_list(kind, list), scope);
  return list;
}

json _read_templates(const web::AccountScope& scope) { return read_template_list(TemplateKind::kGelato, scope); }
json _read_printful_templates(const web::AccountScope& scope) {
  return read_template_list(TemplateKind::kPrintful, scope);
}
json _read_printify_templates(const web::AccountScope& scope) {
  return read_template_list(TemplateKind::kPrintify, scope);
}
void _write_templates(const json& list, const web::AccountScope& scope) {
  write_template_list(TemplateKind::kGelato, list, scope);
}
void _write_printful_templates(const json& list, const web::AccountScope& scope) {
  write_template_list(TemplateKind::kPrintful, list, scope);
}
void _write_printify_templates(const json& list, const web::AccountScope& scope) {
  write_template_list(TemplateKind::kPrintify, list, scope);
}

void _reload_worker_templates() {
  try {
    worker::reload_templates();
  } catch (const std::exception& e) {
    shared::get_logger("tovrane_worker")->debug("Template reload skipped: {}", e.what());
  } catch (...) {
  }
}

}  // namespace tovrane::providers
