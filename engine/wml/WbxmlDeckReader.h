// A small reader of well-formed WML deck text that hands a WbxmlEncoder
// its events. EncodeWmlDeck's internals.
//
// It reads an optional XML declaration, DOCTYPE (an internal subset is
// skipped), comments, processing instructions, one root element and its
// content, and checks what XML requires of them: names, matching end tags,
// quoted attribute values without "<", no attribute twice, references that
// name a character XML allows or an entity WML defines, no control
// characters, nothing but comments, processing instructions and spaces
// around the root. It also checks that every "$" begins "$$" or a
// variable reference. Open elements are kept on a stack, not in recursion;
// the cost is linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Wbxml.h"

namespace cardloom::wbxml {

// What the reader learnt from the prolog.
struct DeckProlog {
  // The public identifier of the DOCTYPE as a WBXML number (WML 1.1's 0x04
  // when there is none or it names no WML version).
  uint32_t publicId = 0x04;
};

// Where the text is not well-formed.
struct DeckReadError {
  std::string message;  // empty: no error
  size_t offset = 0;
};

// Reads `deck` (ASCII-compatible text, without a byte-order mark) and gives
// its events to `encoder`, ending with Finish(). False, with `error` set,
// at the first fault; an error the encoder reports counts as a fault at
// the text it was given.
bool ReadWmlDeck(std::string_view deck, WbxmlEncoder& encoder, DeckProlog& prolog, DeckReadError& error);

// The encoding label of the XML declaration at the start of `deck`, or an
// empty view.
std::string_view DeclaredEncoding(std::string_view deck);

}  // namespace cardloom::wbxml
