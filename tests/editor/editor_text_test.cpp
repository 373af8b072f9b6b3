// The editor's text helpers: 8-bit round trips, trimming, the first line and
// the name a converted deck is proposed under.
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>

#include <gtest/gtest.h>
#include "EditorText.h"

namespace {

// name becomes the test's suffix through the lambda in INSTANTIATE_TEST_SUITE_P; source is what a
// failure prints.
struct NameCase {
  const char* name;
  const char* source;
  const char* wml;
};
// Found by googletest through argument-dependent lookup, so a failing case shows its source path.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.source;
}

class WmlNameTest : public ::testing::TestWithParam<NameCase> {};

}  // namespace

TEST_P(WmlNameTest, ReplacesOrAppendsTheExtension) {
  // Latin-1 maps each byte to one character, so these byte strings pass through QString unchanged.
  EXPECT_EQ(WmlFileNameFor(QString::fromLatin1(GetParam().source)), QString::fromLatin1(GetParam().wml));
}

INSTANTIATE_TEST_SUITE_P(
    Names, WmlNameTest,
    ::testing::Values(NameCase{"WindowsPath", "C:\\site\\page.htm", "C:\\site\\page.wml"},
                      NameCase{"Html", "/srv/site/page.html", "/srv/site/page.wml"},
                      NameCase{"Untitled", "untitled.htm", "untitled.wml"},
                      NameCase{"AlreadyWml", "deck.wml", "deck.wml"},
                      NameCase{"TwoDots", "archive.tar.asp", "archive.tar.wml"},
                      NameCase{"DotInFolderOnly", "/srv/site.v2/page", "/srv/site.v2/page.wml"},
                      NameCase{"NoExtension", "page", "page.wml"}, NameCase{"Empty", "", ".wml"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EditorText, TrimControlsDropsBytesUpTo32AtBothEnds) {
  EXPECT_EQ(TrimControls("\r\n \t\x01<p>a b</p>\x1f \r\n"), "<p>a b</p>");
  // The explicit length of 4 keeps the embedded NUL bytes, which are trimmed like any other byte
  // up to 32.
  EXPECT_EQ(TrimControls(std::string_view("\0 x\0", 4)), "x");
  EXPECT_EQ(TrimControls(" \r\n\t"), "");
  EXPECT_EQ(TrimControls(""), "");
  // 0xA0 is above 32, so it counts as text and stays.
  EXPECT_EQ(TrimControls("\xA0x\xA0"), "\xA0x\xA0");  // 8-bit bytes are text
}

TEST(EditorText, AfterFirstLineSkipsOneLineAndItsEnd) {
  EXPECT_EQ(AfterFirstLine("<?xml?>\r\n<!DOCTYPE>\r\n<wml/>"), "<!DOCTYPE>\r\n<wml/>");
  EXPECT_EQ(AfterFirstLine("a\nb"), "b");
  EXPECT_EQ(AfterFirstLine("a\rb"), "b");
  EXPECT_EQ(AfterFirstLine("\r\n\r\nc"), "\r\nc");
  EXPECT_EQ(AfterFirstLine("only"), "");
  EXPECT_EQ(AfterFirstLine(""), "");
}

TEST(EditorText, EditorKeepsEightBitTextAndWritesCrLf) {
  QPlainTextEdit edit;
  std::string all;
  // CR and LF are left out so that the only line end is the CR LF joining the two copies.
  for (int byte = 0; byte < 256; ++byte)
    if (byte != '\r' && byte != '\n') all += static_cast<char>(byte);
  SetEditorBytes(edit, all + "\r\n" + all);
  EXPECT_EQ(EditorBytes(edit), all + "\r\n" + all);

  // Lone line ends come back as CR LF, as the editor writes every line end.
  SetEditorBytes(edit, "a\nb\rc\r\n\r\n");
  EXPECT_EQ(EditorBytes(edit), "a\r\nb\r\nc\r\n\r\n");

  // A character typed beyond Latin-1 has no byte of its own.
  edit.setPlainText(QString::fromUtf8("x\xE2\x82\xACy"));
  EXPECT_EQ(EditorBytes(edit), "x?y");
}

TEST(EditorText, FilesAreReadAndWrittenByteForByte) {
  const QString path = QDir::temp().filePath(QStringLiteral("cardloom-editor-text-test.bin"));
  std::string bytes;
  // i * 7 wraps to every byte value, since 7 and 256 share no factor. Writing "short" afterwards
  // checks that the longer file is truncated.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  WriteFileBytes(path, bytes);
  EXPECT_EQ(ReadFileBytes(path), bytes);
  WriteFileBytes(path, "short");
  EXPECT_EQ(ReadFileBytes(path), "short");
  QFile::remove(path);
  // Both a missing file and a missing folder are reported as std::runtime_error.
  EXPECT_THROW(ReadFileBytes(path), std::runtime_error);
  EXPECT_THROW(WriteFileBytes(QDir::temp().filePath(QStringLiteral("no-such-folder-xyz/f")), "x"),
               std::runtime_error);
}
