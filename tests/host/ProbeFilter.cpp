// A filter module for testing deckferry-host: it records what the host
// delivers and exercises the host's side of the filter interface.
//
// Environment (read in GetFilterVersion):
//   PROBE_LOG    file that receives one line per notification
//   PROBE_FLAGS  the notifications to register, as a hexadecimal number
//                (default: PREPROC_HEADERS, SEND_RAW_DATA, END_OF_NET_SESSION)
//   PROBE_DELAY_US  microseconds to sleep in every notification, to widen
//                any window in which two notifications of one connection
//                could overlap
//
// Log lines:
//   P <conn> <method> <url>      request head offered
//   R <conn> <bytes> <kind>      response piece offered; kind is "head" (a
//                                whole response head), "chunk" (exactly one
//                                chunk), "last" (the last chunk) or "data"
//   E <conn>                     end of session
//   OVERLAP <conn>               a notification came while another of the
//                                same connection was running
//   MEMBAD <conn>                AllocMem memory changed before the end
//   VARBAD <conn> <detail>       a server variable broke its buffer protocol
//
// Request headers that steer the probe:
//   X-Probe-Mode: upper    every response piece is upper-cased in place
//   X-Probe-Mode: replace  the response is dropped and a fixed one written
//                          with WriteClient from AllocMem memory
//   X-Probe-Mode: swallow  every response piece is dropped
//   X-Probe-Drop: NAME     the request header NAME is removed (SetHeader "")
// and the probe always sets "X-Probe-UA" to the user agent it read through
// GetServerVariable, and adds "X-Probe-Added: yes".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "FilterApi.h"

namespace {

constexpr uint32_t kMagic = 0x50524f42;  // "PROB"

// Per-connection state, kept in AllocMem memory so that its survival until
// the end of the session is checked as well.
struct ProbeState {
  uint32_t magic;
  uint32_t id;
  std::atomic<int> busy;
  char mode[16];
};

std::mutex logMutex;
FILE* logFile = nullptr;
std::atomic<uint32_t> nextId{1};
unsigned delayMicroseconds = 0;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (logFile == nullptr) return;
  std::fputs(line.c_str(), logFile);
  std::fputc('\n', logFile);
  std::fflush(logFile);
}

ProbeState* StateOf(HTTP_FILTER_CONTEXT* pfc) {
  auto* state = static_cast<ProbeState*>(pfc->pFilterContext);
  if (state == nullptr) {
    void* memory = pfc->AllocMem(pfc, sizeof(ProbeState), 0);
    if (memory == nullptr) return nullptr;
    state = new (memory) ProbeState;
    state->magic = kMagic;
    state->id = nextId++;
    state->busy = 0;
    state->mode[0] = '\0';
    pfc->pFilterContext = state;
  }
  return state;
}

std::string Id(const ProbeState* s) {
  return std::to_string(s->id);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

const char* KindOf(std::string_view p) {
  if (p == "0\r\n\r\n") return "last";
  if (p.substr(0, 5) == "HTTP/" && p.size() >= 4 && p.substr(p.size() - 4) == "\r\n\r\n" &&
      p.find("\r\n\r\n") == p.size() - 4) {
    return "head";
  }
  size_t i = 0;
  size_t size = 0;
  while (i < p.size() && IsHex(p[i]) && i < 8) {
    const char c = p[i];
    size = size * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++i;
  }
  if (i > 0 && size > 0 && p.substr(i, 2) == "\r\n" && p.size() == i + 2 + size + 2 &&
      p.substr(p.size() - 2) == "\r\n") {
    return "chunk";
  }
  return "data";
}

// Checks the buffer-size protocol of GetServerVariable for one variable.
void CheckVariable(HTTP_FILTER_CONTEXT* pfc, ProbeState* s, const char* name, std::string& value) {
  value.clear();
  uint32_t size = 0;
  if (pfc->GetServerVariable(pfc, name, nullptr, &size) != FILTER_FALSE) {
    Log("VARBAD " + Id(s) + " " + name + " null buffer accepted");
    return;
  }
  if (size == 0) return;  // absent
  std::string buffer(size, '\x7f');
  uint32_t exact = size;
  if (pfc->GetServerVariable(pfc, name, buffer.data(), &exact) != FILTER_TRUE || exact != size ||
      buffer[size - 1] != '\0' || std::strlen(buffer.c_str()) != size - 1) {
    Log("VARBAD " + Id(s) + " " + name + " exact buffer refused");
    return;
  }
  if (size > 1) {
    uint32_t small = size - 1;
    if (pfc->GetServerVariable(pfc, name, buffer.data(), &small) != FILTER_FALSE || small != size) {
      Log("VARBAD " + Id(s) + " " + name + " short buffer accepted");
      return;
    }
  }
  value.assign(buffer.c_str());
}

struct BusyGuard {
  ProbeState* s;
  explicit BusyGuard(ProbeState* state) : s(state) {
    if (s->busy.fetch_add(1) != 0) Log("OVERLAP " + Id(s));
    if (delayMicroseconds != 0) std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
  }
  ~BusyGuard() { s->busy.fetch_sub(1); }
};

uint32_t OnPreproc(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* h) {
  ProbeState* s = StateOf(pfc);
  if (s == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  BusyGuard busy(s);
  std::string method;
  std::string url;
  CheckVariable(pfc, s, "REQUEST_METHOD", method);
  char buffer[4096];
  uint32_t size = sizeof buffer;
  if (h->GetHeader(pfc, "url", buffer, &size) == FILTER_TRUE) url = buffer;
  Log("P " + Id(s) + " " + method + " " + url);

  size = sizeof buffer;
  std::string mode;
  if (h->GetHeader(pfc, "X-Probe-Mode:", buffer, &size) == FILTER_TRUE) mode = buffer;
  std::snprintf(s->mode, sizeof s->mode, "%s", mode.c_str());

  size = sizeof buffer;
  if (h->GetHeader(pfc, "x-probe-drop:", buffer, &size) == FILTER_TRUE) {
    std::string name = std::string(buffer) + ":";
    h->SetHeader(pfc, name.c_str(), "");
  }
  std::string agent;
  CheckVariable(pfc, s, "HTTP_USER_AGENT", agent);
  h->SetHeader(pfc, "X-Probe-UA:", agent.empty() ? "(none)" : agent.c_str());
  h->AddHeader(pfc, "X-Probe-Added:", "yes");
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

uint32_t OnRaw(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw) {
  ProbeState* s = StateOf(pfc);
  if (s == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  BusyGuard busy(s);
  std::string_view piece(static_cast<const char*>(raw->pvInData), raw->cbInData);
  const char* kind = KindOf(piece);
  Log("R " + Id(s) + " " + std::to_string(raw->cbInData) + " " + kind);
  const std::string_view mode(s->mode);
  if (mode == "upper") {
    char* p = static_cast<char*>(raw->pvInData);
    for (uint32_t i = 0; i < raw->cbInData; ++i) {
      if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 32);
    }
  } else if (mode == "swallow") {
    raw->cbInData = 0;
  } else if (mode == "replace") {
    if (std::string_view(kind) == "head") {
      static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nprobe";
      void* memory = pfc->AllocMem(pfc, sizeof kReply, 0);
      if (memory != nullptr) {
        std::memcpy(memory, kReply, sizeof kReply);
        uint32_t n = sizeof kReply - 1;
        pfc->WriteClient(pfc, memory, &n, 0);
      }
    }
    raw->cbInData = 0;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

uint32_t OnEnd(HTTP_FILTER_CONTEXT* pfc) {
  auto* s = static_cast<ProbeState*>(pfc->pFilterContext);
  if (s == nullptr) {
    Log("E -");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (s->magic != kMagic) {
    Log("MEMBAD ?");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  { BusyGuard busy(s); }
  Log("E " + Id(s));
  s->magic = 0;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

extern "C" {

FILTER_EXPORT int GetFilterVersion(HTTP_FILTER_VERSION* version) {
  const char* path = std::getenv("PROBE_LOG");
  if (path != nullptr && *path != '\0') logFile = std::fopen(path, "a");
  const char* delay = std::getenv("PROBE_DELAY_US");
  if (delay != nullptr) delayMicroseconds = static_cast<unsigned>(std::strtoul(delay, nullptr, 10));
  uint32_t flags = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_NET_SESSION;
  const char* wanted = std::getenv("PROBE_FLAGS");
  if (wanted != nullptr && *wanted != '\0') flags = static_cast<uint32_t>(std::strtoul(wanted, nullptr, 16));
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "%s", "host probe");
  version->dwFlags = flags | SF_NOTIFY_ORDER_DEFAULT;
  Log("V");
  return FILTER_TRUE;
}

FILTER_EXPORT uint32_t HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, uint32_t type, void* record) {
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return OnPreproc(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(record));
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnRaw(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(record));
    case SF_NOTIFY_END_OF_NET_SESSION:
      return OnEnd(pfc);
    default:
      Log("UNKNOWN " + std::to_string(type));
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

FILTER_EXPORT int TerminateFilter(uint32_t) {
  Log("T");
  std::lock_guard<std::mutex> lock(logMutex);
  if (logFile != nullptr) std::fclose(logFile);
  logFile = nullptr;
  return FILTER_TRUE;
}

}  // extern "C"
