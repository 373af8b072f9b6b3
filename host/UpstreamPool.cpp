/*
 * Keeps idle upstream connections in a mutex-guarded deque, with the newest at the back. Take pops
 * from the back, checks the entry's age and peeks at its socket, and closes and retries any that
 * fail. Give appends at the back and evicts the front when the pool is full. CloseExpired trims
 * from the front, and Close empties the pool for good. Sockets are always closed after the lock is
 * released.
 */
#include "UpstreamPool.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace deckferry {

using tcp = boost::asio::ip::tcp;

namespace {

void CloseQuietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

bool IsQuietAndOpen(int fd) {
  char byte;
  // With MSG_PEEK nothing is consumed. Zero (peer closed) or a positive count (unexpected bytes)
  // both give false; only "would block" means quiet and open.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

UpstreamPool::UpstreamPool(std::size_t maxIdle, std::chrono::steady_clock::duration idleTimeout)
    : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

UpstreamPool::~UpstreamPool() {
  Close();
}

std::optional<UpstreamConnection> UpstreamPool::Take() {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<Idle> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) return std::nullopt;
      entry.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
    // Checked outside the lock: one system call, and the only one the pool
    // makes for a connection it hands out.
    if (now - entry->since <= idleTimeout_ && IsQuietAndOpen(entry->connection.socket.native_handle())) {
      return std::move(entry->connection);
    }
    CloseQuietly(entry->connection.socket);
  }
}

void UpstreamPool::Give(UpstreamConnection connection) {
  if (!connection.socket.is_open()) return;
  std::optional<Idle> surplus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || maxIdle_ == 0) {
      // Wrapped as surplus only so that it is closed after unlocking, like an evicted entry.
      surplus.emplace(Idle{std::move(connection), {}});
    } else {
      if (idle_.size() >= maxIdle_) {
        // The oldest goes: it is the likeliest to be closed by the upstream.
        surplus.emplace(std::move(idle_.front()));
        idle_.pop_front();
      }
      // The time is stamped under the lock, so `since` never decreases from front to back.
      idle_.push_back(Idle{std::move(connection), std::chrono::steady_clock::now()});
    }
  }
  if (surplus) CloseQuietly(surplus->connection.socket);
}

void UpstreamPool::CloseExpired() {
  std::vector<Idle> expired;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopping at the first fresh entry is enough, because every later entry is at least as fresh.
    while (!idle_.empty() && now - idle_.front().since > idleTimeout_) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  for (Idle& entry : expired) CloseQuietly(entry.connection.socket);
}

void UpstreamPool::Close() {
  std::deque<Idle> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Swapping takes every entry out at once, so the closes below run unlocked.
    all.swap(idle_);
  }
  for (Idle& entry : all) CloseQuietly(entry.connection.socket);
}

std::size_t UpstreamPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace deckferry
