/*
 * Runs trend providers one after another, gathers their signals and statuses into one batch, and
 * turns a finished batch into rankings, health maps, files or artist advice. In a run, each name
 * passes through a wrapper that sets up a fetch context with a time budget and the reply cache,
 * then through a dispatcher that fills in the provider's arguments. The batch is converted to JSON
 * and must pass a structural check before it is returned. The reading and advice functions need
 * only that JSON, not the run itself. The advice step sends one prompt to the shared language
 * model client and reads the answer field by field.
 */
#include "trends/signal_run.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "shared/log.h"
#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "shared/zentak.h"
#include "trends/culture_fetchers.h"
#include "trends/polite_fetch.h"
#include "trends/search_fetchers.h"
#include "trends/trend_cache.h"

namespace tovrane::trends {

namespace text = shared::text;
using nlohmann::json;

namespace {

auto run_log() { return shared::get_logger("tovrane.trend_signals"); }

// Whole numbers lose their decimals, so 60.0 gives "60"; others go through %g, so 2.5 gives "2.5".
std::string seconds_text(double s) {
  if (std::floor(s) == s) return std::to_string(static_cast<long long>(s));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// An empty setting becomes an absent value, so the fetcher can tell "no override" from an override
// text.
std::optional<std::string> opt_text(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Any JSON value as text (absent or null: the default).
template <typename J>
std::string field_text(const J& obj, const char* key, const std::string& dflt) {
  // The contains test must come before obj[key], because operator[] on a const JSON object is
  // undefined for a missing key.
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return dflt;
  const auto& v = obj[key];
  if (v.is_string()) return v.template get<std::string>();
  // Booleans are spelled "True" and "False" here; dump() would give them in lower case.
  if (v.is_boolean()) return v.template get<bool>() ? "True" : "False";
  // Numbers, arrays and objects become their JSON text, for example 3 gives "3".
  return v.dump();
}

// Adds up the scores of each topic over all its signals and returns the highest totals first. With
// cats 0.4, dogs 0.6 and cats 0.3, the totals are cats 0.7 and dogs 0.6, so cats leads although
// dogs has the best single signal. A limit of zero or below gives an empty list.
template <typename J>
std::vector<std::string> ranked_topics(const J& batch, int limit) {
  // A vector rather than a map, so topics stay in the order they were first seen, which decides
  // ties in the sort below.
  std::vector<std::pair<std::string, double>> sums;
  if (batch.is_object() && batch.contains("signals") && batch["signals"].is_array()) {
    for (const auto& s : batch["signals"]) {
      if (!s.is_object() || !s.contains("topic") || !s["topic"].is_string()) continue;
      auto topic = s["topic"].template get<std::string>();
      if (topic.empty()) continue;
      double score = 0.0;
      // A missing or non-numeric score counts as 0, but the topic is still listed.
      if (s.contains("metrics") && s["metrics"].is_object() && s["metrics"].contains("normalized_score"))
        score = s["metrics"]["normalized_score"].is_number() ? s["metrics"]["normalized_score"].template get<double>()
                                                              : 0.0;
      auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == topic; });
      if (it == sums.end())
        sums.emplace_back(topic, score);
      else
        it->second += score;
    }
  }
  // The sort is stable, so topics with equal totals keep their first-seen order and the same batch
  // gives the same ranking.
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < sums.size() && static_cast<int>(i) < limit; ++i) out.push_back(sums[i].first);
  return out;
}

}  // namespace

// ---- dispatch ----

ProviderResult _provider_call(const std::string& name, const std::string& subject,
                              const std::vector<std::string>& keywords, const SignalConfig& cfg) {
  // The arguments start fresh for each call and each branch adds just its own credentials, so one
  // provider's key is not handed to another.
  ProviderArgs a;
  a.region = cfg.region;
  a.limit = cfg.limit_per_provider;
  if (name == "google_trends") return fetch_google_trends(subject, keywords, a);
  if (name == "youtube") {
    a.api_key = cfg.youtube_api_key;
    return fetch_youtube_signals(subject, keywords, a);
  }
  if (name == "eventbrite") {
    a.token = cfg.eventbrite_token;
    return fetch_eventbrite_signals(subject, keywords, a);
  }
  if (name == "pinterest") {
    a.token = cfg.pinterest_token;
    a.endpoint_url = cfg.pinterest_trends_url;
    return fetch_pinterest_signals(subject, keywords, a);
  }
  if (name == "etsy") return fetch_etsy_signals(subject, keywords, a);
  if (name == "shopify") {
    // Region is set for the providers by default, so it has to be removed again here; the shop
    // domain identifies the source instead.
    a.region.reset();
    a.shop_domain = cfg.shopify_store;
    a.access_token = cfg.shopify_access_token;
    a.api_version = cfg.shopify_api_version;
    return fetch_shopify_signals(subject, keywords, a);
  }
  if (name == "reddit") {
    a.artwork_type = cfg.reddit_artwork_type;
    return fetch_reddit_signals(subject, keywords, a);
  }
  if (name == "google_news") {
    a.query_override = opt_text(cfg.news_query_override);
    return fetch_news_signals(subject, keywords, a);
  }
  if (name == "wikipedia") return fetch_wikipedia_signals(subject, keywords, a);
  if (name == "tmdb") {
    a.api_key = cfg.tmdb_api_key;
    return fetch_tmdb_signals(subject, keywords, a);
  }
  if (name == "ticketmaster") {
    a.api_key = cfg.ticketmaster_api_key;
    return fetch_ticketmaster_signals(subject, keywords, a);
  }
  if (name == "colourlovers") return fetch_colourlovers_signals(subject, keywords, a);
  if (name == "omdb") {
    a.api_key = cfg.omdb_api_key;
    return fetch_omdb_signals(subject, keywords, a);
  }
  // Country providers are looked up after the names above, so a country entry with the same name
  // as one of those would not be reached.
  const auto& countries = COUNTRY_PROVIDERS();
  if (auto c = countries.find(name); c != countries.end()) {
    const auto& [module, function] = c->second;
    // The function is found by module and name at run time; when it is not there, the provider is
    // reported as "unavailable" and the run goes on.
    auto fn = find_module_function(module, function);
    if (!fn) {
      return {{}, ProviderStatus{name, "unavailable", module + " not installed", 0}};
    }
    ProviderArgs ca;  // limit only: each country provider uses its own country
    ca.limit = cfg.limit_per_provider;
    return (*fn)(subject, keywords, ca);
  }
  // Both the lookup itself and its answer for this name may be empty; in either case control falls
  // through to the unknown-provider status.
  if (auto lookup = extended_lookup()) {
    if (auto fn = lookup(name)) {
      ProviderArgs ea;
      ea.region = cfg.region;
      ea.limit = cfg.limit_per_provider;
      // An exception is turned into an "error" status here, so in strict mode it surfaces as a
      // TrendRunError from the run and not as the original exception.
      try {
        return (*fn)(subject, keywords, ea);
      } catch (const std::exception& e) {
        run_log()->warn("_extended_provider_call: {} crashed: {}", name, e.what());
        return {{}, ProviderStatus{name, "error", std::string(e.what()), 0}};
      }
    }
  }
  // An unknown name is "unavailable", not "error", so it does not stop a strict run.
  return {{}, ProviderStatus{name, "unavailable", "unknown provider: " + name, 0}};
}

// Reads the seconds allowed per provider and falls back to 60 for empty, unreadable, zero,
// negative, infinite or NaN values. "45" gives 45, while "0" and "abc" both give 60. std::stod
// stops at the first character that does not fit, so "30s" is read as 30.
double provider_budget_setting(const shared::SettingsView& settings) {
  auto v = text::trim(settings.get("TOVRANE_TREND_PROVIDER_BUDGET"));
  if (v.empty()) return 60.0;
  try {
    double d = std::stod(v);
    return d > 0 && std::isfinite(d) ? d : 60.0;
  } catch (...) {
    return 60.0;
  }
}

// Runs one call inside its own fetch context, then adjusts the status by what the context
// recorded: a spent budget first, otherwise stale cache data. The budget is looked at here after
// the call has returned; this function does not interrupt it. Exceptions from the call pass
// through to the caller.
ProviderResult run_provider_bounded(const std::string& name, const std::function<ProviderResult()>& call,
                                    std::shared_ptr<const TrendCache> reply_cache, double budget_seconds,
                                    const shared::SettingsView& settings) {
  FetchContext ctx(std::move(reply_cache), budget_seconds, settings);
  // Declared after ctx so that it is destroyed first, while the context it points to still exists.
  ScopedFetchContext scope(&ctx);
  auto result = call();
  // The status may carry its own provider label; the requested name is used just when that is
  // empty.
  const std::string label = result.second.provider.empty() ? name : result.second.provider;
  // A spent budget outranks whatever status the call reported, even "ok" or "error", and the stale
  // note below is then not added.
  if (ctx.exhausted()) {
    // The signals gathered before the time ran out stay (calendar ones need no network).
    run_log()->warn("trend provider {} ran over its budget of {}s", name, seconds_text(budget_seconds));
    const std::string why = "timeout after " + seconds_text(budget_seconds) + "s";
    // Counted before the signals are moved out, since the count would be unreliable afterwards.
    const int kept = static_cast<int>(result.first.size());
    // With nothing gathered the timeout is an "error", which stops a strict run; with even one
    // signal it is "partial", which does not.
    if (kept == 0) return {{}, ProviderStatus{label, "error", why, 0}};
    return {std::move(result.first), ProviderStatus{label, "partial", why, kept}};
  }
  // Stale data lowers "ok" to "partial". An existing partial reason is kept and the note is added
  // after "; ", while other statuses stay as they were.
  if (auto age = ctx.stale_age()) {
    auto& st = result.second;
    const std::string note = "stale data from " + age_in_words(*age);
    if (st.status == "ok") {
      st.status = "partial";
      st.reason = note;
    } else if (st.status == "partial") {
      st.reason = st.reason ? *st.reason + "; " + note : note;
    }
  }
  return result;
}

// ---- the run ----

ojson collect_trend_signals(const std::string& subject, const std::vector<std::string>& keywords,
                            const std::string& region, int limit_per_provider, const json& config,
                            const std::vector<std::string>& providers, bool strict, const RunOptions& options) {
  // Works on a copy, and something that is not an object counts as empty. The region and limit
  // arguments then overwrite the same keys in the config, so the arguments win.
  json cfg_dict = config.is_object() ? config : json::object();
  cfg_dict["region"] = region.empty() ? std::string(DEFAULT_REGION) : region;
  // Zero means "use the default"; a negative limit is passed on as given.
  cfg_dict["limit_per_provider"] = limit_per_provider == 0 ? DEFAULT_LIMIT : limit_per_provider;
  const SignalConfig cfg = SignalConfig::from_dict(cfg_dict, options.settings);

  if (options.reply_cache) {
    // Entries long past their lifetime are dropped, so the folder does not grow for ever.
    try {
      // Clean-up is optional work, so a failure is logged and the run continues.
      options.reply_cache->clear_stale();
    } catch (const std::exception& e) {
      run_log()->warn("trend cache clean-up failed: {}", e.what());
    }
  }
  SignalBatch batch(subject, _keyword_list(subject, keywords), cfg.region);
  const auto names = providers.empty() ? DEFAULT_PROVIDER_ORDER() : providers;
  // A budget given in the options is used as it is; the fallback to 60 applies just to the
  // setting.
  const double budget = options.provider_budget ? *options.provider_budget : provider_budget_setting(options.settings);
  int done = 0;
  for (const auto& name : names) {
    try {
      auto [signals, status] = run_provider_bounded(
          name, [&] { return _provider_call(name, subject, batch.keywords, cfg); }, options.reply_cache, budget,
          options.settings);
      for (auto& s : signals) batch.add_signal(std::move(s));
      // The failure flag and the reason are taken out before the status is moved into the batch,
      // because it must not be read after that.
      const bool failed = status.status == "error";
      const std::string reason = status.reason.value_or("");
      batch.add_status(std::move(status));
      if (strict && failed) throw TrendRunError("provider " + name + " failed in strict mode: " + reason);
    } catch (const TrendRunError&) {
      // A TrendRunError leaves the run whether or not strict is set, unlike the exceptions handled
      // below.
      throw;
    } catch (const std::exception& e) {
      // Strict mode passes the original exception on. Otherwise the crash becomes an "error"
      // status with a count of 0 and the next provider still runs.
      if (strict) throw;
      run_log()->error("trend signal provider crashed: {}: {}", name, e.what());
      batch.add_status(ProviderStatus{name, "error", std::string(e.what()), 0});
    }
    ++done;
    // Called after failed providers too, so with three names and no early stop it reports 1, 2 and
    // 3 of 3. It sits outside the try block, so an exception from the callback ends the run.
    if (options.progress) options.progress(done, static_cast<int>(names.size()), name);
  }
  auto out = batch.to_dict();
  // Checked in strict and lenient runs alike: a malformed batch is thrown away with the list of
  // errors instead of being returned.
  auto [ok, errors] = validate_signal_batch_structure(out);
  if (!ok) {
    std::string list;
    for (size_t i = 0; i < errors.size(); ++i) list += (i ? ", '" : "'") + errors[i] + "'";
    throw TrendRunError("signal batch failed structural validation: [" + list + "]");
  }
  return out;
}

// ---- readers ----

std::vector<std::string> top_signal_topics(const json& batch, int limit) { return ranked_topics(batch, limit); }

// Maps provider to status. If a provider appears twice, the last entry wins, and entries without a
// provider name share the key "unknown".
std::map<std::string, std::string> provider_health(const json& batch) {
  std::map<std::string, std::string> out;
  if (batch.is_object() && batch.contains("provider_status") && batch["provider_status"].is_array())
    for (const auto& st : batch["provider_status"])
      out[field_text(st, "provider", "unknown")] = field_text(st, "status", "unknown");
  return out;
}

std::string export_signal_batch(const ojson& batch, const std::string& out_path) {
  // Invalid UTF-8 is replaced rather than making dump() throw, so one broken title from a feed
  // cannot block the export.
  shared::write_text_atomic(out_path, batch.dump(2, ' ', false, ojson::error_handler_t::replace));
  return out_path;
}

// nlohmann::json keeps its object keys sorted, so converting here does not bring back the key
// order of the original run.
std::string export_signal_batch(const json& batch, const std::string& out_path) {
  return export_signal_batch(ojson(batch), out_path);
}

// ---- interpretation ----

ojson Recommendation::to_dict() const {
  // These are the same five keys that the prompt demands and interpret_signals_for_artist reads,
  // so a renamed key has to change in all three places.
  ojson o;
  o["title"] = title;
  o["description"] = description;
  o["confidence"] = confidence;
  o["suggested_action"] = suggested_action;
  o["reasoning"] = reasoning;
  return o;
}

// Builds the whole prompt: the output contract first, then the profile, the batch summary and the
// strongest signals as JSON. Missing or wrongly typed parts of the batch become empty or default
// text instead of an error.
std::string interpretation_prompt(const json& signal_batch, const json& profile, int max_recommendations) {
  // The 20 strongest signals, reduced.
  std::vector<std::pair<double, ojson>> ranked;
  if (signal_batch.is_object() && signal_batch.contains("signals") && signal_batch["signals"].is_array()) {
    for (const auto& s : signal_batch["signals"]) {
      if (!s.is_object()) continue;
      const json metrics = s.contains("metrics") && s["metrics"].is_object() ? s["metrics"] : json::object();
      // The converted number serves the ranking alone; the entry below carries the score as it
      // stood in the batch, or null if there was none.
      double score = metrics.contains("normalized_score") ? _safe_float(metrics["normalized_score"]) : 0.0;
      // A missing field becomes null, so each reduced signal has the same set of keys.
      auto get = [&](const char* k) { return s.contains(k) ? ojson(s[k]) : ojson(); };
      ojson r;
      r["provider"] = get("provider");
      r["topic"] = get("topic");
      r["type"] = get("signal_type");
      r["score"] = metrics.contains("normalized_score") ? ojson(metrics["normalized_score"]) : ojson();
      r["title"] = get("title");
      // Descriptions are cut to 200 to limit the prompt's size; one that is not a string becomes
      // empty.
      r["description"] = s.contains("description") && s["description"].is_string()
                             ? cut_text(s["description"].get<std::string>(), 200)
                             : std::string();
      r["source_url"] = get("source_url");
      r["timeframe"] = get("timeframe");
      ranked.emplace_back(score, std::move(r));
    }
  }
  // Equal scores keep their batch order, which also decides who gets in at the cut-off of 20.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ojson top = ojson::array();
  for (size_t i = 0; i < ranked.size() && i < 20; ++i) top.push_back(ranked[i].second);

  const std::string artwork_type = profile.is_object() && profile.contains("artwork_type")
                                       ? field_text(profile, "artwork_type", "")
                                       : std::string("art");
  const std::string style = field_text(profile, "style", "");
  const std::string voice = field_text(profile, "voice_rules", "");
  const bool has_store = profile.is_object() && profile.contains("store_name");
  const std::string store = has_store ? field_text(profile, "store_name", "") : "not specified";

  const json summary = signal_batch.is_object() && signal_batch.contains("summary") && signal_batch["summary"].is_object()
                           ? signal_batch["summary"]
                           : json::object();
  // Joins a summary list with ", " and writes non-string items as JSON text; a missing list gives
  // an empty string.
  auto list_text = [&](const char* k) {
    std::vector<std::string> items;
    if (summary.contains(k) && summary[k].is_array())
      for (const auto& v : summary[k]) items.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    return text::join(items, ", ");
  };
  const std::string count = summary.contains("signal_count") ? summary["signal_count"].dump() : "0";
  const std::string mean = summary.contains("mean_score") ? summary["mean_score"].dump() : "0";

  std::string p;
  p += "You are an expert art-commerce strategist for independent artists who sell print-on-demand products. "
       "Given trend signals from multiple data sources and an artist profile, produce specific, actionable "
       "recommendations.\n";
  p += "\n";
  p += "Each recommendation MUST be a JSON object with exactly these keys:\n";
  p += "  \"title\": short headline (under 80 chars)\n";
  p += "  \"description\": 2-3 sentence explanation of the opportunity\n";
  p += "  \"confidence\": float 0-1 reflecting how strong the signal is\n";
  p += "  \"suggested_action\": one of \"create_product\", \"time_drop\", \"add_to_collection\", \"social_post\", "
       "\"update_seo\", \"price_adjustment\"\n";
  p += "  \"reasoning\": 1-2 sentences explaining which signals led to this recommendation\n";
  p += "\n";
  p += "Return a JSON array of up to " + std::to_string(max_recommendations) +
       " recommendation objects. Return ONLY the JSON array - no markdown fences, no commentary.";
  p += "\n\n";
  p += "## Artist Profile\n";
  p += "- Artwork type: " + artwork_type + "\n";
  p += "- Style: " + (style.empty() ? std::string("not specified") : style) + "\n";
  p += "- Voice rules: " + (voice.empty() ? std::string("none") : voice) + "\n";
  p += "- Store: " + store + "\n";
  p += "\n";
  p += "## Signal Summary\n";
  p += "- Total signals: " + count + "\n";
  p += "- Active providers: " + list_text("active_providers") + "\n";
  p += "- Top topics: " + list_text("top_topics") + "\n";
  p += "- Mean score: " + mean + "\n";
  p += "\n";
  p += "## Top Signals (ranked by score)\n";
  // Non-ASCII characters are escaped here, unlike in the exported file, and invalid UTF-8 is
  // replaced.
  p += top.dump(2, ' ', true, ojson::error_handler_t::replace) + "\n";
  p += "\n";
  p += "Based on these signals and the artist's profile, what are the best actionable recommendations right now?";
  return p;
}

// Asks the model for recommendations and returns those it can read. The result is empty, without
// an exception, when there is no key, the answer is not an array or something throws along the
// way, so callers cannot tell these cases apart from the result; the log shows which it was.
std::vector<Recommendation> interpret_signals_for_artist(const json& signal_batch, const json& artist_profile,
                                                         const std::string& anthropic_key, int max_recommendations,
                                                         const shared::SettingsView& settings) {
  auto key = text::trim(anthropic_key);
  // The argument comes first and the setting is read just when the argument is blank after
  // trimming.
  if (key.empty()) key = text::trim(settings.get("ANTHROPIC_API_KEY"));
  if (key.empty()) {
    run_log()->warn("interpret_signals_for_artist: no ANTHROPIC_API_KEY - skipping interpretation");
    return {};
  }
  std::vector<Recommendation> out;
  try {
    shared::GenerateOptions go;
    go.max_tokens = 2048;
    go.tier = "default";
    go.settings = settings;
    auto answer =
        shared::llm().generate_json(interpretation_prompt(signal_batch, artist_profile, max_recommendations), go,
                                    json::array());
    if (!answer.is_array()) {
      run_log()->info("interpret_signals_for_artist: expected JSON array, got {}", answer.type_name());
      return {};
    }
    int taken = 0;
    for (const auto& el : answer) {
      // The limit counts elements looked at, not recommendations kept. With a limit of 3 and an
      // answer of object, text, object, object, the text uses up one place and two recommendations
      // come back.
      if (taken >= max_recommendations) break;
      ++taken;
      if (!el.is_object()) {
        run_log()->debug("interpret_signals_for_artist: skipping malformed recommendation: not an object ({})",
                         el.type_name());
        continue;
      }
      Recommendation r;
      r.title = field_text(el, "title", "Untitled");
      r.description = field_text(el, "description", "");
      // A missing or null confidence becomes the middle value 0.5.
      r.confidence = el.contains("confidence") && !el["confidence"].is_null()
                         ? _clamp01(_safe_float(el["confidence"], 0.5))
                         : 0.5;
      // The text is taken as the model wrote it and is not compared with the six actions in the
      // prompt, so callers should expect other values.
      r.suggested_action = field_text(el, "suggested_action", "create_product");
      r.reasoning = field_text(el, "reasoning", "");
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    run_log()->error("interpret_signals_for_artist failed: {}", e.what());
    // Recommendations already read before the exception are dropped as well, so the caller gets
    // the full reading or nothing.
    return {};
  }
  return out;
}

}  // namespace tovrane::trends
