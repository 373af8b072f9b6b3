#include "UpstreamPool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace deckferry {

bool IsQuietAndOpen(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

UpstreamPool::UpstreamPool(std::size_t maxIdle, std::chrono::steady_clock::duration idleTimeout)
    : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}

UpstreamPool::~UpstreamPool() {
  Close();
}

UpstreamPool::Connection UpstreamPool::Take() {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    Idle entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) return {};
      entry = idle_.back();
      idle_.pop_back();
    }
    if (now - entry.since <= idleTimeout_ && IsQuietAndOpen(entry.connection.fd)) return entry.connection;
    ::close(entry.connection.fd);
  }
}

void UpstreamPool::Give(Connection connection) {
  if (connection.fd < 0) return;
  int surplus = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || maxIdle_ == 0) {
      surplus = connection.fd;
    } else {
      if (idle_.size() >= maxIdle_) {
        // The oldest goes: it is the likeliest to be closed by the upstream.
        surplus = idle_.front().connection.fd;
        idle_.pop_front();
      }
      idle_.push_back(Idle{connection, std::chrono::steady_clock::now()});
    }
  }
  if (surplus >= 0) ::close(surplus);
}

void UpstreamPool::CloseExpired() {
  std::vector<int> expired;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!idle_.empty() && now - idle_.front().since > idleTimeout_) {
      expired.push_back(idle_.front().connection.fd);
      idle_.pop_front();
    }
  }
  for (int fd : expired) ::close(fd);
}

void UpstreamPool::Close() {
  std::deque<Idle> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    all.swap(idle_);
  }
  for (const Idle& entry : all) ::close(entry.connection.fd);
}

std::size_t UpstreamPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace deckferry
