// The conversion sequence: reload check, root, input copy, device, parse,
// clean-up, transform, write pass, delivery.
#include "Pipeline.h"

#include <sys/mman.h>

#include <climits>
#include <cstring>

#include "BlockPool.h"
#include "XmlNode.h"
#include "XmlObject.h"
#include "XmlParser.h"
#include "Xmldevice.h"

namespace cardloom {
namespace {

// Tags the serialiser puts on lines of their own, per caller. Only the
// editor's view breaks around br; the filter does not break around td.
constexpr char kEditorBreaks[] = "br\0wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";
constexpr char kLoadTestBreaks[] = "wml\0card\0table\0tr\0td\0select\0p\0input\0postfield\0go\0do\0";
constexpr char kFilterBreaks[] = "wml\0card\0table\0tr\0select\0p\0input\0postfield\0go\0do\0";

constexpr CCallerProfile kEditorProfile{true, 1000, true, true, kEditorBreaks};
constexpr CCallerProfile kLoadTestProfile{true, 1, false, false, kLoadTestBreaks};
constexpr CCallerProfile kFilterProfile{false, 1, true, true, kFilterBreaks};

std::string_view TrimmedInput(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

// The writable copy of a page that the parse reads. A buffer larger than
// the scratch blocks a thread keeps is mapped from the system and unmapped
// when released, so that its pages are back before the tree and the deck
// grow: a heap block that size may stay with the process after it is freed
// (the allocator raises its bar for giving memory back once large blocks
// have come and gone). A smaller one comes from the heap, where a stream of
// ordinary pages reuses the same memory. The copy fills a buffer at once,
// so a mapped one is faulted in with one trap (where the system can)
// instead of one per page.
class PageBuffer {
 public:
  explicit PageBuffer(size_t bytes)
      : bytes_(bytes), mapped_(bytes > cardloom_pool::kSpareMappedBytes),
        data_(static_cast<char*>(mapped_ ? cardloom_pool::MapBlock(bytes) : ::operator new(bytes))) {
#ifdef MADV_POPULATE_WRITE
    if (mapped_) madvise(data_, bytes_, MADV_POPULATE_WRITE);
#endif
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { Release(); }

  char* get() const { return data_; }
  void Release() {
    if (!data_) return;
    if (mapped_) cardloom_pool::UnmapBlock(data_, bytes_);
    else ::operator delete(data_);
    data_ = nullptr;
  }

 private:
  size_t bytes_;
  bool mapped_;
  char* data_;
};

// Copies the input (trimmed when the caller trims) into `buffer`,
// NUL-terminated. Only the copy is written: the rest of the buffer is
// capacity, left untouched.
void FillBuffer(std::string_view html, const CCallerProfile& caller, PageBuffer& buffer) {
  std::string_view input = caller.trimInput ? TrimmedInput(html) : html;
  std::memcpy(buffer.get(), input.data(), input.size());
  buffer.get()[input.size()] = '\0';
}

// Steps 2 and 4 to 12 on the NUL-terminated writable text `input`; the deck
// replaces the content of `output`. When `ownedInput` holds the buffer of
// `input`, it is released as soon as the page is parsed: the tree keeps
// copies of every token.
//
// Memory. Every node and record of the conversion comes from one arena,
// opened before the root and closed after it: the tree lies in memory in
// the order it was built, and its blocks go back in one piece. The deck is
// written in one walk into chunks, which are copied into `output` at its
// exact size and given back one by one as they are copied: the tree and the
// deck are held together, the deck at most once plus one chunk, and the
// page is gone by then.
void RunSteps(char* input, PageBuffer* ownedInput, const CCallerProfile& caller,
              const char* userAgent, const std::shared_ptr<const CDeviceRegistry>& registry,
              std::string& output) {
  cardloom_pool::Arena arena;
  {
    // Every record built during the conversion reads the region markers of
    // the pinned snapshot, and the root's variables hold the same snapshot.
    CRegistryScope scope(registry.get());
    CXmlNode root;
    root.variables = new CWorkingVariables;
    root.variables->registry = registry;
    if (caller.selectDevice) root.SelectDevice(userAgent);

    size_t length = std::strlen(input);
    ParseMarkup(&root, input, length > UINT_MAX ? UINT_MAX : static_cast<unsigned>(length));
    if (ownedInput) ownedInput->Release();
    root.PrepareXhtml();
    root.XHtmlToWml();
    root.WriteText(output, caller.lineBreakList);
    root.ReleaseSubtree();
  }
}

std::string ConvertPinned(std::string_view html, std::string_view userAgent, const CCallerProfile& caller,
                          const std::shared_ptr<const CDeviceRegistry>& registry) {
  PageBuffer buffer(html.size() + caller.initialExtra);
  FillBuffer(html, caller, buffer);
  std::string agent(userAgent);
  std::string deck;
  RunSteps(buffer.get(), &buffer, caller, agent.c_str(), registry, deck);
  return deck;
}

}  // namespace

const CCallerProfile& GetCallerProfile(Profile profile) {
  switch (profile) {
    case Profile::Editor: return kEditorProfile;
    case Profile::LoadTest: return kLoadTestProfile;
    case Profile::Filter: break;
  }
  return kFilterProfile;
}

std::string Convert(std::string_view html, std::string_view userAgent, Profile profile) {
  const CCallerProfile& caller = GetCallerProfile(profile);
  if (caller.checkReload) ReloadDeviceProfilesIfChanged();
  // Held from start to end: the device, its settings and the region markers
  // all come from this one snapshot, whatever a reload does meanwhile.
  std::shared_ptr<const CDeviceRegistry> pin = PinDeviceRegistry();
  return ConvertPinned(html, userAgent, caller, pin);
}

std::string ConvertWithRegistry(std::string_view html, std::string_view userAgent, Profile profile,
                                std::shared_ptr<const CDeviceRegistry> registry) {
  if (!registry) registry = PinDeviceRegistry();
  return ConvertPinned(html, userAgent, GetCallerProfile(profile), registry);
}

// --- Load test ------------------------------------------------------------------------

CLoadTest::CLoadTest(std::string_view html)
    : page_(TrimmedInput(html)), buffer_(new char[html.size() + kLoadTestProfile.initialExtra]) {}

char* CLoadTest::FreshInput() {
  std::memcpy(buffer_.get(), page_.c_str(), page_.size() + 1);
  return buffer_.get();
}

size_t CLoadTest::RunOnce() { return RunOnceKeep().size(); }

std::string CLoadTest::RunOnceKeep() {
  std::string scratch;
  std::shared_ptr<const CDeviceRegistry> pin = PinDeviceRegistry();
  RunSteps(FreshInput(), nullptr, kLoadTestProfile, "", pin, scratch);
  return scratch;
}

}  // namespace cardloom
