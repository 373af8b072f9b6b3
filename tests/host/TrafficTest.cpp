// deckferry-host with Deckferry in front of a real web server (nginx): many
// phones at once, idle phones, compression, ranges, caches, the origin's
// keep-alive time, large conversions beside small requests, slow clients and
// the host's signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"

namespace hosttest {
namespace {

const std::string kSmallPage = "gnuplot-doc__gnuplot_htmldocs_node204.html";    // 2 KB
const std::string kMidPage = "bind9-doc__bind9-doc_arm_general.html";           // 54 KB
const std::string kLargePage = "haproxy-doc__haproxy_html_configuration.html";  // 2.6 MB
const std::string kNokia = "Nokia7110/1.0 (04.94)";

std::string Page(const std::string& name) {
  return ReadFile(std::string(CORPUS_DIR) + "/" + name);
}

std::string Request(const std::string& path, bool wap, const std::string& extra = "",
                    const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: origin\r\nUser-Agent: " + (wap ? kNokia : "Mozilla/5.0") +
         "\r\nAccept: " + (wap ? "text/vnd.wap.wml" : "text/html,*/*;q=0.8") + "\r\n" + extra + "\r\n";
}

bool IsDeck(const HttpResponse& r) {
  return r.status == 200 && r.Header("Content-Type") == "text/vnd.wap.wml" && r.body.rfind("<?xml", 0) == 0 &&
         r.contentLength == r.body.size();
}

bool HasToken(const std::string& list, const std::string& token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (strcasecmp(item.c_str(), token.c_str()) == 0) return true;
    pos = comma + 1;
  }
  return false;
}

// nginx serving the sample pages, with deckferry-host and Deckferry in front.
class Traffic : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SAMPLE_PAGES();
    SKIP_WITHOUT_NGINX();
    RaiseDescriptorLimit();
  }
  // Starts nginx with the extra configuration lines, then the host.
  void Start(const std::string& httpLines = "", const std::string& serverLines = "",
             std::vector<std::string> hostArgs = {}) {
    ASSERT_TRUE(nginx_.Start(CORPUS_DIR, httpLines, serverLines)) << nginx_.Error();
    hostArgs.insert(hostArgs.begin(), {"--filter", DECKFERRY_MODULE, "--threads", "2"});
    ASSERT_TRUE(host_.StartHostOnly(nginx_.Port(), hostArgs)) << host_.Error();
  }
  std::optional<HttpResponse> Exchange(const std::string& request, bool head = false) {
    RawClient client(host_.HostPort());
    if (!client.Send(request)) return std::nullopt;
    return client.ReadResponse(head);
  }

  NginxOrigin nginx_;
  ProxyPair host_;
};

TEST_F(Traffic, EveryPhoneGetsADeckHoweverManyAreConnected) {
  Start();
  for (int phones : {26, 300}) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < phones; ++i) {
      clients.push_back(std::make_unique<RawClient>(host_.HostPort(), 60s));
      ASSERT_TRUE(clients.back()->Send(Request("/" + kMidPage, true))) << i;
    }
    int decks = 0;
    for (auto& client : clients) {
      auto r = client->ReadResponse();
      if (r && IsDeck(*r)) ++decks;
    }
    EXPECT_EQ(decks, phones);
  }
}

TEST_F(Traffic, IdlePhonesDoNotShutOutTheNextOne) {
  Start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 25; ++i) {
    idle.push_back(std::make_unique<RawClient>(host_.HostPort()));
    ASSERT_TRUE(idle.back()->Send(Request("/" + kSmallPage, true)));
    auto r = idle.back()->ReadResponse();
    ASSERT_TRUE(r && IsDeck(*r)) << i;
  }
  // All 25 stay open, idle; the next phones get decks all the same.
  for (int i = 0; i < 3; ++i) {
    auto r = Exchange(Request("/" + kSmallPage, true));
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsDeck(*r)) << r->statusLine << " " << r->Header("Content-Type");
  }
}

TEST_F(Traffic, CompressedPagesReachPhonesAsDecks) {
  // nginx compresses whatever is asked for with Accept-Encoding; /gz/ sends a
  // compressed copy whatever was asked.
  const std::string gz = nginx_.Folder() + "/gz";
  std::filesystem::create_directories(gz);
  ASSERT_EQ(
      RunProgram({"/bin/sh", "-c",
                  "gzip -c '" + std::string(CORPUS_DIR) + "/" + kMidPage + "' > '" + gz + "/page.html'"})
          .exitCode,
      0);
  Start("  gzip on;\n  gzip_types text/html;\n  gzip_min_length 0;\n",
        "    location /gz/ { alias " + gz + "/; add_header Content-Encoding gzip; }\n");

  auto plain = Exchange(Request("/" + kMidPage, true));
  ASSERT_TRUE(plain && IsDeck(*plain));

  // The origin would compress for the browser...
  auto browser = Exchange(Request("/" + kMidPage, false, "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->Header("Content-Encoding"), "gzip");
  // ...but a phone's request goes without Accept-Encoding.
  auto asked = Exchange(Request("/" + kMidPage, true, "Accept-Encoding: gzip, deflate\r\n"));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(IsDeck(*asked));
  EXPECT_EQ(asked->body, plain->body);
  EXPECT_FALSE(asked->HasHeader("Content-Encoding"));

  // A compressed answer that comes anyway is decoded first.
  auto forced = Exchange(Request("/gz/page.html", true));
  ASSERT_TRUE(forced);
  EXPECT_TRUE(IsDeck(*forced)) << forced->statusLine << " " << forced->Header("Content-Type");
  EXPECT_EQ(forced->body, plain->body);
  EXPECT_FALSE(forced->HasHeader("Content-Encoding"));
}

TEST_F(Traffic, CachesKeepTheVariantsApart) {
  Start();
  auto browser = Exchange(Request("/" + kMidPage, false));
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->body, Page(kMidPage));
  EXPECT_TRUE(HasToken(browser->Header("Vary"), "Accept")) << browser->Header("Vary");
  EXPECT_TRUE(browser->HasHeader("ETag"));  // the HTML's own validators stay with the HTML

  auto phone = Exchange(Request("/" + kMidPage, true));
  ASSERT_TRUE(phone && IsDeck(*phone));
  EXPECT_TRUE(HasToken(phone->Header("Vary"), "Accept")) << phone->Header("Vary");
  for (const char* gone : {"ETag", "Last-Modified", "Accept-Ranges"}) {
    EXPECT_FALSE(phone->HasHeader(gone)) << gone;
  }

  // A range asked for by a phone is a range of the HTML: the phone gets the
  // whole deck; a browser still gets its part.
  auto range = Exchange(Request("/" + kMidPage, true, "Range: bytes=0-499\r\nIf-Range: \"x\"\r\n"));
  ASSERT_TRUE(range);
  EXPECT_TRUE(IsDeck(*range)) << range->statusLine;
  EXPECT_FALSE(range->HasHeader("Content-Range"));
  EXPECT_EQ(range->body, phone->body);
  auto part = Exchange(Request("/" + kMidPage, false, "Range: bytes=0-499\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, Page(kMidPage).substr(0, 500));
}

TEST_F(Traffic, PostAfterTheOriginsKeepAliveTimeGetsItsAnswer) {
  // nginx closes idle connections after 2 s; the host would keep them for
  // 10 s, so it meets connections nginx has closed and must not use them.
  Start("  keepalive_timeout 2s;\n",
        "    location = /form { default_type text/html; return 200 "
        "\"<html><body><p>sent</p></body></html>\"; }\n",
        {"--upstream-idle-timeout", "10"});
  for (bool wap : {false, true}) {
    RawClient client(host_.HostPort());
    ASSERT_TRUE(client.Send(Request("/" + kSmallPage, wap)));
    ASSERT_TRUE(client.ReadResponse());
    std::this_thread::sleep_for(3s);
    const std::string body = "name=value&more=" + std::string(2000, 'x');
    ASSERT_TRUE(client.Send(Request("/form", wap,
                                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n",
                                    "POST") +
                            body));
    auto r = client.ReadResponse();
    ASSERT_TRUE(r) << (wap ? "phone" : "browser");
    EXPECT_EQ(r->status, 200) << (wap ? "phone" : "browser");
    EXPECT_EQ(r->Header("Content-Type"), wap ? "text/vnd.wap.wml" : "text/html");
  }
}

// The budget bytes the module held when the host last printed its
// statistics (on SIGHUP), or 0.
uint64_t HeldBytes(const std::string& log) {
  const size_t at = log.rfind(" budget bytes held");
  if (at == std::string::npos) return 0;
  const size_t of = log.rfind(" of ", at);
  const size_t start = log.rfind(' ', of - 1);
  return std::stoull(log.substr(start + 1, of - start - 1));
}

TEST_F(Traffic, LargeConversionsLeaveSmallRequestsAlone) {
  // Three pages of about 10 MB convert one after another on the single
  // conversion worker, beside the single I/O thread. Once one of them is
  // converting (the module then holds the page and its working memory, as
  // the statistics printed on SIGHUP show), a browser's request for a small
  // page is answered while the others still wait.
  const std::string big = nginx_.Folder() + "/big";
  std::filesystem::create_directories(big);
  std::string page;
  const std::string large = Page(kLargePage);
  while (page.size() < 10'000'000) page += large;
  WriteFile(big + "/page.html", page);
  Start("", "    location /big/ { alias " + big + "/; }\n", {"--threads", "1", "--workers", "1"});

  std::vector<std::unique_ptr<RawClient>> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(std::make_unique<RawClient>(host_.HostPort(), 120s));
    ASSERT_TRUE(phones.back()->Send(Request("/big/page.html", true)));
  }
  bool converting = false;
  for (int i = 0; i < 600 && !converting; ++i) {
    host_.Host().Signal(SIGHUP);
    std::this_thread::sleep_for(50ms);
    converting = HeldBytes(host_.Host().Stderr()) > 5 * page.size();
  }
  ASSERT_TRUE(converting) << "the host never answered SIGHUP with a conversion under way\n"
                          << host_.Host().Stderr();
  auto small = Exchange(Request("/" + kSmallPage, false));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, Page(kSmallPage));
  int answered = 0;
  for (auto& phone : phones) {
    pollfd p{phone->Fd(), POLLIN, 0};
    answered += poll(&p, 1, 0) > 0;
  }
  EXPECT_LE(answered, 1) << "the small request waited for the large conversions";
  for (auto& phone : phones) {
    auto r = phone->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsDeck(*r));
  }
}

TEST_F(Traffic, APageBeyondTheCaptureBudgetGetsABusyDeck) {
  Start("", "", {"--capture-budget", "200000"});
  // 127 KB of page needs more than 200,000 bytes to convert.
  auto busy = Exchange(Request("/sqlite3-doc__sqlite3_compile.html", true));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Content-Type"), "text/vnd.wap.wml");
  EXPECT_EQ(busy->Header("Retry-After"), "5");
  EXPECT_EQ(busy->body.rfind("<?xml", 0), 0u);
  auto small = Exchange(Request("/" + kSmallPage, true));
  ASSERT_TRUE(small && IsDeck(*small));
  auto browser = Exchange(Request("/sqlite3-doc__sqlite3_compile.html", false));
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->body, Page("sqlite3-doc__sqlite3_compile.html"));
  // Counted and logged, and in the statistics the host prints when it stops.
  EXPECT_EQ(host_.StopHost(), 0);
  const std::string log = host_.Host().Stderr();
  EXPECT_NE(log.find("answered 503: capture budget spent"), std::string::npos) << log;
  EXPECT_NE(log.find("1 busy (503)"), std::string::npos) << log;
}

}  // namespace
}  // namespace hosttest
