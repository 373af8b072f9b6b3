// Idle connections to the upstream, shared by every client connection: a
// client connection takes one for each request and gives it back as soon as
// the response is complete, so idle clients hold no upstream connections.
// A connection keeps its read buffer while it waits in the pool, so that a
// client connection between requests holds none either, and none is made
// anew for each request.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace deckferry {

// A connection to the upstream and the buffer its answers are read into.
struct UpstreamConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer in;
};

class UpstreamPool {
 public:
  // Keeps at most `maxIdle` connections, each for at most `idleTimeout`
  // (shorter than the upstream's own keep-alive time, so that the host
  // rarely meets a connection the upstream is closing). 0 keeps none.
  UpstreamPool(std::size_t maxIdle, std::chrono::steady_clock::duration idleTimeout);
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;
  ~UpstreamPool();

  // The most recently used idle connection that is still open: one the
  // upstream has closed (or that has bytes nobody asked for, or that sat too
  // long) is closed and the next is tried. None when there is none.
  std::optional<UpstreamConnection> Take();
  // Gives back a connection whose last response is complete (its buffer
  // empty). Closes it when the pool is full (then the oldest goes) or closed.
  void Give(UpstreamConnection connection);
  // Closes the connections that have been idle for longer than the idle
  // timeout. The server calls this now and then.
  void CloseExpired();
  // Closes every idle connection and keeps none from now on.
  void Close();

  std::size_t IdleCount() const;

 private:
  struct Idle {
    UpstreamConnection connection;
    std::chrono::steady_clock::time_point since;
  };

  const std::size_t maxIdle_;
  const std::chrono::steady_clock::duration idleTimeout_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;  // the most recently given back at the end
  bool closed_ = false;
};

// True when a connection nobody is reading from has neither been closed by
// its peer nor received anything: the peek finds nothing to read yet.
bool IsQuietAndOpen(int fd);

}  // namespace deckferry
