/*
 * Turns fixed nudge texts into mails and sends those the account store reports as due. A pass
 * fetches the due list, looks up a builder by nudge id, builds the HTML and plain-text versions
 * from one source text, sends them, and records the nudge after a successful send. Failures become
 * status strings and counts in a JSON summary, so one bad nudge does not stop those after it.
 */
#include "shared/onboarding.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <vector>

#include "shared/db.h"
#include "shared/fennadrix.h"
#include "shared/log.h"
#include "shared/olvestra.h"
#include "shared/text_util.h"

namespace tovrane::shared::onboarding {
namespace {

std::shared_ptr<spdlog::logger> nudge_log() { return get_logger("onboarding"); }

// One bold-led point: its lead-in, its paragraph (HTML, already escaped) and the short
// form used in the plain-text list.
struct Point {
  // Only body_html holds markup. The lead and short_text stay unescaped, because build puts the
  // lead into both versions and escapes it just for the HTML one.
  std::string lead, body_html, short_text;
};

struct NudgeText {
  // The texts below fill these members by position, so reordering them would silently swap strings
  // such as subject and headline.
  std::string subject, headline;
  std::vector<std::string> opening;  // plain paragraphs
  std::vector<Point> points;
};

using olvestra::escape_html;

// Writes each text twice: as HTML paragraphs for the envelope and as a numbered plain-text list.
// Opening and lead are shared, while the details come from body_html in one and short_text in the
// other, so a change of content has to be made in both.
NudgeMessage build(const NudgeText& n, const std::string& login_url) {
  std::string body;
  for (const auto& p : n.opening) body += "<p>" + escape_html(p) + "</p>\n";
  for (const auto& p : n.points) {
    // The body is inserted as it stands, since it was escaped in plain() or written as HTML.
    // Escaping it here would show its entities and tags as text.
    body += "<p><strong>" + escape_html(p.lead) + "</strong> " + p.body_html + "</p>\n";
  }
  NudgeMessage m;
  m.subject = n.subject;
  // The headline becomes the title inside the mail; the subject is kept for the mail header. If
  // the login URL is not a web or mail link, the button is dropped, but the plain-text version
  // still prints the URL.
  m.html = olvestra::render_notification(olvestra::brand(), n.headline, body, login_url, "Open Tovrane");
  m.text = n.headline + "\n\n";
  for (const auto& p : n.opening) m.text += p + "\n\n";
  // Numbering starts at 1, so the first setup point reads "1. Pick a starter pack. Step 3 of the
  // wizard has...".
  int i = 1;
  for (const auto& p : n.points) m.text += std::to_string(i++) + ". " + p.lead + " " + p.short_text + "\n";
  m.text += "\nOpen Tovrane: " + login_url + "\n";
  return m;
}

// Makes a point whose body has no markup. Only the body is escaped here; escaping the lead too
// would do it twice, as build escapes it later.
Point plain(std::string lead, const std::string& body, std::string short_text) {
  return {std::move(lead), escape_html(body), std::move(short_text)};
}

// The last opening paragraph announces how many points follow ("Two things" here), as in the other
// texts, so adding or removing a point means rewording that sentence.
const NudgeText kSetup24h{
    "Stuck on your Tovrane setup? We can help.",
    "Need a hand finishing setup?",
    {"It looks like the setup wizard is still in progress. That's totally normal. There's one field that trips "
     "people up more than any other: the Shopify Admin API access token.",
     "Two things that help:"},
    {plain("Pick a starter pack.",
           "Instead of filling 30 voice fields by hand, click one of the built-in verticals on Step 3 of the wizard "
           "(Portrait Studio, Landscape, Pet Art, Abstract Fine Art, or Typography Print). Tweak the obvious fields, "
           "skip the rest.",
           "Step 3 of the wizard has built-in verticals; tweak the obvious fields, skip the rest."),
     plain("Reply to this email",
           "if you hit a wall on any step. We read every support message personally, usually within one business "
           "day.",
           "if you hit a wall on any step. We usually answer within one business day.")}};

// The first point is brace-built instead of going through plain(), because its body contains
// emphasis tags that must survive. Text added to that body therefore has to be valid HTML already.
const NudgeText kCheckIn7d{
    "How's Tovrane working for you?",
    "One week in, how's it going?",
    {"You finished the Tovrane setup about a week ago. Just checking in. How's the voice writing? Any drops worth "
     "celebrating? Any friction points we can fix?",
     "Three things we hear most often at this mark:"},
    {{"\"The copy sounds too generic.\"",
      "If the output feels flat, spend five minutes refining the <em>copy_never_use</em> and "
      "<em>copy_examples</em> fields on your voice config. They're the two biggest levers.",
      "Refine copy_never_use and copy_examples in your voice config."},
     plain("\"I want this to run on a schedule.\"",
           "The batch scheduler (Settings, Batch) can drip your queue one or two drops per day so your store doesn't "
           "look like a dump.",
           "Settings, Batch can drip your queue one or two drops per day."),
     plain("\"I'd love a feature for...\"",
           "Reply to this email. We actually read the requests. Half the features that shipped in the last six "
           "months started as a reply to a check-in like this one.",
           "Reply to this email. We read every request.")}};

const NudgeText kCheckIn30d{
    "30 days of Tovrane, your month in review",
    "A month in. Nice work.",
    {"You've been running Tovrane for a month. That's long enough to know whether the workflow fits, and long "
     "enough to spot the rough edges.",
     "Two asks:"},
    {plain("Back up your voice config.",
           "Open Settings, Voice, Download voice config. Save the JSON file somewhere safe (Dropbox, iCloud, "
           "wherever). If you ever need to re-import, your whole workspace comes back in one click.",
           "Settings, Voice, Download voice config; keep the JSON file somewhere safe."),
     plain("Tell us what broke.",
           "After 30 days you've seen every edge case we'd want to fix. Reply with the thing that annoys you most "
           "and we'll either ship a fix or tell you when it's coming.",
           "Reply with the thing that annoys you most.")}};

const NudgeText kFirstDrop{
    "Your first Tovrane is live",
    "First drop shipped. Welcome to the club.",
    {"You just dropped your first image into Tovrane and it's live in your store. Whatever happens from here, "
     "you've done the hard part. The loop is proven.",
     "Three things most people do right after their first successful drop:"},
    {plain("Check the copy.",
           "Open the product in Shopify. Does the description sound like you? If not, go to Voice Trainer and refine "
           "the rules. The next drop will sound better.",
           "Open the product in Shopify; refine the rules in Voice Trainer if it doesn't sound like you."),
     plain("Batch-schedule the rest.",
           "Don't dump 40 products in one afternoon. Drip them at 1 or 2 per day so your store feels alive, not "
           "generated.",
           "Drip them at 1 or 2 per day."),
     plain("Back up your voice config.",
           "Settings, Voice, Download. Save the JSON file. It's the fastest disaster-recovery path if anything ever "
           "goes sideways.",
           "Settings, Voice, Download; save the JSON file.")}};

}  // namespace

const std::map<std::string, NudgeBuilder>& nudge_templates() {
  // The keys must equal the nudge ids that the account store returns; an id without an entry is
  // reported as unknown-template. The lambdas read the text constants when called, not when the
  // map is built, so the map may be created before those constants are initialised.
  static const std::map<std::string, NudgeBuilder> templates = {
      {"setup_24h", [](const std::string& url) { return build(kSetup24h, url); }},
      {"check_in_7d", [](const std::string& url) { return build(kCheckIn7d, url); }},
      {"check_in_30d", [](const std::string& url) { return build(kCheckIn30d, url); }},
      {"milestone_first_drop", [](const std::string& url) { return build(kFirstDrop, url); }},
  };
  return templates;
}

std::pair<bool, std::string> _send_email(const std::string& to, const std::string& subject, const std::string& html,
                                         const std::string& text, const SettingsView& settings) {
  // A key of blanks alone counts as missing. Returning here avoids building options for a mail
  // that cannot go out.
  if (text::trim(settings.get("RESEND_API_KEY")).empty()) return {false, "no-resend-key"};
  // Turns standard exceptions from building the options or from sending into a failed result, so
  // the caller can treat them like a missing key.
  try {
    EmailOptions opts;
    opts.text_body = text;
    opts.from_addr = olvestra::brand().from_header();
    opts.reply_to = settings.get_nonempty("SUPPORT_INBOX", kDefaultSupportInbox);
    opts.settings = settings;
    send_email(to, subject, html, opts);
    return {true, "sent"};
  } catch (const std::exception& e) {
    return {false, std::string("exception: ") + e.what()};
  }
}

// Each due nudge ends up in either sent or errors. With five due, one unknown id and one failed
// send, the summary shows due 5, sent 3 and errors 2.
nlohmann::json run_onboarding_pass(const SettingsView& settings) {
  nlohmann::json summary = {{"due", 0}, {"sent", 0}, {"skipped", 0}, {"errors", 0}, {"details", nlohmann::json::array()}};
  std::vector<db::DueNudge> due;
  try {
    due = db::find_due_onboarding_nudges();
  } catch (const std::exception& e) {
    // Without the due list there is nothing to process, so the pass ends with errors 1 and due 0.
    // The detail added here is a plain string, unlike the objects added per nudge, and readers of
    // the summary must accept both.
    nudge_log()->error("onboarding pass: account store unavailable: {}", e.what());
    summary["errors"] = 1;
    summary["details"].push_back(std::string("db-import: ") + e.what());
    return summary;
  }
  // Read once before the loop, so all mails of a pass carry the same login URL.
  const std::string login_url = settings.get_nonempty("TOVRANE_LOGIN_URL", kDefaultLoginUrl);
  int sent = 0, errors = 0;
  for (const auto& n : due) {
    auto detail = [&](const std::string& status) {
      // Stores a prefix of the account key rather than the whole key, as the summary leaves this
      // function.
      summary["details"].push_back({{"account", db::key_prefix(n.account_key)}, {"nudge", n.nudge_id}, {"status", status}});
    };
    const auto& templates = nudge_templates();
    auto it = templates.find(n.nudge_id);
    if (it == templates.end()) {
      ++errors;
      detail("unknown-template");
      continue;
    }
    // Guards the builder and the recording call as well as the send, keeping an exception within
    // its own nudge.
    try {
      const NudgeMessage m = it->second(login_url);
      auto [ok, what] = _send_email(n.email, m.subject, m.html, m.text, settings);
      if (ok) {
        // A nudge is recorded only once it went out, so a failed one is due again.
        db::record_nudge_sent(n.account_key, n.nudge_id);
        ++sent;
        detail("sent");
      } else {
        ++errors;
        detail(what);
      }
    } catch (const std::exception& e) {
      ++errors;
      detail(std::string("exception: ") + e.what());
    }
  }
  summary["due"] = due.size();
  summary["sent"] = sent;
  summary["errors"] = errors;
  nudge_log()->info("onboarding pass: {} due, {} sent, {} errors", due.size(), sent, errors);
  return summary;
}

}  // namespace tovrane::shared::onboarding
