// The filter module's view of one client connection: the connection's
// HTTP_FILTER_CONTEXT, the server calls the module makes through it, and
// the notifications the host sends it. One per client connection, used by
// one thread at a time (the connection's strand, or a conversion worker
// while the connection waits for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FilterApi.h"
#include "FilterModule.h"
#include "HttpHead.h"

namespace deckferry {

class FilterSession {
 public:
  // `request` is the connection's current request, `info` its addresses,
  // `out` where bytes for the client are queued; all must outlive this.
  FilterSession(const FilterModule* filter, const RequestHead& request, const ConnectionInfo& info,
                std::string& out);
  FilterSession(const FilterSession&) = delete;
  FilterSession& operator=(const FilterSession&) = delete;
  // Sends the end of session when the connection never sent it (a server
  // torn down with connections open).
  ~FilterSession();

  // True when a module is loaded and registered for the notification.
  bool Wants(uint32_t notification) const { return filter_ != nullptr && filter_->Wants(notification); }

  // SF_NOTIFY_PREPROC_HEADERS: the module may change `request`'s headers
  // and path. Gives the module's status.
  uint32_t PreprocHeaders(RequestHead& request);
  // SF_NOTIFY_SEND_RESPONSE: the module may change `response`'s headers.
  uint32_t SendResponse(ResponseHead& response);
  // SF_NOTIFY_SEND_RAW_DATA: what the module leaves of `piece` is queued
  // for the client after what it wrote itself.
  uint32_t SendRawData(std::string& piece);
  // SF_NOTIFY_END_OF_REQUEST.
  uint32_t EndOfRequest();
  // SF_NOTIFY_END_OF_NET_SESSION, once; the connection is over.
  void EndOfNetSession();

  // Bytes queued for the client (the module's writes and what it let pass)
  // since the last ResetWritten.
  std::size_t Written() const { return written_; }
  void ResetWritten() { written_ = 0; }
  // Queues bytes that bypass the module, counted as written.
  void QueueDirect(std::string_view bytes);

 private:
  static FilterSession* FromContext(HTTP_FILTER_CONTEXT* pfc);
  static int GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size);
  static int WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, const void* buffer, uint32_t* size, uint32_t);
  static void* AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t);
  static int GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size);
  static int SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value);
  static int AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value);

  const FilterModule* filter_;
  const RequestHead& request_;
  const ConnectionInfo& info_;
  std::string& out_;
  HTTP_FILTER_CONTEXT context_;
  RequestHead* editingRequest_ = nullptr;    // during PREPROC_HEADERS
  ResponseHead* editingResponse_ = nullptr;  // during SEND_RESPONSE
  std::size_t written_ = 0;
  bool ended_ = false;
  std::vector<std::unique_ptr<unsigned char[]>> memory_;  // AllocMem blocks
  std::size_t memoryBytes_ = 0;
};

}  // namespace deckferry
