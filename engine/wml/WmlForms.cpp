// Form rules. Until the form conversion lands, form tags take the generic
// rule: their tags disappear and their content stays in place.
#include "WmlForms.h"

#include "WmlTransform.h"
#include "XmlNode.h"

void ApplyFormRule(CXmlNode* node) { ApplyGenericRule(node); }
void ApplyInputRule(CXmlNode* node) { ApplyGenericRule(node); }
void ApplySelectRule(CXmlNode* node) { ApplyGenericRule(node); }
void ApplyOptionRule(CXmlNode* node) { ApplyGenericRule(node); }
void ApplyTextareaRule(CXmlNode* node) { ApplyGenericRule(node); }
