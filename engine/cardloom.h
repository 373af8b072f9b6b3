// Cardloom's public face: one call that turns a page into a WML 1.1 deck.
//
// Convert() is safe to call from many threads at once. It needs no set-up:
// with no device configuration loaded it converts for the built-in default
// device. Each call pins one snapshot of the device registry for its whole
// run, so a configuration reload never changes a conversion half-way.
#pragma once

#include <string>
#include <string_view>

namespace cardloom {

// The three callers of the pipeline. They differ in how the input is
// trimmed, which tags are put on lines of their own, and whether the
// configuration file is checked for changes before converting.
enum class Profile {
  Editor,    // the editor's WML view: trimmed input, breaks around br and td too
  LoadTest,  // the editor's load test: trimmed input, default device, no reload check
  Filter,    // the web-server filter: body as captured, no breaks around br and td
};

// Converts markup text for the device that the user agent selects (the
// default device when it is empty or matches nothing) and returns the deck,
// with CR LF line ends, exactly as the serialiser wrote it.
std::string Convert(std::string_view html, std::string_view userAgent, Profile profile = Profile::Filter);

}  // namespace cardloom
