// Capture of a WAP request's response: the header block and body are
// collected into the connection's state and held back until the response
// is complete by its framing, then the body is decoded when it came
// compressed, converted into a deck, the headers are rewritten and the new
// response is written to the client in one piece. A response the filter
// cannot convert passes unchanged (and is counted); one that the capture
// budget cannot hold is answered with a short 503 deck.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Bufferhandler.h"
#include "FilterApi.h"

// The raw send notification: collects the piece or lets it pass. Gives
// SF_STATUS_REQ_FINISHED after answering with an error deck of its own.
uint32_t OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw);
// A response begins: adds Accept to its Vary header, and starts the
// connection's capture afresh (a response offered before is abandoned).
uint32_t OnSendResponse(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* response);
// Every piece of the response has been offered: a capture still waiting
// for the end of its body is complete now.
uint32_t OnEndOfRequest(HTTP_FILTER_CONTEXT* pfc);

// Writes the value of the slot's header `name` (no colon) into out,
// NUL-terminated and cut to outSize - 1 bytes. Gives out, or nullptr when
// the header is absent.
const char* GetHeaderValue(const ResponseBuffer& slot, const char* name, char* out, size_t outSize);
// Replaces the value of the header `name`, adds the header when it is
// absent, or removes its first line when value is nullptr.
void SetHeaderValue(ResponseBuffer& slot, const char* name, const char* value);

// The Vary value with Accept in it: gives false when `vary` names Accept or
// "*" already, else sets `merged` to the value with ", Accept" appended (or
// to "Accept" when it was empty).
bool VaryWithAccept(std::string_view vary, std::string* merged);

// Converts the slot's body for the user agent (nullptr: the default device)
// and rewrites Content-Type and Content-Length. Never throws: a failure
// leaves the slot as far as it got.
void CardloomConvert(ResponseBuffer& slot, const char* userAgent);
// Marks the slot flushed, rewrites the headers that described the HTML,
// converts it and writes the response to the client.
void DoFlashData(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer& slot);

// The conversion CardloomConvert runs. Replaceable so that the capture can
// be checked against exactly the body it hands over, and against a
// conversion that fails; nullptr restores the engine.
using DeckConverter = std::string (*)(std::string_view body, std::string_view userAgent);
void SetDeckConverter(DeckConverter converter);

// The engine's working memory while it converts, as a multiple of the
// page: the conversion takes this much of the capture budget while it runs.
inline constexpr uint64_t kConversionMemoryFactor = 8;
