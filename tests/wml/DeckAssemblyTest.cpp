// Whole decks: declarations, the wml element, cards and their one p, the
// title, named anchors, the tidy of spaces and the settings that shape them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "WmlTestSupport.h"

using namespace cardloom::detail;

namespace {

using wmltest::Deck;
using wmltest::kWmlDocType;
using wmltest::kXmlDeclaration;
using wmltest::Lines;
using wmltest::Paragraph;

TEST(DeckTest, EmptyInputGivesTheDeclarationsAndOneEmptyCard) {
  const std::string expected = Lines({kXmlDeclaration, kWmlDocType, "<wml>", "<card id=\"card1\" title=\"\">",
                                      "<p>", "</p>", "</card>", "</wml>"});
  for (const char* html : {"", " ", "\r\n\t \r\n", "<!-- nothing -->", "</p></div>", "<html></html>"})
    EXPECT_EQ(Deck(html), expected) << "source: \"" << html << "\"";
}

TEST(DeckTest, HtmlPageBecomesOneCard) {
  EXPECT_EQ(Deck("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n"
                 "<html>\n<head>\n<title>  Home\n</title>\n</head>\n"
                 "<body bgcolor=\"white\">\n<p>Welcome to <b>our</b> shop.</p>\n</body>\n</html>\n"),
            Lines({kXmlDeclaration, kWmlDocType, "<wml>", "<card id=\"card1\" title=\"Home\">", "<p>",
                   "Welcome to <b>our</b> shop.", "</p>", "</card>", "</wml>"}));
}

TEST(DeckTest, WmlSourceKeepsItsDeclarationsAndCards) {
  const char* source =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://example.com/wml.dtd\">\n"
      "<wml>\n<card id=\"start\" title=\"Start\" newcontext=\"\">\n<p "
      "align=\"center\">Hi</p>\n</card>\n</wml>\n";
  EXPECT_EQ(Deck(source),
            Lines({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                   "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://example.com/wml.dtd\">",
                   "<wml>", "<card id=\"start\" title=\"Start\" newcontext=\"true\">", "<p align=\"center\">",
                   "Hi", "</p>", "</card>", "</wml>"}));
}

TEST(DeckTest, FragmentIsWrappedInCardAndParagraph) {
  EXPECT_EQ(Deck("Hello <b>world</b>"),
            Lines({kXmlDeclaration, kWmlDocType, "<wml>", "<card id=\"card1\" title=\"\">", "<p>",
                   "Hello <b>world</b>", "</p>", "</card>", "</wml>"}));
  // A title element among the fragment names the card.
  EXPECT_NE(Deck("<title>T</title>Hello").find("<card id=\"card1\" title=\"T\">"), std::string::npos);
}

TEST(DeckTest, EverythingOutsideTheWmlElementIsDropped) {
  std::string deck = Deck("before<html><body>inside</body></html>after<!-- c --><p>late</p>");
  EXPECT_NE(deck.find("inside"), std::string::npos);
  for (const char* gone : {"before", "after", "late", "<!--"})
    EXPECT_EQ(deck.find(gone), std::string::npos) << gone;
}

TEST(DeckTest, CardIdsAndTitles) {
  std::string deck = Deck(
      "<html><head><title>Two</title></head>"
      "<body>first</body><body id=\"own\" title=\"Mine\">second</body><body "
      "ordered=\"no\">third</body></html>");
  EXPECT_NE(deck.find("<card id=\"card1\" title=\"Two\">"), std::string::npos) << deck;
  EXPECT_NE(deck.find("<card id=\"own\" title=\"Mine\">"), std::string::npos) << deck;
  EXPECT_NE(deck.find("<card ordered=\"true\" id=\"card3\" title=\"Two\">"), std::string::npos) << deck;
}

TEST(DeckTest, TitleIsTrimmedAndKeepsItsBytes) {
  EXPECT_NE(Deck("<title>\xC4rger \t</title><body>x</body>").find("title=\"\xC4rger\""), std::string::npos);
  // Tags in the title are unwrapped; the title is the trimmed first text.
  EXPECT_NE(Deck("<title> My <b>own</b> site</title><body>x</body>").find("title=\"My\""), std::string::npos);
  // The last title element wins.
  EXPECT_NE(Deck("<title>A</title><title>B</title><body>x</body>").find("title=\"B\""), std::string::npos);
  EXPECT_NE(Deck("<body>x</body>").find("title=\"\""), std::string::npos);
}

TEST(DeckTest, OneParagraphPerCard) {
  // A body holding exactly one p keeps it, attributes and all.
  EXPECT_NE(Deck("<body>\n<p align=\"Right\" mode=\"NoWrap\">x</p>\n</body>")
                .find("<p align=\"right\" mode=\"nowrap\">"),
            std::string::npos);
  EXPECT_NE(Deck("<body><p align=\"justify\">x</p></body>").find("<p align=\"left\">"), std::string::npos);
  // Text and several p make one new p; the inner p tags are unwrapped.
  EXPECT_EQ(Paragraph("<body>intro<p align=\"center\">one</p><p>two</p></body>"), "introonetwo");
  EXPECT_NE(Deck("<body><center>c</center></body>").find("<p align=\"center\">\r\nc\r\n</p>"),
            std::string::npos);
}

TEST(DeckTest, NamedAnchorBecomesACardAtTheEnd) {
  std::string deck = Deck(
      "<html><head><title>Page</title></head><body>"
      "<a href=\"#top\">up</a> text <a name=\"top\" class=\"x\">Top <b>part</b></a> more</body></html>");
  EXPECT_EQ(deck, Lines({kXmlDeclaration, kWmlDocType, "<wml>", "<card id=\"card1\" title=\"Page\">", "<p>",
                         "<a href=\"#top\">up</a> text more", "</p>", "</card>",
                         "<card class=\"x\" id=\"top\" title=\"Page\">", "<p>", "Top <b>part</b>", "</p>",
                         "</card>", "</wml>"}));
}

// The card's tag keeps the anchor's card attributes in their order and
// letter case, its id (in place, else last) taken from the name; every other
// attribute goes, with or without upper-case letters in the anchor's text,
// be they in its names, its values or both, or in the element name only.
TEST(DeckTest, NamedAnchorCardTakesTheCardAttributesOfTheAnchor) {
  struct Case {
    const char* anchor;
    const char* card;
  } cases[] = {
      {"<a class=\"c\" id=\"old\" name=\"n1\" href=\"#x\">", "<card class=\"c\" id=\"n1\" title=\"T\">"},
      {"<A NAME=\"N2\" Title=\"Own\" ID=\"old\" Lang=\"en\">", "<card Title=\"Own\" id=\"N2\" Lang=\"en\">"},
      {"<a class=\"Big\" name=\"N5\" lang=\"EN\">", "<card class=\"Big\" lang=\"EN\" id=\"N5\" title=\"T\">"},
      {"<A name=\"n6\" class=\"k\">", "<card class=\"k\" id=\"n6\" title=\"T\">"},
      {"<a Class=\"x\" name=\"N7\">", "<card Class=\"x\" id=\"N7\" title=\"T\">"},
      {"<a name=\"n8\" title=\"Aa\" CLASS=\"Y\">", "<card title=\"Aa\" CLASS=\"Y\" id=\"n8\">"},
      {"<a href=\"/x\" name=\"n3\" ordered=\"NO\" style=\"s\">",
       "<card ordered=\"true\" id=\"n3\" title=\"T\">"},
      {"<a name=n4 newcontext onclick=\"go()\">", "<card newcontext=\"true\" id=\"n4\" title=\"T\">"},
  };
  for (const Case& c : cases) {
    std::string deck = Deck(std::string("<html><head><title>T</title></head><body>x ") + c.anchor +
                            "in</a> y</body></html>");
    EXPECT_NE(deck.find(c.card), std::string::npos) << c.anchor << "\n" << deck;
  }
}

TEST(DeckTest, NamedAnchorWithoutWmlElementStaysInPlace) {
  EXPECT_EQ(Paragraph("a <a name=\"n\">b</a> c"), "a b c");
}

TEST(DeckTest, HeadKeepsMetaWithContentOnly) {
  std::string deck = Deck(
      "<html><head><title>T</title><meta name=\"a\"><meta http-equiv=\"Refresh\" content=\"5\" lang=\"en\">"
      "<link rel=\"x\"></head><body>x</body></html>");
  EXPECT_NE(deck.find("<wml>\r\n<head><meta http-equiv=\"Refresh\" content=\"5\"/></head>\r\n<card"),
            std::string::npos)
      << deck;
  EXPECT_EQ(Deck("<html><head><title>T</title></head><body>x</body></html>").find("<head"),
            std::string::npos);
}

TEST(DeckTest, BlankStyleElementsAreRemoved) {
  EXPECT_EQ(Paragraph("<b><span> </span></b>x<i><script>s</script></i>"), "x");
  EXPECT_EQ(Paragraph("<b><img src=\"a.gif\"></b>"), "<b><img src=\"a.gif\" alt=\"a.gif\"/></b>");
}

struct SpaceCase {
  const char* html;
  const char* paragraph;
};

TEST(DeckTest, SpacesAtBlockBoundariesAreTrimmed) {
  const SpaceCase cases[] = {
      {"<p> x</p>", "x"},
      {"<p>x </p>", "x"},
      {"a <b>b</b> c", "a <b>b</b> c"},
      {"x <br>y", "x<br/>y"},
      {"x<br> y", "x<br/>y"},
      {"a <b> b</b>", "a <b>b</b>"},  // the space before b is written already
      {"<b>a </b> c", "<b>a </b>c"},
  };
  for (const SpaceCase& c : cases) EXPECT_EQ(Paragraph(c.html), c.paragraph) << "source: " << c.html;
}

// The spaces between the images of a long row: each space after an image
// finds, looking back past images and spaces already removed, the space
// after "a"; the first text keeps its space, since the next text starts
// with a letter once its own space is gone.
TEST(DeckTest, SpacesInLongRunsOfImages) {
  std::string html = "<p>a";
  std::string expected = "a ";
  for (int i = 0; i < 40; ++i) {
    html += " <img src=\"x.gif\">";
    expected += "<img src=\"x.gif\" alt=\"x.gif\"/>";
  }
  html += " b</p>";
  expected += "b";
  EXPECT_EQ(Paragraph(html), expected);
}

TEST(DeckTest, CommentsFollowTheSetting) {
  EXPECT_EQ(Paragraph("<body>a<!-- note -->b</body>"), "ab");
  auto keep = wmltest::RegistryWithSettings([](CWmlSettings& s) { s.dropComments = 0; });
  EXPECT_EQ(Paragraph("<body>a<!-- note -->b</body>", keep), "a<!-- note -->b");
  // Comments outside the wml element go either way.
  EXPECT_EQ(Deck("<!-- top --><html><body>x</body></html>", keep).find("top"), std::string::npos);
}

TEST(DeckTest, DeviceSettingsShapeTheDeck) {
  auto registry = MakeDeviceRegistry(
      "DEVICE=DEFAULT\n"
      "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"ISO-8859-1\\\"?>\"\n"
      "DOCTYPE=\"<!DOCTYPE wml PUBLIC \\\"-//PHONE//DTD WML 1.1//EN\\\" \\\"x.dtd\\\">\"\n");
  std::string deck = Deck("<body>x</body>", registry);
  EXPECT_EQ(deck.substr(0, deck.find("<wml>")),
            Lines({"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
                   "<!DOCTYPE wml PUBLIC \"-//PHONE//DTD WML 1.1//EN\" \"x.dtd\">"}));

  auto amp =
      wmltest::RegistryWithSettings([](CWmlSettings& s) { std::strcpy(s.ampersandReplacement, "&amp;"); });
  EXPECT_EQ(Paragraph("<a href=\"a?b=1&c=2\">x</a>", amp), "<a href=\"a?b=1&amp;c=2\">x</a>");
}

TEST(DeckTest, HtmlDoctypeIsReplacedButSourceDeclarationKept) {
  std::string deck =
      Deck("<?xml version=\"1.0\" standalone=\"yes\"?><!DOCTYPE html><html><body>x</body></html>");
  EXPECT_EQ(deck.substr(0, deck.find("<wml>")),
            Lines({"<?xml version=\"1.0\" standalone=\"yes\"?>", kWmlDocType}));
}

}  // namespace
