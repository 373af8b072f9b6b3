/*
 * Supplies the benchmarks' inputs and baselines. The sample pages are read once from a folder into
 * a sorted, cached list, which MedianPage and CorpusBytes walk. RepeatBody, NestedUnclosed,
 * StrayEndTags, Siblings and DeviceConfig build synthetic text in memory. ScanForTags and
 * LibXml2ParseAndSave are the two reference workloads timed beside the converter. Corpus ends the
 * process when no page is found, so every page-based helper either has pages or never returns.
 */
#include "BenchSupport.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace benchsupport {

const std::vector<Page>& Corpus() {
  // Built once, on the first call, as a function-local static, so later calls and
  // MedianPage/CorpusBytes reuse the same pages. CARDLOOM_CORPUS, when set, replaces the built-in
  // folder.
  static const std::vector<Page> pages = [] {
    std::vector<Page> result;
    const char* dir = std::getenv("CARDLOOM_CORPUS");
    std::filesystem::path folder = dir ? dir : CARDLOOM_CORPUS_DIR;
    std::error_code error;
    // The error_code overload reports an unreadable folder through `error` instead of throwing.
    // Only .html and .htm files are kept, and they are read as raw bytes.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const auto ext = entry.path().extension().string();
      if (ext != ".html" && ext != ".htm") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      result.push_back({entry.path().filename().string(), text.str()});
    }
    if (error || result.empty()) {
      std::fprintf(stderr, "no sample pages in %s (set CARDLOOM_CORPUS)\n", folder.c_str());
      std::exit(1);
    }
    // Directory order is unspecified, so sorting by name gives every run the same page order.
    std::sort(result.begin(), result.end(), [](const Page& a, const Page& b) { return a.name < b.name; });
    return result;
  }();
  return pages;
}

const Page& MedianPage() {
  std::vector<const Page*> bySize;
  for (const auto& page : Corpus()) bySize.push_back(&page);
  std::sort(bySize.begin(), bySize.end(), [](auto* a, auto* b) { return a->text.size() < b->text.size(); });
  // With an even count the upper middle is chosen: for 4 pages sorted by size, index 4/2 = 2 is
  // the third smallest.
  return *bySize[bySize.size() / 2];
}

size_t CorpusBytes() {
  size_t total = 0;
  for (const auto& page : Corpus()) total += page.text.size();
  return total;
}

// Counts every '<', including those in comments, scripts and attribute values; memchr restarts one
// byte past each hit.
size_t ScanForTags(const std::string& text) {
  size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p))))) {
    ++count;
    ++p;
  }
  return count;
}

static size_t FindNoCase(const std::string& text, const std::string& what, size_t from) {
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), what.begin(),
                        what.end(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                        });
  return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

// The body's content starts after the body's start tag; a page that leaves
// that tag out (HTML allows it) has its body start after the head's end tag.
static size_t BodyStart(const std::string& page) {
  // The start tag is tried first; the head's end tag decides only when no "<body" with a following
  // '>' is found. With neither tag, 0 makes the whole page the body.
  for (const char* tag : {"<body", "</head"}) {
    const size_t open = FindNoCase(page, tag, 0);
    if (open == std::string::npos) continue;
    const size_t close = page.find('>', open);
    if (close != std::string::npos) return close + 1;
  }
  return 0;
}

std::string RepeatBody(const std::string& page, int times) {
  const size_t start = BodyStart(page);
  size_t end = FindNoCase(page, "</body", start);
  if (end == std::string::npos) end = page.size();
  // For "<html><body>AB</body></html>" and times 3: start is 12, end is 14 and body is "AB",
  // giving "<html><body>ABABAB</body></html>". Without "</body" the body runs to the page's end;
  // times 0 leaves the body out.
  const std::string body = page.substr(start, end - start);
  std::string result = page.substr(0, start);
  result.reserve(page.size() + body.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) result += body;
  result += page.substr(end);
  return result;
}

static std::string Repeat(const char* piece, int count) {
  std::string result;
  const std::string p(piece);
  result.reserve(p.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) result += p;
  return result;
}

std::string NestedUnclosed(int count) {
  return Repeat("<div>", count);
}
std::string StrayEndTags(int count) {
  return Repeat("</p>", count);
}
std::string Siblings(int count) {
  return Repeat("<b>x</b>", count);
}

std::string DeviceConfig(int devices) {
  std::string text = "DEVICE_GROUP=SMALL\nTABLES=false\nDEVICE_GROUP=LARGE\n";
  for (int i = 0; i < devices; ++i) {
    text += "DEVICE=PHONE" + std::to_string(i) + "\nUSERAGENT=Phone" + std::to_string(i) +
            "/*\nGROUP=" + (i % 2 ? "SMALL" : "LARGE") + "\n";
  }
  return text;
}

size_t LibXml2ParseAndSave(const std::string& html) {
  // RECOVER keeps a tree for malformed input, the two quiet flags stop libxml2 printing
  // diagnostics, and NONET forbids network fetches. A null document yields 0.
  htmlDocPtr doc =
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!doc) return 0;
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, nullptr, XML_SAVE_XHTML);
  xmlSaveDoc(save, doc);
  // Closing the save context flushes the serialised output into the buffer, so the length is read
  // only afterwards.
  xmlSaveClose(save);
  const size_t length = static_cast<size_t>(xmlBufferLength(buffer));
  xmlBufferFree(buffer);
  xmlFreeDoc(doc);
  return length;
}

}  // namespace benchsupport
