// A plain driver over the sample pages, for measurements that Google
// Benchmark does not give: instruction counts under callgrind (one pass,
// nothing else in the process), per-page median throughput, and the peak
// memory of one conversion.
//
//   cardloom_corpus_driver convert [filter|editor|loadtest]   one pass of the engine
//   cardloom_corpus_driver libxml2                            one pass of the baseline
//   cardloom_corpus_driver memchr                             one pass of a '<' scan
//   cardloom_corpus_driver median [REPS]                      median MB/s per page, each kind
//   cardloom_corpus_driver peak FILE                          peak memory of converting FILE
//   cardloom_corpus_driver time FILE [REPS]                   fastest and first conversion of FILE
//   cardloom_corpus_driver scaled KIND N                      one conversion of a scaling input:
//       body (the median page's body N times), nested, stray or siblings (N tags)
//   cardloom_corpus_driver paired KIND N ROUNDS [libxml2]     the time of KIND at 10 N over that at N,
//       measured in alternating batches (median and range of the rounds' ratios); with
//       libxml2, the baseline's parse and save instead of the conversion
//   cardloom_corpus_driver stages KIND N ROUNDS               the same ratio for each step of the
//       conversion (parse, clean-up, transform, write), timed within each conversion
//   cardloom_corpus_driver curve KIND N ROUNDS [libxml2]      the time per input byte of KIND at N, 2 N,
//       4 N, 6 N, 8 N and 10 N over that at N (median and range of the rounds), beside the
//       process's peak memory once each size has run: where the cost per byte starts to grow
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BlockPool.h"
#include "Pipeline.h"
#include "TreeBuilder.h"
#include "XmlNode.h"
#include "cardloom/cardloom.h"

using namespace cardloom::detail;

namespace {

using benchsupport::Corpus;
using benchsupport::ScanForTags;

cardloom::Profile ParseProfile(const char* name) {
  if (name && std::strcmp(name, "editor") == 0) return cardloom::Profile::Editor;
  if (name && std::strcmp(name, "loadtest") == 0) return cardloom::Profile::LoadTest;
  return cardloom::Profile::Filter;
}

double MedianMBps(const std::function<size_t(const std::string&)>& work, int reps) {
  std::vector<double> rates;
  for (const auto& page : Corpus()) {
    std::vector<double> seconds;
    for (int i = 0; i < reps; ++i) {
      const auto start = std::chrono::steady_clock::now();
      volatile size_t sink = work(page.text);
      (void)sink;
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    rates.push_back(static_cast<double>(page.text.size()) / 1e6 / seconds[seconds.size() / 2]);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The whole of the file at `path`, or false when it cannot be opened.
bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool IsScalingKind(const std::string& kind) {
  return kind == "body" || kind == "nested" || kind == "stray" || kind == "siblings";
}

// The scaling input of the benchmarks for a kind IsScalingKind accepts, and `n`.
std::string ScalingInput(const std::string& kind, int n) {
  if (kind == "nested") return benchsupport::NestedUnclosed(n);
  if (kind == "stray") return benchsupport::StrayEndTags(n);
  if (kind == "siblings") return benchsupport::Siblings(n);
  return benchsupport::RepeatBody(benchsupport::MedianPage().text, n);
}

size_t ConvertForFilter(const std::string& text) {
  return cardloom::Convert(text, "", cardloom::Profile::Filter).size();
}

// Runs `run` in a batch of about `seconds`; gives how many times it ran and
// sets `elapsed` to the batch's seconds.
template <class Run>
int RunBatch(double seconds, double& elapsed, Run&& run) {
  int count = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    run();
    ++count;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return count;
}

// Seconds per run of `work` on `input` over a batch of about `seconds`.
double TimePerRun(size_t (*work)(const std::string&), const std::string& input, double seconds,
                  size_t& sink) {
  double elapsed = 0;
  const int count = RunBatch(seconds, elapsed, [&] { sink += work(input); });
  return elapsed / count;
}

// The cost of 10x the input, measured so that both sizes see the machine
// alike: the speed of a shared machine drifts by half over minutes, which a
// ratio of two runs taken one after the other reads as a change of scale.
// Batches of the two sizes alternate, and each round gives one ratio.
// The baseline measured alike shows what the machine's caches make of a
// tree builder's time at these sizes.
void PrintPairedRatio(size_t (*work)(const std::string&), const std::string& kind, int n, int rounds) {
  const std::string small = ScalingInput(kind, n);
  const std::string large = ScalingInput(kind, 10 * n);
  size_t sink = 0;
  TimePerRun(work, small, 0.5, sink);  // warm up: memory, caches, chunks
  TimePerRun(work, large, 0.5, sink);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    const double a = TimePerRun(work, small, 0.1, sink);
    const double b = TimePerRun(work, large, 0.1, sink);
    ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s %d %.2f %.2f %.2f %zu\n", kind.c_str(), n, ratios[ratios.size() / 2], ratios.front(),
              ratios.back(), sink % 2);
}

// How the time per input byte follows the input's size, from N to 10 N,
// each size against N within the same round. The conversion's instructions
// per byte stay level over these sizes (see the callgrind counts), so a rise
// shows what its memory costs once the tree outgrows the processor's caches
// and has to be read back from main memory by each pass after the parse.
// The peak memory is read as each size first runs, in ascending order, so
// each line shows the growth of the process's peak up to that size: the
// memory the size needs. The baseline's figures include its allocator's
// doings, whose memory comes and goes from the system with the sizes.
void PrintCurve(size_t (*work)(const std::string&), const std::string& kind, int n, int rounds) {
  constexpr int kMultiples[] = {1, 2, 4, 6, 8, 10};
  std::vector<std::string> inputs;
  for (int m : kMultiples) inputs.push_back(ScalingInput(kind, m * n));
  size_t sink = 0;
  const long before = MaxRssKb();
  std::vector<long> peakKb;
  for (const std::string& input : inputs) {
    TimePerRun(work, input, 0.2, sink);  // warm up, and find the size's memory
    peakKb.push_back(MaxRssKb() - before);
  }
  std::vector<std::vector<double>> relative(inputs.size());
  for (int r = 0; r < rounds; ++r) {
    double first = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const double perByte = TimePerRun(work, inputs[i], 0.1, sink) / static_cast<double>(inputs[i].size());
      if (i == 0) first = perByte;
      relative[i].push_back(perByte / first);
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<double>& v = relative[i];
    std::sort(v.begin(), v.end());
    std::printf("%s %d %zu %ld %.3f %.3f %.3f %zu\n", kind.c_str(), kMultiples[i] * n, inputs[i].size(),
                peakKb[i], v[v.size() / 2], v.front(), v.back(), sink % 2);
  }
}

// The steps of a conversion for the filter and the default device, as
// Convert runs them, each timed on its own: where the cost of a larger input
// goes. The deck is the one Convert writes (checked once per input).
constexpr int kSteps = 4;
constexpr const char* kStepNames[kSteps] = {"parse", "clean-up", "transform", "write"};

std::string StagedConversion(const std::string& input, double (&seconds)[kSteps]) {
  using Clock = std::chrono::steady_clock;
  std::string deck;
  cardloom::detail::pool::Arena arena(/*ownsWholeTrees=*/true);
  {
    CXmlNode root;
    root.SelectDevice("");
    const auto t0 = Clock::now();
    ParseMarkupWithoutNul(&root, input.data(), static_cast<unsigned>(input.size()));
    const auto t1 = Clock::now();
    root.PrepareXhtml();
    const auto t2 = Clock::now();
    root.XHtmlToWml();
    const auto t3 = Clock::now();
    root.WriteText(deck, cardloom::detail::GetCallerProfile(cardloom::Profile::Filter).lineBreakList);
    const auto t4 = Clock::now();
    root.ReleaseSubtree();
    seconds[0] += std::chrono::duration<double>(t1 - t0).count();
    seconds[1] += std::chrono::duration<double>(t2 - t1).count();
    seconds[2] += std::chrono::duration<double>(t3 - t2).count();
    seconds[3] += std::chrono::duration<double>(t4 - t3).count();
  }
  return deck;
}

// Seconds per conversion of each step over a batch of about `seconds`.
void StepTimes(const std::string& input, double seconds, double (&perRun)[kSteps]) {
  double total[kSteps] = {};
  double elapsed = 0;
  const int count = RunBatch(seconds, elapsed, [&] { StagedConversion(input, total); });
  for (int i = 0; i < kSteps; ++i) perRun[i] = total[i] / count;
}

// PrintPairedRatio for each step: one line per step, with its share of the
// conversion at the smaller size.
int PrintStepRatios(const std::string& kind, int n, int rounds) {
  const std::string small = ScalingInput(kind, n);
  const std::string large = ScalingInput(kind, 10 * n);
  for (const std::string* input : {&small, &large}) {
    double ignored[kSteps] = {};
    // Convert parses a filter's input as it stands (untrimmed), as the steps above do.
    if (StagedConversion(*input, ignored) != cardloom::Convert(*input, "", cardloom::Profile::Filter)) {
      std::fprintf(stderr, "the steps timed here no longer write the deck Convert writes\n");
      return 1;
    }
  }
  double a[kSteps], b[kSteps];
  StepTimes(small, 0.5, a);  // warm up
  StepTimes(large, 0.5, b);
  std::vector<double> ratios[kSteps];
  double share[kSteps] = {};
  for (int r = 0; r < rounds; ++r) {
    StepTimes(small, 0.1, a);
    StepTimes(large, 0.1, b);
    double whole = 0;
    for (double t : a) whole += t;
    for (int i = 0; i < kSteps; ++i) {
      ratios[i].push_back(b[i] / a[i]);
      share[i] += a[i] / whole / rounds;
    }
  }
  for (int i = 0; i < kSteps; ++i) {
    std::sort(ratios[i].begin(), ratios[i].end());
    std::printf("%s %d %s %.2f %.2f %.2f %.3f\n", kind.c_str(), n, kStepNames[i],
                ratios[i][ratios[i].size() / 2], ratios[i].front(), ratios[i].back(), share[i]);
  }
  return 0;
}

// One pass over the pages (or one conversion of `input` in mode "scaled"),
// kept out of line so that callgrind can count exactly this function
// (--toggle-collect=MeasuredPass) and not the reading of the pages.
__attribute__((noinline)) size_t MeasuredPass(const std::string& mode, const char* profileName,
                                              const std::string& input) {
  size_t sink = 0;
  if (mode == "scaled") {
    sink = ConvertForFilter(input);
  } else if (mode == "convert") {
    const auto profile = ParseProfile(profileName);
    for (const auto& page : Corpus()) sink += cardloom::Convert(page.text, "", profile).size();
  } else if (mode == "libxml2") {
    for (const auto& page : Corpus()) sink += benchsupport::LibXml2ParseAndSave(page.text);
  } else {
    for (const auto& page : Corpus()) sink += ScanForTags(page.text);
  }
  return sink;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "convert";
  size_t sink = 0;
  if (mode == "convert" || mode == "libxml2" || mode == "memchr") {
    Corpus();  // read the pages before the measured pass
    sink = MeasuredPass(mode, argc > 2 ? argv[2] : nullptr, {});
  } else if (((mode == "paired" || mode == "stages" || mode == "curve") && argc > 4) ||
             (mode == "scaled" && argc > 3)) {
    if (!IsScalingKind(argv[2])) {
      std::fprintf(stderr, "%s: not a scaling input (body, nested, stray, siblings)\n", argv[2]);
      return 2;
    }
    const int n = std::max(1, std::atoi(argv[3]));
    if (mode == "stages") return PrintStepRatios(argv[2], n, std::max(1, std::atoi(argv[4])));
    if (mode == "paired" || mode == "curve") {
      const bool baseline = argc > 5 && std::strcmp(argv[5], "libxml2") == 0;
      const auto work = baseline ? benchsupport::LibXml2ParseAndSave : ConvertForFilter;
      const int rounds = std::max(1, std::atoi(argv[4]));
      if (mode == "paired")
        PrintPairedRatio(work, argv[2], n, rounds);
      else
        PrintCurve(work, argv[2], n, rounds);
      return 0;
    }
    const std::string input = ScalingInput(argv[2], n);
    sink = MeasuredPass(mode, nullptr, input);
    std::printf("%zu input bytes, %zu output bytes\n", input.size(), sink);
    return 0;
  } else if (mode == "median") {
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::printf("memchr %.1f\n", MedianMBps(ScanForTags, reps));
    std::printf("libxml2 %.1f\n", MedianMBps(benchsupport::LibXml2ParseAndSave, reps));
    std::printf("cardloom %.1f\n", MedianMBps(
                                       [](const std::string& text) {
                                         return cardloom::Convert(text, "", cardloom::Profile::Filter).size();
                                       },
                                       reps));
    return 0;
  } else if (mode == "peak" && argc > 2) {
    std::string page;
    if (!ReadFile(argv[2], page)) {
      std::fprintf(stderr, "%s: cannot read\n", argv[2]);
      return 1;
    }
    const long before = MaxRssKb();
    sink = cardloom::Convert(page, "", cardloom::Profile::Filter).size();
    const long after = MaxRssKb();
    std::printf("input %zu bytes, peak growth %ld KiB, %.2f x input\n", page.size(), after - before,
                static_cast<double>(after - before) * 1024.0 / static_cast<double>(page.size()));
    return 0;
  } else if (mode == "time" && argc > 2) {
    // The first conversion pays for memory the process has not touched yet;
    // the fastest of the rest shows the steady cost.
    std::string page;
    if (!ReadFile(argv[2], page)) {
      std::fprintf(stderr, "%s: cannot read\n", argv[2]);
      return 1;
    }
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    double first = 0, best = 0;
    for (int i = 0; i < reps; ++i) {
      const auto start = std::chrono::steady_clock::now();
      sink += cardloom::Convert(page, "", cardloom::Profile::Filter).size();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (i == 0) first = best = ms;
      best = std::min(best, ms);
    }
    std::printf("input %zu bytes, first %.1f ms, fastest %.1f ms\n", page.size(), first, best);
    return 0;
  } else {
    std::fprintf(
        stderr,
        "usage: %s convert [filter|editor|loadtest] | libxml2 | memchr | median [REPS] | peak FILE | "
        "time FILE [REPS] | scaled body|nested|stray|siblings N | paired KIND N ROUNDS [libxml2] | "
        "stages KIND N ROUNDS | curve KIND N ROUNDS [libxml2]\n",
        argv[0]);
    return 2;
  }
  std::printf("%zu input bytes, %zu output bytes\n", benchsupport::CorpusBytes(), sink);
  return 0;
}
