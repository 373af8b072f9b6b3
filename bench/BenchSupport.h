// Shared pieces of the benchmarks: the sample pages, synthetic inputs, and
// the libxml2 baseline (HTML parse + XHTML save).
#pragma once

#include <string>
#include <vector>

namespace benchsupport {

struct Page {
  std::string name;
  std::string text;
};

// Every page of the sample corpus, sorted by name. Exits with a message when
// the folder cannot be read.
const std::vector<Page>& Corpus();
size_t CorpusBytes();
// The page of median size, whose body the scaling runs repeat.
const Page& MedianPage();

// Counts the '<' bytes of a text with memchr: the floor any parser stands on.
size_t ScanForTags(const std::string& text);

// The page with its body's content repeated `times` times.
std::string RepeatBody(const std::string& page, int times);

// Adversarial inputs.
std::string NestedUnclosed(int count);  // "<div>" count times
std::string StrayEndTags(int count);    // "</p>" count times
std::string Siblings(int count);        // "<b>x</b>" count times
std::string DeviceConfig(int devices);  // a configuration with that many devices

// libxml2: parses the text as HTML and saves it as XHTML; returns the output
// length so the work cannot be optimised away.
size_t LibXml2ParseAndSave(const std::string& html);

}  // namespace benchsupport
