#include "ProxyServer.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "FilterApi.h"
#include "FilterModule.h"
#include "HttpHead.h"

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
constexpr std::size_t kClientReadSize = 16 * 1024;
constexpr std::size_t kUpstreamReadSize = 64 * 1024;
// Keep-alive connections are closed after this many requests; this also
// bounds the filter memory (AllocMem) that one connection piles up.
constexpr unsigned kMaxRequestsPerConnection = 1000;
// AllocMem memory of one connection, all requests together.
constexpr std::size_t kMaxFilterMemory = 512u * 1024u * 1024u;
// After a final answer the host reads and drops what the client still sends
// for this long (and at most this much), so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// How long Stop() waits for connections to close before stopping the loop.
constexpr auto kStopGrace = std::chrono::seconds(5);

std::string_view ToStd(beast::string_view s) {
  return std::string_view(s.data(), s.size());
}

// Parses a client request into a RequestHead; body bytes go to `body`.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestHead head;
  http::verb verb = http::verb::unknown;
  std::string* body = nullptr;

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code&) override {
    verb = method;
    head.method.assign(methodText.data(), methodText.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    head.headers.Add(ToStd(name), ToStd(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Parses an upstream response into a ResponseHead; decoded body bytes go to
// `body`. headerJustDone is raised when the head is complete.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseHead head;
  std::string* body = nullptr;
  bool headerJustDone = false;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {
  }
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    head.status = code;
    head.reason.assign(reason.data(), reason.size());
    head.version = version;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    head.headers.Add(ToStd(name), ToStd(value));
  }
  void on_header_impl(beast::error_code&) override { headerJustDone = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    if (body != nullptr) body->append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// A header name as a filter passes it: "accept:" names the Accept header;
// a name without the colon is one of the request line's parts ("method",
// "url", "version") or, failing that, a header as well.
struct FilterHeaderName {
  std::string_view name;
  bool pseudo = false;
};

FilterHeaderName SplitFilterHeaderName(const char* text) {
  std::string_view n(text);
  if (!n.empty() && n.back() == ':') {
    n.remove_suffix(1);
    return {n, false};
  }
  const bool pseudo =
      EqualsIgnoreCase(n, "method") || EqualsIgnoreCase(n, "url") || EqualsIgnoreCase(n, "version");
  return {n, pseudo};
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool IsRetryableMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

}  // namespace

class ProxyConnection;

// State shared by the server and its connections.
struct ServerCore {
  ProxySettings settings;
  net::io_context* io = nullptr;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::unordered_map<ProxyConnection*, std::weak_ptr<ProxyConnection>> live;
  std::optional<net::strand<net::io_context::executor_type>> strand;  // acceptor and stop timer
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> stopTimer;

  void Register(ProxyConnection* c, std::weak_ptr<ProxyConnection> w) {
    std::lock_guard<std::mutex> lock(mutex);
    live.emplace(c, std::move(w));
  }
  void Unregister(ProxyConnection* c);
};

// One client connection and the upstream connection it uses. Every step runs
// on the connection's strand, one after another, so the filter's
// notifications for the connection never overlap.
class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  ProxyConnection(tcp::socket socket, std::shared_ptr<ServerCore> core)
      : core_(std::move(core)),
        filter_(core_->settings.filter),
        idle_(core_->settings.idleTimeout),
        client_(std::move(socket)),
        upstream_(client_.get_executor()) {
    std::memset(&context_, 0, sizeof context_);
    context_.cb = sizeof context_;
    context_.Revision = HTTP_FILTER_REVISION;
    context_.ServerContext = this;
    context_.pFilterContext = nullptr;
    context_.fIsSecurePort = 0;
    context_.GetServerVariable = &GetServerVariableThunk;
    context_.WriteClient = &WriteClientThunk;
    context_.AllocMem = &AllocMemThunk;
  }

  void Start() {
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
      if (self->core_->stopping) {
        self->Close();
        return;
      }
      self->BeginRequest();
    });
  }

  // Closes the connection from outside (server stop).
  void Abort() {
    net::dispatch(client_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  static ProxyConnection* FromContext(HTTP_FILTER_CONTEXT* pfc) {
    return pfc != nullptr ? static_cast<ProxyConnection*>(pfc->ServerContext) : nullptr;
  }

  bool Wants(uint32_t notification) const { return filter_ != nullptr && filter_->Wants(notification); }

  // ---- Reading a request head -------------------------------------------

  void BeginRequest() {
    if (closed_) return;
    req_.emplace();
    req_->header_limit(kMaxRequestHead);
    // Bodies are streamed, never held whole. (A limit of "none" is mishandled
    // by this Beast version, which compares it as smaller than any length.)
    req_->body_limit(std::numeric_limits<std::uint64_t>::max());
    req_->eager(false);  // stop after the head
    request_ = RequestHead();
    isHead_ = false;
    requestHasBody_ = false;
    expect100_ = false;
    sent100_ = false;
    retried_ = false;
    filterEnded_ = false;
    bytesToClient_ = 0;
    ContinueRequestHead();
  }

  void ContinueRequestHead() {
    // Blank lines in front of a request line are skipped.
    while (clientIn_.size() > 0) {
      const char c = *static_cast<const char*>(clientIn_.data().data());
      if (c != '\r' && c != '\n') break;
      clientIn_.consume(1);
    }
    if (clientIn_.size() > 0) {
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
    client_.expires_after(idle_);
    client_.async_read_some(clientIn_.prepare(kClientReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                // Closed by the client, gone quiet, or broken: nothing to answer.
                                self->Close();
                                return;
                              }
                              self->clientIn_.commit(n);
                              self->ContinueRequestHead();
                            });
  }

  void OnRequestHead() {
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
    std::string authority;
    if (!NormaliseTarget(request_.target, authority)) {
      Reject(400, "Bad Request", "The request target is malformed.");
      return;
    }
    if (!authority.empty()) request_.headers.Set("Host", authority);
    expect100_ =
        request_.version >= 11 && requestHasBody_ && request_.headers.HasToken("expect", "100-continue");

    if (Wants(SF_NOTIFY_PREPROC_HEADERS)) {
      HTTP_FILTER_PREPROC_HEADERS record;
      std::memset(&record, 0, sizeof record);
      record.GetHeader = &GetHeaderThunk;
      record.SetHeader = &SetHeaderThunk;
      record.AddHeader = &AddHeaderThunk;
      inPreproc_ = true;
      const uint32_t status = filter_->Notify(&context_, SF_NOTIFY_PREPROC_HEADERS, &record);
      inPreproc_ = false;
      if (status == SF_STATUS_REQ_ERROR) {
        Reject(500, "Internal Server Error", "The request was refused.");
        return;
      }
      if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN) {
        // The filter answered the request itself.
        const bool keep = status == SF_STATUS_REQ_FINISHED_KEEP_CONN && clientKeepAlive_ &&
                          !requestHasBody_ && bytesToClient_ > 0;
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
    upHead_.clear();
    if (!requestHasBody_) upHead_ = upOut_;  // kept for one retry on a stale connection
    ConnectUpstream();
  }

  // Answers a request that never reached the filter or the upstream, then
  // closes the connection.
  void Reject(int status, std::string_view reason, std::string_view message) {
    CloseUpstream();
    clientOut_.append(MakeSimpleResponse(status, reason, message, true, !isHead_));
    FlushClient([self = shared_from_this()] { self->LingerClose(); });
  }

  // ---- Forwarding the request ---------------------------------------------

  void ConnectUpstream() {
    if (upstreamConnected_) {
      SendRequest();
      return;
    }
    upstreamReused_ = false;
    upIn_.clear();
    upstream_.expires_after(idle_);
    upstream_.async_connect(core_->settings.upstream,
                            [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                              if (self->closed_) return;
                              if (ec) {
                                self->upstream_.close();
                                self->RespondGatewayError(ec == beast::error::timeout ? 504 : 502);
                                return;
                              }
                              beast::error_code ignored;
                              self->upstream_.socket().set_option(tcp::no_delay(true), ignored);
                              self->upstreamConnected_ = true;
                              self->SendRequest();
                            });
  }

  void SendRequest() {
    if (requestHasBody_) {
      ForwardBody();
    } else {
      WriteUpstream([self = shared_from_this()] { self->ReadResponse(); });
    }
  }

  // Moves what the client has sent of the body to the upstream, re-chunked
  // when the client sent it chunked.
  void ForwardBody() {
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
      if (p.chunked()) {
        AppendChunk(upOut_, body_);
        if (p.is_done()) upOut_.append(kLastChunk);
      } else {
        upOut_.append(body_);
      }
      body_.clear();
    }
    if (p.is_done()) {
      WriteUpstream([self = shared_from_this()] { self->ReadResponse(); });
      return;
    }
    WriteUpstream([self = shared_from_this()] { self->ReadBodyFromClient(); });
  }

  void ReadBodyFromClient() {
    if (expect100_ && !sent100_) {
      sent100_ = true;
      clientOut_.append("HTTP/1.1 100 Continue\r\n\r\n");
      FlushClient([self = shared_from_this()] { self->ReadBodyFromClient(); });
      return;
    }
    client_.expires_after(idle_);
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
  void WriteUpstream(Next next) {
    if (upOut_.empty()) {
      next();
      return;
    }
    upstream_.expires_after(idle_);
    net::async_write(
        upstream_, net::buffer(upOut_),
        [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) mutable {
          if (self->closed_) return;
          if (ec) {
            self->UpstreamFailed(ec);
            return;
          }
          self->upOut_.clear();
          next();
        });
  }

  // ---- Reading the response -----------------------------------------------

  void NewResponseParser() {
    resp_.emplace();
    resp_->header_limit(kMaxResponseHead);
    resp_->body_limit(std::numeric_limits<std::uint64_t>::max());
    resp_->eager(true);
    if (isHead_) resp_->skip(true);
    resp_->body = &body_;
  }

  void ReadResponse() {
    NewResponseParser();
    responseHeadSent_ = false;
    responseBytesSeen_ = false;
    body_.clear();
    if (upIn_.size() > 0) {
      ProcessResponseBytes();
    } else {
      ReadUpstream();
    }
  }

  void ReadUpstream() {
    upstream_.expires_after(idle_);
    upstream_.async_read_some(
        upIn_.prepare(kUpstreamReadSize),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnUpstreamRead(ec, n); });
  }

  void OnUpstreamRead(beast::error_code ec, std::size_t n) {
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

  // Parses what has arrived from the upstream and offers it to the filter:
  // the head as one piece, then the body bytes of this arrival as one piece
  // (one chunk when the client gets a chunked body), then the last chunk.
  void ProcessResponseBytes() {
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
          if (request_.version >= 11) {
            WriteClientResponseHead(resp_->head, false, false, false, clientOut_);
          }
          NewResponseParser();
          continue;
        }
        OnResponseHead();
        if (filterEnded_) break;
      }
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (!ec && upIn_.size() > kMaxResponseHead) ec = http::error::bad_chunk;  // see ForwardBody
    if (ec || (filterEnded_ && !resp_->is_done())) {
      if (ec) {
        UpstreamFailed(ec);
      } else {
        CloseUpstream();
        FlushClient([self = shared_from_this()] { self->LingerClose(); });
      }
      return;
    }
    if (!body_.empty()) {
      if (clientFraming_ == Framing::Chunked) {
        piece_.clear();
        AppendChunk(piece_, body_);
        Offer(piece_);
      } else {
        Offer(body_);
      }
      body_.clear();
    }
    if (resp_->is_done()) {
      if (clientFraming_ == Framing::Chunked) {
        piece_.assign(kLastChunk);
        Offer(piece_);
      }
      const bool upstreamReusable = upstreamConnected_ && resp_->keep_alive() && upIn_.size() == 0;
      FlushClient([self = shared_from_this(), upstreamReusable] { self->EndExchange(upstreamReusable); });
      return;
    }
    FlushClient([self = shared_from_this()] { self->ReadUpstream(); });
  }

  void OnResponseHead() {
    ResponseHead& head = resp_->head;
    const bool upstreamChunked = resp_->chunked();
    if (upstreamChunked) head.headers.Erase("content-length");  // chunked framing wins
    if (head.reason.empty() &&
        http::int_to_status(static_cast<unsigned>(head.status)) != http::status::unknown) {
      const auto reason = http::obsolete_reason(static_cast<http::status>(head.status));
      head.reason.assign(reason.data(), reason.size());
    }
    const bool bodyless = isHead_ || head.status == 204 || head.status == 304;
    bool announceChunked = false;
    if (bodyless) {
      clientFraming_ = Framing::None;
      // A HEAD answer describes the GET answer, framing included.
      announceChunked = isHead_ && upstreamChunked && request_.version >= 11;
    } else if (!upstreamChunked && resp_->content_length()) {
      clientFraming_ = Framing::Length;
    } else if (request_.version >= 11) {
      clientFraming_ = Framing::Chunked;
      announceChunked = true;
    } else {
      clientFraming_ = Framing::Close;  // an HTTP/1.0 client knows no chunks
    }
    closeClient_ = !clientKeepAlive_ || clientFraming_ == Framing::Close ||
                   requestsServed_ >= kMaxRequestsPerConnection || core_->stopping;
    piece_.clear();
    WriteClientResponseHead(head, announceChunked, closeClient_, !closeClient_ && request_.version < 11,
                            piece_);
    responseHeadSent_ = true;
    Offer(piece_);
  }

  // Offers one piece of the response to the filter; what the filter leaves of
  // it goes to the client.
  void Offer(std::string& piece) {
    if (piece.empty() || filterEnded_) return;
    if (!Wants(SF_NOTIFY_SEND_RAW_DATA)) {
      clientOut_.append(piece);
      bytesToClient_ += piece.size();
      return;
    }
    HTTP_FILTER_RAW_DATA raw;
    std::memset(&raw, 0, sizeof raw);
    raw.pvInData = piece.data();
    raw.cbInData = static_cast<uint32_t>(piece.size());
    raw.cbInBuffer = static_cast<uint32_t>(piece.size());
    const uint32_t status = filter_->Notify(&context_, SF_NOTIFY_SEND_RAW_DATA, &raw);
    if (raw.pvInData != nullptr && raw.cbInData > 0) {
      std::size_t n = raw.cbInData;
      if (raw.pvInData == piece.data() && n > piece.size()) n = piece.size();
      clientOut_.append(static_cast<const char*>(raw.pvInData), n);
      bytesToClient_ += n;
    }
    if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN ||
        status == SF_STATUS_REQ_ERROR) {
      // The filter has ended the response; its end on the wire is unknown.
      filterEnded_ = true;
    }
  }

  void UpstreamFailed(beast::error_code ec) {
    const bool wasReused = upstreamReused_;
    CloseUpstream();
    if (responseHeadSent_) {
      // Part of the response has gone out: its end cannot be shown any more.
      FlushClient([self = shared_from_this()] { self->LingerClose(); });
      return;
    }
    if (wasReused && !retried_ && !responseBytesSeen_ && !requestHasBody_ && ec != beast::error::timeout &&
        IsRetryableMethod(request_.method)) {
      // The kept upstream connection had been closed by the upstream while
      // idle: the request goes again on a fresh one.
      retried_ = true;
      upOut_ = upHead_;
      ConnectUpstream();
      return;
    }
    RespondGatewayError(ec == beast::error::timeout ? 504 : 502);
  }

  // The host's own answer when the upstream cannot give one. It goes through
  // the filter like any response, so a WAP client gets it converted.
  void RespondGatewayError(int status) {
    CloseUpstream();
    const bool bodyPending = requestHasBody_ && !req_->is_done();
    closeClient_ =
        !clientKeepAlive_ || bodyPending || requestsServed_ >= kMaxRequestsPerConnection || core_->stopping;
    const bool timeout = status == 504;
    std::string response = MakeSimpleResponse(
        status, timeout ? "Gateway Timeout" : "Bad Gateway",
        timeout ? "The web server did not answer in time." : "The web server cannot be reached.",
        closeClient_, !isHead_);
    const std::size_t split = response.find("\r\n\r\n") + 4;
    piece_.assign(response, 0, split);
    responseHeadSent_ = true;
    clientFraming_ = Framing::Length;
    Offer(piece_);
    if (response.size() > split) {
      piece_.assign(response, split);
      Offer(piece_);
    }
    FlushClient([self = shared_from_this()] { self->EndExchange(false); });
  }

  // The response is over: keep both connections for the next request, or
  // close.
  void EndExchange(bool upstreamReusable) {
    if (upstreamReusable) {
      upstreamReused_ = true;
    } else {
      CloseUpstream();
    }
    // A response that the filter held back whole will never reach the
    // client; closing tells the client so at once.
    if (closeClient_ || filterEnded_ || bytesToClient_ == 0) {
      LingerClose();
      return;
    }
    BeginRequest();
  }

  // ---- Writing to the client ----------------------------------------------

  template <class Next>
  void FlushClient(Next next) {
    if (clientOut_.empty()) {
      next();
      return;
    }
    // Bytes the filter writes while this is under way queue in clientOut_.
    writing_.swap(clientOut_);
    clientOut_.clear();
    client_.expires_after(idle_);
    net::async_write(
        client_, net::buffer(writing_),
        [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) mutable {
          if (self->closed_) return;
          if (ec) {
            self->Close();
            return;
          }
          if (self->writing_.capacity() > (1u << 20)) {
            std::string().swap(self->writing_);
          } else {
            self->writing_.clear();
          }
          self->FlushClient(std::move(next));
        });
  }

  // ---- Closing --------------------------------------------------------------

  void CloseUpstream() {
    if (!upstreamConnected_) return;
    beast::error_code ec;
    upstream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    upstream_.close();
    upstreamConnected_ = false;
    upstreamReused_ = false;
    upIn_.clear();
  }

  // Sends the end of the answer, then reads and drops what the client still
  // sends for a short while before closing, so that unread input does not
  // make the close a reset that destroys the answer on its way.
  void LingerClose() {
    if (closed_) return;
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

  void LingerRead() {
    clientIn_.clear();
    client_.async_read_some(clientIn_.prepare(kClientReadSize),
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

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    client_.socket().shutdown(tcp::socket::shutdown_both, ec);
    client_.close();
    if (upstreamConnected_) {
      upstream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      upstreamConnected_ = false;
    }
    upstream_.close();
    if (Wants(SF_NOTIFY_END_OF_NET_SESSION)) {
      filter_->Notify(&context_, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
    }
    filterMemory_.clear();
    core_->Unregister(this);
  }

  // ---- Server calls of the filter -----------------------------------------

  static int GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer,
                                    uint32_t* size) {
    ProxyConnection* self = FromContext(pfc);
    if (self == nullptr || name == nullptr || size == nullptr) return FILTER_FALSE;
    std::string value;
    if (!LookupServerVariable(self->request_, self->info_, name, value)) return FILTER_FALSE;
    return CopyOut(value, buffer, size) ? FILTER_TRUE : FILTER_FALSE;
  }

  static int WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, const void* buffer, uint32_t* size, uint32_t) {
    ProxyConnection* self = FromContext(pfc);
    if (self == nullptr || size == nullptr || self->closed_) return FILTER_FALSE;
    if (*size == 0) return FILTER_TRUE;
    if (buffer == nullptr) return FILTER_FALSE;
    self->clientOut_.append(static_cast<const char*>(buffer), *size);
    self->bytesToClient_ += *size;
    return FILTER_TRUE;
  }

  static void* AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t) {
    ProxyConnection* self = FromContext(pfc);
    if (self == nullptr || self->closed_) return nullptr;
    const std::size_t bytes = size == 0 ? 1 : size;
    if (bytes > kMaxFilterMemory - self->filterMemoryBytes_) return nullptr;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bytes]);
    if (!block) return nullptr;
    void* p = block.get();
    self->filterMemory_.push_back(std::move(block));
    self->filterMemoryBytes_ += bytes;
    return p;
  }

  static int GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size) {
    ProxyConnection* self = FromContext(pfc);
    if (self == nullptr || !self->inPreproc_ || name == nullptr || size == nullptr) {
      return FILTER_FALSE;
    }
    const FilterHeaderName n = SplitFilterHeaderName(name);
    std::string value;
    if (n.pseudo) {
      if (EqualsIgnoreCase(n.name, "method")) {
        value = self->request_.method;
      } else if (EqualsIgnoreCase(n.name, "url")) {
        value = self->request_.target;
      } else {
        value = self->request_.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
      }
    } else if (!self->request_.headers.Combined(n.name, value)) {
      return FILTER_FALSE;
    }
    return CopyOut(value, buffer, size) ? FILTER_TRUE : FILTER_FALSE;
  }

  static int SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
    ProxyConnection* self = FromContext(pfc);
    if (self == nullptr || !self->inPreproc_ || name == nullptr || value == nullptr) {
      return FILTER_FALSE;
    }
    const FilterHeaderName n = SplitFilterHeaderName(name);
    const std::string_view v(value);
    if (!IsValidHeaderValue(v)) return FILTER_FALSE;
    if (n.pseudo) {
      // Only the path can be changed, and only to another path on the upstream.
      if (!EqualsIgnoreCase(n.name, "url") || v.empty() || v.front() != '/' ||
          v.find(' ') != std::string_view::npos) {
        return FILTER_FALSE;
      }
      self->request_.target.assign(v);
      return FILTER_TRUE;
    }
    if (!IsValidHeaderName(n.name)) return FILTER_FALSE;
    if (v.empty()) {
      self->request_.headers.Erase(n.name);
    } else {
      self->request_.headers.Set(n.name, v);
    }
    return FILTER_TRUE;
  }

  static int AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
    ProxyConnection* self = FromContext(pfc);
    if (self == nullptr || !self->inPreproc_ || name == nullptr || value == nullptr) {
      return FILTER_FALSE;
    }
    const FilterHeaderName n = SplitFilterHeaderName(name);
    const std::string_view v(value);
    if (n.pseudo || !IsValidHeaderName(n.name) || !IsValidHeaderValue(v)) return FILTER_FALSE;
    self->request_.headers.Add(n.name, v);
    return FILTER_TRUE;
  }

  // ---- State ----------------------------------------------------------------

  std::shared_ptr<ServerCore> core_;
  const FilterModule* filter_;
  const std::chrono::seconds idle_;
  beast::tcp_stream client_;
  beast::tcp_stream upstream_;
  HTTP_FILTER_CONTEXT context_;
  ConnectionInfo info_;

  beast::flat_buffer clientIn_;
  beast::flat_buffer upIn_;
  std::string clientOut_;  // queued for the client
  std::string writing_;    // on its way to the client
  std::string upOut_;      // on its way to the upstream
  std::string upHead_;     // the last bodyless request head, for a retry
  std::string body_;       // body bytes of the current arrival
  std::string piece_;      // the piece offered to the filter

  std::optional<RequestParser> req_;
  std::optional<ResponseParser> resp_;
  RequestHead request_;

  std::vector<std::unique_ptr<unsigned char[]>> filterMemory_;
  std::size_t filterMemoryBytes_ = 0;

  Framing clientFraming_ = Framing::None;
  std::size_t bytesToClient_ = 0;  // of the current response, WriteClient included
  std::size_t lingerRead_ = 0;
  unsigned requestsServed_ = 0;
  bool closed_ = false;
  bool inPreproc_ = false;
  bool isHead_ = false;
  bool clientKeepAlive_ = false;
  bool closeClient_ = false;
  bool requestHasBody_ = false;
  bool expect100_ = false;
  bool sent100_ = false;
  bool upstreamConnected_ = false;
  bool upstreamReused_ = false;
  bool retried_ = false;
  bool responseHeadSent_ = false;
  bool responseBytesSeen_ = false;
  bool filterEnded_ = false;
};

void ServerCore::Unregister(ProxyConnection* c) {
  bool lastWhileStopping = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    live.erase(c);
    lastWhileStopping = stopping && live.empty();
  }
  if (lastWhileStopping && strand) {
    net::post(*strand, [this] {
      if (stopTimer) stopTimer->cancel();
    });
  }
}

ProxyServer::ProxyServer(net::io_context& io, ProxySettings settings)
    : io_(io), core_(std::make_shared<ServerCore>()) {
  core_->settings = std::move(settings);
  core_->io = &io_;
  core_->strand.emplace(net::make_strand(io_));
  core_->acceptor.emplace(*core_->strand);
}

ProxyServer::~ProxyServer() = default;

bool ProxyServer::Listen(const tcp::endpoint& where, std::string& error) {
  beast::error_code ec;
  tcp::acceptor& acceptor = *core_->acceptor;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where.address().to_string() + ":" + std::to_string(where.port()) + ": " +
            ec.message();
    return false;
  }
  return true;
}

tcp::endpoint ProxyServer::LocalEndpoint() const {
  beast::error_code ec;
  return core_->acceptor->local_endpoint(ec);
}

void ProxyServer::Start() {
  net::dispatch(*core_->strand, [this] { Accept(); });
}

void ProxyServer::Accept() {
  std::shared_ptr<ServerCore> core = core_;
  core->acceptor->async_accept(net::make_strand(io_), [this, core](beast::error_code ec, tcp::socket socket) {
    if (core->stopping || !core->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than
      // spin or give up.
      auto timer = std::make_shared<net::steady_timer>(*core->strand);
      timer->expires_after(std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) {
        if (!core_->stopping) Accept();
      });
      return;
    }
    std::make_shared<ProxyConnection>(std::move(socket), core)->Start();
    Accept();
  });
}

void ProxyServer::Stop() {
  std::shared_ptr<ServerCore> core = core_;
  net::dispatch(*core->strand, [core] {
    if (core->stopping.exchange(true)) return;
    beast::error_code ec;
    core->acceptor->close(ec);
    std::vector<std::shared_ptr<ProxyConnection>> connections;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      for (auto& [raw, weak] : core->live) {
        if (auto c = weak.lock()) connections.push_back(std::move(c));
      }
      if (core->live.empty()) return;
    }
    core->stopTimer.emplace(*core->strand);
    core->stopTimer->expires_after(kStopGrace);
    core->stopTimer->async_wait([core](beast::error_code waitError) {
      if (waitError) return;  // every connection closed in time
      core->io->stop();
    });
    for (auto& c : connections) c->Abort();
  });
}

std::size_t ProxyServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->live.size();
}

}  // namespace deckferry
