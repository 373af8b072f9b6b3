// The form rules of the main pass. WML has no form element: fields become
// deck variables and every submit button an anchor whose go task posts
// them. The walk of XHtmlToWml hands each form, input, select, optgroup,
// option and textarea tag to the rule of its name.
//
// Field variables. Inside the first form of a page (formCount 0) a field's
// variable is its name; inside later forms the name gets the prefix
// "f<formCount>_" unless it already begins with it; either way it is
// lower-cased. Postfields name the field without that prefix.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cardloom::detail {

class CXmlNode;
class CTransformWalk;

// What the form rules carry from one node of a walk to the next.
class CFormRuleState {
 public:
  // The walk the rules run in (null outside one), handed to LiftChildren.
  CTransformWalk* walk = nullptr;
  // Form start tags whose content the walk is in, innermost last. Empty
  // means no submit button met now can lie inside a form, which spares the
  // search up through its ancestors.
  std::vector<CXmlNode*> openForms;
  // How many times each node stands in openForms, so that a node standing
  // nowhere costs no search (most nodes, and the innermost form is found
  // at the end of the list).
  std::unordered_map<const CXmlNode*, uint32_t> openCount;

  void OpenForm(CXmlNode* start);
  // Drops the innermost entry of `start`, if any.
  void CloseForm(const CXmlNode* start);
  // Puts `b` for `a` and `a` for `b` in openForms: the two nodes have
  // exchanged places and records.
  void ExchangeForms(CXmlNode* a, CXmlNode* b);
  // The go tasks built for submit buttons so far. Collecting the postfields
  // of a later button passes over them: they hold postfields only, which
  // yield nothing, and a form of many buttons would otherwise visit every
  // earlier button's postfields again.
  std::unordered_set<const CXmlNode*> builtTasks;

  // The postfields collected for the last submit button, kept for the next
  // one: when the walk has met nothing but that button's anchor, text and
  // comments in between, the form's content is as it was, and so are its
  // postfields. A run of buttons then costs its length, not its square.
  // The nodes are only compared, never followed, except the form once a
  // later button has been found to share its parent with the kept one.
  struct CollectedPostfields {
    const CXmlNode* submit = nullptr;
    const CXmlNode* anchor = nullptr;
    const CXmlNode* anchorEnd = nullptr;
    CXmlNode* form = nullptr;
    int32_t formCount = 0;
    std::vector<std::string> markup;
  } lastCollected;
};

// form: hides the form tags and frames the content with breaks.
void ApplyFormRule(CXmlNode* node, CFormRuleState& state);
// input: a submit button becomes its anchor; every other input is named by
// its field variable and becomes a text or password input.
void ApplyInputRule(CXmlNode* node, CFormRuleState& state);
// select: the select row, multiple and the field variable.
void ApplySelectRule(CXmlNode* node, CTransformWalk* walk);
// optgroup and option: the row of the same name.
void ApplyOptionRule(CXmlNode* node, CTransformWalk* walk);
// textarea: becomes an empty text input, named by its field variable, that
// holds the area's text as its value.
void ApplyTextareaRule(CXmlNode* node);

// The field variable of a field tag: its name attribute (an end tag's: its
// start tag's, the previous sibling), prefixed and lower-cased as above. No
// name attribute, or an empty one, gives the empty text in every form.
std::string GetFieldVariable(const CXmlNode* node, int32_t formCount);
// The node's own name attribute without a leading "f<formCount>_",
// lower-cased; the empty text when it has none.
std::string GetFieldName(const CXmlNode* node, int32_t formCount);
// Appends to `go` one postfield for every named field among `first`, its
// following siblings and all their content, in document order with each
// field's own content before the field. Text, password, select and textarea
// fields post their variable ("$(...)"); a hidden input posts its value.
// Nodes inside `go` and inside the tasks in `skip` are passed over.
// Each postfield's markup is also appended to `markup` when one is given.
void CollectPostfields(CXmlNode* first, CXmlNode* go, int32_t formCount,
                       const std::unordered_set<const CXmlNode*>* skip = nullptr,
                       std::vector<std::string>* markup = nullptr);

// The visible text of a submit anchor: `format` with its first "%s"
// replaced by `title` and "%%" by "%"; other bytes are copied as they are.
std::string FormatSubmitLabel(const char* format, const char* title);

// A node made from a text that a rule inserts (a label, a separator): a tag
// when the text is exactly one tag, else a text node. A text that would
// read as a tag or a comment is stored escaped as the walk escapes text, so
// it stays text; any other text is stored as it is and escaped by the walk.
class CInsertedMarkup {
 public:
  explicit CInsertedMarkup(const char* text);
  bool IsEmpty() const { return text_.empty(); }
  bool IsTag() const { return tag_; }
  const std::string& Text() const { return text_; }
  // A new, free node with that text.
  CXmlNode* MakeNode() const;

 private:
  std::string text_;
  bool tag_ = false;
};

}  // namespace cardloom::detail
