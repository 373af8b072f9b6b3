// The form rules of the main pass. WML has no form element: fields become
// deck variables and every submit button an anchor whose go task posts
// them. The walk of XHtmlToWml hands each form, input, select, optgroup,
// option and textarea tag to the rule of its name.
#pragma once

class CXmlNode;

// form: hides the form tags and frames the content with breaks.
void ApplyFormRule(CXmlNode* node);
// input: field variables, types, and the submit anchor.
void ApplyInputRule(CXmlNode* node);
// select: the select row, multiple and the field variable.
void ApplySelectRule(CXmlNode* node);
// optgroup and option: the row of the same name.
void ApplyOptionRule(CXmlNode* node);
// textarea: becomes an empty text input holding the area's text as value.
void ApplyTextareaRule(CXmlNode* node);
