/*
 * Checks ParseHostOptions through the Parse wrapper, which builds an argv with the program name
 * first, as main would receive it. The tests cover the defaults with no arguments, the two
 * spellings "--opt value" and "--opt=value", a bracketed IPv6 listen address, the Help outcome,
 * and a table of refused argument lists. Each refused list must give OptionsOutcome::Error with a
 * non-empty reason. Every check uses a fresh HostOptions, so no value carries over from an earlier
 * parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostOptions.h"

namespace deckferry {
namespace {

// argv points into the strings of args, which is a by-value parameter living until the function
// returns, so the pointers stay valid for the whole ParseHostOptions call.
OptionsOutcome Parse(std::vector<std::string> args, HostOptions& options, std::string& error) {
  std::vector<const char*> argv = {"deckferry-host"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseHostOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(HostOptions, DefaultsWithoutArguments) {
  HostOptions o;
  std::string error;
  ASSERT_EQ(Parse({}, o, error), OptionsOutcome::Run);
  EXPECT_EQ(o.listenHost, "127.0.0.1");
  EXPECT_EQ(o.listenPort, 8080);
  EXPECT_EQ(o.upstreamHost, "127.0.0.1");
  EXPECT_EQ(o.upstreamPort, 8000);
  EXPECT_TRUE(o.filterPath.empty());
  EXPECT_FALSE(o.noFilter);
  // Zero is the default for threads, maxConnections and captureBudget, yet "--threads 0",
  // "--max-connections 0" and "--capture-budget 0" are refused below, so an explicit zero is never
  // stored for them.
  EXPECT_EQ(o.threads, 0u);
  // workers is optional, and "--workers 0" is accepted below, so an empty optional and an explicit
  // zero are different settings.
  EXPECT_FALSE(o.workers.has_value());
  EXPECT_EQ(o.idleTimeoutSeconds, 30u);
  EXPECT_EQ(o.headTimeoutSeconds, 10u);
  EXPECT_EQ(o.drainTimeoutSeconds, 10u);
  EXPECT_EQ(o.maxConnections, 0u);
  EXPECT_EQ(o.upstreamKeepalive, 64u);
  EXPECT_EQ(o.upstreamIdleTimeoutSeconds, 4u);
  EXPECT_EQ(o.captureBudget, 0u);
  EXPECT_TRUE(o.errorLog.empty());
}

TEST(HostOptions, ReadsEveryOptionInBothSpellings) {
  HostOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--listen", "127.0.0.1:0", "--upstream=localhost:81", "--threads", "4", "--idle-timeout=5",
                   "--filter", "/opt/F.so", "--capture-limit", "1000"},
                  o, error),
            OptionsOutcome::Run)
      << error;
  EXPECT_EQ(o.listenPort, 0);
  EXPECT_EQ(o.upstreamHost, "localhost");
  EXPECT_EQ(o.upstreamPort, 81);
  EXPECT_EQ(o.threads, 4u);
  EXPECT_EQ(o.idleTimeoutSeconds, 5u);
  EXPECT_EQ(o.filterPath, "/opt/F.so");
  EXPECT_EQ(o.captureLimit, 1000u);

  HostOptions traffic;
  // 68719476736 is 2^36, so captureBudget holds values past 32 bits, while "--capture-limit
  // 4294967296" (2^32) is refused below.
  ASSERT_EQ(Parse({"--workers", "0", "--head-timeout=3", "--drain-timeout", "0", "--max-connections", "500",
                   "--upstream-keepalive=0", "--upstream-idle-timeout", "2", "--capture-budget",
                   "68719476736", "--error-log", "/var/log/deckferry.log"},
                  traffic, error),
            OptionsOutcome::Run)
      << error;
  EXPECT_EQ(traffic.workers, 0u);
  EXPECT_EQ(traffic.headTimeoutSeconds, 3u);
  EXPECT_EQ(traffic.drainTimeoutSeconds, 0u);
  EXPECT_EQ(traffic.maxConnections, 500u);
  EXPECT_EQ(traffic.upstreamKeepalive, 0u);
  EXPECT_EQ(traffic.upstreamIdleTimeoutSeconds, 2u);
  EXPECT_EQ(traffic.captureBudget, 68719476736u);
  EXPECT_EQ(traffic.errorLog, "/var/log/deckferry.log");

  HostOptions v6;
  // The brackets are taken off the IPv6 host, so listenHost is "::1" with port 9000.
  ASSERT_EQ(Parse({"--listen", "[::1]:9000", "--no-filter"}, v6, error), OptionsOutcome::Run);
  EXPECT_EQ(v6.listenHost, "::1");
  EXPECT_EQ(v6.listenPort, 9000);
  EXPECT_TRUE(v6.noFilter);
}

TEST(HostOptions, HelpIsNotAnError) {
  HostOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, o, error), OptionsOutcome::Help);
  // The usage text must document the upstream option with its HOST:PORT form.
  EXPECT_NE(HostUsage("deckferry-host").find("--upstream HOST:PORT"), std::string::npos);
}

TEST(HostOptions, RefusesBadOptionsWithAReason) {
  // Each row is a whole argument list. The rows cover missing or bad ports, an unbracketed IPv6
  // address, values on both sides of accepted ones (threads 4 passes, 0 and 257 fail;
  // drain-timeout 0 passes, 3601 fails; keepalive 0 passes, 65537 fails), a missing or empty
  // value, a value given to a flag, --filter together with --no-filter, an unknown option and a
  // stray argument.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "8080"},
      {"--listen", ":8080"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:80x"},
      {"--listen", "::1:80"},
      {"--listen", "[::1]80"},
      {"--upstream", "127.0.0.1:0"},
      {"--threads", "0"},
      {"--threads", "257"},
      {"--threads", "-1"},
      {"--threads", "two"},
      {"--idle-timeout", "0"},
      {"--idle-timeout", "86401"},
      {"--capture-limit", "4294967296"},
      {"--capture-budget", "0"},
      {"--workers", "257"},
      {"--head-timeout", "0"},
      {"--drain-timeout", "3601"},
      {"--max-connections", "0"},
      {"--upstream-keepalive", "65537"},
      {"--upstream-idle-timeout", "0"},
      {"--error-log", ""},
      {"--filter"},
      {"--filter", ""},
      {"--no-filter=yes"},
      {"--filter", "a.so", "--no-filter"},
      {"--verbose"},
      {"extra"},
  };
  for (const auto& args : cases) {
    HostOptions o;
    std::string error;
    std::string joined;
    // joined only labels a failing row in the test output.
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(Parse(args, o, error), OptionsOutcome::Error) << joined;
    // A refusal without a reason fails as well, since the host reports this text to the user.
    EXPECT_FALSE(error.empty()) << joined;
  }
}

}  // namespace
}  // namespace deckferry
