// What the filter counts and logs: every WAP response it answers with a
// deck, and every one it lets pass unconverted or refuses, with the reason.
// Log lines go to standard error, where the server keeps its error log.
#pragma once

#include <cstdint>
#include <string_view>

#include "FilterApi.h"

// Why a WAP client did not get a deck made from its response.
enum class PassReason {
  Type,      // passed: neither HTML nor WML
  Encoding,  // passed: a content or transfer coding the filter cannot decode
  Size,      // passed: larger than the capture limit
  Partial,   // passed: a partial answer (206)
  Budget,    // answered 503: the capture budget was spent
  Broken,    // answered 502: a compressed body that could not be decoded
  Expired,   // dropped: no piece for more than 60 seconds
};

// Counts a response answered with a deck.
void CountConverted();

// Counts the response under its reason and logs a line naming the request
// (method and path, read from the connection when pfc is given) and the
// detail (the content type, the coding, the size, ...). Log lines are
// limited to a few a second; the next line that is written says how many
// were left out. Never throws.
void NoteUnconverted(HTTP_FILTER_CONTEXT* pfc, PassReason reason, std::string_view detail);

// The counters, and the budget figures given, into the first stats->cb bytes
// of the record.
void FillStatistics(DECKFERRY_STATISTICS* stats, uint64_t capturedBytes, uint64_t captureBudget);

// Sets every counter back to zero (for the tests).
void ResetStatistics();
