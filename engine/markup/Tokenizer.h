// The tokenizer: cuts a markup text into tags, comments, server blocks and
// text runs, and hands each token to a handler. It never rejects input.
#pragma once

namespace cardloom::detail {

class CXmlNode;
class CTokenRecord;
class DeviceRegistry;
using CDeviceRegistry = DeviceRegistry;

class CTokenizer {
 public:
  CTokenizer() = default;
  CTokenizer(const CTokenizer&) = delete;
  CTokenizer& operator=(const CTokenizer&) = delete;

  // Called once per token in text order. `token` belongs to the tokenizer,
  // which reuses it for the next token, unless the handler takes it over by
  // calling KeepToken (then the handler owns it and frees it with delete).
  // The handler may run another Parse on another parser object meanwhile.
  virtual void OnToken(CXmlNode* root, CTokenRecord* token) = 0;
  virtual ~CTokenizer();

  // Tokenizes `length` bytes of `text`, which is only read: a token whose
  // attribute values are single-quoted reaches the handler with double
  // quotes instead. `root` is only passed through to the handler.
  void Parse(CXmlNode* root, const char* text, unsigned length);

 protected:
  // From inside OnToken: the handler keeps the token it was handed. A
  // builder that keeps every token so gets each record built once, straight
  // from the input, instead of copying the tokenizer's.
  void KeepToken() {
    if (kept_) *kept_ = true;
  }
  // From inside OnToken: the registry whose marker names the token was cut
  // with (a comment's derived parts depend on them).
  const CDeviceRegistry* CutRegistry() const { return cutRegistry_; }

 private:
  bool* kept_ = nullptr;                          // the running emission's flag; null outside OnToken
  const CDeviceRegistry* cutRegistry_ = nullptr;  // the running Parse's; null outside one
};

}  // namespace cardloom::detail
