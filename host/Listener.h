// Accepts client connections and keeps their number within the server's
// cap: at the cap the connection that has waited longest for a request head
// is closed to make room (an idle keep-alive connection or a slow client);
// when every connection is busy with a request, new ones wait in the
// listen backlog until one goes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ServerCore.h"

namespace deckferry {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<ServerCore> core);

  // Binds and listens. Gives false with a reason.
  bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string& error);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  // Starts accepting.
  void Start();
  // Stops accepting and closes the listening socket. Safe from any thread.
  void Stop();

 private:
  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  bool MakeRoom();

  std::shared_ptr<ServerCore> core_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  bool paused_ = false;
};

}  // namespace deckferry
