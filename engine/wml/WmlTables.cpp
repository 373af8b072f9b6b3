// Table rules. Until the table conversion lands, table tags take the
// generic rule: their tags disappear and their content stays in place.
#include "WmlTables.h"

#include "WmlTransform.h"
#include "XmlNode.h"

void ApplyTableRule(CXmlNode* node) { ApplyGenericRule(node); }
void ApplyRowRule(CXmlNode* node) { ApplyGenericRule(node); }
void ApplyCellRule(CXmlNode* node) { ApplyGenericRule(node); }
