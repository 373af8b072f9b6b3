// One look-up per tag name for the WML passes.
//
// The passes ask many questions about one tag's name: which rule converts
// it, whether a content-model row lists it, whether it is a style, void or
// block-boundary element. Asked one by one, each question compared or hashed
// the name again. ClassifyElementName reads the name once, folds its letters
// into one machine word and gives the element's number among the names the
// passes know (kOther for every other name); the questions then become a
// switch or a bit test on that number. Names longer than the longest known
// name stop being read after one byte too many.
#pragma once

#include <cstdint>

enum class ElementName : uint8_t {
  kOther = 0,  // no name, the empty name, or a name the passes do not know
  kA, kAccess, kAnchor, kB, kBig, kBlinking, kBody, kBr, kCard, kCenter, kDo, kEm,
  kFieldset, kFont, kForm, kFrame, kFrameset, kGo, kHead, kHeading /* h1 to h6 */, kHr,
  kHtml, kI, kImg, kInput, kMarquee, kMeta, kNoop, kNowap, kOnevent, kOptgroup, kOption,
  kP, kPostfield, kPrev, kRefresh, kS, kScript, kSelect, kSetvar, kSmall, kStrong, kSub,
  kSup, kTable, kTd, kTemplate, kTextarea, kTh, kTimer, kTitle, kTr, kTt, kU, kWbr, kWml,
  kCount
};
static_assert(static_cast<int>(ElementName::kCount) <= 64, "element sets are 64-bit masks");

// A set of element numbers.
using ElementMask = uint64_t;
constexpr ElementMask MaskOf(ElementName e) { return ElementMask{1} << static_cast<unsigned>(e); }
template <typename... Names>
constexpr ElementMask MaskOf(ElementName e, Names... more) {
  return MaskOf(e) | MaskOf(more...);
}
constexpr bool InMask(ElementMask mask, ElementName e) { return (mask >> static_cast<unsigned>(e)) & 1u; }

struct ElementClass {
  ElementName name = ElementName::kOther;
  // The name had no upper-case letter, so it also equals the known name
  // byte for byte (the rule choice compares exactly; the lists ignore case).
  bool lowerCase = true;
  // The name was read to its end (it is shorter than ten bytes), so
  // lowerCase holds for all of it.
  bool readWhole = true;
};

namespace element_names_detail {

// Up to eight bytes of a name, first byte lowest.
constexpr uint64_t Pack(const char* s) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8 && s[i]; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

}  // namespace element_names_detail

// The class of `name` (null gives kOther), letter case ignored.
constexpr ElementClass ClassifyElementName(const char* name) {
  using element_names_detail::Pack;
  using E = ElementName;
  ElementClass c;
  if (!name) return c;
  uint64_t packed = 0;
  unsigned char ninth = 0;
  unsigned n = 0;
  for (; n < 10 && name[n]; ++n) {
    unsigned char ch = static_cast<unsigned char>(name[n]);
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<unsigned char>(ch + ('a' - 'A'));
      c.lowerCase = false;
    }
    if (n < 8) packed |= static_cast<uint64_t>(ch) << (8 * n);
    else ninth = ch;
  }
  c.readWhole = n < 10;
  switch (n) {
    case 1:
      switch (packed) {
        case 'a': c.name = E::kA; break;
        case 'b': c.name = E::kB; break;
        case 'i': c.name = E::kI; break;
        case 'p': c.name = E::kP; break;
        case 's': c.name = E::kS; break;
        case 'u': c.name = E::kU; break;
        default: break;
      }
      break;
    case 2:
      if ((packed & 0xFF) == 'h' && (packed >> 8) >= '1' && (packed >> 8) <= '6') c.name = E::kHeading;
      else if (packed == Pack("br")) c.name = E::kBr;
      else if (packed == Pack("td")) c.name = E::kTd;
      else if (packed == Pack("tr")) c.name = E::kTr;
      else if (packed == Pack("em")) c.name = E::kEm;
      else if (packed == Pack("th")) c.name = E::kTh;
      else if (packed == Pack("do")) c.name = E::kDo;
      else if (packed == Pack("go")) c.name = E::kGo;
      else if (packed == Pack("hr")) c.name = E::kHr;
      else if (packed == Pack("tt")) c.name = E::kTt;
      break;
    case 3:
      if (packed == Pack("img")) c.name = E::kImg;
      else if (packed == Pack("wml")) c.name = E::kWml;
      else if (packed == Pack("big")) c.name = E::kBig;
      else if (packed == Pack("sub")) c.name = E::kSub;
      else if (packed == Pack("sup")) c.name = E::kSup;
      else if (packed == Pack("wbr")) c.name = E::kWbr;
      break;
    case 4:
      if (packed == Pack("font")) c.name = E::kFont;
      else if (packed == Pack("card")) c.name = E::kCard;
      else if (packed == Pack("body")) c.name = E::kBody;
      else if (packed == Pack("html")) c.name = E::kHtml;
      else if (packed == Pack("head")) c.name = E::kHead;
      else if (packed == Pack("meta")) c.name = E::kMeta;
      else if (packed == Pack("form")) c.name = E::kForm;
      else if (packed == Pack("prev")) c.name = E::kPrev;
      else if (packed == Pack("noop")) c.name = E::kNoop;
      break;
    case 5:
      if (packed == Pack("table")) c.name = E::kTable;
      else if (packed == Pack("small")) c.name = E::kSmall;
      else if (packed == Pack("input")) c.name = E::kInput;
      else if (packed == Pack("title")) c.name = E::kTitle;
      else if (packed == Pack("timer")) c.name = E::kTimer;
      else if (packed == Pack("frame")) c.name = E::kFrame;
      else if (packed == Pack("nowap")) c.name = E::kNowap;
      break;
    case 6:
      if (packed == Pack("strong")) c.name = E::kStrong;
      else if (packed == Pack("center")) c.name = E::kCenter;
      else if (packed == Pack("select")) c.name = E::kSelect;
      else if (packed == Pack("option")) c.name = E::kOption;
      else if (packed == Pack("anchor")) c.name = E::kAnchor;
      else if (packed == Pack("script")) c.name = E::kScript;
      else if (packed == Pack("access")) c.name = E::kAccess;
      else if (packed == Pack("setvar")) c.name = E::kSetvar;
      break;
    case 7:
      if (packed == Pack("onevent")) c.name = E::kOnevent;
      else if (packed == Pack("refresh")) c.name = E::kRefresh;
      else if (packed == Pack("marquee")) c.name = E::kMarquee;
      break;
    case 8:
      if (packed == Pack("template")) c.name = E::kTemplate;
      else if (packed == Pack("optgroup")) c.name = E::kOptgroup;
      else if (packed == Pack("textarea")) c.name = E::kTextarea;
      else if (packed == Pack("fieldset")) c.name = E::kFieldset;
      else if (packed == Pack("frameset")) c.name = E::kFrameset;
      else if (packed == Pack("blinking")) c.name = E::kBlinking;
      break;
    case 9:
      if (packed == Pack("postfiel") && ninth == 'd') c.name = E::kPostfield;
      break;
    default:
      break;
  }
  return c;
}

// The element number of a name, letter case ignored.
constexpr ElementName ElementNameOf(const char* name) { return ClassifyElementName(name).name; }

// Sets the passes test against.
// Tags at which a text before a heading or table stops being looked for.
constexpr ElementMask kTextBreakerElements = MaskOf(ElementName::kTable, ElementName::kP, ElementName::kBr);
// The void elements (IsEmptyElement by name): never given an end tag.
constexpr ElementMask kVoidElements =
    MaskOf(ElementName::kHr, ElementName::kBr, ElementName::kWbr, ElementName::kImg, ElementName::kMeta,
           ElementName::kNoop, ElementName::kFrame, ElementName::kInput, ElementName::kTimer,
           ElementName::kAccess, ElementName::kSetvar, ElementName::kPostfield);
// The style elements (IsStyleTag): deleted where they hold only blank text.
constexpr ElementMask kStyleElements =
    MaskOf(ElementName::kBig, ElementName::kSmall, ElementName::kStrong, ElementName::kEm, ElementName::kB,
           ElementName::kI, ElementName::kU, ElementName::kS, ElementName::kSub, ElementName::kSup,
           ElementName::kTt, ElementName::kCenter, ElementName::kBlinking, ElementName::kFont,
           ElementName::kMarquee);
