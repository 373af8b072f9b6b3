// The memory a conversion runs on: the arena its nodes and records come
// from, and the string its deck is written into.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../markup/PoolTestBlocks.h"
#include "BlockPool.h"
#include "Pipeline.h"
#include "TreeBuilder.h"
#include "XmlNode.h"
#include "cardloom.h"

using namespace cardloom::detail;

namespace {

using pooltest::Block;
using pooltest::Intact;
using pooltest::Make;

// Blocks of every size, from the arena and from the heap beside it, keep
// their bytes while others are freed and reused around them; blocks made
// before the arena opened are freed inside it and blocks of the arena after
// an inner one opened, or on another thread.
TEST(ConversionArena, BlocksStayIntactWhileOthersComeAndGo) {
  std::vector<Block> before;
  for (size_t size = 0; size < 700; size += 13) before.push_back(Make(size, 0x11));
  {
    cardloom::detail::pool::Arena arena;
    std::vector<Block> blocks;
    for (int round = 0; round < 3; ++round) {
      for (size_t size = 0; size < 2100; size += 7)
        blocks.push_back(Make(size, static_cast<unsigned char>(size + round)));
      for (size_t size : {5000, 32744, 32745, 70000})
        blocks.push_back(Make(size + round, static_cast<unsigned char>(size + round)));
      // Free every other one: the next round reuses them.
      std::vector<Block> kept;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (i % 2)
          kept.push_back(blocks[i]);
        else
          cardloom::detail::pool::Free(blocks[i].p, blocks[i].size);
      }
      blocks.swap(kept);
    }
    for (const Block& b : blocks) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % 8, 0u) << b.size;
      EXPECT_TRUE(Intact(b)) << b.size;
    }
    for (const Block& b : before) {
      EXPECT_TRUE(Intact(b));
      cardloom::detail::pool::Free(b.p, b.size);
    }
    std::vector<Block> last(blocks.begin(), blocks.begin() + 40);
    std::thread other([&last] {
      for (size_t i = 0; i < 20; ++i) cardloom::detail::pool::Free(last[i].p, last[i].size);
    });
    other.join();
    {
      cardloom::detail::pool::Arena inner;
      Block mine = Make(100, 0x5A);
      for (size_t i = 20; i < last.size(); ++i) cardloom::detail::pool::Free(last[i].p, last[i].size);
      EXPECT_TRUE(Intact(mine));
      cardloom::detail::pool::Free(mine.p, mine.size);
    }
    for (size_t i = last.size(); i < blocks.size(); ++i) {
      EXPECT_TRUE(Intact(blocks[i]));
      cardloom::detail::pool::Free(blocks[i].p, blocks[i].size);
    }
  }
  // Outside any arena the thread's own lists serve again.
  Block after = Make(64, 0x77);
  EXPECT_TRUE(Intact(after));
  cardloom::detail::pool::Free(after.p, after.size);
}

// A tree built and torn down inside an arena, many times over so that the
// chunks of closed arenas are reused, serialises the same every time.
TEST(ConversionArena, TreesInSuccessiveArenas) {
  std::string first;
  for (int i = 0; i < 30; ++i) {
    cardloom::detail::pool::Arena arena;
    CXmlNode root;
    root.SelectDevice(nullptr);
    std::string page;
    for (int k = 0; k < 3000; ++k)
      page += "<p class=\"c" + std::to_string(k) + "\">text <b>" + std::to_string(k) + "</b></p>";
    ParseMarkup(&root, page.data(), static_cast<unsigned>(page.size()));
    std::string text;
    root.WriteText(text, "p\0");
    if (i == 0)
      first = text;
    else
      ASSERT_EQ(text, first);
  }
  EXPECT_NE(first.find("<p class=\"c2999\">\r\ntext <b>2999</b></p>\r\n"), std::string::npos);
}

// The cheap teardown frees a tree that mixes nodes of the open arena with
// nodes made before it opened, records with blocks of their own among
// them; afterwards the arena closes and the outside nodes are gone too
// (the sanitizer builds check that nothing leaks or is freed twice).
TEST(ConversionArena, ReleaseSubtreeFreesRecordsAndOutsideNodes) {
  CXmlNode* outside = new CXmlNode("<div class=\"outside\">");
  outside->AppendChild(new CXmlNode("made before the arena"));
  {
    cardloom::detail::pool::Arena arena;
    CXmlNode root;
    CXmlNode* at = &root;
    for (int i = 0; i < 5000; ++i) {
      CXmlNode* n = new CXmlNode(i % 2 ? "<p id=a>" : "text");
      if (n->record->name) n->record->SetAttribute("title", std::string(100 + i % 50, 't').c_str());
      at->AppendChild(n);
      if (i % 7 == 0) at = n;
    }
    at->AppendChild(outside);
    outside->AppendChild(new CXmlNode("<b>"));
    root.ReleaseSubtree();
    EXPECT_EQ(root.firstChild, nullptr);
    EXPECT_EQ(root.LastChild(), nullptr);
    EXPECT_EQ(root.GetTextSize64(""), 0);
  }
  CXmlNode after("<p>");
  EXPECT_STREQ(after.GetName(), "p");
}

// An arena that owns whole trees drops a deleted subtree, and the tree at
// the end, without visiting them: the tree stays well linked, and closing
// the arena gives back every block they held, the heap blocks of long texts
// included (a conversion after another holds no more heap than before).
TEST(ConversionArena, WholeTreeArenaGivesBackWhatItNeverVisits) {
  const std::string texts[] = {"short", std::string(600, 'a'), std::string(5000, 'b'),
                               std::string(40000, 'c'), std::string(300000, 'd')};
  auto round = [&texts] {
    cardloom::detail::pool::Arena arena(/*ownsWholeTrees=*/true);
    CXmlNode root;
    CXmlNode* doomed = new CXmlNode("<div>");
    root.AppendChild(doomed);
    for (int i = 0; i < 40; ++i) {
      CXmlNode* p = new CXmlNode("<p class=\"x\">");
      doomed->AppendChild(p);
      for (const std::string& t : texts) p->AppendChild(new CXmlNode(t.c_str()));
    }
    CXmlNode* kept = new CXmlNode("<b>");
    root.AppendChild(kept);
    kept->AppendChild(new CXmlNode(texts[3].c_str()));
    delete doomed;
    EXPECT_EQ(root.firstChild, kept);
    EXPECT_EQ(root.LastChild(), kept);
    EXPECT_EQ(kept->prevSibling, nullptr);
    std::string text;
    root.WriteText(text, "");
    EXPECT_EQ(text, "<b>" + texts[3]);
    root.ReleaseSubtree();
    EXPECT_EQ(root.firstChild, nullptr);
  };
  round();
  const size_t heapBefore = mallinfo2().uordblks;
  for (int i = 0; i < 10; ++i) round();
  // Ten rounds that kept their long texts would hold over 10 MiB more.
  EXPECT_LT(mallinfo2().uordblks, heapBefore + 256 * 1024);
}

// Conversions one after another hold no more heap than the first left
// behind: every block a record takes during the steps, such as the larger
// store of a text that escaping lengthens, belongs to the conversion's
// arena, which releases it although no walk frees the tree.
TEST(ConversionArena, RepeatedConversionsHoldNoMoreHeap) {
  std::string page = "<html><head><title>Fish & chips</title></head><body><table><tr><td>";
  for (int i = 0; i < 300; ++i)
    page += "<p>Fish & chips " + std::to_string(i) + " cost < " + std::string(i % 40, 'x') + " \"pence\"</p>";
  page += std::string(2000, 'y') + " & " + std::string(50000, 'z') + "</td></tr></table></body></html>";
  const std::string first = cardloom::Convert(page, "", cardloom::Profile::Filter);
  ASSERT_NE(first.find("Fish &amp; chips 299"), std::string::npos);
  const size_t heapBefore = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(cardloom::Convert(page, "", cardloom::Profile::Filter), first);
  EXPECT_LT(mallinfo2().uordblks, heapBefore + 64 * 1024);
}

// Nodes have no block header: where a freed node goes is told by the chunk
// it lies in. A node of an outer arena freed while an inner one is open, or
// one made outside every arena, must never be handed out by the inner arena
// (its chunks go to other arenas once it closes); a node of the open arena
// is reused by it.
TEST(ConversionArena, NodesGoBackOnlyWhereTheyCameFrom) {
#ifdef CARDLOOM_PLAIN_HEAP
  GTEST_SKIP() << "every block comes from the plain heap in this build";
#endif
  CXmlNode* outside = new CXmlNode("<i>");
  cardloom::detail::pool::Arena outer;
  CXmlNode* ofOuter = new CXmlNode("<b>");
  {
    cardloom::detail::pool::Arena inner;
    CXmlNode* ofInner = new CXmlNode("<p>");
    void* const innerBlock = ofInner;
    void* const outerBlock = ofOuter;
    void* const outsideBlock = outside;
    delete ofInner;
    delete ofOuter;
    delete outside;
    std::vector<CXmlNode*> made;
    bool reusedOwn = false;
    for (int i = 0; i < 2000; ++i) {
      CXmlNode* n = new CXmlNode("<u>");
      EXPECT_NE(static_cast<void*>(n), outerBlock);
      EXPECT_NE(static_cast<void*>(n), outsideBlock);
      reusedOwn = reusedOwn || static_cast<void*>(n) == innerBlock;
      made.push_back(n);
    }
    EXPECT_TRUE(reusedOwn);
    for (CXmlNode* n : made) {
      EXPECT_STREQ(n->GetName(), "u");
      delete n;
    }
  }
  // The outer arena and the outside pool serve on.
  CXmlNode again("<s>");
  CXmlNode* more = new CXmlNode("<q>");
  EXPECT_STREQ(more->GetName(), "q");
  delete more;
}

// The writer that counts first and writes into a string of that exact size
// gives the bytes of the sized write pass: many small records, records of
// hundreds of kilobytes, line ends decided by the byte before.
TEST(ExactWriter, SameBytesAsTheSizedWritePass) {
  const std::string big(300000, 'x');
  const std::string pages[] = {
      "",
      "plain",
      [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += "<p>a<br>b</p>";
        return s;
      }(),
      "<p>" + big + "</p><p>" + big.substr(0, 70000) + "</p>" + big,
      [] {
        std::string s = "<wml><card>";
        for (int i = 0; i < 20000; ++i) s += "<table><tr><td>" + std::to_string(i) + "</td></tr></table>";
        return s + "</card></wml>";
      }(),
      // Line ends decided by the byte before: text ending in a line end, a
      // comment, declarations; names in other letter cases and past eight
      // bytes; rebuilt tags with attributes; hidden (nameless) tags.
      "<?xml version=\"1.0\"?>\n<!DOCTYPE wml><wml><card id=\"a\" title='t'>line\n<P>x</P>\r\n"
      "<PostField name=a value=\"b\"/><i>hidden</i><br/><!-- c -->\n<TD>y</td><i></i><p>z\n</p>"
      "<postfields/><pp>q</pp></card></wml>",
  };
  constexpr char kBreaks[] = "p\0br\0table\0tr\0td\0wml\0card\0postfield\0";
  for (const std::string& page : pages) {
    CXmlNode root;
    root.SelectDevice(nullptr);
    std::string input = page;
    if (!input.empty()) ParseMarkup(&root, input.data(), static_cast<unsigned>(input.size()));
    // The parser collapses white space, so texts that end a line are made
    // here; every "i" tag is hidden.
    for (CXmlNode* n = root.firstChild; n; n = n->NextNode()) {
      if (!n->record) continue;
      if (n->GetName() && std::strcmp(n->GetName(), "i") == 0) n->record->SetName("");
      const std::string text = n->GetText() ? n->GetText() : "";
      if (!n->IsTag() && !text.empty() && text.back() == ' ') n->record->ReplaceText((text + "\n").c_str());
    }
    std::vector<char> sized(static_cast<size_t>(root.GetTextSize64(kBreaks)) + 1);
    root.WriteText(sized.data(), kBreaks);
    std::string exact = "stale";
    root.WriteText(exact, kBreaks);
    EXPECT_EQ(exact, std::string(sized.data())) << page.substr(0, 40);
    EXPECT_EQ(exact.size(), std::strlen(exact.c_str()));
    // A subtree below the root: its own parent decides its first line end.
    for (CXmlNode* n = root.firstChild; n; n = n->NextNode()) {
      if (!n->firstChild) continue;
      std::vector<char> part(static_cast<size_t>(n->firstChild->GetTextSize64(kBreaks)) + 1);
      n->firstChild->WriteText(part.data(), kBreaks);
      n->firstChild->WriteText(exact, kBreaks);
      EXPECT_EQ(exact, std::string(part.data())) << page.substr(0, 40);
      break;
    }
  }
}

// A conversion run while the caller has an arena of its own open (the
// conversion's nests inside it) leaves the caller's blocks intact.
TEST(ConversionArena, ConversionInsideAnOuterArena) {
  const std::string page = "<html><body><p>One <b>two</b></p><a href=\"x?a&b\">x</a></body></html>";
  const std::string expected = cardloom::Convert(page, "", cardloom::Profile::Filter);
  cardloom::detail::pool::Arena outer;
  Block mine = Make(200, 0x3C);
  EXPECT_EQ(cardloom::Convert(page, "", cardloom::Profile::Filter), expected);
  cardloom::CLoadTest load(page);
  EXPECT_EQ(load.RunOnceKeep(), cardloom::Convert(page, "", cardloom::Profile::LoadTest));
  EXPECT_TRUE(Intact(mine));
  cardloom::detail::pool::Free(mine.p, mine.size);
}

}  // namespace
