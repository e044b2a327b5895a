#pragma once
// The frame every on-demand ("slot") provider shares. Such a provider keeps no product of the
// seller's: a drop records one product slot per enabled template, naming the provider's
// product and the artwork's public address, for a later fulfilment step to order from.
//
// The frame does the common part of `create_products_for_drop`: the on/off switch, the trimmed
// credentials, the template list, the artwork address (`b2_print_url`, else `thumbnail_url`),
// the adapter's step per drop, and per template the `enabled` check, the identifier, the name
// and the retail price. The adapter adds its registration step and builds its record.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_module.h"
#include "providers/registry.h"

namespace tovrane::providers {

// One template about to be registered.
struct SlotTemplate {
  const nlohmann::json& entry;  // the template object
  std::string id;               // its identifier as trimmed text
  std::string name;             // `name`, else the adapter's default
  std::string retail_price;     // text, empty when absent
  std::string product_title;    // "<title> | <name>"
};

// What a drop hands every template.
struct SlotDrop {
  const nlohmann::json& config;
  const nlohmann::json& metadata;  // the drop metadata
  std::string file_name;           // the artwork file's name
  std::string credential;          // the first credential, trimmed
  std::string title;               // the artwork title ("Untitled" when absent)
  std::string image_url;           // the artwork's public address
  nlohmann::json shared;           // what the adapter's step per drop prepared (null when none)
};

// How one slot adapter fills the frame (as a ModuleProfile describes a provider module).
struct SlotProfile {
  const ProviderModule& (*module)() = nullptr;
  std::string drop_label{};                // the name of the drop's skip lines ("Lulu xPress"); empty: the display name
  std::string switch_key{};                // "PRODIGI_ENABLED"
  std::vector<std::string> credentials{};  // every one must be set (none for the placeholders)
  bool any_credential = false;             // Fourthwall: one of them is enough
  std::string credential_words{};          // "API key": "... not configured (no API key) - skipping"
  std::string not_configured{};            // the whole line instead, when the words do not fit
  std::string templates_key{};             // "prodigi_templates"
  std::string id_key{};                    // "sku"
  std::string id_words{};                  // "SKU": "... - no SKU configured"
  bool number_ids = false;                 // a JSON number is read as its text
  bool zero_id_missing = false;            // an id of 0 counts as missing
  std::string default_name{};              // empty: the identifier names the template
  bool skip_names_default = false;         // the skip line names a nameless template by default_name
  bool needs_image_url = true;             // Lulu names its own files
  // The step per drop (a catalogue fetch, an upload): its result lands in SlotDrop::shared. It
  // may throw; the failure is logged at warning level by the adapter's own text.
  std::function<nlohmann::json(const SlotDrop&)> prepare{};
  std::string prepare_failed{};  // "CustomCat catalog fetch failed - SKU verification disabled: {}"
  // One template's registration step and record; nullopt drops the template.
  std::function<std::optional<nlohmann::ordered_json>(const SlotDrop&, const SlotTemplate&)> register_slot{};
  // The closing line "<Label>: <n> product slot(s) registered for '<title>'" (only when at least
  // one slot was recorded).
  bool count_line = false;
  // Or a closing line of the adapter's own, given the count of recorded slots.
  std::function<void(size_t count, const SlotDrop& drop)> closing{};
};

// `create_products_for_drop` of a slot adapter.
std::vector<nlohmann::ordered_json> register_slots(const SlotProfile& profile, const nlohmann::json& config,
                                                   const std::filesystem::path& image_path,
                                                   const nlohmann::json& metadata);

// The words a look-up step logs: "<Label> [<name>] <noun> verified: <id>" and so on.
struct LookupWords {
  std::string noun;            // "SKU", "product"
  std::string config_name;     // "the SKU", "the sku_id": "... - check <config_name> in your template config";
                               // empty: "... - check your template config"
  std::string failure_noun{};  // the noun of the failure lines when it differs ("pod package")
};
enum class LookupOutcome { kVerified, kUnverified, kNotFound };
// Runs a look-up that returns whether it confirmed the product and throws ProviderHttpError on
// an error status: a 404 drops the template (without `drop_on_404`, the not-found line is
// logged and the slot recorded unverified), any other failure records the slot unverified.
// Logs the frame's texts.
LookupOutcome slot_lookup(const ProviderModule& m, const SlotTemplate& t, const LookupWords& words,
                          const std::function<bool()>& lookup, bool drop_on_404 = true);

// The retail price as the registered line shows it: "(not set)" when empty.
std::string retail_shown(const std::string& retail_price);
// Python-style booleans of the log lines.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

// The registry entry of a slot adapter: the switch and credentials decide `configured`, and
// the drop step is `register_slots` with the adapter's profile.
ProviderAdapter slot_adapter_entry(const SlotProfile& profile, std::string key,
                                   std::function<nlohmann::json(const nlohmann::json& cfg)> test_connection);
// The same for an adapter whose connection test takes one setting, trimmed.
ProviderAdapter slot_adapter_entry(const SlotProfile& profile, std::string key, const char* credential_key,
                                   nlohmann::json (*test_connection)(const std::string& credential));

// A fixed table of data/ (embedded at build time), parsed once per call; an empty object when
// it is missing or unreadable.
nlohmann::json slot_table(const char* name);
// A placeholder function of a provider without an API: logs its warning line and returns the
// fixed result.
nlohmann::json placeholder(const ProviderModule& m, const std::string& line, nlohmann::json result);
// A template field that must be text when present: trimmed and lower-cased ("" when absent or
// null); throws std::invalid_argument naming the key for any other type.
std::string lowered_text_field(const nlohmann::json& entry, const std::string& key);

// A list reply: the body itself when it is a list (and `body_may_be_list`), else the value of
// the first of `keys` the body holds, else an empty list.
nlohmann::json list_reply(const nlohmann::json& body, std::initializer_list<const char*> keys,
                          bool body_may_be_list = true);

// A reply's JSON body, raising on an error status (the vendor functions' common ending).
nlohmann::json json_or_raise(const shared::http::Response& resp);
// The same after logging "<Label> <what> failed %d: %s" with the body cut to `cut_at` characters.
nlohmann::json json_or_log_raise(const ProviderModule& m, const shared::http::Response& resp, const std::string& what,
                                 size_t cut_at);

}  // namespace tovrane::providers
