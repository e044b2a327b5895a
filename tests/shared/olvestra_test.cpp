/*
 * Renders the branded mails and checks the resulting HTML as plain text, without a browser or a
 * mail server. Each case feeds a renderer values that contain markup characters and then looks for
 * their escaped form. The sender header is checked through scoped settings, which the brand reads
 * when the header is asked for.
 */
#include "shared/olvestra.h"

#include <gtest/gtest.h>

#include "shared/settings_view.h"

namespace tovrane::shared::olvestra {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The first and the last closing tag being at the same place means there is exactly one, so no
// embedded value or template part has closed the document twice.
void expect_complete_document(const std::string& html) {
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(contains(html, "</html>"));
  EXPECT_EQ(html.find("</html>"), html.rfind("</html>"));
}

TEST(Olvestra, NotificationEscapesEveryValueItEmbedsButTheInnerBody) {
  const std::string inner = "<p style=\"color:#888\">Inner <b>HTML</b></p>";
  std::string html = render_notification(BRAND, "Sales & \"returns\" <script>", inner,
                                         "https://studio.io/a?x=1&y=\"2\"", "Open <now>");
  expect_complete_document(html);
  EXPECT_TRUE(contains(html, inner)) << "the inner body is HTML and kept as given";
  EXPECT_TRUE(contains(html, "Sales &amp; &quot;returns&quot; &lt;script&gt;"));
  // The inner body holds no script tag, so a match here could come only from the title.
  EXPECT_FALSE(contains(html, "<script>"));
  EXPECT_TRUE(contains(html, "href=\"https://studio.io/a?x=1&amp;y=&quot;2&quot;\""));
  EXPECT_TRUE(contains(html, ">Open &lt;now&gt;</a>"));
}

TEST(Olvestra, ButtonNeedsBothPartsAndASafeLink) {
  std::string none = render_notification(BRAND, "T", "<p>b</p>");
  std::string half = render_notification(BRAND, "T", "<p>b</p>", "https://studio.io", "");
  // The leading space matters: the scheme must be refused even when it is not at the very start of
  // the text.
  std::string script = render_notification(BRAND, "T", "<p>b</p>", " javascript:alert(1)", "Click");
  for (const auto& html : {none, half, script}) {
    expect_complete_document(html);
    EXPECT_FALSE(contains(html, "<a href")) << html;
  }
  EXPECT_TRUE(contains(render_notification(BRAND, "T", "", "mailto:help@studio.io", "Write"), "href=\"mailto:"));
}

TEST(Olvestra, MagicLinkCarriesTheEscapedLinkAndExpiry) {
  std::string html = render_magic_link(BRAND, "https://app.studio.io/auth/verify?token=a\"b<c>&next=/", 15);
  expect_complete_document(html);
  EXPECT_TRUE(contains(html, "expires in 15 minutes"));
  EXPECT_TRUE(contains(html, "token=a&quot;b&lt;c&gt;&amp;next=/"));
  EXPECT_FALSE(contains(html, "a\"b<c>"));
}

TEST(Olvestra, FromHeaderUsesTheConfiguredSenderAddress) {
  {
    // An empty setting counts as unset and gives the default address. The block ends this scope
    // before the next one starts.
    ScopedSettings s(SettingsMap{{"RESEND_FROM_ADDRESS", ""}});
    EXPECT_EQ(BRAND.from_header(), "Tovrane <hello@tovrane.app>");
  }
  // Only the address is taken from the setting; its display name "Studio Mail" gives way to the
  // brand's own.
  ScopedSettings s(SettingsMap{{"RESEND_FROM_ADDRESS", "Studio Mail <mail@studio.io>"}});
  EXPECT_EQ(BRAND.from_header(), "Tovrane <mail@studio.io>");
}

}  // namespace
}  // namespace tovrane::shared::olvestra
