// The filter with the real engine: the body that goes out is the engine's
// deck for the request's user agent, under the configuration as it is at
// the time of the conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Bufferhandler.h"
#include "FakeServer.h"
#include "FilterApi.h"
#include "cardloom/cardloom.h"

namespace {

namespace fs = std::filesystem;

constexpr char kWap[] = "text/vnd.wap.wml";

const std::string kPage =
    "<html><head><title>News</title></head><body><h1>Today</h1>"
    "<p>First <b>story</b> &amp; more.</p><a href=\"next.html\">Next</a></body></html>";

// Splits a response into its header block (through the blank line) and body.
void SplitResponse(const std::string& response, std::string* header, std::string* body) {
  // The header block ends at the first CRLF CRLF, so the body keeps any later blank lines. An
  // ASSERT in a void helper returns only from this helper, leaving header and body untouched, but
  // the test's own body checks then fail on the empty strings.
  const size_t end = response.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << response;
  *header = response.substr(0, end + 4);
  *body = response.substr(end + 4);
}

std::string HeaderValue(const std::string& header, const std::string& name) {
  // Searching for a newline before the name matches a header only at the start of a line, never
  // inside another header's value. The status line always comes first, so no header is missed this
  // way.
  const size_t at = header.find("\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  // Skips the newline, the name and ": ". For "\nVary: Accept" found at k, start is k + 4 + 3 = k
  // + 7, the 'A'. The value stops at the next CR or LF.
  const size_t start = at + name.size() + 3;
  return header.substr(start, header.find_first_of("\r\n", start) - start);
}

std::string ReadFile(const fs::path& path) {
  // Binary mode hands the page's bytes to both the filter and Convert unchanged.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the file under another name first, so that a reader never sees it
// half written.
void WriteFileAtomically(const fs::path& path, const std::string& text) {
  // The temporary sits in the same directory, so the rename stays on one filesystem and replaces
  // the old file in one step.
  const fs::path temp = path.string() + ".new";
  {
    // The inner scope closes and flushes the stream before the rename, so the renamed file is
    // complete.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, path);
}

class FilterEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrently running test binaries out of each other's directories.
    dir_ = fs::temp_directory_path() / ("deckferry_engine_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    config_ = dir_ / "Deckferry..cfg";
    // Removes a file left by an earlier run with the same id, so every test starts with no
    // configuration.
    fs::remove(config_);
    cardloom::SetConfigurationPath(config_.string());
    HTTP_FILTER_VERSION version{};
    // Each test calls GetFilterVersion before any request goes through HttpFilterProc.
    ASSERT_EQ(GetFilterVersion(&version), FILTER_TRUE);
  }
  void TearDown() override {
    // Resets the buffers, points the engine away from this test's file and reloads its devices.
    // The error_code overload of remove_all does not throw if cleanup fails.
    BufferInit();
    cardloom::SetConfigurationPath("");
    cardloom::LoadDevices();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // One WAP request on a new connection, the response sent in pieces of
  // `pieceSize` bytes; gives what the client received.
  std::string Exchange(const std::string& response, const std::string& userAgent, size_t pieceSize) {
    // A new connection per exchange keeps nothing from an earlier response in play.
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap, userAgent);
    // The last piece may be shorter: 100 bytes in pieces of 64 go out as 64 then 36, since substr
    // clamps at the end.
    for (size_t pos = 0; pos < response.size(); pos += pieceSize)
      conn.Send(std::string_view(response).substr(pos, pieceSize));
    // The client text is read only after Close, so output produced at the end of the request is
    // included.
    conn.Close();
    return conn.client;
  }

  fs::path dir_;
  fs::path config_;
};

TEST_F(FilterEngineTest, SendsTheEnginesDeckWithMatchingHeaders) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kPage.size()) +
      "\r\n\r\n" + kPage;
  const std::string expected = cardloom::Convert(kPage, "", cardloom::Profile::Filter);
  // Piece size 7 splits the header block mid-line. The full size sends everything in one call.
  // Each must give the same deck, with Content-Length recounted for the deck rather than the page.
  for (size_t pieceSize : {size_t{7}, size_t{64}, response.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    std::string header, body;
    SplitResponse(Exchange(response, "", pieceSize), &header, &body);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(HeaderValue(header, "Content-Type"), kWap);
    EXPECT_EQ(HeaderValue(header, "Content-Length"), std::to_string(body.size()));
  }
  // Checks that the expected text really is a WML deck, so the equality above cannot pass by
  // leaving the page unchanged.
  EXPECT_EQ(expected.rfind("<?xml", 0), 0u) << expected;
  EXPECT_NE(expected.find("<wml>"), std::string::npos) << expected;
  EXPECT_NE(expected.find("</wml>"), std::string::npos) << expected;
}

TEST_F(FilterEngineTest, ChunkedPageIsConvertedWhole) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" +
      ChunkedForTest(kPage, 10);
  const std::string expected = cardloom::Convert(kPage, "", cardloom::Profile::Filter);
  // Pieces of 1 byte feed the chunk-size lines one character at a time. Whatever the split, the
  // decoded page is converted as one piece.
  for (size_t pieceSize : {size_t{1}, size_t{9}, size_t{31}, response.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    std::string header, body;
    SplitResponse(Exchange(response, "", pieceSize), &header, &body);
    EXPECT_EQ(body, expected);
    // The chunked framing is dropped and replaced by a Content-Length.
    EXPECT_EQ(HeaderValue(header, "Transfer-Encoding"), "<absent>");
    EXPECT_EQ(HeaderValue(header, "Content-Length"), std::to_string(body.size()));
  }
}

TEST_F(FilterEngineTest, SamplePagesComeOutAsTheEnginesDecks) {
  const fs::path corpus = fs::path(CARDLOOM_SHARED_DIR) / "corpus";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no sample pages at " << corpus;
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() == ".html") pages.push_back(entry.path());
  }
  // Directory order is unspecified; sorting picks the same six pages on every run.
  std::sort(pages.begin(), pages.end());
  if (pages.size() > 6) pages.resize(6);
  // A present folder with no .html pages fails instead of passing with nothing checked.
  ASSERT_FALSE(pages.empty());
  for (const fs::path& page : pages) {
    SCOPED_TRACE(page.filename().string());
    const std::string html = ReadFile(page);
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(html.size()) +
        "\r\n\r\n" + html;
    std::string header, body;
    SplitResponse(Exchange(response, "Nokia7110/1.0", 1000), &header, &body);
    EXPECT_EQ(body, cardloom::Convert(html, "Nokia7110/1.0", cardloom::Profile::Filter));
    EXPECT_EQ(HeaderValue(header, "Content-Length"), std::to_string(body.size()));
  }
}

TEST_F(FilterEngineTest, UserAgentPicksTheDeviceAndAChangedConfigurationCountsAtOnce) {
  // With no Content-Length, the page ends only when the connection closes.
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + kPage;
  WriteFileAtomically(config_,
                      "DEVICE=PHONEA\nUSERAGENT=PhoneA*\n"
                      "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"ISO-8859-1\\\"?>\"\n");
  std::string header, body;
  // "PhoneA/2.0" matches the PhoneA* pattern, so PHONEA's XML declaration is used.
  SplitResponse(Exchange(response, "PhoneA/2.0", 50), &header, &body);
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << body;

  // A user agent that matches no pattern gets the plain declaration.
  SplitResponse(Exchange(response, "Other/1.0", 50), &header, &body);
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\"?>", 0), 0u) << body;

  // The file changes while the filter runs: the next conversion sees it.
  WriteFileAtomically(config_,
                      "DEVICE=PHONEA\nUSERAGENT=PhoneA*\n"
                      "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?>\"\n");
  SplitResponse(Exchange(response, "PhoneA/2.0", 50), &header, &body);
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << body;
}

TEST_F(FilterEngineTest, EmptyBodyIsNotConverted) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  // The headers are still rewritten, with the WAP type and a Vary: Accept line added, but nothing
  // is converted and the length stays 0.
  EXPECT_EQ(Exchange(response, "", 1000),
            "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 0\r\nVary: Accept\r\n\r\n");
}

}  // namespace
