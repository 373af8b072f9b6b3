// Small text helpers shared by the whole engine. All texts are 8-bit and
// NUL-terminated; names are compared with ASCII case folding only.
#pragma once

// 1 when `name` equals one of the names of `list` ignoring letter case, else 0.
// A list is a run of NUL-terminated names closed by an empty name
// ("br\0wml\0\0"). A null list or a null name gives 0.
int IsInNameList(const char* name, const char* list);

// 1 when every byte of `text` is 0x20 or below (compared unsigned, so bytes
// from 0x80 up are not blank). The empty text and a null pointer are blank.
int IsBlank(const char* text);

// In place: every byte below 0x20 becomes a space, then every run of spaces
// becomes one space. Leading and trailing runs stay as one space each.
void CollapseWhitespace(char* text);

// The engine's trace point. It writes nothing anywhere.
void Trace(const char* message);

// ASCII case-insensitive equality of two texts; false when either is null.
bool EqualsNoCase(const char* a, const char* b);

// Lower-cases the ASCII letters of `text` in place (null is left alone).
void LowerCaseInPlace(char* text);
