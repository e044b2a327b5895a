#pragma once
// Olvestra: the branded e-mail envelope. It wraps an e-mail's inner HTML in a complete,
// self-contained HTML document (dark panel, brand header, optional button) that renders
// the same in the common mail clients. Inner bodies are written for the dark panel:
// grey #888 text, #2a2a2a rules.
//
// Every text value the envelope embeds (title, button text, link, brand fields) is escaped;
// the inner body is HTML by contract and is embedded as given.
#include <string>

namespace tovrane::shared::olvestra {

struct Brand {
  std::string name;         // product name shown in the header
  std::string tagline;      // small line under the name
  std::string sender_name;  // display name of the sender header
  std::string accent;       // button and header rule colour
  std::string background;   // page colour
  std::string panel;        // panel colour
  std::string text;         // body text colour
  std::string muted;        // footer text colour
  std::string rule;         // divider colour
  std::string footer;       // footer line
  // "Name <address>": the sender that the magic-link and nudge e-mails pass to send_email.
  // The address is RESEND_FROM_ADDRESS (its address part) when set, else the default sender.
  std::string from_header() const;
};

// The product's brand record.
const Brand& brand();
inline const Brand& BRAND = brand();

// A notification e-mail: title, inner body and, when both are given, one button.
// Links other than http(s) and mailto are left out.
std::string render_notification(const Brand& b, const std::string& title, const std::string& body_html,
                                const std::string& action_url = "", const std::string& action_text = "");

// The sign-in e-mail for a magic link valid for expiry_minutes.
std::string render_magic_link(const Brand& b, const std::string& url, int expiry_minutes);

// HTML text/attribute escaping (& < > " ').
std::string escape_html(const std::string& text);

}  // namespace tovrane::shared::olvestra
