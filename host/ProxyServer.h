// The reverse proxy: accepts clients, forwards each request to the one
// configured upstream server over a connection of the client connection's
// own, and passes requests and responses through the loaded filter module.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace deckferry {

class FilterModule;
struct ServerCore;

struct ProxySettings {
  std::vector<boost::asio::ip::tcp::endpoint> upstream;  // tried in order
  std::string upstreamHostHeader;                        // Host line for requests that came without one
  std::chrono::seconds idleTimeout{30};
  const FilterModule* filter = nullptr;  // null: plain proxy
};

class ProxyServer {
 public:
  ProxyServer(boost::asio::io_context& io, ProxySettings settings);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds and listens. Gives false with a reason.
  bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string& error);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Starts accepting; the io_context's threads do the work.
  void Start();

  // Stops accepting and closes every connection (each gets its end of
  // session). Safe from any thread. The io_context runs out of work once the
  // connections have closed, or after a grace period of a few seconds.
  void Stop();

  std::size_t ConnectionCount() const;

 private:
  void Accept();

  boost::asio::io_context& io_;
  std::shared_ptr<ServerCore> core_;
};

}  // namespace deckferry
