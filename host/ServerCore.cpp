/*
 * Keeps the register of live client connections behind one mutex. A map from raw pointer to weak
 * pointer serves counting and listing, and an intrusive doubly linked list of WaitingPlace nodes
 * holds the connections waiting for a head, oldest at its front. Unregister fires the one-shot
 * room callback, and, once stopping leaves no connection, the last callback. TakeOldestWaiting
 * unlinks from the front and passes over nodes whose session has expired. The optional worker pool
 * is joined on destruction.
 */
#include "ServerCore.h"

#include <utility>

namespace deckferry {

ServerCore::ServerCore(boost::asio::io_context& ioContext, ProxySettings proxySettings)
    : settings(std::move(proxySettings)),
      io(ioContext),
      pool(settings.upstreamKeepalive, settings.upstreamIdleTimeout) {
  // With zero workers the optional stays empty, so JoinWorkers does nothing.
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
    // Taken under the lock but run after it is released, so a callback may call back into this
    // class without deadlocking on the non-recursive mutex; exchanging to null makes each armed
    // callback fire at most once.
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
    // Sessions whose last owner is gone but that have not yet unregistered are left out.
    if (auto session = weak.lock()) all.push_back(std::move(session));
  }
  return all;
}

void ServerCore::EnterWaiting(WaitingPlace& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second entry is a no-op, so an already listed connection keeps its earlier place instead of
  // moving to the end.
  if (place.listed) return;
  place.listed = true;
  place.next = nullptr;
  place.prev = newestWaiting_;
  if (newestWaiting_) {
    newestWaiting_->next = &place;
  } else {
    oldestWaiting_ = &place;
  }
  newestWaiting_ = &place;
}

void ServerCore::LeaveWaiting(WaitingPlace& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!place.listed) return;
  place.listed = false;
  (place.prev ? place.prev->next : oldestWaiting_) = place.next;
  (place.next ? place.next->prev : newestWaiting_) = place.prev;
  place.prev = place.next = nullptr;
}

std::shared_ptr<ClientSession> ServerCore::TakeOldestWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expired entries are unlinked and skipped until a live session or the end of the list is
  // reached.
  while (WaitingPlace* place = oldestWaiting_) {
    place->listed = false;
    oldestWaiting_ = place->next;
    (oldestWaiting_ ? oldestWaiting_->prev : newestWaiting_) = nullptr;
    place->prev = place->next = nullptr;
    if (std::shared_ptr<ClientSession> session = place->session.lock()) return session;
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
    // With no connection left, the callback runs at once on the caller's thread and is not stored.
    if (live_.empty()) {
      now = true;
    } else {
      whenLast_ = std::move(callback);
    }
  }
  if (now) callback();
}

}  // namespace deckferry
