// A stand-in for the web server: one FakeConnection per client connection,
// delivering notifications to a filter's HttpFilterProc the way the filter
// interface describes, and recording every byte that reaches the client.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FilterApi.h"

class FakeConnection {
 public:
  explicit FakeConnection(PFN_HttpFilterProc proc) : proc_(proc) {
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.cb = sizeof ctx_;
    ctx_.Revision = HTTP_FILTER_REVISION;
    ctx_.ServerContext = this;
    ctx_.GetServerVariable = &GetServerVariableThunk;
    ctx_.WriteClient = &WriteClientThunk;
    ctx_.AllocMem = &AllocMemThunk;
  }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  HTTP_FILTER_CONTEXT* context() { return &ctx_; }

  // A request arrives: its Accept header (none when `hasAccept` is false),
  // user agent (none when empty), method, and further header lines (names
  // in lower case, without colon). Gives the filter's status.
  uint32_t Request(std::string_view accept, std::string_view userAgent = "", std::string_view method = "GET",
                   bool hasAccept = true, const std::map<std::string, std::string>& more = {}) {
    headers_ = more;
    if (hasAccept) headers_["accept"] = std::string(accept);
    acceptBefore_ = std::string(accept);
    userAgent_ = userAgent;
    method_ = method;
    HTTP_FILTER_PREPROC_HEADERS headers{};
    headers.GetHeader = &GetHeaderThunk;
    headers.SetHeader = &SetHeaderThunk;
    headers.AddHeader = &SetHeaderThunk;
    return proc_(&ctx_, SF_NOTIFY_PREPROC_HEADERS, &headers);
  }

  // The server is about to send a response head with these header lines
  // (names in lower case): SF_NOTIFY_SEND_RESPONSE. `responseHeaders` holds
  // them as the filter left them.
  uint32_t BeginResponse(uint32_t status, const std::map<std::string, std::string>& headers = {}) {
    responseHeaders = headers;
    inResponse_ = true;
    HTTP_FILTER_SEND_RESPONSE record{};
    record.GetHeader = &GetHeaderThunk;
    record.SetHeader = &SetHeaderThunk;
    record.AddHeader = &SetHeaderThunk;
    record.HttpStatus = status;
    lastStatus = proc_(&ctx_, SF_NOTIFY_SEND_RESPONSE, &record);
    inResponse_ = false;
    return lastStatus;
  }

  // The server sends a piece of the response. Whatever the filter leaves in
  // the piece reaches the client after what it wrote itself meanwhile.
  // Gives the number of bytes of the piece that passed.
  uint32_t Send(std::string_view piece) {
    std::vector<char> buffer(piece.begin(), piece.end());
    buffer.push_back('\0');
    HTTP_FILTER_RAW_DATA raw{};
    raw.pvInData = buffer.data();
    raw.cbInData = static_cast<uint32_t>(piece.size());
    raw.cbInBuffer = static_cast<uint32_t>(buffer.size());
    lastStatus = proc_(&ctx_, SF_NOTIFY_SEND_RAW_DATA, &raw);
    client.append(buffer.data(), raw.cbInData);
    return raw.cbInData;
  }

  // Sends the response cut into pieces at the given offsets.
  void SendSplit(std::string_view response, const std::vector<size_t>& cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
      Send(response.substr(from, cut - from));
      from = cut;
    }
    Send(response.substr(from));
  }

  // Every piece of the response has been sent: SF_NOTIFY_END_OF_REQUEST.
  uint32_t EndRequest() {
    lastStatus = proc_(&ctx_, SF_NOTIFY_END_OF_REQUEST, nullptr);
    return lastStatus;
  }

  // The client connection closes.
  uint32_t Close() { return proc_(&ctx_, SF_NOTIFY_END_OF_NET_SESSION, nullptr); }

  std::string client;    // every byte the client received, in order
  int clientWrites = 0;  // WriteClient calls
  uint32_t lastStatus = 0;
  size_t allocations = 0;                              // AllocMem calls
  std::map<std::string, std::string> responseHeaders;  // of the last BeginResponse
  const std::map<std::string, std::string>& headers() const { return headers_; }

  // The Accept value the request goes on with ("" when it has none).
  std::string accept() const {
    auto it = headers_.find("accept");
    return it == headers_.end() ? std::string() : it->second;
  }
  bool acceptChanged() const { return accept() != acceptBefore_; }

 private:
  static FakeConnection* Self(HTTP_FILTER_CONTEXT* pfc) {
    return static_cast<FakeConnection*>(pfc->ServerContext);
  }

  static int CopyOut(const std::string& value, void* buffer, uint32_t* size) {
    if (value.size() + 1 > *size) {
      *size = static_cast<uint32_t>(value.size() + 1);
      return FILTER_FALSE;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *size = static_cast<uint32_t>(value.size() + 1);
    return FILTER_TRUE;
  }

  // "accept:" names the header "accept".
  static std::string HeaderKey(const char* name) {
    std::string key(name);
    if (!key.empty() && key.back() == ':') key.pop_back();
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return key;
  }

  static int GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer,
                                    uint32_t* size) {
    FakeConnection* self = Self(pfc);
    if (std::strcmp(name, "HTTP_USER_AGENT") == 0) {
      if (self->userAgent_.empty()) return FILTER_FALSE;
      return CopyOut(self->userAgent_, buffer, size);
    }
    if (std::strcmp(name, "REQUEST_METHOD") == 0) return CopyOut(self->method_, buffer, size);
    if (std::strcmp(name, "URL") == 0) return CopyOut("/page", buffer, size);
    return FILTER_FALSE;
  }

  static int WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, const void* buffer, uint32_t* size,
                              uint32_t reserved) {
    FakeConnection* self = Self(pfc);
    if (reserved != 0) return FILTER_FALSE;
    self->client.append(static_cast<const char*>(buffer), *size);
    ++self->clientWrites;
    return FILTER_TRUE;
  }

  static void* AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t reserved) {
    FakeConnection* self = Self(pfc);
    ++self->allocations;
    self->memory_.push_back(std::make_unique<char[]>(size));
    return self->memory_.back().get();
  }

  // The request's headers during PREPROC_HEADERS, the response's during
  // SEND_RESPONSE.
  std::map<std::string, std::string>& Headers() { return inResponse_ ? responseHeaders : headers_; }

  static int GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size) {
    FakeConnection* self = Self(pfc);
    auto& headers = self->Headers();
    auto it = headers.find(HeaderKey(name));
    if (it == headers.end()) return FILTER_FALSE;
    return CopyOut(it->second, buffer, size);
  }

  // An empty value removes the header.
  static int SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
    FakeConnection* self = Self(pfc);
    auto& headers = self->Headers();
    if (*value == '\0') {
      headers.erase(HeaderKey(name));
    } else {
      headers[HeaderKey(name)] = value;
    }
    return FILTER_TRUE;
  }

  PFN_HttpFilterProc proc_;
  HTTP_FILTER_CONTEXT ctx_;
  std::map<std::string, std::string> headers_;
  std::string acceptBefore_;
  bool inResponse_ = false;
  std::string userAgent_;
  std::string method_ = "GET";
  std::vector<std::unique_ptr<char[]>> memory_;  // freed with the connection
};

// Decodes a chunked body; gives false when the framing is broken.
inline bool DecodeChunkedForTest(std::string_view data, std::string* out) {
  out->clear();
  size_t pos = 0;
  while (true) {
    const size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) return false;
    size_t size = 0;
    size_t i = pos;
    for (; i < lineEnd; ++i) {
      const char c = data[i];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) break;
      size = size * 16 + static_cast<size_t>(digit);
    }
    if (i == pos) return false;
    pos = lineEnd + 2;
    if (size == 0) return data.substr(pos) == "\r\n";
    if (data.size() < pos + size + 2 || data.substr(pos + size, 2) != "\r\n") return false;
    out->append(data.substr(pos, size));
    pos += size + 2;
  }
}

// Frames a body as chunks of at most `chunkSize` bytes, ending with the
// zero-size chunk.
inline std::string ChunkedForTest(std::string_view body, size_t chunkSize) {
  std::string out;
  char line[32];
  for (size_t pos = 0; pos < body.size(); pos += chunkSize) {
    const std::string_view part = body.substr(pos, chunkSize);
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line;
    out += part;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}
