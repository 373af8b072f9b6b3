// Capture of a WAP request's response: the header block and body are
// collected into the connection's slot and held back until the response is
// complete, then the body is converted into a deck, the headers are
// rewritten and the new response is written to the client in one piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Bufferhandler.h"
#include "FilterApi.h"

// The raw send notification: collects the piece or lets it pass.
uint32_t OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw);

// Writes the value of the slot's header `name` (no colon) into out,
// NUL-terminated and cut to outSize - 1 bytes. Gives out, or nullptr when
// the header is absent.
const char* GetHeaderValue(const ResponseBuffer& slot, const char* name, char* out, size_t outSize);
// Replaces the value of the header `name`, adds the header when it is
// absent, or removes its first line when value is nullptr.
void SetHeaderValue(ResponseBuffer& slot, const char* name, const char* value);

// Converts the slot's body for the user agent (nullptr: the default device)
// and rewrites Content-Type and Content-Length. Never throws: a failure
// leaves the slot as far as it got.
void CardloomConvert(ResponseBuffer& slot, const char* userAgent);
// Marks the slot flushed, converts it and writes the response to the client.
void DoFlashData(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer& slot);

// The conversion CardloomConvert runs. Replaceable so that the capture can
// be checked against exactly the body it hands over, and against a
// conversion that fails; nullptr restores the engine.
using DeckConverter = std::string (*)(std::string_view body, std::string_view userAgent);
void SetDeckConverter(DeckConverter converter);
