// The reverse proxy: accepts clients (Listener), serves each connection
// (ClientSession) over upstream connections from a shared pool
// (UpstreamPool), offers large captured responses to the filter on
// conversion workers, and stops by draining: responses in flight may finish
// for the drain time before every connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ServerCore.h"

namespace deckferry {

class Listener;

class ProxyServer {
 public:
  ProxyServer(boost::asio::io_context& io, ProxySettings settings);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds and listens. Gives false with a reason.
  bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string& error);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Starts accepting, and the upkeep (closing expired upstream connections,
  // giving freed memory back to the system after a burst); the
  // io_context's threads do the work.
  void Start();

  // Stops accepting, closes the connections that wait between requests,
  // and lets the others finish the response under way for up to the drain
  // time; then closes every connection (each gets its end of session). Safe
  // from any thread. The io_context runs out of work once the connections
  // have closed, or after a grace period of a few seconds beyond the drain.
  void Stop();

  // Waits for the conversion workers; call after the io_context's threads
  // have returned, before the filter module is unloaded.
  void JoinWorkers();

  std::size_t ConnectionCount() const;

 private:
  void Upkeep();

  boost::asio::io_context& io_;
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Listener> listener_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the timers below
  boost::asio::steady_timer upkeep_;
  boost::asio::steady_timer drain_;
  boost::asio::steady_timer grace_;
};

}  // namespace deckferry
