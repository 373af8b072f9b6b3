// A readable account of a registry for table tests: one line per group and
// device, listing only what differs from the defaults.
#pragma once

#include <cstring>
#include <string>

#include "Xmldevice.h"

using namespace cardloom::detail;

inline std::string DumpSettings(const CWmlSettings& s) {
  const CWmlSettings d;
  std::string out;
  auto text = [&](const char* label, const char* value, const char* def) {
    if (std::strcmp(value, def) != 0) out += std::string(" ") + label + "=[" + value + "]";
  };
  auto flag = [&](const char* label, int value, int def) {
    if (value != def) out += std::string(" ") + label + "=" + std::to_string(value);
  };
  text("xml", s.xmlDeclaration, d.xmlDeclaration);
  text("doctype", s.docType, d.docType);
  text("tags", s.tagReplacements, d.tagReplacements);
  flag("tables", s.tables, d.tables);
  text("row", s.rowSeparator, d.rowSeparator);
  text("cell", s.cellSeparator, d.cellSeparator);
  flag("breakBefore", s.breakBeforeForm, d.breakBeforeForm);
  flag("breakAfter", s.breakAfterForm, d.breakAfterForm);
  text("submit", s.submitLabelFormat, d.submitLabelFormat);
  text("amp", s.ampersandReplacement, d.ampersandReplacement);
  flag("dropComments", s.dropComments, d.dropComments);
  return "{" + out + " }";
}

inline std::string DumpRegistry(const CDeviceRegistry& r) {
  std::string out;
  const CDeviceRegistry d;
  if (std::strcmp(r.includeStart, d.includeStart) || std::strcmp(r.includeStop, d.includeStop) ||
      std::strcmp(r.excludeStart, d.excludeStart) || std::strcmp(r.excludeStop, d.excludeStop))
    out += std::string("markers [") + r.includeStart + "][" + r.includeStop + "][" + r.excludeStart + "][" +
           r.excludeStop + "]\n";
  if (r.defaultVisible != 1) out += "defaultVisible " + std::to_string(r.defaultVisible) + "\n";
  for (const auto& g : r.groups) {
    out += "group [" + g->name + "]";
    if (g->settings) out += " " + DumpSettings(*g->settings);
    out += "\n";
  }
  auto device = [&](const CDevice& dev) {
    out += dev.name ? "device [" + *dev.name + "]" : std::string("builtin device");
    if (dev.userAgent) out += " ua=[" + *dev.userAgent + "]";
    if (dev.group) out += " group=[" + dev.group->name + "]";
    if (dev.settings) out += " own" + DumpSettings(*dev.settings);
    if (&dev == r.defaultDevice && &dev != r.builtinDefault.get()) out += " DEFAULT";
    out += "\n";
  };
  for (const auto& dev : r.devices) device(*dev);
  // The built-in device, listed when it is the default device.
  if (r.builtinDefault && r.defaultDevice == r.builtinDefault.get()) device(*r.builtinDefault);
  return out;
}

// The account of a registry built from text, without the built-in groups
// and default device that every registry of a file without groups and
// without a DEFAULT device gets.
inline std::string DumpText(const char* text) {
  std::string dump = DumpRegistry(*MakeDeviceRegistry(text));
  for (const char* builtin :
       {"group [WAP_SMALL]\ngroup [WAP_MEDIUM]\ngroup [WAP_LARGE]\n", "builtin device group=[WAP_SMALL]\n"}) {
    size_t at = dump.find(builtin);
    if (at != std::string::npos) dump.erase(at, std::strlen(builtin));
  }
  return dump;
}
