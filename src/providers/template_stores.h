#pragma once
// The three product template lists (Gelato, Printful, Printify) of an account.
//
// A signed-in account keeps them in its account-store row (columns `templates`,
// `printful_templates`, `printify_templates`); the desktop keeps them in the data directory
// as templates.json, printful_templates.json and printify_templates.json (a JSON array,
// indented by 2, non-ASCII kept as UTF-8, written whole). Every write also mirrors the list
// into the settings under the key of the same name.
//
// Writes of one process are serialised: a read-change-write through update_template_list
// never loses a concurrent update, and the settings mirror goes through the settings
// store's own update lock.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "web/settings_store.h"

namespace tovrane::providers {

enum class TemplateKind { kGelato, kPrintful, kPrintify };

// The settings key and account-store column ("templates", "printful_templates", "printify_templates").
const char* template_key(TemplateKind kind);
// The desktop file name ("templates.json", ...).
const char* template_file(TemplateKind kind);

// A template list could not be read for a change, or could not be stored.
struct TemplateStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The list of the scope: the account's column (an empty list when there is no row, the
// column is empty or the database fails) or the desktop file (an empty list when it is
// missing, unreadable or not an array; an unreadable file is moved aside, not overwritten).
nlohmann::json read_template_list(TemplateKind kind, const web::AccountScope& scope);

// The same list, but nullopt when the account store could not be read: for callers that must
// not show or act on an empty list that only stands for an error.
std::optional<nlohmann::json> try_read_template_list(TemplateKind kind, const web::AccountScope& scope);

// Stores the list for the scope and mirrors it into the settings. Throws TemplateStoreError
// for a value that is not a JSON array (nothing is stored then), and TemplateStoreError (or
// what the settings store throws) when either write fails.
void write_template_list(TemplateKind kind, const nlohmann::json& list, const web::AccountScope& scope);

// Reads the stored list (failing, rather than seeing an empty list, when the account store
// cannot be read), lets `change` build the new list from it, and stores and mirrors that,
// all under the store's lock. Returns the stored list.
nlohmann::json update_template_list(TemplateKind kind, const web::AccountScope& scope,
                                    const std::function<nlohmann::json(const nlohmann::json& stored)>& change);

nlohmann::json _read_templates(const web::AccountScope& scope);
nlohmann::json _read_printful_templates(const web::AccountScope& scope);
nlohmann::json _read_printify_templates(const web::AccountScope& scope);
void _write_templates(const nlohmann::json& list, const web::AccountScope& scope);
void _write_printful_templates(const nlohmann::json& list, const web::AccountScope& scope);
void _write_printify_templates(const nlohmann::json& list, const web::AccountScope& scope);

// Asks the pipeline copy inside this process to reload its Gelato templates. Never fails.
void _reload_worker_templates();

}  // namespace tovrane::providers
