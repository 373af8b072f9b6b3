// Request and response heads as the host keeps them between parsing and
// forwarding, and the pieces of HTTP text it writes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace deckferry {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

struct HeaderField {
  std::string name;
  std::string value;
};

// Header lines in arrival order; names compared ignoring letter case.
class HeaderList {
 public:
  void Add(std::string_view name, std::string_view value);
  // The first line of that name, or null.
  const std::string* Find(std::string_view name) const;
  // Every line of that name, joined by ", ". False when there is none.
  bool Combined(std::string_view name, std::string& out) const;
  // The first line of that name gets the value and later ones go; added at
  // the end when there is none.
  void Set(std::string_view name, std::string_view value);
  void Erase(std::string_view name);
  // True when a comma-separated element of any line of that name equals
  // token, ignoring letter case and surrounding blanks.
  bool HasToken(std::string_view name, std::string_view token) const;
  const std::vector<HeaderField>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  HeaderList headers;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  int version = 11;
  HeaderList headers;
};

// How a message body is delimited on the wire.
enum class Framing { None, Length, Chunked, Close };

// The request target as forwarded: origin form ("/path?query") or "*". An
// absolute-form target ("http://host/path") loses its scheme and authority,
// which goes to `authority`: requests only ever go to the configured
// upstream. Gives false for a target that is neither.
bool NormaliseTarget(std::string& target, std::string& authority);

// Writes the head that goes upstream: request line, the client's header
// lines without the hop-by-hop ones (and those its Connection header names),
// without Expect (the host answers 100-continue itself), the body framing
// of `framing`/`length`, and Host when the request had none.
void WriteUpstreamRequestHead(const RequestHead& head, Framing framing, uint64_t length,
                              std::string_view defaultHost, std::string& out);

// Writes the head that goes to the client: status line, the upstream's
// header lines without the hop-by-hop ones (Transfer-Encoding among them, and
// those its Connection header names), then "Transfer-Encoding: chunked" when
// `chunked`, and a Connection line when the connection closes or an HTTP/1.0
// client keeps it open.
void WriteClientResponseHead(const ResponseHead& head, bool chunked, bool closeConnection,
                             bool keepAliveHttp10, std::string& out);

// Appends data as one chunk of a chunked body (nothing for empty data).
void AppendChunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The HTML page of a response of the host's own.
std::string MakeSimplePage(int status, std::string_view reason, std::string_view message);

// A complete response of the host's own: status line, Content-Type
// text/html, Content-Length, optional "Connection: close", and the page
// (left out when withBody is false, for HEAD).
std::string MakeSimpleResponse(int status, std::string_view reason, std::string_view message,
                               bool closeConnection, bool withBody);

// True when a Transfer-Encoding value (all its lines joined) is the chunked
// coding alone, in any letter case: the only transfer coding the host
// reads. Anything else ("xchunked", "gzip, chunked", "chunked, chunked")
// would lose or misread a layer of the body.
bool IsChunkedAlone(std::string_view transferEncoding);

// What the connection knows about itself, for server variables.
struct ConnectionInfo {
  std::string remoteAddress;
  uint16_t remotePort = 0;
  std::string localAddress;
  uint16_t localPort = 0;
};

// The value of a server variable of the request, as the filter asks for it
// ("HTTP_USER_AGENT", "REQUEST_METHOD", "HTTP_<NAME>" for any header, ...).
// Gives false when the variable is unknown or the request has no such header.
bool LookupServerVariable(const RequestHead& request, const ConnectionInfo& connection, std::string_view name,
                          std::string& value);

// Copies value with a closing NUL into buffer of *size bytes. On success
// *size becomes the bytes written, NUL included; when it does not fit (or
// buffer is null) nothing is written, *size becomes the capacity needed and
// the result is false.
bool CopyOut(std::string_view value, void* buffer, uint32_t* size);

}  // namespace deckferry
