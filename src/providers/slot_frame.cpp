/*
 * Turns one drop into product slot records for whichever provider supplies a SlotProfile, and
 * holds the JSON and reply helpers such providers share. Control first passes a row of gates
 * (switch, credentials, templates, artwork address), and a closed gate ends the drop with an empty
 * list. The optional step per drop then runs once, and its result travels in SlotDrop::shared to
 * each register_slot call. The registry entry wraps the same profile, so its configured answer and
 * its drop step read the same settings. No state is kept here between drops.
 */
#include "providers/slot_frame.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "shared/static_data.h"

namespace tovrane::providers {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

namespace {

// The identifier as trimmed text; a value of another type ends the drop step.
std::string id_text(const SlotProfile& profile, const json& entry) {
  auto it = entry.find(profile.id_key);
  if (it == entry.end() || it->is_null()) return "";
  std::string id;
  if (it->is_string()) {
    id = trim(it->get<std::string>());
  } else if (profile.number_ids && it->is_number()) {
    // With number_ids a numeric 812 becomes "812", so both spellings take the same path from here
    // on.
    id = json_text(*it);
  } else {
    // register_slots does not catch this, so one such template also discards the records already
    // built for the drop.
    throw std::invalid_argument(fmt::format("{} must be text, not {}", profile.id_key, it->dump()));
  }
  // The test is on the text, so "0" written as a string counts as missing just like the number 0.
  if (profile.zero_id_missing && id == "0") return "";
  return id;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::vector<ordered_json> register_slots(const SlotProfile& profile, const json& config,
                                         const std::filesystem::path& image_path, const json& metadata) {
  const ProviderModule& m = profile.module();
  const auto& log = m.log();
  const auto& label = m.display();
  std::vector<ordered_json> records;

  const auto& dash = m.profile().dash;
  const std::string& drop_label = profile.drop_label.empty() ? label : profile.drop_label;

  if (!setting_switch(config, profile.switch_key, true)) {
    log->info("{} disabled{}skipping", drop_label, dash);
    return records;
  }
  std::string credential;
  // An empty credential list must pass under either rule, hence both flags start true in that
  // case. With a key set and a secret blank, any_set is true and all_set false, so the drop goes
  // on only if any_credential is set.
  bool any_set = profile.credentials.empty();
  bool all_set = true;
  for (size_t i = 0; i < profile.credentials.size(); ++i) {
    auto value = trimmed_field(config, profile.credentials[i]);
    if (value.empty())
      all_set = false;
    else
      any_set = true;
    // Only the first credential is handed on, and under any_credential it may be empty. An adapter
    // that needs the others reads them from drop.config.
    if (i == 0) credential = value;
  }
  if (!(profile.any_credential ? any_set : all_set)) {
    if (!profile.not_configured.empty())
      log->warn("{}", profile.not_configured);
    else
      log->warn("{} not configured (no {}){}skipping", drop_label, profile.credential_words, dash);
    return records;
  }
  const json templates = template_list(config, profile.templates_key);
  if (templates.empty()) {
    log->warn("No {} templates configured{}skipping", drop_label, dash);
    return records;
  }

  // The values follow the declaration order of SlotDrop, so a field added there must be added here
  // in the same place. config and metadata are held as references and must outlive the drop.
  SlotDrop drop{config,
                metadata,
                image_path.filename().string(),
                credential,
                or_default(field_text(metadata, "title"), "Untitled"),
                "",
                json()};
  if (profile.needs_image_url) {
    drop.image_url = or_default(field_text(metadata, "b2_print_url"), field_text(metadata, "thumbnail_url"));
    if (drop.image_url.empty()) {
      log->error("{}: no public image URL in metadata{}cannot register drop for {}", label, dash,
                 image_path.filename().string());
      return records;
    }
  }
  // A failing step does not end the drop: shared goes back to null and the templates are still
  // handled, so register_slot has to accept a null there. prepare_failed is used as a format
  // string whose one argument is the exception text.
  if (profile.prepare) {
    try {
      drop.shared = profile.prepare(drop);
    } catch (const std::exception& e) {
      log->warn(fmt::runtime(profile.prepare_failed), e.what());
      drop.shared = json();
    }
  }

  for (const auto& entry : templates) {
    if (!entry.is_object()) throw std::invalid_argument(label + " template entry is not an object");
    // Disabled entries leave before their identifier is read, so a wrongly typed identifier in one
    // of them cannot throw.
    if (!template_enabled(entry)) continue;
    const std::string id = id_text(profile, entry);
    if (id.empty()) {
      const std::string shown = profile.skip_names_default ? or_default(field_text(entry, "name"), profile.default_name)
                                                           : field_text(entry, "name");
      log->warn("{}: skipping template {}{}no {} configured", label, quoted(shown), dash, profile.id_words);
      continue;
    }
    // The identifier is the last resort for a name: title "Fox", id "812", no name and no
    // default_name give the product title "Fox | 812".
    const std::string name =
        or_default(field_text(entry, "name"), profile.default_name.empty() ? id : profile.default_name);
    SlotTemplate t{entry, id, name, field_text(entry, "retail_price"), drop.title + " | " + name};
    // An empty optional leaves the template out without a line from the frame, so the adapter logs
    // the reason itself. An exception from register_slot is not caught and ends the drop.
    if (auto record = profile.register_slot(drop, t)) records.push_back(std::move(*record));
  }
  if (!records.empty()) {
    if (profile.count_line) log->info("{}: {} product slot(s) registered for '{}'", label, records.size(), drop.title);
    if (profile.closing) profile.closing(records.size(), drop);
  }
  return records;
}

LookupOutcome slot_lookup(const ProviderModule& m, const SlotTemplate& t, const LookupWords& w,
                          const std::function<bool()>& lookup, bool drop_on_404) {
  const auto& log = m.log();
  const auto& label = m.display();
  const std::string& failing = w.failure_noun.empty() ? w.noun : w.failure_noun;
  try {
    if (lookup()) {
      log->info("{} [{}] {} verified: {}", label, t.name, w.noun, t.id);
      return LookupOutcome::kVerified;
    }
    // No line is logged for an unconfirmed product, so the look-up has to report that case itself
    // if it should be seen.
    return LookupOutcome::kUnverified;
  } catch (const ProviderHttpError& e) {
    // A 404 is a definite answer about the product, while a 500 or a timeout says nothing about
    // it, so only the 404 can drop the template.
    if (e.status == 404) {
      log->error("{} [{}] {} not found: {} - check {}your template config", label, t.name, w.noun, t.id,
                 w.config_name.empty() ? "" : w.config_name + " in ");
      return drop_on_404 ? LookupOutcome::kNotFound : LookupOutcome::kUnverified;
    }
    log->warn("{} [{}] {} lookup failed (HTTP {}) - recording slot anyway: {}", label, t.name, failing, e.status, t.id);
  } catch (const std::exception& e) {
    log->warn("{} [{}] {} lookup error - recording slot anyway: {}", label, t.name, failing, e.what());
  }
  return LookupOutcome::kUnverified;
}

std::string retail_shown(const std::string& retail_price) { return retail_price.empty() ? "(not set)" : retail_price; }

ProviderAdapter slot_adapter_entry(const SlotProfile& profile, std::string key,
                                   std::function<json(const json&)> test_connection) {
  ProviderAdapter a;
  a.key = std::move(key);
  a.display = profile.module().display();
  a.templates_key = profile.templates_key;
  // The profile is a static of its adapter and outlives the entry.
  a.configured = [&profile](const json& cfg) {
    if (!setting_switch(cfg, profile.switch_key, true)) return false;
    // Mirrors the credential gate of register_slots, including the pass for an empty list; the two
    // must change together or the registry would disagree with the drop.
    size_t set = 0;
    for (const auto& c : profile.credentials)
      if (!trimmed_field(cfg, c).empty()) ++set;
    return profile.any_credential ? (set > 0 || profile.credentials.empty()) : set == profile.credentials.size();
  };
  a.test_connection = std::move(test_connection);
  a.create_products_for_drop = [&profile](const json& cfg, const std::filesystem::path& image, const json& metadata,
                                          const std::vector<std::string>&) {
    std::vector<json> out;
    // Records are built as ordered_json but the registry takes plain json, so each one goes
    // through its text. Plain json sorts its keys, so the order the adapter chose ends here.
    for (auto& r : register_slots(profile, cfg, image, metadata)) out.push_back(json::parse(r.dump()));
    return out;
  };
  std::string id_key = profile.id_key;
  a.expected_products = [id_key](const json& templates) {
    return count_usable_templates(templates, [&](const json& t) { return !trimmed_field(t, id_key).empty(); });
  };
  return a;
}

ProviderAdapter slot_adapter_entry(const SlotProfile& profile, std::string key, const char* credential_key,
                                   json (*test_connection)(const std::string&)) {
  // The lambda keeps the credential_key pointer and not a copy of the text, so callers must pass a
  // string that outlives the entry, such as a literal.
  return slot_adapter_entry(profile, std::move(key), [credential_key, test_connection](const json& cfg) {
    return test_connection(trimmed_field(cfg, credential_key));
  });
}

json slot_table(const char* name) {
  auto raw = shared::static_data(name);
  if (!raw) return json::object();
  // Parsing with exceptions off yields a discarded value for bad text, which is not an object and
  // so becomes the empty table, as does a valid JSON list.
  auto table = json::parse(*raw, nullptr, false);
  return table.is_object() ? table : json::object();
}

json placeholder(const ProviderModule& m, const std::string& line, json result) {
  // The line is passed as an argument and not as the format, so braces in it are printed as they
  // stand.
  m.log()->warn("{}", line);
  return result;
}

std::string lowered_text_field(const json& entry, const std::string& key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(fmt::format("{} must be text, not {}", key, it->dump()));
  return lower(trim(it->get<std::string>()));
}

// The order of keys decides: for "data" then "results", a body holding both gives "data". The
// value is returned whatever its type, so a null under the first key found comes back as null and
// later keys are not tried.
json list_reply(const json& body, std::initializer_list<const char*> keys, bool body_may_be_list) {
  if (body.is_array() && body_may_be_list) return body;
  if (body.is_object())
    for (const char* k : keys)
      if (body.contains(k)) return body[k];
  return json::array();
}

json json_or_raise(const http::Response& resp) {
  // The status is checked before the body is parsed, so an HTML error page is reported by its HTTP
  // status and not as bad JSON.
  raise_for_status(resp);
  auto body = resp.json();
  if (body.is_discarded()) throw ProviderError("Expecting value: the reply is not JSON");
  return body;
}

json json_or_log_raise(const ProviderModule& m, const http::Response& resp, const std::string& what, size_t cut_at) {
  if (!resp.ok()) {
    // Logged before the raise, because the raise leaves the function and the what text would be
    // lost.
    m.log()->error("{} {} failed {}: {}", m.display(), what, resp.status, cut(resp.body, cut_at));
    raise_for_status(resp);
  }
  return json_or_raise(resp);
}

}  // namespace tovrane::providers
