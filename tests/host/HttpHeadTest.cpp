/*
 * Unit tests for the HTTP head helpers: header-list lookup and replacement, request-target
 * normalisation, the heads written toward the origin and toward the client, chunk framing, simple
 * error responses, the buffer-size copy protocol and server-variable lookup. Each test builds its
 * input by hand. Most compare exact bytes, so any change to the header order or spacing in the
 * writers fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HttpHead.h"

namespace deckferry {
namespace {

// Set matches names case-insensitively. The first "Accept" keeps its own spelling and takes the
// new value, and the later "accept" is removed, so 2 of the 3 lines remain. A name not yet present
// is appended at the end.
TEST(HeaderList, SetReplacesTheFirstLineAndDropsLaterOnes) {
  HeaderList h;
  h.Add("Accept", "a");
  h.Add("X", "1");
  h.Add("accept", "b");
  h.Set("ACCEPT", "c");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "Accept");
  EXPECT_EQ(h.Fields()[0].value, "c");
  h.Set("New", "v");
  EXPECT_EQ(h.Fields().back().name, "New");
  h.Erase("new");
  EXPECT_EQ(h.Find("New"), nullptr);
}

// Combined joins repeated lines with ", " and returns false when the name is absent. HasToken
// compares whole comma-separated elements, trimmed and case-insensitive, so "keep" does not match
// "Keep-Alive".
TEST(HeaderList, CombinedJoinsEveryLineAndTokensAreListElements) {
  HeaderList h;
  h.Add("Accept", "text/vnd.wap.wml");
  h.Add("Accept", "image/gif");
  h.Add("Connection", " Keep-Alive ,X-Private");
  std::string value;
  ASSERT_TRUE(h.Combined("accept", value));
  EXPECT_EQ(value, "text/vnd.wap.wml, image/gif");
  EXPECT_FALSE(h.Combined("absent", value));
  EXPECT_TRUE(h.HasToken("connection", "keep-alive"));
  EXPECT_TRUE(h.HasToken("connection", "x-private"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
  EXPECT_FALSE(h.HasToken("connection", "keep"));
}

TEST(NormaliseTarget, KeepsOriginFormAndStripsAbsoluteForm) {
  struct Case {
    const char* in;
    bool ok;
    const char* target;
    const char* authority;
  };
  // In absolute form the scheme, userinfo and fragment go, the authority becomes host[:port], and
  // a query with no path gets "/" put before it.
  const Case cases[] = {
      {"/a/b?c=d", true, "/a/b?c=d", ""},
      {"*", true, "*", ""},
      {"http://elsewhere.example:81/x?y#frag", true, "/x?y", "elsewhere.example:81"},
      {"HTTPS://Host", true, "/", "Host"},
      {"http://user:pw@host/p", true, "/p", "host"},
      {"http://host?q=1", true, "/?q=1", "host"},
      {"http:///nohost", false, "", ""},
      {"ftp://host/x", false, "", ""},
      {"relative/path", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string target = c.in;
    // Starting from "stale" shows that the origin-form and "*" cases clear the authority to "".
    std::string authority = "stale";
    ASSERT_EQ(NormaliseTarget(target, authority), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(target, c.target) << c.in;
    EXPECT_EQ(authority, c.authority) << c.in;
  }
}

TEST(UpstreamRequestHead, DropsHopByHopLinesAndWritesItsOwnFraming) {
  RequestHead r;
  r.method = "POST";
  r.target = "/form";
  r.version = 10;
  r.headers.Add("Host", "wap.example");
  r.headers.Add("Connection", "keep-alive, X-Private");
  r.headers.Add("Keep-Alive", "300");
  r.headers.Add("X-Private", "secret");
  r.headers.Add("Proxy-Connection", "keep-alive");
  r.headers.Add("TE", "trailers");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Expect", "100-continue");
  r.headers.Add("Transfer-Encoding", "chunked");
  r.headers.Add("Content-Length", "99");
  r.headers.Add("Accept", "text/vnd.wap.wml, text/html");
  r.headers.Add("Host", "second.example");
  std::string out;
  // The writer drops the tokens named in Connection (X-Private), Keep-Alive, Proxy-Connection, TE,
  // Upgrade, Expect and the client's own framing lines. It keeps only the first Host, writes
  // HTTP/1.1 even for a 1.0 request, and appends the framing line chosen by the Framing argument.
  WriteUpstreamRequestHead(r, Framing::Chunked, 0, "127.0.0.1:8000", out);
  EXPECT_EQ(out,
            "POST /form HTTP/1.1\r\n"
            "Host: wap.example\r\n"
            "Accept: text/vnd.wap.wml, text/html\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n");

  RequestHead bare;
  bare.method = "GET";
  bare.target = "/";
  out.clear();
  // With no Host line the given upstream authority is written, and Length framing with 12 gives
  // "Content-Length: 12".
  WriteUpstreamRequestHead(bare, Framing::Length, 12, "127.0.0.1:8000", out);
  EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nContent-Length: 12\r\n\r\n");
}

TEST(ClientResponseHead, DropsHopByHopLinesAndAnnouncesTheHostsFraming) {
  ResponseHead r;
  r.status = 200;
  r.reason = "OK";
  r.headers.Add("Content-Type", "text/html");
  r.headers.Add("Connection", "close, X-Trace");
  r.headers.Add("X-Trace", "1");
  r.headers.Add("Keep-Alive", "timeout=5");
  r.headers.Add("Transfer-Encoding", "chunked");
  r.headers.Add("Content-Length", "10");

  std::string out;
  // Per these expectations, the first flag announces chunked framing, the second adds "Connection:
  // close" and the third adds "Connection: keep-alive". X-Trace goes because Connection names it.
  WriteClientResponseHead(r, true, false, false, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  out.clear();
  WriteClientResponseHead(r, false, true, false, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\n");
  out.clear();
  WriteClientResponseHead(r, false, false, true, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
            "Connection: keep-alive\r\n\r\n");
}

// The size line is lowercase hex with no padding. 0x1a2 = 418 data bytes give "1a2\r\n" (5 bytes)
// + 418 + "\r\n" = 425 in all. Empty data writes nothing, because a zero-size chunk would end the
// body.
TEST(Chunks, OneChunkPerPieceAndNothingForEmptyData) {
  std::string out;
  AppendChunk(out, "");
  EXPECT_EQ(out, "");
  AppendChunk(out, "abc");
  EXPECT_EQ(out, "3\r\nabc\r\n");
  out.clear();
  AppendChunk(out, std::string(0x1a2, 'x'));
  EXPECT_EQ(out.substr(0, 5), "1a2\r\n");
  EXPECT_EQ(out.size(), 5u + 0x1a2 + 2);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
}

TEST(SimpleResponse, LengthMatchesBodyAndHeadLeavesTheBodyOut) {
  const std::string full = MakeSimpleResponse(502, "Bad Gateway", "down", false, true);
  const size_t split = full.find("\r\n\r\n") + 4;
  const std::string head = full.substr(0, split);
  const std::string body = full.substr(split);
  EXPECT_EQ(head.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Connection"), std::string::npos);
  EXPECT_NE(body.find("</html>"), std::string::npos);
  const std::string headOnly = MakeSimpleResponse(502, "Bad Gateway", "down", true, false);
  // The head-only form equals the full head with "Connection: close" before the blank line, so its
  // Content-Length still gives the size of the body it leaves out.
  EXPECT_EQ(headOnly, head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n");
}

TEST(CopyOut, FollowsTheBufferSizeProtocol) {
  char buffer[8];
  uint32_t size = sizeof buffer;
  // CopyOut needs the length plus 1 for the NUL. On success size becomes the bytes written: "GET"
  // gives 4.
  ASSERT_TRUE(CopyOut("GET", buffer, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buffer, "GET");

  size = 7;  // "Nokia71" plus NUL needs 8
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_FALSE(CopyOut("Nokia71", buffer, &size));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[0], 'z');  // nothing written

  size = 100;
  // A null buffer only reports the size needed. A null size pointer just fails.
  EXPECT_FALSE(CopyOut("abc", nullptr, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_FALSE(CopyOut("abc", buffer, nullptr));

  // An empty string still needs 1 byte, for its NUL.
  size = 1;
  ASSERT_TRUE(CopyOut("", buffer, &size));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(ServerVariables, AnswerFromTheRequestAndTheConnection) {
  RequestHead r;
  r.method = "HEAD";
  r.target = "/deck/index.html?lang=en&x=1";
  r.version = 10;
  r.headers.Add("Host", "wap.example:8080");
  r.headers.Add("User-Agent", "Nokia7110/1.0 (04.94)");
  r.headers.Add("Accept", "text/vnd.wap.wml");
  r.headers.Add("accept", "image/vnd.wap.wbmp");
  r.headers.Add("X-Custom-Thing", "42");
  ConnectionInfo c{"127.0.0.7", 40000, "127.0.0.1", 8080};

  struct Case {
    const char* name;
    const char* value;  // null: unknown or absent
  };
  // HTTP_ names map to headers case-insensitively, with underscores read as hyphens
  // (X_CUSTOM_THING finds X-Custom-Thing). Repeated Accept lines are joined, version 10 gives
  // HTTP/1.0, URL and QUERY_STRING split the target at "?", SERVER_NAME is Host without its port,
  // and REMOTE_* come from ConnectionInfo. A bare "HTTP_" is unknown, and lower-case variable
  // names are accepted.
  const Case cases[] = {
      {"REQUEST_METHOD", "HEAD"},
      {"HTTP_USER_AGENT", "Nokia7110/1.0 (04.94)"},
      {"HTTP_ACCEPT", "text/vnd.wap.wml, image/vnd.wap.wbmp"},
      {"HTTP_X_CUSTOM_THING", "42"},
      {"HTTP_HOST", "wap.example:8080"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"URL", "/deck/index.html"},
      {"QUERY_STRING", "lang=en&x=1"},
      {"SERVER_NAME", "wap.example"},
      {"SERVER_PORT", "8080"},
      {"REMOTE_ADDR", "127.0.0.7"},
      {"REMOTE_PORT", "40000"},
      {"HTTP_COOKIE", nullptr},
      {"HTTP_", nullptr},
      {"NO_SUCH_VARIABLE", nullptr},
      {"http_user_agent", "Nokia7110/1.0 (04.94)"},
  };
  for (const Case& k : cases) {
    std::string value;
    const bool found = LookupServerVariable(r, c, k.name, value);
    EXPECT_EQ(found, k.value != nullptr) << k.name;
    if (k.value != nullptr) {
      EXPECT_EQ(value, k.value) << k.name;
    }
  }
  std::string all;
  // ALL_HTTP holds one "NAME:value" line per header, with "\n" after each.
  ASSERT_TRUE(LookupServerVariable(r, c, "ALL_HTTP", all));
  EXPECT_NE(all.find("HTTP_X_CUSTOM_THING:42\n"), std::string::npos);
}

}  // namespace
}  // namespace deckferry
