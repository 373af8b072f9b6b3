// Fuzz target for the tree builder and the clean-up pass: arbitrary bytes are
// parsed and cleaned for the default device, and for a device with tag
// replacements (chains, a self-naming one, empty ones, doubled breaks) and
// region markers. After the clean-up pass the tree must be well formed:
// every start tag directly followed by its end tag, every end tag directly
// after its start tag, all names lower case, no void element with content,
// no blank style element; and the size pass must bound the write pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "TextUtil.h"
#include "TreeBuilder.h"
#include "XhtmlPrepare.h"
#include "XmlNode.h"
#include "Xmldevice.h"

using namespace cardloom::detail;

namespace {

constexpr char kConfig[] =
    "DEFAULT_EXCLUDE=true\n"
    "DEVICE_GROUP=SMALL\n"
    "TAG_REPLACE=h1=<big>|</big>, big=<b>|</b>, b=<strong>|</strong>, font=|, hr=<br/>, "
    "br=<br/>, center=<p>|</p>, i=<i>|</i>, div=<br>|<br>, q=<p>|<q>\n"
    "DEVICE=PHONE ; USERAGENT=Phone* ; GROUP=SMALL\n";

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasUpperCase(const char* text) {
  for (; text && *text; ++text)
    if (*text >= 'A' && *text <= 'Z') return true;
  return false;
}

void CheckCleanTree(const CXmlNode& root) {
  const CXmlNode* node = root.firstChild;
  while (node) {
    const CTokenRecord* r = node->record;
    Check(r != nullptr);
    if (r->IsTag()) {
      Check(!HasUpperCase(r->name));
      for (int32_t i = 0; i < r->attributeCount; ++i) Check(!HasUpperCase(r->attributes[i]));
      if (r->IsEndTag()) {
        Check(!r->IsEmptyElement());
        const CXmlNode* start = node->prevSibling;
        Check(start && start->IsStartTag() && !start->IsContentless() && start->IsClosedBy(node));
      } else if (!r->IsContentless()) {
        Check(!r->IsEmptyElement());
        const CXmlNode* end = node->nextSibling;
        Check(end && end->IsEndTag() && node->IsClosedBy(end));
        Check(!(r->IsStyleTag() && node->IsBlankElement()));
      } else {
        Check(node->firstChild == nullptr);
      }
    } else {
      Check(node->firstChild == nullptr);
    }
    if (node->firstChild) {
      node = node->firstChild;
      continue;
    }
    while (node && node != &root && !node->nextSibling) node = node->parent;
    node = (node && node != &root) ? node->nextSibling : nullptr;
  }

  int64_t size = root.GetTextSize64("br\0p\0\0");
  Check(size >= 0);
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size) + 1]);
  root.WriteText(buffer.get(), "br\0p\0\0");
  Check(static_cast<int64_t>(std::strlen(buffer.get())) <= size);
}

void Run(const uint8_t* data, size_t size, std::shared_ptr<const CDeviceRegistry> registry,
         const char* userAgent) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  auto root = std::make_unique<CXmlNode>();
  if (registry) {
    root->variables = new CWorkingVariables;
    root->variables->registry = std::move(registry);
    root->SelectDevice(userAgent);
  }
  ParseMarkup(root.get(), text.data(), static_cast<unsigned>(std::strlen(text.data())));
  root->PrepareXhtml();
  CheckCleanTree(*root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const CDeviceRegistry> phones = MakeDeviceRegistry(kConfig);
  Run(data, size, nullptr, nullptr);
  Run(data, size, phones, "Phone/1.0");
  return 0;
}
