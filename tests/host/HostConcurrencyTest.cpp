// Many clients at once through deckferry-host: every answer is whole and
// right, the notifications of a connection never overlap, and the host stops
// cleanly. Built with ThreadSanitizer in CI, where a data race in the host
// makes it end with a failing status.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"

namespace hosttest {
namespace {

// The page every Hammer request fetches. The checks compare whole bodies against the corpus file
// with this name.
const std::string kPage = "gnuplot-doc__gnuplot_htmldocs_node204.html";
// With 6 clients, 4 connections each and 6 requests per connection, a run makes at most 144
// requests over 24 connections. The probe test expects exactly 24 end-of-session lines.
constexpr int kClients = 6;
constexpr int kConnectionsPerClient = 4;
constexpr int kRequestsPerConnection = 6;

std::string Page() {
  return ReadFile(std::string(CORPUS_DIR) + "/" + kPage);
}

// Runs kClients threads, each with its own connections, each sending a mix of
// requests; `check` judges every answer. Gives the number of failures.
template <class Check>
int Hammer(int port, bool wapToo, Check check) {
  // Atomic because every client thread may increment it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by copy because the loop variable changes before the thread runs. The rest,
    // including check and failures, is captured by reference and outlives the threads because of
    // the join below.
    threads.emplace_back([&, t] {
      for (int c = 0; c < kConnectionsPerClient; ++c) {
        RawClient client(port, std::chrono::seconds(30));
        for (int r = 0; r < kRequestsPerConnection; ++r) {
          // Example: t=1, c=2, r=3 gives 6 % 4 = 2, so /echo. Stepping r cycles each connection
          // through all four kinds. Kinds 0 and 3 fetch the same fixed page, kind 3 as HEAD.
          const int kind = (t + c + r) % 4;
          // Phone requests come only when wapToo is set and t+r is even, so one connection
          // alternates phone and browser requests.
          const bool wap = wapToo && (t + r) % 2 == 0;
          const bool head = kind == 3;
          const std::string path = kind == 0   ? "/fixed/" + kPage
                                   : kind == 1 ? "/chunked/" + kPage + "?size=500"
                                   : kind == 2 ? "/echo"
                                               : "/fixed/" + kPage;
          const std::string request =
              std::string(head ? "HEAD " : "GET ") + path +
              " HTTP/1.1\r\nHost: t\r\nUser-Agent: " + (wap ? "Nokia7110/1.0" : "Mozilla/5.0") +
              "\r\nAccept: " + (wap ? "text/vnd.wap.wml" : "text/html") + "\r\n\r\n";
          std::optional<HttpResponse> answer;
          // head is passed on so the reader expects an answer to a HEAD request, which carries no
          // body.
          if (client.Send(request)) answer = client.ReadResponse(head);
          // A failed send, a missing answer or a rejected check counts once and abandons the rest
          // of that connection, since the stream may be out of step. The thread then goes on with
          // its next connection.
          if (!answer || !check(*answer, path, wap, head)) {
            ++failures;
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failures;
}

TEST(HostConcurrency, ProbeSeesNoOverlapAndOneEndPerConnection) {
  SKIP_WITHOUT_SAMPLE_PAGES();
  const std::string log = TempPath("probe.log");
  ProxyPair pair;
  // Four I/O threads serve six clients, so connections share threads. PROBE_LOG names the file the
  // probe writes its notification lines to.
  ASSERT_TRUE(pair.Start({"--filter", PROBE_MODULE, "--threads", "4"},
                         {{"PROBE_LOG", log}, {"PROBE_DELAY_US", "200"}}))
      << pair.Error();
  const std::string page = Page();
  const int failures =
      Hammer(pair.HostPort(), false, [&](const HttpResponse& r, const std::string& path, bool, bool head) {
        if (r.status != 200) return false;
        // A HEAD answer must announce the full page length but carry no body.
        if (head) return r.contentLength == page.size() && r.body.empty();
        // The echo body starts with the request line the origin received, written with a bare LF.
        if (path == "/echo") return r.body.rfind("GET /echo HTTP/1.1\n", 0) == 0;
        return r.body == page;
      });
  EXPECT_EQ(failures, 0);
  // The host is stopped before the log is read, so every connection's end line has been written.
  EXPECT_EQ(pair.StopHost(), 0) << pair.Host().Stderr();

  std::istringstream in(ReadFile(log));
  std::string line;
  int ends = 0;
  int overlaps = 0;
  while (std::getline(in, line)) {
    // "E " lines mark ends of session. OVERLAP and MEMBAD lines are what the probe logs for
    // overlapping notifications or bad memory, and any of them fails the test.
    if (line.rfind("E ", 0) == 0) ++ends;
    if (line.rfind("OVERLAP", 0) == 0 || line.rfind("MEMBAD", 0) == 0) ++overlaps;
  }
  // One end per RawClient connection: 6 * 4 = 24.
  EXPECT_EQ(ends, kClients * kConnectionsPerClient);
  EXPECT_EQ(overlaps, 0);
  std::remove(log.c_str());
}

#ifdef DECKFERRY_MODULE
TEST(HostConcurrency, DeckferryConvertsForWapClientsAmongBrowsers) {
  SKIP_WITHOUT_SAMPLE_PAGES();
  ProxyPair pair;
  ASSERT_TRUE(pair.Start({"--filter", DECKFERRY_MODULE, "--threads", "4"})) << pair.Error();
  const std::string page = Page();
  const int failures =
      Hammer(pair.HostPort(), true, [&](const HttpResponse& r, const std::string& path, bool wap, bool head) {
        if (r.status != 200) return false;
        if (path == "/echo") return r.body.rfind("GET /echo HTTP/1.1\n", 0) == 0;
        if (wap) {
          if (r.Header("Content-Type") != "text/vnd.wap.wml") return false;
          // A phone's HEAD answer is judged only by its type. A full deck must start with an XML
          // declaration, and its Content-Length must match the bytes received.
          return head || (r.body.rfind("<?xml", 0) == 0 && r.contentLength == r.body.size());
        }
        // Browsers still get the page unconverted, so a HEAD answer announces the original length.
        if (head) return r.contentLength == page.size();
        return r.body == page;
      });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pair.StopHost(), 0) << pair.Host().Stderr();
}

TEST(HostConcurrency, ConversionWorkersAndTheBudgetServeManyConnectionsAtOnce) {
  // Pages above 64 KiB are converted on the two conversion workers while the
  // I/O threads serve browsers; a budget of 3 MB holds only a few captures
  // and conversions at once, so some phones get the busy deck.
  SKIP_WITHOUT_SAMPLE_PAGES();
  const std::string big = "sqlite3-doc__sqlite3_compile.html";  // 127 KB
  const std::string page = ReadFile(std::string(CORPUS_DIR) + "/" + big);
  ProxyPair pair;
  ASSERT_TRUE(pair.Start(
      {"--filter", DECKFERRY_MODULE, "--threads", "2", "--workers", "2", "--capture-budget", "3000000"}))
      << pair.Error();
  // Only decks is required to be positive. How many phones get the busy 503 depends on timing, so
  // busy is counted but not asserted.
  std::atomic<int> decks{0};
  std::atomic<int> busy{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      RawClient client(pair.HostPort(), std::chrono::seconds(60));
      for (int r = 0; r < 6; ++r) {
        const bool wap = (t + r) % 2 == 0;
        // r = 0 and r = 3 fetch the page chunked in 20000-byte pieces. The other requests get it
        // with a fixed length.
        const std::string path = r % 3 == 0 ? "/chunked/" + big + "?size=20000" : "/fixed/" + big;
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: t\r\nAccept: " + (wap ? "text/vnd.wap.wml" : "text/html") +
            "\r\n\r\n";
        std::optional<HttpResponse> r1;
        if (client.Send(request)) r1 = client.ReadResponse();
        if (!r1) {
          ++failures;
          return;
        }
        // A browser must get the unchanged page even while the budget turns phones away.
        if (!wap) {
          if (r1->status != 200 || r1->body != page) ++failures;
        } else if (r1->Header("Content-Type") != "text/vnd.wap.wml" || r1->body.rfind("<?xml", 0) != 0) {
          ++failures;
        } else if (r1->status == 200) {
          ++decks;
        } else if (r1->status == 503) {
          ++busy;
          return;  // the busy deck closes the connection
        } else {
          // Any other status for a phone counts as a failure.
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(decks.load(), 0);
  EXPECT_EQ(pair.StopHost(), 0) << pair.Host().Stderr();
}
#endif

}  // namespace
}  // namespace hosttest
