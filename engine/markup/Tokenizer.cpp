#include "Tokenizer.h"

#include <cstring>
#include <memory>

#include "TokenRecord.h"
#include "TokenScanner.h"
#include "XmlNode.h"
#include "Xmldevice.h"

namespace cardloom::detail {

CTokenizer::~CTokenizer() = default;

void CTokenizer::Parse(CXmlNode* root, const char* text, unsigned length) {
  if (!text || length == 0) return;

  // Every record cut here reads the marker names of one registry: the
  // document's own snapshot when the root has one, else one pinned for this
  // call. The handler learns it from CutRegistry.
  std::shared_ptr<const CDeviceRegistry> pinned;
  const CDeviceRegistry* registry = nullptr;
  if (root && root->variables && root->variables->registry) registry = root->variables->registry.get();
  if (!registry) {
    pinned = PinDeviceRegistry();
    registry = pinned.get();
  }
  struct Restore {
    const CDeviceRegistry*& slot;
    const CDeviceRegistry* const outer;
    ~Restore() { slot = outer; }
  } restore{cutRegistry_, cutRegistry_};
  cutRegistry_ = registry;

  // Each token is cut into a record of its own, built in one allocation
  // straight from the text. A handler that keeps it takes it; otherwise it
  // stays as the spare that the next token is cut into, so a handler that
  // keeps nothing costs no allocation per token.
  std::unique_ptr<CTokenRecord> spare;
  // A record's text ends at a NUL among its bytes; most inputs hold none,
  // which one search here settles for all their tokens.
  const bool noNul = std::memchr(text, 0, length) == nullptr;
  tokens::CTokenBytes bytes;
  auto emit = [&](unsigned from, unsigned to, tokens::Cut cut, unsigned irregular) {
    bytes.Take(text, from, to, cut, irregular);
    CTokenRecord* token;
    if (spare) {
      token = spare.release();
      token->SetText(bytes.bytes, bytes.length, *registry);
    } else if (noNul) {
      token = CTokenRecord::CreateExact(bytes.bytes, bytes.length, *registry);
    } else {
      token = CTokenRecord::Create(bytes.bytes, bytes.length, *registry);
    }
    bool kept = false;
    {
      // Restores the flag of a Parse running on this object further out.
      struct Swap {
        bool*& slot;
        bool* const outer;
        ~Swap() { slot = outer; }
      } swap{kept_, kept_};
      kept_ = &kept;
      std::unique_ptr<CTokenRecord> pending(token);  // freed if the handler throws
      OnToken(root, token);
      pending.release();
    }
    if (!kept) spare.reset(token);
  };

  tokens::CutTokens(text, length, false, emit);
}

}  // namespace cardloom::detail
