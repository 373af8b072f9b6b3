// End-to-end tests of deckferry-host with a real origin (origin.py), real
// clients (curl and raw sockets) and a probe filter module that records what
// the host delivers to a filter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"

namespace hosttest {
namespace {

// The chunk tests rely on kLargePage spanning several chunks at the sizes they request. kSmallPage
// serves as a plain page for single answers.
const std::string kSmallPage = "gnuplot-doc__gnuplot_htmldocs_node204.html";
const std::string kLargePage = "bind9-doc__bind9-doc_arm_general.html";

std::string Page(const std::string& name) {
  return ReadFile(std::string(CORPUS_DIR) + "/" + name);
}

// Splits each probe log line into whitespace-separated tokens and drops blank lines. Every kept
// line therefore has at least one token, which Count and the l[0] checks depend on.
std::vector<std::vector<std::string>> LogLines(const std::string& path) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    std::string w;
    while (words >> w) tokens.push_back(w);
    if (!tokens.empty()) lines.push_back(tokens);
  }
  return lines;
}

// The R lines of one connection, as (bytes, kind).
std::vector<std::pair<size_t, std::string>> PiecesOf(const std::vector<std::vector<std::string>>& log,
                                                     const std::string& conn) {
  std::vector<std::pair<size_t, std::string>> pieces;
  for (const auto& l : log) {
    if (l.size() == 4 && l[0] == "R" && l[1] == conn) pieces.emplace_back(std::stoul(l[2]), l[3]);
  }
  return pieces;
}

// The connection id of the first P line whose URL is url.
std::string ConnectionOf(const std::vector<std::vector<std::string>>& log, const std::string& url) {
  // Gives "" when no P line has that URL. Since no token is ever empty, PiecesOf then finds
  // nothing and the callers' size assertions fail.
  for (const auto& l : log) {
    if (l.size() == 4 && l[0] == "P" && l[3] == url) return l[1];
  }
  return "";
}

int Count(const std::vector<std::vector<std::string>>& log, const std::string& word) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto& l) { return l[0] == word; }));
}

std::string Get(const std::string& path, const std::string& extraHeaders = "",
                const std::string& version = "HTTP/1.1") {
  // Host is always "test". Each line in extraHeaders must end in \r\n, because the final \r\n only
  // closes the head.
  return "GET " + path + " " + version + "\r\nHost: test\r\n" + extraHeaders + "\r\n";
}

std::string Upper(std::string s) {
  for (char& c : s) {
    // ASCII only: subtracting 32 maps 'a'..'z' onto 'A'..'Z', matching what the probe's upper mode
    // is expected to produce.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// A host with the probe module in front of the origin.
class ProbeHost : public ::testing::Test {
 protected:
  void StartWith(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {}) {
    // PROBE_LOG is set after the caller's env, so a caller cannot point the probe at another file.
    env["PROBE_LOG"] = log_;
    // The probe filter and two I/O threads go first, and the caller's arguments follow them.
    args.insert(args.begin(), {"--filter", PROBE_MODULE, "--threads", "2"});
    ASSERT_TRUE(pair_.Start(args, env)) << pair_.Error();
  }
  void SetUp() override {
    // Skipping here skips the test body as well, so no test runs without the corpus.
    SKIP_WITHOUT_SAMPLE_PAGES();
    log_ = TempPath("probe.log");
  }
  void TearDown() override { std::remove(log_.c_str()); }
  // Stops the host (so that every end of session is logged) and reads the log.
  std::vector<std::vector<std::string>> StopAndReadLog() {
    // The host must exit with status 0. Stopping first makes every end of session reach the log.
    EXPECT_EQ(pair_.StopHost(), 0) << pair_.Host().Stderr();
    return LogLines(log_);
  }

  std::string log_;
  ProxyPair pair_;
};

TEST_F(ProbeHost, OffersTheHeadAsOnePieceThenOneChunkPerPiece) {
  StartWith();
  const std::string page = Page(kLargePage);
  // The query asks the origin for 7000-byte chunks with a pause between them.
  const std::string url = "/chunked/" + kLargePage + "?size=7000&pause=30";
  RawClient client(pair_.HostPort());
  ASSERT_TRUE(client.Send(Get(url)));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, page);

  const auto log = StopAndReadLog();
  const auto pieces = PiecesOf(log, ConnectionOf(log, url));
  // At least the head, two chunks and a last piece. Every piece between the head and the last must
  // be a chunk.
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces.front().second, "head");
  EXPECT_EQ(pieces.back().second, "last");
  for (size_t i = 1; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].second, "chunk") << i;
}

TEST_F(ProbeHost, OffersAFixedLengthBodyAsItArrives) {
  StartWith();
  const std::string page = Page(kLargePage);
  const std::string url = "/fixed/" + kLargePage;
  const RunResult curl = RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url(url)});
  ASSERT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_EQ(curl.out, page);

  const auto log = StopAndReadLog();
  const auto pieces = PiecesOf(log, ConnectionOf(log, url));
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces.front().second, "head");
  size_t bodyBytes = 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].second, "data");
    bodyBytes += pieces[i].first;
  }
  // The data pieces add up to the page size, so the filter saw every body byte exactly once.
  EXPECT_EQ(bodyBytes, page.size());
}

TEST_F(ProbeHost, FilterReadsAndChangesTheForwardedRequestHead) {
  StartWith();
  // The drop header names x-secret in lower case while the request spells it X-Secret, so removing
  // it must ignore case.
  const RunResult curl = RunProgram({CURL_EXECUTABLE, "-sS", "-A", "Nokia7110/1.0 (04.94)", "-H",
                                     "X-Secret: 1", "-H", "X-Probe-Drop: x-secret", pair_.Url("/echo?q=1")});
  ASSERT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_NE(curl.out.find("GET /echo?q=1 HTTP/1.1\n"), std::string::npos) << curl.out;
  // The origin echoes the headers it received, so the probe-added headers show the filter changed
  // the forwarded head.
  EXPECT_NE(curl.out.find("X-Probe-UA: Nokia7110/1.0 (04.94)\n"), std::string::npos) << curl.out;
  EXPECT_NE(curl.out.find("X-Probe-Added: yes\n"), std::string::npos) << curl.out;
  EXPECT_EQ(curl.out.find("X-Secret"), std::string::npos) << curl.out;

  const auto log = StopAndReadLog();
  EXPECT_EQ(Count(log, "VARBAD"), 0);
  ASSERT_FALSE(ConnectionOf(log, "/echo?q=1").empty());
  for (const auto& l : log) {
    // Every request-head notification must report the method GET.
    if (l[0] == "P") {
      EXPECT_EQ(l[2], "GET");
    }
  }
}

TEST_F(ProbeHost, WhatTheFilterLeavesOfAPieceReachesTheClient) {
  StartWith();
  const std::string page = Page(kSmallPage);
  RawClient client(pair_.HostPort());
  ASSERT_TRUE(client.Send(Get("/fixed/" + kSmallPage, "X-Probe-Mode: upper\r\n")));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  // In upper mode the head and the body both come back upper-cased. The status line was upper case
  // already.
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "TEXT/HTML");
  EXPECT_EQ(r->body, Upper(page));
}

TEST_F(ProbeHost, WriteClientAnswersInsteadAndTheConnectionGoesOn) {
  StartWith();
  RawClient client(pair_.HostPort());
  ASSERT_TRUE(client.Send(Get("/chunked/" + kLargePage + "?size=3000", "X-Probe-Mode: replace\r\n")));
  auto replaced = client.ReadResponse();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 200);
  // The filter's own answer replaces the upstream's.
  EXPECT_EQ(replaced->body, "probe");
  // The rest of the upstream's answer was held back: the next answer on the
  // connection is the next request's own.
  ASSERT_TRUE(client.Send(Get("/fixed/" + kSmallPage)));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, Page(kSmallPage));
}

TEST_F(ProbeHost, AResponseHeldBackWholeEndsTheConnection) {
  StartWith();
  RawClient client(pair_.HostPort());
  ASSERT_TRUE(client.Send(Get("/fixed/" + kSmallPage, "X-Probe-Mode: swallow\r\n")));
  bool closed = false;
  // In swallow mode nothing at all reaches the client before the close.
  EXPECT_EQ(client.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ProbeHost, SendsOnlyTheNotificationsTheFilterRegistered) {
  // With this flag set, the probe still changes the request and logs one P line, but the host must
  // send it no R or E notifications.
  StartWith({{"PROBE_FLAGS", "4000"}});
  const RunResult curl = RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url("/echo")});
  ASSERT_EQ(curl.exitCode, 0) << curl.err;
  EXPECT_NE(curl.out.find("X-Probe-Added: yes"), std::string::npos);
  const auto log = StopAndReadLog();
  EXPECT_EQ(Count(log, "P"), 1);
  EXPECT_EQ(Count(log, "R"), 0);
  EXPECT_EQ(Count(log, "E"), 0);
}

TEST_F(ProbeHost, EveryConnectionEndsWithOneEndOfSession) {
  StartWith();
  int connections = 0;
  // connections is incremented in the loop header, so each curl run counts one connection.
  for (int i = 0; i < 3; ++i, ++connections) {
    ASSERT_EQ(
        RunProgram({CURL_EXECUTABLE, "-sS", "-o", "/dev/null", pair_.Url("/fixed/" + kSmallPage)}).exitCode,
        0);
  }
  {
    RawClient malformed(pair_.HostPort());
    ASSERT_TRUE(malformed.Send("NOT HTTP AT ALL\r\n\r\n"));
    auto r = malformed.ReadResponse();
    ASSERT_TRUE(r);
    // Even a refused request must end its connection with one end of session.
    EXPECT_EQ(r->status, 400);
    ++connections;
  }
  {
    RawClient silent(pair_.HostPort());  // connects and leaves
    ASSERT_TRUE(silent.Connected());
    ++connections;
  }
  // This connection is still open at shutdown, so its end of session must come from the host's
  // stop.
  RawClient kept(pair_.HostPort());  // still open when the host stops
  ASSERT_TRUE(kept.Send(Get("/echo")));
  ASSERT_TRUE(kept.ReadResponse());
  ++connections;

  const auto log = StopAndReadLog();
  // Three curl runs plus the malformed, silent and kept clients: six ends.
  EXPECT_EQ(Count(log, "E"), connections);
  EXPECT_EQ(Count(log, "OVERLAP"), 0);
  EXPECT_EQ(Count(log, "MEMBAD"), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()[0], "T");  // TerminateFilter after the last session
  // Nothing of a connection follows its end of session.
  std::map<std::string, bool> ended;
  for (const auto& l : log) {
    // Lines with no connection token, or with "-" in its place, such as the final T line, are not
    // tied to a connection.
    if (l.size() < 2 || l[1] == "-") continue;
    if (l[0] == "E") {
      ended[l[1]] = true;
    } else if (l[0] == "P" || l[0] == "R") {
      // operator[] makes an unseen connection false, so only notifications after an E line fail.
      EXPECT_FALSE(ended[l[1]]) << "notification after the end of session of " << l[1];
    }
  }
}

TEST_F(ProbeHost, BadGatewayPassesTheFilter) {
  // The upstream is an unused port where nothing listens, so every request gets the host's own
  // 502.
  pair_.StartHostOnly(UnusedPort(), {"--filter", PROBE_MODULE}, {{"PROBE_LOG", log_}});
  ASSERT_GT(pair_.HostPort(), 0) << pair_.Error();
  RawClient client(pair_.HostPort());
  for (int i = 0; i < 2; ++i) {  // the connection stays usable
    ASSERT_TRUE(client.Send(Get("/x", "X-Probe-Mode: upper\r\n")));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    // The upper-cased status line and HTML show that the host's own 502 page passed through the
    // filter's upper mode.
    EXPECT_EQ(r->statusLine, "HTTP/1.1 502 BAD GATEWAY");
    EXPECT_NE(r->body.find("</HTML>"), std::string::npos);
  }
}

// ---- The host as an HTTP proxy, without a filter -----------------------------

class PlainHost : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SAMPLE_PAGES(); }
  void Start(std::vector<std::string> args = {}) {
    // Every PlainHost runs without a filter, and the test's own arguments follow.
    args.insert(args.begin(), "--no-filter");
    ASSERT_TRUE(pair_.Start(args)) << pair_.Error();
  }
  ProxyPair pair_;
};

TEST_F(PlainHost, PassesEveryBodyFramingByteForByte) {
  Start();
  // Each page is fetched with a fixed length, chunked and close-delimited, and must arrive
  // unchanged.
  for (const std::string& page : {kSmallPage, kLargePage}) {
    for (const char* kind : {"fixed", "chunked", "close"}) {
      const RunResult curl =
          RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url(std::string("/") + kind + "/" + page)});
      ASSERT_EQ(curl.exitCode, 0) << kind << " " << curl.err;
      EXPECT_EQ(curl.out, Page(page)) << kind << " " << page;
    }
  }
  const RunResult binary = RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url("/binary/100000")});
  ASSERT_EQ(binary.exitCode, 0);
  ASSERT_EQ(binary.out.size(), 100000u);
  // The test expects origin byte i to be i % 251, so the last byte is 99999 % 251 = 101.
  EXPECT_EQ(static_cast<unsigned char>(binary.out[99999]), 99999 % 251);
}

TEST_F(PlainHost, KeepsOneConnectionForASequenceOfRequests) {
  Start();
  RawClient client(pair_.HostPort());
  std::string peer;
  // One client connection carries GET and HEAD requests, all three framings, and the bodiless 204
  // and 304 answers.
  const std::vector<std::pair<std::string, bool>> sequence = {
      {"/fixed/" + kSmallPage, false}, {"/echo", false},       {"/chunked/" + kSmallPage, false},
      {"/close/" + kSmallPage, false}, {"/echo", false},       {"/fixed/" + kSmallPage, true},
      {"/status/204", false},          {"/status/304", false}, {"/echo", false}};
  for (const auto& [path, head] : sequence) {
    // Get only builds GET requests, so the HEAD request is written out here.
    const std::string request = head ? "HEAD " + path + " HTTP/1.1\r\nHost: test\r\n\r\n" : Get(path);
    ASSERT_TRUE(client.Send(request)) << path;
    auto r = client.ReadResponse(head);
    ASSERT_TRUE(r) << path;
    if (path.rfind("/status/", 0) == 0) {
      // substr(8) drops "/status/", leaving the expected code, for example "204".
      EXPECT_EQ(std::to_string(r->status), path.substr(8));
      continue;
    }
    EXPECT_EQ(r->status, 200) << path;
    if (head) {
      EXPECT_EQ(r->contentLength, Page(kSmallPage).size());
      EXPECT_TRUE(r->body.empty());
    } else if (path == "/echo") {
      // The first two echoes share an upstream connection; the close-framed
      // answer in between made the host open a new one.
      if (peer.empty()) peer = r->Header("X-Origin-Peer");
    } else {
      EXPECT_EQ(r->body, Page(kSmallPage)) << path;
    }
    // A close-delimited upstream answer reaches an HTTP/1.1 client chunked,
    // so the client connection stays open.
    if (path.rfind("/close/", 0) == 0) {
      EXPECT_TRUE(r->chunked);
    }
  }
  // The origin must have reported its peer for the first echo.
  EXPECT_FALSE(peer.empty());
}

TEST_F(PlainHost, ReusesTheUpstreamConnection) {
  Start();
  RawClient client(pair_.HostPort());
  std::vector<std::string> peers;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get("/echo")));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    peers.push_back(r->Header("X-Origin-Peer"));
  }
  // X-Origin-Peer is the host's upstream address as the origin sees it, so three equal values mean
  // one reused upstream connection.
  EXPECT_FALSE(peers[0].empty());
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[1], peers[2]);
}

TEST_F(PlainHost, RetriesOnAFreshConnectionWhenTheUpstreamDroppedAKeptOne) {
  Start();
  RawClient client(pair_.HostPort());
  // The origin hangs up the kept upstream connection after this answer. Both later echoes must
  // still succeed, each from a peer different from the first.
  ASSERT_TRUE(client.Send(Get("/echo?hangup=1")));
  auto first = client.ReadResponse();
  ASSERT_TRUE(first);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send(Get("/echo")));
    auto next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_NE(next->Header("X-Origin-Peer"), first->Header("X-Origin-Peer"));
  }
}

TEST_F(PlainHost, AnswersPipelinedRequestsInOrder) {
  Start();
  RawClient client(pair_.HostPort());
  // Three requests in one write. The answers must come back in the order sent.
  ASSERT_TRUE(client.Send(Get("/echo?1") + Get("/fixed/" + kSmallPage) + Get("/echo?3")));
  auto a = client.ReadResponse();
  auto b = client.ReadResponse();
  auto c = client.ReadResponse();
  ASSERT_TRUE(a && b && c);
  // The 22 characters cover the request line, its LF and the start of the Host line that follows
  // it.
  EXPECT_EQ(a->body.substr(0, 22), "GET /echo?1 HTTP/1.1\nH");
  EXPECT_EQ(b->body, Page(kSmallPage));
  EXPECT_EQ(c->body.substr(0, 22), "GET /echo?3 HTTP/1.1\nH");
}

TEST_F(PlainHost, HttpTenClientGetsAClosedUnchunkedBody) {
  Start();
  RawClient client(pair_.HostPort());
  // An HTTP/1.0 request without a Host header is accepted, unlike the HTTP/1.1 case refused below.
  ASSERT_TRUE(client.Send("GET /chunked/" + kSmallPage + " HTTP/1.0\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->body, Page(kSmallPage));
}

TEST_F(PlainHost, ForwardsOnlyToTheUpstreamAndDropsHopByHopHeaders) {
  Start();
  RawClient client(pair_.HostPort());
  // The absolute URL must become the origin-form /echo?x. Its authority replaces the Host header,
  // yet the request still goes to the configured upstream. X-Private is dropped because Connection
  // names it, and so are the hop-by-hop headers.
  ASSERT_TRUE(
      client.Send("GET http://elsewhere.invalid:9/echo?x HTTP/1.1\r\nHost: ignored\r\n"
                  "Connection: keep-alive, X-Private\r\nX-Private: 1\r\nKeep-Alive: 300\r\nTE: trailers\r\n"
                  "Upgrade: websocket\r\nX-Public: 2\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "GET /echo?x HTTP/1.1");
  EXPECT_NE(r->body.find("Host: elsewhere.invalid:9\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Public: 2\n"), std::string::npos);
  for (const char* gone : {"X-Private", "Keep-Alive", "TE:", "Upgrade", "Connection"}) {
    EXPECT_EQ(r->body.find(gone), std::string::npos) << gone << "\n" << r->body;
  }
}

TEST_F(PlainHost, ForwardsRequestBodies) {
  Start();
  const std::string body(70000, 'b');
  RawClient client(pair_.HostPort());
  // Content-Length with Expect: the host answers 100 Continue itself.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(client.Send(body));
  auto a = client.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.substr(a->body.size() - body.size()), body);
  // The echo ends with the forwarded body, and the Expect header was not passed upstream.
  EXPECT_EQ(a->body.find("Expect"), std::string::npos);
  // Chunked, in two pieces with a chunk extension.
  ASSERT_TRUE(
      client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n"));
  ASSERT_TRUE(client.Send("6\r\n world\r\n0\r\n\r\n"));
  auto b = client.ReadResponse();
  ASSERT_TRUE(b);
  // "hello world" is assembled from chunks of 5 and 6 bytes. The chunk extension must not reach
  // the body, and the echo shows the request went upstream chunked.
  EXPECT_EQ(b->body.substr(b->body.size() - 11), "hello world");
  EXPECT_NE(b->body.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST_F(PlainHost, RefusesMalformedAndOversizedRequests) {
  Start();
  struct Case {
    std::string request;
    int status;
  };
  // Bad framing, a missing or duplicate Host, a bad version and bad headers give 400. CONNECT
  // gives 405. A 20000-byte header or target gives 431. Every refusal must close the connection.
  const std::vector<Case> cases = {
      {"BROKEN\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /echo HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"GET echo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(40000, 'x'),
       400},  // a chunk-size line without end
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nxx\r\n0\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"CONNECT elsewhere:443 HTTP/1.1\r\nHost: elsewhere:443\r\n\r\n", 405},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"GET /" + std::string(20000, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    // A fresh client for each case, because each refusal closes its connection.
    RawClient client(pair_.HostPort());
    ASSERT_TRUE(client.Send(c.request)) << c.request.substr(0, 60);
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r->Header("Connection"), "close");
    bool closed = false;
    client.ReadToClose(&closed);
    EXPECT_TRUE(closed);
  }
  // Still serving.
  const RunResult curl = RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url("/fixed/" + kSmallPage)});
  EXPECT_EQ(curl.out, Page(kSmallPage));
}

TEST_F(PlainHost, UnreachableUpstreamGivesBadGateway) {
  // No origin is started, so the host can reach nothing upstream.
  pair_.StartHostOnly(UnusedPort(), {"--no-filter"});
  ASSERT_GT(pair_.HostPort(), 0) << pair_.Error();
  const RunResult curl =
      RunProgram({CURL_EXECUTABLE, "-sS", "-o", "/dev/null", "-w", "%{http_code}", pair_.Url("/fixed/x")});
  EXPECT_EQ(curl.out, "502");
  RawClient client(pair_.HostPort());
  ASSERT_TRUE(client.Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  ASSERT_TRUE(client.Send(Get("/x")));  // kept open after a bodiless answer
  auto again = client.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 502);
  // The 502 page's length must match its Content-Length so the connection can stay in step.
  EXPECT_EQ(again->body.size(), again->contentLength);
}

TEST_F(PlainHost, SurvivesBrokenUpstreamAnswers) {
  Start({"--idle-timeout", "1"});
  struct Case {
    std::string name;
    int status;        // 0: the connection ends inside the answer
    std::string body;  // when status is not 0
  };
  // "chunk" comes in one piece whose chunk framing breaks before anything
  // was sent on: the client gets 502 rather than a cut answer.
  const std::vector<Case> cases = {
      {"head", 502, ""},      {"hugehead", 502, ""}, {"switch", 502, ""},
      {"silence", 504, ""},   {"chunk", 502, ""},    {"short", 0, ""},
      {"interim", 200, "ok"}, {"reset", 502, ""},    {"gzipchunked", 502, ""},
  };
  // A fresh client per case, since several cases end the connection.
  for (const Case& c : cases) {
    RawClient client(pair_.HostPort());
    ASSERT_TRUE(client.Send(Get("/bad/" + c.name))) << c.name;
    auto r = client.ReadResponse();
    if (c.status == 0) {
      // A status of 0 means the answer was cut off, so ReadResponse gives nothing and the
      // connection must close.
      EXPECT_FALSE(r) << c.name;  // head and part of the body, then the end
      bool closed = false;
      client.ReadToClose(&closed);
      EXPECT_TRUE(closed) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
  }
  // After every broken answer the host must still serve a normal request.
  const RunResult curl = RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url("/fixed/" + kSmallPage)});
  EXPECT_EQ(curl.out, Page(kSmallPage));
}

TEST_F(PlainHost, SurvivesGarbageAndTrickledRequests) {
  Start();
  uint32_t seed = 12345;
  // A fixed-seed linear congruential generator makes the junk the same on every run. Each char is
  // the low 8 bits of seed >> 16.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  for (int i = 0; i < 20; ++i) {
    RawClient client(pair_.HostPort(), 5s);
    // The junk grows from 50 bytes to 50 + 19 * 300 = 5750 bytes.
    std::string junk(static_cast<size_t>(50 + i * 300), '\0');
    for (char& c : junk) c = next();
    // Even rounds start with a valid request line and Host header, so the junk lands inside the
    // header block.
    if (i % 2 == 0) junk = "GET /echo HTTP/1.1\r\nHost: x\r\n" + junk;
    client.Send(junk);
    client.ShutdownSend();  // an unfinished head then meets the end of input
    bool closed = false;
    client.ReadToClose(&closed);  // whatever the answer, the connection ends
    EXPECT_TRUE(closed) << i;
  }
  // A request that arrives a byte at a time.
  RawClient trickle(pair_.HostPort());
  const std::string request = Get("/fixed/" + kSmallPage);
  // One byte per send, so the host must assemble the head across many reads.
  for (char c : request) ASSERT_TRUE(trickle.Send(std::string(1, c)));
  auto r = trickle.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Page(kSmallPage));
}

TEST_F(PlainHost, ClosesIdleConnections) {
  Start({"--idle-timeout", "1"});
  // The 20-second client timeout is far above the host's 1-second idle timeout, so the close comes
  // from the host.
  RawClient idle(pair_.HostPort(), 20s);
  ASSERT_TRUE(idle.Connected());
  bool closed = false;
  EXPECT_EQ(idle.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);

  RawClient afterOne(pair_.HostPort(), 20s);
  ASSERT_TRUE(afterOne.Send(Get("/echo")));
  ASSERT_TRUE(afterOne.ReadResponse());
  // A connection that has served a request is also closed once it stays idle.
  afterOne.ReadToClose(&closed);
  EXPECT_TRUE(closed);
}

TEST_F(PlainHost, StopsOnSigtermWithConnectionsOpen) {
  Start();
  RawClient open1(pair_.HostPort());
  ASSERT_TRUE(open1.Send(Get("/echo")));
  ASSERT_TRUE(open1.ReadResponse());
  RawClient open2(pair_.HostPort());
  // Shutdown must still give status 0 with one connection idle and one halfway through a request
  // head.
  ASSERT_TRUE(open2.Send("GET /echo HTTP/1.1\r\n"));  // half a head
  EXPECT_EQ(pair_.StopHost(), 0);
  bool closed = false;
  open1.ReadToClose(&closed);
  EXPECT_TRUE(closed);
}

TEST_F(PlainHost, IdleClientsHoldNoUpstreamConnection) {
  Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> peers;
  for (int i = 0; i < 20; ++i) {
    // All 20 clients stay open in the vector while later ones send requests.
    clients.push_back(std::make_unique<RawClient>(pair_.HostPort()));
    ASSERT_TRUE(clients.back()->Send(Get("/echo")));
    auto r = clients.back()->ReadResponse();
    ASSERT_TRUE(r);
    peers.insert(r->Header("X-Origin-Peer"));
  }
  // The clients stay open; one pooled upstream connection served them all.
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(PlainHost, RequestMetWithASilentCloseGoesAgainOnAFreshConnection) {
  // The origin reads the request that follows /echo?dropnext=1 on the same
  // connection and closes without a word, as one whose keep-alive time ran
  // out at that moment would.
  Start({"--upstream-keepalive", "1"});
  RawClient client(pair_.HostPort());
  // A 3010-byte form body, so the retried POST must resend its body as well as its head.
  const std::string body = "form=data&" + std::string(3000, 'f');
  const std::vector<std::string> requests = {
      Get("/echo?second"),
      "POST /echo?third HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body,
  };
  for (const std::string& request : requests) {
    // Each round first sets up an upstream connection that the origin will close when the next
    // request arrives.
    ASSERT_TRUE(client.Send(Get("/echo?dropnext=1")));
    auto first = client.ReadResponse();
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.Send(request));
    auto again = client.ReadResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << request.substr(0, 20);
    // The retried request must be answered from a different upstream connection.
    EXPECT_NE(again->Header("X-Origin-Peer"), first->Header("X-Origin-Peer"));
    // The echo starts with the request line, so its first 10 characters must match the request's.
    EXPECT_EQ(again->body.substr(0, 10), request.substr(0, 10));
    if (request.rfind("POST", 0) == 0) {
      EXPECT_EQ(again->body.substr(again->body.size() - body.size()), body);
    }
  }
}

TEST_F(PlainHost, ARequestHeadMustComeWholeInTimeHoweverItTrickles) {
  Start({"--head-timeout", "1"});
  RawClient trickle(pair_.HostPort(), 20s);
  const std::string request = Get("/echo", "X-Padding: " + std::string(30, 'p') + "\r\n");
  bool closed = false;
  // A byte every 100 ms would take seconds for the head; each byte used to
  // buy another idle period.
  for (char c : request) {
    // A zero-timeout poll sees whether the host has already answered or closed. Either way, or a
    // failed send, ends the loop as closed.
    pollfd p{trickle.Fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 || !trickle.Send(std::string(1, c))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
  // The host sends nothing back before closing.
  EXPECT_EQ(trickle.ReadToClose(), "");
}

TEST_F(PlainHost, SlowClientsAtTheConnectionCapDoNotShutOutOthers) {
  // 60 half-sent heads against a cap of 20 connections. Complete requests must still be served
  // within curl's 10-second limit.
  Start({"--max-connections", "20"});
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<RawClient>(pair_.HostPort(), 5s));
    slow.back()->Send("GET /echo HTTP/1.1\r\nHost: slow\r\n");  // and never the rest
  }
  for (int i = 0; i < 3; ++i) {
    const RunResult curl =
        RunProgram({CURL_EXECUTABLE, "-sS", "-m", "10", pair_.Url("/fixed/" + kSmallPage)});
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    EXPECT_EQ(curl.out, Page(kSmallPage));
  }
}

TEST_F(PlainHost, SighupReopensTheErrorLogAndServingGoesOn) {
  const std::string log = TempPath("error.log");
  Start({"--error-log", log});
  // The log is renamed before SIGHUP. The loop then waits up to 200 * 50 ms = 10 s for the reopen
  // message to appear in a new file at the old path.
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  pair_.Host().Signal(SIGHUP);
  bool reopened = false;
  for (int i = 0; i < 200 && !reopened; ++i) {
    std::this_thread::sleep_for(50ms);
    reopened = ReadFile(log).find("SIGHUP: error log reopened") != std::string::npos;
  }
  // On failure the renamed file is shown, since the host may still be writing to it.
  EXPECT_TRUE(reopened) << ReadFile(log + ".1");
  const RunResult curl = RunProgram({CURL_EXECUTABLE, "-sS", pair_.Url("/fixed/" + kSmallPage)});
  EXPECT_EQ(curl.out, Page(kSmallPage));
  EXPECT_EQ(pair_.StopHost(), 0);
  std::remove(log.c_str());
  std::remove((log + ".1").c_str());
}

TEST(HostCommandLine, BadOptionsAndMissingFilterAreReported) {
  // Option errors exit with 2 and print the offending option and usage to stderr.
  const RunResult bad = RunProgram({HOST_BINARY, "--threads", "zero"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--threads"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("usage:"), std::string::npos) << bad.err;

  const RunResult unknown = RunProgram({HOST_BINARY, "--frobnicate"});
  EXPECT_EQ(unknown.exitCode, 2);

  const RunResult missing =
      RunProgram({HOST_BINARY, "--listen", "127.0.0.1:0", "--filter", "/nonexistent/Deckferry.so"});
  // A filter path that does not exist exits with 1 and names the path.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("/nonexistent/Deckferry.so not found"), std::string::npos) << missing.err;

  const RunResult notAModule =
      RunProgram({HOST_BINARY, "--listen", "127.0.0.1:0", "--filter", ORIGIN_SCRIPT});
  EXPECT_EQ(notAModule.exitCode, 1);
  EXPECT_NE(notAModule.err.find("cannot load"), std::string::npos) << notAModule.err;

  // Help is no error: exit 0, with the usage on stdout.
  const RunResult help = RunProgram({HOST_BINARY, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--idle-timeout"), std::string::npos);
}

}  // namespace
}  // namespace hosttest
