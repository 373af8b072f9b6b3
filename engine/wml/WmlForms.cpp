// Form rules of the main pass.
//
// A form's tags disappear at its end tag, after its content has been
// converted, and its content stays in place between two breaks. Inputs,
// selects and textareas are named by their field variables; a submit
// button becomes an anchor holding a go task to the form's action with one
// postfield per named field of the form, built when the walk reaches the
// button. Fields before the button have met their rules by then, fields
// after it have not; the variables come out the same either way.
#include "WmlForms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ContentModel.h"
#include "TextUtil.h"
#include "Tokenizer.h"
#include "WmlTransform.h"
#include "XmlNode.h"
#include "Xmldevice.h"

namespace cardloom::detail {

namespace {

constexpr char kInputTypes[] = "text\0password\0";

inline bool NameIs(const CXmlNode* n, const char* literal) {
  const char* name = n->GetName();
  return name && std::strcmp(name, literal) == 0;
}

// The working variables of the document `node` belongs to, or null for a
// node outside any document.
CWorkingVariables* DocumentVariables(const CXmlNode* node) {
  if (node->root && node->root->variables) return node->root->variables;
  const CXmlNode* top = node;
  while (top->parent) top = top->parent;
  return top->variables;
}

inline int32_t FormCountOf(const CXmlNode* node) {
  const CWorkingVariables* vars = DocumentVariables(node);
  return vars ? vars->formCount : 0;
}

// "f<count>_" into `out`; returns its length.
size_t FormPrefix(int32_t formCount, char (&out)[16]) {
  int n = std::snprintf(out, sizeof out, "f%d_", static_cast<int>(formCount));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

inline const char* NameAttribute(const CXmlNode* node) {
  const char* name = node && node->record ? node->record->GetAttribute("name") : nullptr;
  return name ? name : "";
}

void LowerCase(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

// A field that posts its variable: select, textarea, or an input of type
// text or password or without type.
bool PostsVariable(const CXmlNode* node, const char* type) {
  const char* element = node->GetName();
  if (EqualsNoCase(element, "select") || EqualsNoCase(element, "textarea")) return true;
  if (!EqualsNoCase(element, "input")) return false;
  return !type || EqualsNoCase(type, "text") || EqualsNoCase(type, "password");
}

// «<postfield name="name" value="valueStart value valueEnd"/>»; the text
// grows with its parts, nothing is cut.
std::string PostfieldMarkup(const std::string& name, const char* valueStart, const std::string& value,
                            const char* valueEnd) {
  std::string markup;
  markup.reserve(32 + name.size() + value.size());
  markup += "<postfield name=\"";
  markup += name;
  markup += "\" value=\"";
  markup += valueStart;
  markup += value;
  markup += valueEnd;
  markup += "\"/>";
  return markup;
}

void AppendPostfield(CXmlNode* go, std::string markup, std::vector<std::string>* record) {
  go->AppendChild(new CXmlNode(markup.c_str()));
  if (record) record->push_back(std::move(markup));
}

// Only elements with these names can post anything; most nodes of a form
// are passed over on their first letter.
inline bool MayBeField(const char* element) {
  if (!element) return false;
  switch (element[0]) {
    case 'i':
    case 'I':
    case 's':
    case 'S':
    case 't':
    case 'T':
      return true;
  }
  return false;
}

// The postfield one node of a form's content adds to `go`, if any.
void AddPostfieldFor(const CXmlNode* node, CXmlNode* go, int32_t formCount,
                     std::vector<std::string>* record) {
  if (!MayBeField(node->GetName()) || !node->IsTag()) return;
  const char* name = node->record->GetAttribute("name");
  if (!name || !*name) return;
  const char* type = node->record->GetAttribute("type");
  if (PostsVariable(node, type)) {
    AppendPostfield(
        go, PostfieldMarkup(GetFieldName(node, formCount), "$(", GetFieldVariable(node, formCount), ")"),
        record);
    return;
  }
  if (!EqualsNoCase(node->GetName(), "input") || !EqualsNoCase(type, "hidden")) return;
  const char* value = node->record->GetAttribute("value");
  if (value) AppendPostfield(go, PostfieldMarkup(GetFieldName(node, formCount), "", value, ""), record);
}

// Whether the postfields kept from the last button still hold for `input`:
// going back from it over text and comments leads to that button's anchor.
// The two buttons then share their parent, and so their form, and all the
// walk met since the last one is that anchor's own content, text and
// comments, none of which changes what the form posts. A label that is a
// tag is never reused (the anchor row removes it).
bool FollowsLastAnchor(const CFormRuleState::CollectedPostfields& last, const CXmlNode* input) {
  if (!last.anchorEnd) return false;
  const CXmlNode* p = input->prevSibling;
  while (p && !p->IsTag() && !p->firstChild) p = p->prevSibling;
  return p && p == last.anchorEnd && p->prevSibling == last.anchor && last.anchor->prevSibling == last.submit;
}

// The nearest ancestor of a submit input named form, or null when the
// search reaches the document root.
CXmlNode* EnclosingForm(CXmlNode* input, const CFormRuleState& state) {
  if (state.openForms.empty()) return nullptr;
  for (CXmlNode* c = input->parent; c && c->record; c = c->parent)
    if (NameIs(c, "form")) return c;
  return nullptr;
}

// Puts the anchor of a submit button directly after the button: titled by
// the button's value, showing the label, holding a go task to the form's
// action with the button's own postfield and those of the form's fields.
void BuildSubmitAnchor(CXmlNode* input, CFormRuleState& state, int32_t formCount) {
  CFormRuleState::CollectedPostfields& last = state.lastCollected;
  const bool reuse = last.formCount == formCount && FollowsLastAnchor(last, input);
  CXmlNode* form = reuse ? last.form : EnclosingForm(input, state);
  if (!form) return;
  const CWmlSettings* settings = DocumentSettings(input);

  CXmlNode* anchor = new CXmlNode("<anchor>");
  input->InsertAfter(anchor);
  anchor->InsertAfter(new CXmlNode("</anchor>"));

  const char* value = input->record->GetAttribute("value");
  const std::string title = value ? value : "submit";
  anchor->record->SetAttribute("title", title.c_str());

  CInsertedMarkup label(FormatSubmitLabel(settings->submitLabelFormat, title.c_str()).c_str());
  if (!label.IsEmpty()) anchor->AppendChild(label.MakeNode());

  CXmlNode* go = new CXmlNode("<go>");
  anchor->AppendChild(go);
  anchor->AppendChild(new CXmlNode("</go>"));
  state.builtTasks.insert(go);

  const char* action = form->record->GetAttribute("action");
  go->record->SetAttribute("href", action ? action : "");
  go->record->SetAttribute("method",
                           EqualsNoCase(form->record->GetAttribute("method"), "post") ? "post" : "get");

  const char* name = input->record->GetAttribute("name");
  if (name && *name) AppendPostfield(go, PostfieldMarkup(name, "", title, ""), nullptr);

  if (reuse) {
    for (const std::string& markup : last.markup) go->AppendChild(new CXmlNode(markup.c_str()));
  } else {
    last.markup.clear();
    CollectPostfields(form->firstChild, go, formCount, &state.builtTasks, &last.markup);
  }
  last.anchorEnd = label.IsTag() ? nullptr : anchor->nextSibling;
  last.submit = input;
  last.anchor = anchor;
  last.form = form;
  last.formCount = formCount;
}

// The token count of a text and whether its first token is a tag.
class CTokenCounter : public CTokenizer {
 public:
  int count = 0;
  bool firstIsTag = false;

  void OnToken(CXmlNode*, CTokenRecord* token) override {
    if (count++ == 0) firstIsTag = token->IsTag();
  }
};

// Whether the text reads as a tag or a comment by its first and last bytes.
bool LooksLikeMarkup(const std::string& text) {
  return text.size() > 2 && text.front() == '<' && text.back() == '>';
}

}  // namespace

// --- Field names ---------------------------------------------------------------------------------

std::string GetFieldVariable(const CXmlNode* node, int32_t formCount) {
  const CXmlNode* owner = node->IsEndTag() ? node->prevSibling : node;
  const char* name = NameAttribute(owner);
  std::string variable;
  // A field without a name has no variable in any form: a bare prefix
  // would make it a field that posts under the empty name.
  if (formCount > 0 && *name) {
    char prefix[16];
    size_t length = FormPrefix(formCount, prefix);
    if (std::strncmp(name, prefix, length) != 0) variable.assign(prefix, length);
  }
  variable += name;
  LowerCase(variable);
  return variable;
}

std::string GetFieldName(const CXmlNode* node, int32_t formCount) {
  const char* name = NameAttribute(node);
  char prefix[16];
  size_t length = FormPrefix(formCount, prefix);
  if (std::strncmp(name, prefix, length) == 0) name += length;
  std::string field(name);
  LowerCase(field);
  return field;
}

// Post-order over `first`, its following siblings and their subtrees: a
// node's content is visited before the node, without recursion.
void CollectPostfields(CXmlNode* first, CXmlNode* go, int32_t formCount,
                       const std::unordered_set<const CXmlNode*>* skip, std::vector<std::string>* markup) {
  if (!first) return;
  auto passOver = [go, skip](const CXmlNode* n) {
    return n == go || (skip && !skip->empty() && NameIs(n, "go") && skip->count(n) != 0);
  };
  const CXmlNode* top = first->parent;
  CXmlNode* n = first;
  for (;;) {
    while (n->firstChild && !passOver(n)) n = n->firstChild;
    for (;;) {
      AddPostfieldFor(n, go, formCount, markup);
      if (n->nextSibling) {
        n = n->nextSibling;
        break;
      }
      n = n->parent;
      if (!n || n == top) return;
    }
  }
}

std::string FormatSubmitLabel(const char* format, const char* title) {
  std::string label;
  if (!format) return label;
  bool titleUsed = false;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's' && !titleUsed) {
      label += title ? title : "";
      titleUsed = true;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      label += '%';
      ++p;
    } else {
      label += *p;
    }
  }
  return label;
}

// --- Inserted markup -------------------------------------------------------------------------------

CInsertedMarkup::CInsertedMarkup(const char* text) : text_(text ? text : "") {
  if (!LooksLikeMarkup(text_)) return;
  CTokenCounter counter;
  counter.Parse(nullptr, text_.data(), static_cast<unsigned>(text_.size()));
  tag_ = counter.count == 1 && counter.firstIsTag;
  if (tag_) return;
  // Not one tag, yet it would read as one: store it as the walk would
  // escape it, which leaves no "<" or ">" and which the walk then keeps.
  std::unique_ptr<char[]> escaped = EscapeMarkupText(text_.c_str(), "&<>", "&amp;");
  if (escaped) text_ = escaped.get();
}

CXmlNode* CInsertedMarkup::MakeNode() const {
  return new CXmlNode(text_.c_str());
}

// --- Rules -----------------------------------------------------------------------------------------

void CFormRuleState::OpenForm(CXmlNode* start) {
  openForms.push_back(start);
  ++openCount[start];
}

void CFormRuleState::CloseForm(const CXmlNode* start) {
  auto count = openCount.find(start);
  if (count == openCount.end()) return;
  auto open = std::find(openForms.rbegin(), openForms.rend(), start);
  openForms.erase(std::next(open).base());
  if (--count->second == 0) openCount.erase(count);
}

void CFormRuleState::ExchangeForms(CXmlNode* a, CXmlNode* b) {
  const auto countOf = [this](const CXmlNode* n) {
    auto count = openCount.find(n);
    return count == openCount.end() ? 0u : count->second;
  };
  const uint32_t ofA = countOf(a);
  const uint32_t ofB = countOf(b);
  // From the innermost entry out, until every entry of the two is found.
  for (uint32_t left = ofA + ofB, i = static_cast<uint32_t>(openForms.size()); left > 0 && i > 0; --i) {
    CXmlNode*& open = openForms[i - 1];
    if (open == a) {
      open = b;
      --left;
    } else if (open == b) {
      open = a;
      --left;
    }
  }
  if (ofA != ofB) {
    if (ofB)
      openCount[a] = ofB;
    else
      openCount.erase(a);
    if (ofA)
      openCount[b] = ofA;
    else
      openCount.erase(b);
  }
}

void ApplyFormRule(CXmlNode* node, CFormRuleState& state) {
  CTokenRecord* rec = node->record;
  if (!rec->IsContentless()) {
    if (!rec->IsStartTag()) return;
    if (!rec->GetAttribute("action")) rec->SetAttribute("action", "");
    state.OpenForm(node);
    return;
  }
  HideTag(node);
  if (rec->IsEndTag()) {
    if (CXmlNode* start = node->prevSibling) {
      state.CloseForm(start);
      HideTag(start);
      const CWmlSettings* settings = DocumentSettings(node);
      if (settings->breakBeforeForm) start->PrependChild(new CXmlNode("<br/>"));
      if (settings->breakAfterForm) start->AppendChild(new CXmlNode("<br/>"));
      LiftChildren(state.walk, start);
    }
  }
  if (CWorkingVariables* vars = DocumentVariables(node)) ++vars->formCount;
}

void ApplyInputRule(CXmlNode* node, CFormRuleState& state) {
  CTokenRecord* rec = node->record;
  const int32_t formCount = FormCountOf(node);
  const char* type = rec->GetAttribute("type");
  const bool typeMissing = !type;
  if (!typeMissing && EqualsNoCase(type, "submit")) {
    BuildSubmitAnchor(node, state, formCount);
    HideTag(node);
  } else {
    // Every other input stays a field: hidden inputs, checkboxes and the
    // like become text inputs below, which a later button posts by their
    // variable, so they carry it as their name just as text inputs do.
    rec->SetAttribute("name", GetFieldVariable(node, formCount).c_str());
    if (typeMissing) rec->SetAttribute("type", "text");
  }
  CXmlNode* start = ApplyContentModelRow(node, kInputRow);
  if (!start || !start->record) return;
  start->record->EnforceAttributeValue("type", kInputTypes, "text", false);
  start->record->NormaliseBooleanAttribute("emptyok", "false");
}

void ApplySelectRule(CXmlNode* node, CTransformWalk* walk) {
  if (!node->IsContentless()) return;
  CXmlNode* start = FilterSettling(walk, node, kSelectRow);
  if (!start || !start->record) return;
  start->record->NormaliseBooleanAttribute("multiple", "false");
  start->record->SetAttribute("name", GetFieldVariable(start, FormCountOf(node)).c_str());
}

void ApplyOptionRule(CXmlNode* node, CTransformWalk* walk) {
  if (!node->IsContentless()) return;
  FilterSettling(walk, node, NameIs(node, "optgroup") ? kOptgroupRow : kOptionRow);
}

void ApplyTextareaRule(CXmlNode* node) {
  CTokenRecord* rec = node->record;
  if (!rec->IsStartTag()) return;
  node->RetainChildren(kTextareaRow.content);
  // Named like a text input, so that the postfield of a later form's
  // button, or of a name written in capitals, reads the variable the
  // device actually fills.
  const std::string variable = GetFieldVariable(node, FormCountOf(node));
  rec->SetName("input");
  rec->SetAttribute("type", "text");
  rec->SetAttribute("name", variable.c_str());
  CXmlNode* first = node->firstChild;
  while (first && first->IsComment()) first = first->nextSibling;
  if (first && first->GetText() && *first->GetText()) rec->SetAttribute("value", first->GetText());
  while (CXmlNode* child = node->firstChild) delete child;
  if (!rec->IsContentless()) {
    CXmlNode* end = node->nextSibling;
    if (end && end->IsEndTag() && EqualsNoCase(end->GetName(), "textarea")) delete end;
    rec->MakeEmpty();
  }
}

}  // namespace cardloom::detail
