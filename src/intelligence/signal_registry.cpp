/*
 * Parses a JSON table built into the program into lookup tables, and turns onboarding answers into
 * category switches. The table is parsed once, on the first call that needs it, and later calls
 * read the same registry. compute_category_defaults runs the rules in order over the answers, lets
 * a later override replace an earlier one, and switches on whatever no rule touched.
 * get_active_sources_for_profile takes a category map of that shape plus a map of source switches
 * and picks the sources to use.
 */
#include "intelligence/signal_registry.h"

#include <stdexcept>

#include "shared/static_data.h"

namespace tovrane::intelligence {

namespace {

// The pointers in by_id point at elements of sources, so sources must not grow, and a Registry
// must not be copied, once by_id is filled.
struct Registry {
  CategoryList categories;
  std::map<std::string, std::string> labels;
  std::vector<DataSource> sources;
  std::map<std::string, const DataSource*> by_id;
  std::map<std::string, std::vector<std::string>> by_category;
};

const Registry& registry() {
  // The static initialiser runs once even when several threads arrive together. If it throws,
  // because the table is absent or malformed, nothing is kept and the next call tries again.
  static const Registry reg = [] {
    Registry r;
    auto bytes = shared::static_data("signal_registry.json");
    if (!bytes) throw std::logic_error("signal_registry.json is not built into the program");
    auto table = json::parse(*bytes);
    for (const auto& c : table.at("categories")) {
      r.categories.emplace_back(c.at("id").get<std::string>(), c.at("label").get<std::string>());
      r.labels[r.categories.back().first] = r.categories.back().second;
    }
    for (const auto& s : table.at("sources")) {
      DataSource d;
      d.id = s.at("id").get<std::string>();
      d.label = s.at("label").get<std::string>();
      d.categories = s.at("categories").get<std::vector<std::string>>();
      // api_required and notes may be left out of the table; a missing id, label or categories
      // throws instead.
      d.api_required = s.value("api_required", false);
      d.notes = s.value("notes", "");
      r.sources.push_back(std::move(d));
    }
    // A second pass, because push_back can move the elements of r.sources and would leave earlier
    // pointers dangling. Returning r keeps the addresses, since moving a vector hands over its
    // buffer.
    for (const auto& d : r.sources) {
      r.by_id[d.id] = &d;
      for (const auto& c : d.categories) r.by_category[c].push_back(d.id);
    }
    return r;
  }();
  return reg;
}

bool any_of(const ojson& answers, const char* key, std::initializer_list<const char*> values) {
  for (const char* v : values)
    if (list_has(answers, key, v)) return true;
  return false;
}

CategoryOverrides all(std::initializer_list<const char*> ids, bool value) {
  CategoryOverrides out;
  for (const char* id : ids) out.emplace_back(id, value);
  return out;
}

// Overrides are applied front to back, so for an id in both lists the appended value would win.
void append(CategoryOverrides& to, const CategoryOverrides& more) { to.insert(to.end(), more.begin(), more.end()); }

// The order of the push_backs is part of the behaviour: where two rules set the same category, the
// later one decides. A rule that doesn't match returns an empty list and so leaves earlier choices
// alone.
std::vector<DefaultRule> make_rules() {
  std::vector<DefaultRule> rules;
  rules.push_back({"nature_photographer", "Nature/wildlife photographer defaults", [](const ojson& a) {
                     CategoryOverrides o;
                     // Both conditions must hold, so photography with only portrait subjects gets
                     // nothing from this rule.
                     if (list_has(a, "art_types", "photography") &&
                         any_of(a, "subjects", {"nature", "botanical", "wildlife", "landscape"})) {
                       o = all({"nature", "wildlife", "national_parks", "weather", "astronomy", "color_trends"}, true);
                       append(o, all({"gaming", "comics_anime", "esports", "horror"}, false));
                     }
                     return o;
                   }});
  rules.push_back({"digital_illustrator", "Digital illustrator defaults", [](const ojson& a) {
                     CategoryOverrides o;
                     if (any_of(a, "art_types", {"illustration", "digital_design"})) {
                       o = all({"gaming", "comics_anime", "film_tv", "music", "social_trends", "meme_culture", "fantasy"},
                               true);
                       // Written as true or false, not just when true, so it can undo the rule
                       // above. With art types photography and illustration and the subject
                       // landscape, the first rule sets wildlife to true and this one sets it back
                       // to false.
                       o.emplace_back("wildlife", any_of(a, "subjects", {"nature", "botanical"}));
                       o.emplace_back("national_parks", false);
                     }
                     return o;
                   }});
  rules.push_back({"abstract_artist", "Abstract art defaults", [](const ojson& a) {
                     CategoryOverrides o;
                     if (list_has(a, "subjects", "abstract") || list_has(a, "styles", "abstract")) {
                       o = all({"color_trends", "design_trends", "interior_design", "music", "social_trends"}, true);
                       // The portrait rule comes after this one, so an artist with both abstract
                       // and portrait subjects ends with portrait on.
                       append(o, all({"sports", "gaming", "comics_anime", "portrait"}, false));
                     }
                     return o;
                   }});
  rules.push_back({"portrait_artist", "Portrait artist defaults", [](const ojson& a) {
                     if (!list_has(a, "subjects", "portrait")) return CategoryOverrides{};
                     return all({"portrait", "film_tv", "music", "fashion", "cultural_events", "sports"}, true);
                   }});
  rules.push_back({"fantasy_sci_fi", "Fantasy/sci-fi artist defaults", [](const ojson& a) {
                     if (!any_of(a, "subjects", {"fantasy", "space", "sci_fi"})) return CategoryOverrides{};
                     return all({"fantasy", "astronomy", "film_tv", "gaming", "comics_anime", "books"}, true);
                   }});
  rules.push_back({"minimalist_style", "Minimalist style defaults", [](const ojson& a) {
                     if (!list_has(a, "styles", "minimalist")) return CategoryOverrides{};
                     return all({"interior_design", "design_trends", "color_trends"}, true);
                   }});
  rules.push_back({"retro_style", "Retro style defaults", [](const ojson& a) {
                     if (!list_has(a, "styles", "retro")) return CategoryOverrides{};
                     return all({"retro", "music", "film_tv", "sports"}, true);
                   }});
  rules.push_back({"apparel_products", "Apparel product defaults", [](const ojson& a) {
                     if (!list_has(a, "products", "apparel")) return CategoryOverrides{};
                     return all({"fashion", "color_trends", "social_trends"}, true);
                   }});
  rules.push_back({"stickers_cases", "Stickers/phone case defaults", [](const ojson& a) {
                     if (!any_of(a, "products", {"stickers", "phone_cases"})) return CategoryOverrides{};
                     return all({"social_trends", "meme_culture", "gaming", "comics_anime"}, true);
                   }});
  rules.push_back({"global_markets", "Market-based source defaults", [](const ojson& a) {
                     CategoryOverrides o;
                     if (any_of(a, "markets", {"jp", "japan"})) o.emplace_back("comics_anime", true);
                     if (any_of(a, "markets", {"uk", "eu"})) o.emplace_back("sports", true);
                     return o;
                   }});
  rules.push_back({"interests_explicit", "Explicit interest selections (applied last)", [](const ojson& a) {
                     static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
                         {"trending", {"social_trends", "meme_culture"}},
                         {"seasonal", {"seasonal", "cultural_events"}},
                         {"pricing", {"pod_pricing", "pod_platform"}},
                         {"competitor", {"competitor", "etsy_trends"}},
                         {"cultural_events", {"cultural_events", "seasonal"}},
                         {"sports", {"sports"}},
                         {"entertainment", {"film_tv", "music", "gaming"}},
                         {"ai_art", {"ai_art"}},
                     };
                     CategoryOverrides o;
                     // A chosen interest only switches its categories on. One that isn't chosen
                     // adds nothing here, so what the earlier rules set for those categories
                     // stands.
                     for (const auto& [interest, cats] : table)
                       if (list_has(a, "interests", interest))
                         for (const char* c : cats) o.emplace_back(c, true);
                     // Sports is the exception: between the table and this line it gets a value on
                     // every run, so the interest alone decides it. A portrait artist without the
                     // sports interest gets true from the portrait rule and ends with false.
                     if (!list_has(a, "interests", "sports")) o.emplace_back("sports", false);
                     return o;
                   }});
  return rules;
}

}  // namespace

const CategoryList& CATEGORIES() { return registry().categories; }

// The pointer leads into the shared registry, so the caller must not free it.
const std::string* category_label(const std::string& id) {
  const auto& labels = registry().labels;
  auto it = labels.find(id);
  return it == labels.end() ? nullptr : &it->second;
}

const std::vector<DataSource>& ALL_SOURCES() { return registry().sources; }
const std::map<std::string, const DataSource*>& SOURCE_BY_ID() { return registry().by_id; }
const std::map<std::string, std::vector<std::string>>& CATEGORY_TO_SOURCES() { return registry().by_category; }

const std::vector<DefaultRule>& ALL_DEFAULT_RULES() {
  static const std::vector<DefaultRule> rules = make_rules();
  return rules;
}

ojson compute_category_defaults(const ojson& artist_answers) {
  ojson out = ojson::object();
  // Assigning to an existing key changes its value but keeps its place in the ordered object. For
  // the subjects abstract and portrait alone, portrait goes in ninth as false and is later turned
  // to true in that same place.
  for (const auto& rule : ALL_DEFAULT_RULES())
    for (const auto& [cat, on] : rule.apply(artist_answers)) out[cat] = on;
  // Runs after the rules so that it fills only the gaps and can't overwrite a false.
  for (const auto& [id, label] : CATEGORIES())
    if (!out.contains(id)) out[id] = true;
  return out;
}

bool switch_on(const ojson& switches, const std::string& id) {
  // With no map at all, such as null, everything counts as on.
  if (!switches.is_object()) return true;
  auto it = switches.find(id);
  return it == switches.end() || !it->is_boolean() || it->get<bool>();
}

std::vector<std::string> get_active_sources_for_profile(const ojson& category_enabled, const ojson& source_enabled) {
  std::vector<std::string> out;
  for (const auto& s : ALL_SOURCES()) {
    if (!switch_on(source_enabled, s.id)) continue;
    // One category that is on is enough, and the break keeps a source from being listed twice.
    // With music set to false and film_tv missing from the map, a source feeding both is active. A
    // source without categories is never listed.
    for (const auto& c : s.categories)
      if (switch_on(category_enabled, c)) {
        out.push_back(s.id);
        break;
      }
  }
  return out;
}

}  // namespace tovrane::intelligence
