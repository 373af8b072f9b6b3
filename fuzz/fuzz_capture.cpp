// The filter's response capture on arbitrary response streams, cut into
// pieces of varying sizes and delivered through the fake server of the
// filter's tests, under small and default capture limits and budgets. The
// conversion is a stand-in that only labels the body, so that the fuzzer
// spends its time on framing, decoding and header handling. Every deck
// that reaches the client must be announced with its own length, and every
// byte of the budget must come back once the connection is closed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Bufferhandler.h"
#include "FakeServer.h"
#include "FilterApi.h"
#include "ResponseCapture.h"

namespace {

// The last deck the stand-in conversion made in this run, if any.
bool g_made = false;
std::string g_deck;

std::string LabelDeck(std::string_view body, std::string_view) {
  g_made = true;
  g_deck = "deck of " + std::to_string(body.size()) + " bytes";
  return g_deck;
}

// What the client got in the run that failed, shown with the failure.
const std::string* g_client = nullptr;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_capture: %s\n", what);
    if (g_client) {
      std::fprintf(stderr, "the client got %zu bytes:\n", g_client->size());
      for (unsigned char c : g_client->substr(0, 4000)) {
        if (c == '\n' || (c >= 32 && c < 127)) {
          std::fputc(c, stderr);
        } else {
          std::fprintf(stderr, "\\x%02x", c);
        }
      }
      std::fputc('\n', stderr);
    }
    std::abort();
  }
}

// Once a deck was made, it ends what the client got, right after a header
// block that announces its length (an answer to HEAD has the head alone).
void CheckDeck(const std::string& client, bool head) {
  if (!g_made || head) return;
  Check(client.size() >= g_deck.size() + 4 &&
            client.compare(client.size() - g_deck.size(), g_deck.size(), g_deck) == 0,
        "the deck is not the last thing the client got");
  const size_t mark = client.size() - g_deck.size();
  Check(client.compare(mark - 4, 4, "\r\n\r\n") == 0, "the deck does not follow a header block");
  const std::string block = client.substr(0, mark - 2);
  const size_t at = block.rfind("\nContent-Length: ");
  Check(at != std::string::npos, "a deck without Content-Length");
  const size_t value = at + 17;
  Check(block.substr(value, block.find_first_of("\r\n", value) - value) == std::to_string(g_deck.size()),
        "a deck whose Content-Length is not its length");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HTTP_FILTER_VERSION version{};
  GetFilterVersion(&version);
  SetDeckConverter(&LabelDeck);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  uint32_t seed = data[1] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  const bool head = flags & 1;
  const uint32_t limits[] = {0, 300, 4096, 0};
  const uint64_t budgets[] = {0, 2048, 65536, 0};
  DeckferrySetCaptureLimit(limits[(flags >> 3) & 3]);
  DeckferrySetCaptureBudget(budgets[(flags >> 5) & 3]);

  g_made = false;
  FakeConnection conn(&HttpFilterProc);
  g_client = &conn.client;
  conn.Request((flags & 0x80) ? "text/html, text/vnd.wap.wml;q=0.5" : "text/vnd.wap.wml", "Phone/1.0",
               head ? "HEAD" : "GET");
  if (flags & 2) conn.BeginResponse(200, {{"vary", "Accept-Encoding"}});
  for (size_t pos = 0; pos < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % (2 * (data[1] + 1u));
    conn.Send(stream.substr(pos, piece));
    pos += piece;
  }
  if (flags & 4) conn.EndRequest();
  CheckDeck(conn.client, head);
  conn.Close();
  Check(BufferCapturedBytes() == 0, "budget bytes still held after the connection closed");
  Check(BufferOwnedCount() == 0, "a capture state outlived its connection");
  g_client = nullptr;
  return 0;
}
