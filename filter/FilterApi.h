/* The filter interface between an HTTP server (the host) and a filter module
 * such as Deckferry.so.
 *
 * The host loads the module with dlopen, looks up the exported functions
 * declared at the end of this header, calls GetFilterVersion once, then
 * HttpFilterProc for every notification the module registered for, and
 * TerminateFilter once before unloading it.
 *
 * Plain C, so that a host written in any language can use it. Every length is
 * an unsigned 32-bit byte count; every text is 8-bit and NUL-terminated unless
 * a length says otherwise. A "BOOL" result is an int: nonzero means success
 * (FILTER_TRUE), zero failure (FILTER_FALSE).
 *
 * Threads: the host may call HttpFilterProc from many threads at once for
 * different connections, but it must deliver the notifications of one
 * connection one after another, never two at the same time.
 */
#ifndef DECKFERRY_FILTER_API_H
#define DECKFERRY_FILTER_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILTER_TRUE 1
#define FILTER_FALSE 0

/* Revision of this interface, as the host reports it in
 * dwServerFilterVersion and the module in dwFilterVersion: 1.0. */
#define HTTP_FILTER_REVISION 0x00010000u

/* Capacity of HTTP_FILTER_VERSION.lpszFilterDesc, NUL included. */
#define SF_MAX_FILTER_DESC_LEN 257

/* ---- Notification types (bits of HTTP_FILTER_VERSION.dwFlags, and the
 * notificationType argument of HttpFilterProc) ---------------------------- */

/* The request's header block has been read, before the host acts on the
 * request. The record is HTTP_FILTER_PREPROC_HEADERS. */
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000u
/* The host is about to send a piece of the response to the client. The
 * record is HTTP_FILTER_RAW_DATA. */
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400u
/* The host is about to send the head of a final response (the upstream's, or
 * one the host makes itself, such as 502). The record is
 * HTTP_FILTER_SEND_RESPONSE: its GetHeader, SetHeader and AddHeader work on
 * the response's header lines and HttpStatus is the response's status. It
 * comes once for each response, before the response's first SEND_RAW_DATA
 * piece; when it comes again before END_OF_REQUEST, the response offered
 * since the last one is abandoned (nothing of it reached the client) and
 * another answer to the same request follows. */
#define SF_NOTIFY_SEND_RESPONSE 0x00000040u
/* Every piece of the current response has been offered: the response is
 * complete, whatever its framing. The record pointer is NULL. What the
 * module writes with WriteClient during this notification still goes out
 * as part of the response. */
#define SF_NOTIFY_END_OF_REQUEST 0x00000080u
/* The client connection has closed. The record pointer is NULL. After this
 * notification the HTTP_FILTER_CONTEXT of the connection is gone. */
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100u

/* Where the module wants to be called among several filters (dwFlags only;
 * a host with a single filter may ignore it). */
#define SF_NOTIFY_ORDER_HIGH 0x00080000u
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000u
#define SF_NOTIFY_ORDER_LOW 0x00020000u
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW

/* ---- Status values that HttpFilterProc gives ------------------------------
 * Deckferry gives SF_STATUS_REQ_NEXT_NOTIFICATION, and SF_STATUS_REQ_FINISHED
 * after it answered a request with an error deck of its own (503, 502): the
 * rest of the upstream's answer is not wanted and the connection may close.
 * The others are defined so that a host can recognise them; their values are
 * distinct and consecutive. */
#define SF_STATUS_REQ_FINISHED 0x08000000u             /* request handled, close connection */
#define SF_STATUS_REQ_FINISHED_KEEP_CONN 0x08000001u   /* request handled, keep connection */
#define SF_STATUS_REQ_NEXT_NOTIFICATION 0x08000002u    /* go on normally */
#define SF_STATUS_REQ_HANDLED_NOTIFICATION 0x08000003u /* go on, skip later filters */
#define SF_STATUS_REQ_ERROR 0x08000004u                /* fail the request */
#define SF_STATUS_REQ_READ_NEXT 0x08000005u            /* (unused) read more data */

/* ---- Registration -------------------------------------------------------- */

/* Filled in by GetFilterVersion. The host owns the record; the module writes
 * into it only during that call. */
typedef struct HTTP_FILTER_VERSION {
  uint32_t dwServerFilterVersion;              /* in: the host's interface revision */
  uint32_t dwFilterVersion;                    /* out: the module's interface revision */
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN]; /* out: description, NUL-terminated */
  uint32_t dwFlags;                            /* out: SF_NOTIFY_* bits the module wants */
} HTTP_FILTER_VERSION;

/* ---- Per-connection context ----------------------------------------------
 *
 * The host creates one HTTP_FILTER_CONTEXT per client connection and passes
 * the SAME pointer with every notification of that connection, from the
 * connection's first request until SF_NOTIFY_END_OF_NET_SESSION. The module
 * uses the pointer value as the connection's identity. The host owns the
 * record; it must stay valid until HttpFilterProc has returned from the
 * END_OF_NET_SESSION notification. */
typedef struct HTTP_FILTER_CONTEXT HTTP_FILTER_CONTEXT;

struct HTTP_FILTER_CONTEXT {
  uint32_t cb;          /* sizeof(HTTP_FILTER_CONTEXT) as the host compiled it */
  uint32_t Revision;    /* HTTP_FILTER_REVISION */
  void* ServerContext;  /* the host's own per-connection data; the module never touches it */
  void* pFilterContext; /* free for the module; the host sets it to NULL and never reads it */
  int fIsSecurePort;    /* nonzero when the client connection is TLS */

  /* Copies the value of a request variable of the connection's current
   * request into buffer, NUL-terminated. *size is the buffer's capacity on
   * entry; on success it becomes the number of bytes written, NUL included.
   * Gives FILTER_FALSE when the variable is unknown or absent, or when the
   * value does not fit (then *size is set to the capacity needed and the
   * buffer's contents are unspecified). Names used by Deckferry:
   *   "HTTP_USER_AGENT"  the request's User-Agent header value
   *   "REQUEST_METHOD"   the request method as sent, e.g. "GET", "HEAD"
   *   "URL"              the request's path, for the module's log lines
   * Any "HTTP_<NAME>" stands for the request header <name> (upper case,
   * '-' written as '_'). Callable during SEND_RESPONSE, SEND_RAW_DATA and
   * END_OF_REQUEST too: it then reports the request whose response is being
   * sent. */
  int (*GetServerVariable)(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size);

  /* Sends size bytes to the client as they are, at once, in front of
   * anything still to come. The bytes do NOT pass through any filter's
   * SEND_RAW_DATA notification. When called during a SEND_RAW_DATA
   * notification they are sent before that notification's own piece (which
   * is sent after HttpFilterProc returns, unless the module set its
   * cbInData to 0). The call is synchronous: the host has copied or sent the
   * bytes when it returns, so the buffer may be freed or reused at once.
   * *size is the number of bytes on entry; on success it is the number
   * written. reserved must be 0. Gives FILTER_FALSE when the client is gone. */
  int (*WriteClient)(HTTP_FILTER_CONTEXT* pfc, const void* buffer, uint32_t* size, uint32_t reserved);

  /* Gives size bytes of memory that the host owns and frees by itself when
   * the connection ends (after END_OF_NET_SESSION); the module must not free
   * it. Gives NULL when the memory cannot be had. reserved must be 0. It
   * suits small per-connection records: everything allocated stays until
   * the connection ends. */
  void* (*AllocMem)(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t reserved);
};

/* ---- Notification records ------------------------------------------------ */

/* SF_NOTIFY_PREPROC_HEADERS. The record and everything it points to is the
 * host's and lives only during the notification. Header names are given with
 * their trailing colon ("accept:") and compared ignoring letter case. */
typedef struct HTTP_FILTER_PREPROC_HEADERS {
  /* Copies the value of the named request header into buffer,
   * NUL-terminated; *size as for GetServerVariable. Gives FILTER_FALSE when
   * the header is absent or its value does not fit. */
  int (*GetHeader)(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, uint32_t* size);

  /* Replaces the value of the named request header (adds the header when
   * absent); an empty value removes it. The host copies name and value; the
   * request goes on with the new value. */
  int (*SetHeader)(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value);

  /* Adds a further header line; the host copies name and value. */
  int (*AddHeader)(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* value);

  uint32_t HttpStatus; /* unused by requests; 0 */
  uint32_t dwReserved; /* 0 */
} HTTP_FILTER_PREPROC_HEADERS;

/* SF_NOTIFY_SEND_RESPONSE: the same record, working on the response's
 * header lines ("vary:", "content-type:", ...); HttpStatus is the status of
 * the response. An empty value given to SetHeader removes the header. */
typedef HTTP_FILTER_PREPROC_HEADERS HTTP_FILTER_SEND_RESPONSE;

/* SF_NOTIFY_SEND_RAW_DATA: one piece of the response bytes as the host is
 * about to send them (status line, header block and body, in order; a piece
 * may hold any part of that stream, and a chunked body still carries its
 * chunk framing). The host owns the buffer; it lives during the notification
 * only. The module may shorten the piece by lowering cbInData; setting it to
 * 0 keeps the host from sending anything of that piece. */
typedef struct HTTP_FILTER_RAW_DATA {
  void* pvInData;      /* the bytes */
  uint32_t cbInData;   /* how many of them are to be sent */
  uint32_t cbInBuffer; /* capacity of pvInData */
  uint32_t dwReserved; /* 0 */
} HTTP_FILTER_RAW_DATA;

/* ---- Exports of a filter module --------------------------------------------
 * Visibility is default for these alone; everything else in the module is
 * hidden. */
#if defined(__GNUC__)
#define FILTER_EXPORT __attribute__((visibility("default")))
#else
#define FILTER_EXPORT
#endif

/* Called once after loading. Fills in the registration and prepares the
 * module (Deckferry also loads its device configuration here). Gives
 * FILTER_TRUE when the module wants to be used. */
FILTER_EXPORT int GetFilterVersion(HTTP_FILTER_VERSION* pVer);

/* Called for each notification the module registered for; pvNotification
 * points to the record of that type (NULL for END_OF_NET_SESSION). Gives an
 * SF_STATUS_* value. */
FILTER_EXPORT uint32_t HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, uint32_t notificationType,
                                      void* pvNotification);

/* Called once before unloading; no notification may be running or follow.
 * dwFlags is 0. Gives FILTER_TRUE. */
FILTER_EXPORT int TerminateFilter(uint32_t dwFlags);

/* ---- Deckferry's own extra exports ----------------------------------------
 * Optional for a host: look them up with dlsym. Safe to call from any thread
 * at any time between GetFilterVersion and TerminateFilter. */

/* The most bytes of one response (header block plus body, and a compressed
 * body's decoded bytes) that the module holds back for conversion. A larger
 * response is passed to the client unconverted. 0 restores the default,
 * DECKFERRY_DEFAULT_CAPTURE_LIMIT; values above DECKFERRY_MAX_CAPTURE_LIMIT
 * are lowered to it. Gives the limit now in force. */
#define DECKFERRY_DEFAULT_CAPTURE_LIMIT (16u * 1024u * 1024u)
#define DECKFERRY_MAX_CAPTURE_LIMIT (256u * 1024u * 1024u)
FILTER_EXPORT uint32_t DeckferrySetCaptureLimit(uint32_t bytes);

/* The most bytes that all responses being captured at once may hold
 * together, with the working memory of the conversions under way. A WAP
 * response that would take more is answered with a short deck with status
 * 503 and Retry-After instead. 0 restores the default,
 * DECKFERRY_DEFAULT_CAPTURE_BUDGET. Gives the budget now in force. */
#define DECKFERRY_DEFAULT_CAPTURE_BUDGET (256ull * 1024ull * 1024ull)
FILTER_EXPORT uint64_t DeckferrySetCaptureBudget(uint64_t bytes);

/* Reads the device configuration file beside the module again, whether or
 * not it changed (without a file: the built-in default device). Gives
 * FILTER_TRUE, or FILTER_FALSE when that failed (the configuration in force
 * stays). Conversions under way keep the configuration they started with. */
FILTER_EXPORT int DeckferryReloadConfiguration(void);

/* What the module has done since it was loaded. */
typedef struct DECKFERRY_STATISTICS {
  uint32_t cb;             /* in: sizeof(DECKFERRY_STATISTICS) as the caller compiled it */
  uint32_t dwReserved;     /* 0 */
  uint64_t converted;      /* WAP responses answered with a deck */
  uint64_t passedType;     /* WAP responses passed unconverted: neither HTML nor WML */
  uint64_t passedEncoding; /* ...: a content or transfer coding the module cannot decode */
  uint64_t passedSize;     /* ...: larger than the capture limit */
  uint64_t passedPartial;  /* ...: a partial answer (206) */
  uint64_t refusedBudget;  /* answered 503: the capture budget was spent */
  uint64_t refusedBroken;  /* answered 502: a compressed body that cannot be decoded */
  uint64_t expired;        /* captures dropped after more than 60 s without a piece */
  uint64_t capturedBytes;  /* bytes of the budget held at this moment */
  uint64_t captureBudget;  /* the budget in force */
} DECKFERRY_STATISTICS;

/* Fills in the first stats->cb bytes of the record. Gives FILTER_FALSE for a
 * NULL record. */
FILTER_EXPORT int DeckferryGetStatistics(DECKFERRY_STATISTICS* stats);

/* Pointer types for dlsym. */
typedef int (*PFN_GetFilterVersion)(HTTP_FILTER_VERSION*);
typedef uint32_t (*PFN_HttpFilterProc)(HTTP_FILTER_CONTEXT*, uint32_t, void*);
typedef int (*PFN_TerminateFilter)(uint32_t);
typedef uint32_t (*PFN_DeckferrySetCaptureLimit)(uint32_t);
typedef uint64_t (*PFN_DeckferrySetCaptureBudget)(uint64_t);
typedef int (*PFN_DeckferryReloadConfiguration)(void);
typedef int (*PFN_DeckferryGetStatistics)(DECKFERRY_STATISTICS*);

#ifdef __cplusplus
}
#endif

#endif /* DECKFERRY_FILTER_API_H */
