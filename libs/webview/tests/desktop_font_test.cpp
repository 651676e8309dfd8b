/*
 * Checks how a GTK font description becomes a CSS rule: size and style words go, family names stay
 * as quoted strings in their order, and quotes and backslashes in a name are escaped.
 */
#include <gtest/gtest.h>

#include "gtk_internal.h"

namespace webview::gtk {
namespace {

TEST(DesktopFontStyle, NamesTheFamiliesOfTheGtkFontAsCssStrings) {
  const struct {
    const char* gtk;
    const char* css;
  } cases[] = {
      {"Cantarell 11", R"(:root{--desktop-font:"Cantarell"})"},
      {"Noto Sans,  10", R"(:root{--desktop-font:"Noto Sans"})"},
      {"Adwaita Sans Bold Italic 11", R"(:root{--desktop-font:"Adwaita Sans"})"},
      {"Inter, Cantarell 10", R"(:root{--desktop-font:"Inter","Cantarell"})"},
      // A name cannot end the string or the rule it stands in.
      {R"(Odd"}body{color:red}\ 9)", R"(:root{--desktop-font:"Odd\"}body{color:red}\\"})"},
      {"", ""},
      {"12", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_font_style(c.gtk), c.css) << c.gtk;
  // No font setting gives no rule, just like a description without a family.
  EXPECT_EQ(desktop_font_style(nullptr), "");
}

}  // namespace
}  // namespace webview::gtk
