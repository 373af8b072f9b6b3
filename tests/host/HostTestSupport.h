// Child processes, a raw HTTP client and a running origin + host pair for
// the end-to-end tests of deckferry-host. Every wait is bounded; every child
// is killed when its owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hosttest {

using namespace std::chrono_literals;

// The origin serves the sample pages beside the project; a checkout without
// them skips the tests that fetch them.
inline bool HaveSamplePages() {
  return std::filesystem::is_directory(CORPUS_DIR);
}
#define SKIP_WITHOUT_SAMPLE_PAGES() \
  if (!hosttest::HaveSamplePages()) GTEST_SKIP() << "no sample pages at " << CORPUS_DIR

// nginx, for the tests that want a real web server as the origin.
inline bool HaveNginx() {
  return std::string_view(NGINX_EXECUTABLE).size() > 0 && std::filesystem::exists(NGINX_EXECUTABLE);
}
#define SKIP_WITHOUT_NGINX() \
  if (!hosttest::HaveNginx()) GTEST_SKIP() << "nginx is not installed (install the nginx package)"

// Raises this process's descriptor limit to its maximum, for tests that
// open hundreds of connections at once. Gives the limit now in force.
unsigned long RaiseDescriptorLimit();

// A spawned program whose standard output is read through a pipe and whose
// standard error goes to a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv[0] (looked up in PATH) with extra environment entries.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  // The next line of standard output, without its line end; nothing when
  // none came in time or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds within);
  void Signal(int signal);
  // The wait status once the child has ended, or nothing after `within`.
  std::optional<int> Wait(std::chrono::milliseconds within);
  std::string Stderr() const;
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !status_; }

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string stdoutBuffer_;
  std::string stderrPath_;
  std::optional<int> status_;
};

struct RunResult {
  int exitCode = -1;  // -1 when it did not end by itself in time
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `within`), collecting its output.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds within = 20s);

// A response as read off the wire.
struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  bool hasContentLength = false;
  size_t contentLength = 0;
  std::string Header(const std::string& name) const;  // "" when absent
  bool HasHeader(const std::string& name) const;
};

// A client connection to 127.0.0.1 with bounded waits.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = 10s);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Send(const std::string& bytes);
  // Sends the end of input (the host reads end of file), keeps reading open.
  void ShutdownSend();
  // Reads one response; `head` when it answers a HEAD request. Gives nothing
  // on a malformed response, a timeout or the end of the connection.
  std::optional<HttpResponse> ReadResponse(bool head = false);
  // Reads until the host closes the connection (or the timeout); gives
  // everything read, and whether the end was seen.
  std::string ReadToClose(bool* closed = nullptr);

 private:
  bool Fill();  // reads more into buffer_; false on end, error or timeout
  std::optional<std::string> ReadLine();

  int fd_ = -1;
  std::string buffer_;
};

// A free TCP port on 127.0.0.1 that nothing listens on at the moment.
int UnusedPort();

// The origin (tests/host/origin.py serving `root`) and deckferry-host in
// front of it, with the given extra host arguments and environment.
class ProxyPair {
 public:
  ~ProxyPair();
  // Starts both; false (with a reason in Error()) when either did not come up.
  bool Start(const std::vector<std::string>& hostArgs, const std::map<std::string, std::string>& hostEnv = {},
             const std::string& root = CORPUS_DIR);
  // Starts only the host, forwarding to `upstreamPort`.
  bool StartHostOnly(int upstreamPort, const std::vector<std::string>& hostArgs,
                     const std::map<std::string, std::string>& hostEnv = {});
  // SIGTERM to the host; its exit code when it ended in time, else -1.
  int StopHost(std::chrono::milliseconds within = 15s);

  int HostPort() const { return hostPort_; }
  int OriginPort() const { return originPort_; }
  std::string Url(const std::string& path) const;
  const std::string& Error() const { return error_; }
  // The line the host printed when it came up.
  const std::string& Banner() const { return banner_; }
  ChildProcess& Host() { return host_; }

 private:
  bool LaunchHost(int upstreamPort, const std::vector<std::string>& hostArgs,
                  const std::map<std::string, std::string>& hostEnv);

  ChildProcess origin_;
  ChildProcess host_;
  int originPort_ = 0;
  int hostPort_ = 0;
  std::string error_;
  std::string banner_;
};

// nginx serving `root` on 127.0.0.1, run as the current user from a
// configuration written into a scratch folder of its own (removed with it).
class NginxOrigin {
 public:
  NginxOrigin();
  ~NginxOrigin();
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  // Starts nginx; `httpLines` go into the http block, `serverLines` into the
  // server block (locations). false with a reason in Error() when it did
  // not come up.
  bool Start(const std::string& root, const std::string& httpLines = "", const std::string& serverLines = "");
  // The scratch folder, for files the configuration names.
  const std::string& Folder() const { return folder_; }
  int Port() const { return port_; }
  const std::string& Error() const { return error_; }

 private:
  ChildProcess process_;
  std::string folder_;
  int port_ = 0;
  std::string error_;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds within);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A scratch file path unique to this process and the given name.
std::string TempPath(const std::string& name);

}  // namespace hosttest
