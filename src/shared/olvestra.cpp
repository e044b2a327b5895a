/*
 * Builds branded HTML mails by formatting strings around a brand record. Both renderers assemble
 * an inner block first, append a button only if the link passes the scheme test, and hand the
 * block to the envelope, which adds header and footer. Text is escaped at the moment it is put
 * into markup, so callers pass it unescaped; only the inner block goes in raw, and whoever builds
 * it must escape its parts.
 */
#include "shared/olvestra.h"

#include <fmt/format.h>

#include <cctype>

#include "shared/fennadrix.h"
#include "shared/text_util.h"

namespace tovrane::shared::olvestra {
namespace {

using text::lower;
using text::trim;

// The address part of "Name <address>" or a bare address.
std::string address_of(const std::string& sender) {
  // Searching from the right finds the last bracket pair, so a stray bracket in the display name
  // does no harm. With brackets at positions 4 and 10, the five characters from position 5 are
  // returned. Without a pair in that order the whole value counts as the address.
  auto lt = sender.rfind('<');
  auto gt = sender.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) return trim(sender.substr(lt + 1, gt - lt - 1));
  return trim(sender);
}

// Only web and mail links become buttons or links; anything else (javascript:, data:) is dropped.
bool safe_link(const std::string& url) {
  std::string u = lower(trim(url));
  return u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0 || u.rfind("mailto:", 0) == 0;
}

// Does not test the scheme itself, so callers must run safe_link on the URL first; escaping alone
// would not stop a script link. The URL is trimmed again here because safe_link trims just its own
// copy.
std::string button(const Brand& b, const std::string& url, const std::string& text) {
  return fmt::format(
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"margin:28px 0 8px 0;\">"
      "<tr><td style=\"border-radius:6px;background:{accent};\">"
      "<a href=\"{url}\" style=\"display:inline-block;padding:12px 26px;font-size:15px;font-weight:600;"
      "color:#ffffff;text-decoration:none;border-radius:6px;\">{text}</a>"
      "</td></tr></table>",
      fmt::arg("accent", escape_html(b.accent)), fmt::arg("url", escape_html(trim(url))),
      fmt::arg("text", escape_html(text)));
}

// The envelope around an inner block; `preheader` is the hidden preview line of mail clients.
std::string envelope(const Brand& b, const std::string& title, const std::string& preheader, const std::string& inner) {
  // Named arguments let one value fill several places, such as the title in both head and heading.
  // A literal brace added to this template must be doubled, or fmt reads it as a field. Braces
  // inside the arguments are harmless, since fmt does not scan inserted values again.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"dark\">\n"
      "<title>{title}</title>\n</head>\n"
      "<body style=\"margin:0;padding:0;background:{bg};\">\n"
      "<div style=\"display:none;max-height:0;overflow:hidden;opacity:0;\">{preheader}</div>\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"background:{bg};\"><tr><td align=\"center\" style=\"padding:32px 12px;\">\n"
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
      "style=\"max-width:560px;background:{panel};border-radius:10px;"
      "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,sans-serif;\">\n"
      "<tr><td style=\"padding:22px 28px;border-bottom:2px solid {accent};\">"
      "<div style=\"font-size:20px;font-weight:700;letter-spacing:0.5px;color:#ffffff;\">{name}</div>"
      "<div style=\"font-size:12px;color:{muted};margin-top:2px;\">{tagline}</div></td></tr>\n"
      "<tr><td style=\"padding:28px;color:{text};font-size:15px;line-height:1.6;\">"
      "<h1 style=\"margin:0 0 16px 0;font-size:20px;font-weight:600;color:#ffffff;\">{title}</h1>\n"
      "{inner}\n</td></tr>\n"
      "<tr><td style=\"padding:18px 28px;border-top:1px solid "
      "{rule};font-size:12px;color:{muted};\">{footer}</td></tr>\n"
      "</table>\n</td></tr></table>\n</body>\n</html>\n",
      fmt::arg("title", escape_html(title)), fmt::arg("bg", escape_html(b.background)),
      fmt::arg("preheader", escape_html(preheader)), fmt::arg("panel", escape_html(b.panel)),
      fmt::arg("accent", escape_html(b.accent)), fmt::arg("name", escape_html(b.name)),
      fmt::arg("muted", escape_html(b.muted)), fmt::arg("tagline", escape_html(b.tagline)),
      fmt::arg("text", escape_html(b.text)), fmt::arg("inner", inner), fmt::arg("rule", escape_html(b.rule)),
      fmt::arg("footer", escape_html(b.footer)));
}

}  // namespace

std::string escape_html(const std::string& text) { return text::escape_html(text); }

std::string Brand::from_header() const {
  // Only the address part of the setting is used; a display name in it gives way to the brand's
  // sender_name. An empty setting counts as unset.
  std::string address = address_of(SettingsView().get_nonempty("RESEND_FROM_ADDRESS", kDefaultFromAddress));
  return sender_name + " <" + address + ">";
}

const Brand& brand() {
  // A function-local static is built on the first call, which lets the header's BRAND reference
  // call this during static initialisation in any order. The designated initialisers must follow
  // the order of the struct's fields.
  static const Brand b{
      .name = "Tovrane",
      .tagline = "Print-on-demand for independent artists",
      .sender_name = "Tovrane",
      .accent = "#7c5cff",
      .background = "#0b0b0d",
      .panel = "#161618",
      .text = "#e0e0e0",
      .muted = "#888888",
      .rule = "#2a2a2a",
      .footer = "You are receiving this because of your Tovrane account.",
  };
  return b;
}

std::string render_notification(const Brand& b, const std::string& title, const std::string& body_html,
                                const std::string& action_url, const std::string& action_text) {
  std::string inner = body_html;
  if (!trim(action_url).empty() && !action_text.empty() && safe_link(action_url)) {
    inner += button(b, action_url, action_text);
  }
  // The title doubles as the preview line.
  return envelope(b, title, title, inner);
}

std::string render_magic_link(const Brand& b, const std::string& url, int expiry_minutes) {
  std::string inner = fmt::format(
      "<p style=\"margin:0 0 8px 0;\">Click the button below to sign in to {name}.</p>"
      "<p style=\"margin:0;color:#888;\">This link expires in {minutes} minutes and can be used once.</p>",
      fmt::arg("name", escape_html(b.name)), fmt::arg("minutes", expiry_minutes));
  // If the link fails the test, the button and the paste-in address are both left out, while the
  // rest of the mail is still rendered.
  if (safe_link(url)) {
    inner += button(b, url, "Sign in to " + b.name);
    // The escaped URL serves as both link target and visible text. An ampersand in its query
    // becomes an entity, which the mail client turns back when it shows or follows the link.
    inner += fmt::format(
        "<p style=\"margin:16px 0 0 0;font-size:12px;color:#888;word-break:break-all;\">"
        "Or paste this address into your browser:<br><a href=\"{url}\" style=\"color:#888;\">{url}</a></p>",
        fmt::arg("url", escape_html(trim(url))));
  }
  inner +=
      "<p style=\"margin:20px 0 0 0;padding-top:14px;border-top:1px solid #2a2a2a;font-size:12px;color:#888;\">"
      "If you did not ask to sign in, you can ignore this e-mail.</p>";
  return envelope(b, "Sign in to " + b.name, "Your sign-in link", inner);
}

}  // namespace tovrane::shared::olvestra
