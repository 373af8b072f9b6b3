#include "ClientSession.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "FilterApi.h"
#include "FilterModule.h"

namespace deckferry {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A request head larger than this is answered with 431.
constexpr uint32_t kMaxRequestHead = 16 * 1024;
// An upstream response head larger than this counts as a broken upstream.
constexpr uint32_t kMaxResponseHead = 64 * 1024;
// Reads of a request head are small: a connection that waits for one holds
// little memory, however many there are.
constexpr std::size_t kHeadReadSize = 4 * 1024;
constexpr std::size_t kClientReadSize = 16 * 1024;
constexpr std::size_t kUpstreamReadSize = 64 * 1024;
// Buffers larger than this are given back between requests.
constexpr std::size_t kKeptBufferSize = 64 * 1024;
// Keep-alive connections are closed after this many requests.
constexpr unsigned kMaxRequestsPerConnection = 1000;
// A request whose head and body up to here were sent upstream can be sent
// again on a fresh connection when the pooled one turns out closed.
constexpr std::size_t kReplayLimit = 256 * 1024;
// A captured response longer than this is offered to the filter on a
// conversion worker: its conversion would hold up the I/O thread for more
// than a millisecond or two. Shorter ones are converted in place.
constexpr std::uint64_t kInlineConversionLimit = 64 * 1024;
// After a final answer the host reads and drops what the client still sends
// for this long (and at most this much), so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool IsRetryableMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE" || method == "POST" || method == "PATCH";
}

bool EndsResponse(uint32_t status) {
  return status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN ||
         status == SF_STATUS_REQ_ERROR;
}

void ShrinkIfLarge(std::string& s) {
  if (s.capacity() > kKeptBufferSize) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

ClientSession::ClientSession(tcp::socket socket, std::shared_ptr<ServerCore> core)
    : core_(std::move(core)),
      client_(std::move(socket)),
      upstream_(core_->io),
      upstreamTimer_(client_.get_executor()),
      filter_(core_->settings.filter, request_, info_, clientOut_) {}

ClientSession::~ClientSession() {
  // Torn down without closing (a server stopped with connections open): the
  // list of waiting connections must not keep this one.
  core_->LeaveWaiting(waiting_);
  if (inExchange_) --core_->activeExchanges;
}

void ClientSession::Start() {
  waiting_.session = weak_from_this();
  core_->Register(this, weak_from_this());
  net::dispatch(client_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    beast::error_code ec;
    self->client_.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint remote = self->client_.socket().remote_endpoint(ec);
    if (!ec) {
      self->info_.remoteAddress = remote.address().to_string();
      self->info_.remotePort = remote.port();
    }
    const tcp::endpoint local = self->client_.socket().local_endpoint(ec);
    if (!ec) {
      self->info_.localAddress = local.address().to_string();
      self->info_.localPort = local.port();
    }
    self->BeginRequest();
  });
}

void ClientSession::Abort() {
  net::dispatch(client_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void ClientSession::CloseIfWaiting() {
  net::dispatch(client_.get_executor(), [self = shared_from_this()] {
    if (self->waitingForHead_) self->Close();
  });
}

void ClientSession::Drain() {
  net::dispatch(client_.get_executor(), [self = shared_from_this()] {
    // A connection between requests, or still reading a request head, has
    // no response in flight: it closes now. One further on finishes its
    // response and then closes (the stopping flag makes every later step
    // close).
    if (self->waitingForHead_) self->Close();
  });
}

// ---- Reading a request head -------------------------------------------------

void ClientSession::BeginRequest() {
  if (closed_) return;
  if (inExchange_) {
    inExchange_ = false;
    --core_->activeExchanges;
    ++core_->finishedExchanges;
  }
  if (core_->stopping) {
    Close();
    return;
  }
  req_.emplace();
  req_->header_limit(kMaxRequestHead);
  // Bodies are streamed, never held whole. (A limit of "none" is mishandled
  // by this Beast version, which compares it as smaller than any length.)
  req_->body_limit(std::numeric_limits<std::uint64_t>::max());
  req_->eager(false);  // stop after the head
  resp_.reset();
  request_ = RequestHead();
  isHead_ = false;
  requestHasBody_ = false;
  expect100_ = false;
  sent100_ = false;
  retried_ = false;
  replayable_ = false;
  filterEnded_ = false;
  ownResponse_ = false;
  filter_.ResetWritten();
  // What a connection holds between requests stays small.
  ShrinkIfLarge(writing_);
  ShrinkIfLarge(clientOut_);
  ShrinkIfLarge(upOut_);
  ShrinkIfLarge(replay_);
  ShrinkIfLarge(body_);
  ShrinkIfLarge(bodyPiece_);
  ShrinkIfLarge(piece_);
  if (clientIn_.size() == 0 && clientIn_.capacity() > kClientReadSize) clientIn_.shrink_to_fit();
  // The upstream read buffer went back to the pool with its connection; one
  // of a connection that was closed goes now.
  upIn_ = beast::flat_buffer();

  // A request must start within the idle time and come whole within the
  // head time: counted from the connection's start for the first request,
  // from its first byte for a later one.
  const auto now = std::chrono::steady_clock::now();
  headStarted_ = false;
  startDeadline_ = now + core_->settings.idleTimeout;
  headDeadline_ =
      firstRequest_ ? now + core_->settings.headTimeout : std::chrono::steady_clock::time_point::max();
  waitingForHead_ = true;
  core_->EnterWaiting(waiting_);
  ContinueRequestHead();
}

void ClientSession::LeaveWaiting() {
  if (!waitingForHead_) return;
  waitingForHead_ = false;
  core_->LeaveWaiting(waiting_);
}

void ClientSession::ContinueRequestHead() {
  // Blank lines in front of a request line are skipped.
  while (clientIn_.size() > 0) {
    const char c = *static_cast<const char*>(clientIn_.data().data());
    if (c != '\r' && c != '\n') break;
    clientIn_.consume(1);
  }
  if (clientIn_.size() > 0) {
    if (!headStarted_) {
      headStarted_ = true;
      if (!firstRequest_) headDeadline_ = std::chrono::steady_clock::now() + core_->settings.headTimeout;
    }
    beast::error_code ec;
    const std::size_t used = req_->put(clientIn_.data(), ec);
    clientIn_.consume(used);
    if (ec == http::error::header_limit) {
      Reject(431, "Request Header Fields Too Large", "The request head is too large.");
      return;
    }
    if (ec && ec != http::error::need_more) {
      Reject(400, "Bad Request", "The request is malformed.");
      return;
    }
    if (!ec && req_->is_header_done()) {
      OnRequestHead();
      return;
    }
  }
  // The deadline is not moved by bytes arriving: a head sent a byte at a
  // time still has to be whole in time.
  client_.expires_at(headStarted_ ? headDeadline_ : std::min(startDeadline_, headDeadline_));
  client_.async_read_some(clientIn_.prepare(headStarted_ ? kClientReadSize : kHeadReadSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->closed_) return;
                            if (ec) {
                              // Closed by the client, too slow, or broken: nothing to answer.
                              self->Close();
                              return;
                            }
                            self->clientIn_.commit(n);
                            self->ContinueRequestHead();
                          });
}

void ClientSession::OnRequestHead() {
  LeaveWaiting();
  firstRequest_ = false;
  inExchange_ = true;
  ++core_->activeExchanges;
  RequestParser& p = *req_;
  request_ = std::move(p.head);
  ++requestsServed_;
  isHead_ = p.verb == http::verb::head;
  clientKeepAlive_ = p.keep_alive();
  const auto length = p.content_length();
  requestHasBody_ = p.chunked() || (length && *length > 0);

  if (p.verb == http::verb::connect) {
    Reject(405, "Method Not Allowed", "This server forwards no tunnels.");
    return;
  }
  int hostLines = 0;
  for (const HeaderField& f : request_.headers.Fields()) {
    if (EqualsIgnoreCase(f.name, "host")) ++hostLines;
  }
  if (hostLines > 1 || (request_.version >= 11 && hostLines == 0)) {
    Reject(400, "Bad Request", "The request needs exactly one Host header.");
    return;
  }
  // The chunked coding alone frames a body; anything else would be misread
  // (or lose a layer) on the way upstream. HTTP/1.0 has no transfer codings.
  std::string transferEncoding;
  if (request_.headers.Combined("transfer-encoding", transferEncoding) &&
      (request_.version < 11 || !IsChunkedAlone(transferEncoding))) {
    Reject(400, "Bad Request", "The request's transfer coding is not supported.");
    return;
  }
  std::string authority;
  if (!NormaliseTarget(request_.target, authority)) {
    Reject(400, "Bad Request", "The request target is malformed.");
    return;
  }
  if (!authority.empty()) request_.headers.Set("Host", authority);
  expect100_ =
      request_.version >= 11 && requestHasBody_ && request_.headers.HasToken("expect", "100-continue");

  if (filter_.Wants(SF_NOTIFY_PREPROC_HEADERS)) {
    const uint32_t status = filter_.PreprocHeaders(request_);
    if (status == SF_STATUS_REQ_ERROR) {
      Reject(500, "Internal Server Error", "The request was refused.");
      return;
    }
    if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN) {
      // The filter answered the request itself.
      const bool keep = status == SF_STATUS_REQ_FINISHED_KEEP_CONN && clientKeepAlive_ && !requestHasBody_ &&
                        filter_.Written() > 0;
      FlushClient([self = shared_from_this(), keep] {
        if (keep) {
          self->BeginRequest();
        } else {
          self->LingerClose();
        }
      });
      return;
    }
  }

  upOut_.clear();
  Framing framing = Framing::None;
  if (p.chunked()) {
    framing = Framing::Chunked;
  } else if (length) {
    framing = Framing::Length;
  }
  WriteUpstreamRequestHead(request_, framing, length ? *length : 0, core_->settings.upstreamHostHeader,
                           upOut_);
  // Kept for one retry on a fresh connection, with the body as far as it
  // fits.
  replay_ = upOut_;
  replayable_ = true;
  AcquireUpstream();
}

// Answers a request that never reached the upstream, then closes the
// connection.
void ClientSession::Reject(int status, std::string_view reason, std::string_view message) {
  LeaveWaiting();
  CloseUpstream();
  filter_.QueueDirect(MakeSimpleResponse(status, reason, message, true, !isHead_));
  FlushClient([self = shared_from_this()] { self->LingerClose(); });
}

// ---- Forwarding the request ---------------------------------------------------

void ClientSession::AcquireUpstream() {
  if (upstreamConnected_) {
    SendRequest();
    return;
  }
  if (std::optional<UpstreamConnection> pooled = core_->pool.Take()) {
    upstream_ = std::move(pooled->socket);
    upIn_ = std::move(pooled->in);
    upIn_.clear();
    upstreamConnected_ = true;
    upstreamReused_ = true;
    SendRequest();
    return;
  }
  ConnectUpstream();
}

// Every operation on the upstream connection runs with a deadline of the
// idle time; its handler runs on the connection's strand.
void ClientSession::StartUpstreamTimer() {
  const unsigned operation = ++upstreamOperation_;
  upstreamTimedOut_ = false;
  upstreamTimer_.expires_after(core_->settings.idleTimeout);
  upstreamTimer_.async_wait([self = shared_from_this(), operation](beast::error_code ec) {
    if (ec || operation != self->upstreamOperation_) return;
    self->upstreamTimedOut_ = true;
    beast::error_code ignored;
    self->upstream_.cancel(ignored);
  });
}

beast::error_code ClientSession::StopUpstreamTimer(beast::error_code ec) {
  ++upstreamOperation_;
  upstreamTimer_.cancel();
  if (ec == net::error::operation_aborted && upstreamTimedOut_) return beast::error::timeout;
  return ec;
}

void ClientSession::ConnectUpstream() {
  upstreamReused_ = false;
  upIn_.clear();
  StartUpstreamTimer();
  net::async_connect(
      upstream_, core_->settings.upstream,
      net::bind_executor(client_.get_executor(),
                         [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                           ec = self->StopUpstreamTimer(ec);
                           if (self->closed_) return;
                           if (ec) {
                             beast::error_code ignored;
                             self->upstream_.close(ignored);
                             self->RespondGatewayError(ec == beast::error::timeout ? 504 : 502);
                             return;
                           }
                           beast::error_code ignored;
                           self->upstream_.set_option(tcp::no_delay(true), ignored);
                           self->upstreamConnected_ = true;
                           self->SendRequest();
                         }));
}

void ClientSession::SendRequest() {
  if (requestHasBody_) {
    ForwardBody();
  } else {
    WriteUpstream([self = shared_from_this()] { self->ReadResponse(); });
  }
}

// Moves what the client has sent of the body to the upstream, re-chunked
// when the client sent it chunked.
void ClientSession::ForwardBody() {
  RequestParser& p = *req_;
  if (!p.is_done() && clientIn_.size() > 0) {
    p.eager(true);
    body_.clear();
    p.body = &body_;
    beast::error_code ec;
    while (clientIn_.size() > 0 && !p.is_done()) {
      const std::size_t used = p.put(clientIn_.data(), ec);
      clientIn_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    p.body = nullptr;
    // What stays unparsed is part of a chunk-size line or of the trailer
    // lines, which the parser does not bound by itself.
    if (ec || clientIn_.size() > kMaxRequestHead) {
      // The body is malformed (a bad chunk): the upstream has half a request.
      Reject(400, "Bad Request", "The request body is malformed.");
      return;
    }
    const std::size_t before = upOut_.size();
    if (p.chunked()) {
      AppendChunk(upOut_, body_);
      if (p.is_done()) upOut_.append(kLastChunk);
    } else {
      upOut_.append(body_);
    }
    if (replayable_ && !retried_) {
      if (replay_.size() + (upOut_.size() - before) > kReplayLimit) {
        replayable_ = false;
        std::string().swap(replay_);
      } else {
        replay_.append(upOut_, before, std::string::npos);
      }
    }
    body_.clear();
  }
  if (p.is_done()) {
    WriteUpstream([self = shared_from_this()] { self->ReadResponse(); });
    return;
  }
  WriteUpstream([self = shared_from_this()] { self->ReadBodyFromClient(); });
}

void ClientSession::ReadBodyFromClient() {
  if (expect100_ && !sent100_) {
    sent100_ = true;
    clientOut_.append("HTTP/1.1 100 Continue\r\n\r\n");
    FlushClient([self = shared_from_this()] { self->ReadBodyFromClient(); });
    return;
  }
  client_.expires_after(core_->settings.idleTimeout);
  client_.async_read_some(clientIn_.prepare(kClientReadSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->closed_) return;
                            if (ec) {
                              self->Close();  // the client left half-way through its body
                              return;
                            }
                            self->clientIn_.commit(n);
                            self->ForwardBody();
                          });
}

template <class Next>
void ClientSession::WriteUpstream(Next next) {
  if (upOut_.empty()) {
    next();
    return;
  }
  StartUpstreamTimer();
  net::async_write(
      upstream_, net::buffer(upOut_),
      net::bind_executor(client_.get_executor(), [self = shared_from_this(), next = std::move(next)](
                                                     beast::error_code ec, std::size_t) mutable {
        ec = self->StopUpstreamTimer(ec);
        if (self->closed_) return;
        if (ec) {
          self->UpstreamFailed(ec);
          return;
        }
        self->upOut_.clear();
        next();
      }));
}

// ---- Reading the response -------------------------------------------------------

void ClientSession::NewResponseParser() {
  resp_.emplace();
  resp_->header_limit(kMaxResponseHead);
  resp_->body_limit(std::numeric_limits<std::uint64_t>::max());
  resp_->eager(true);
  if (isHead_) resp_->skip(true);
  resp_->body = &body_;
}

void ClientSession::ReadResponse() {
  NewResponseParser();
  responseOffered_ = false;
  responseBytesSeen_ = false;
  body_.clear();
  if (upIn_.size() > 0) {
    ProcessResponseBytes();
  } else {
    ReadUpstream();
  }
}

void ClientSession::ReadUpstream() {
  StartUpstreamTimer();
  upstream_.async_read_some(
      upIn_.prepare(kUpstreamReadSize),
      net::bind_executor(client_.get_executor(),
                         [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                           self->OnUpstreamRead(self->StopUpstreamTimer(ec), n);
                         }));
}

void ClientSession::OnUpstreamRead(beast::error_code ec, std::size_t n) {
  if (closed_) return;
  if (ec == net::error::eof && resp_->is_header_done() && resp_->need_eof()) {
    // A body that runs to the end of the connection is complete now.
    beast::error_code eofError;
    resp_->put_eof(eofError);
    CloseUpstream();
    if (!eofError) {
      ProcessResponseBytes();
      return;
    }
  }
  if (ec) {
    UpstreamFailed(ec);
    return;
  }
  upIn_.commit(n);
  responseBytesSeen_ = true;
  ProcessResponseBytes();
}

// Parses what has arrived from the upstream, then offers it to the filter:
// the head as one piece, the body bytes of this arrival as one piece (one
// chunk when the client gets a chunked body), then the last chunk and the
// end of the request.
void ClientSession::ProcessResponseBytes() {
  beast::error_code ec;
  while (upIn_.size() > 0 && !resp_->is_done()) {
    const std::size_t used = resp_->put(upIn_.data(), ec);
    upIn_.consume(used);
    if (resp_->headerJustDone) {
      resp_->headerJustDone = false;
      const int status = resp_->head.status;
      if (status >= 100 && status < 200) {
        if (status == 101) {
          ec = http::error::bad_value;  // no protocol switch was asked for
          break;
        }
        // An interim answer goes to the client as it is, past the filter,
        // which only ever sees final responses.
        if (request_.version >= 11) WriteClientResponseHead(resp_->head, false, false, false, clientOut_);
        NewResponseParser();
        continue;
      }
      beast::error_code headError;
      OnResponseHead(headError);
      if (headError) {
        ec = headError;
        break;
      }
    }
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && upIn_.size() > kMaxResponseHead) ec = http::error::bad_chunk;  // see ForwardBody
  if (ec) {
    UpstreamFailed(ec);
    return;
  }
  if (!body_.empty()) {
    bodyOffered_ += body_.size();
    if (clientFraming_ == Framing::Chunked) {
      AppendChunk(bodyPiece_, body_);
    } else if (bodyPiece_.empty()) {
      bodyPiece_.swap(body_);  // the arrival is the piece: no copy
    } else {
      bodyPiece_.append(body_);
    }
    body_.clear();
  }
  if (resp_->is_done()) {
    lastChunkPending_ = clientFraming_ == Framing::Chunked;
    endPending_ = true;
  }
  OfferBatch();
}

void ClientSession::OnResponseHead(beast::error_code& ec) {
  ResponseHead& head = resp_->head;
  // The chunked coding alone is read; any other would reach the client
  // without its name and be misread there.
  std::string transferEncoding;
  if (head.headers.Combined("transfer-encoding", transferEncoding) && !IsChunkedAlone(transferEncoding)) {
    ec = http::error::bad_transfer_encoding;
    return;
  }
  const bool upstreamChunked = resp_->chunked();
  if (upstreamChunked) head.headers.Erase("content-length");  // chunked framing wins
  if (head.reason.empty() &&
      http::int_to_status(static_cast<unsigned>(head.status)) != http::status::unknown) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(head.status));
    head.reason.assign(reason.data(), reason.size());
  }
  const bool bodyless = isHead_ || head.status == 204 || head.status == 304;
  announceChunked_ = false;
  expectedBody_ = 0;
  bodyOffered_ = 0;
  if (bodyless) {
    clientFraming_ = Framing::None;
    // A HEAD answer describes the GET answer, framing included.
    announceChunked_ = isHead_ && upstreamChunked && request_.version >= 11;
  } else if (!upstreamChunked && resp_->content_length()) {
    clientFraming_ = Framing::Length;
    expectedBody_ = *resp_->content_length();
  } else if (request_.version >= 11) {
    clientFraming_ = Framing::Chunked;
    announceChunked_ = true;
  } else {
    clientFraming_ = Framing::Close;  // an HTTP/1.0 client knows no chunks
  }
  closeClient_ = !clientKeepAlive_ || clientFraming_ == Framing::Close ||
                 requestsServed_ >= kMaxRequestsPerConnection || core_->stopping;
  headPending_ = true;
}

void ClientSession::OfferBatch() {
  if (headPending_) {
    headPending_ = false;
    OfferHead();
  }
  if (!bodyPiece_.empty() || lastChunkPending_ || endPending_) {
    if (ShouldOffload()) {
      // The filter is capturing a large response; the piece that completes
      // it starts a long conversion. The strand waits for the worker: no
      // other step of this connection runs meanwhile.
      offloaded_ = true;
      net::post(*core_->workers, [self = shared_from_this(), strand = client_.get_executor()] {
        self->OfferRest();
        net::post(strand, [self] {
          self->offloaded_ = false;
          if (self->closeWanted_) {
            self->Close();
            return;
          }
          self->AfterBatch();
        });
      });
      return;
    }
    OfferRest();
  }
  AfterBatch();
}

bool ClientSession::ShouldOffload() const {
  // A filter that let nothing of the response through yet is holding it.
  const bool held = responseOffered_ && filter_.Written() == 0 && filter_.Wants(SF_NOTIFY_SEND_RAW_DATA);
  return core_->workers && held && !filterEnded_ &&
         (expectedBody_ > kInlineConversionLimit || bodyOffered_ > kInlineConversionLimit);
}

void ClientSession::OfferHead() {
  ResponseHead& head = ownResponse_ ? ownHead_ : resp_->head;
  if (filter_.Wants(SF_NOTIFY_SEND_RESPONSE)) Notified(filter_.SendResponse(head));
  piece_.clear();
  WriteClientResponseHead(head, announceChunked_, closeClient_, !closeClient_ && request_.version < 11,
                          piece_);
  responseOffered_ = true;
  Offer(piece_);
}

void ClientSession::OfferRest() {
  if (!bodyPiece_.empty()) {
    Offer(bodyPiece_);
    bodyPiece_.clear();
  }
  if (lastChunkPending_) {
    lastChunkPending_ = false;
    piece_.assign(kLastChunk);
    Offer(piece_);
  }
  if (endPending_) {
    endPending_ = false;
    if (!filterEnded_ && filter_.Wants(SF_NOTIFY_END_OF_REQUEST)) Notified(filter_.EndOfRequest());
  }
}

// Offers one piece of the response to the filter; what the filter leaves of
// it goes to the client.
void ClientSession::Offer(std::string& piece) {
  if (piece.empty() || filterEnded_) return;
  if (!filter_.Wants(SF_NOTIFY_SEND_RAW_DATA)) {
    filter_.QueueDirect(piece);
    return;
  }
  Notified(filter_.SendRawData(piece));
}

void ClientSession::Notified(uint32_t status) {
  // The filter has ended the response; its end on the wire is unknown.
  if (EndsResponse(status)) filterEnded_ = true;
}

void ClientSession::AfterBatch() {
  const bool done = ownResponse_ || resp_->is_done();
  if (filterEnded_) {
    CloseUpstream();
    FlushClient([self = shared_from_this()] { self->LingerClose(); });
    return;
  }
  if (done) {
    // The upstream connection goes back to the pool at once, before the
    // client has been sent the end of the answer.
    if (!ownResponse_ && upstreamConnected_ && resp_->keep_alive() && upIn_.size() == 0) {
      GiveUpstreamBack();
    } else {
      CloseUpstream();
    }
    FlushClient([self = shared_from_this()] { self->EndExchange(); });
    return;
  }
  FlushClient([self = shared_from_this()] { self->ReadUpstream(); });
}

void ClientSession::UpstreamFailed(beast::error_code ec) {
  const bool wasReused = upstreamReused_;
  CloseUpstream();
  bodyPiece_.clear();
  headPending_ = lastChunkPending_ = endPending_ = false;
  // Once part of the response reached the client, its end cannot be shown
  // any more. A filter that held all of it back starts afresh with the
  // host's own answer when it can be told so.
  if (filter_.Written() > 0 || (responseOffered_ && !filter_.Wants(SF_NOTIFY_SEND_RESPONSE))) {
    FlushClient([self = shared_from_this()] { self->LingerClose(); });
    return;
  }
  if (wasReused && !retried_ && !responseBytesSeen_ && replayable_ && ec != beast::error::timeout &&
      IsRetryableMethod(request_.method)) {
    // The pooled connection had been closed by the upstream: the request
    // goes again, as far as it was sent, on a fresh one.
    retried_ = true;
    upOut_ = std::move(replay_);
    replay_.clear();
    ConnectUpstream();
    return;
  }
  RespondGatewayError(ec == beast::error::timeout ? 504 : 502);
}

// The host's own answer when the upstream cannot give one. It goes through
// the filter like any response, so a WAP client gets it converted.
void ClientSession::RespondGatewayError(int status) {
  CloseUpstream();
  const bool bodyPending = requestHasBody_ && !req_->is_done();
  closeClient_ =
      !clientKeepAlive_ || bodyPending || requestsServed_ >= kMaxRequestsPerConnection || core_->stopping;
  const bool timeout = status == 504;
  const std::string_view reason = timeout ? "Gateway Timeout" : "Bad Gateway";
  const std::string page = MakeSimplePage(
      status, reason,
      timeout ? "The web server did not answer in time." : "The web server cannot be reached.");
  ownHead_ = ResponseHead();
  ownHead_.status = status;
  ownHead_.reason.assign(reason);
  ownHead_.headers.Add("Content-Type", "text/html");
  ownHead_.headers.Add("Content-Length", std::to_string(page.size()));
  ownResponse_ = true;
  clientFraming_ = Framing::Length;
  announceChunked_ = false;
  expectedBody_ = page.size();
  bodyOffered_ = 0;
  headPending_ = true;
  bodyPiece_ = isHead_ ? std::string() : page;
  lastChunkPending_ = false;
  endPending_ = true;
  OfferBatch();
}

// The response is over: keep the client connection for its next request,
// or close it.
void ClientSession::EndExchange() {
  // A response that the filter held back whole will never reach the
  // client; closing tells the client so at once.
  if (closeClient_ || filterEnded_ || filter_.Written() == 0 || core_->stopping) {
    LingerClose();
    return;
  }
  BeginRequest();
}

// ---- Writing to the client ---------------------------------------------------------

template <class Next>
void ClientSession::FlushClient(Next next) {
  if (clientOut_.empty()) {
    next();
    return;
  }
  // Bytes the filter writes while this is under way queue in clientOut_.
  writing_.swap(clientOut_);
  clientOut_.clear();
  client_.expires_after(core_->settings.idleTimeout);
  net::async_write(
      client_, net::buffer(writing_),
      [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) mutable {
        if (self->closed_) return;
        if (ec) {
          self->Close();
          return;
        }
        ShrinkIfLarge(self->writing_);
        self->FlushClient(std::move(next));
      });
}

// ---- Closing ---------------------------------------------------------------------------

void ClientSession::CloseUpstream() {
  if (!upstreamConnected_) return;
  beast::error_code ec;
  upstream_.shutdown(tcp::socket::shutdown_both, ec);
  upstream_.close(ec);
  upstreamConnected_ = false;
  upstreamReused_ = false;
  upIn_.clear();
}

void ClientSession::GiveUpstreamBack() {
  if (!upstreamConnected_) return;
  upstreamConnected_ = false;
  upstreamReused_ = false;
  core_->pool.Give(UpstreamConnection{std::move(upstream_), std::move(upIn_)});
  upIn_ = beast::flat_buffer();
}

// Sends the end of the answer, then reads and drops what the client still
// sends for a short while before closing, so that unread input does not
// make the close a reset that destroys the answer on its way.
void ClientSession::LingerClose() {
  if (closed_) return;
  LeaveWaiting();
  CloseUpstream();
  beast::error_code ec;
  client_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  lingerRead_ = 0;
  client_.expires_after(kLingerTime);
  LingerRead();
}

void ClientSession::LingerRead() {
  clientIn_.clear();
  client_.async_read_some(clientIn_.prepare(kHeadReadSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->closed_) return;
                            self->lingerRead_ += n;
                            if (ec || self->lingerRead_ > kLingerBytes) {
                              self->Close();
                              return;
                            }
                            self->LingerRead();
                          });
}

void ClientSession::Close() {
  if (closed_) return;
  if (offloaded_) {
    // A worker is inside the filter for this connection: close once it is
    // back.
    closeWanted_ = true;
    return;
  }
  closed_ = true;
  LeaveWaiting();
  beast::error_code ec;
  client_.socket().shutdown(tcp::socket::shutdown_both, ec);
  client_.close();
  if (upstreamConnected_) {
    upstream_.shutdown(tcp::socket::shutdown_both, ec);
    upstreamConnected_ = false;
  }
  upstream_.close(ec);
  upstreamTimer_.cancel();
  filter_.EndOfNetSession();
  if (inExchange_) {
    inExchange_ = false;
    --core_->activeExchanges;
    ++core_->finishedExchanges;
  }
  core_->Unregister(this);
}

}  // namespace deckferry
