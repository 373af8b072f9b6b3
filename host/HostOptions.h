// Command-line options of deckferry-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace deckferry {

struct HostOptions {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;  // 0 lets the system pick a free port
  std::string upstreamHost = "127.0.0.1";
  uint16_t upstreamPort = 8000;
  std::string filterPath;           // empty: Deckferry.so beside the executable
  bool noFilter = false;            // run as a plain reverse proxy
  unsigned threads = 0;             // 0: one per processor
  std::optional<unsigned> workers;  // conversion workers; none given: one per processor
  unsigned idleTimeoutSeconds = 30;
  unsigned headTimeoutSeconds = 10;
  unsigned drainTimeoutSeconds = 10;
  unsigned maxConnections = 0;  // 0: from the descriptor limit
  unsigned upstreamKeepalive = 64;
  unsigned upstreamIdleTimeoutSeconds = 4;
  uint32_t captureLimit = 0;   // 0: leave the module's own limit
  uint64_t captureBudget = 0;  // 0: leave the module's own budget
  std::string errorLog;        // empty: standard error as it is
};

enum class OptionsOutcome { Run, Help, Error };

// Reads argv[1..argc). On Error, `error` says what was wrong.
OptionsOutcome ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error);

// The usage text printed with --help and after a bad option.
std::string HostUsage(const char* program);

// Splits "HOST:PORT" or "[V6ADDR]:PORT". Gives false for anything else.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

}  // namespace deckferry
