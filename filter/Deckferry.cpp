// Deckferry's entry points: registration with the server, the dispatch of
// the three notifications, the Accept header of WAP requests and the end of
// a connection.
#include <cstring>
#include <string>

#include "Bufferhandler.h"
#include "FilterApi.h"
#include "ResponseCapture.h"
#include "Xmldevice.h"

namespace {

constexpr char kFilterDescription[] = "Deckferry, v1.0.3";
constexpr char kWmlType[] = "text/vnd.wap.wml";
constexpr char kHtmlType[] = "text/html";
constexpr size_t kAcceptSize = 4096;

// Loading the library creates the lock of the buffer table, unloading
// deletes it: the table can be used from the first call into the library to
// the last.
__attribute__((constructor)) void DeckferryLoad() {
  BufferCreateLock();
}
__attribute__((destructor)) void DeckferryUnload() {
  BufferDeleteLock();
}

// The request's headers have been read. A client that accepts WML gets
// HTML served (the Accept header is extended when it lacks text/html) and
// a slot that captures the response; any other request of the connection
// gives up a slot the connection still holds, so that its response passes.
uint32_t OnPreprocHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) {
  char accept[kAcceptSize];
  uint32_t size = sizeof accept;
  bool wap = headers && headers->GetHeader && headers->GetHeader(pfc, "accept:", accept, &size);
  if (wap) {
    accept[sizeof accept - 1] = '\0';
    wap = std::strstr(accept, kWmlType) != nullptr;
  }
  if (!wap) {
    BufferFreeOwned(pfc);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (!std::strstr(accept, kHtmlType) && headers->SetHeader) {
    std::string extended(accept);
    extended += ", ";
    extended += kHtmlType;
    headers->SetHeader(pfc, "accept:", extended.c_str());
  }
  // A full table leaves this response unconverted.
  BufferAlloc(pfc);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// The connection has closed: its slot, and whatever it still held, go.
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
    pVer->dwFlags = SF_NOTIFY_ORDER_LOW | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SEND_RAW_DATA |
                    SF_NOTIFY_END_OF_NET_SESSION;
  }
  BufferInit();
  try {
    LoadDeviceProfiles();
  } catch (...) {
    // Without a configuration every client gets the default device.
  }
  return FILTER_TRUE;
}

FILTER_EXPORT uint32_t HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, uint32_t notificationType,
                                      void* pvNotification) {
  if (!pfc) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  try {
    switch (notificationType) {
      case SF_NOTIFY_PREPROC_HEADERS:
        return OnPreprocHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(pvNotification));
      case SF_NOTIFY_SEND_RAW_DATA:
        return OnSendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(pvNotification));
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

}  // extern "C"
