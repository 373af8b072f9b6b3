// The table rules of the main pass. The outermost table of every nesting
// stays a WML table with a computed columns attribute and regular rows;
// tables nested inside its cells are flattened into the cell's text. The
// walk of XHtmlToWml hands each table, tr, td and th tag to these rules.
#pragma once

class CXmlNode;

// table: depth counting, columns of an outermost table, the table row.
void ApplyTableRule(CXmlNode* node);
// tr: separators, header cells and row normalisation of outermost rows.
void ApplyRowRule(CXmlNode* node);
// td and th: renamed to td, the td row at the start tag.
void ApplyCellRule(CXmlNode* node);
