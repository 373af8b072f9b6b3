/*
 * Turns deckferry-host's command line into a HostOptions value and builds its usage text.
 * ParseHostOptions walks argv once, accepting "--name value" and "--name=value". It checks each
 * number against its option's range and each address with SplitHostPort. Options given later
 * override earlier ones. Only the --filter/--no-filter clash is judged after the whole line is
 * read. It stops at the first error, or at --help, and leaves options holding whatever was set up
 * to that point.
 */
#include "HostOptions.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace deckferry {
namespace {

// Whole-string decimal parse: no sign, blanks or trailing characters are accepted, and anything
// above max fails. For example, "65536" with max 65535 fails, and "80x" fails.
bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars reports values beyond uint64_t as result_out_of_range, so an overflowing string
  // fails here too.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value <= max;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  std::string_view t(text);
  std::string_view hostPart;
  std::string_view portPart;
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.find(']');
    // The closing bracket must be followed directly by ':' and a port. "[::1]" and "[::1]x80"
    // fail.
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return false;
    hostPart = t.substr(1, close - 1);
    portPart = t.substr(close + 2);
  } else {
    // The last colon separates the port, so only a colon-free host can be left of it.
    const size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return false;
    hostPart = t.substr(0, colon);
    portPart = t.substr(colon + 1);
    if (hostPart.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  }
  uint64_t value = 0;
  // An empty host fails both forms, "[]:80" as well as ":80".
  if (hostPart.empty() || !ParseUnsigned(portPart, 65535, value)) return false;
  host.assign(hostPart);
  // Cannot truncate: ParseUnsigned has already capped the value at 65535.
  port = static_cast<uint16_t>(value);
  return true;
}

std::string HostUsage(const char* program) {
  std::string usage = "usage: ";
  // A null or empty program name falls back to the fixed name.
  usage += program && *program ? program : "deckferry-host";
  usage +=
      " [--listen HOST:PORT] [--upstream HOST:PORT] [--filter PATH | --no-filter]\n"
      "       [--threads N] [--workers N] [--idle-timeout SECONDS] [--head-timeout SECONDS]\n"
      "       [--drain-timeout SECONDS] [--max-connections N] [--upstream-keepalive N]\n"
      "       [--upstream-idle-timeout SECONDS] [--capture-limit BYTES] [--capture-budget BYTES]\n"
      "       [--error-log PATH]\n"
      "\n"
      "  --listen HOST:PORT      address to accept clients on (default 127.0.0.1:8080;\n"
      "                          port 0 picks a free port, printed at start)\n"
      "  --upstream HOST:PORT    the one web server requests are forwarded to\n"
      "                          (default 127.0.0.1:8000)\n"
      "  --filter PATH           filter module to load (default: Deckferry.so beside\n"
      "                          this program)\n"
      "  --no-filter             load no module: a plain reverse proxy\n"
      "  --threads N             I/O threads, 1-256 (default: one per processor)\n"
      "  --workers N             threads that convert large pages, 0-256 (default: one\n"
      "                          per processor; 0 converts on the I/O threads)\n"
      "  --idle-timeout SECONDS  close connections quiet for this long, 1-86400\n"
      "                          (default 30)\n"
      "  --head-timeout SECONDS  time a client has to send a whole request head,\n"
      "                          1-3600 (default 10)\n"
      "  --drain-timeout SECONDS on SIGTERM or SIGINT, time the responses in flight\n"
      "                          have to finish, 0-3600 (default 10)\n"
      "  --max-connections N     client connections at once (default: from the\n"
      "                          descriptor limit, which is raised to its maximum)\n"
      "  --upstream-keepalive N  idle upstream connections kept for reuse, 0-65536\n"
      "                          (default 64)\n"
      "  --upstream-idle-timeout SECONDS\n"
      "                          how long an idle upstream connection is kept, 1-3600\n"
      "                          (default 4; keep it below the upstream's own)\n"
      "  --capture-limit BYTES   most bytes of one response the module may hold back\n"
      "                          for conversion (default: the module's own)\n"
      "  --capture-budget BYTES  most bytes all responses being converted may hold\n"
      "                          together (default: the module's own, 256 MiB)\n"
      "  --error-log PATH        append standard error (the host's and the module's\n"
      "                          messages) to PATH; SIGHUP opens it again\n"
      "  --help                  show this text\n"
      "\n"
      "SIGHUP reopens the error log and reloads the module's configuration;\n"
      "SIGTERM and SIGINT stop after the responses in flight.\n";
  return usage;
}

// Later values of an option replace earlier ones. For example, "--threads 2 --threads 4" leaves 4.
OptionsOutcome ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error) {
  bool sawFilter = false;
  for (int i = 1; i < argc; ++i) {
    // A null argv entry is treated as an empty argument and ends up as an unknown option.
    std::string_view arg(argv[i] ? argv[i] : "");
    std::string_view name = arg;
    std::string value;
    bool hasInlineValue = false;
    // Only double-dash arguments can carry "=value"; "-h=x" stays one unknown name.
    if (arg.substr(0, 2) == "--") {
      const size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value.assign(arg.substr(eq + 1));
        hasInlineValue = true;
      }
    }
    // Uses the inline value when there is one; otherwise it consumes the next argument, advancing
    // i, even if that argument starts with "--".
    auto takeValue = [&]() -> bool {
      if (hasInlineValue) return true;
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        error = "option " + std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    // A number option: its value within [low, high].
    uint64_t n = 0;
    // ParseUnsigned enforces the upper bound; the lower bound is checked after it.
    auto takeNumber = [&](uint64_t low, uint64_t high, const char* wanted, uint64_t& out) -> bool {
      if (!takeValue()) return false;
      if (!ParseUnsigned(value, high, out) || out < low) {
        error = std::string(name) + " wants " + wanted + ", got \"" + value + "\"";
        return false;
      }
      return true;
    };
    // Refuses "--help=x" or "--no-filter=x"; these flags never consume the next argument.
    auto noValue = [&]() -> bool {
      if (!hasInlineValue) return true;
      error = "option " + std::string(name) + " takes no value";
      return false;
    };

    // Returns at once, so options after --help are not checked, but errors before it still win.
    if (name == "--help" || name == "-h") {
      if (!noValue()) return OptionsOutcome::Error;
      return OptionsOutcome::Help;
    } else if (name == "--listen") {
      if (!takeValue()) return OptionsOutcome::Error;
      if (!SplitHostPort(value, options.listenHost, options.listenPort)) {
        error = "--listen wants HOST:PORT, got \"" + value + "\"";
        return OptionsOutcome::Error;
      }
    } else if (name == "--upstream") {
      if (!takeValue()) return OptionsOutcome::Error;
      // Port 0 is refused for the upstream, since a fixed upstream port must be named; --listen
      // allows 0.
      if (!SplitHostPort(value, options.upstreamHost, options.upstreamPort) || options.upstreamPort == 0) {
        error = "--upstream wants HOST:PORT with a port from 1 to 65535, got \"" + value + "\"";
        return OptionsOutcome::Error;
      }
    } else if (name == "--filter") {
      if (!takeValue()) return OptionsOutcome::Error;
      // "--filter=" with an empty value is refused, so an empty filterPath keeps meaning the
      // default module path.
      if (value.empty()) {
        error = "--filter wants a file path";
        return OptionsOutcome::Error;
      }
      options.filterPath = value;
      sawFilter = true;
    } else if (name == "--no-filter") {
      if (!noValue()) return OptionsOutcome::Error;
      options.noFilter = true;
    } else if (name == "--threads") {
      if (!takeNumber(1, 256, "a number from 1 to 256", n)) return OptionsOutcome::Error;
      options.threads = static_cast<unsigned>(n);
    } else if (name == "--workers") {
      if (!takeNumber(0, 256, "a number from 0 to 256", n)) return OptionsOutcome::Error;
      options.workers = static_cast<unsigned>(n);
    } else if (name == "--idle-timeout") {
      if (!takeNumber(1, 86400, "seconds from 1 to 86400", n)) return OptionsOutcome::Error;
      options.idleTimeoutSeconds = static_cast<unsigned>(n);
    } else if (name == "--head-timeout") {
      if (!takeNumber(1, 3600, "seconds from 1 to 3600", n)) return OptionsOutcome::Error;
      options.headTimeoutSeconds = static_cast<unsigned>(n);
    } else if (name == "--drain-timeout") {
      if (!takeNumber(0, 3600, "seconds from 0 to 3600", n)) return OptionsOutcome::Error;
      options.drainTimeoutSeconds = static_cast<unsigned>(n);
    } else if (name == "--max-connections") {
      // The upper bound keeps the value within unsigned range, so the cast can't wrap on common
      // platforms.
      if (!takeNumber(1, 10000000, "a number from 1 to 10000000", n)) return OptionsOutcome::Error;
      options.maxConnections = static_cast<unsigned>(n);
    } else if (name == "--upstream-keepalive") {
      if (!takeNumber(0, 65536, "a number from 0 to 65536", n)) return OptionsOutcome::Error;
      options.upstreamKeepalive = static_cast<unsigned>(n);
    } else if (name == "--upstream-idle-timeout") {
      if (!takeNumber(1, 3600, "seconds from 1 to 3600", n)) return OptionsOutcome::Error;
      options.upstreamIdleTimeoutSeconds = static_cast<unsigned>(n);
    } else if (name == "--capture-budget") {
      // Zero is refused because 0 in HostOptions means leaving the module's own budget.
      if (!takeNumber(1, UINT64_MAX, "a byte count of at least 1", n)) return OptionsOutcome::Error;
      options.captureBudget = n;
    } else if (name == "--error-log") {
      if (!takeValue()) return OptionsOutcome::Error;
      if (value.empty()) {
        error = "--error-log wants a file path";
        return OptionsOutcome::Error;
      }
      options.errorLog = value;
    } else if (name == "--capture-limit") {
      // Capped at UINT32_MAX so the cast to uint32_t is exact; 0 is refused for the same reason as
      // the budget.
      if (!takeNumber(1, UINT32_MAX, "a byte count from 1 to 4294967295", n)) return OptionsOutcome::Error;
      options.captureLimit = static_cast<uint32_t>(n);
    } else {
      // The whole argument is quoted, including any "=value".
      error = "unknown option \"" + std::string(arg) + "\"";
      return OptionsOutcome::Error;
    }
  }
  // Checked after the loop, so the clash is found in either order.
  if (sawFilter && options.noFilter) {
    error = "--filter and --no-filter exclude each other";
    return OptionsOutcome::Error;
  }
  return OptionsOutcome::Run;
}

}  // namespace deckferry
