// End-to-end tests of deckferry-host with the Deckferry module: WAP clients
// get decks, every other client gets the origin's bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"

namespace hosttest {
namespace {

// Sample pages read whole from CORPUS_DIR; a browser's answer for either must equal the file byte
// for byte.
const std::string kSmallPage = "gnuplot-doc__gnuplot_htmldocs_node204.html";
const std::string kLargePage = "bind9-doc__bind9-doc_arm_general.html";
// This Accept line and the Nokia agent together make a request count as a phone's in these tests;
// the Accept string is sent as a complete header line.
const std::string kWapAccept = "Accept: text/vnd.wap.wml";
const std::string kNokia = "Nokia7110/1.0 (04.94)";

std::string Page(const std::string& name) {
  return ReadFile(std::string(CORPUS_DIR) + "/" + name);
}

// curl's exit status and the answer parsed from its files; the status is always overwritten by the
// run, so -1 never reaches a test.
struct Fetched {
  int exitCode = -1;
  HttpResponse response;
};

// Fetches with curl; the head curl saw last (after any 100 Continue) and the
// body as received.
Fetched CurlFetch(const std::string& url, const std::vector<std::string>& extra) {
  // curl writes the head (-D) and the body (-o) to these files, which are read back and then
  // removed.
  const std::string headPath = TempPath("head");
  const std::string bodyPath = TempPath("body");
  std::vector<std::string> argv = {CURL_EXECUTABLE, "-sS", "-D", headPath, "-o", bodyPath};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Fetched f;
  f.exitCode = RunProgram(argv).exitCode;
  std::istringstream head(ReadFile(headPath));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each status line starts the response over, so the headers of a 100 Continue head are dropped
    // and only the last head is kept. The status is read from offset 9: "HTTP/1.1 200 OK" gives
    // atoi("200 OK") = 200.
    if (line.rfind("HTTP/", 0) == 0) {
      f.response = HttpResponse();
      f.response.statusLine = line;
      f.response.status = std::atoi(line.c_str() + 9);
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      f.response.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
  }
  f.response.body = ReadFile(bodyPath);
  std::remove(headPath.c_str());
  std::remove(bodyPath.c_str());
  return f;
}

// What every converted answer must show.
void ExpectDeck(const HttpResponse& r, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  EXPECT_EQ(r.Header("Content-Type"), "text/vnd.wap.wml") << what;
  EXPECT_TRUE(r.HasHeader("Content-Length")) << what;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << what;
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding")) << what;
  EXPECT_EQ(r.body.substr(0, 5), "<?xml") << what;
}

// Each test gets a fresh host and upstream, started with the module as filter and two threads; the
// test is skipped when the sample pages are absent.
class DeckferryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SAMPLE_PAGES();
    ASSERT_TRUE(pair_.Start({"--filter", DECKFERRY_MODULE, "--threads", "2"})) << pair_.Error();
  }
  ProxyPair pair_;
};

// Both pages are fetched under the /fixed/, /chunked/ and /close/ prefixes; the chunked ones take
// a chunk size and an optional pause in the query.
const std::vector<std::string> kPaths = {
    "/fixed/" + kSmallPage,
    "/fixed/" + kLargePage,
    "/chunked/" + kSmallPage + "?size=300&pause=5",
    "/chunked/" + kLargePage + "?size=4096",
    "/close/" + kSmallPage,
};

TEST_F(DeckferryHost, WapClientGetsADeck) {
  for (const std::string& path : kPaths) {
    const Fetched f = CurlFetch(pair_.Url(path), {"-H", kWapAccept, "-A", kNokia});
    ASSERT_EQ(f.exitCode, 0) << path;
    ExpectDeck(f.response, path);
  }
}

TEST_F(DeckferryHost, BrowserGetsTheHtmlByteForByte) {
  for (const std::string& path : kPaths) {
    const Fetched f = CurlFetch(pair_.Url(path), {"-H", "Accept: text/html,*/*;q=0.8", "-A", "Mozilla/5.0"});
    ASSERT_EQ(f.exitCode, 0) << path;
    EXPECT_EQ(f.response.status, 200) << path;
    EXPECT_EQ(f.response.Header("Content-Type"), "text/html") << path;
    // The expected file is chosen by whether the path names the large page.
    const std::string page = path.find(kLargePage) != std::string::npos ? kLargePage : kSmallPage;
    EXPECT_EQ(f.response.body, Page(page)) << path;
  }
}

// All steps share one connection, mixing phone and browser, GET and HEAD. Each answer has to be
// read whole and match its own request, or the next step would read the rest of the previous one.
// Steps after a /close/ answer are still sent on this connection.
TEST_F(DeckferryHost, KeepAliveSequenceGivesEachRequestItsOwnAnswer) {
  RawClient client(pair_.HostPort());
  struct Step {
    std::string path;
    bool wap;
    bool head;
  };
  const std::vector<Step> steps = {
      {"/fixed/" + kSmallPage, true, false},   {"/fixed/" + kSmallPage, false, false},
      {"/chunked/" + kLargePage, true, false}, {"/chunked/" + kLargePage, false, false},
      {"/fixed/" + kLargePage, true, true},    {"/fixed/" + kLargePage, false, true},
      {"/close/" + kSmallPage, true, false},   {"/echo", false, false},
      {"/fixed/" + kSmallPage, true, false},   {"/close/" + kSmallPage, false, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string what = std::to_string(i) + " " + s.path + (s.wap ? " wap" : " browser");
    std::string request = (s.head ? "HEAD " : "GET ") + s.path + " HTTP/1.1\r\nHost: test\r\n" +
                          "User-Agent: " + (s.wap ? kNokia : "Mozilla/5.0") + "\r\n" +
                          (s.wap ? kWapAccept : "Accept: text/html") + "\r\n\r\n";
    ASSERT_TRUE(client.Send(request)) << what;
    // Told that the request was HEAD, the reader does not wait for a body.
    auto r = client.ReadResponse(s.head);
    ASSERT_TRUE(r) << what;
    if (s.head) {
      EXPECT_EQ(r->status, 200) << what;
      EXPECT_EQ(r->Header("Content-Type"), s.wap ? "text/vnd.wap.wml" : "text/html") << what;
      continue;
    }
    if (s.wap) {
      ExpectDeck(*r, what);
    } else if (s.path == "/echo") {
      // The echo body starts with the request line as the upstream received it, so bytes left over
      // from an earlier answer would show up here.
      EXPECT_EQ(r->body.substr(0, 20), "GET /echo HTTP/1.1\nH") << what;
    } else {
      const std::string page = s.path.find(kLargePage) != std::string::npos ? kLargePage : kSmallPage;
      EXPECT_EQ(r->body, Page(page)) << what;
    }
  }
}

// With --next, one curl process makes all four transfers. num_connects is 1 for the first and must
// be 0 for the rest, which shows the connection was reused across phone and browser requests. The
// -w format prints one line per transfer.
TEST_F(DeckferryHost, CurlReusesOneConnectionAcrossWapAndBrowserRequests) {
  const std::string format = "%{num_connects} %{http_code} %{content_type} %{size_download}\\n";
  std::vector<std::string> argv = {CURL_EXECUTABLE, "-sS"};
  const std::vector<std::pair<std::string, bool>> requests = {{"/fixed/" + kSmallPage, true},
                                                              {"/chunked/" + kSmallPage, false},
                                                              {"/chunked/" + kSmallPage, true},
                                                              {"/fixed/" + kSmallPage, false}};
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) argv.push_back("--next");
    argv.insert(argv.end(),
                {"-o", "/dev/null", "-w", format, "-H", requests[i].second ? kWapAccept : "Accept: text/html",
                 pair_.Url(requests[i].first)});
  }
  const RunResult run = RunProgram(argv);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  const std::string htmlSize = std::to_string(Page(kSmallPage).size());
  for (size_t i = 0; i < requests.size(); ++i) {
    int connects = -1;
    int code = 0;
    std::string type;
    std::string size;
    // Only browser sizes are compared, with the page's size; a deck's size depends on conversion.
    lines >> connects >> code >> type >> size;
    EXPECT_EQ(connects, i == 0 ? 1 : 0) << i;
    EXPECT_EQ(code, 200) << i;
    if (requests[i].second) {
      EXPECT_EQ(type, "text/vnd.wap.wml") << i;
    } else {
      EXPECT_EQ(type, "text/html") << i;
      EXPECT_EQ(size, htmlSize) << i;
    }
  }
}

// /echo answers text/plain, which is passed through unconverted, so its body shows the Accept
// header sent upstream: the phone's type with text/html added.
TEST_F(DeckferryHost, WapRequestGoesUpstreamWithHtmlInItsAccept) {
  const Fetched f = CurlFetch(pair_.Url("/echo"), {"-H", kWapAccept, "-A", kNokia});
  ASSERT_EQ(f.exitCode, 0);
  EXPECT_EQ(f.response.Header("Content-Type"), "text/plain");  // not a page: passed as it is
  EXPECT_NE(f.response.body.find("Accept: text/vnd.wap.wml, text/html\n"), std::string::npos)
      << f.response.body;
}

TEST_F(DeckferryHost, OtherContentPassesToWapClientsUnchanged) {
  // Non-page content must reach a phone unchanged. The final byte must equal 49999 % 251 = 50, so
  // a cut or altered body fails.
  const Fetched f = CurlFetch(pair_.Url("/binary/50000"), {"-H", kWapAccept, "-A", kNokia});
  ASSERT_EQ(f.exitCode, 0);
  EXPECT_EQ(f.response.Header("Content-Type"), "application/octet-stream");
  ASSERT_EQ(f.response.body.size(), 50000u);
  EXPECT_EQ(static_cast<unsigned char>(f.response.body[49999]), 49999 % 251);
}

TEST_F(DeckferryHost, UpstreamThatBreaksBeforeTheAnswerBeganGivesAPhoneADeck) {
  // Nothing of these answers reached the phone when the upstream broke: the
  // module held back what came, so the host can still answer 502, and the
  // module makes a deck of that.
  const std::string wapHead = "User-Agent: " + kNokia + "\r\n" + kWapAccept + "\r\n";
  // For every broken-upstream case the phone still gets a 502 deck whose length matches its
  // Content-Length.
  for (const char* name : {"reset", "head", "chunk", "short", "headsilence"}) {
    RawClient client(pair_.HostPort());
    ASSERT_TRUE(client.Send("GET /bad/" + std::string(name) + " HTTP/1.1\r\nHost: t\r\n" + wapHead + "\r\n"));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 502) << name;
    EXPECT_EQ(r->Header("Content-Type"), "text/vnd.wap.wml") << name;
    EXPECT_EQ(r->body.size(), r->contentLength) << name;
    EXPECT_EQ(r->body.substr(0, 5), "<?xml") << name;
  }
  // A normal fetch afterwards shows that the broken answers left the host able to serve.
  const Fetched f = CurlFetch(pair_.Url("/fixed/" + kSmallPage), {"-H", kWapAccept, "-A", kNokia});
  ASSERT_EQ(f.exitCode, 0);
  ExpectDeck(f.response, "after the broken answers");
}

TEST_F(DeckferryHost, AcceptIsReadAsHttpSaysWhateverItsLength) {
  struct Case {
    std::string accept;
    bool deck;
  };
  const std::vector<Case> cases = {
      {"text/vnd.wap.wml", true},
      {"TEXT/VND.WAP.WML", true},
      {"text/html;q=0.9, text/vnd.wap.wml;q=0.5, */*;q=0.1", true},
      {"image/gif, " + std::string(5000, 'x') + ", text/vnd.wap.wml", true},
      {"text/vnd.wap.wml;q=0, text/html", false},
      {"text/vnd.wap.wmlscript", false},
      {"*/*", false},
  };
  for (const Case& c : cases) {
    // Each case uses a new connection without a User-Agent, so only Accept decides. Failure labels
    // are cut to 60 characters.
    RawClient client(pair_.HostPort());
    ASSERT_TRUE(
        client.Send("GET /fixed/" + kSmallPage + " HTTP/1.1\r\nHost: t\r\nAccept: " + c.accept + "\r\n\r\n"));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << c.accept.substr(0, 60);
    EXPECT_EQ(r->Header("Content-Type"), c.deck ? "text/vnd.wap.wml" : "text/html") << c.accept.substr(0, 60);
  }
}

TEST_F(DeckferryHost, AnEndTagInACommentOfTheFirstChunkEndsNothing) {
  // The first chunk holds an end-of-document tag in a comment; the rest of
  // the page comes in later chunks, each a moment after the last. (The tag
  // is </wml>: the engine itself ends an HTML page at a </html> even in a
  // comment, so only with </wml> does the deck show that the filter handed
  // over the whole page.)
  const std::string dir = TempPath("pages");
  std::filesystem::create_directories(dir);
  std::string page = "<html><head><title>T</title></head><body><!-- </wml> --><p>first</p>";
  for (int i = 0; i < 20; ++i) page += "<p>paragraph " + std::to_string(i) + "</p>";
  page += "<p>LASTCHUNK</p></body></html>";
  WriteFile(dir + "/commented.html", page);
  ProxyPair pair;
  // A separate pair serves the page just written to dir.
  ASSERT_TRUE(pair.Start({"--filter", DECKFERRY_MODULE}, {}, dir)) << pair.Error();
  // The comment ends at byte 56, inside the first 80-byte chunk. LASTCHUNK in the deck shows that
  // the whole page was converted.
  const Fetched f =
      CurlFetch(pair.Url("/chunked/commented.html?size=80&pause=20"), {"-H", kWapAccept, "-A", kNokia});
  ASSERT_EQ(f.exitCode, 0);
  ExpectDeck(f.response, "commented");
  EXPECT_NE(f.response.body.find("LASTCHUNK"), std::string::npos) << f.response.body;
  std::filesystem::remove_all(dir);
}

TEST_F(DeckferryHost, AnswersPassedUnconvertedToPhonesAreLogged) {
  const Fetched f = CurlFetch(pair_.Url("/binary/300"), {"-H", kWapAccept, "-A", kNokia});
  ASSERT_EQ(f.exitCode, 0);
  EXPECT_EQ(f.response.Header("Content-Type"), "application/octet-stream");
  // The host is stopped first, so stderr holds both the per-request line and the summary line
  // checked below.
  EXPECT_EQ(pair_.StopHost(), 0);
  const std::string log = pair_.Host().Stderr();
  EXPECT_NE(
      log.find("deckferry: GET /binary/300: passed unconverted: not HTML or WML (application/octet-stream)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("passed unconverted: 1 type"), std::string::npos) << log;
}

TEST_F(DeckferryHost, SigtermLetsTheResponsesInFlightFinish) {
  // Answers that take about a second: their chunks come one by one.
  const std::string slow = "/chunked/" + kLargePage + "?size=4096&pause=60";
  RawClient browser(pair_.HostPort(), 30s);
  RawClient phone(pair_.HostPort(), 30s);
  RawClient idle(pair_.HostPort(), 30s);
  // The idle connection finishes one request first, so it is an open keep-alive connection with
  // nothing in flight when the stop comes.
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  ASSERT_TRUE(browser.Send("GET " + slow + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(phone.Send("GET " + slow + " HTTP/1.1\r\nHost: t\r\n" + kWapAccept + "\r\n\r\n"));
  // Once the browser's answer has begun, the host is told to stop.
  pollfd p{browser.Fd(), POLLIN, 0};
  // Waits up to 10 s for the browser's answer to begin, so the signal arrives while both slow
  // answers are in progress.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  pair_.Host().Signal(SIGTERM);

  auto r = browser.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Page(kLargePage));
  EXPECT_EQ(r->Header("Connection"), "");  // its head went out before the stop
  auto deck = phone.ReadResponse();
  ASSERT_TRUE(deck);
  ExpectDeck(*deck, "phone during the stop");
  bool closed = false;
  // The idle connection is closed with no bytes sent, and the host must exit with status 0 within
  // 20 s.
  EXPECT_EQ(idle.ReadToClose(&closed), "");
  EXPECT_TRUE(closed);
  auto status = pair_.Host().Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(DeckferryHost, SighupReloadsTheModulesConfigurationAndServingGoesOn) {
  pair_.Host().Signal(SIGHUP);
  bool reloaded = false;
  // Checks stderr every 50 ms, for at most 200 tries (about 10 s), for the reload message.
  for (int i = 0; i < 200 && !reloaded; ++i) {
    std::this_thread::sleep_for(50ms);
    reloaded = pair_.Host().Stderr().find("SIGHUP: filter configuration reloaded") != std::string::npos;
  }
  EXPECT_TRUE(reloaded) << pair_.Host().Stderr();
  EXPECT_TRUE(pair_.Host().Running());
  const Fetched f = CurlFetch(pair_.Url("/fixed/" + kSmallPage), {"-H", kWapAccept, "-A", kNokia});
  ExpectDeck(f.response, "after SIGHUP");
  EXPECT_EQ(pair_.StopHost(), 0);
}

TEST(DeckferryHostWithoutUpstream, WapClientGetsBadGateway) {
  ProxyPair pair;
  // Only the host is started, with UnusedPort() as its first argument. A phone gets a 502 deck
  // with an exact length and a browser gets a 502 HTML answer; the browser's curl exit code is not
  // checked.
  ASSERT_TRUE(pair.StartHostOnly(UnusedPort(), {"--filter", DECKFERRY_MODULE})) << pair.Error();
  const Fetched wap = CurlFetch(pair.Url("/page.html"), {"-H", kWapAccept, "-A", kNokia});
  ASSERT_EQ(wap.exitCode, 0);
  EXPECT_EQ(wap.response.status, 502);
  EXPECT_EQ(wap.response.Header("Content-Type"), "text/vnd.wap.wml");
  EXPECT_EQ(wap.response.Header("Content-Length"), std::to_string(wap.response.body.size()));
  const Fetched browser = CurlFetch(pair.Url("/page.html"), {});
  EXPECT_EQ(browser.response.status, 502);
  EXPECT_EQ(browser.response.Header("Content-Type"), "text/html");
}

TEST(DeckferryHostStart, FindsTheModuleBesideItself) {
  // Without --filter the host loads Deckferry.so from its own folder, where
  // the build puts both.
  ProxyPair pair;
  ASSERT_TRUE(pair.StartHostOnly(UnusedPort(), {})) << pair.Error();
  // The banner must show the path of the module it loaded, ending in /Deckferry.so, with the name
  // and version the module reports.
  EXPECT_NE(pair.Banner().find("/Deckferry.so (Deckferry, v1.0.3)"), std::string::npos) << pair.Banner();
  EXPECT_EQ(pair.StopHost(), 0);
}

}  // namespace
}  // namespace hosttest
