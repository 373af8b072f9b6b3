#include "ProxyServer.h"

#include <malloc.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "ClientSession.h"
#include "Listener.h"

namespace deckferry {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How often the upkeep runs.
constexpr auto kUpkeepInterval = std::chrono::seconds(1);
// How long Stop() waits, after the drain time, for connections to close
// before stopping the loop.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

ProxyServer::ProxyServer(net::io_context& io, ProxySettings settings)
    : io_(io),
      core_(std::make_shared<ServerCore>(io, std::move(settings))),
      listener_(std::make_shared<Listener>(core_)),
      strand_(net::make_strand(io)),
      upkeep_(strand_),
      drain_(strand_),
      grace_(strand_) {}

ProxyServer::~ProxyServer() {
  JoinWorkers();
}

bool ProxyServer::Listen(const tcp::endpoint& where, std::string& error) {
  return listener_->Listen(where, error);
}

tcp::endpoint ProxyServer::LocalEndpoint() const {
  return listener_->LocalEndpoint();
}

void ProxyServer::Start() {
  listener_->Start();
  net::dispatch(strand_, [this] { Upkeep(); });
}

void ProxyServer::Upkeep() {
  if (core_->stopping) return;
  core_->pool.CloseExpired();
  // After a burst, the memory its responses used goes back to the system
  // once nothing is under way: the allocator keeps freed memory otherwise.
  if (core_->activeExchanges.load() == 0 && core_->finishedExchanges.exchange(0) > 0) malloc_trim(0);
  upkeep_.expires_after(kUpkeepInterval);
  upkeep_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Upkeep();
  });
}

void ProxyServer::Stop() {
  net::dispatch(strand_, [this] {
    if (core_->stopping.exchange(true)) return;
    listener_->Stop();
    upkeep_.cancel();
    core_->pool.Close();
    core_->WhenLast([this] {
      net::post(strand_, [this] {
        drain_.cancel();
        grace_.cancel();
      });
    });
    for (const auto& session : core_->Connections()) session->Drain();
    drain_.expires_after(core_->settings.drainTimeout);
    drain_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // every connection closed in time
      for (const auto& session : core_->Connections()) session->Abort();
      grace_.expires_after(kStopGrace);
      grace_.async_wait([this](boost::system::error_code waitError) {
        if (!waitError) io_.stop();
      });
    });
  });
}

void ProxyServer::JoinWorkers() {
  core_->JoinWorkers();
}

std::size_t ProxyServer::ConnectionCount() const {
  return core_->ConnectionCount();
}

}  // namespace deckferry
