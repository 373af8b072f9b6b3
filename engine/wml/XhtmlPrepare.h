// The XHTML clean-up pass, run once between parsing and the WML transform.
//
// CXmlNode::PrepareXhtml (on the document root) lower-cases every element and
// attribute name, turns void elements into empty-element tags (their content
// follows them), gives every start tag that is not followed by its own end
// tag one right after it (an empty-element tag of the same name does not
// count), and finally runs RemoveEmptyStyleTags, which deletes stray end
// tags, end tags of void elements, end tags right after an empty-element tag,
// and style elements (b, font, ...) that hold nothing but blank text.
// Afterwards every start tag is directly followed by its end tag and every
// end tag directly follows its start tag.
//
// The operations are members of CXmlNode (declared with it) and defined in
// XhtmlPrepare.cpp:
//  - PrepareXhtml: the pass; on the root it also makes sure the working
//    variables exist with a device, and resets them before and after.
//  - ConvertToEmptyElement: this start tag becomes "<name .../>" and its
//    children move, in order, to follow it.
//  - IsBlankElement: a start tag (not contentless) whose children are all
//    blank texts (bytes of 0x20 and below only); no children counts as blank.
//  - RemoveEmptyStyleTags: the final deletions, children before parents.
//
// Every walk here iterates; none recurses on depth or sibling count.
#pragma once

#include "XmlNode.h"

namespace cardloom::detail {

// The void element names (those IsEmptyElement lists) and the style element
// names (IsStyleTag), letter case ignored; the pass asks these once per tag.
bool IsVoidElementName(const char* name);
bool IsStyleElementName(const char* name);

}  // namespace cardloom::detail
