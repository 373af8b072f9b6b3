// The block pool behind nodes and records: sizes, alignment, and blocks
// that are freed on other threads or outlive the thread that made them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BlockPool.h"
#include "PoolTestBlocks.h"
#include "SegmentedStack.h"
#include "TokenRecord.h"
#include "XmlNode.h"

using namespace cardloom::detail;

namespace {

using pooltest::Block;
using pooltest::Intact;
using pooltest::Make;

TEST(BlockPool, SizesAlignmentAndReuse) {
  std::vector<Block> blocks;
  for (size_t size = 0; size < 2100; size += 7)
    blocks.push_back(Make(size, static_cast<unsigned char>(size)));
  for (const Block& b : blocks) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % 8, 0u) << b.size;
    EXPECT_TRUE(Intact(b)) << b.size;
  }
  for (size_t i = 0; i < blocks.size(); i += 2) cardloom::detail::pool::Free(blocks[i].p, blocks[i].size);
  std::vector<Block> again;
  for (size_t size = 0; size < 2100; size += 14) again.push_back(Make(size, 0xA5));
  for (size_t i = 1; i < blocks.size(); i += 2) EXPECT_TRUE(Intact(blocks[i])) << blocks[i].size;
  for (size_t i = 1; i < blocks.size(); i += 2) cardloom::detail::pool::Free(blocks[i].p, blocks[i].size);
  for (const Block& b : again) {
    EXPECT_TRUE(Intact(b));
    cardloom::detail::pool::Free(b.p, b.size);
  }
  cardloom::detail::pool::Free(nullptr, 0);
}

// Threads allocate, hand half of their blocks to others to free, and end
// while blocks they made are still in use; later threads reuse what the
// ended ones gave back.
TEST(BlockPool, BlocksCrossThreadsAndOutliveTheirThread) {
  std::mutex lock;
  std::vector<Block> shared;
  auto worker = [&](unsigned seed) {
    std::vector<Block> mine;
    for (int i = 0; i < 20000; ++i)
      mine.push_back(Make(static_cast<size_t>((i * 37 + seed) % 600), static_cast<unsigned char>(seed + i)));
    std::vector<Block> theirs;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (size_t i = 0; i < mine.size(); i += 2) shared.push_back(mine[i]);
      size_t take = shared.size() / 2;
      theirs.assign(shared.end() - static_cast<long>(take), shared.end());
      shared.resize(shared.size() - take);
    }
    for (const Block& b : theirs) {
      ASSERT_TRUE(Intact(b));
      cardloom::detail::pool::Free(b.p, b.size);
    }
    for (size_t i = 1; i < mine.size(); i += 2) {
      ASSERT_TRUE(Intact(mine[i]));
      cardloom::detail::pool::Free(mine[i].p, mine[i].size);
    }
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, round * 4 + t);
    for (auto& t : threads) t.join();
  }
  for (const Block& b : shared) {
    EXPECT_TRUE(Intact(b));
    cardloom::detail::pool::Free(b.p, b.size);
  }
}

TEST(BlockPool, TreeBuiltOnOneThreadFreedOnAnother) {
  CXmlNode* root = nullptr;
  std::thread builder([&root] {
    root = new CXmlNode;
    CXmlNode* at = root;
    for (int i = 0; i < 50000; ++i) {
      CXmlNode* n = new CXmlNode(i % 3 ? "<p class=x>" : "text");
      at->AppendChild(n);
      if (i % 5 == 0) at = n;
    }
  });
  builder.join();
  std::thread deleter([root] { delete root; });
  deleter.join();
  CXmlNode reuse("<again/>");
  EXPECT_STREQ(reuse.GetName(), "again");
}

// Blocks carry no header, so a record tells the pool its block's size when
// it is deleted, whatever edits moved its parts out of its block. A block
// given back under a larger size than it has would later be handed out over
// its neighbour: filled blocks between the records must keep their bytes
// while the freed space is taken again at every size, in an arena and on
// the thread's own lists.
TEST(BlockPool, RecordsGiveBackTheirBlocksAtTheirOwnSize) {
  using Edit = void (*)(CTokenRecord&);
  const Edit edits[] = {
      [](CTokenRecord&) {},
      [](CTokenRecord& r) {
        const std::string longer =
            "<p class=\"a text much longer than the one the record was made from\" id=q>";
        r.SetText(longer.c_str(), static_cast<unsigned>(longer.size()));
      },
      [](CTokenRecord& r) { r.SetAttribute("title", "a value that takes a block of its own"); },
      [](CTokenRecord& r) { r.SetName("a-name-longer-than-the-first"); },
      [](CTokenRecord& r) {
        r.MakeEmpty();
        r.MakeEmpty();
      },
      [](CTokenRecord& r) { r.ReplaceText("a text longer than the one it replaces"); },
  };
  for (const bool inArena : {true, false}) {
    std::optional<cardloom::detail::pool::Arena> arena;
    if (inArena) arena.emplace();
    std::vector<CTokenRecord*> records;
    std::vector<Block> live;
    for (int i = 0; i < 600; ++i) {
      const char* text = i % 3 == 0 ? "text" : i % 3 == 1 ? "<a href=x>" : "<img src=\"p.png\" alt=y/>";
      records.push_back(CTokenRecord::Create(text, static_cast<unsigned>(std::strlen(text))));
      edits[i % (sizeof edits / sizeof edits[0])](*records.back());
      live.push_back(Make(static_cast<size_t>(8 + i % 90), static_cast<unsigned char>(i)));
    }
    for (CTokenRecord* r : records) delete r;
    std::vector<Block> again;
    for (size_t size = 8; size <= 600; size += 8)
      for (int k = 0; k < 6; ++k) again.push_back(Make(size, static_cast<unsigned char>(0xE0 + k)));
    for (const Block& b : live) EXPECT_TRUE(Intact(b)) << inArena << " " << b.size;
    for (const Block& b : again) EXPECT_TRUE(Intact(b)) << inArena << " " << b.size;
    for (const Block& b : live) cardloom::detail::pool::Free(b.p, b.size);
    for (const Block& b : again) cardloom::detail::pool::Free(b.p, b.size);
  }
}

#ifndef CARDLOOM_PLAIN_HEAP
// What a pass frees in an arena serves the blocks it makes next, whatever
// their size: a freed block is cut to a smaller request before new chunk
// space is taken, and its rest serves the next one.
TEST(BlockPool, ArenaCutsFreedBlocksToSmallerRequests) {
  cardloom::detail::pool::Arena arena;
  char* big = static_cast<char*>(cardloom::detail::pool::Allocate(256));
  cardloom::detail::pool::Allocate(8);  // keeps the freed block from being the chunk's end
  cardloom::detail::pool::Free(big, 256);
  char* first = static_cast<char*>(cardloom::detail::pool::Allocate(64));
  char* second = static_cast<char*>(cardloom::detail::pool::Allocate(120));
  char* third = static_cast<char*>(cardloom::detail::pool::Allocate(72));
  EXPECT_EQ(first, big);
  EXPECT_EQ(second, big + 64);
  EXPECT_EQ(third, big + 64 + 120);
  // The freed space is used up: the next block is new space.
  char* fourth = static_cast<char*>(cardloom::detail::pool::Allocate(8));
  EXPECT_TRUE(fourth < big || fourth >= big + 256);
}

// Blocks past the size classes belong to the arena as well: carved from its
// chunks up to 32 KiB with their header, from the heap beyond, and tagged as
// its blocks either way. A freed carved block serves the next request of its
// power-of-two bin; outside an arena such blocks carry no arena's tag.
TEST(BlockPool, ArenaKeepsLongerBlocksAsItsOwn) {
  uint32_t tag = 0;
  {
    cardloom::detail::pool::Arena arena;
    tag = cardloom::detail::pool::OpenArenaTag();
    // 32744 bytes and their header fill the largest bin exactly.
    std::vector<Block> blocks = {Make(513, 1), Make(5000, 2), Make(32744, 3), Make(32745, 4),
                                 Make(200000, 5)};
    for (const Block& b : blocks) {
      EXPECT_TRUE(cardloom::detail::pool::CarriesArenaTag(b.p, b.size, tag)) << b.size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % 8, 0u) << b.size;
    }
    unsigned char* const freed = blocks[1].p;
    cardloom::detail::pool::Free(blocks[1].p, blocks[1].size);
    Block again = Make(7000, 6);  // the same 8 KiB bin
    EXPECT_EQ(again.p, freed);
    Block other = Make(3000, 7);  // a 4 KiB bin: new space
    EXPECT_NE(other.p, freed);
    blocks[1] = again;
    blocks.push_back(other);
    for (const Block& b : blocks) EXPECT_TRUE(Intact(b)) << b.size;
    // Some are freed, the rest are left to the arena's closing.
    cardloom::detail::pool::Free(blocks[3].p, blocks[3].size);
    cardloom::detail::pool::Free(blocks[0].p, blocks[0].size);
  }
  Block outside = Make(5000, 8);
  EXPECT_FALSE(cardloom::detail::pool::CarriesArenaTag(outside.p, outside.size, tag));
  EXPECT_TRUE(Intact(outside));
  cardloom::detail::pool::Free(outside.p, outside.size);
}
#endif

// Scratch blocks given back are handed out again on the same thread (no new
// mapping per conversion), only for the same size, and never twice at once.
TEST(MappedBlocks, GivenBackBlocksAreReusedByTheirThreadOnly) {
  std::thread([] {
    constexpr std::size_t kBytes = 64 * 1024;
    char* a = static_cast<char*>(cardloom::detail::pool::MapBlock(kBytes));
    char* b = static_cast<char*>(cardloom::detail::pool::MapBlock(kBytes));
    ASSERT_NE(a, b);
    std::memset(a, 1, kBytes);
    std::memset(b, 2, kBytes);
    cardloom::detail::pool::UnmapBlock(a, kBytes);
    EXPECT_EQ(cardloom::detail::pool::MapBlock(kBytes), a);  // the spare comes back
    char* c = static_cast<char*>(cardloom::detail::pool::MapBlock(kBytes));
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    // A spare of another size is not handed out for this one.
    void* small = cardloom::detail::pool::MapBlock(4096);
    cardloom::detail::pool::UnmapBlock(small, 4096);
    void* other = cardloom::detail::pool::MapBlock(kBytes);
    EXPECT_NE(other, small);
    // More than the thread keeps: every block still goes back without harm.
    std::vector<void*> many;
    for (int i = 0; i < 12; ++i) many.push_back(cardloom::detail::pool::MapBlock(kBytes));
    for (void* m : many) cardloom::detail::pool::UnmapBlock(m, kBytes);
    for (void* m : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c), other})
      cardloom::detail::pool::UnmapBlock(m, kBytes);
    cardloom::detail::pool::UnmapBlock(nullptr, kBytes);
  }).join();
}

// A walk's stack past its inline entries runs on through scratch chunks:
// entries keep their order and their places across every chunk boundary,
// popping back across a boundary resumes the full chunk below, and a
// cleared stack refills the chunks it holds.
TEST(SegmentedStack, EntriesSurviveChunkBoundariesInOrder) {
  struct Entry {
    std::size_t value;
    std::size_t twice;
  };
  constexpr std::size_t kInline = 4;
  constexpr std::size_t kPerChunk = cardloom::detail::pool::kScratchChunkBytes / sizeof(Entry);
  constexpr std::size_t kCount = kInline + 2 * kPerChunk + 3;  // into a third chunk
  CSegmentedStack<Entry, kInline> stack;
  for (int round = 0; round < 2; ++round) {
    std::vector<Entry*> places;
    for (std::size_t i = 0; i < kCount; ++i) {
      stack.push_back({i, 2 * i});
      places.push_back(&stack.back());
    }
    ASSERT_EQ(stack.size(), kCount);
    for (std::size_t i :
         {std::size_t{0}, kInline - 1, kInline, kInline + kPerChunk - 1, kInline + kPerChunk, kCount - 1}) {
      EXPECT_EQ(stack[i].value, i);
      EXPECT_EQ(&stack[i], places[i]);
    }
    // Down across both boundaries and up again: the chunks are still there.
    for (std::size_t i = kCount; i-- > kInline - 1;) {
      ASSERT_EQ(stack.back().value, i);
      ASSERT_EQ(stack.back().twice, 2 * i);
      stack.pop_back();
    }
    EXPECT_EQ(stack.size(), kInline - 1);
    stack.emplace_back(Entry{7, 14});
    EXPECT_EQ(stack.back().value, 7u);
    for (std::size_t i = kInline; i < kCount; ++i) stack.push_back({i, 2 * i});
    EXPECT_EQ(&stack[kCount - 1], places[kCount - 1]);
    EXPECT_EQ(stack[kInline - 1].value, 7u);
    stack.clear();
    EXPECT_TRUE(stack.empty());
  }
}

#if defined(CARDLOOM_POOL_POISONING) && !defined(CARDLOOM_PLAIN_HEAP)
// Under AddressSanitizer the pools poison what they do not hand out: a use
// after free of a pooled, fixed or carved block, in an arena or not, and a
// read of chunk space not carved yet, are reported like those of the heap.
TEST(BlockPoolPoisoning, FreedAndUncarvedBlocksAreReported) {
  const auto touchAfterFree = [](bool inArena, size_t bytes) {
    std::optional<cardloom::detail::pool::Arena> arena;
    if (inArena) arena.emplace();
    char* block = static_cast<char*>(bytes == cardloom::detail::pool::kFixedBlock
                                         ? cardloom::detail::pool::AllocateFixed()
                                         : cardloom::detail::pool::Allocate(bytes));
    std::memset(block, 1, bytes);
    if (bytes == cardloom::detail::pool::kFixedBlock)
      cardloom::detail::pool::FreeFixed(block);
    else
      cardloom::detail::pool::Free(block, bytes);
    return static_cast<int>(static_cast<volatile char*>(block)[bytes - 1]);
  };
  for (bool inArena : {true, false})
    for (size_t bytes : {size_t{24}, cardloom::detail::pool::kFixedBlock, size_t{2000}}) {
      if (!inArena && bytes == 2000) continue;  // heap blocks, which the sanitizer watches anyway
      EXPECT_DEATH(touchAfterFree(inArena, bytes), "use-after-poison") << inArena << " " << bytes;
    }
  EXPECT_DEATH(
      {
        cardloom::detail::pool::Arena arena;
        char* block = static_cast<char*>(cardloom::detail::pool::Allocate(16));
        std::memset(block, 1, 16);
        (void)static_cast<volatile char*>(block)[16];  // past the block, in space not carved yet
      },
      "use-after-poison");
  // What is handed out again may be used whole.
  cardloom::detail::pool::Arena arena;
  char* block = static_cast<char*>(cardloom::detail::pool::Allocate(40));
  cardloom::detail::pool::Free(block, 40);
  char* again = static_cast<char*>(cardloom::detail::pool::Allocate(40));
  std::memset(again, 2, 40);
  EXPECT_EQ(again[39], 2);
  cardloom::detail::pool::Free(again, 40);
}
#endif

}  // namespace
