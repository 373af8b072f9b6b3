// The pool of idle upstream connections, with loopback connections whose
// far ends stand for the origin: which connection is handed out, and which
// are closed instead.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "UpstreamPool.h"

namespace deckferry {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class UpstreamPoolTest : public ::testing::Test {
 protected:
  // A connection whose near end goes into the pool; the test keeps the far
  // end, the origin's.
  struct Link {
    tcp::socket pooled;
    tcp::socket origin;
  };
  Link Connect() {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    Link link{tcp::socket(io_), tcp::socket(io_)};
    link.pooled.connect(acceptor.local_endpoint());
    acceptor.accept(link.origin);
    return link;
  }
  // The native handle a socket has, to know it again when it comes back.
  static int Handle(tcp::socket& s) { return s.native_handle(); }
  // True once the pool has closed its end: the origin reads the end.
  static bool ClosedByPool(tcp::socket& origin) {
    char byte;
    boost::system::error_code ec;
    origin.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  net::io_context io_;
};

TEST_F(UpstreamPoolTest, HandsOutTheMostRecentlyUsedOpenConnection) {
  auto pool = std::make_unique<UpstreamPool>(4, 10s);
  EXPECT_FALSE(pool->Take());
  Link a = Connect();
  Link b = Connect();
  const int aHandle = Handle(a.pooled);
  const int bHandle = Handle(b.pooled);
  pool->Give(UpstreamConnection{std::move(a.pooled), {}});
  pool->Give(UpstreamConnection{std::move(b.pooled), {}});
  EXPECT_EQ(pool->IdleCount(), 2u);
  auto first = pool->Take();
  auto second = pool->Take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->socket.native_handle(), bHandle);
  EXPECT_EQ(second->socket.native_handle(), aHandle);
  EXPECT_FALSE(pool->Take());
  // A connection taken out still works.
  ASSERT_EQ(net::write(first->socket, net::buffer("ping", 4)), 4u);
  char got[4];
  ASSERT_EQ(net::read(b.origin, net::buffer(got, 4)), 4u);
}

TEST_F(UpstreamPoolTest, ConnectionsTheOriginClosedOrSpokeOnAreNeverHandedOut) {
  auto pool = std::make_unique<UpstreamPool>(4, 10s);
  Link fine = Connect();
  Link closed = Connect();
  Link spoke = Connect();
  const int fineHandle = Handle(fine.pooled);
  pool->Give(UpstreamConnection{std::move(fine.pooled), {}});
  pool->Give(UpstreamConnection{std::move(closed.pooled), {}});
  pool->Give(UpstreamConnection{std::move(spoke.pooled), {}});
  closed.origin.shutdown(tcp::socket::shutdown_send);  // the origin's keep-alive time ran out
  net::write(spoke.origin, net::buffer("x", 1));       // bytes nobody asked for
  std::this_thread::sleep_for(50ms);                   // for both to arrive
  auto taken = pool->Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->socket.native_handle(), fineHandle);
  EXPECT_TRUE(ClosedByPool(spoke.origin));
  EXPECT_FALSE(pool->Take());
}

TEST_F(UpstreamPoolTest, KeepsNoMoreThanItsMaximumAndNothingPastItsTime) {
  auto pool = std::make_unique<UpstreamPool>(2, 50ms);
  Link oldest = Connect();
  Link middle = Connect();
  Link newest = Connect();
  pool->Give(UpstreamConnection{std::move(oldest.pooled), {}});
  pool->Give(UpstreamConnection{std::move(middle.pooled), {}});
  pool->Give(UpstreamConnection{std::move(newest.pooled), {}});
  EXPECT_EQ(pool->IdleCount(), 2u);
  EXPECT_TRUE(ClosedByPool(oldest.origin));

  std::this_thread::sleep_for(100ms);
  pool->CloseExpired();
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_TRUE(ClosedByPool(middle.origin));
  EXPECT_TRUE(ClosedByPool(newest.origin));
}

TEST_F(UpstreamPoolTest, AClosedOrEmptyPoolKeepsNothing) {
  auto none = std::make_unique<UpstreamPool>(0, 10s);
  Link a = Connect();
  none->Give(UpstreamConnection{std::move(a.pooled), {}});
  EXPECT_TRUE(ClosedByPool(a.origin));

  auto pool = std::make_unique<UpstreamPool>(4, 10s);
  Link b = Connect();
  Link c = Connect();
  pool->Give(UpstreamConnection{std::move(b.pooled), {}});
  pool->Close();
  EXPECT_TRUE(ClosedByPool(b.origin));
  pool->Give(UpstreamConnection{std::move(c.pooled), {}});
  EXPECT_TRUE(ClosedByPool(c.origin));
  EXPECT_FALSE(pool->Take());
}

}  // namespace
}  // namespace deckferry
