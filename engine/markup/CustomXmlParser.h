// The tokenizer: cuts a markup text into tags, comments, server blocks and
// text runs, and hands each token to a handler. It never rejects input.
#pragma once

class CXmlNode;
class CXmlObject;

class CCustomXmlParser {
 public:
  CCustomXmlParser() = default;
  CCustomXmlParser(const CCustomXmlParser&) = delete;
  CCustomXmlParser& operator=(const CCustomXmlParser&) = delete;

  // Called once per token in text order. `token` belongs to the tokenizer and
  // is reused for the next token: a handler that keeps it must copy it. The
  // handler may run another Parse on another parser object meanwhile.
  virtual void OnToken(CXmlNode* root, CXmlObject* token) = 0;
  virtual ~CCustomXmlParser();

  // Tokenizes `length` bytes of `text`. The text must be writable: single
  // quotes that delimit attribute values are rewritten to double quotes in
  // place. `root` is only passed through to the handler.
  void Parse(CXmlNode* root, char* text, unsigned length);
};
