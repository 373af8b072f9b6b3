// The filter driven through a fake server, with a recording conversion in
// place of the engine: what is captured, when a response is complete, what
// reaches the client, how capture states are taken, reused and released,
// and how the capture budget bounds them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bufferhandler.h"
#include "FakeServer.h"
#include "FilterApi.h"
#include "ResponseCapture.h"

namespace {

// --- The recording conversion --------------------------------------------

std::vector<std::string> g_bodies;  // every body handed to the conversion
std::string g_lastUserAgent;

// Records each body and agent it gets, then wraps the body in DECK{…}, so a test can compute the
// expected output. For example, "<p>" comes back as "DECK{<p>}" and a Content-Length of 9.
std::string RecordingConvert(std::string_view body, std::string_view userAgent) {
  g_bodies.emplace_back(body);
  g_lastUserAgent = userAgent;
  return "DECK{" + std::string(body) + "}";
}

// Records the body like RecordingConvert and then throws.
// FailedConversionSendsTheResponseAsFarAsItGot uses it to check what reaches the client when
// conversion fails.
std::string ThrowingConvert(std::string_view body, std::string_view) {
  g_bodies.emplace_back(body);
  throw std::runtime_error("conversion failed");
}

// The time FakeClock reports. The expiry tests move it by whole steps and treat 60 as sixty
// seconds. SetUp puts it back to the same start value for every test.
int64_t g_now = 1000000;
int64_t FakeClock() {
  return g_now;
}

// Serves both as the Accept value that marks a request as WAP and as the Content-Type every
// converted response carries.
constexpr char kWap[] = "text/vnd.wap.wml";
const std::string kBody = "<html><body>Hi</body></html>";
// What RecordingConvert returns for kBody. Its length, not kBody's, becomes the Content-Length of
// the converted response.
const std::string kDeck = "DECK{" + kBody + "}";

// The decimal byte count of a string, used to build Content-Length values.
std::string Length(const std::string& text) {
  return std::to_string(text.size());
}

// The converted response for a deck, as the filter writes it.
std::string ExpectedDeckResponse(const std::string& deck) {
  // Status 200, the WML type, the deck's own length, then a Vary: Accept header. For example, the
  // deck "DECK{x}" gives "Content-Length: 7".
  return "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(deck) +
         "\r\nVary: Accept\r\n\r\n" + deck;
}

// The extra headers are placed before Content-Length, so each extra line must already end in CR
// LF.
std::string HtmlResponse(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + extra + "Content-Length: " + Length(body) +
         "\r\n\r\n" + body;
}

// The body compressed as gzip (windowBits 31), zlib (15) or raw deflate (-15).
std::string Compressed(const std::string& text, int windowBits) {
  // The stream must be zeroed before deflateInit2. Level 9 and memLevel 8 are fixed; only
  // windowBits picks the wrapper.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus some slack gives room for the whole output, so one deflate call with
  // Z_FINISH must reach Z_STREAM_END, which the next check demands.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The value of a header line in a response as the client got it.
std::string HeaderOf(const std::string& response, const std::string& name) {
  // Searches only the header block. The "\n" before the name means the status line never matches
  // and a name only counts at the start of a line. The match is case-sensitive and needs exactly
  // one space after the colon.
  const size_t end = response.find("\r\n\r\n");
  const size_t at = response.substr(0, end).find("\n" + name + ": ");
  // Returns "<absent>" so a missing header is told apart from a header with an empty value.
  if (at == std::string::npos) return "<absent>";
  // Skips the "\n", the name and ": ". For the name "Vary" found at offset at, the value starts at
  // at + 7.
  const size_t start = at + name.size() + 3;
  // If no CR LF follows, find returns npos, and substr takes the rest of the response.
  return response.substr(start, response.find("\r\n", start) - start);
}

// Everything after the first blank line, or "" when there is no blank line.
std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// cb carries the structure's size into the call. Tests only compare snapshots taken before and
// after, so counts left over from earlier tests do no harm.
DECKFERRY_STATISTICS Statistics() {
  DECKFERRY_STATISTICS stats{};
  stats.cb = sizeof stats;
  DeckferryGetStatistics(&stats);
  return stats;
}

class FilterTest : public ::testing::Test {
 protected:
  // GetFilterVersion runs for every test, before the recording conversion and fake clock are
  // installed. The globals are reset so that expiry times and recorded bodies start from the same
  // values in each test.
  void SetUp() override {
    HTTP_FILTER_VERSION version{};
    ASSERT_EQ(GetFilterVersion(&version), FILTER_TRUE);
    SetDeckConverter(&RecordingConvert);
    BufferSetClock(&FakeClock);
    g_now = 1000000;
    g_bodies.clear();
    g_lastUserAgent = "<none>";
  }
  // Checks that every test gave the whole capture budget back. It then restores the shared
  // settings: a zero limit or budget selects the default, as
  // CaptureLimitAndBudgetSettingsAreBounded shows. BufferInit resets state for the next test.
  void TearDown() override {
    // Whatever a test did, every byte of the budget came back.
    EXPECT_EQ(BufferCapturedBytes(), 0u);
    SetDeckConverter(nullptr);
    BufferSetClock(nullptr);
    DeckferrySetCaptureLimit(0);
    DeckferrySetCaptureBudget(0);
    BufferInit();
  }
};

// --- Registration and dispatch -----------------------------------------------

TEST_F(FilterTest, RegistersAndAlwaysAsksForTheNextNotification) {
  HTTP_FILTER_VERSION version{};
  // The server's filter revision is filled in before the call, as a server would do.
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  EXPECT_EQ(GetFilterVersion(&version), FILTER_TRUE);
  // The version, description and notification flags are compared with fixed values, so any change
  // to what the filter registers for fails here.
  EXPECT_EQ(version.dwFilterVersion, 0x00010000u);
  EXPECT_STREQ(version.lpszFilterDesc, "Deckferry, v1.0.3");
  EXPECT_EQ(version.dwFlags, 0x000245C0u);

  // FakeConnection drives HttpFilterProc as the server would, one notification per call.
  FakeConnection conn(&HttpFilterProc);
  EXPECT_EQ(conn.Request(kWap), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(conn.BeginResponse(200), SF_STATUS_REQ_NEXT_NOTIFICATION);
  conn.Send("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(conn.lastStatus, SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(conn.Close(), SF_STATUS_REQ_NEXT_NOTIFICATION);
  // A notification code the filter does not handle, and the raw-data and send-response
  // notifications with null data, must each still ask for the next notification.
  EXPECT_EQ(HttpFilterProc(conn.context(), 0x2u, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(HttpFilterProc(conn.context(), SF_NOTIFY_SEND_RAW_DATA, nullptr),
            SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(HttpFilterProc(conn.context(), SF_NOTIFY_SEND_RESPONSE, nullptr),
            SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(TerminateFilter(0), FILTER_TRUE);
}

// --- Which requests are WAP requests ---------------------------------------

TEST_F(FilterTest, AcceptHeaderIsReadAsMediaRangesAndExtendedByTextHtml) {
  // 4070 + 1 + 16 = 4087 bytes fit in 4 KB, but appending ", text/html" (11 bytes) makes 4098. The
  // case expects the value to be extended anyway.
  const std::string longWap = std::string(4070, 'x') + "," + kWap;  // fits, no room to append
  // 9017 bytes, already past 4 KB before anything is appended.
  const std::string overFourKilobytes = std::string(9000, 'x') + "," + kWap;
  struct Case {
    const char* name;
    bool hasAccept;
    std::string accept;
    bool captured;
    std::string acceptAfter;  // the Accept value the request goes on with
  };
  // The rules these cases pin down: the WML range matches without regard to case and with
  // parameters, and q=0 in any spelling refuses it. A comma inside a quoted parameter does not
  // split ranges. Wildcards and wmlscript do not count. ", text/html" is appended unless an
  // acceptable text/html is already there.
  const Case cases[] = {
      {"only wml", true, kWap, true, "text/vnd.wap.wml, text/html"},
      {"wml and html", true, "text/vnd.wap.wml, text/html", true, "text/vnd.wap.wml, text/html"},
      {"html first with quality", true, "text/html;q=0.5, text/vnd.wap.wml", true,
       "text/html;q=0.5, text/vnd.wap.wml"},
      {"wml in upper case", true, "TEXT/VND.WAP.WML", true, "TEXT/VND.WAP.WML, text/html"},
      {"wml with parameters and a weight", true, "text/vnd.wap.wml; level=1 ;Q=0.3", true,
       "text/vnd.wap.wml; level=1 ;Q=0.3, text/html"},
      {"wml refused with q=0", true, "text/vnd.wap.wml;q=0, text/html", false,
       "text/vnd.wap.wml;q=0, text/html"},
      {"wml refused with q=0.000", true, "text/html, text/vnd.wap.wml ; q=0.000", false,
       "text/html, text/vnd.wap.wml ; q=0.000"},
      {"html refused with q=0 is asked for again", true, "text/vnd.wap.wml, text/html;q=0", true,
       "text/vnd.wap.wml, text/html;q=0, text/html"},
      {"only wmlscript", true, "text/vnd.wap.wmlscript", false, "text/vnd.wap.wmlscript"},
      {"wml only inside a quoted parameter", true, "text/plain;x=\"a, text/vnd.wap.wml\"", false,
       "text/plain;x=\"a, text/vnd.wap.wml\""},
      {"wildcards only", true, "*/*", false, "*/*"},
      {"images only", true, "image/gif, image/*", false, "image/gif, image/*"},
      {"no accept header", false, "", false, ""},
      {"value over 4 KB", true, overFourKilobytes, true, overFourKilobytes + ", text/html"},
      {"long value extended beyond 4 KB", true, longWap, true, longWap + ", text/html"},
  };
  const std::string response = HtmlResponse(kBody);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn(&HttpFilterProc);
    // The arguments are the Accept value, the user agent, the method and whether an Accept header
    // is sent at all.
    conn.Request(c.accept, "", "GET", c.hasAccept);
    EXPECT_EQ(conn.accept(), c.acceptAfter);
    conn.Send(response);
    // Requests that count as WAP get the deck in place of the page. All others see the HTML byte
    // for byte.
    EXPECT_EQ(conn.client, c.captured ? ExpectedDeckResponse(kDeck) : response);
    conn.Close();
  }
}

TEST_F(FilterTest, WapRequestGoesOnWithoutCompressionAndRanges) {
  // Headers a browser might send. Of these, only Cookie has nothing to do with encoding or ranges.
  const std::map<std::string, std::string> asked = {{"accept-encoding", "gzip, deflate"},
                                                    {"range", "bytes=0-499"},
                                                    {"if-range", "\"abc\""},
                                                    {"cookie", "a=b"}};
  FakeConnection phone(&HttpFilterProc);
  phone.Request(kWap, "", "GET", true, asked);
  // On the WAP request, Accept-Encoding, Range and If-Range are gone, Accept gains text/html, and
  // Cookie stays as it was.
  EXPECT_EQ(phone.headers(), (std::map<std::string, std::string>{{"accept", "text/vnd.wap.wml, text/html"},
                                                                 {"cookie", "a=b"}}));
  FakeConnection browser(&HttpFilterProc);
  browser.Request("text/html", "", "GET", true, asked);
  // The four headers asked for plus Accept: nothing was removed from or added to a non-WAP
  // request.
  EXPECT_EQ(browser.headers().size(), asked.size() + 1) << "a browser's request was changed";
}

TEST_F(FilterTest, UserAgentOfTheRequestReachesTheConversion) {
  const std::string response = HtmlResponse(kBody);
  FakeConnection phone(&HttpFilterProc);
  phone.Request(kWap, "Nokia7110/1.0 (04.94)");
  phone.Send(response);
  // The request's user agent reaches the conversion unchanged.
  EXPECT_EQ(g_lastUserAgent, "Nokia7110/1.0 (04.94)");

  FakeConnection anonymous(&HttpFilterProc);
  anonymous.Request(kWap);
  anonymous.Send(response);
  EXPECT_EQ(g_lastUserAgent, "");
  // Both responses were converted, so the empty agent above came from a real call.
  ASSERT_EQ(g_bodies.size(), 2u);
}

// --- When a response is complete, and what is sent -----------------------------

struct ConvertedCase {
  const char* name;
  // The request method. One HEAD case spells it in lower case, so the method is matched without
  // regard to case.
  const char* method;
  std::vector<std::string> pieces;
  size_t completesAt;               // the piece after which the response is written
  std::vector<std::string> bodies;  // bodies handed to the conversion
  std::string expected;             // all the client receives
};

TEST_F(FilterTest, ConvertsOnceTheResponseIsComplete) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string html = "Content-Type: text/html\r\n";
  const std::string length = "Content-Length: " + Length(kBody) + "\r\n";
  // Upper-case tags, to show the closing </html> is found without regard to case.
  const std::string upper = "<HTML><BODY>Hi</BODY></HTML>";
  const std::string wml = "<wml><card><p>Hi</p></card></wml>";
  // The first 22 bytes run up to and including "-->", so the first piece holds a </html> that sits
  // inside a comment.
  const std::string commented = "<html><!-- </html> --><p>Hi</p></html>";
  // A comment that closes before the real closing tag. The later tag still ends the page.
  const std::string lateComment = "<html><p>a</p><!-- x -->b</html>";

  // Some outcomes these cases show. With no framing, the closing tag outside comments ends the
  // page. An announced length outranks a closing tag found early. Data past the end is dropped.
  // HEAD responses are never converted: their length is kept or, for 5000, announced as 1400. A
  // bare CR inside the header block becomes a space.
  const std::vector<ConvertedCase> cases = {
      {"header and body in one piece, Content-Length met",
       "GET",
       {ok + html + length + "\r\n" + kBody},
       0,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"Content-Length reached in the third piece",
       "GET",
       {ok + html + length + "\r\n", kBody.substr(0, 10), kBody.substr(10)},
       2,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"closing tag cut between pieces, no framing",
       "GET",
       {ok + html + "\r\n" + kBody.substr(0, 24), kBody.substr(24)},
       1,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"closing tag in upper case",
       "GET",
       {ok + html + "\r\n" + upper},
       0,
       {upper},
       ExpectedDeckResponse("DECK{" + upper + "}")},
      {"wml response ends with its closing wml tag",
       "GET",
       {ok + "Content-Type: TEXT/VND.WAP.WML\r\n\r\n", wml},
       1,
       {wml},
       ExpectedDeckResponse("DECK{" + wml + "}")},
      {"closing tag inside a comment does not end the page",
       "GET",
       {ok + html + "\r\n" + commented.substr(0, 22), commented.substr(22)},
       1,
       {commented},
       ExpectedDeckResponse("DECK{" + commented + "}")},
      {"comment mark cut between pieces",
       "GET",
       {ok + html + "\r\n" + "<html><!", "-- </html> --", "></html>"},
       2,
       {"<html><!-- </html> --></html>"},
       ExpectedDeckResponse("DECK{<html><!-- </html> --></html>}")},
      {"a closed comment before the tag",
       "GET",
       {ok + html + "\r\n" + lateComment},
       0,
       {lateComment},
       ExpectedDeckResponse("DECK{" + lateComment + "}")},
      {"closing tag before the announced length is reached",
       "GET",
       {ok + html + "Content-Length: " + Length(kBody + "tail") + "\r\n\r\n" + kBody, "tail"},
       1,
       {kBody + "tail"},
       ExpectedDeckResponse("DECK{" + kBody + "tail}")},
      {"HEAD with Content-Length 5000 is announced as 1400",
       "HEAD",
       {ok + html + "Content-Length: 5000\r\nETag: \"x\"\r\n\r\n"},
       0,
       {},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: 1400\r\nVary: Accept\r\n\r\n"},
      {"HEAD with Content-Length 900 keeps it",
       "head",
       {ok + html + "Content-Length: 900\r\n\r\n"},
       0,
       {},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: 900\r\nVary: Accept\r\n\r\n"},
      {"Content-Length 0 is complete at once",
       "GET",
       {ok + html + "Content-Length: 0\r\n\r\n"},
       0,
       {},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: 0\r\nVary: Accept\r\n\r\n"},
      {"LF-only header block keeps its lines, ends in CR LF CR LF",
       "GET",
       {"HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: " + Length(kBody) + "\n\n" + kBody},
       0,
       {kBody},
       "HTTP/1.1 200 OK\nContent-Type: text/vnd.wap.wml\nContent-Length: " + Length(kDeck) +
           "\r\nVary: Accept\r\n\r\n" + kDeck},
      {"LF-only header block whose last line goes still ends in CR LF CR LF",
       "GET",
       {"HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: " + Length(kBody) +
        "\nVary: Accept\nETag: x\n\n" + kBody},
       0,
       {kBody},
       "HTTP/1.1 200 OK\nContent-Type: text/vnd.wap.wml\nContent-Length: " + Length(kDeck) +
           "\nVary: Accept\r\n\r\n" + kDeck},
      {"header block split before its Content-Type line",
       "GET",
       {ok, html + length + "\r\n" + kBody},
       1,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"header block split inside its blank line",
       "GET",
       {ok + html + length + "\r", "\n" + kBody},
       1,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"data after the complete response is dropped",
       "GET",
       {ok + html + length + "\r\n" + kBody + "trailing", "more"},
       0,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"a length or type named twice is named once",
       "GET",
       {ok + html + length + "Content-Type: text/plain\r\nContent-Length: 999\r\n\r\n" + kBody},
       0,
       {kBody},
       ExpectedDeckResponse(kDeck)},
      {"a CR that ends no line is read as a blank",
       "GET",
       {ok + html + "X-A: 1\rContent-Length: 999\r\n" + length + "\r\n" + kBody},
       0,
       {kBody},
       ok + "Content-Type: text/vnd.wap.wml\r\nX-A: 1 Content-Length: 999\r\nContent-Length: " +
           Length(kDeck) + "\r\nVary: Accept\r\n\r\n" + kDeck},
      {"headers of the HTML go, Vary is merged, others keep their place",
       "GET",
       {ok + "Server: test\r\nContent-Type: text/html\r\nETag: \"v1\"\r\nX-A: 1\r\n" + length +
        "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nAccept-Ranges: bytes\r\nVary: Accept-Encoding\r\n"
        "Set-Cookie: a=b\r\n\r\n" +
        kBody},
       0,
       {kBody},
       ok + "Server: test\r\nContent-Type: text/vnd.wap.wml\r\nX-A: 1\r\nContent-Length: " + Length(kDeck) +
           "\r\nVary: Accept-Encoding, Accept\r\nSet-Cookie: a=b\r\n\r\n" + kDeck},
  };

  for (const ConvertedCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_bodies.clear();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap, "", c.method);
    // Every piece must be held back: Send returns 0 because nothing passes through directly.
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(conn.Send(c.pieces[i]), 0u) << "piece " << i << " was not held back";
      // Before the completing piece, the client must see nothing. At that piece, it must see the
      // whole converted response.
      if (i < c.completesAt) {
        EXPECT_EQ(conn.client, "") << "written early, at piece " << i;
      } else if (i == c.completesAt) {
        EXPECT_EQ(conn.client, c.expected);
      }
    }
    // Ending the request must add nothing once the response is complete. The single client write
    // shows the header and body went out together.
    conn.EndRequest();
    EXPECT_EQ(conn.client, c.expected);
    EXPECT_EQ(conn.clientWrites, 1);
    EXPECT_EQ(g_bodies, c.bodies);
    conn.Close();
  }
}

TEST_F(FilterTest, ResponsesThatAreNotConvertedPassUnchangedAndAreCounted) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // A pointer to the statistics counter the case must raise by one, applied through .* below.
    uint64_t DECKFERRY_STATISTICS::*counter;  // nullptr: nothing to count
  };
  // Outcomes these cases show. text/html with a charset parameter, an empty Content-Type and a
  // missing type all pass as type. br, doubled codings and transfer codings other than plain
  // chunked pass as encoding. 206 passes as partial. 304 and 204 pass without being counted.
  const std::vector<Case> cases = {
      {"image",
       {ok + "Content-Type: image/png\r\nContent-Length: 4\r\n\r\n", "\x89PNG"},
       &DECKFERRY_STATISTICS::passedType},
      {"content type with parameters",
       {ok + "Content-Type: text/html; charset=utf-8\r\n\r\n" + kBody},
       &DECKFERRY_STATISTICS::passedType},
      {"plain text",
       {ok + "Content-Type: text/plain\r\n\r\nhello</html>"},
       &DECKFERRY_STATISTICS::passedType},
      {"no content type", {ok + "Content-Length: 2\r\n\r\nhi"}, &DECKFERRY_STATISTICS::passedType},
      {"empty content type does not take the next line",
       {ok + "Content-Type:\r\ntext/html\r\n\r\n" + kBody},
       &DECKFERRY_STATISTICS::passedType},
      {"html in a coding zlib cannot read",
       {ok + "Content-Type: text/html\r\nContent-Encoding: br\r\n\r\n", "\x1f\x8b"},
       &DECKFERRY_STATISTICS::passedEncoding},
      {"html in two codings",
       {ok + "Content-Type: text/html\r\nContent-Encoding: gzip, gzip\r\n\r\n", "\x1f\x8b"},
       &DECKFERRY_STATISTICS::passedEncoding},
      {"transfer coding other than chunked",
       {ok + "Content-Type: text/html\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "2\r\nxx\r\n"},
       &DECKFERRY_STATISTICS::passedEncoding},
      {"part of a page",
       {"HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\nContent-Range: bytes 0-1/9\r\n\r\n",
        "<h"},
       &DECKFERRY_STATISTICS::passedPartial},
      {"not modified", {"HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\n\r\n", "x"}, nullptr},
      {"no content", {"HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n\r\n"}, nullptr},
      {"header block arriving in three pieces",
       {"HTTP/1.1 200 OK\r\nContent-Ty", "pe: image/gif\r\n\r", "\nGIF89a"},
       &DECKFERRY_STATISTICS::passedType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DECKFERRY_STATISTICS before = Statistics();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    std::string sent;
    for (const std::string& piece : c.pieces) {
      conn.Send(piece);
      sent += piece;
    }
    // A piece sent after the response must also pass straight through, which shows the filter
    // stopped holding data back.
    conn.Send("next piece");
    EXPECT_EQ(conn.client, sent + "next piece");
    EXPECT_TRUE(g_bodies.empty());
    // A response that is passed also gives up its connection's capture state at once.
    EXPECT_EQ(BufferFind(conn.context()), nullptr) << "the state was not given up";
    const DECKFERRY_STATISTICS after = Statistics();
    if (c.counter) {
      EXPECT_EQ(after.*(c.counter), before.*(c.counter) + 1);
    }
    // At most one of the three pass counters moves, and none moves for the uncounted cases.
    EXPECT_EQ(after.passedType + after.passedEncoding + after.passedPartial,
              before.passedType + before.passedEncoding + before.passedPartial + (c.counter ? 1 : 0));
  }
}

TEST_F(FilterTest, InterimResponsePassesAndTheFinalOneIsConverted) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap, "", "POST");
  // The interim 100 Continue goes to the client at once. The final status line after it is held
  // back, so Send still reports 0.
  EXPECT_EQ(conn.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_EQ(conn.client, "HTTP/1.1 100 Continue\r\n\r\n");
  // Only the final response is converted; the interim one stays ahead of it untouched.
  EXPECT_EQ(conn.Send("Content-Type: text/html\r\n\r\n" + kBody), 0u);
  EXPECT_EQ(conn.client, "HTTP/1.1 100 Continue\r\n\r\n" + ExpectedDeckResponse(kDeck));
  EXPECT_EQ(g_bodies, std::vector<std::string>{kBody});
}

// Without Content-Length, chunking, or a closing tag outside comments, nothing marks the end, so
// the response is held until the request ends.
TEST_F(FilterTest, ResponseWithoutFramingOrEndTagIsCompleteAtTheEndOfTheRequest) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>");
  conn.Send("no end tag<!-- </html> -->");
  EXPECT_EQ(conn.client, "");
  // Ending the request completes the page, and the </html> inside the comment is kept as part of
  // the body.
  conn.EndRequest();
  EXPECT_EQ(conn.client, ExpectedDeckResponse("DECK{<html><body>no end tag<!-- </html> -->}"));
}

TEST_F(FilterTest, ResponseNeverFoundCompleteIsDiscardedWhenTheConnectionEnds) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>");
  conn.Send("no end in sight");
  // The partial page still holds captured bytes until the connection ends.
  EXPECT_GT(BufferCapturedBytes(), 0u);
  // Closing frees the state and the captured bytes, and sends or converts nothing.
  conn.Close();
  EXPECT_EQ(conn.client, "");
  EXPECT_EQ(BufferFind(conn.context()), nullptr);
  EXPECT_TRUE(g_bodies.empty());
}

// --- Chunked bodies -----------------------------------------------------------

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(FilterTest, ChunkedBodyInOnePieceIsDecodedAndSentWithALength) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  // The chunk framing is removed before conversion, and the deck goes out with a Content-Length
  // instead of chunks.
  conn.Send(kChunkedHead + ChunkedForTest(kBody, 5));
  EXPECT_EQ(g_bodies, std::vector<std::string>{kBody});
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
}

TEST_F(FilterTest, ChunkedBodySplitAtEveryByteGivesTheSameResponse) {
  // Several chunks, an extension, upper-case hex, and a body whose last
  // chunk holds no closing tag: only the zero-size chunk completes it.
  const std::string body = "<p>" + std::string(26, 'a') + "</p><p>tail without end tag</p>";
  // 3, 1A (26), 4 and 1b (27) match their chunk bytes. The first size carries an extension and the
  // trailer follows the zero-size chunk. Both must be read past and not end up in the body.
  const std::string framed = "3;name=value\r\n<p>\r\n1A\r\n" + std::string(26, 'a') + "\r\n" +
                             "4\r\n</p>\r\n1b\r\n<p>tail without end tag</p>\r\n" +
                             "0\r\nX-Trailer: 1\r\n\r\n";
  const std::string response = kChunkedHead + framed;
  const std::string expected = ExpectedDeckResponse("DECK{" + body + "}");

  // Every cut point splits the response in two: through the status line, a size line, a chunk, a
  // CR LF pair or the trailer.
  for (size_t cut = 1; cut < response.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    g_bodies.clear();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    conn.SendSplit(response, {cut});
    ASSERT_EQ(g_bodies, std::vector<std::string>{body});
    ASSERT_EQ(conn.client, expected);
    // Whatever the cut, the conversion runs once and the client gets a single write.
    ASSERT_EQ(conn.clientWrites, 1);
    conn.Close();
  }

  g_bodies.clear();
  FakeConnection bytewise(&HttpFilterProc);
  bytewise.Request(kWap);
  // Sending one byte per call is the finest split. Each byte must be held back.
  for (char c : response) EXPECT_EQ(bytewise.Send(std::string(1, c)), 0u);
  EXPECT_EQ(g_bodies, std::vector<std::string>{body});
  EXPECT_EQ(bytewise.client, expected);
}

TEST_F(FilterTest, ChunkedBodyIsCompleteOnlyAtItsLastChunk) {
  // A closing tag, in a comment or not, ends nothing: the chunks decide.
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  EXPECT_EQ(conn.Send(kChunkedHead), 0u);
  // 0x19 is 25, the length of "<html><!-- </html> --><p>".
  EXPECT_EQ(conn.Send("19\r\n<html><!-- </html> --><p>\r\n"), 0u);
  // A real closing tag, yet the response stays held: only the chunk framing decides when the body
  // ends.
  EXPECT_EQ(conn.Send("7\r\n</html>\r\n"), 0u);
  EXPECT_EQ(conn.Send("4\r\nmore\r\n"), 0u);
  EXPECT_EQ(conn.client, "");
  // The zero-size chunk ends the body. The conversion gets all three chunks joined.
  EXPECT_EQ(conn.Send("0\r\n\r\n"), 0u);
  EXPECT_EQ(conn.client, ExpectedDeckResponse("DECK{<html><!-- </html> --><p></html>more}"));
}

TEST_F(FilterTest, ChunkedFramingWithBareLineFeeds) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(
      "HTTP/1.1 200 OK\nContent-Type: text/html\nTransfer-Encoding: chunked\n\n"
      "5\nhello\n6\n world\n0\n\n");
  EXPECT_EQ(g_bodies, std::vector<std::string>{"hello world"});
  // The body "hello world" gives a deck of 17 bytes. The Transfer-Encoding line is gone, and the
  // new lines end in CR LF.
  EXPECT_EQ(conn.client,
            "HTTP/1.1 200 OK\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 17\r\nVary: Accept\r\n\r\n"
            "DECK{hello world}");
}

TEST_F(FilterTest, EmptyChunkedBodyIsSentWithLengthZero) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  // An empty body never reaches the conversion, but a WML response with length 0 is still sent.
  conn.Send(kChunkedHead + "0\r\n\r\n");
  EXPECT_TRUE(g_bodies.empty());
  EXPECT_EQ(conn.client,
            "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 0\r\nVary: Accept\r\n\r\n");
}

// --- Compressed bodies ----------------------------------------------------------

TEST_F(FilterTest, CompressedPagesAreDecodedBeforeConversion) {
  std::string page = "<html><body>";
  // Two hundred paragraphs, enough that the compressed body spans several 333-byte pieces.
  for (int i = 0; i < 200; ++i) page += "<p>paragraph " + std::to_string(i) + "</p>";
  page += "</body></html>";
  const std::string gzip = Compressed(page, 31);
  struct Case {
    const char* name;
    std::string response;
  };
  // The cases cover gzip and its x-gzip name, gzip inside chunks, two gzip members back to back,
  // and deflate both with a zlib wrapper and raw. The coding name "Deflate" shows the match
  // ignores case.
  const std::vector<Case> cases = {
      {"gzip with a length", HtmlResponse(gzip, "Content-Encoding: gzip\r\nETag: \"gz\"\r\n")},
      {"x-gzip, chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: x-gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           ChunkedForTest(gzip, 100)},
      {"two gzip members",
       HtmlResponse(Compressed(page.substr(0, 1000), 31) + Compressed(page.substr(1000), 31),
                    "Content-Encoding: gzip\r\n")},
      {"deflate as zlib", HtmlResponse(Compressed(page, 15), "Content-Encoding: deflate\r\n")},
      {"deflate as raw deflate", HtmlResponse(Compressed(page, -15), "Content-Encoding: Deflate\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_bodies.clear();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    // Fixed 333-byte pieces cut the response at arbitrary points, including inside the header
    // block and the compressed data.
    for (size_t pos = 0; pos < c.response.size(); pos += 333)
      conn.Send(std::string_view(c.response).substr(pos, 333));
    EXPECT_EQ(g_bodies, std::vector<std::string>{page});
    EXPECT_EQ(conn.client, ExpectedDeckResponse("DECK{" + page + "}"));
  }
}

TEST_F(FilterTest, CompressedBodyThatCannotBeDecodedGetsABadGatewayDeck) {
  std::string gzip = Compressed(kBody, 31);
  const std::vector<std::string> broken = {
      gzip.substr(0, gzip.size() / 2),                          // cut short
      std::string(gzip).replace(12, 4, "\xff\xff\xff\xff", 4),  // damaged
      "not compressed at all",
  };
  for (const std::string& body : broken) {
    const DECKFERRY_STATISTICS before = Statistics();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    conn.Send(HtmlResponse(body, "Content-Encoding: gzip\r\n"));
    // A body that cannot be decoded ends the request. The client gets a 502 WML deck whose
    // Content-Length matches its own body.
    EXPECT_EQ(conn.lastStatus, SF_STATUS_REQ_FINISHED);
    EXPECT_EQ(conn.client.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << conn.client;
    EXPECT_EQ(HeaderOf(conn.client, "Content-Type"), kWap);
    EXPECT_EQ(HeaderOf(conn.client, "Content-Length"), Length(BodyOf(conn.client)));
    EXPECT_EQ(Statistics().refusedBroken, before.refusedBroken + 1);
  }
}

TEST_F(FilterTest, CompressedPageLargerThanTheLimitOnceDecodedPassesAsItCame) {
  // The compressed response stays under 2000 bytes, while the page decodes to 50013 bytes.
  DeckferrySetCaptureLimit(2000);
  const std::string page = "<html>" + std::string(50000, 'a') + "</html>";
  const std::string response = HtmlResponse(Compressed(page, 31), "Content-Encoding: gzip\r\n");
  ASSERT_LT(response.size(), 2000u);
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(response);
  // Since the decoded page is over the limit, the response passes as it came, still compressed,
  // and is not converted.
  EXPECT_EQ(conn.client, response);
  EXPECT_TRUE(g_bodies.empty());
}

// --- A connection's later requests ----------------------------------------------

TEST_F(FilterTest, AfterAConvertedResponseANonWapRequestGetsItsResponseThrough) {
  const std::string html = HtmlResponse(kBody);
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(html);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
  // What the response held went back as soon as it was sent.
  ASSERT_NE(BufferFind(conn.context()), nullptr);
  EXPECT_EQ(BufferFind(conn.context())->body.capacity(), std::string().capacity());
  EXPECT_EQ(BufferFind(conn.context())->header.capacity(), std::string().capacity());
  EXPECT_EQ(BufferCapturedBytes(), 0u);

  conn.client.clear();
  // A request that is not WAP gives up the connection's state, so its response is not captured.
  conn.Request("image/*");
  EXPECT_EQ(BufferFind(conn.context()), nullptr);
  const std::string image = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 3\r\n\r\nGIF";
  conn.Send(image);
  EXPECT_EQ(conn.client, image);

  // And the next WAP request is captured again.
  conn.client.clear();
  // The same connection's next WAP request gets a fresh state and is converted again.
  conn.Request(kWap);
  conn.Send(html);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
}

TEST_F(FilterTest, SecondWapRequestReusesTheStateEmptied) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  ResponseBuffer* first = BufferFind(conn.context());
  ASSERT_NE(first, nullptr);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>abandoned");

  // The second request comes 30 seconds after the first.
  g_now += 30;
  conn.Request(kWap);
  // The same state object is reused, stamped with the new time, and emptied of the abandoned
  // partial response.
  EXPECT_EQ(BufferFind(conn.context()), first);
  EXPECT_EQ(first->allocatedAt, g_now);
  EXPECT_TRUE(first->body.empty());
  EXPECT_TRUE(first->header.empty());
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + kBody);
  EXPECT_EQ(g_bodies, std::vector<std::string>{kBody});
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
}

// --- The start of a response ----------------------------------------------------

TEST_F(FilterTest, EveryResponseLearnsThatItVariesWithAccept) {
  struct Case {
    const char* vary;  // nullptr: none
    const char* after;
  };
  // Accept is appended to an existing Vary unless Accept is already named, in any case, or the
  // value is "*". Trailing spaces go before ", Accept" is appended.
  const Case cases[] = {
      {nullptr, "Accept"},
      {"Accept-Encoding", "Accept-Encoding, Accept"},
      {"User-Agent,Accept-Encoding ", "User-Agent,Accept-Encoding, Accept"},
      {"accept", "accept"},
      {"Cookie, ACCEPT", "Cookie, ACCEPT"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    // Both WAP and browser requests get the Vary change, and Content-Type is left alone at this
    // point.
    for (const char* accept : {kWap, "text/html"}) {
      SCOPED_TRACE(std::string(c.vary ? c.vary : "(none)") + " / " + accept);
      FakeConnection conn(&HttpFilterProc);
      conn.Request(accept);
      std::map<std::string, std::string> headers = {{"content-type", "text/html"}};
      if (c.vary) headers["vary"] = c.vary;
      conn.BeginResponse(200, headers);
      EXPECT_EQ(conn.responseHeaders["vary"], c.after);
      EXPECT_EQ(conn.responseHeaders["content-type"], "text/html");
    }
  }
}

TEST_F(FilterTest, ANewResponseAbandonsTheOneHeldBack) {
  // The server gave up on the first answer (its upstream broke after the
  // header block) and answers the same request itself.
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.BeginResponse(200);
  conn.Send(kChunkedHead);
  // A chunk size of 0x10 with only 15 bytes behind it, so the body is mid-chunk when the new
  // response begins.
  conn.Send("10\r\n<html><body>abc");
  EXPECT_GT(BufferCapturedBytes(), 0u);
  // Starting a new response throws away what the old one held and returns its budget.
  conn.BeginResponse(502);
  EXPECT_EQ(BufferCapturedBytes(), 0u);
  const std::string page = "<html><body>Bad Gateway</body></html>";
  conn.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " + Length(page) +
            "\r\n\r\n");
  conn.Send(page);
  conn.EndRequest();
  // Only the server's own 502 page is converted. The abandoned bytes never reach the conversion.
  EXPECT_EQ(g_bodies, std::vector<std::string>{page});
  EXPECT_EQ(conn.client.rfind("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/vnd.wap.wml\r\n", 0), 0u)
      << conn.client;
}

// --- Many connections -------------------------------------------------------------

TEST_F(FilterTest, EveryWapConnectionGetsItsDeckHoweverManyAreOpen) {
  // Each connection holds a state with its header block captured before any body arrives, so all
  // 300 are held at the same time.
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<FakeConnection>> open;
  for (int i = 0; i < kConnections; ++i) {
    open.push_back(std::make_unique<FakeConnection>(&HttpFilterProc));
    open.back()->Request(kWap);
    open.back()->Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + Length(kBody) +
                      "\r\n\r\n");
  }
  EXPECT_EQ(BufferOwnedCount(), kConnections);
  const uint64_t convertedBefore = Statistics().converted;
  for (auto& conn : open) {
    conn->Send(kBody);
    EXPECT_EQ(conn->client, ExpectedDeckResponse(kDeck));
  }
  // The converted counter rises by exactly one per connection.
  EXPECT_EQ(Statistics().converted, convertedBefore + kConnections);
  for (auto& conn : open) conn->Close();
  // Closing every connection frees every state.
  EXPECT_EQ(BufferOwnedCount(), 0);
}

TEST_F(FilterTest, QuietCaptureIsDroppedAfterSixtySecondsAndTheRestWithIt) {
  FakeConnection quiet(&HttpFilterProc);
  quiet.Request(kWap);
  quiet.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>");
  const int64_t start = g_now;
  const uint64_t expiredBefore = Statistics().expired;

  FakeConnection other(&HttpFilterProc);
  // Another connection's request runs the expiry check, with the quiet capture exactly 60 seconds
  // old.
  g_now = start + 60;
  other.Request(kWap);
  // At exactly 60 seconds the capture is kept.
  EXPECT_GT(BufferCapturedBytes(), 0u) << "dropped at exactly 60 seconds";

  // At 61 seconds it is dropped and counted as expired, while the connection asking keeps its own
  // state.
  g_now = start + 61;
  other.Request(kWap);
  EXPECT_EQ(BufferCapturedBytes(), 0u);
  EXPECT_EQ(Statistics().expired, expiredBefore + 1);
  EXPECT_NE(BufferFind(other.context()), nullptr) << "the asking connection lost its own state";
  // The rest of the quiet response is no use without its start.
  EXPECT_EQ(quiet.Send("rest</html>"), 0u);
  EXPECT_EQ(quiet.client, "");
  // Its next request starts afresh.
  quiet.Request(kWap);
  quiet.Send(HtmlResponse(kBody));
  EXPECT_EQ(quiet.client, ExpectedDeckResponse(kDeck));
}

TEST_F(FilterTest, AResponseStillArrivingIsNotIdle) {
  FakeConnection slow(&HttpFilterProc);
  slow.Request(kWap);
  slow.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
  const int64_t start = g_now;
  FakeConnection other(&HttpFilterProc);
  // Each step is 50 seconds, less than the 60-second idle limit. Each Send refreshes the capture
  // before other's request runs the expiry check, so after 200 seconds in all it is still held.
  for (int step = 1; step <= 4; ++step) {
    g_now = start + step * 50;
    slow.Send("<p>more</p>");
    other.Request(kWap);
  }
  slow.Send("</html>");
  EXPECT_EQ(g_bodies, std::vector<std::string>{"<p>more</p><p>more</p><p>more</p><p>more</p></html>"});
}

TEST_F(FilterTest, ExpiryLeavesAStateAloneWhileItsConnectionUsesIt) {
  FakeConnection busy(&HttpFilterProc);
  busy.Request(kWap);
  busy.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>");
  // Acquiring marks the state as in use, as happens during a notification.
  ResponseBuffer* state = BufferAcquire(busy.context());  // as a notification in progress does
  ASSERT_NE(state, nullptr);
  g_now += 1000;
  FakeConnection other(&HttpFilterProc);
  other.Request(kWap);
  // Even 1000 seconds idle, a state in use is neither expired nor emptied.
  EXPECT_FALSE(state->expired);
  EXPECT_EQ(state->body, "<p>");

  // Once released, the same state expires at the next check after more than 60 seconds.
  BufferRelease(state);
  g_now += 61;
  FakeConnection third(&HttpFilterProc);
  third.Request(kWap);
  EXPECT_TRUE(state->expired);
}

TEST_F(FilterTest, EndOfSessionReleasesTheStateAndSendsNothing) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<p>");
  EXPECT_EQ(BufferOwnedCount(), 1);
  conn.Close();
  EXPECT_EQ(BufferOwnedCount(), 0);
  EXPECT_EQ(conn.client, "");
  // A second Close, with no state left, must leave the count at zero.
  conn.Close();  // a second end, or an end without a state, is harmless
  EXPECT_EQ(BufferOwnedCount(), 0);
}

// --- Limits and failures ---------------------------------------------------------

TEST_F(FilterTest, CaptureLimitAndBudgetSettingsAreBounded) {
  // Zero selects the default limit of 16 MiB. Larger values are clamped to a maximum that fits in
  // a signed 32-bit value, and other values are taken as given. Zero likewise selects the default
  // budget, and the budget set is reported in the statistics.
  EXPECT_EQ(DeckferrySetCaptureLimit(0), DECKFERRY_DEFAULT_CAPTURE_LIMIT);
  EXPECT_EQ(DECKFERRY_DEFAULT_CAPTURE_LIMIT, 16u * 1024 * 1024);
  EXPECT_EQ(DeckferrySetCaptureLimit(UINT32_MAX), DECKFERRY_MAX_CAPTURE_LIMIT);
  EXPECT_LE(DECKFERRY_MAX_CAPTURE_LIMIT, static_cast<uint32_t>(INT32_MAX));
  EXPECT_EQ(DeckferrySetCaptureLimit(4096), 4096u);
  EXPECT_EQ(BufferCaptureLimit(), 4096u);
  EXPECT_EQ(DeckferrySetCaptureBudget(0), DECKFERRY_DEFAULT_CAPTURE_BUDGET);
  EXPECT_EQ(DeckferrySetCaptureBudget(12345), 12345u);
  EXPECT_EQ(Statistics().captureBudget, 12345u);
}

TEST_F(FilterTest, ResponseLargerThanTheLimitPassesUnconvertedByteForByte) {
  // The body grows past 1000 bytes, well over the 300-byte limit.
  DeckferrySetCaptureLimit(300);
  std::string body = "<html>";
  while (body.size() < 1000) body += "<p>paragraph</p>";
  body += "</html>";
  const std::string withLength = HtmlResponse(body);
  const std::string withoutLength = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + body;
  for (const std::string& response : {withLength, withoutLength}) {
    // Piece sizes include single bytes, one byte under the limit, and one piece holding the whole
    // response.
    for (size_t pieceSize : {1u, 64u, 299u, 1200u}) {
      SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
      const uint64_t before = Statistics().passedSize;
      FakeConnection conn(&HttpFilterProc);
      conn.Request(kWap);
      for (size_t pos = 0; pos < response.size(); pos += pieceSize)
        conn.Send(std::string_view(response).substr(pos, pieceSize));
      // Bytes held back before the limit was passed must go out first and in order, so the client
      // sees the response byte for byte, with passedSize raised once.
      EXPECT_EQ(conn.client, response);
      EXPECT_TRUE(g_bodies.empty());
      EXPECT_EQ(BufferFind(conn.context()), nullptr);
      EXPECT_EQ(Statistics().passedSize, before + 1);
    }
  }
}

TEST_F(FilterTest, ChunkedResponseLargerThanTheLimitPassesAsAValidChunkedStream) {
  // The body passes 2000 bytes, five times the 400-byte limit, in chunks of 97 bytes.
  DeckferrySetCaptureLimit(400);
  std::string body;
  for (int i = 0; body.size() < 2000; ++i) body += "<p>line " + std::to_string(i) + "</p>";
  const std::string response = kChunkedHead + ChunkedForTest(body, 97);
  for (size_t pieceSize : {1u, 13u, 100u, 250u, 5000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    for (size_t pos = 0; pos < response.size(); pos += pieceSize)
      conn.Send(std::string_view(response).substr(pos, pieceSize));
    // The header block passes unchanged, and what follows must decode as chunks to the same body.
    ASSERT_EQ(conn.client.substr(0, kChunkedHead.size()), kChunkedHead);
    std::string decoded;
    EXPECT_TRUE(DecodeChunkedForTest(std::string_view(conn.client).substr(kChunkedHead.size()), &decoded));
    EXPECT_EQ(decoded, body);
    EXPECT_TRUE(g_bodies.empty());
  }
}

TEST_F(FilterTest, HeaderBlockLargerThanTheLimitPassesUnchanged) {
  // With a 100-byte limit, a header block of over 200 bytes split at 60 and 120 passes unchanged
  // and unconverted.
  DeckferrySetCaptureLimit(100);
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Long: " + std::string(200, 'v') + "\r\n\r\n" + kBody;
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.SendSplit(header, {60, 120});
  EXPECT_EQ(conn.client, header);
  EXPECT_TRUE(g_bodies.empty());
}

TEST_F(FilterTest, HugeChunkSizeDoesNotOverflow) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  // A size line of twenty hex digits, more than a 64-bit count can hold.
  const std::string response = kChunkedHead + "ffffffffffffffffffff\r\nabc";
  conn.Send(response);
  // The client gets a size line of sixteen f digits and the bytes that followed, and the
  // connection's state is gone.
  EXPECT_EQ(conn.client, kChunkedHead + "ffffffffffffffff\r\nabc");
  EXPECT_EQ(BufferFind(conn.context()), nullptr);
}

// What a budget-refused response must look like.
void ExpectBusyDeck(const FakeConnection& conn, const std::string& what) {
  // A refused response is a 503 WML deck asking to retry after 5 seconds. It varies with Accept,
  // its Content-Length matches its body, and it ends the request.
  EXPECT_EQ(conn.client.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << what << ": " << conn.client;
  EXPECT_EQ(HeaderOf(conn.client, "Content-Type"), kWap) << what;
  EXPECT_EQ(HeaderOf(conn.client, "Retry-After"), "5") << what;
  EXPECT_EQ(HeaderOf(conn.client, "Vary"), "Accept") << what;
  EXPECT_EQ(HeaderOf(conn.client, "Content-Length"), Length(BodyOf(conn.client))) << what;
  EXPECT_NE(BodyOf(conn.client).find("try again"), std::string::npos) << what;
  EXPECT_EQ(conn.lastStatus, SF_STATUS_REQ_FINISHED) << what;
}

TEST_F(FilterTest, ResponsesBeyondTheBudgetGetABusyDeckNeverTheHtml) {
  DeckferrySetCaptureBudget(4096);
  // A 3013-byte page: under the 4096-byte budget as captured, but the third case expects its
  // conversion to need more than the budget.
  const std::string page = "<html>" + std::string(3000, 'x') + "</html>";
  const std::string chunked = ChunkedForTest(std::string(6000, 'z'), 1000);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  // Refusals happen at three points: at the header block by announced length, partway through a
  // chunked body, and at conversion time.
  const std::vector<Case> cases = {
      {"announced length over the budget", {HtmlResponse(std::string(5000, 'y'))}},
      {"chunked body that outgrows it", {kChunkedHead, chunked.substr(0, 2500), chunked.substr(2500)}},
      {"conversion that would need more than the budget", {HtmlResponse(page)}},
  };
  for (const Case& c : cases) {
    const uint64_t before = Statistics().refusedBudget;
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    for (const std::string& piece : c.pieces) conn.Send(piece);
    ExpectBusyDeck(conn, c.name);
    EXPECT_EQ(Statistics().refusedBudget, before + 1) << c.name;
    // A refusal returns every captured byte at once.
    EXPECT_EQ(BufferCapturedBytes(), 0u) << c.name;
    // The rest of the response is dropped.
    EXPECT_EQ(conn.Send("more"), 0u);
  }
  // A page that fits is converted as before.
  DeckferrySetCaptureBudget(1 << 20);
  FakeConnection fits(&HttpFilterProc);
  fits.Request(kWap);
  fits.Send(HtmlResponse(page));
  EXPECT_EQ(BodyOf(fits.client), "DECK{" + page + "}");
}

TEST_F(FilterTest, BudgetIsSharedByEveryConnection) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10000\r\n\r\n";
  // Each response announces 10000 bytes. Two fit in 25000 and a third would need 30000.
  DeckferrySetCaptureBudget(25000);
  FakeConnection a(&HttpFilterProc), b(&HttpFilterProc), c(&HttpFilterProc);
  for (FakeConnection* conn : {&a, &b, &c}) {
    conn->Request(kWap);
    conn->Send(head);
  }
  // The first two are held back and the third is refused, all before any body arrives: the
  // announced length alone counts against the budget.
  EXPECT_EQ(a.client, "");
  EXPECT_EQ(b.client, "");
  ExpectBusyDeck(c, "third connection");
  EXPECT_LE(BufferCapturedBytes(), 25000u);
  // Closing a returns its share, so d's 10000 now fit.
  a.Close();
  FakeConnection d(&HttpFilterProc);
  d.Request(kWap);
  d.Send(head);
  EXPECT_EQ(d.client, "") << "the budget a closed connection held did not come back";
  b.Close();
  d.Close();
}

TEST_F(FilterTest, FailedConversionSendsTheResponseAsFarAsItGot) {
  SetDeckConverter(&ThrowingConvert);
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  // The conversion throws after receiving the decoded body.
  conn.Send(kChunkedHead + ChunkedForTest(kBody, 8));
  EXPECT_EQ(g_bodies.size(), 1u);
  // The client gets the body as captured, without chunk framing, under the WML type with its own
  // length and Vary: Accept, in one write.
  EXPECT_EQ(conn.client, "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " +
                             Length(kBody) + "\r\nVary: Accept\r\n\r\n" + kBody);
  EXPECT_EQ(conn.clientWrites, 1);
}

TEST_F(FilterTest, ConvertedResponseIsWrittenWithoutServerMemory) {
  // AllocMem memory lives as long as the connection: a deck written from it
  // would stay until the connection closes.
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + kBody);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
  // The deck is written with no server allocations, in a single write.
  EXPECT_EQ(conn.allocations, 0u);
  EXPECT_EQ(conn.clientWrites, 1);
}

// --- Header helpers -----------------------------------------------------------

TEST(HeaderValueTest, ReadsValuesIgnoringNameCase) {
  ResponseBuffer slot;
  // The value has padding on both sides. X-Empty has nothing after its colon, and
  // Content-Type-Options shares a prefix with Content-Type.
  slot.header =
      "HTTP/1.1 200 OK\r\ncontent-TYPE:   text/html  \r\nX-Empty:\r\nNext: value\r\n"
      "Content-Length:12\r\nContent-Type-Options: nosniff\r\n\r\n";
  char out[256];
  struct Case {
    const char* name;
    const char* value;  // nullptr: absent
  };
  // Names match whole and without regard to case. Values are trimmed, and an empty value comes
  // back as "". The status line and a prefix such as "Content" are not headers.
  const Case cases[] = {
      {"Content-Type", "text/html"}, {"content-length", "12"}, {"X-Empty", ""},      {"Next", "value"},
      {"HTTP/1.1 200 OK", nullptr},  {"Missing", nullptr},     {"Content", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = GetHeaderValue(slot, c.name, out, sizeof out);
    if (c.value) {
      // A header that is found comes back in the caller's buffer.
      ASSERT_EQ(got, out);
      EXPECT_STREQ(got, c.value);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  char small[5];
  // A 5-byte buffer holds four characters and the terminator, so the value is cut to "text".
  EXPECT_STREQ(GetHeaderValue(slot, "Content-Type", small, sizeof small), "text");
}

TEST(HeaderValueTest, ReplacesAddsAndRemovesLines) {
  struct Case {
    const char* name;
    std::string before;
    const char* header;
    const char* value;
    std::string after;
  };
  // Replacing keeps the line's ending and spells the name as given. Adding puts the line just
  // before the blank line. A null value removes the whole line with its own ending, CR LF or LF,
  // and removing an absent header changes nothing.
  const Case cases[] = {
      {"replace keeps the line end and spells the name as given",
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nA: 1\r\n\r\n", "Content-Type", "text/vnd.wap.wml",
       "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nA: 1\r\n\r\n"},
      {"replace a value with 8-bit bytes whole", "HTTP/1.1 200 OK\r\nX: caf\xe9 au lait\r\n\r\n", "X", "tea",
       "HTTP/1.1 200 OK\r\nX: tea\r\n\r\n"},
      {"add to a CR LF block", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", "Content-Length", "5",
       "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 5\r\n\r\n"},
      {"add to a bare status line", "HTTP/1.1 200 OK\r\n\r\n", "B", "2", "HTTP/1.1 200 OK\r\nB: 2\r\n\r\n"},
      {"remove a CR LF line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nA: 1\r\n\r\n",
       "transfer-encoding", nullptr, "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
      {"remove the last line", "HTTP/1.1 200 OK\r\nA: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "Transfer-Encoding", nullptr, "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
      {"remove an LF line", "HTTP/1.1 200 OK\nT: x\nA: 1\r\n\r\n", "T", nullptr,
       "HTTP/1.1 200 OK\nA: 1\r\n\r\n"},
      {"remove an absent header", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", "B", nullptr,
       "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseBuffer slot;
    slot.header = c.before;
    SetHeaderValue(slot, c.header, c.value);
    EXPECT_EQ(slot.header, c.after);
    // The stored header length must follow every change.
    EXPECT_EQ(slot.headerLength(), static_cast<int32_t>(c.after.size()));
  }
}

}  // namespace
