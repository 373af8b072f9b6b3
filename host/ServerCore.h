// What the server's parts share: the settings, the upstream pool, the
// conversion workers, and the register of client connections (which of
// them wait for a request head, oldest first, so that a full server can
// make room by closing one of those).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "UpstreamPool.h"

namespace deckferry {

class FilterModule;
class ClientSession;

// A connection's place in the server's list of connections waiting for a
// request head, oldest first. The links are the server's (under its lock).
struct WaitingPlace {
  WaitingPlace* prev = nullptr;
  WaitingPlace* next = nullptr;
  bool listed = false;
  std::weak_ptr<ClientSession> session;  // set once, before the first use
};

struct ProxySettings {
  std::vector<boost::asio::ip::tcp::endpoint> upstream;  // tried in order
  std::string upstreamHostHeader;                        // Host line for requests that came without one
  std::chrono::seconds idleTimeout{30};                  // between requests, and for any read or write
  std::chrono::seconds headTimeout{10};                  // to receive a whole request head
  std::chrono::seconds drainTimeout{10};                 // for responses in flight when stopping
  std::size_t maxConnections = 1024;                     // client connections at once
  std::size_t upstreamKeepalive = 64;                    // idle upstream connections kept
  std::chrono::seconds upstreamIdleTimeout{4};           // how long one is kept
  unsigned conversionWorkers = 0;                        // threads for large conversions; 0: none
  const FilterModule* filter = nullptr;                  // null: plain proxy
};

class ServerCore {
 public:
  ServerCore(boost::asio::io_context& io, ProxySettings settings);
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;
  ~ServerCore();

  const ProxySettings settings;
  boost::asio::io_context& io;
  UpstreamPool pool;
  // Threads that deliver the pieces of large captured responses to the
  // filter, so that their conversion does not hold up an I/O thread.
  std::optional<boost::asio::thread_pool> workers;
  std::atomic<bool> stopping{false};
  // Exchanges under way, and finished since the memory was last trimmed.
  std::atomic<std::size_t> activeExchanges{0};
  std::atomic<std::size_t> finishedExchanges{0};

  // ---- The register of client connections ---------------------------------
  void Register(ClientSession* session, std::weak_ptr<ClientSession> weak);
  // Forgets the connection; calls the room callback when one is armed, and
  // the last callback when this was the last connection while stopping.
  void Unregister(ClientSession* session);
  std::size_t ConnectionCount() const;
  std::vector<std::shared_ptr<ClientSession>> Connections() const;

  // The connection waits for a request head from now on (it goes to the end
  // of the list), or no longer.
  void EnterWaiting(WaitingPlace& place);
  void LeaveWaiting(WaitingPlace& place);
  // The connection that has waited longest for a head, taken off the list;
  // null when none waits.
  std::shared_ptr<ClientSession> TakeOldestWaiting();

  // Called once, on some thread, when the next connection goes.
  void WhenRoom(std::function<void()> callback);
  // Called when the last connection goes while stopping.
  void WhenLast(std::function<void()> callback);

  // Waits for the conversion workers to finish what they have.
  void JoinWorkers();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ClientSession*, std::weak_ptr<ClientSession>> live_;
  WaitingPlace* oldestWaiting_ = nullptr;
  WaitingPlace* newestWaiting_ = nullptr;
  std::function<void()> whenRoom_;
  std::function<void()> whenLast_;
};

}  // namespace deckferry
