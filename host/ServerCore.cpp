#include "ServerCore.h"

#include <utility>

namespace deckferry {

ServerCore::ServerCore(boost::asio::io_context& ioContext, ProxySettings proxySettings)
    : settings(std::move(proxySettings)),
      io(ioContext),
      pool(settings.upstreamKeepalive, settings.upstreamIdleTimeout) {
  if (settings.conversionWorkers > 0) workers.emplace(settings.conversionWorkers);
}

ServerCore::~ServerCore() {
  JoinWorkers();
}

void ServerCore::JoinWorkers() {
  if (workers) workers->join();
}

void ServerCore::Register(ClientSession* session, std::weak_ptr<ClientSession> weak) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.emplace(session, std::move(weak));
}

void ServerCore::Unregister(ClientSession* session) {
  std::function<void()> room;
  std::function<void()> last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(session);
    room = std::exchange(whenRoom_, nullptr);
    if (stopping && live_.empty()) last = std::exchange(whenLast_, nullptr);
  }
  if (room) room();
  if (last) last();
}

std::size_t ServerCore::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

std::vector<std::shared_ptr<ClientSession>> ServerCore::Connections() const {
  std::vector<std::shared_ptr<ClientSession>> all;
  std::lock_guard<std::mutex> lock(mutex_);
  all.reserve(live_.size());
  for (const auto& [raw, weak] : live_) {
    if (auto session = weak.lock()) all.push_back(std::move(session));
  }
  return all;
}

uint64_t ServerCore::EnterWaiting(std::weak_ptr<ClientSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t place = nextPlace_++;
  waiting_.emplace(place, std::move(session));
  return place;
}

void ServerCore::LeaveWaiting(uint64_t place) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(place);
}

std::shared_ptr<ClientSession> ServerCore::TakeOldestWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    std::shared_ptr<ClientSession> session = first->second.lock();
    waiting_.erase(first);
    if (session) return session;
  }
  return nullptr;
}

void ServerCore::WhenRoom(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  whenRoom_ = std::move(callback);
}

void ServerCore::WhenLast(std::function<void()> callback) {
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.empty()) {
      now = true;
    } else {
      whenLast_ = std::move(callback);
    }
  }
  if (now) callback();
}

}  // namespace deckferry
