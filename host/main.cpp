// deckferry-host: an HTTP/1.1 reverse proxy that loads a filter module
// (Deckferry.so) and lets it see every request head and response piece.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "FilterModule.h"
#include "HostOptions.h"
#include "ProxyServer.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Descriptors kept apart from client connections: the listening socket,
// logs, the module's files, and some slack.
constexpr rlim_t kReservedDescriptors = 64;

std::vector<tcp::endpoint> Resolve(net::io_context& io, const std::string& host, uint16_t port,
                                   std::string& error) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) {
    error = "cannot resolve " + host + ": " + ec.message();
    return endpoints;
  }
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) error = "no address for " + host;
  return endpoints;
}

std::string HostPortText(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Raises the soft descriptor limit to the hard one; gives the limit now in
// force.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// The default connection cap: every client connection may have an upstream
// connection while its request is served, and the pool keeps some more.
std::size_t ConnectionsForDescriptors(rlim_t descriptors, std::size_t keepalive) {
  if (descriptors == RLIM_INFINITY || descriptors > 4'000'000) descriptors = 4'000'000;
  const rlim_t reserved = kReservedDescriptors + keepalive;
  return descriptors > reserved + 2 ? static_cast<std::size_t>((descriptors - reserved) / 2) : 1;
}

// Points standard error at the log file (appending). Gives false with a
// reason.
bool OpenErrorLog(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    error = "cannot open the error log " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    error = "cannot write to the error log " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

void PrintFilterStatistics(const deckferry::FilterModule& filter) {
  DECKFERRY_STATISTICS s;
  if (!filter.IsLoaded() || !filter.Statistics(s)) return;
  std::fprintf(
      stderr,
      "deckferry-host: filter: %llu converted; passed unconverted: %llu type, %llu coding, %llu size, "
      "%llu partial; refused: %llu busy (503), %llu unreadable (502); %llu expired; %llu of %llu "
      "budget bytes held\n",
      static_cast<unsigned long long>(s.converted), static_cast<unsigned long long>(s.passedType),
      static_cast<unsigned long long>(s.passedEncoding), static_cast<unsigned long long>(s.passedSize),
      static_cast<unsigned long long>(s.passedPartial), static_cast<unsigned long long>(s.refusedBudget),
      static_cast<unsigned long long>(s.refusedBroken), static_cast<unsigned long long>(s.expired),
      static_cast<unsigned long long>(s.capturedBytes), static_cast<unsigned long long>(s.captureBudget));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace deckferry;
  const char* program = argc > 0 ? argv[0] : "deckferry-host";

  HostOptions options;
  std::string error;
  switch (ParseHostOptions(argc, argv, options, error)) {
    case OptionsOutcome::Help:
      std::cout << HostUsage(program);
      return 0;
    case OptionsOutcome::Error:
      std::cerr << "deckferry-host: " << error << "\n" << HostUsage(program);
      return 2;
    case OptionsOutcome::Run:
      break;
  }

  std::signal(SIGPIPE, SIG_IGN);
  // The allocator gives memory back when the server asks it to, once a burst
  // is over (malloc_trim), rather than on the way of every request: memory
  // freed at the end of one conversion and taken again by the next would
  // otherwise go back and forth with the system, page by page (for a 127 KB
  // page ten times the page faults and a third more time). Only blocks of
  // 32 MiB and more are mapped on their own.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  if (!options.errorLog.empty() && !OpenErrorLog(options.errorLog, error)) {
    std::cerr << "deckferry-host: " << error << "\n";
    return 1;
  }
  const rlim_t descriptors = RaiseDescriptorLimit();

  FilterModule filter;
  std::string filterPath;
  if (!options.noFilter) {
    filterPath = options.filterPath.empty() ? DefaultFilterPath() : options.filterPath;
    if (!filter.Load(filterPath, error)) {
      std::cerr << "deckferry-host: " << error
                << " (give its path with --filter PATH, or run as a plain proxy with --no-filter)\n";
      return 1;
    }
    if (options.captureLimit != 0) {
      uint32_t inForce = 0;
      if (!filter.SetCaptureLimit(options.captureLimit, inForce)) {
        std::cerr << "deckferry-host: filter module " << filterPath
                  << " has no capture limit to set (--capture-limit)\n";
        return 1;
      }
    }
    if (options.captureBudget != 0) {
      uint64_t inForce = 0;
      if (!filter.SetCaptureBudget(options.captureBudget, inForce)) {
        std::cerr << "deckferry-host: filter module " << filterPath
                  << " has no capture budget to set (--capture-budget)\n";
        return 1;
      }
    }
  }

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = options.threads != 0 ? options.threads : processors;
  // Conversions happen only with a module that sees the response.
  const unsigned workers = filter.Wants(SF_NOTIFY_SEND_RAW_DATA) ? options.workers.value_or(processors) : 0;
  const std::size_t maxConnections = options.maxConnections != 0
                                         ? options.maxConnections
                                         : ConnectionsForDescriptors(descriptors, options.upstreamKeepalive);
  int result = 0;
  {
    net::io_context io(static_cast<int>(threads));
    std::vector<tcp::endpoint> upstream = Resolve(io, options.upstreamHost, options.upstreamPort, error);
    if (upstream.empty()) {
      std::cerr << "deckferry-host: upstream: " << error << "\n";
      return 1;
    }
    std::vector<tcp::endpoint> listen = Resolve(io, options.listenHost, options.listenPort, error);
    if (listen.empty()) {
      std::cerr << "deckferry-host: listen: " << error << "\n";
      return 1;
    }

    ProxySettings settings;
    settings.upstream = std::move(upstream);
    settings.upstreamHostHeader = HostPortText(options.upstreamHost, options.upstreamPort);
    settings.idleTimeout = std::chrono::seconds(options.idleTimeoutSeconds);
    settings.headTimeout = std::chrono::seconds(options.headTimeoutSeconds);
    settings.drainTimeout = std::chrono::seconds(options.drainTimeoutSeconds);
    settings.maxConnections = maxConnections;
    settings.upstreamKeepalive = options.upstreamKeepalive;
    settings.upstreamIdleTimeout = std::chrono::seconds(options.upstreamIdleTimeoutSeconds);
    settings.conversionWorkers = workers;
    settings.filter = filter.IsLoaded() ? &filter : nullptr;

    ProxyServer server(io, std::move(settings));
    if (!server.Listen(listen.front(), error)) {
      std::cerr << "deckferry-host: " << error << "\n";
      return 1;
    }
    const tcp::endpoint bound = server.LocalEndpoint();

    // SIGHUP: the error log is opened again (after it was rotated) and the
    // module reads its configuration again.
    net::signal_set hangup(io, SIGHUP);
    std::function<void()> awaitHangup = [&] {
      hangup.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        std::string reopenError;
        if (!options.errorLog.empty() && !OpenErrorLog(options.errorLog, reopenError)) {
          std::fprintf(stderr, "deckferry-host: %s\n", reopenError.c_str());
        }
        const bool reloaded = filter.IsLoaded() && filter.ReloadConfiguration();
        std::fprintf(stderr, "deckferry-host: SIGHUP: %s%s\n",
                     options.errorLog.empty() ? "" : "error log reopened, ",
                     reloaded ? "filter configuration reloaded" : "no filter configuration to reload");
        PrintFilterStatistics(filter);
        awaitHangup();
      });
    };
    awaitHangup();
    net::signal_set stopSignals(io, SIGINT, SIGTERM);
    stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      hangup.cancel();
      server.Stop();
    });
    server.Start();

    std::cout << "deckferry-host: listening on " << HostPortText(bound.address().to_string(), bound.port())
              << ", upstream " << HostPortText(options.upstreamHost, options.upstreamPort) << ", ";
    if (filter.IsLoaded()) {
      std::cout << "filter " << filterPath << " (" << filter.Description() << ")";
    } else {
      std::cout << "no filter";
    }
    std::cout << ", " << threads << " threads, " << workers << " conversion workers, at most "
              << maxConnections << " connections" << std::endl;

    std::vector<std::thread> ioThreads;
    ioThreads.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) ioThreads.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : ioThreads) t.join();
    // Conversions under way finish before the module goes.
    server.JoinWorkers();
  }
  PrintFilterStatistics(filter);
  filter.Unload();
  std::cout << "deckferry-host: stopped" << std::endl;
  return result;
}
