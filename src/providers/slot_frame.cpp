#include "providers/slot_frame.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace tovrane::providers {

namespace http = shared::http;
using ordered_json = nlohmann::ordered_json;

namespace {

// The identifier as trimmed text; a value of another type ends the drop step.
std::string id_text(const SlotAdapterSpec& spec, const json& entry) {
  auto it = entry.find(spec.id_key);
  if (it == entry.end() || it->is_null()) return "";
  std::string id;
  if (it->is_string()) {
    id = trim(it->get<std::string>());
  } else if (spec.number_ids && it->is_number()) {
    id = json_text(*it);
  } else {
    throw std::invalid_argument(fmt::format("{} must be text, not {}", spec.id_key, it->dump()));
  }
  if (spec.zero_id_missing && id == "0") return "";
  return id;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::vector<ordered_json> register_slots(const SlotAdapterSpec& spec, const json& config,
                                         const std::filesystem::path& image_path, const json& metadata) {
  const ProviderModule& m = spec.module();
  const auto& log = m.log();
  const auto& label = m.display();
  std::vector<ordered_json> records;

  if (!setting_switch(config, spec.switch_key, true)) {
    log->info("{} disabled - skipping", label);
    return records;
  }
  std::string credential;
  for (size_t i = 0; i < spec.credentials.size(); ++i) {
    auto value = trimmed_field(config, spec.credentials[i]);
    if (value.empty()) {
      log->warn("{} not configured (no {}) - skipping", label, spec.credential_words);
      return records;
    }
    if (i == 0) credential = value;
  }
  const json templates = template_list(config, spec.templates_key);
  if (templates.empty()) {
    log->warn("No {} templates configured - skipping", label);
    return records;
  }

  SlotDrop drop{config, credential, or_default(field_text(metadata, "title"), "Untitled"), "", json()};
  if (spec.needs_image_url) {
    drop.image_url = or_default(field_text(metadata, "b2_print_url"), field_text(metadata, "thumbnail_url"));
    if (drop.image_url.empty()) {
      log->error("{}: no public image URL in metadata - cannot register drop for {}", label,
                 image_path.filename().string());
      return records;
    }
  }
  if (spec.prepare) {
    try {
      drop.shared = spec.prepare(drop);
    } catch (const std::exception& e) {
      log->warn(fmt::runtime(spec.prepare_failed), e.what());
      drop.shared = json();
    }
  }

  for (const auto& entry : templates) {
    if (!entry.is_object()) throw std::invalid_argument(label + " template entry is not an object");
    if (!template_enabled(entry)) continue;
    const std::string id = id_text(spec, entry);
    if (id.empty()) {
      log->warn("{}: skipping template {} - no {} configured", label, quoted(field_text(entry, "name")), spec.id_words);
      continue;
    }
    const std::string name = or_default(field_text(entry, "name"), spec.default_name.empty() ? id : spec.default_name);
    SlotTemplate t{entry, id, name, field_text(entry, "retail_price"), drop.title + " | " + name};
    if (auto record = spec.register_slot(drop, t)) records.push_back(std::move(*record));
  }
  if (spec.closing && !records.empty()) spec.closing(records.size(), drop.title);
  return records;
}

LookupOutcome slot_lookup(const ProviderModule& m, const SlotTemplate& t, const LookupWords& w,
                          const std::function<bool()>& lookup, bool drop_on_404) {
  const auto& log = m.log();
  const auto& label = m.display();
  try {
    if (lookup()) {
      log->info("{} [{}] {} verified: {}", label, t.name, w.noun, t.id);
      return LookupOutcome::kVerified;
    }
    return LookupOutcome::kUnverified;
  } catch (const ProviderHttpError& e) {
    if (e.status == 404 && drop_on_404) {
      log->error("{} [{}] {} not found: {} - check {} in your template config", label, t.name, w.noun, t.id,
                 w.config_name);
      return LookupOutcome::kNotFound;
    }
    log->warn("{} [{}] {} lookup failed (HTTP {}) - recording slot anyway: {}", label, t.name, w.noun, e.status, t.id);
  } catch (const std::exception& e) {
    log->warn("{} [{}] {} lookup error - recording slot anyway: {}", label, t.name, w.noun, e.what());
  }
  return LookupOutcome::kUnverified;
}

std::string retail_shown(const std::string& retail_price) { return retail_price.empty() ? "(not set)" : retail_price; }

ProviderAdapter slot_adapter_entry(
    const SlotAdapterSpec& spec, std::string key, std::function<json(const json&)> test_connection,
    std::function<std::vector<ordered_json>(const json&, const std::filesystem::path&, const json&,
                                            const std::vector<std::string>&)>
        create) {
  ProviderAdapter a;
  a.key = std::move(key);
  a.display = spec.module().display();
  a.templates_key = spec.templates_key;
  a.configured = [spec](const json& cfg) {
    if (!setting_switch(cfg, spec.switch_key, true)) return false;
    for (const auto& c : spec.credentials)
      if (trimmed_field(cfg, c).empty()) return false;
    return true;
  };
  a.test_connection = std::move(test_connection);
  a.create_products_for_drop = [create = std::move(create)](const json& cfg, const std::filesystem::path& image,
                                                            const json& metadata,
                                                            const std::vector<std::string>& tags) {
    std::vector<json> out;
    for (auto& r : create(cfg, image, metadata, tags)) out.push_back(json::parse(r.dump()));
    return out;
  };
  std::string id_key = spec.id_key;
  a.expected_products = [id_key](const json& templates) {
    return count_usable_templates(templates, [&](const json& t) { return !trimmed_field(t, id_key).empty(); });
  };
  return a;
}

json json_or_raise(const http::Response& resp) {
  raise_for_status(resp);
  auto body = resp.json();
  if (body.is_discarded()) throw ProviderError("Expecting value: the reply is not JSON");
  return body;
}

json json_or_log_raise(const ProviderModule& m, const http::Response& resp, const std::string& what, size_t cut_at) {
  if (!resp.ok()) {
    m.log()->error("{} {} failed {}: {}", m.display(), what, resp.status, cut(resp.body, cut_at));
    raise_for_status(resp);
  }
  return json_or_raise(resp);
}

}  // namespace tovrane::providers
