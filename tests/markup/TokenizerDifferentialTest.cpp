// The tokenizer skips text runs and uninteresting tag characters in bulk.
// This compares its tokens, and its rewriting of quotes, on many generated
// texts with a plain character-by-character reading of the same rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TextUtil.h"
#include "TokenRecord.h"
#include "TokenScanner.h"
#include "Tokenizer.h"

using namespace cardloom::detail;

namespace {

std::vector<std::string> ReferenceTokens(std::string& text) {
  std::vector<std::string> out;
  const long length = static_cast<long>(text.size());
  long start = 0;
  bool inTag = false, inQuote = false, inScript = false, inComment = false;
  char quoteChar = 0;
  std::string kind;
  auto emit = [&](long a, long b) {
    out.push_back(text.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
  };
  for (long i = 0; i < length; ++i) {
    if (i == length - 1 && !inTag) {
      if (i >= start) emit(start, i);
      continue;
    }
    char c = text[static_cast<size_t>(i)];
    auto at = [&](long k) { return text[static_cast<size_t>(k)]; };
    if (c == '\r' || c == '\n') {
      inQuote = false;
      if (inComment && (kind == "'" || kind == "//")) inComment = false;
    } else if (c == '"') {
      if (inTag && !inComment) {
        if (!inQuote) {
          quoteChar = '"';
          inQuote = true;
        } else if (quoteChar == '"') {
          inQuote = false;
        }
      }
    } else if (c == '%') {
      if (inTag && !inQuote && !inComment && !inScript && i > 0 && at(i - 1) == '<') inScript = true;
    } else if (c == '\'') {
      if (inScript) {
        if (!inQuote && !inComment) {
          inComment = true;
          kind = "'";
        }
      } else if (inTag && !inComment) {
        if (!inQuote) {
          quoteChar = '\'';
          text[static_cast<size_t>(i)] = '"';
          inQuote = true;
        } else if (quoteChar == '\'') {
          text[static_cast<size_t>(i)] = '"';
          inQuote = false;
        }
      }
    } else if (c == '*') {
      if (inScript && !inComment && !inQuote && i > 1 && at(i - 1) == '/') {
        inComment = true;
        kind = "/*";
      }
    } else if (c == '/') {
      if (inScript && !inComment && !inQuote) {
        if (i > 1 && at(i - 1) == '/') {
          inComment = true;
          kind = "//";
        }
      } else if (inComment && i > 1 && at(i - 1) == '*' && kind == "/*") {
        inComment = false;
      }
    } else if (c == '<') {
      if (!inQuote && !inComment && !inScript) {
        if (i > start) emit(start, i - 1);
        start = i;
        inTag = true;
      }
    } else if (c == '>') {
      if (inComment && inScript && at(i - 1) == '%') inComment = false;
      if (inTag && !inQuote && !inComment && (!inScript || at(i - 1) == '%')) {
        emit(start, i);
        start = i + 1;
        inTag = inScript = inComment = false;
      }
    } else if (c == 'M') {
      if (inScript && !inQuote && !inComment && i > 1 && (at(i - 1) == 'E' || at(i - 1) == 'e') &&
          (at(i - 2) == 'R' || at(i - 2) == 'r')) {
        long j = i - 3;
        while (j >= 0 && at(j) == ' ') --j;
        if (j >= 0 && (at(j) == '\r' || at(j) == '\n' || (at(j) == '%' && j > 1 && at(j - 1) == '<'))) {
          inComment = true;
          kind = "'";
        }
      }
    }
  }
  return out;
}

class Collect : public CTokenizer {
 public:
  std::vector<std::string> tokens;
  void OnToken(CXmlNode*, CTokenRecord* token) override { tokens.push_back(token->GetText()); }
};

TEST(TokenizerDifferential, GeneratedTextsMatchPlainReading) {
  const char alphabet[] = {'<', '<', '>', '>', '%', '%',  '"',  '\'', '/', '*', 'M', 'E',
                           'R', 'e', 'r', ' ', ' ', '\n', '\r', 'a',  'b', '!', '-', '='};
  std::mt19937 rng(77);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    int n = length(rng);
    for (int j = 0; j < n; ++j) text += alphabet[pick(rng)];
    // The reading rewrites quotes in its copy; the tokenizer hands the same
    // tokens on and leaves the caller's text as it was.
    std::string rewritten = text;
    std::vector<std::string> expected = ReferenceTokens(rewritten);
    const std::string original = text;
    Collect c;
    c.Parse(nullptr, text.data(), static_cast<unsigned>(text.size()));
    ASSERT_EQ(c.tokens, expected) << '"' << text << '"';
    ASSERT_EQ(text, original);
  }
}

// The tokenizer's loop as the tree builder runs it, collapsing text runs:
// each token's bytes and whether it came collapsed.
struct CollapsingCut {
  std::vector<std::string> tokens;
  std::vector<bool> collapsed;
  CollapsingCut(const std::string& text, bool noNul) {
    cardloom::detail::tokens::CTokenBytes bytes;
    cardloom::detail::tokens::CutTokens(
        text.data(), static_cast<unsigned>(text.size()), noNul,
        [&](unsigned from, unsigned to, cardloom::detail::tokens::Cut cut, unsigned irregular) {
          bytes.Take(text.data(), from, to, cut, irregular);
          tokens.emplace_back(bytes.bytes, bytes.length);
          collapsed.push_back(cut == cardloom::detail::tokens::Cut::kCollapsed);
        });
  }
};

// Every text run that a "<" ends comes collapsed (as CollapseWhitespace
// gives it) and flagged; every other token comes as the plain reading cuts
// it and unflagged: tags, text that a "<" inside a tag cuts off, and the
// text that reaches the end of the input.
TEST(TokenizerDifferential, CollapsedTextRunsMatchPlainReadingCollapsed) {
  const char alphabet[] = {'<', '>', '"', '\'', '%',  'a',  'b',  'c',    'd',    'e',    'f',   '=',
                           ' ', ' ', ' ', ' ',  '\n', '\r', '\t', '\x01', '\x7f', '\x80', '\xff'};
  std::mt19937 rng(91);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 150);
  std::uniform_int_distribution<int> tagOdds(0, 9);
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    const int n = length(rng);
    // Long stretches of text and blanks between rarer tags reach the
    // sixteen-byte blocks, their boundaries and the tail.
    // Every other text is mostly blanks, so that runs of blanks alone, long
    // and short, lie between its tags.
    const bool blanks = i % 2 == 1;
    for (int j = 0; j < n; ++j) {
      char c = alphabet[pick(rng)];
      if ((c == '<' || c == '>') && tagOdds(rng) > 1) c = ' ';
      if (blanks && c >= 'a' && c <= 'f' && tagOdds(rng) > 0) c = "\n\t \r"[tagOdds(rng) % 4];
      text += c;
    }
    std::string plain = text;
    const std::vector<std::string> reference = ReferenceTokens(plain);
    CollapsingCut c(text, true);
    ASSERT_EQ(c.tokens.size(), reference.size()) << '"' << plain << '"';
    size_t at = 0;
    for (size_t k = 0; k < reference.size(); ++k) {
      const std::string& raw = reference[k];
      const bool run = raw[0] != '<' && at + raw.size() < plain.size();
      std::string expected = raw;
      if (run) expected.resize(CollapseWhitespace(expected.data(), expected.size()));
      ASSERT_EQ(c.tokens[k], expected) << '"' << plain << "\" token " << k;
      ASSERT_EQ(c.collapsed[k], run) << '"' << plain << "\" token " << k;
      at += raw.size();
    }
  }
}

// The plain handler's loop collapses nothing: every token comes as the
// plain reading cuts it, also where text runs need collapsing.
TEST(TokenizerDifferential, PlainLoopCollapsesNothing) {
  std::string text = "a  \n b<p>c\t\td<br>  </p>e  ";
  std::string plain = text;
  const std::vector<std::string> reference = ReferenceTokens(plain);
  CollapsingCut c(text, false);
  EXPECT_EQ(c.tokens, reference);
  EXPECT_EQ(c.collapsed, std::vector<bool>(reference.size(), false));
  EXPECT_EQ(text, plain);
}

}  // namespace
