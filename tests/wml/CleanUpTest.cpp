// The clean-up pass on a document root works in one walk that cleans each
// node up on the way in and decides on it on the way out. Run step by step
// instead (the clean-up from the first node, then RemoveEmptyStyleTags in
// its own order), it must leave the same tree.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "TreeBuilder.h"
#include "WmlTestSupport.h"
#include "XhtmlPrepare.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

std::string CleanedUp(const std::string& markup, bool oneWalk) {
  auto registry = MakeDeviceRegistry(nullptr);
  CXmlNode root;
  root.variables = new CWorkingVariables;
  root.variables->registry = registry;
  std::string text = markup;
  ParseMarkup(&root, text.data(), static_cast<unsigned>(text.size()));
  if (oneWalk) {
    root.PrepareXhtml();
  } else {
    if (root.firstChild) root.firstChild->PrepareXhtml();
    root.RemoveEmptyStyleTags();
  }
  return wmltest::Written(root, "p\0");
}

// End tags in another letter case than their start tags, end tags of void
// elements and after empty-element tags, stray and unclosed tags, blank
// style elements (whose end tags go with them) and names longer than the
// classification reads.
TEST(CleanUpWalk, SameTreeAsTheStepByStepPass) {
  const char* pieces[] = {"x",
                          " ",
                          "<b>",
                          "</b>",
                          "</B>",
                          "<B>",
                          "<Font>",
                          "</FONT>",
                          "<font> </font>",
                          "<p>",
                          "</P>",
                          "<P/>",
                          "<br>",
                          "</br>",
                          "<IMG SRC=a>",
                          "</img>",
                          "<Div Class=x>",
                          "</div>",
                          "<td>",
                          "</TD>",
                          "<i></i>",
                          "</q>",
                          "<blockquote>",
                          "</BlockQuote>",
                          "<span>",
                          "</Span>",
                          "<!-- c -->",
                          "<Strong>",
                          "</strong>",
                          "<b/>"};
  std::mt19937 random(20240611);
  int differences = 0;
  for (int doc = 0; doc < 300; ++doc) {
    std::string markup;
    const int length = 5 + static_cast<int>(random() % 150);
    for (int i = 0; i < length; ++i) markup += pieces[random() % (sizeof pieces / sizeof *pieces)];
    const std::string stepByStep = CleanedUp(markup, false);
    const std::string oneWalk = CleanedUp(markup, true);
    if (oneWalk != stepByStep && ++differences <= 3)
      ADD_FAILURE() << "source: " << markup << "\none walk: " << oneWalk << "\nstep by step: " << stepByStep;
  }
  EXPECT_EQ(differences, 0);
}

// An end tag that differs from its start tag only in letter case is kept
// and written in lower case; one of another name is stray and goes.
TEST(CleanUpWalk, EndTagsMatchedIgnoringLetterCase) {
  const struct {
    const char* markup;
    const char* expected;
  } cases[] = {
      {"<B>x</b>", "<b>x</b>"},
      {"<b>x</B>", "<b>x</b>"},
      {"<Strong ID=k>x</STRONG>", "<strong id=\"k\">x</strong>"},
      {"<blockquote>x</BLOCKQUOTE>", "<blockquote>x</blockquote>"},
      {"<b>x</bb>", "<b>x</b>"},
      {"<bb>x</b>", "<bb>x</bb>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanedUp(c.markup, true), c.expected) << c.markup;
}

}  // namespace
