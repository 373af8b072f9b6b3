// Throughput of the whole conversion and of each stage over the sample
// pages, the libxml2 baseline measured in the same run, scaling with input
// size, adversarial inputs, and device lookup in a large configuration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Pipeline.h"
#include "Tokenizer.h"
#include "TreeBuilder.h"
#include "XmlNode.h"
#include "Xmldevice.h"
#include "cardloom/cardloom.h"

using namespace cardloom::detail;

using benchsupport::Corpus;
using benchsupport::CorpusBytes;

namespace {

void ReportCorpus(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
  state.counters["conv/s"] = benchmark::Counter(static_cast<double>(state.iterations() * Corpus().size()),
                                                benchmark::Counter::kIsRate);
}

void BM_MemchrFloor(benchmark::State& state) {
  for (auto _ : state) {
    size_t count = 0;
    for (const auto& page : Corpus()) count += benchsupport::ScanForTags(page.text);
    benchmark::DoNotOptimize(count);
  }
  ReportCorpus(state);
}
BENCHMARK(BM_MemchrFloor)->Unit(benchmark::kMillisecond);

void BM_LibXml2ParseSave(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      benchmark::DoNotOptimize(benchsupport::LibXml2ParseAndSave(page.text));
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_LibXml2ParseSave)->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
  const auto profile = static_cast<cardloom::Profile>(state.range(0));
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      benchmark::DoNotOptimize(cardloom::Convert(page.text, "", profile));
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_Convert)
    ->ArgName("profile")
    ->Arg(static_cast<int>(cardloom::Profile::Filter))
    ->Arg(static_cast<int>(cardloom::Profile::Editor))
    ->Arg(static_cast<int>(cardloom::Profile::LoadTest))
    ->Unit(benchmark::kMillisecond);

// --- Stages ------------------------------------------------------------------

class NullParser : public CTokenizer {
 public:
  size_t tokens = 0;
  void OnToken(CXmlNode*, CTokenRecord*) override { ++tokens; }
};

std::unique_ptr<char[]> CopyText(const std::string& text) {
  auto buffer = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = '\0';
  return buffer;
}

// A document of one page advanced to the given stage, outside the timing.
enum class Stage { Parsed, Prepared, Transformed };

std::unique_ptr<CXmlNode> Document(const std::string& text, Stage stage) {
  auto root = std::make_unique<CXmlNode>();
  root->SelectDevice(nullptr);
  auto buffer = CopyText(text);
  ParseMarkup(root.get(), buffer.get(), static_cast<unsigned>(std::strlen(buffer.get())));
  if (stage >= Stage::Prepared) root->PrepareXhtml();
  if (stage >= Stage::Transformed) root->XHtmlToWml();
  return root;
}

void BM_StageTokenize(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      auto buffer = CopyText(page.text);
      NullParser parser;
      CXmlNode root;
      parser.Parse(&root, buffer.get(), static_cast<unsigned>(page.text.size()));
      benchmark::DoNotOptimize(parser.tokens);
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_StageTokenize)->Unit(benchmark::kMillisecond);

void BM_StageBuildTree(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      benchmark::DoNotOptimize(Document(page.text, Stage::Parsed));
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_StageBuildTree)->Unit(benchmark::kMillisecond);

void BM_StageCleanup(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      state.PauseTiming();
      auto root = Document(page.text, Stage::Parsed);
      state.ResumeTiming();
      root->PrepareXhtml();
      state.PauseTiming();
      root.reset();
      state.ResumeTiming();
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_StageCleanup)->Unit(benchmark::kMillisecond);

void BM_StageTransform(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      state.PauseTiming();
      auto root = Document(page.text, Stage::Prepared);
      state.ResumeTiming();
      root->XHtmlToWml();
      state.PauseTiming();
      root.reset();
      state.ResumeTiming();
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_StageTransform)->Unit(benchmark::kMillisecond);

void BM_StageSerialise(benchmark::State& state) {
  const char* breaks = cardloom::detail::GetCallerProfile(cardloom::Profile::Filter).lineBreakList;
  for (auto _ : state) {
    for (const auto& page : Corpus()) {
      state.PauseTiming();
      auto root = Document(page.text, Stage::Transformed);
      state.ResumeTiming();
      // As the pipeline writes a deck: one walk into chunks, joined once.
      std::string out;
      root->WriteText(out, breaks);
      benchmark::DoNotOptimize(out);
      state.PauseTiming();
      root.reset();
      state.ResumeTiming();
    }
  }
  ReportCorpus(state);
}
BENCHMARK(BM_StageSerialise)->Unit(benchmark::kMillisecond);

// --- Scaling -------------------------------------------------------------------

// The scaling runs are timed after a warm-up, so that the large and the
// small input are measured alike: a single cold conversion of a 1,000,000-tag
// input spends about half its time in the kernel clearing the fresh pages
// its arena maps, which a run of the small input (repeated, on memory it
// already holds) never pays. They also run for longer than the others: a
// large input takes a third of a second per conversion, and a time taken
// from one or two conversions varies by half from run to run on a shared
// machine. `cardloom_corpus_driver time FILE` reports the first (cold)
// conversion beside the fastest one.
constexpr double kWarmUpSeconds = 1.0;
constexpr double kScalingSeconds = 3.0;

// The median-sized page with its body repeated 1, 10 and 100 times.
void BM_ScaledBody(benchmark::State& state) {
  const std::string input =
      benchsupport::RepeatBody(benchsupport::MedianPage().text, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cardloom::Convert(input, "", cardloom::Profile::Filter));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ScaledBody)
    ->ArgName("times")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kScalingSeconds)
    ->Unit(benchmark::kMillisecond);

void RunAdversarial(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(cardloom::Convert(input, "", cardloom::Profile::Filter));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_NestedUnclosed(benchmark::State& state) {
  RunAdversarial(state, benchsupport::NestedUnclosed(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NestedUnclosed)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kScalingSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_StrayEndTags(benchmark::State& state) {
  RunAdversarial(state, benchsupport::StrayEndTags(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_StrayEndTags)
    ->Arg(50000)
    ->Arg(500000)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kScalingSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_Siblings(benchmark::State& state) {
  RunAdversarial(state, benchsupport::Siblings(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Siblings)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kScalingSeconds)
    ->Unit(benchmark::kMillisecond);

// --- Devices ---------------------------------------------------------------------

void BM_FindDeviceByUserAgent(benchmark::State& state) {
  const std::string config = benchsupport::DeviceConfig(static_cast<int>(state.range(0)));
  const auto pinned = MakeDeviceRegistry(config.c_str());
  const CDeviceRegistry& registry = *pinned;
  const std::string lastDevice = "Phone" + std::to_string(state.range(0) - 1) + "/1.0";
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.FindDeviceByUserAgent(lastDevice.c_str()));
    benchmark::DoNotOptimize(registry.FindDeviceByUserAgent("Mozilla/5.0 (X11; Linux x86_64)"));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FindDeviceByUserAgent)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
