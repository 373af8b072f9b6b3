/*
 * Connects one client connection to a loaded filter module through a filter context whose
 * ServerContext points back at this session. Each notification method fills a record, and for
 * header notifications it points editingRequest_ or editingResponse_ at the head being changed. It
 * then calls the module through Notify and clears that pointer again. While the module runs, the
 * static thunks find the session from the context and read or change that head. The thunks also
 * queue bytes into the shared output string or hand out memory blocks. EndOfNetSession closes the
 * session: after it, WriteClient and AllocMem refuse, and the blocks are freed.
 */
#include "FilterSession.h"

#include <cstring>
#include <new>
#include <string_view>

namespace deckferry {
namespace {

// AllocMem memory of one connection, all requests together.
constexpr std::size_t kMaxFilterMemory = 512u * 1024u * 1024u;

// A header name as a filter passes it: "accept:" names the Accept header;
// a name without the colon is one of the request line's parts ("method",
// "url", "version") or, failing that, a header as well.
struct FilterHeaderName {
  // Header name with any trailing colon removed.
  std::string_view name;
  // True only for "method", "url" or "version" given without a colon; "url:" names a header called
  // url.
  bool pseudo = false;
};

// Example: "Accept:" gives {"Accept", false}, "URL" gives {"URL", true}, "X-Tag" gives {"X-Tag",
// false}.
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

// Token characters of an HTTP field name: letters, digits and the listed punctuation.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The c != '\0' test is needed because strchr also matches the string's terminating NUL.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Refuses every control character except tab, and DEL, so a value can't carry CR or LF and start a
// new line in the head.
bool IsValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Headers of a response that frame it on this hop: the host writes them
// itself, a module may not.
bool IsFramingHeader(std::string_view name) {
  // Compared ignoring letter case.
  return EqualsIgnoreCase(name, "content-length") || EqualsIgnoreCase(name, "transfer-encoding") ||
         EqualsIgnoreCase(name, "connection");
}

}  // namespace

FilterSession::FilterSession(const FilterModule* filter, const RequestHead& request,
                             const ConnectionInfo& info, std::string& out)
    : filter_(filter), request_(request), info_(info), out_(out) {
  std::memset(&context_, 0, sizeof context_);
  context_.cb = sizeof context_;
  context_.Revision = HTTP_FILTER_REVISION;
  // The thunks recover the session from this pointer, so the session must stay at one address
  // while the module holds the context; copying is deleted.
  context_.ServerContext = this;
  context_.pFilterContext = nullptr;
  context_.fIsSecurePort = 0;
  context_.GetServerVariable = &GetServerVariableThunk;
  context_.WriteClient = &WriteClientThunk;
  context_.AllocMem = &AllocMemThunk;
}

// EndOfNetSession keeps its own ended_ guard, so this does nothing when the connection already
// ended the session.
FilterSession::~FilterSession() {
  EndOfNetSession();
}

uint32_t FilterSession::PreprocHeaders(RequestHead& request) {
  HTTP_FILTER_PREPROC_HEADERS record;
  std::memset(&record, 0, sizeof record);
  record.GetHeader = &GetHeaderThunk;
  record.SetHeader = &SetHeaderThunk;
  record.AddHeader = &AddHeaderThunk;
  // The header thunks act only while this pointer is set; clearing it after Notify makes later
  // header calls from the module fail.
  editingRequest_ = &request;
  const uint32_t status = filter_->Notify(&context_, SF_NOTIFY_PREPROC_HEADERS, &record);
  editingRequest_ = nullptr;
  return status;
}

uint32_t FilterSession::SendResponse(ResponseHead& response) {
  HTTP_FILTER_SEND_RESPONSE record;
  std::memset(&record, 0, sizeof record);
  record.GetHeader = &GetHeaderThunk;
  record.SetHeader = &SetHeaderThunk;
  record.AddHeader = &AddHeaderThunk;
  // A copy of the status; the record is not read back after Notify, so this notification can't
  // change response.status.
  record.HttpStatus = static_cast<uint32_t>(response.status);
  editingResponse_ = &response;
  const uint32_t status = filter_->Notify(&context_, SF_NOTIFY_SEND_RESPONSE, &record);
  editingResponse_ = nullptr;
  return status;
}

// WriteClient calls made during Notify append to out_ before the data left in `raw`, so the
// module's own writes come first.
uint32_t FilterSession::SendRawData(std::string& piece) {
  HTTP_FILTER_RAW_DATA raw;
  std::memset(&raw, 0, sizeof raw);
  raw.pvInData = piece.data();
  raw.cbInData = static_cast<uint32_t>(piece.size());
  raw.cbInBuffer = static_cast<uint32_t>(piece.size());
  const uint32_t status = filter_->Notify(&context_, SF_NOTIFY_SEND_RAW_DATA, &raw);
  // A module that sets pvInData to null or cbInData to 0 drops the piece entirely.
  if (raw.pvInData != nullptr && raw.cbInData > 0) {
    std::size_t n = raw.cbInData;
    // When the module still points at `piece`, the length is clamped to the piece's size. For
    // example, cbInData 900 over a 600-byte piece queues 600.
    if (raw.pvInData == piece.data() && n > piece.size()) n = piece.size();
    out_.append(static_cast<const char*>(raw.pvInData), n);
    written_ += n;
  }
  return status;
}

uint32_t FilterSession::EndOfRequest() {
  return filter_->Notify(&context_, SF_NOTIFY_END_OF_REQUEST, nullptr);
}

void FilterSession::EndOfNetSession() {
  if (ended_) return;
  ended_ = true;
  if (Wants(SF_NOTIFY_END_OF_NET_SESSION)) filter_->Notify(&context_, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
  // Blocks are freed only after the end notification, so the module can still use them during it.
  memory_.clear();
  memoryBytes_ = 0;
}

void FilterSession::QueueDirect(std::string_view bytes) {
  out_.append(bytes);
  written_ += bytes.size();
}

FilterSession* FilterSession::FromContext(HTTP_FILTER_CONTEXT* pfc) {
  return pfc != nullptr ? static_cast<FilterSession*>(pfc->ServerContext) : nullptr;
}

int FilterSession::GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer,
                                          uint32_t* size) {
  FilterSession* self = FromContext(pfc);
  if (self == nullptr || name == nullptr || size == nullptr) return FILTER_FALSE;
  std::string value;
  if (!LookupServerVariable(self->request_, self->info_, name, value)) return FILTER_FALSE;
  return CopyOut(value, buffer, size) ? FILTER_TRUE : FILTER_FALSE;
}

int FilterSession::WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, const void* buffer, uint32_t* size, uint32_t) {
  FilterSession* self = FromContext(pfc);
  // After the session has ended, writes are refused even from a module holding an old context.
  if (self == nullptr || size == nullptr || self->ended_) return FILTER_FALSE;
  // A zero-byte write succeeds without needing a buffer.
  if (*size == 0) return FILTER_TRUE;
  if (buffer == nullptr) return FILTER_FALSE;
  self->QueueDirect(std::string_view(static_cast<const char*>(buffer), *size));
  return FILTER_TRUE;
}

void* FilterSession::AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t) {
  FilterSession* self = FromContext(pfc);
  if (self == nullptr || self->ended_) return nullptr;
  // Size 0 is served as one byte, so the module still gets a distinct non-null block.
  const std::size_t bytes = size == 0 ? 1 : size;
  // Written as a subtraction so the sum can't overflow; it relies on memoryBytes_ never exceeding
  // kMaxFilterMemory, which this check itself keeps.
  if (bytes > kMaxFilterMemory - self->memoryBytes_) return nullptr;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bytes]);
  if (!block) return nullptr;
  void* p = block.get();
  // The block is owned by the session until EndOfNetSession, not by the module.
  self->memory_.push_back(std::move(block));
  self->memoryBytes_ += bytes;
  return p;
}

int FilterSession::GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size) {
  FilterSession* self = FromContext(pfc);
  if (self == nullptr || name == nullptr || size == nullptr) return FILTER_FALSE;
  const FilterHeaderName n = SplitFilterHeaderName(name);
  std::string value;
  if (self->editingRequest_ != nullptr) {
    const RequestHead& request = *self->editingRequest_;
    // "version" gives HTTP/1.1 for version 11 and above, otherwise HTTP/1.0.
    if (n.pseudo) {
      if (EqualsIgnoreCase(n.name, "method")) {
        value = request.method;
      } else if (EqualsIgnoreCase(n.name, "url")) {
        value = request.target;
      } else {
        value = request.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
      }
    } else if (!request.headers.Combined(n.name, value)) {
      return FILTER_FALSE;
    }
  } else if (self->editingResponse_ != nullptr) {
    // A response has no method, url or version to read.
    if (n.pseudo || !self->editingResponse_->headers.Combined(n.name, value)) return FILTER_FALSE;
  } else {
    return FILTER_FALSE;
  }
  return CopyOut(value, buffer, size) ? FILTER_TRUE : FILTER_FALSE;
}

int FilterSession::SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
  FilterSession* self = FromContext(pfc);
  if (self == nullptr || name == nullptr || value == nullptr) return FILTER_FALSE;
  const FilterHeaderName n = SplitFilterHeaderName(name);
  const std::string_view v(value);
  // Checked before the target is chosen, so it also guards a new url.
  if (!IsValidHeaderValue(v)) return FILTER_FALSE;
  HeaderList* headers = nullptr;
  if (self->editingRequest_ != nullptr) {
    if (n.pseudo) {
      // Only the path can be changed, and only to another path on the upstream.
      if (!EqualsIgnoreCase(n.name, "url") || v.empty() || v.front() != '/' ||
          v.find(' ') != std::string_view::npos) {
        return FILTER_FALSE;
      }
      self->editingRequest_->target.assign(v);
      return FILTER_TRUE;
    }
    headers = &self->editingRequest_->headers;
  } else if (self->editingResponse_ != nullptr) {
    // The host writes Content-Length, Transfer-Encoding and Connection itself when framing the
    // response.
    if (n.pseudo || IsFramingHeader(n.name)) return FILTER_FALSE;
    headers = &self->editingResponse_->headers;
  } else {
    return FILTER_FALSE;
  }
  if (!IsValidHeaderName(n.name)) return FILTER_FALSE;
  // An empty value removes every line with that name instead of setting it empty.
  if (v.empty()) {
    headers->Erase(n.name);
  } else {
    headers->Set(n.name, v);
  }
  return FILTER_TRUE;
}

int FilterSession::AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value) {
  FilterSession* self = FromContext(pfc);
  if (self == nullptr || name == nullptr || value == nullptr) return FILTER_FALSE;
  const FilterHeaderName n = SplitFilterHeaderName(name);
  const std::string_view v(value);
  // Unlike SetHeader, no pseudo name can be added, and existing lines of the same name are kept.
  if (n.pseudo || !IsValidHeaderName(n.name) || !IsValidHeaderValue(v)) return FILTER_FALSE;
  HeaderList* headers = nullptr;
  if (self->editingRequest_ != nullptr) {
    headers = &self->editingRequest_->headers;
  } else if (self->editingResponse_ != nullptr && !IsFramingHeader(n.name)) {
    headers = &self->editingResponse_->headers;
  } else {
    return FILTER_FALSE;
  }
  headers->Add(n.name, v);
  return FILTER_TRUE;
}

}  // namespace deckferry
