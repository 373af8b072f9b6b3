#include "Listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "ClientSession.h"

namespace deckferry {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(std::shared_ptr<ServerCore> core)
    : core_(std::move(core)), strand_(net::make_strand(core_->io)), acceptor_(strand_), retry_(strand_) {}

bool Listener::Listen(const tcp::endpoint& where, std::string& error) {
  boost::system::error_code ec;
  acceptor_.open(where.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(where, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where.address().to_string() + ":" + std::to_string(where.port()) + ": " +
            ec.message();
    return false;
  }
  return true;
}

tcp::endpoint Listener::LocalEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Listener::Start() {
  net::dispatch(strand_, [self = shared_from_this()] { self->Accept(); });
}

void Listener::Stop() {
  net::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
    self->paused_ = false;
  });
}

// At the cap, closes the connection that has waited longest for a request
// head. Gives false when every connection is busy.
bool Listener::MakeRoom() {
  std::shared_ptr<ClientSession> oldest = core_->TakeOldestWaiting();
  if (!oldest) return false;
  oldest->CloseIfWaiting();
  return true;
}

void Listener::Accept() {
  if (core_->stopping || !acceptor_.is_open()) return;
  if (core_->ConnectionCount() >= core_->settings.maxConnections && !MakeRoom()) {
    // Every connection is busy with a request: new ones wait in the backlog
    // until one goes.
    paused_ = true;
    core_->WhenRoom([self = shared_from_this()] {
      net::post(self->strand_, [self] {
        if (!self->paused_) return;
        self->paused_ = false;
        self->Accept();
      });
    });
    // One may have gone between the count and the callback.
    if (core_->ConnectionCount() >= core_->settings.maxConnections) return;
    core_->WhenRoom(nullptr);
    paused_ = false;
  }
  acceptor_.async_accept(net::make_strand(core_->io),
                         [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void Listener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (core_->stopping || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: make room if some connection waits
    // for a head, and try again shortly rather than spin or give up.
    MakeRoom();
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code waitError) {
      if (!waitError) self->Accept();
    });
    return;
  }
  std::make_shared<ClientSession>(std::move(socket), core_)->Start();
  Accept();
}

}  // namespace deckferry
