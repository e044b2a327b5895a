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
  std::string credential;  // the first credential, trimmed
  std::string title;       // the artwork title ("Untitled" when absent)
  std::string image_url;   // the artwork's public address
  nlohmann::json shared;   // what the adapter's step per drop prepared (null when none)
};

struct SlotAdapterSpec {
  const ProviderModule& (*module)() = nullptr;
  std::string switch_key{};                // "PRODIGI_ENABLED"
  std::vector<std::string> credentials{};  // every one must be set (none for the placeholders)
  std::string credential_words{};          // "API key": "... not configured (no API key) - skipping"
  std::string templates_key{};             // "prodigi_templates"
  std::string id_key{};                    // "sku"
  std::string id_words{};                  // "SKU": "... - no SKU configured"
  bool number_ids = false;                 // a JSON number is read as its text
  bool zero_id_missing = false;            // an id of 0 counts as missing
  std::string default_name{};              // empty: the identifier names the template
  bool needs_image_url = true;             // Lulu names its own files
  // The step per drop (a catalogue fetch, an upload): its result lands in SlotDrop::shared. It
  // may throw; the failure is logged at warning level by the adapter's own text.
  std::function<nlohmann::json(const SlotDrop&)> prepare{};
  std::string prepare_failed{};  // "CustomCat catalog fetch failed - SKU verification disabled: {}"
  // One template's registration step and record; nullopt drops the template.
  std::function<std::optional<nlohmann::ordered_json>(const SlotDrop&, const SlotTemplate&)> register_slot{};
  // The closing line, given the count of recorded slots (only when there is at least one).
  std::function<void(size_t count, const std::string& title)> closing{};
};

// `create_products_for_drop` of a slot adapter.
std::vector<nlohmann::ordered_json> register_slots(const SlotAdapterSpec& spec, const nlohmann::json& config,
                                                   const std::filesystem::path& image_path,
                                                   const nlohmann::json& metadata);

// The words a look-up step logs: "<Label> [<name>] <noun> verified: <id>" and so on.
struct LookupWords {
  std::string noun;         // "SKU", "product"
  std::string config_name;  // "the SKU", "the sku_id": "... - check <config_name> in your template config"
};
enum class LookupOutcome { kVerified, kUnverified, kNotFound };
// Runs a look-up that returns whether it confirmed the product and throws ProviderHttpError on
// an error status: a 404 drops the template (when `drop_on_404`), any other failure records
// the slot unverified. Logs the frame's texts.
LookupOutcome slot_lookup(const ProviderModule& m, const SlotTemplate& t, const LookupWords& words,
                          const std::function<bool()>& lookup, bool drop_on_404 = true);

// The retail price as the registered line shows it: "(not set)" when empty.
std::string retail_shown(const std::string& retail_price);
// Python-style booleans of the log lines.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

// The registry entry of a slot adapter: the switch and credentials decide `configured`.
ProviderAdapter slot_adapter_entry(
    const SlotAdapterSpec& spec, std::string key,
    std::function<nlohmann::json(const nlohmann::json& cfg)> test_connection,
    std::function<std::vector<nlohmann::ordered_json>(const nlohmann::json&, const std::filesystem::path&,
                                                      const nlohmann::json&, const std::vector<std::string>&)>
        create);

// A reply's JSON body, raising on an error status (the vendor functions' common ending).
nlohmann::json json_or_raise(const shared::http::Response& resp);
// The same after logging "<Label> <what> failed %d: %s" with the body cut to `cut_at` characters.
nlohmann::json json_or_log_raise(const ProviderModule& m, const shared::http::Response& resp, const std::string& what,
                                 size_t cut_at);

}  // namespace tovrane::providers
