// cardloom: converts HTML pages to WML decks from the command line, times
// the load-test conversion of a page, and shows the device a user agent
// selects. Exit status: 0 success, 1 a file could not be read or written,
// 2 bad usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cardloom/cardloom.h"

namespace {

constexpr const char kUsage[] =
    "Usage:\n"
    "  cardloom convert [options] [FILE...]\n"
    "    -u, --user-agent TEXT   convert for this user agent; without it, the default device\n"
    "    -c, --config PATH       device configuration file; without it, the file beside the\n"
    "                            program (a missing default file is normal)\n"
    "    -p, --profile NAME      editor | filter | loadtest (default editor); loadtest ignores -u\n"
    "    -o, --output PATH       write the deck to PATH (one input only)\n"
    "    -d, --out-dir DIR       write each input FILE as DIR/<its name without extension>.wml\n"
    "    With no FILE, or FILE \"-\", read standard input. Without -o or -d the deck goes to\n"
    "    standard output exactly as written (CR LF line ends).\n"
    "  cardloom bench [-n COUNT] [-c PATH] FILE\n"
    "    COUNT (default 1000) load-test conversions of FILE, timed as a whole; the last\n"
    "    line is the rate in conversions per second\n"
    "  cardloom device [-c PATH] [-u TEXT]\n"
    "    the device chosen for the user agent, its group and its WML settings\n"
    "  cardloom --help | --version\n";

// Bad usage: the message, then the usage text, on standard error.
struct UsageError {
  std::string message;
};

// Returns 2, the bad-usage exit status, which main passes on for every UsageError.
int ReportUsage(const UsageError& e) {
  std::fprintf(stderr, "cardloom: %s\n%s", e.message.c_str(), kUsage);
  return 2;
}

// One line on standard error naming the file and the reason.
void ReportFileError(const std::string& file, const char* reason) {
  std::fprintf(stderr, "cardloom: %s: %s\n", file.c_str(), reason);
}

// --- Options ------------------------------------------------------------------------

struct KnownOption {
  // shortName is the letter that ParsedArgs stores; longName is matched after "--", up to any '='.
  char shortName;
  const char* longName;
};

// Holds the options in command-line order, each keyed by its short letter even when given in long
// form, and the remaining words as operands.
struct ParsedArgs {
  std::vector<std::pair<char, std::string>> options;  // in order
  std::vector<std::string> operands;
};

// Parses options that all take a value: "-u TEXT", "-uTEXT", "--user-agent
// TEXT", "--user-agent=TEXT". "--" ends the options and "-" is an operand;
// options and operands may be mixed.
ParsedArgs ParseArgs(int argc, char** argv, int first, const std::vector<KnownOption>& known) {
  ParsedArgs out;
  bool optionsDone = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Operands are words not starting with '-', the lone "-" (standard input), empty words, and
    // everything after "--".
    if (optionsDone || arg == "-" || arg.empty() || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    const KnownOption* option = nullptr;
    std::string value;
    bool haveValue = false;
    // Long form: a value after '=' is taken as given, even when empty ("--config=" gives "");
    // otherwise the next word supplies it.
    if (arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        haveValue = true;
        name.resize(eq);
      }
      for (const KnownOption& s : known)
        if (name == s.longName) option = &s;
    } else {
      // Short form compares only the second character; for "-uAgent" the rest, "Agent", is the
      // value.
      for (const KnownOption& s : known)
        if (arg[1] == s.shortName) option = &s;
      if (option && arg.size() > 2) {
        value = arg.substr(2);
        haveValue = true;
      }
    }
    if (!option) throw UsageError{"unknown option '" + arg + "'"};
    if (!haveValue) {
      if (i + 1 >= argc) throw UsageError{"option '" + arg + "' needs a value"};
      // The next word is consumed verbatim even if it starts with '-': "-u -c" sets the user agent
      // to "-c".
      value = argv[++i];
    }
    out.options.emplace_back(option->shortName, value);
  }
  return out;
}

// --- Files --------------------------------------------------------------------------

// Reads a whole file ("-" is standard input). On failure gives false and the reason.
bool ReadInput(const std::string& name, std::string& text, std::string& reason) {
  // Standard input is never closed here, unlike a named file.
  FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) {
    reason = std::strerror(errno);
    return false;
  }
  text.clear();
  char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
  // errno is saved before fclose can change it; a read error that left errno at 0 is reported as
  // EIO.
  bool failed = std::ferror(f) != 0;
  int err = errno;
  if (f != stdin) std::fclose(f);
  if (failed) {
    reason = std::strerror(err ? err : EIO);
    return false;
  }
  return true;
}

// "out/a.wml" gives "out", "/a.wml" gives "/", and "a.wml" gives ".", so the temporary file lands
// beside the target.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the file through a temporary file in the same folder, renamed into
// place once complete, so no partial file is ever left under `path`.
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& reason) {
  // mkstemp replaces the XXXXXX in place and creates the file with mode 0600. Being in the
  // target's folder keeps the rename within one file system, where it replaces the target in one
  // step.
  std::string tmp = DirectoryOf(path) + "/.cardloom-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // umask can only be read by setting it, so it is set to 0 and restored at once. fchmod then
  // gives the file the mode a plain create would, for example 0644 under umask 022.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  const char* p = data.data();
  size_t left = data.size();
  int err = 0;
  // write may store fewer bytes than asked, so the loop advances by what was written and retries
  // after EINTR.
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // A failing close can report a delayed write error, so it counts unless an earlier error is
  // already kept.
  if (close(fd) != 0 && !err) err = errno;
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary file is removed, so the target is either left untouched or fully
  // replaced.
  if (err) {
    unlink(tmp.c_str());
    reason = std::strerror(err);
    return false;
  }
  return true;
}

// The name of an input without folder and extension.
std::string StemOf(const std::string& path) {
  // "dir/page.html" gives "page", "a.b.c" gives "a.b", and ".hidden" stays whole because a leading
  // dot is not treated as an extension.
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

// The device set to convert against: the given file, which must exist, or
// the default file beside the program, which may be missing. Gives false
// after reporting a file that cannot be read.
bool LoadConfiguration(const std::string* path, cardloom::DeviceSet& devices) {
  // Without -c the process-wide set is loaded and copied into `devices`; this path always returns
  // true.
  if (!path) {
    cardloom::LoadDevices();
    devices = cardloom::CurrentDevices();
    return true;
  }
  try {
    // Any cardloom::Error from loading the named file is printed and turned into false.
    devices = cardloom::DeviceSet::FromFile(*path);
  } catch (const cardloom::Error& e) {
    std::fprintf(stderr, "cardloom: %s\n", e.what());
    return false;
  }
  return true;
}

// --- Commands -----------------------------------------------------------------------

int RunConvert(int argc, char** argv) {
  ParsedArgs args =
      ParseArgs(argc, argv, 2,
                {{'u', "user-agent"}, {'c', "config"}, {'p', "profile"}, {'o', "output"}, {'d', "out-dir"}});
  std::string userAgent;
  // These point into args.options, which outlives every use below.
  const std::string* config = nullptr;
  const std::string* output = nullptr;
  const std::string* outDir = nullptr;
  cardloom::Profile profile = cardloom::Profile::Editor;
  // Options apply in order, so a repeated option's last value wins: "-p filter -p editor" converts
  // with the editor profile.
  for (const auto& [name, value] : args.options) {
    switch (name) {
      case 'u':
        userAgent = value;
        break;
      case 'c':
        config = &value;
        break;
      case 'o':
        output = &value;
        break;
      case 'd':
        outDir = &value;
        break;
      case 'p':
        if (value == "editor")
          profile = cardloom::Profile::Editor;
        else if (value == "filter")
          profile = cardloom::Profile::Filter;
        else if (value == "loadtest")
          profile = cardloom::Profile::LoadTest;
        else
          throw UsageError{"unknown profile '" + value + "' (editor, filter or loadtest)"};
        break;
    }
  }
  std::vector<std::string> inputs = args.operands;
  if (inputs.empty()) inputs.push_back("-");
  // The combination checks run after every option is read, so the order of options on the command
  // line does not change them.
  if (output && outDir) throw UsageError{"-o and -d cannot be used together"};
  if (output && inputs.size() != 1) throw UsageError{"-o takes exactly one input"};
  if (outDir)
    for (const std::string& in : inputs)
      if (in == "-") throw UsageError{"-d needs named input files, not standard input"};
  // The load-test profile converts for the default device, whatever -u said.
  if (profile == cardloom::Profile::LoadTest) userAgent.clear();

  cardloom::DeviceSet devices;
  // The configuration is loaded before any input is read, so a bad -c fails before anything is
  // written.
  if (!LoadConfiguration(config, devices)) return 1;

  int status = 0;
  // A failed read or a failed file write sets status 1 and moves on to the next input; only a
  // failed write to standard output stops at once.
  for (const std::string& in : inputs) {
    std::string html;
    std::string reason;
    if (!ReadInput(in, html, reason)) {
      ReportFileError(in == "-" ? "standard input" : in, reason.c_str());
      status = 1;
      continue;
    }
    std::string deck = cardloom::Convert(html, userAgent, profile, devices);
    std::string target;
    if (output)
      target = *output;
    else if (outDir)
      target = *outDir + "/" + StemOf(in) + ".wml";
    if (target.empty()) {
      if (std::fwrite(deck.data(), 1, deck.size(), stdout) != deck.size()) {
        ReportFileError("standard output", std::strerror(errno));
        return 1;
      }
    } else if (!WriteFileAtomically(target, deck, reason)) {
      ReportFileError(target, reason.c_str());
      status = 1;
    }
  }
  // Buffered output may fail only when flushed, so standard output is checked here as well.
  if (std::fflush(stdout) != 0) {
    ReportFileError("standard output", std::strerror(errno));
    return 1;
  }
  return status;
}

int RunBench(int argc, char** argv) {
  ParsedArgs args = ParseArgs(argc, argv, 2, {{'n', "count"}, {'c', "config"}});
  long count = 1000;
  const std::string* config = nullptr;
  for (const auto& [name, value] : args.options) {
    if (name == 'c') {
      config = &value;
    } else {
      char* end = nullptr;
      errno = 0;
      // Rejects empty text, trailing characters ("10x"), out-of-range values (errno) and counts
      // below 1.
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || errno || n <= 0)
        throw UsageError{"-n needs a positive count, not '" + value + "'"};
      count = n;
    }
  }
  if (args.operands.size() != 1) throw UsageError{"bench takes exactly one FILE"};
  const std::string& file = args.operands[0];
  cardloom::DeviceSet devices;
  if (!LoadConfiguration(config, devices)) return 1;

  std::string html;
  std::string reason;
  if (!ReadInput(file, html, reason)) {
    ReportFileError(file == "-" ? "standard input" : file, reason.c_str());
    return 1;
  }
  // The timing includes building the LoadTest from the page, not only the conversions.
  auto started = std::chrono::steady_clock::now();
  cardloom::LoadTest test(html, devices);
  size_t bytes = 0;
  for (long i = 0; i < count; ++i) bytes += test.RunOnce();
  auto elapsed = std::chrono::steady_clock::now() - started;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Guards the rate below against division by zero.
  if (seconds <= 0) seconds = 1e-9;
  std::printf("%s: %zu bytes in, %ld conversions, %zu bytes out, %.3f s\n", file.c_str(), html.size(), count,
              bytes, seconds);
  // Rounds to the nearest whole rate: 1000 conversions in 0.3 s give 3333.33 + 0.5, floored to
  // 3333.
  std::printf("%.0f /sec\n", std::floor(static_cast<double>(count) / seconds + 0.5));
  return 0;
}

void PrintText(const char* key, const std::string& value) {
  std::printf("%s: %s\n", key, value.c_str());
}

int RunDevice(int argc, char** argv) {
  ParsedArgs args = ParseArgs(argc, argv, 2, {{'c', "config"}, {'u', "user-agent"}});
  std::string userAgent;
  const std::string* config = nullptr;
  for (const auto& [name, value] : args.options) {
    // Only c and u are known options here, so every other entry is -u; without -u, the empty user
    // agent is looked up.
    if (name == 'c')
      config = &value;
    else
      userAgent = value;
  }
  if (!args.operands.empty()) throw UsageError{"device takes no FILE"};
  cardloom::DeviceSet devices;
  if (!LoadConfiguration(config, devices)) return 1;

  const cardloom::Device device = devices.Find(userAgent);
  const cardloom::DeviceSettings& s = device.settings;
  // A device without a name or group prints a placeholder instead of an empty field.
  PrintText("name", device.name.value_or("(default)"));
  PrintText("group", device.group.value_or("(none)"));
  PrintText("xmlDeclaration", s.xmlDeclaration);
  PrintText("docType", s.docType);
  PrintText("tagReplacements", s.tagReplacements);
  std::printf("tables: %d\n", s.tables ? 1 : 0);
  PrintText("rowSeparator", s.rowSeparator);
  PrintText("cellSeparator", s.cellSeparator);
  std::printf("breakBeforeForm: %d\n", s.breakBeforeForm ? 1 : 0);
  std::printf("breakAfterForm: %d\n", s.breakAfterForm ? 1 : 0);
  PrintText("submitLabelFormat", s.submitLabelFormat);
  PrintText("ampersandReplacement", s.ampersandReplacement);
  std::printf("dropComments: %d\n", s.dropComments ? 1 : 0);
  // Exits with 1 when the buffered output cannot be written.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Only UsageError is caught here, so bad usage anywhere in a command becomes the message, the
// usage text on standard error and status 2. Help goes to standard output with status 0.
int main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError{"no command given"};
    std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == "--version") {
      std::printf("cardloom %s\n", cardloom::Version());
      return 0;
    }
    if (command == "convert") return RunConvert(argc, argv);
    if (command == "bench") return RunBench(argc, argv);
    if (command == "device") return RunDevice(argc, argv);
    throw UsageError{"unknown command '" + std::string(command) + "'"};
  } catch (const UsageError& e) {
    return ReportUsage(e);
  }
}
