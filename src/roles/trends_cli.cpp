/*
 * Turns command words into help text, a JSON list of what can run, an exported signal batch or a
 * printed report. The words are first parsed into one CliArgs, which the later steps only read.
 * trends_main then tries the modes in a fixed order: help, availability, registration, the check
 * of the -p names, export, and last the roster and report. Registration alone does not end the
 * run. The helpers ask the provider registries afresh instead of sharing a copy, so the name check
 * follows registration. Bad arguments give status 2, an exception that reaches the outer handler
 * gives 1, and the rest 0.
 */
#include "roles/trends_cli.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "trends/provider_registry.h"
#include "trends/signal_run.h"
#include "trends/trend_cache.h"
#include "trends/trend_integration.h"

namespace tovrane::trends {

namespace text = shared::text;

namespace {

// The initial values are the defaults of a run without arguments. An optional that stays empty
// means the option was not given, which the collection call must be able to tell from a number.
struct CliArgs {
  std::string subject = "abstract art photography";
  std::vector<std::string> keywords;
  std::string region = "US";
  int limit = 12;
  // Empty means no restriction, so the name check passes and the default order is used.
  std::vector<std::string> providers;
  std::optional<int> timeout;
  std::optional<int> convergence_min;
  bool availability = false;
  bool do_register = false;
  // Being set is what selects the export run and the wider list of known provider names.
  std::optional<std::string> export_path;
  bool help = false;
};

constexpr const char* kUsage =
    "usage: tovrane --trends [subject] [-k TERM ...] [-r REGION] [-l LIMIT] [-p NAME ...] [-t SECONDS]\n"
    "                        [-c MIN] [--availability] [--register] [--export FILE] [--help]\n";

// Kept apart from kUsage because a parse error prints only the usage lines, while --help prints
// both.
constexpr const char* kOptions =
    "\n"
    "Collects trend signals for a subject from every available source and prints them.\n"
    "\n"
    "  subject                    what to collect signals about (optional)\n"
    "  -k, --keywords TERM ...    extra search terms\n"
    "  -r, --region REGION        region code of the sources that take one\n"
    "  -l, --limit LIMIT          signals kept per source\n"
    "  -p, --providers NAME ...   only these sources\n"
    "  -t, --timeout SECONDS      time allowed for each source\n"
    "  -c, --convergence-min MIN  sources that must agree before a signal is listed as converging\n"
    "  --availability             list which sources can run here and why not, as JSON\n"
    "  --register                 register the extended sources and print what was added\n"
    "  --export FILE              write one signal batch to FILE\n"
    "  -h, --help                 print this help and exit\n";

// Parses the words after --trends; an error text on bad input.
std::optional<std::string> parse(const std::vector<std::string>& args, CliArgs& out) {
  // A lone "-" counts as a plain word. A negative number counts as an option, so "-l -5" ends in
  // "expected one argument" and not in a limit of -5.
  auto is_option = [](const std::string& a) { return a.size() > 1 && a[0] == '-'; };
  // Reports failure by throwing, and the catch below turns that into the returned text: "-l ten"
  // gives "argument -l: invalid int value: 'ten'".
  auto number = [](const std::string& v, const std::string& name) -> int {
    auto n = shared::parse_int(v);
    if (!n) throw std::invalid_argument("argument " + name + ": invalid int value: '" + v + "'");
    return static_cast<int>(*n);
  };
  bool have_subject = false;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      // A reference to this element, so it still names the option in error texts after value() or
      // values() has moved i forward.
      const auto& a = args[i];
      // Takes the next word and moves i onto it, so the loop does not read that word again as a
      // subject.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size() || is_option(args[i + 1])) throw std::invalid_argument("argument " + a + ": expected one argument");
        return args[++i];
      };
      // Takes words up to the next option or the end. A subject placed right after a -k list is
      // therefore swallowed: "-k blue red sunset" gives three keywords and leaves the default
      // subject.
      auto values = [&]() {
        std::vector<std::string> v;
        while (i + 1 < args.size() && !is_option(args[i + 1])) v.push_back(args[++i]);
        if (v.empty()) throw std::invalid_argument("argument " + a + ": expected at least one argument");
        return v;
      };
      if (a == "-k" || a == "--keywords") {
        // Assigns and does not append, so a repeated -k keeps only its last list; -p works the
        // same way.
        out.keywords = values();
      } else if (a == "-r" || a == "--region") {
        out.region = value();
      } else if (a == "-l" || a == "--limit") {
        out.limit = number(value(), a);
      } else if (a == "-p" || a == "--providers") {
        out.providers = values();
      } else if (a == "-t" || a == "--timeout") {
        out.timeout = number(value(), a);
      } else if (a == "-c" || a == "--convergence-min") {
        out.convergence_min = number(value(), a);
      } else if (a == "-h" || a == "--help") {
        out.help = true;
      } else if (a == "--availability") {
        out.availability = true;
      } else if (a == "--register") {
        out.do_register = true;
      } else if (a == "--export") {
        out.export_path = value();
      } else if (is_option(a)) {
        // Must come after the known names, and before the subject branch, or a mistyped option
        // would be taken as the subject.
        return "unrecognized arguments: " + a;
      } else if (!have_subject) {
        out.subject = a;
        have_subject = true;
      } else {
        // Only one plain word is accepted: a subject of several words has to be quoted in the
        // shell, as "a b" unquoted fails on b.
        return "unrecognized arguments: " + a;
      }
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Pads by utf8_length and not by bytes, so that columns line up: "café" is 5 bytes but 4
// characters, and width 6 adds 2 spaces. Longer text is returned whole; the comparison also keeps
// the unsigned subtraction from wrapping.
std::string pad(const std::string& s, size_t width) {
  size_t len = text::utf8_length(s);
  return len >= width ? s : s + std::string(width - len, ' ');
}

// The clamp keeps the bar exactly cells characters long whatever the caller computes: 7 gives 7
// full and 13 light cells, 25 gives 20 full ones.
std::string bar(int full, int cells = 20) {
  full = std::clamp(full, 0, cells);
  std::string b;
  for (int i = 0; i < cells; ++i) b += i < full ? "\u2588" : "\u2591";
  return b;
}

std::string fixed(double v, int places) {
  char buf[64];
  // snprintf rounds to the given places, so 0.456 with 2 places gives 0.46, and cuts a number too
  // long for the buffer.
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

const std::string kRule(64, '=');

void print_roster() {
  const auto registry = EXTENDED_PROVIDER_REGISTRY();
  const auto errors = _IMPORT_ERRORS();
  const auto& candidates = _CANDIDATE_REGISTRY();
  std::cout << "\n" << kRule << "\n  Tovrane Trend Intelligence - Provider Roster\n" << kRule << "\n";
  std::cout << registry.size() << "/" << candidates.size() << " providers available\n";
  // Module names without repeats, in the order the candidates first mention them, which is the
  // order of the printed groups.
  std::vector<std::string> modules;
  for (const auto& c : candidates)
    if (std::find(modules.begin(), modules.end(), c.module) == modules.end()) modules.push_back(c.module);
  for (const auto& m : modules) {
    std::cout << "\n  [" << m << "]\n";
    // One reason stands for the whole module: the first import error found among its candidates is
    // shown beside each of its providers that did not load.
    std::string first_error;
    for (const auto& c : candidates)
      if (c.module == m && first_error.empty())
        if (auto it = errors.find(c.module + "." + c.function); it != errors.end()) first_error = it->second;
    for (const auto& c : candidates) {
      if (c.module != m) continue;
      const bool ok = registry.count(c.name) > 0;
      std::cout << "    " << (ok ? "\u2713" : "\u2717") << " " << pad(c.name, 28) << " (" << c.module << ")";
      if (!ok) std::cout << " [" << text::utf8_head(first_error, 48) << "]";
      std::cout << "\n";
    }
  }
}

// The batch must hold provider_status, summary and convergence_hits, because operator[] on a const
// object does not check for a missing key. Fields read through value() fall back to a default when
// absent.
void print_report(const ojson& batch, int convergence_min) {
  std::cout << "\n" << kRule << "\n  Tovrane Trend Intelligence - Extended Signal Batch\n";
  std::cout << "  Subject: " << batch.value("subject", std::string()) << "\n";
  std::cout << "  Generated: " << batch.value("generated_at", std::string()) << "\n" << kRule << "\n";

  // Copied because the batch is const and the rows are sorted by provider name for printing.
  std::vector<ojson> statuses(batch["provider_status"].begin(), batch["provider_status"].end());
  std::stable_sort(statuses.begin(), statuses.end(), [](const ojson& a, const ojson& b) {
    return a.value("provider", std::string()) < b.value("provider", std::string());
  });
  // Starting at 1 avoids a division by zero when no provider returned a signal. Bars are relative
  // to the largest count: with a maximum of 12, a count of 3 gives 3 * 20 / 12 = 5 cells.
  int max_count = 1, ok = 0;
  for (const auto& s : statuses) max_count = std::max(max_count, s.value("signal_count", 0));
  std::cout << "\n  PROVIDER STATUS\n";
  for (const auto& s : statuses) {
    const auto st = s.value("status", std::string());
    const int count = s.value("signal_count", 0);
    if (st == "ok") ++ok;
    const char* mark = st == "ok" ? "\u2713" : st == "partial" ? "~" : "\u2717";
    std::cout << "  " << mark << " " << pad(s.value("provider", std::string()), 28) << " "
              << bar(count * 20 / max_count) << " " << count << " signals";
    // The type check matters because get<std::string>() throws on a null reason, which would end
    // the report halfway.
    if (st != "ok" && s.contains("reason") && s["reason"].is_string())
      std::cout << "  " << text::utf8_head(s["reason"].get<std::string>(), 24);
    std::cout << "\n";
  }
  std::cout << "  " << ok << "/" << statuses.size() << " providers succeeded\n";

  const auto& summary = batch["summary"];
  std::cout << "\n  SIGNAL SUMMARY\n";
  std::cout << "  Total signals: " << summary.value("signal_count", 0) << "\n";
  std::cout << "  Mean score: " << fixed(summary.value("mean_score", 0.0), 4) << "\n";
  std::vector<std::string> top;
  if (summary.contains("top_topics"))
    for (size_t i = 0; i < summary["top_topics"].size() && i < 6; ++i) top.push_back(summary["top_topics"][i]);
  std::cout << "  Top topics: " << text::join(top, ", ") << "\n";

  std::cout << "\n  CONVERGENCE HITS\n";
  const auto& hits = batch["convergence_hits"];
  if (hits.empty()) {
    // The threshold is used only in this line; the hits were already selected when the batch was
    // collected.
    std::cout << "  No convergence hits (threshold: " << convergence_min << " providers)\n";
  } else {
    for (size_t i = 0; i < hits.size() && i < 12; ++i) {
      const auto& h = hits[i];
      double score = h.value("convergence_score", 0.0);
      std::vector<std::string> providers = h["providers"].get<std::vector<std::string>>();
      std::vector<std::string> first4(providers.begin(), providers.begin() + std::min<long>(4, providers.size()));
      // The score is read as a share of 1 and the cell count is cut down, so 0.37 gives 7.4 and
      // then 7 cells. The provider count covers the full list, though at most four names follow
      // it.
      std::cout << "  " << bar(static_cast<int>(score * 20)) << " " << fixed(score, 2) << "  "
                << pad(h.value("topic_slug", std::string()), 28) << " " << h.value("signal_count", 0) << " signals, "
                << providers.size() << " providers: " << text::join(first4, ", ") << "\n";
    }
  }
  const auto errors = _IMPORT_ERRORS();
  if (!errors.empty()) {
    std::cout << "\n  UNAVAILABLE MODULES\n";
    // Walking the candidates prints the errors in candidate order; an error whose key matches no
    // candidate is not shown.
    for (const auto& c : _CANDIDATE_REGISTRY())
      if (auto it = errors.find(c.module + "." + c.function); it != errors.end())
        std::cout << "  " << pad(it->first, 48) << " " << text::utf8_head(it->second, 50) << "\n";
  }
  std::cout << "\n";
}

// The names a run of this command can call: the collection run's (global sources, countries,
// and what the extended layer added to it) for --export, the loaded extended providers
// otherwise.
std::vector<std::string> known_provider_names(bool for_export) {
  std::vector<std::string> names;
  // The first mention of a name fixes its place, so the refusal message lists names in the order
  // of the sources below.
  auto add = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  if (for_export) {
    for (const auto& n : GLOBAL_PROVIDER_NAMES()) add(n);
    for (const auto& [n, where] : COUNTRY_PROVIDERS()) add(n);
    for (const auto& [n, fn] : PROVIDER_REGISTRY()) add(n);
  } else {
    for (const auto& n : EXTENDED_PROVIDER_ORDER()) add(n);
    for (const auto& [n, fn] : EXTENDED_PROVIDER_REGISTRY()) add(n);
  }
  return names;
}

// Why a provider named with -p cannot run here, or nothing when every name is known.
std::optional<std::string> refuse_provider_names(const CliArgs& a) {
  const bool for_export = a.export_path.has_value();
  const auto known = known_provider_names(for_export);
  // Stops at the first name that is not known, so one message is given even when several are
  // wrong. An empty list is accepted.
  for (const auto& name : a.providers) {
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string why = "unknown provider: " + name;
    if (!for_export) {
      // An extended candidate whose module is not in this program is known, but cannot run.
      const auto errors = _IMPORT_ERRORS();
      for (const auto& c : _CANDIDATE_REGISTRY())
        if (c.name == name) {
          auto it = errors.find(c.module + "." + c.function);
          why = "provider not available here: " + name + (it != errors.end() ? " (" + it->second + ")" : "");
        }
    }
    return why + "\n" + (for_export ? "known providers: " : "available providers: ") +
           (known.empty() ? std::string("none") : text::join(known, ", "));
  }
  return std::nullopt;
}

// Needs export_path to be set, since it is dereferenced without a test. The timeout and
// convergence options are not passed on here.
int run_export(const CliArgs& a) {
  RunOptions opts;
  opts.reply_cache = std::make_shared<TrendCache>();
  // Progress goes to stderr, which leaves stdout with just the closing summary line.
  opts.progress = [](int done, int total, const std::string& name) {
    std::cerr << "[" << done << "/" << total << "] " << name << "\n";
  };
  auto batch = collect_trend_signals(a.subject, a.keywords, a.region, a.limit, nullptr, a.providers, false, opts);
  export_signal_batch(batch, *a.export_path);
  std::cout << "Exported " << batch["summary"]["signal_count"].get<long long>() << " signals from "
            << batch["provider_status"].size() << " providers to " << *a.export_path << "\n";
  return 0;
}

}  // namespace

int trends_main(const std::vector<std::string>& args) {
  CliArgs a;
  if (auto err = parse(args, a)) {
    std::cerr << kUsage << "tovrane --trends: error: " << *err << "\n";
    return 2;
  }
  if (a.help) {
    std::cout << kUsage << kOptions;
    return 0;
  }
  try {
    if (a.availability) {
      // The replace handler puts a substitute character in place of invalid UTF-8, where the
      // default handler would throw and lose the whole list.
      std::cout << provider_availability().dump(2, ' ', false, ojson::error_handler_t::replace) << "\n";
      return 0;
    }
    if (a.do_register) {
      // Has its own handler so that a failed registration is only a warning and the run goes on
      // with the providers already there.
      try {
        auto r = register_extended_providers();
        std::cout << "register_extended_providers: "
                  << ojson{{"added", r.added}, {"already_present", r.already_present}}.dump() << "\n";
      } catch (const std::exception& e) {
        std::cerr << "WARNING: " << e.what() << "\n";
      }
    }
    // Comes after registration, so that names it adds can be accepted, and before any collection
    // starts.
    if (auto refused = refuse_provider_names(a)) {
      std::cerr << "tovrane --trends: error: " << *refused << "\n";
      return 2;
    }
    if (a.export_path) return run_export(a);

    print_roster();
    // Used only for the printed line; the run itself gets names below.
    const auto order = a.providers.empty() ? EXTENDED_PROVIDER_ORDER() : a.providers;
    const auto registry = EXTENDED_PROVIDER_REGISTRY();
    // Lists candidates that are not loaded. A loaded provider left out by -p does not appear here.
    std::vector<std::string> skipped;
    for (const auto& c : _CANDIDATE_REGISTRY())
      if (!registry.count(c.name)) skipped.push_back(c.name);
    std::cout << "\n  Running extended signals for: " << a.subject << "\n";
    std::cout << "  Execution order: " << text::join(order, ", ") << "\n";
    std::cout << "  Skipped: " << (skipped.empty() ? std::string("none") : text::join(skipped, ", ")) << "\n";
    // Stays empty when no -p was given, which leaves the choice of providers to the collection
    // call instead of handing it an empty list.
    std::optional<std::vector<std::string>> names;
    if (!a.providers.empty()) names = a.providers;
    auto batch = collect_extended_signals(a.subject, a.keywords, a.region, a.limit, names, a.timeout, a.convergence_min);
    // Without -c the report shows the threshold from the settings.
    print_report(batch, a.convergence_min.value_or(extended_settings().convergence_min));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tovrane --trends: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tovrane::trends
