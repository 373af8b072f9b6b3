// Many connections through the filter at once, on their own threads, while
// the device configuration is rewritten underneath: every WAP response must
// come out as one whole deck made under one of the configurations, and
// every other response unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bufferhandler.h"
#include "FakeServer.h"
#include "FilterApi.h"
#include "ResponseCapture.h"
#include "cardloom/cardloom.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 6;
constexpr int kRequestsPerThread = 12;
constexpr int kMaxRewrites = 400;
// The workers go on past their share of requests until the configuration
// has been rewritten this often, so the rewrites really overlap the
// conversions however fast the machine runs the workers.
constexpr int kMinRewrites = 8;
constexpr int kMaxRequestsPerThread = 5000;
constexpr char kUserAgent[] = "PhoneA/1.0";

const std::string kConfigs[2] = {
    "DEVICE=PHONEA\nUSERAGENT=PhoneA*\n"
    "XMLVERSION=\"<?xml version=\\\"1.0\\\" encoding=\\\"ISO-8859-1\\\"?>\"\n",
    "DEVICE_GROUP=PLAIN\nTABLES=false\n"
    "DEVICE=PHONEA\nUSERAGENT=PhoneA*\nGROUP=PLAIN\n",
};

const std::vector<std::string> kPages = {
    "<html><head><title>One</title></head><body><p>Hello <b>world</b></p></body></html>",
    "<html><body><h2>Two</h2><table><tr><td>a</td><td>b</td></tr></table>"
    "<a href=\"/x\">link</a></body></html>",
    "<html><body><form action=\"/f\"><input name=\"q\" type=\"text\"/>"
    "<input type=\"submit\" value=\"Go\"/></form><p>three</p></body></html>",
};

void WriteFileAtomically(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, path);
}

std::string Response(const std::string& page, int mode) {
  if (mode == 0) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\n\r\n" + page;
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" +
         ChunkedForTest(page, 17);
}

TEST(FilterConcurrencyTest, ParallelConnectionsEachGetAWholeDeck) {
  const fs::path dir = fs::temp_directory_path() / ("deckferry_tsan_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path config = dir / "Deckferry..cfg";
  cardloom::SetConfigurationPath(config.string());

  // The decks each page may come out as: one per configuration.
  std::vector<std::string> expected[2];
  for (int c = 0; c < 2; ++c) {
    WriteFileAtomically(config, kConfigs[c]);
    cardloom::ReloadDevicesIfChanged();
    for (const std::string& page : kPages)
      expected[c].push_back(cardloom::Convert(page, kUserAgent, cardloom::Profile::Filter));
  }
  ASSERT_NE(expected[0][0], expected[1][0]) << "the configurations do not tell apart";

  HTTP_FILTER_VERSION version{};
  ASSERT_EQ(GetFilterVersion(&version), FILTER_TRUE);

  std::atomic<int> running{kThreads};
  std::atomic<int> rewrites{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> hold(failuresLock);
    failures.push_back(std::move(what));
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto conn = std::make_unique<FakeConnection>(&HttpFilterProc);
      for (int r = 0; r < kMaxRequestsPerThread && (r < kRequestsPerThread || rewrites.load() < kMinRewrites);
           ++r) {
        if (r % 4 == 3) {  // the connection ends; a new one follows
          conn->Close();
          conn = std::make_unique<FakeConnection>(&HttpFilterProc);
        }
        const size_t p = static_cast<size_t>(t + r) % kPages.size();
        const std::string response = Response(kPages[p], r % 2);
        const bool wap = r % 5 != 4;
        conn->client.clear();
        conn->Request(wap ? "text/vnd.wap.wml" : "text/html", kUserAgent);
        const size_t pieceSize = 5 + static_cast<size_t>(t * 7 + r * 3) % 40;
        for (size_t pos = 0; pos < response.size(); pos += pieceSize)
          conn->Send(std::string_view(response).substr(pos, pieceSize));

        const std::string& got = conn->client;
        if (!wap) {
          if (got != response) fail("non-WAP response changed: " + got);
          continue;
        }
        const size_t end = got.find("\r\n\r\n");
        const std::string body = end == std::string::npos ? "" : got.substr(end + 4);
        const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (end == std::string::npos || got.find(length) == std::string::npos ||
            got.find("Content-Type: text/vnd.wap.wml\r\n") == std::string::npos ||
            (body != expected[0][p] && body != expected[1][p]) || conn->clientWrites < 1) {
          fail("thread " + std::to_string(t) + " request " + std::to_string(r) + ": " + got);
        }
      }
      conn->Close();
      running.fetch_sub(1);
    });
  }

  while (running.load() > 0 && rewrites.load() < kMaxRewrites) {
    WriteFileAtomically(config, kConfigs[rewrites.load() % 2]);
    rewrites.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& worker : workers) worker.join();

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(BufferOwnedCount(), 0);
  EXPECT_GE(rewrites.load(), kMinRewrites);

  BufferInit();
  cardloom::SetConfigurationPath("");
  cardloom::LoadDevices();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(FilterConcurrencyTest, ExpiryRunsWhileOtherConnectionsCollect) {
  // Many connections take, fill and give up capture states at once. The
  // expiry clock leaps ahead on every reading, so each allocation runs the
  // expiry step over states whose connections are between two pieces or in
  // the middle of collecting a large one.
  HTTP_FILTER_VERSION version{};
  ASSERT_EQ(GetFilterVersion(&version), FILTER_TRUE);
  static std::atomic<int64_t> now{0};
  BufferSetClock([] { return now.fetch_add(1000); });

  constexpr int kConnections = 28;
  const std::string first = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(64 * 1024, 'p');
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kConnections; ++t) {
    workers.emplace_back([&] {
      FakeConnection conn(&HttpFilterProc);
      for (int r = 0; r < 6; ++r) {
        conn.client.clear();
        conn.Request("text/vnd.wap.wml");
        const std::string second = "\r\nContent-Type: text/plain\r\n\r\nline " + std::to_string(r);
        // Plain text is never converted. The client gets both pieces, or,
        // when the capture expired between them, nothing: the rest of a
        // response whose start is lost is dropped too.
        conn.Send(first);
        conn.Send(second);
        if (conn.client != first + second && !conn.client.empty()) bad.fetch_add(1);
      }
      conn.Close();
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(BufferOwnedCount(), 0);
  EXPECT_EQ(BufferCapturedBytes(), 0u);
  BufferSetClock(nullptr);
  BufferInit();
}

std::string DeckOf(std::string_view body, std::string_view) {
  return "DECK(" + std::to_string(body.size()) + ")";
}

TEST(FilterConcurrencyTest, BudgetHoldsWhileManyConnectionsCapture) {
  // Connections on many threads capture pages of several sizes, in pieces,
  // under a budget that holds only a few of them at once. Every WAP answer
  // is the deck or the busy deck, the budget is never overdrawn, and all of
  // it comes back.
  HTTP_FILTER_VERSION version{};
  ASSERT_EQ(GetFilterVersion(&version), FILTER_TRUE);
  SetDeckConverter(&DeckOf);
  constexpr uint64_t kBudget = 400 * 1024;
  DeckferrySetCaptureBudget(kBudget);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> highest{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const uint64_t now = BufferCapturedBytes();
      if (now > highest.load()) highest.store(now);
      std::this_thread::yield();
    }
  });

  std::atomic<int> decks{0};
  std::atomic<int> busy{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < 40; ++r) {
        FakeConnection conn(&HttpFilterProc);
        const size_t size = 1000 + static_cast<size_t>((t * 40 + r) % 7) * 9000;
        const std::string page = "<p>" + std::string(size, 'p') + "</p>";
        const std::string response = Response(page, r % 2);
        conn.Request("text/vnd.wap.wml");
        for (size_t pos = 0; pos < response.size(); pos += 4096)
          conn.Send(std::string_view(response).substr(pos, 4096));
        conn.EndRequest();
        if (conn.client.find("\r\n\r\nDECK(" + std::to_string(page.size()) + ")") != std::string::npos) {
          decks.fetch_add(1);
        } else if (conn.client.rfind("HTTP/1.1 503 ", 0) == 0) {
          busy.fetch_add(1);
        } else {
          bad.fetch_add(1);
        }
        conn.Close();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done.store(true);
  sampler.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(decks.load(), 0);
  EXPECT_GT(busy.load(), 0) << "the largest pages need more than the budget to convert";
  EXPECT_LE(highest.load(), kBudget);
  EXPECT_EQ(BufferCapturedBytes(), 0u);
  EXPECT_EQ(BufferOwnedCount(), 0);
  SetDeckConverter(nullptr);
  DeckferrySetCaptureBudget(0);
  BufferInit();
}

}  // namespace
