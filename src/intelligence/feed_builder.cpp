/*
 * Turns scored signals into one feed, the same cards grouped by section, and summary figures.
 * Signals are split on their is_discovery flag: the personal ones keep the order they arrive in,
 * while discovery cards are picked by score and category spread and then marked as seen in the
 * profile. Hints from the language model, when switched on, are written next, and each card is
 * then given its section. That order matters because the sections and the feed hold copies, so a
 * field added to a card after copying would not appear in them. The settings view at the end reads
 * the same profile without building a feed.
 */
#include "intelligence/feed_builder.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "intelligence/feedback_engine.h"
#include "intelligence/signal_registry.h"
#include "intelligence/trend_integration.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/zentak.h"

namespace tovrane::intelligence {

namespace {

auto feed_log() { return shared::get_logger("tovrane.intelligence.dashboard"); }

// Only the first category counts. A card without categories, or with one that has no label, yields
// "this category", so the sentences built around it still read properly.
std::string cat_label_or_this(const ojson& card) {
  auto cats = texts_at(card, "categories");
  if (cats.empty()) return "this category";
  const std::string* label = category_label(cats.front());
  return label ? *label : "this category";
}

// Tries three texts in turn: the first tag that contains one of the artist's styles, subjects or
// products, then the card's own relevance_hint, then a line with the raw score. It runs while
// cards are being selected, before enrich, so a hint used here came with the signal and not from
// the model.
std::string discovery_framing(const ojson& card, IntelligenceProfile& profile) {
  const auto& artist = profile.data()["artist"];
  std::vector<std::string> keywords;
  for (const auto& s : texts_at(artist, "styles")) keywords.push_back(shared::text::lower(s));
  for (const auto& s : texts_at(artist, "subjects")) keywords.push_back(shared::text::lower(s));
  // Product ids use underscores where tags are expected to use spaces: "art_prints" has to become
  // "art prints" to be found inside the tag "Art Prints 2020".
  for (const auto& s : texts_at(artist, "products"))
    keywords.push_back(shared::text::lower(shared::text::replace_all(s, "_", " ")));
  for (const auto& tag : texts_at(card, "tags")) {
    auto low = shared::text::lower(tag);
    for (const auto& k : keywords)
      if (low.find(k) != std::string::npos)
        return "You might not expect this, but: " + tag + " is showing up in the " + cat_label_or_this(card) +
               " space - and it lines up with your aesthetic.";
  }
  std::string hint = text_at(card, "relevance_hint");
  if (!hint.empty()) return "You might not expect this, but: " + hint;
  // Shown as a whole percentage: a raw_score of 0.734 becomes 73, and a missing score becomes 0.
  long long p = static_cast<long long>(std::nearbyint(number_at(card, "raw_score", 0.0) * 100));
  return "You might not expect this, but: " + cat_label_or_this(card) + " is trending strongly right now (confidence: " +
         std::to_string(p) + "%) and it could cross into your market.";
}

// Picks at most n cards, best final_score first, while spreading them over categories. It can
// return fewer than n, because cards that repeat a category are skipped once half the places are
// filled. The chosen cards are copies, so the candidates stay unchanged.
std::vector<ojson> select_discovery(const std::vector<ojson>& candidates, size_t n, IntelligenceProfile& profile) {
  std::vector<ojson> chosen;
  if (candidates.empty() || n == 0) return chosen;
  std::set<std::string> seen;
  for (const auto& id : texts_at(profile.data()["discovery"], "seen_signal_ids")) seen.insert(id);
  std::vector<const ojson*> unseen, pool;
  for (const auto& c : candidates)
    if (!seen.count(text_at(c, "id"))) unseen.push_back(&c);
  // Seen cards are left out only while enough unseen ones remain. With n = 4 and three unseen
  // candidates the whole list becomes the pool, and score alone decides the order.
  if (unseen.size() >= n) {
    pool = unseen;
  } else {
    for (const auto& c : candidates) pool.push_back(&c);
  }
  // The stable sort keeps cards with equal scores in their incoming order, so the same input gives
  // the same selection.
  std::stable_sort(pool.begin(), pool.end(), [](const ojson* a, const ojson* b) {
    return number_at(*a, "final_score", 0.0) > number_at(*b, "final_score", 0.0);
  });
  std::set<std::string> taken;
  for (const ojson* c : pool) {
    if (chosen.size() >= n) break;
    auto cats = texts_at(*c, "categories");
    bool overlaps = false;
    for (const auto& cat : cats) overlaps = overlaps || taken.count(cat) > 0;
    // With n = 5, n / 2 is 2: the first two cards are accepted even if they share a category, but
    // from the third on a card must bring only categories not yet taken. A card without categories
    // never overlaps.
    if (overlaps && chosen.size() >= n / 2) continue;
    taken.insert(cats.begin(), cats.end());
    ojson card = *c;
    card["discovery_framing"] = discovery_framing(card, profile);
    chosen.push_back(std::move(card));
  }
  return chosen;
}

// Expects card_type to be set already, since discovery cards go to their own section whatever
// their dates. For the others a coming event outranks the publication date.
void assign_section(ojson& card) {
  if (text_at(card, "card_type") == "discovery") {
    card["section"] = "discovery";
    return;
  }
  auto now = shared::clock().now();
  std::string event = text_at(card, "event_date");
  if (!event.empty()) {
    if (auto when = parse_iso_with_offset(event); when && *when > now) {
      double days = std::chrono::duration<double>(*when - now).count() / 86400.0;
      // An event in the past or more than 30 days ahead falls through to the publication date
      // below. For one within range, days_until is rounded down: 36 hours ahead gives 1, and 5
      // hours ahead gives 0.
      if (days <= UPCOMING_DAYS) {
        card["section"] = "upcoming";
        card["days_until"] = static_cast<long long>(std::floor(days));
        return;
      }
    }
  }
  // A publication time in the future gives a negative age and so counts as today. Everything else,
  // including a date that yields no time and one older than a week, lands in this_week.
  auto published = parse_iso_with_offset(text_at(card, "published_at"));
  if (published && std::chrono::duration<double>(now - *published).count() <= TODAY_HOURS * 3600.0) {
    card["section"] = "today";
  } else {
    card["section"] = "this_week";
  }
}

// Nine equal points: seven artist fields, finished onboarding, and a feedback log of at least five
// entries. Six points give 6 / 9, or 0.67. Adding a field to the list means raising the divisor
// too, or the result could pass 1.
double profile_completeness(IntelligenceProfile& profile) {
  auto& d = profile.data();
  const auto& artist = d["artist"];
  int hold = 0;
  for (const char* key : {"art_types", "subjects", "products", "markets", "styles", "interests", "update_cadence"}) {
    auto it = artist.is_object() ? artist.find(key) : artist.end();
    // The JSON empty() is true for null and for empty arrays and objects, but not for an empty
    // string or false, so those two are tested separately.
    if (artist.is_object() && it != artist.end() && !it->is_null() && !it->empty() && *it != "" && *it != false) ++hold;
  }
  if (profile.onboarding_complete()) ++hold;
  if (d["feedback_log"].is_array() && d["feedback_log"].size() >= 5) ++hold;
  return round_places(hold / 9.0, 2);
}

// Fills in hints on a best-effort basis, changing the caller's cards through the pointers. Cards
// that already have a relevance_hint are not sent. Replies are matched to cards purely by
// position, which is why the prompt numbers the signals and asks for the same order.
void enrich(std::vector<ojson*> cards, IntelligenceProfile& profile, const shared::SettingsView& settings) {
  std::vector<ojson*> todo;
  for (ojson* c : cards)
    if (text_at(*c, "relevance_hint").empty()) todo.push_back(c);
  if (todo.empty()) return;
  try {
    shared::GenerateOptions opts;
    opts.max_tokens = 1024;
    opts.tier = "fast";
    opts.settings = settings;
    auto reply = shared::llm().generate_json(enrichment_prompt(todo, profile), opts, ojson::array());
    if (!reply.is_array()) return;
    // The model may return too few or too many objects; surplus replies are ignored and cards
    // without a reply stay as they were.
    size_t n = std::min(todo.size(), reply.size());
    for (size_t i = 0; i < n; ++i) {
      const auto& el = reply[i];
      // Stops at the first element that is not an object. Hints already written to earlier cards
      // stay, and the handler below logs the error so that the feed is still built.
      if (!el.is_object()) throw std::runtime_error("element " + std::to_string(i) + " is not an object");
      (*todo[i])["relevance_hint"] = el.contains("relevance_hint") && el["relevance_hint"].is_string()
                                         ? el["relevance_hint"].get<std::string>()
                                         : std::string();
      (*todo[i])["action_hint"] = el.contains("action_hint") && el["action_hint"].is_string()
                                      ? el["action_hint"].get<std::string>()
                                      : std::string();
    }
  } catch (const std::exception& e) {
    feed_log()->warn("AI enrichment failed: {}", e.what());
  }
}

}  // namespace

// The order of the lines must follow the order of the cards, because enrich writes reply i to card
// i.
std::string enrichment_prompt(const std::vector<ojson*>& cards, IntelligenceProfile& profile) {
  const auto& artist = profile.data()["artist"];
  std::vector<std::string> lines;
  for (size_t i = 0; i < cards.size(); ++i)
    lines.push_back("[" + std::to_string(i) + "] SOURCE: " + text_at(*cards[i], "source") +
                    " | TITLE: " + text_at(*cards[i], "title") + " | TAGS: " + join(texts_at(*cards[i], "tags"), ", "));
  return "You are writing micro-copy for an art intelligence dashboard used by a " + join(texts_at(artist, "art_types"), ", ") +
         " who makes " + join(texts_at(artist, "subjects"), ", ") + " work in a " + join(texts_at(artist, "styles"), ", ") +
         " style and sells primarily " + join(texts_at(artist, "products"), ", ") +
         ".\n"
         "\n"
         "For each signal below, write TWO things in JSON:\n"
         "1. \"relevance_hint\": ONE sentence (max 15 words) explaining why this trend matters for THIS specific "
         "artist.\n"
         "2. \"action_hint\": ONE actionable suggestion (max 10 words) they could act on.\n"
         "\n"
         "Be specific to their profile. Don't be generic. Don't start with \"I\" or \"This\".\n"
         "\n"
         "Signals:\n" +
         join(lines, "\n") +
         "\n"
         "\n"
         "Return a JSON array with one object per signal, in the same order:\n"
         "[{\"relevance_hint\": \"...\", \"action_hint\": \"...\"}, ...]";
}

ojson build_feed(const std::vector<ojson>& scored_signals, IntelligenceProfile& profile, const FeedOptions& options) {
  auto& d = profile.data();
  const auto& disc = d["discovery"];
  // Discovery is on only for a stored value of exactly true; otherwise the ratio is 0 and no
  // discovery card is chosen.
  bool disc_on = disc.is_object() && disc.contains("enabled") && disc["enabled"] == true;
  double ratio = disc_on ? number_at(disc, "ratio", DEFAULT_DISCOVERY_RATIO) : 0.0;

  std::vector<const ojson*> personal;
  std::vector<ojson> candidates;
  for (const auto& s : scored_signals) {
    if (!s.is_object()) continue;
    if (s.contains("is_discovery") && s["is_discovery"] == true)
      candidates.push_back(s);
    else
      personal.push_back(&s);
  }
  // With max_size 50, 60 personal signals, 10 candidates and a ratio of 0.2, total is 50 and the
  // ratio asks for 10 discovery cards. The cap of 8 lowers that to 8, which leaves 42 personal
  // places. With only 3 candidates, the personal share grows to 47.
  long long total = std::min<long long>(std::max(options.max_size, 0), static_cast<long long>(personal.size() + candidates.size()));
  long long wanted = std::min<long long>({MAX_DISCOVERY_SIGNALS, static_cast<long long>(std::floor(total * std::max(ratio, 0.0))),
                                          static_cast<long long>(candidates.size())});
  long long personal_count = std::min<long long>(total - wanted, static_cast<long long>(personal.size()));

  std::vector<ojson> pcards;
  // Takes signals from the front without sorting, so the caller's order decides which ones are
  // cut.
  for (long long i = 0; i < personal_count; ++i) {
    pcards.push_back(*personal[static_cast<size_t>(i)]);
    pcards.back()["card_type"] = "personalized";
  }
  auto dcards = select_discovery(candidates, static_cast<size_t>(wanted), profile);
  for (auto& c : dcards) {
    c["card_type"] = "discovery";
    // Marking happens after the selection, so these cards count as seen from the next build on,
    // not in this one.
    profile.mark_discovery_seen(text_at(c, "id"));
  }

  if (options.enrich_with_ai && options.llm_settings) {
    std::vector<ojson*> todo;
    // At most ten personalized cards plus the discovery cards are sent, which bounds the prompt.
    // The pointers stay valid because neither vector grows or shrinks from here on.
    for (size_t i = 0; i < pcards.size() && i < 10; ++i) todo.push_back(&pcards[i]);
    for (auto& c : dcards) todo.push_back(&c);
    enrich(todo, profile, *options.llm_settings);
  }

  ojson sections = {{"today", ojson::array()}, {"this_week", ojson::array()}, {"upcoming", ojson::array()},
                    {"discovery", ojson::array()}};
  // Takes the card by reference so that section and days_until are also stored on the original,
  // which is copied into the feed further down.
  auto group = [&](ojson& card) {
    assign_section(card);
    std::string sec = text_at(card, "section");
    if (!sections.contains(sec)) sec = "this_week";
    sections[sec].push_back(card);
  };
  for (auto& c : pcards) group(c);
  for (auto& c : dcards) group(c);

  ojson feed = ojson::array();
  size_t next_disc = 0;
  for (size_t i = 0; i < pcards.size(); ++i) {
    feed.push_back(pcards[i]);
    // With 12 personal and 3 discovery cards, discovery cards follow the 5th and 10th personal
    // ones, and the third is appended at the end by the loop below.
    if ((i + 1) % DISCOVERY_INJECT_INTERVAL == 0 && next_disc < dcards.size()) feed.push_back(dcards[next_disc++]);
  }
  while (next_disc < dcards.size()) feed.push_back(dcards[next_disc++]);

  ojson meta = {{"total_signals", feed.size()},
                {"personalized_count", pcards.size()},
                {"discovery_count", dcards.size()},
                {"sources_active", get_active_sources(profile).size()},
                {"generated_at", utc_now_iso()},
                {"profile_completeness", profile_completeness(profile)}};
  feed_log()->info("Feed built: {} personalized + {} discovery = {} total signals", pcards.size(), dcards.size(),
                 feed.size());
  return ojson{{"feed", std::move(feed)}, {"sections", std::move(sections)}, {"meta", std::move(meta)}};
}

ojson get_feed_settings(IntelligenceProfile& profile) {
  ojson cats = ojson::array();
  for (const auto& [id, label] : CATEGORIES())
    cats.push_back({{"id", id}, {"label", label}, {"enabled", profile.is_category_enabled(id)}});
  ojson sources = ojson::array();
  for (const auto& s : ALL_SOURCES())
    sources.push_back({{"id", s.id},
                       {"label", s.label},
                       {"enabled", profile.is_source_enabled(s.id)},
                       {"categories", s.categories},
                       {"api_required", s.api_required}});
  const auto& disc = profile.data()["discovery"];
  // The same strict test as in build_feed, so the switch shown matches what the feed does. The
  // ratio is reported even while discovery is off.
  bool enabled = disc.is_object() && disc.contains("enabled") && disc["enabled"] == true;
  return ojson{{"categories", std::move(cats)},
               {"sources", std::move(sources)},
               {"discovery", {{"enabled", enabled}, {"ratio", number_at(disc, "ratio", DEFAULT_DISCOVERY_RATIO)}}},
               {"update_cadence", profile.update_cadence()},
               {"feedback_summary", get_feedback_summary(profile)}};
}

}  // namespace tovrane::intelligence
