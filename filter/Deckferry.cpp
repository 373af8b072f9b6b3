// Deckferry's entry points: registration with the server, the dispatch of
// the notifications, the request headers of WAP requests and the end of a
// connection.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "AcceptHeader.h"
#include "Bufferhandler.h"
#include "DeckEngine.h"
#include "FilterApi.h"
#include "FilterStatistics.h"
#include "ResponseCapture.h"

namespace {

constexpr char kFilterDescription[] = "Deckferry, v1.0.3";
constexpr char kWmlType[] = "text/vnd.wap.wml";
constexpr char kHtmlType[] = "text/html";
// The Accept header is read into this much at first, and at most into this
// much when the server says it is longer.
constexpr uint32_t kAcceptSize = 4096;
constexpr uint32_t kMaxAcceptSize = 256 * 1024;
// Request headers a WAP request goes on without: the deck is made from the
// whole page, uncompressed, so the origin is asked for exactly that.
constexpr const char* kDroppedRequestHeaders[] = {"accept-encoding:", "range:", "if-range:"};

// Loading the library creates the lock of the capture states, unloading
// deletes it: the states can be used from the first call into the library
// to the last.
__attribute__((constructor)) void DeckferryLoad() {
  BufferCreateLock();
}
__attribute__((destructor)) void DeckferryUnload() {
  BufferDeleteLock();
}

// The request's Accept header, whatever its length (up to kMaxAcceptSize):
// read into `small` when it fits, else into `large`. Gives the value, or
// nothing when the request has none.
std::optional<std::string_view> ReadAccept(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                                           char (&small)[kAcceptSize], std::string& large) {
  uint32_t size = kAcceptSize;
  if (headers->GetHeader(pfc, "accept:", small, &size)) {
    small[kAcceptSize - 1] = '\0';
    return std::string_view(small);
  }
  // The buffer protocol tells the size needed when the value did not fit.
  if (size <= kAcceptSize || size > kMaxAcceptSize) return std::nullopt;
  large.assign(size, '\0');
  if (!headers->GetHeader(pfc, "accept:", large.data(), &size)) return std::nullopt;
  large.resize(std::strlen(large.c_str()));
  return std::string_view(large);
}

// The request's headers have been read. A client that accepts WML gets
// HTML served (the Accept header is extended when it does not accept
// text/html), uncompressed and whole, and a capture state for the
// response; any other request of the connection gives up a state the
// connection still holds, so that its response passes.
uint32_t OnPreprocHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) {
  char small[kAcceptSize];
  std::string large;
  std::optional<std::string_view> accept;
  if (headers && headers->GetHeader) accept = ReadAccept(pfc, headers, small, large);
  if (!accept || !AcceptsMediaType(*accept, kWmlType)) {
    BufferFreeOwned(pfc);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (headers->SetHeader) {
    if (!AcceptsMediaType(*accept, kHtmlType)) {
      std::string extended(*accept);
      extended += ", ";
      extended += kHtmlType;
      headers->SetHeader(pfc, "accept:", extended.c_str());
    }
    for (const char* name : kDroppedRequestHeaders) headers->SetHeader(pfc, name, "");
  }
  // Without memory for a state the response passes unconverted.
  BufferRelease(BufferAlloc(pfc));
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// The connection has closed: its state, and whatever it still held, go.
uint32_t OnEndOfNetSession(HTTP_FILTER_CONTEXT* pfc) {
  BufferFreeOwned(pfc);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

extern "C" {

FILTER_EXPORT int GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  if (pVer) {
    pVer->dwFilterVersion = HTTP_FILTER_REVISION;
    std::memset(pVer->lpszFilterDesc, 0, sizeof pVer->lpszFilterDesc);
    std::memcpy(pVer->lpszFilterDesc, kFilterDescription, sizeof kFilterDescription);
    pVer->dwFlags = SF_NOTIFY_ORDER_LOW | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SEND_RESPONSE |
                    SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;
  }
  BufferInit();
  // Without a configuration every client gets the default device.
  DeckEngineLoadConfiguration();
  return FILTER_TRUE;
}

FILTER_EXPORT uint32_t HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, uint32_t notificationType,
                                      void* pvNotification) {
  if (!pfc) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  try {
    switch (notificationType) {
      case SF_NOTIFY_PREPROC_HEADERS:
        return OnPreprocHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(pvNotification));
      case SF_NOTIFY_SEND_RESPONSE:
        return OnSendResponse(pfc, static_cast<HTTP_FILTER_SEND_RESPONSE*>(pvNotification));
      case SF_NOTIFY_SEND_RAW_DATA:
        return OnSendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(pvNotification));
      case SF_NOTIFY_END_OF_REQUEST:
        return OnEndOfRequest(pfc);
      case SF_NOTIFY_END_OF_NET_SESSION:
        return OnEndOfNetSession(pfc);
      default:
        break;
    }
  } catch (...) {
    // Nothing may escape into the server; the request goes on unfiltered.
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

FILTER_EXPORT int TerminateFilter(uint32_t dwFlags) {
  return FILTER_TRUE;
}

FILTER_EXPORT uint32_t DeckferrySetCaptureLimit(uint32_t bytes) {
  return BufferSetCaptureLimit(bytes);
}

FILTER_EXPORT uint64_t DeckferrySetCaptureBudget(uint64_t bytes) {
  return BufferSetCaptureBudget(bytes);
}

FILTER_EXPORT int DeckferryReloadConfiguration(void) {
  return DeckEngineLoadConfiguration() ? FILTER_TRUE : FILTER_FALSE;
}

FILTER_EXPORT int DeckferryGetStatistics(DECKFERRY_STATISTICS* stats) {
  if (!stats || stats->cb < sizeof(uint32_t)) return FILTER_FALSE;
  FillStatistics(stats, BufferCapturedBytes(), BufferCaptureBudget());
  return FILTER_TRUE;
}

}  // extern "C"
