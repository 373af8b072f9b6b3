// The three callers of the pipeline, device selection, configuration
// reloads, repeatability and conversions on many threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Pipeline.h"
#include "Xmldevice.h"
#include "cardloom.h"

using namespace cardloom::detail;

namespace {

using cardloom::Profile;

std::string WithoutLineEnds(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

constexpr const char kPage[] =
    "<html><head><title>Shop</title></head><body>"
    "<p>Line one<br>line two</p>"
    "<table><tr><td>a</td><td>b</td></tr></table>"
    "<a href=\"next.asp?x=1&y=2\">next</a></body></html>";

TEST(PipelineTest, EditorAndFilterDifferOnlyInLineBreaks) {
  auto registry = MakeDeviceRegistry(nullptr);
  std::string editor = cardloom::detail::ConvertWithRegistry(kPage, "", Profile::Editor, registry);
  std::string filter = cardloom::detail::ConvertWithRegistry(kPage, "", Profile::Filter, registry);
  std::string load = cardloom::detail::ConvertWithRegistry(kPage, "", Profile::LoadTest, registry);
  EXPECT_NE(editor, filter);
  EXPECT_EQ(WithoutLineEnds(editor), WithoutLineEnds(filter));
  EXPECT_EQ(WithoutLineEnds(editor), WithoutLineEnds(load));
  // Only the editor's view puts br on a line of its own; the filter alone
  // keeps td on the line of its row.
  EXPECT_NE(editor.find("\r\n<br/>\r\n"), std::string::npos);
  EXPECT_EQ(filter.find("\r\n<br/>"), std::string::npos);
  EXPECT_EQ(load.find("\r\n<br/>"), std::string::npos);
  EXPECT_NE(editor.find("</td>\r\n<td>"), std::string::npos);
  EXPECT_NE(load.find("</td>\r\n<td>"), std::string::npos);
  EXPECT_NE(filter.find("<td>a</td><td>b</td>"), std::string::npos);
  for (const std::string* deck : {&editor, &filter, &load}) {
    EXPECT_EQ(deck->rfind("</wml>\r\n"), deck->size() - 8);
    EXPECT_NE(deck->find("next.asp?x=1;y=2"), std::string::npos);
  }
}

TEST(PipelineTest, EmptyAndBlankInputGiveTheEmptyDeck) {
  auto registry = MakeDeviceRegistry(nullptr);
  for (Profile profile : {Profile::Editor, Profile::LoadTest, Profile::Filter}) {
    std::string empty = cardloom::detail::ConvertWithRegistry("", "", profile, registry);
    EXPECT_NE(empty.find("<card id=\"card1\" title=\"\">\r\n<p>\r\n</p>\r\n</card>"), std::string::npos)
        << empty;
    EXPECT_EQ(cardloom::detail::ConvertWithRegistry(" \r\n\t ", "", profile, registry), empty);
  }
}

TEST(PipelineTest, ConversionStopsAtANulByte) {
  std::string html("<body>before", 12);
  html.push_back('\0');
  html += "after</body>";
  for (Profile profile : {Profile::Editor, Profile::LoadTest, Profile::Filter}) {
    std::string deck = cardloom::Convert(html, "", profile);
    EXPECT_NE(deck.find("before"), std::string::npos);
    EXPECT_EQ(deck.find("after"), std::string::npos);
  }
}

// The editor and the load test trim the page; the filter takes the body as
// it came. A source declaration behind leading blank lines therefore counts
// as the deck's declaration only for the editor.
TEST(PipelineTest, OnlyTheFilterKeepsLeadingWhiteSpace) {
  const char* source =
      "\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
      "<wml><card id=\"c\" title=\"t\"><p>x</p></card></wml>\r\n";
  auto registry = MakeDeviceRegistry(nullptr);
  std::string editor = cardloom::detail::ConvertWithRegistry(source, "", Profile::Editor, registry);
  std::string load = cardloom::detail::ConvertWithRegistry(source, "", Profile::LoadTest, registry);
  std::string filter = cardloom::detail::ConvertWithRegistry(source, "", Profile::Filter, registry);
  EXPECT_EQ(editor.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << editor;
  EXPECT_EQ(load.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u) << load;
  EXPECT_EQ(filter.rfind("<?xml version=\"1.0\"?>\r\n", 0), 0u) << filter;
  EXPECT_EQ(filter.find("UTF-8"), std::string::npos);
}

constexpr const char kTwoDevices[] =
    "DEVICE_GROUP=COLOUR\n"
    "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"ISO-8859-1\\\"?>\"\n"
    "DEVICE=NOKIA\nUSERAGENT=Nokia*\n"
    "TAG_REPLACE=b=<i>|</i>\n"
    "DEVICE=UP\nUSERAGENT=*UP.Browser/3.*\nGROUP=COLOUR\n";

TEST(PipelineTest, UserAgentSelectsTheDevice) {
  auto registry = MakeDeviceRegistry(kTwoDevices);
  const char* page = "<body><b>x</b></body>";
  std::string nokia =
      cardloom::detail::ConvertWithRegistry(page, "Nokia7110/1.0 (04.94)", Profile::Filter, registry);
  std::string up = cardloom::detail::ConvertWithRegistry(page, "UP.Browser/3.1", Profile::Filter, registry);
  std::string none = cardloom::detail::ConvertWithRegistry(page, "Mozilla/5.0", Profile::Filter, registry);
  EXPECT_NE(nokia.find("<i>x</i>"), std::string::npos) << nokia;
  EXPECT_EQ(up.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << up;
  EXPECT_NE(up.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(none, cardloom::detail::ConvertWithRegistry(page, "", Profile::Filter, registry));
  EXPECT_NE(none.find("<b>x</b>"), std::string::npos);
  // The load test converts for the default device, whatever the agent.
  EXPECT_EQ(cardloom::detail::ConvertWithRegistry(page, "Nokia7110", Profile::LoadTest, registry),
            cardloom::detail::ConvertWithRegistry(page, "", Profile::LoadTest, registry));
}

TEST(PipelineTest, RepeatedConversionsAreIdentical) {
  const char* page =
      "<html><body><a href='a.asp?x=1&y=2' title='its'>x</a><img src='i/p.gif'>"
      "<font size='1'>s</font><h2>H</h2><p>  blank \n\t runs   collapse  </p>x  y</body></html>";
  std::string first = cardloom::Convert(page, "", Profile::Filter);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cardloom::Convert(page, "", Profile::Filter), first);

  // The load test converts its page again and again: what a parse rewrites
  // in its buffer (quotes, blank runs) must not reach the next one.
  cardloom::CLoadTest test(page);
  std::string once = test.RunOnceKeep();
  EXPECT_EQ(once, cardloom::Convert(page, "", Profile::LoadTest));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test.RunOnceKeep(), once);
  EXPECT_EQ(test.RunOnce(), once.size());
  EXPECT_NE(once.find("<a href=\"a.asp?x=1;y=2\""), std::string::npos) << once;
}

// A configuration file of the test's own, made the process's file.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/cardloom-pipeline-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/devices.cfg";
    SetConfigFilePath(path_);
  }
  void TearDown() override {
    SetConfigFilePath("");
    LoadDeviceProfiles();
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Writes a default device whose declaration carries `tag`; the file's size
  // changes with the tag's length, so a reload sees the change at once.
  // The file is replaced whole (written aside, then renamed), so a reload
  // never reads it half written.
  void WriteConfig(const std::string& tag) {
    std::string tmp = path_ + ".new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << "DEVICE=DEFAULT\nXMLVERSION=<?xml version=\"1.0\"?><!--" << tag << "-->\n";
    }
    std::rename(tmp.c_str(), path_.c_str());
  }
  static bool Has(const std::string& deck, const std::string& tag) {
    return deck.find("<!--" + tag + "-->") != std::string::npos;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigFileTest, EditorAndFilterReloadAChangedFileTheLoadTestDoesNot) {
  WriteConfig("one");
  LoadDeviceProfiles();
  EXPECT_TRUE(Has(cardloom::Convert("x", "", Profile::Editor), "one"));

  WriteConfig("second");
  EXPECT_TRUE(Has(cardloom::Convert("x", "", Profile::LoadTest), "one"));
  EXPECT_TRUE(Has(cardloom::Convert("x", "", Profile::Editor), "second"));

  WriteConfig("third!!");
  EXPECT_TRUE(Has(cardloom::Convert("x", "", Profile::Filter), "third!!"));
  EXPECT_TRUE(Has(cardloom::Convert("x", "", Profile::LoadTest), "third!!"));
}

// Conversions on many threads while the file keeps changing: every deck is
// whole and made with one configuration or the other, never a mixture.
TEST_F(ConfigFileTest, ConversionsOnManyThreadsSeeOneConfigurationEach) {
  const std::string page =
      "<html><head><title>T</title></head><body><h1>Head</h1><p>Some <b>text</b> &amp; more</p>"
      "<a name=\"x\">anchor</a></body></html>";
  WriteConfig("aa");
  LoadDeviceProfiles();
  const std::string deckA = cardloom::Convert(page, "", Profile::Filter);
  WriteConfig("bbbb");
  const std::string deckB = cardloom::Convert(page, "", Profile::Filter);
  ASSERT_NE(deckA, deckB);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string deck = cardloom::Convert(page, "", Profile::Filter);
        if (deck != deckA && deck != deckB) ++wrong;
        ++done;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    WriteConfig(i % 2 ? "aa" : "bbbb");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (done < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(PipelineTest, ConvertNeedsNoSetUp) {
  // No configuration was loaded in this process: the built-in default device.
  std::string deck = cardloom::Convert("<b>x</b>", "Anything/1.0", Profile::Filter);
  EXPECT_EQ(deck.rfind("<?xml version=\"1.0\"?>\r\n", 0), 0u);
  EXPECT_NE(deck.find("<b>x</b>"), std::string::npos);
}

}  // namespace
