// The pool of idle upstream connections, with socket pairs standing in for
// connections to an origin: which connection is handed out, and which are
// closed instead.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "UpstreamPool.h"

namespace deckferry {
namespace {

using namespace std::chrono_literals;

// One end goes into the pool; the test keeps the other, the origin's.
struct Pair {
  int pooled = -1;
  int origin = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      pooled = fds[0];
      origin = fds[1];
    }
  }
  ~Pair() {
    if (origin >= 0) close(origin);
  }
  UpstreamPool::Connection Connection() const { return {pooled, boost::asio::ip::tcp::v4()}; }
  // True once the pool has closed its end: the origin's end reads the end.
  bool ClosedByPool() const {
    pollfd p{origin, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return false;
    char byte;
    const ssize_t n = recv(origin, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);  // reset when it had unread bytes
  }
};

TEST(UpstreamPool, HandsOutTheMostRecentlyUsedOpenConnection) {
  UpstreamPool pool(4, 10s);
  EXPECT_EQ(pool.Take().fd, -1);
  Pair a, b;
  pool.Give(a.Connection());
  pool.Give(b.Connection());
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.Take().fd, b.pooled);
  EXPECT_EQ(pool.Take().fd, a.pooled);
  EXPECT_EQ(pool.Take().fd, -1);
  close(a.pooled);
  close(b.pooled);
}

TEST(UpstreamPool, ConnectionsTheOriginClosedOrSpokeOnAreNeverHandedOut) {
  UpstreamPool pool(4, 10s);
  Pair fine, closed, spoke;
  pool.Give(fine.Connection());
  pool.Give(closed.Connection());
  pool.Give(spoke.Connection());
  shutdown(closed.origin, SHUT_WR);             // the origin's keep-alive time ran out
  ASSERT_EQ(send(spoke.origin, "x", 1, 0), 1);  // bytes nobody asked for
  EXPECT_EQ(pool.Take().fd, fine.pooled);
  EXPECT_EQ(pool.Take().fd, -1);
  EXPECT_TRUE(spoke.ClosedByPool());
  close(fine.pooled);
}

TEST(UpstreamPool, KeepsNoMoreThanItsMaximumAndNothingPastItsTime) {
  UpstreamPool pool(2, 50ms);
  Pair oldest, middle, newest;
  pool.Give(oldest.Connection());
  pool.Give(middle.Connection());
  pool.Give(newest.Connection());
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_TRUE(oldest.ClosedByPool());

  std::this_thread::sleep_for(100ms);
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_TRUE(middle.ClosedByPool());
  EXPECT_TRUE(newest.ClosedByPool());
}

TEST(UpstreamPool, AClosedOrEmptyPoolKeepsNothing) {
  UpstreamPool none(0, 10s);
  Pair a;
  none.Give(a.Connection());
  EXPECT_TRUE(a.ClosedByPool());

  UpstreamPool pool(4, 10s);
  Pair b, c;
  pool.Give(b.Connection());
  pool.Close();
  EXPECT_TRUE(b.ClosedByPool());
  pool.Give(c.Connection());
  EXPECT_TRUE(c.ClosedByPool());
  EXPECT_EQ(pool.Take().fd, -1);
}

}  // namespace
}  // namespace deckferry
