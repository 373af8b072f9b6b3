// The filter driven through a fake server, with a recording conversion in
// place of the engine: what is captured, when a response is complete, what
// reaches the client, and how slots are taken, reused and released.
#include <gtest/gtest.h>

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

std::string RecordingConvert(std::string_view body, std::string_view userAgent) {
  g_bodies.emplace_back(body);
  g_lastUserAgent = userAgent;
  return "DECK{" + std::string(body) + "}";
}

std::string ThrowingConvert(std::string_view body, std::string_view) {
  g_bodies.emplace_back(body);
  throw std::runtime_error("conversion failed");
}

int64_t g_now = 1000000;
int64_t FakeClock() {
  return g_now;
}

constexpr char kWap[] = "text/vnd.wap.wml";
const std::string kBody = "<html><body>Hi</body></html>";
const std::string kDeck = "DECK{" + kBody + "}";

std::string Length(const std::string& text) {
  return std::to_string(text.size());
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HTTP_FILTER_VERSION version{};
    ASSERT_EQ(GetFilterVersion(&version), FILTER_TRUE);
    SetDeckConverter(&RecordingConvert);
    BufferSetClock(&FakeClock);
    g_now = 1000000;
    g_bodies.clear();
    g_lastUserAgent = "<none>";
  }
  void TearDown() override {
    SetDeckConverter(nullptr);
    BufferSetClock(nullptr);
    DeckferrySetCaptureLimit(0);
    BufferInit();
  }
};

// --- Registration and dispatch -----------------------------------------------

TEST_F(FilterTest, RegistersAndAlwaysAsksForTheNextNotification) {
  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  EXPECT_EQ(GetFilterVersion(&version), FILTER_TRUE);
  EXPECT_EQ(version.dwFilterVersion, 0x00010000u);
  EXPECT_STREQ(version.lpszFilterDesc, "Deckferry, v1.0.3");
  EXPECT_EQ(version.dwFlags, 0x00024500u);

  FakeConnection conn(&HttpFilterProc);
  EXPECT_EQ(conn.Request(kWap), SF_STATUS_REQ_NEXT_NOTIFICATION);
  conn.Send("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(conn.lastStatus, SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(conn.Close(), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(HttpFilterProc(conn.context(), 0x2u, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(HttpFilterProc(conn.context(), SF_NOTIFY_SEND_RAW_DATA, nullptr),
            SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(TerminateFilter(0), FILTER_TRUE);
}

// --- Which requests are WAP requests ---------------------------------------

TEST_F(FilterTest, AcceptHeaderDecidesWhatIsCapturedAndIsExtendedByTextHtml) {
  const std::string longWap = std::string(4070, 'x') + "," + kWap;  // fits, no room to append
  const std::string tooLong = std::string(4100, 'x') + "," + kWap;
  struct Case {
    const char* name;
    bool hasAccept;
    std::string accept;
    bool captured;
    std::string acceptAfter;  // the Accept value the request goes on with
  };
  const Case cases[] = {
      {"only wml", true, kWap, true, "text/vnd.wap.wml, text/html"},
      {"wml and html", true, "text/vnd.wap.wml, text/html", true, "text/vnd.wap.wml, text/html"},
      {"html first with quality", true, "text/html;q=0.5, text/vnd.wap.wml", true,
       "text/html;q=0.5, text/vnd.wap.wml"},
      {"wildcards only", true, "*/*", false, "*/*"},
      {"images only", true, "image/gif, image/*", false, "image/gif, image/*"},
      {"wml in upper case", true, "TEXT/VND.WAP.WML", false, "TEXT/VND.WAP.WML"},
      {"no accept header", false, "", false, ""},
      {"value too long to read", true, tooLong, false, tooLong},
      {"long value extended beyond the read buffer", true, longWap, true, longWap + ", text/html"},
  };
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + Length(kBody) + "\r\n\r\n" + kBody;
  const std::string converted =
      "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(kDeck) + "\r\n\r\n" +
      kDeck;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn(&HttpFilterProc);
    conn.Request(c.accept, "", "GET", c.hasAccept);
    EXPECT_EQ(conn.accept(), c.acceptAfter);
    EXPECT_EQ(conn.acceptChanged(), c.acceptAfter != c.accept);
    conn.Send(response);
    EXPECT_EQ(conn.client, c.captured ? converted : response);
    conn.Close();
  }
}

TEST_F(FilterTest, UserAgentOfTheRequestReachesTheConversion) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + Length(kBody) + "\r\n\r\n" + kBody;
  FakeConnection phone(&HttpFilterProc);
  phone.Request(kWap, "Nokia7110/1.0 (04.94)");
  phone.Send(response);
  EXPECT_EQ(g_lastUserAgent, "Nokia7110/1.0 (04.94)");

  FakeConnection anonymous(&HttpFilterProc);
  anonymous.Request(kWap);
  anonymous.Send(response);
  EXPECT_EQ(g_lastUserAgent, "");
  ASSERT_EQ(g_bodies.size(), 2u);
}

// --- When a response is complete, and what is sent -----------------------------

struct ConvertedCase {
  const char* name;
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
  const std::string wapHeader =
      ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(kDeck) + "\r\n\r\n";
  const std::string upper = "<HTML><BODY>Hi</BODY></HTML>";
  const std::string upperDeck = "DECK{" + upper + "}";
  const std::string wml = "<wml><card><p>Hi</p></card></wml>";
  const std::string wmlDeck = "DECK{" + wml + "}";

  const std::vector<ConvertedCase> cases = {
      {"header and body in one piece, Content-Length met",
       "GET",
       {ok + html + length + "\r\n" + kBody},
       0,
       {kBody},
       wapHeader + kDeck},
      {"Content-Length reached in the third piece",
       "GET",
       {ok + html + length + "\r\n", kBody.substr(0, 10), kBody.substr(10)},
       2,
       {kBody},
       wapHeader + kDeck},
      {"closing tag cut between pieces, no Content-Length",
       "GET",
       {ok + html + "\r\n" + kBody.substr(0, 24), kBody.substr(24)},
       1,
       {kBody},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(kDeck) + "\r\n\r\n" + kDeck},
      {"closing tag in upper case",
       "GET",
       {ok + html + "\r\n" + upper},
       0,
       {upper},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(upperDeck) + "\r\n\r\n" +
           upperDeck},
      {"wml response ends with its closing wml tag",
       "GET",
       {ok + "Content-Type: TEXT/VND.WAP.WML\r\n\r\n", wml},
       1,
       {wml},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(wmlDeck) + "\r\n\r\n" + wmlDeck},
      {"HEAD with Content-Length 5000 is announced as 1400",
       "HEAD",
       {ok + html + "Content-Length: 5000\r\n\r\n"},
       0,
       {},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: 1400\r\n\r\n"},
      {"HEAD with Content-Length 900 keeps it",
       "head",
       {ok + html + "Content-Length: 900\r\n\r\n"},
       0,
       {},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: 900\r\n\r\n"},
      {"Content-Length 0 is complete at once",
       "GET",
       {ok + html + "Content-Length: 0\r\n\r\n"},
       0,
       {},
       ok + "Content-Type: text/vnd.wap.wml\r\nContent-Length: 0\r\n\r\n"},
      {"LF-only header block keeps its lines, ends in CR LF CR LF",
       "GET",
       {"HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: " + Length(kBody) + "\n\n" + kBody},
       0,
       {kBody},
       "HTTP/1.1 200 OK\nContent-Type: text/vnd.wap.wml\nContent-Length: " + Length(kDeck) + "\r\n\r\n" +
           kDeck},
      {"LF-only header block gets added headers ending in CR LF",
       "GET",
       {"HTTP/1.1 200 OK\nContent-Type: text/html\n\n" + kBody},
       0,
       {kBody},
       "HTTP/1.1 200 OK\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(kDeck) + "\r\n\r\n" +
           kDeck},
      {"header block split before its Content-Type line",
       "GET",
       {ok, html + length + "\r\n" + kBody},
       1,
       {kBody},
       wapHeader + kDeck},
      {"header block split inside its blank line",
       "GET",
       {ok + html + length + "\r", "\n" + kBody},
       1,
       {kBody},
       wapHeader + kDeck},
      {"data after the complete response is dropped",
       "GET",
       {ok + html + length + "\r\n" + kBody + "trailing", "more"},
       0,
       {kBody},
       wapHeader + kDeck},
      {"other headers keep their place",
       "GET",
       {ok + "Server: test\r\nContent-Type: text/html\r\nX-A: 1\r\n" + length + "Set-Cookie: a=b\r\n\r\n" +
        kBody},
       0,
       {kBody},
       ok + "Server: test\r\nContent-Type: text/vnd.wap.wml\r\nX-A: 1\r\nContent-Length: " + Length(kDeck) +
           "\r\nSet-Cookie: a=b\r\n\r\n" + kDeck},
  };

  for (const ConvertedCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_bodies.clear();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap, "", c.method);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(conn.Send(c.pieces[i]), 0u) << "piece " << i << " was not held back";
      if (i < c.completesAt) {
        EXPECT_EQ(conn.client, "") << "written early, at piece " << i;
      } else if (i == c.completesAt) {
        EXPECT_EQ(conn.client, c.expected);
      }
    }
    EXPECT_EQ(conn.client, c.expected);
    EXPECT_EQ(conn.clientWrites, 1);
    EXPECT_EQ(g_bodies, c.bodies);
    conn.Close();
  }
}

TEST_F(FilterTest, ResponsesThatAreNotConvertedPassUnchanged) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"image", {ok + "Content-Type: image/png\r\nContent-Length: 4\r\n\r\n", "\x89PNG"}},
      {"content type with parameters", {ok + "Content-Type: text/html; charset=utf-8\r\n\r\n" + kBody}},
      {"plain text", {ok + "Content-Type: text/plain\r\n\r\nhello</html>"}},
      {"no content type", {ok + "Content-Length: 2\r\n\r\nhi"}},
      {"empty content type does not take the next line", {ok + "Content-Type:\r\ntext/html\r\n\r\n" + kBody}},
      {"compressed html", {ok + "Content-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n", "\x1f\x8b"}},
      {"transfer coding other than chunked",
       {ok + "Content-Type: text/html\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "2\r\nxx\r\n"}},
      {"not modified", {"HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\n\r\n", "x"}},
      {"no content", {"HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n\r\n"}},
      {"header block arriving in three pieces",
       {"HTTP/1.1 200 OK\r\nContent-Ty", "pe: image/gif\r\n\r", "\nGIF89a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    std::string sent;
    for (const std::string& piece : c.pieces) {
      conn.Send(piece);
      sent += piece;
    }
    conn.Send("next piece");
    EXPECT_EQ(conn.client, sent + "next piece");
    EXPECT_TRUE(g_bodies.empty());
    EXPECT_EQ(BufferFind(conn.context()), -1) << "the slot was not given up";
  }
}

TEST_F(FilterTest, InterimResponsePassesAndTheFinalOneIsConverted) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap, "", "POST");
  EXPECT_EQ(conn.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_EQ(conn.client, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(conn.Send("Content-Type: text/html\r\n\r\n" + kBody), 0u);
  EXPECT_EQ(conn.client,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
            "Content-Type: text/vnd.wap.wml\r\nContent-Length: " +
                Length(kDeck) + "\r\n\r\n" + kDeck);
  EXPECT_EQ(g_bodies, std::vector<std::string>{kBody});
}

TEST_F(FilterTest, ResponseNeverFoundCompleteIsDiscardedWhenTheConnectionEnds) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>");
  conn.Send("no end in sight");
  EXPECT_NE(BufferFind(conn.context()), -1);
  conn.Close();
  EXPECT_EQ(conn.client, "");
  EXPECT_EQ(BufferFind(conn.context()), -1);
  EXPECT_TRUE(g_bodies.empty());
}

// --- Chunked bodies -----------------------------------------------------------

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string ExpectedDeckResponse(const std::string& deck) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " + Length(deck) + "\r\n\r\n" +
         deck;
}

TEST_F(FilterTest, ChunkedBodyInOnePieceIsDecodedAndSentWithALength) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(kChunkedHead + ChunkedForTest(kBody, 5));
  EXPECT_EQ(g_bodies, std::vector<std::string>{kBody});
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
}

TEST_F(FilterTest, ChunkedBodySplitAtEveryByteGivesTheSameResponse) {
  // Several chunks, an extension, upper-case hex, and a body whose last
  // chunk holds no closing tag: only the zero-size chunk completes it.
  const std::string body = "<p>" + std::string(26, 'a') + "</p><p>tail without end tag</p>";
  const std::string framed = "3;name=value\r\n<p>\r\n1A\r\n" + std::string(26, 'a') + "\r\n" +
                             "4\r\n</p>\r\n1b\r\n<p>tail without end tag</p>\r\n" +
                             "0\r\nX-Trailer: 1\r\n\r\n";
  const std::string response = kChunkedHead + framed;
  const std::string expected = ExpectedDeckResponse("DECK{" + body + "}");

  for (size_t cut = 1; cut < response.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    g_bodies.clear();
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    conn.SendSplit(response, {cut});
    ASSERT_EQ(g_bodies, std::vector<std::string>{body});
    ASSERT_EQ(conn.client, expected);
    ASSERT_EQ(conn.clientWrites, 1);
    conn.Close();
  }

  g_bodies.clear();
  FakeConnection bytewise(&HttpFilterProc);
  bytewise.Request(kWap);
  for (char c : response) EXPECT_EQ(bytewise.Send(std::string(1, c)), 0u);
  EXPECT_EQ(g_bodies, std::vector<std::string>{body});
  EXPECT_EQ(bytewise.client, expected);
}

TEST_F(FilterTest, ChunkedBodyIsCompleteAtItsClosingTagAndTheRestIsDropped) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  EXPECT_EQ(conn.Send(kChunkedHead), 0u);
  EXPECT_EQ(conn.Send("c\r\n<html>Hi</p>\r\n"), 0u);
  EXPECT_EQ(conn.client, "");
  EXPECT_EQ(conn.Send("7\r\n</html>\r\n"), 0u);
  const std::string deck = "DECK{<html>Hi</p></html>}";
  EXPECT_EQ(conn.client, ExpectedDeckResponse(deck));
  EXPECT_EQ(conn.Send("0\r\n\r\n"), 0u);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(deck));
}

TEST_F(FilterTest, ChunkedFramingWithBareLineFeeds) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(
      "HTTP/1.1 200 OK\nContent-Type: text/html\nTransfer-Encoding: chunked\n\n"
      "5\nhello\n6\n world\n0\n\n");
  EXPECT_EQ(g_bodies, std::vector<std::string>{"hello world"});
  EXPECT_EQ(conn.client,
            "HTTP/1.1 200 OK\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 17\r\n\r\n"
            "DECK{hello world}");
}

TEST_F(FilterTest, EmptyChunkedBodyIsSentWithLengthZero) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(kChunkedHead + "0\r\n\r\n");
  EXPECT_TRUE(g_bodies.empty());
  EXPECT_EQ(conn.client, "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 0\r\n\r\n");
}

// --- A connection's later requests ----------------------------------------------

TEST_F(FilterTest, AfterAConvertedResponseANonWapRequestGetsItsResponseThrough) {
  const std::string html =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + Length(kBody) + "\r\n\r\n" + kBody;
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(html);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));

  conn.client.clear();
  conn.Request("image/*");
  EXPECT_EQ(BufferFind(conn.context()), -1);
  const std::string image = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 3\r\n\r\nGIF";
  conn.Send(image);
  EXPECT_EQ(conn.client, image);

  // And the next WAP request is captured again.
  conn.client.clear();
  conn.Request(kWap);
  conn.Send(html);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
}

TEST_F(FilterTest, SecondWapRequestReusesTheSlotEmptied) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  const int first = BufferFind(conn.context());
  ASSERT_GE(first, 0);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>abandoned");

  g_now += 30;
  conn.Request(kWap);
  EXPECT_EQ(BufferFind(conn.context()), first);
  EXPECT_EQ(BufferSlot(first).allocatedAt, g_now);
  EXPECT_TRUE(BufferSlot(first).body.empty());
  EXPECT_TRUE(BufferSlot(first).header.empty());
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + kBody);
  EXPECT_EQ(g_bodies, std::vector<std::string>{kBody});
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
}

// --- The table --------------------------------------------------------------------

TEST_F(FilterTest, TwentySixthConnectionPassesUnconvertedUntilASlotIsFree) {
  std::vector<std::unique_ptr<FakeConnection>> held;
  for (int i = 0; i < kBufferSlots; ++i) {
    held.push_back(std::make_unique<FakeConnection>(&HttpFilterProc));
    held.back()->Request(kWap);
    EXPECT_EQ(BufferFind(held.back()->context()), i);
  }
  EXPECT_EQ(BufferOwnedCount(), kBufferSlots);

  const std::string html =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + Length(kBody) + "\r\n\r\n" + kBody;
  FakeConnection extra(&HttpFilterProc);
  extra.Request(kWap);
  EXPECT_EQ(extra.accept(), "text/vnd.wap.wml, text/html");
  EXPECT_EQ(BufferFind(extra.context()), -1);
  EXPECT_EQ(BufferAlloc(extra.context()), -1);
  extra.Send(html);
  EXPECT_EQ(extra.client, html);

  held[7]->Close();
  extra.client.clear();
  extra.Request(kWap);
  EXPECT_EQ(BufferFind(extra.context()), 7);
  extra.Send(html);
  EXPECT_EQ(extra.client, ExpectedDeckResponse(kDeck));
}

TEST_F(FilterTest, IdleSlotsExpireAfterSixtySeconds) {
  FakeConnection quiet(&HttpFilterProc);
  quiet.Request(kWap);
  quiet.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>");
  const int64_t start = g_now;

  FakeConnection other(&HttpFilterProc);
  g_now = start + 60;
  other.Request(kWap);
  EXPECT_NE(BufferFind(quiet.context()), -1) << "released at exactly 60 seconds";

  g_now = start + 61;
  other.Request(kWap);
  EXPECT_EQ(BufferFind(quiet.context()), -1);
  EXPECT_NE(BufferFind(other.context()), -1) << "the asking connection lost its own slot";
  quiet.Send("rest</html>");
  EXPECT_EQ(quiet.client, "rest</html>");
}

TEST_F(FilterTest, AResponseStillArrivingIsNotIdle) {
  FakeConnection slow(&HttpFilterProc);
  slow.Request(kWap);
  slow.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
  const int64_t start = g_now;
  FakeConnection other(&HttpFilterProc);
  for (int step = 1; step <= 4; ++step) {
    g_now = start + step * 50;
    slow.Send("<p>more</p>");
    other.Request(kWap);
    EXPECT_NE(BufferFind(slow.context()), -1) << "released while pieces keep arriving";
  }
  slow.Send("</html>");
  EXPECT_EQ(g_bodies, std::vector<std::string>{"<p>more</p><p>more</p><p>more</p><p>more</p></html>"});
}

TEST_F(FilterTest, ExpiryLeavesASlotAloneWhileItsConnectionUsesIt) {
  FakeConnection busy(&HttpFilterProc);
  busy.Request(kWap);
  const int index = BufferAcquire(busy.context());  // as a notification in progress does
  ASSERT_GE(index, 0);
  g_now += 1000;
  FakeConnection other(&HttpFilterProc);
  other.Request(kWap);
  EXPECT_EQ(BufferFind(busy.context()), index);
  EXPECT_TRUE(BufferSlot(index).busy);

  BufferRelease(index);
  g_now += 61;
  FakeConnection third(&HttpFilterProc);
  third.Request(kWap);
  EXPECT_EQ(BufferFind(busy.context()), -1);
}

TEST_F(FilterTest, EndOfSessionReleasesTheSlotAndSendsNothing) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<p>");
  EXPECT_EQ(BufferOwnedCount(), 1);
  conn.Close();
  EXPECT_EQ(BufferOwnedCount(), 0);
  EXPECT_EQ(conn.client, "");
  conn.Close();  // a second end, or an end without a slot, is harmless
  EXPECT_EQ(BufferOwnedCount(), 0);
}

TEST_F(FilterTest, BufferFreeOfAnEmptyOrOutOfRangeSlotIsHarmless) {
  BufferFree(3, true);
  BufferFree(-1, true);
  BufferFree(kBufferSlots, true);
  EXPECT_EQ(BufferOwnedCount(), 0);
  EXPECT_EQ(BufferFind(reinterpret_cast<void*>(0x1234)), -1);
}

// --- Limits and failures ---------------------------------------------------------

TEST_F(FilterTest, CaptureLimitSettingIsBounded) {
  EXPECT_EQ(DeckferrySetCaptureLimit(0), DECKFERRY_DEFAULT_CAPTURE_LIMIT);
  EXPECT_EQ(DECKFERRY_DEFAULT_CAPTURE_LIMIT, 16u * 1024 * 1024);
  EXPECT_EQ(DeckferrySetCaptureLimit(UINT32_MAX), DECKFERRY_MAX_CAPTURE_LIMIT);
  EXPECT_LE(DECKFERRY_MAX_CAPTURE_LIMIT, static_cast<uint32_t>(INT32_MAX));
  EXPECT_EQ(DeckferrySetCaptureLimit(4096), 4096u);
  EXPECT_EQ(BufferCaptureLimit(), 4096u);
}

TEST_F(FilterTest, ResponseLargerThanTheLimitPassesUnconvertedByteForByte) {
  DeckferrySetCaptureLimit(300);
  std::string body = "<html>";
  while (body.size() < 1000) body += "<p>paragraph</p>";
  body += "</html>";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + Length(body) + "\r\n\r\n" + body;
  for (size_t pieceSize : {1u, 64u, 299u, 1200u}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    FakeConnection conn(&HttpFilterProc);
    conn.Request(kWap);
    for (size_t pos = 0; pos < response.size(); pos += pieceSize)
      conn.Send(std::string_view(response).substr(pos, pieceSize));
    EXPECT_EQ(conn.client, response);
    EXPECT_TRUE(g_bodies.empty());
    EXPECT_EQ(BufferFind(conn.context()), -1);
  }
}

TEST_F(FilterTest, ChunkedResponseLargerThanTheLimitPassesAsAValidChunkedStream) {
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
    ASSERT_EQ(conn.client.substr(0, kChunkedHead.size()), kChunkedHead);
    std::string decoded;
    EXPECT_TRUE(DecodeChunkedForTest(std::string_view(conn.client).substr(kChunkedHead.size()), &decoded));
    EXPECT_EQ(decoded, body);
    EXPECT_TRUE(g_bodies.empty());
  }
}

TEST_F(FilterTest, HeaderBlockLargerThanTheLimitPassesUnchanged) {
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
  const std::string response = kChunkedHead + "ffffffffffffffffffff\r\nabc";
  conn.Send(response);
  EXPECT_EQ(conn.client, kChunkedHead + "ffffffffffffffff\r\nabc");
  EXPECT_EQ(BufferFind(conn.context()), -1);
}

TEST_F(FilterTest, FailedConversionSendsTheResponseAsFarAsItGot) {
  SetDeckConverter(&ThrowingConvert);
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send(kChunkedHead + ChunkedForTest(kBody, 8));
  EXPECT_EQ(g_bodies.size(), 1u);
  EXPECT_EQ(conn.client, "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " +
                             Length(kBody) + "\r\n\r\n" + kBody);
  EXPECT_EQ(conn.clientWrites, 1);
}

TEST_F(FilterTest, WithoutServerMemoryTheResponseIsStillWritten) {
  FakeConnection conn(&HttpFilterProc);
  conn.allocFails = true;
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + kBody);
  EXPECT_EQ(conn.client, ExpectedDeckResponse(kDeck));
  EXPECT_EQ(conn.allocations, 0u);
}

TEST_F(FilterTest, ConvertedResponseIsWrittenFromServerMemory) {
  FakeConnection conn(&HttpFilterProc);
  conn.Request(kWap);
  conn.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + kBody);
  EXPECT_EQ(conn.allocations, 1u);
  EXPECT_EQ(conn.clientWrites, 1);
}

// --- Header helpers -----------------------------------------------------------

TEST(HeaderValueTest, ReadsValuesIgnoringNameCase) {
  ResponseBuffer slot;
  slot.header =
      "HTTP/1.1 200 OK\r\ncontent-TYPE:   text/html  \r\nX-Empty:\r\nNext: value\r\n"
      "Content-Length:12\r\nContent-Type-Options: nosniff\r\n\r\n";
  char out[256];
  struct Case {
    const char* name;
    const char* value;  // nullptr: absent
  };
  const Case cases[] = {
      {"Content-Type", "text/html"}, {"content-length", "12"}, {"X-Empty", ""},      {"Next", "value"},
      {"HTTP/1.1 200 OK", nullptr},  {"Missing", nullptr},     {"Content", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = GetHeaderValue(slot, c.name, out, sizeof out);
    if (c.value) {
      ASSERT_EQ(got, out);
      EXPECT_STREQ(got, c.value);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  char small[5];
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
    EXPECT_EQ(slot.headerLength(), static_cast<int32_t>(c.after.size()));
  }
}

}  // namespace
