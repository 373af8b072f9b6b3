// Replays saved inputs through a fuzz target without libFuzzer, so that any
// compiler builds it and every test run feeds the seed corpora (and every
// crash input saved beside them) to the targets' checks.
//
//   fuzz_<target>_replay PATH...   each PATH a file, or a folder whose files are fed in name order
//
// Exit status 0 when every input was fed (a target that finds a fault
// aborts), 1 when a path cannot be read or holds no input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool Feed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t fed = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    std::vector<fs::path> files;
    std::error_code error;
    if (fs::is_directory(path, error)) {
      for (const auto& entry : fs::directory_iterator(path, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    if (files.empty()) {
      std::fprintf(stderr, "replay: no inputs in %s\n", path.c_str());
      return 1;
    }
    for (const fs::path& file : files) {
      if (!Feed(file)) return 1;
      ++fed;
    }
  }
  std::printf("replay: %zu inputs fed\n", fed);
  return fed ? 0 : 1;
}
