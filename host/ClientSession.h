// One client connection: reads its requests, forwards each to the upstream
// over a pooled connection, and passes the request head and every piece of
// the response through the filter module on the way. Every step runs on the
// connection's strand, one after another, so the module's notifications for
// the connection never overlap; the pieces of a large captured response are
// offered on a conversion worker while the strand waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "FilterSession.h"
#include "HttpHead.h"
#include "HttpParsers.h"
#include "ServerCore.h"

namespace deckferry {

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Registers the connection and starts reading its first request.
  void Start();
  // Closes the connection at once (server stop after the drain time).
  void Abort();
  // Closes the connection if it is waiting for a request head (to make room
  // for a new one on a full server).
  void CloseIfWaiting();
  // The server is stopping: a connection between requests closes now; one
  // with a response under way closes once that response is complete.
  void Drain();

 private:
  // ---- Reading a request head
  void BeginRequest();
  void ContinueRequestHead();
  void OnRequestHead();
  void Reject(int status, std::string_view reason, std::string_view message);
  void LeaveWaiting();

  // ---- Forwarding the request
  void AcquireUpstream();
  void ConnectUpstream();
  void SendRequest();
  void ForwardBody();
  void ReadBodyFromClient();
  template <class Next>
  void WriteUpstream(Next next);
  void StartUpstreamTimer();
  // Ends the deadline of the operation that completed with `ec`; gives
  // beast::error::timeout in place of the cancellation the deadline caused.
  boost::beast::error_code StopUpstreamTimer(boost::beast::error_code ec);

  // ---- Reading the response and offering it to the filter
  void NewResponseParser();
  void ReadResponse();
  void ReadUpstream();
  void OnUpstreamRead(boost::beast::error_code ec, std::size_t n);
  void ProcessResponseBytes();
  void OnResponseHead(boost::beast::error_code& ec);
  void OfferBatch();
  bool ShouldOffload() const;
  void OfferHead();
  void OfferRest();
  void Offer(std::string& piece);
  void Notified(uint32_t status);
  void AfterBatch();
  void UpstreamFailed(boost::beast::error_code ec);
  void RespondGatewayError(int status);
  void EndExchange();

  // ---- Writing to the client, and closing
  template <class Next>
  void FlushClient(Next next);
  void CloseUpstream();
  void GiveUpstreamBack();
  void LingerClose();
  void LingerRead();
  void Close();

  std::shared_ptr<ServerCore> core_;
  boost::beast::tcp_stream client_;
  // The upstream connection: a socket of the io_context, so that it can go
  // into the shared pool and come out in another connection; its handlers
  // are bound to this connection's strand.
  boost::asio::ip::tcp::socket upstream_;
  boost::asio::steady_timer upstreamTimer_;
  ConnectionInfo info_;
  RequestHead request_;
  std::string clientOut_;  // queued for the client
  FilterSession filter_;

  boost::beast::flat_buffer clientIn_;
  boost::beast::flat_buffer upIn_;
  std::string writing_;    // on its way to the client
  std::string upOut_;      // on its way to the upstream
  std::string replay_;     // what was sent upstream for this request, for one retry
  std::string body_;       // body bytes of the current arrival
  std::string bodyPiece_;  // the body piece to offer next
  std::string piece_;      // the piece being offered

  std::optional<RequestParser> req_;
  std::optional<ResponseParser> resp_;
  ResponseHead ownHead_;  // the head of a response the host makes itself

  std::chrono::steady_clock::time_point startDeadline_;  // for the first byte of a request
  std::chrono::steady_clock::time_point headDeadline_;   // for the whole head
  Framing clientFraming_ = Framing::None;
  std::uint64_t expectedBody_ = 0;  // the response's announced length, 0 when unknown
  std::uint64_t bodyOffered_ = 0;   // body bytes of the response offered so far
  WaitingPlace waiting_;            // in the server's list of connections waiting for a head
  std::size_t lingerRead_ = 0;
  unsigned requestsServed_ = 0;
  unsigned upstreamOperation_ = 0;  // counts upstream operations, so a late deadline misses the next

  bool closed_ = false;
  bool waitingForHead_ = false;  // listed in waiting_
  bool offloaded_ = false;       // the filter is being offered pieces on a worker
  bool closeWanted_ = false;     // Abort came while offloaded
  bool firstRequest_ = true;
  bool headStarted_ = false;  // a byte of the current request head has come
  bool inExchange_ = false;
  bool isHead_ = false;
  bool clientKeepAlive_ = false;
  bool closeClient_ = false;
  bool requestHasBody_ = false;
  bool expect100_ = false;
  bool sent100_ = false;
  bool upstreamConnected_ = false;
  bool upstreamTimedOut_ = false;
  bool upstreamReused_ = false;
  bool retried_ = false;
  bool replayable_ = false;
  bool responseOffered_ = false;    // a response head went to the filter
  bool responseBytesSeen_ = false;  // the upstream sent something for this request
  bool ownResponse_ = false;        // the response is the host's own
  bool announceChunked_ = false;
  bool headPending_ = false;
  bool lastChunkPending_ = false;
  bool endPending_ = false;
  bool filterEnded_ = false;
};

}  // namespace deckferry
