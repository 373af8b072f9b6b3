// build/bin/cardloom run as a program: options, standard input and output,
// files, exit statuses and messages.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Pipeline.h"
#include "Xmldevice.h"
#include "cardloom.h"

using namespace cardloom::detail;

namespace {

// status stays -1 when the child did not exit normally; out and err hold its captured streams.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps "\r\n" pairs intact, which the output checks depend on; a file that cannot be
// opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates first, so writing a shorter text leaves no tail from an earlier one.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Skips "." and ".."; a folder that cannot be opened gives an empty list. Order is whatever
// readdir returns, so callers only count or scan the names.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Each test gets a fresh folder from mkdtemp, and TearDown removes it with everything the test
// wrote.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/cardloom-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // The folder name is wrapped in single quotes for the shell; mkdtemp only fills the X's, so no
  // quote can appear in it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the tool with `args`, `input` on its standard input.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    // The streams go through files in the test folder instead of pipes, so the parent need not
    // read while the child writes.
    std::string in = Path(".stdin"), out = Path(".stdout"), err = Path(".stderr");
    WriteFile(in, input);
    pid_t pid = fork();
    // Child: standard input, output and error are redirected to the three files before the tool is
    // exec'd.
    if (pid == 0) {
      int fi = open(in.c_str(), O_RDONLY);
      int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fi, 0);
      dup2(fo, 1);
      dup2(fe, 2);
      std::vector<char*> argv;
      // argv[0] is the tool's own path, followed by the arguments and the null terminator execv
      // needs.
      argv.push_back(const_cast<char*>(CARDLOOM_CLI_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(CARDLOOM_CLI_PATH, argv.data());
      // Reached only if execv fails; _exit skips the copied parent's atexit handlers and buffers,
      // and the test then sees status 127.
      _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code when the tool exited normally, otherwise -1 (for instance when killed by a
    // signal).
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    // Removing the scratch files keeps ListDir checks in the tests from seeing them.
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
  }

  std::string dir_;
};

// One small page used by many tests: a title, an entity, and a br with no end tag.
const char kPage[] = "<html><head><title>T</title></head><body>Hi &amp; bye<br>next</body></html>";

std::string Example(const char* name) {
  return std::string(CARDLOOM_SOURCE_DIR) + "/examples/" + name;
}

// Counts '\n' bytes; the tests use it to require that an error message is exactly one line.
int CountLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// With no options the tool must match the Editor profile, and "-" must mean standard input just as
// no file does.
TEST_F(CliTest, ConvertsStandardInputToStandardOutputByteForByte) {
  Result r = Run({"convert"}, kPage);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, cardloom::Convert(kPage, "", cardloom::Profile::Editor));
  EXPECT_NE(r.out.find("\r\n<br/>\r\n"), std::string::npos);  // the editor's line breaks by default
  EXPECT_EQ(Run({"convert", "-"}, kPage).out, r.out);
}

// The profile can be given as -p value, --profile=value or --profile value; an unknown name gives
// status 2, no output, and a message naming the value with the usage text.
TEST_F(CliTest, ProfilesGiveThePipelinesParameters) {
  EXPECT_EQ(Run({"convert", "-p", "filter"}, kPage).out,
            cardloom::Convert(kPage, "", cardloom::Profile::Filter));
  EXPECT_EQ(Run({"convert", "--profile=loadtest"}, kPage).out,
            cardloom::Convert(kPage, "", cardloom::Profile::LoadTest));
  EXPECT_EQ(Run({"convert", "--profile", "editor"}, kPage).out,
            cardloom::Convert(kPage, "", cardloom::Profile::Editor));
  Result bad = Run({"convert", "-p", "desktop"}, kPage);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("desktop"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos);
}

// The same config and page converted for two agents: each deck must carry its own device's marker
// and not the other's.
TEST_F(CliTest, UserAgentAndConfigurationSelectTheDevice) {
  const std::string cfg = Example("devices.cfg");
  const std::string page = Example("regions.html");
  Result nokia = Run({"convert", "-c", cfg, "-u", "Nokia7110/1.0 (04.94)", page});
  Result up = Run({"convert", "--config", cfg, "--user-agent", "UP.Browser/3.1", page});
  ASSERT_EQ(nokia.status, 0) << nokia.err;
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_NE(nokia.out.find("TONE 7110"), std::string::npos);
  EXPECT_EQ(up.out.find("TONE 7110"), std::string::npos);
  EXPECT_NE(up.out.find("colour catalogue"), std::string::npos);
  EXPECT_EQ(nokia.out.find("colour catalogue"), std::string::npos);
  // rfind(..., 0) only matches at offset 0, so this checks the deck starts with that declaration
  // and a CRLF.
  EXPECT_EQ(up.out.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n", 0), 0u);
  // loadtest takes the default device whatever the agent.
  EXPECT_EQ(Run({"convert", "-c", cfg, "-p", "loadtest", "-u", "Nokia7110/1.0", page}).out,
            Run({"convert", "-c", cfg, "-p", "loadtest", page}).out);
}

// The content checks run first; the DTD validation below is skipped if xmllint or the DTD copy is
// missing.
TEST_F(CliTest, MainJobCommandGivesAValidDeck) {
  Result r =
      Run({"convert", "-c", Example("devices.cfg"), "-u", "Nokia7110/1.0 (04.94)", Example("news.html")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("<card id=\"card1\" title=\"Harbour Town Gazette - Today\">"), std::string::npos);
  EXPECT_NE(r.out.find("<table columns=\"3\">"), std::string::npos);
  EXPECT_NE(r.out.find("<card id=\"contact\""), std::string::npos);
  if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  const std::string dtd = std::string(CARDLOOM_SHARED_DIR) + "/data/wml_1.1.dtd";
  if (!Exists(dtd)) GTEST_SKIP() << "no WML DTD at " << dtd;
  // The deck names the DTD by its public address; a catalog points that at
  // the local copy, so the check needs no network.
  WriteFile(Path("catalog.xml"),
            "<?xml version=\"1.0\"?>\n<catalog xmlns=\"urn:oasis:names:tc:entity:xmlns:xml:catalog\">\n"
            "<public publicId=\"-//WAPFORUM//DTD WML 1.1//EN\" uri=\"file://" +
                dtd +
                "\"/>\n"
                "<system systemId=\"http://www.wapforum.org/DTD/wml_1.1.xml\" uri=\"file://" +
                dtd +
                "\"/>\n"
                "</catalog>\n");
  // Every example for three agents, the empty agent included; the same deck file is overwritten on
  // each run.
  for (const char* example : {"news.html", "login.html", "regions.html"}) {
    for (const char* agent : {"Nokia7110/1.0 (04.94)", "UP.Browser/3.1", ""}) {
      std::string deck = Path("deck.wml");
      Result c = Run({"convert", "-c", Example("devices.cfg"), "-u", agent, "-o", deck, Example(example)});
      ASSERT_EQ(c.status, 0) << c.err;
      // XML_CATALOG_FILES points xmllint at the catalog, --nonet forbids fetching, and its
      // messages go to a file that the failure message prints.
      std::string cmd = "XML_CATALOG_FILES='" + Path("catalog.xml") +
                        "' xmllint --nonet --noout --dtdvalid '" + dtd + "' '" + deck + "' 2>'" +
                        Path("xmllint.txt") + "'";
      EXPECT_EQ(system(cmd.c_str()), 0)
          << example << " for \"" << agent << "\": " << ReadFile(Path("xmllint.txt"));
    }
  }
}

// With -o the deck goes only to the file and nothing to standard output.
TEST_F(CliTest, WritesOutputFiles) {
  WriteFile(Path("a.html"), kPage);
  WriteFile(Path("b.page.htm"), "<b>two</b>");
  Result one = Run({"convert", "-o", Path("one.wml"), Path("a.html")});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(ReadFile(Path("one.wml")), cardloom::Convert(kPage, "", cardloom::Profile::Editor));

  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  // With -d each output is named from its input with the last extension swapped: "b.page.htm"
  // gives "b.page.wml".
  Result many = Run({"convert", "-d", Path("out"), Path("a.html"), Path("b.page.htm")});
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(ReadFile(Path("out/a.wml")), ReadFile(Path("one.wml")));
  EXPECT_EQ(ReadFile(Path("out/b.page.wml")), cardloom::Convert("<b>two</b>", "", cardloom::Profile::Editor));
  EXPECT_EQ(ListDir(Path("out")).size(), 2u);  // no temporary files left

  // Without -o or -d several decks follow one another on standard output.
  Result both = Run({"convert", Path("a.html"), Path("b.page.htm")});
  EXPECT_EQ(both.out, ReadFile(Path("out/a.wml")) + ReadFile(Path("out/b.page.wml")));
}

// A missing input gives status 1, one error line naming the path and the system's reason, and an
// existing output file stays untouched.
TEST_F(CliTest, UnreadableInputFails) {
  WriteFile(Path("good.html"), kPage);
  WriteFile(Path("old.wml"), "previous contents");
  Result r = Run({"convert", "-o", Path("old.wml"), Path("missing.html")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(CountLines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(Path("missing.html")), std::string::npos);
  EXPECT_NE(r.err.find("No such file"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("old.wml")), "previous contents");

  // A folder given as input: the other inputs are still converted.
  Result mixed = Run({"convert", "-d", dir_, Path("good.html"), dir_});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(CountLines(mixed.err), 1) << mixed.err;
  EXPECT_TRUE(Exists(Path("good.wml")));
}

// A missing parent folder gives status 1 and a one-line message naming the output path.
TEST_F(CliTest, UnwritableOutputFailsWithoutLeavingAFile) {
  Result r = Run({"convert", "-o", Path("no/such/dir/x.wml")}, kPage);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(CountLines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(Path("no/such/dir/x.wml")), std::string::npos);
  // Writing over a folder fails at the rename: the temporary file goes again.
  ASSERT_EQ(mkdir(Path("taken").c_str(), 0755), 0);
  Result over = Run({"convert", "-o", Path("taken")}, kPage);
  EXPECT_EQ(over.status, 1);
  // The scan relies on temporary files having ".cardloom-" in their names; none may be left after
  // the failed rename.
  for (const std::string& name : ListDir(dir_)) EXPECT_EQ(name.find(".cardloom-"), std::string::npos) << name;
}

// A configuration file named with -c that is missing is an error for each subcommand, not a fall
// back to built-in devices.
TEST_F(CliTest, MissingConfigurationFileIsAnError) {
  Result r = Run({"convert", "-c", Path("absent.cfg")}, kPage);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountLines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find(Path("absent.cfg")), std::string::npos);
  EXPECT_EQ(Run({"device", "-c", Path("absent.cfg")}).status, 1);
  EXPECT_EQ(Run({"bench", "-c", Path("absent.cfg"), Example("news.html")}).status, 1);
}

TEST_F(CliTest, BadUsage) {
  // Each list is a usage error: no command, an unknown command or option, -u with no value, -o
  // with two inputs, -o with -d, -d with standard input, bench with no input, a count of 0 or not
  // a number, or two inputs, and device with an extra word.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"transmogrify"},
      {"convert", "--frobnicate"},
      {"convert", "-x", "1"},
      {"convert", "-u"},
      {"convert", "-o", "a.wml", "x.html", "y.html"},
      {"convert", "-o", "a.wml", "-d", "dir", "x.html"},
      {"convert", "-d", "dir", "-"},
      {"bench"},
      {"bench", "-n", "0", "x.html"},
      {"bench", "-n", "many", "x.html"},
      {"bench", "a.html", "b.html"},
      {"device", "extra"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // Every usage error must start with "cardloom: " on stderr, besides giving status 2, empty
    // output and the usage text.
    EXPECT_EQ(r.err.rfind("cardloom: ", 0), 0u) << shown << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown;
  }
}

// Help goes to standard output with status 0 and names every subcommand and long option; version
// is exactly "cardloom X.Y.Z" and a newline.
TEST_F(CliTest, HelpAndVersion) {
  Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* word :
       {"convert", "bench", "device", "--user-agent", "--config", "--profile", "--output", "--out-dir"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("cardloom [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

TEST_F(CliTest, BenchPrintsTheRateLast) {
  Result r = Run({"bench", "-n", "20", Example("news.html")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Starting the search at size() - 2 skips the final newline, so it finds the one before the last
  // line; for "20 conversions\n123 /sec\n" the last line is "123 /sec\n".
  size_t last = r.out.rfind('\n', r.out.size() - 2);
  std::string lastLine = r.out.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_TRUE(std::regex_match(lastLine, std::regex("[0-9]+ /sec\n"))) << r.out;
  EXPECT_NE(r.out.find("20 conversions"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"bench", Path("missing.html")}).status, 1);
}

// Without a config the built-in default device has no name, shown as "(default)", and is in group
// WAP_SMALL.
TEST_F(CliTest, DeviceShowsNameGroupAndSettings) {
  Result builtin = Run({"device", "-u", "Nokia7110/1.0"});
  ASSERT_EQ(builtin.status, 0) << builtin.err;
  EXPECT_NE(builtin.out.find("name: (default)\n"), std::string::npos) << builtin.out;
  EXPECT_NE(builtin.out.find("group: WAP_SMALL\n"), std::string::npos);
  EXPECT_NE(builtin.out.find("ampersandReplacement: ;\n"), std::string::npos);

  Result nokia = Run({"device", "-c", Example("devices.cfg"), "-u", "Nokia7110/1.0 (04.94)"});
  ASSERT_EQ(nokia.status, 0) << nokia.err;
  EXPECT_EQ(nokia.out.rfind("name: NOKIA7110\ngroup: SMALLSCREEN\n", 0), 0u) << nokia.out;
  EXPECT_NE(nokia.out.find("tables: 0\n"), std::string::npos);
  for (const char* key :
       {"xmlDeclaration", "docType", "tagReplacements", "tables", "rowSeparator", "cellSeparator",
        "breakBeforeForm", "breakAfterForm", "submitLabelFormat", "ampersandReplacement", "dropComments"})
    EXPECT_NE(nokia.out.find(std::string("\n") + key + ": "), std::string::npos) << key;
  // Name and group lines plus the eleven setting keys above: 2 + 11 = 13 lines.
  EXPECT_EQ(CountLines(nokia.out), 13);

  // An agent that matches no pattern falls back to DEFAULT in group COLOUR.
  Result other = Run({"device", "-c", Example("devices.cfg"), "-u", "Mozilla/5.0"});
  EXPECT_EQ(other.out.rfind("name: DEFAULT\ngroup: COLOUR\n", 0), 0u) << other.out;
}

}  // namespace
