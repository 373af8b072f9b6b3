/*
 * Holds the HTTP/1.x head helpers the host shares. HeaderList keeps header lines in arrival order
 * and matches names without regard to ASCII case. Write functions turn parsed heads into wire text
 * for the upstream or the client. They drop hop-by-hop lines and add the framing lines the caller
 * chose. LookupServerVariable and CopyOut answer a module's server-variable requests from the
 * current request and connection addresses. CopyOut copies a value out as a NUL-terminated string
 * with the caller's size protocol.
 */
#include "HttpHead.h"

#include <array>
#include <cstring>

namespace deckferry {
namespace {

// ASCII only; bytes outside A to Z are returned unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strips spaces and tabs only, not CR or LF.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on every comma-separated element of value, trimmed, non-empty.
template <class F>
bool AnyListElement(std::string_view value, F f) {
  // Returns as soon as f accepts an element; empty elements such as in "a,,b" are skipped.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // With no comma left, substr(0, npos) takes the rest of the value.
    std::string_view element = TrimBlanks(value.substr(0, comma));
    if (!element.empty() && f(element)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Lines that describe one hop of the transfer, never forwarded as they are.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-connection",  "te",
    "trailer",    "upgrade",    "transfer-encoding", "http2-settings"};

bool IsHopByHop(std::string_view name) {
  for (std::string_view h : kHopByHop) {
    if (EqualsIgnoreCase(name, h)) return true;
  }
  return false;
}

// True when the Connection lines of `headers` name the field.
bool NamedByConnection(const HeaderList& headers, std::string_view name) {
  // Lets a sender mark extra lines as hop-by-hop: "Connection: X-Trace" drops every X-Trace line
  // when forwarding.
  return headers.HasToken("connection", name);
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Writes digits least significant first, then reverses them. For example, 404 is stored as "404"
// backwards and appended as "404". Zero gives "0" because the loop runs once.
void AppendDecimal(std::string& out, uint64_t n) {
  // 24 bytes is more than the 20 digits of the largest uint64_t.
  char digits[24];
  size_t len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) out.push_back(digits[--len]);
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  fields_.push_back(HeaderField{std::string(name), std::string(value)});
}

// Returns only the first matching line's value; the pointer is invalidated by any later change to
// the list.
const std::string* HeaderList::Find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

// Example: lines "Accept: a" and "accept: b" give "a, b". out is cleared even when nothing
// matches.
bool HeaderList::Combined(std::string_view name, std::string& out) const {
  bool found = false;
  out.clear();
  for (const HeaderField& f : fields_) {
    if (!EqualsIgnoreCase(f.name, name)) continue;
    if (found) out.append(", ");
    out.append(f.value);
    found = true;
  }
  return found;
}

// Keeps the first matching line where it is, with the new value, and removes later duplicates. A
// new name is appended at the end.
void HeaderList::Set(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (size_t i = 0; i < fields_.size();) {
    if (EqualsIgnoreCase(fields_[i].name, name)) {
      if (!replaced) {
        fields_[i].value.assign(value);
        replaced = true;
        ++i;
      } else {
        // i is not advanced because erasing moves the next field into slot i.
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else {
      ++i;
    }
  }
  if (!replaced) Add(name, value);
}

// Removes every line with that name.
void HeaderList::Erase(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualsIgnoreCase(f.name, name); });
}

// Example: "Connection: keep-alive, Upgrade" has token "upgrade"; the token must match a whole
// comma-separated element, not a substring.
bool HeaderList::HasToken(std::string_view name, std::string_view token) const {
  for (const HeaderField& f : fields_) {
    if (!EqualsIgnoreCase(f.name, name)) continue;
    if (AnyListElement(f.value, [&](std::string_view e) { return EqualsIgnoreCase(e, token); })) {
      return true;
    }
  }
  return false;
}

bool NormaliseTarget(std::string& target, std::string& authority) {
  authority.clear();
  if (target == "*") return true;
  if (!target.empty() && target.front() == '/') return true;
  std::string_view t(target);
  size_t schemeLength = 0;
  if (t.size() >= 7 && EqualsIgnoreCase(t.substr(0, 7), "http://")) {
    schemeLength = 7;
  } else if (t.size() >= 8 && EqualsIgnoreCase(t.substr(0, 8), "https://")) {
    schemeLength = 8;
  } else {
    return false;
  }
  std::string_view rest = t.substr(schemeLength);
  const size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // rfind so that only the text after the last '@' counts as host and port.
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty()) return false;
  std::string path;
  if (end == std::string_view::npos) {
    path = "/";
  } else {
    std::string_view tail = rest.substr(end);
    const size_t hash = tail.find('#');
    tail = tail.substr(0, hash);
    if (tail.empty() || tail.front() != '/') path = "/";
    path.append(tail);
  }
  authority.assign(auth);
  target = std::move(path);
  return true;
}

// The request line is always sent as HTTP/1.1. The original Content-Length, Expect and hop-by-hop
// lines are dropped, and framing comes only from the caller. A framing other than Chunked or
// Length adds no body framing line.
void WriteUpstreamRequestHead(const RequestHead& head, Framing framing, uint64_t length,
                              std::string_view defaultHost, std::string& out) {
  out.append(head.method);
  out.push_back(' ');
  out.append(head.target);
  out.append(" HTTP/1.1\r\n");
  bool sawHost = false;
  for (const HeaderField& f : head.headers.Fields()) {
    if (IsHopByHop(f.name) || EqualsIgnoreCase(f.name, "content-length") ||
        EqualsIgnoreCase(f.name, "expect") || NamedByConnection(head.headers, f.name)) {
      continue;
    }
    if (EqualsIgnoreCase(f.name, "host")) {
      // Later Host lines are dropped, so the upstream sees only the first.
      if (sawHost) continue;  // one Host line only
      sawHost = true;
    }
    AppendLine(out, f.name, f.value);
  }
  // defaultHost stands in only when the client sent no Host line at all.
  if (!sawHost) AppendLine(out, "Host", defaultHost);
  if (framing == Framing::Chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (framing == Framing::Length) {
    out.append("Content-Length: ");
    AppendDecimal(out, length);
    out.append("\r\n");
  }
  out.append("\r\n");
}

// The status line always says HTTP/1.1. Connection: close wins over the keep-alive line, which is
// written only when the connection stays open for an HTTP/1.0 client.
void WriteClientResponseHead(const ResponseHead& head, bool chunked, bool closeConnection,
                             bool keepAliveHttp10, std::string& out) {
  out.append("HTTP/1.1 ");
  AppendDecimal(out, static_cast<uint64_t>(head.status));
  out.push_back(' ');
  out.append(head.reason);
  out.append("\r\n");
  for (const HeaderField& f : head.headers.Fields()) {
    if (IsHopByHop(f.name) || NamedByConnection(head.headers, f.name)) continue;
    AppendLine(out, f.name, f.value);
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (closeConnection) {
    out.append("Connection: close\r\n");
  } else if (keepAliveHttp10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

// Example: 300 bytes gives "12c\r\n" followed by the data and "\r\n". Empty data is skipped
// because a zero-size chunk would end the chunked body.
void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  size_t len = 0;
  size_t n = data.size();
  do {
    digits[len++] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  while (len > 0) out.push_back(digits[--len]);
  out.append("\r\n");
  out.append(data);
  out.append("\r\n");
}

std::string MakeSimplePage(int status, std::string_view reason, std::string_view message) {
  std::string body = "<html><head><title>";
  AppendDecimal(body, static_cast<uint64_t>(status));
  body.push_back(' ');
  body.append(reason);
  body.append("</title></head><body><p>");
  body.append(message);
  body.append("</p></body></html>\r\n");
  return body;
}

// Content-Length is the page's size even when withBody is false, so a reply without the body still
// states the length it would have had.
std::string MakeSimpleResponse(int status, std::string_view reason, std::string_view message,
                               bool closeConnection, bool withBody) {
  const std::string body = MakeSimplePage(status, reason, message);
  std::string out = "HTTP/1.1 ";
  AppendDecimal(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\nContent-Type: text/html\r\nContent-Length: ");
  AppendDecimal(out, body.size());
  out.append("\r\n");
  if (closeConnection) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (withBody) out.append(body);
  return out;
}

// True only for a value that is exactly "chunked", ignoring case and outer blanks; "gzip, chunked"
// gives false.
bool IsChunkedAlone(std::string_view transferEncoding) {
  return EqualsIgnoreCase(TrimBlanks(transferEncoding), "chunked");
}

// Fills value and gives true for a known variable. Most variables give true even when empty, such
// as QUERY_STRING without '?'. CONTENT_LENGTH, CONTENT_TYPE and HTTP_ names give false when the
// header is absent. Unknown names give false.
bool LookupServerVariable(const RequestHead& request, const ConnectionInfo& connection,
                          std::string_view asked, std::string& value) {
  value.clear();
  // Variable names are matched ignoring letter case.
  std::string upper(asked);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  const std::string_view name(upper);
  // Target up to, not including, the first '?'; the whole target when there is none.
  auto path = [&]() { return std::string_view(request.target).substr(0, request.target.find('?')); };
  if (name == "REQUEST_METHOD") {
    value = request.method;
  } else if (name == "SERVER_PROTOCOL") {
    // Only version 10 reports HTTP/1.0; every other value reports HTTP/1.1.
    value = request.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  } else if (name == "URL" || name == "PATH_INFO" || name == "SCRIPT_NAME") {
    value.assign(path());
  } else if (name == "QUERY_STRING") {
    const size_t q = request.target.find('?');
    if (q != std::string::npos) value.assign(request.target, q + 1);
  } else if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") {
    value = connection.remoteAddress;
  } else if (name == "REMOTE_PORT") {
    value = std::to_string(connection.remotePort);
  } else if (name == "LOCAL_ADDR") {
    value = connection.localAddress;
  } else if (name == "SERVER_PORT") {
    value = std::to_string(connection.localPort);
  } else if (name == "SERVER_NAME") {
    const std::string* host = request.headers.Find("host");
    if (host != nullptr && !host->empty()) {
      std::string_view h(*host);
      // A bracketed host keeps its brackets and loses the port: "[::1]:8080" gives "[::1]", and
      // "h:81" gives "h".
      if (h.front() == '[') {
        h = h.substr(0, h.find(']') + 1);
      } else {
        h = h.substr(0, h.find(':'));
      }
      value.assign(h);
    } else {
      value = connection.localAddress;
    }
  } else if (name == "SERVER_SOFTWARE") {
    value = "deckferry-host/1.0";
  } else if (name == "HTTPS") {
    value = "off";
  } else if (name == "CONTENT_LENGTH") {
    return request.headers.Combined("content-length", value);
  } else if (name == "CONTENT_TYPE") {
    return request.headers.Combined("content-type", value);
  } else if (name == "ALL_HTTP") {
    // One line per header, for example "HTTP_USER_AGENT:x\n", in arrival order with repeats kept
    // apart.
    for (const HeaderField& f : request.headers.Fields()) {
      value.append("HTTP_");
      for (char c : f.name) {
        value.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
      }
      value.push_back(':');
      value.append(f.value);
      value.push_back('\n');
    }
  } else if (name.size() > 5 && name.substr(0, 5) == "HTTP_") {
    // HTTP_USER_AGENT and friends: the header whose name, with '-' written as
    // '_', matches the rest.
    std::string_view wanted = name.substr(5);
    bool found = false;
    // Example: HTTP_USER_AGENT matches a "User-Agent" line; several matches are joined with ", ".
    // "HTTP_" alone is not this case and falls through to false.
    for (const HeaderField& f : request.headers.Fields()) {
      if (f.name.size() != wanted.size()) continue;
      bool same = true;
      for (size_t i = 0; i < wanted.size() && same; ++i) {
        const char c = f.name[i] == '-' ? '_' : f.name[i];
        same = Lower(c) == Lower(wanted[i]);
      }
      if (!same) continue;
      if (found) value.append(", ");
      value.append(f.value);
      found = true;
    }
    return found;
  } else {
    return false;
  }
  return true;
}

// needed counts the terminating NUL, so "abc" needs 4. When the buffer is null or too small, *size
// is set to what is needed and the result is false, so the caller can retry. On success, *size is
// the bytes written including the NUL.
bool CopyOut(std::string_view value, void* buffer, uint32_t* size) {
  if (size == nullptr) return false;
  // A value this long can't have its NUL counted in a uint32_t.
  if (value.size() >= UINT32_MAX) {
    *size = UINT32_MAX;
    return false;
  }
  const uint32_t needed = static_cast<uint32_t>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return false;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = needed;
  return true;
}

}  // namespace deckferry
