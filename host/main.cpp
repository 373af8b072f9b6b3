// deckferry-host: an HTTP/1.1 reverse proxy that loads a filter module
// (Deckferry.so) and lets it see every request head and response piece.
#include <csignal>
#include <cstdio>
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
  }

  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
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
    settings.filter = filter.IsLoaded() ? &filter : nullptr;

    ProxyServer server(io, std::move(settings));
    if (!server.Listen(listen.front(), error)) {
      std::cerr << "deckferry-host: " << error << "\n";
      return 1;
    }
    const tcp::endpoint bound = server.LocalEndpoint();

    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&server](const boost::system::error_code& ec, int) {
      if (!ec) server.Stop();
    });
    server.Start();

    std::cout << "deckferry-host: listening on " << HostPortText(bound.address().to_string(), bound.port())
              << ", upstream " << HostPortText(options.upstreamHost, options.upstreamPort) << ", ";
    if (filter.IsLoaded()) {
      std::cout << "filter " << filterPath << " (" << filter.Description() << ")";
    } else {
      std::cout << "no filter";
    }
    std::cout << ", " << threads << " threads" << std::endl;

    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : workers) t.join();
  }
  filter.Unload();
  std::cout << "deckferry-host: stopped" << std::endl;
  return result;
}
