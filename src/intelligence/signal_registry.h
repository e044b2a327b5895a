#pragma once
// The signal registry: every category of the personalised feed, every outside data source
// with the categories it feeds, and the smart-default rules that turn onboarding answers
// into category switches. Categories and sources are the table data/signal_registry.json,
// compiled into the program; the rules are code.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "intelligence/intel_util.h"

namespace tovrane::intelligence {

// Category id and display label, in display order (38).
using CategoryList = std::vector<std::pair<std::string, std::string>>;
const CategoryList& CATEGORIES();
// The category's label, or nullptr for an id that is not one of the categories.
const std::string* category_label(const std::string& id);

struct DataSource {
  std::string id;
  std::string label;
  std::vector<std::string> categories;
  bool api_required = false;
  std::string notes;
};

// The 41 sources in order.
const std::vector<DataSource>& ALL_SOURCES();
// Source id -> source.
const std::map<std::string, const DataSource*>& SOURCE_BY_ID();
// Category id -> ids of the sources feeding it, in source order. Categories no source
// feeds have no entry.
const std::map<std::string, std::vector<std::string>>& CATEGORY_TO_SOURCES();

// Overrides a rule wants, in the order it sets them.
using CategoryOverrides = std::vector<std::pair<std::string, bool>>;

struct DefaultRule {
  std::string name;
  std::string description;
  std::function<CategoryOverrides(const ojson& artist_answers)> apply;
};

// The 11 rules in the order they apply (later rules win).
const std::vector<DefaultRule>& ALL_DEFAULT_RULES();

// All 38 category ids: first those the rules set (in the order first set), then the rest
// in CATEGORIES order set true.
ojson compute_category_defaults(const ojson& artist_answers);

// Ids of the active sources in ALL_SOURCES order: the source's switch is not false and at
// least one of its categories is not switched off (missing switches count as on).
std::vector<std::string> get_active_sources_for_profile(const ojson& category_enabled, const ojson& source_enabled);

// True unless the map holds false for the id (a value that is not a bool counts as on).
bool switch_on(const ojson& switches, const std::string& id);

}  // namespace tovrane::intelligence
