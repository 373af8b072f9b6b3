/*
 * Starts and supervises the processes that host-side tests need: an nginx origin, a Python origin
 * script, and the host binary under test. It captures their output through pipes and temporary
 * files and talks raw HTTP/1.1 to them over loopback TCP. ChildProcess holds a pid, a stdout pipe
 * that ReadLine buffers, and a stderr temp file. NginxOrigin and ProxyPair each own ChildProcess
 * instances and learn their ports either by picking one with UnusedPort or by parsing a child's
 * first stdout line. RawClient keeps one receive buffer shared by ReadLine, ReadResponse and
 * ReadToClose, so bytes read past one response stay there for the next. ProxyPair starts the
 * origin first, parses its port, and then points the host at it.
 */
#include "HostTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace hosttest {
namespace {

using Clock = std::chrono::steady_clock;

// Copies the parent environment but drops any entry whose name is in extra, then appends extra's
// pairs, so each overridden name appears once. An entry without '=' uses its whole text as the
// name.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Returns pointers into the strings' own buffers plus a terminating null, so the strings must
// outlive the result and must not be resized; Spawn keeps args and envStrings alive in locals for
// this.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with stdout and stderr going to the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd,
            int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin comes from /dev/null, so a child that reads input sees EOF instead of sharing the test's
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = MergedEnvironment(env);
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(envStrings);
  pid_t pid = -1;
  // posix_spawnp searches PATH for cargs[0]. The file actions run only in the child, so the
  // parent's descriptors are left untouched. A failed spawn yields -1.
  const int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Gives every TempPath call in this process a distinct number, so two calls with the same name
// still differ; it is atomic so concurrent threads get distinct values.
std::atomic<int> tempCounter{0};

}  // namespace

// With TMPDIR unset or empty, pid 4242, counter 3 and name "stderr" give
// "/tmp/deckferry-host-test-4242-3-stderr". Nothing is created here.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return base + "/deckferry-host-test-" + std::to_string(getpid()) + "-" + std::to_string(tempCounter++) +
         "-" + name;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lifts the soft open-file limit to the hard limit, then reads it back, so the return value is
// what actually took effect even if setrlimit refused. Returns 0 only when the first read fails.
unsigned long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<unsigned long>(limit.rlim_cur);
}

// Opens a fresh loopback connection every 20 ms until one succeeds or the deadline passes, closing
// each attempt at once. A zero budget returns false without trying.
bool WaitForPort(int port, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---- NginxOrigin -------------------------------------------------------------

NginxOrigin::NginxOrigin() {
  // mkdtemp replaces the XXXXXX in place. On failure folder_ stays empty, and Start reports that.
  std::string base = TempPath("nginx-XXXXXX");
  if (mkdtemp(base.data()) != nullptr) {
    folder_ = base;
    // nginx's workers may run as another user when the tests run as root.
    chmod(folder_.c_str(), 0755);
  }
}

// Sends SIGTERM and escalates to SIGKILL after 10 s. The scratch folder, holding the config, logs
// and temp dirs, is removed and any errors are ignored.
NginxOrigin::~NginxOrigin() {
  process_.Signal(SIGTERM);
  if (!process_.Wait(10s)) {
    process_.Signal(SIGKILL);
    process_.Wait(5s);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool NginxOrigin::Start(const std::string& root, const std::string& httpLines,
                        const std::string& serverLines) {
  if (folder_.empty()) {
    error_ = "no scratch folder";
    return false;
  }
  // The port is chosen before nginx starts and is written into the listen directive below.
  port_ = UnusedPort();
  // Its workers run as this user too (the directive counts only when nginx
  // starts as root).
  const passwd* user = getpwuid(geteuid());
  const group* grp = getgrgid(getegid());
  std::string config;
  // The user directive is written only when both lookups succeed.
  if (user != nullptr && grp != nullptr)
    config += "user " + std::string(user->pw_name) + " " + grp->gr_name + ";\n";
  // The pid file, error log and every temp path live under folder_, so nginx writes nothing
  // outside the scratch folder. httpLines lands at http level; serverLines lands inside the single
  // server block, after root.
  config +=
      "worker_processes 1;\n"
      "error_log " +
      folder_ +
      "/error.log warn;\n"
      "pid " +
      folder_ +
      "/nginx.pid;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " +
      folder_ +
      "/body;\n"
      "  proxy_temp_path " +
      folder_ +
      "/proxy;\n"
      "  fastcgi_temp_path " +
      folder_ +
      "/fastcgi;\n"
      "  uwsgi_temp_path " +
      folder_ +
      "/uwsgi;\n"
      "  scgi_temp_path " +
      folder_ +
      "/scgi;\n"
      "  types { text/html html htm; }\n"
      "  default_type application/octet-stream;\n" +
      httpLines +
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(port_) +
      ";\n"
      "    root " +
      root + ";\n" + serverLines +
      "  }\n"
      "}\n";
  WriteFile(folder_ + "/nginx.conf", config);
  // -p sets the prefix to the scratch folder, and -e redirects the early error log. "daemon off;"
  // keeps the master in the foreground, so process_ tracks the nginx master itself and Signal and
  // Wait reach it.
  if (!process_.Start({NGINX_EXECUTABLE, "-e", folder_ + "/error.log", "-p", folder_ + "/", "-c",
                       folder_ + "/nginx.conf", "-g", "daemon off;"})) {
    error_ = "cannot start nginx";
    return false;
  }
  if (!WaitForPort(port_, 10s)) {
    // The failure text joins nginx's stderr with its error log, since startup errors can land in
    // either.
    error_ = "nginx did not come up: " + process_.Stderr() + ReadFile(folder_ + "/error.log");
    return false;
  }
  return true;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- ChildProcess ----------------------------------------------------------

ChildProcess::~ChildProcess() {
  // Kills a still-running child outright and reaps it, then closes the stdout read end and deletes
  // the stderr file.
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(5s);
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

// Both descriptors are close-on-exec so later children do not inherit them; the dup2 onto fds 1
// and 2 gives this child its own copies. The parent closes the pipe's write end so that ReadLine
// sees EOF once the child exits. If the stderr file cannot be opened, the child shares the test's
// stderr. status_ is reset so that Wait reaps the new child instead of returning the previous
// exit.
bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  stderrPath_ = TempPath("stderr");
  const int errFd = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(argv, env, pipeFds[1], errFd >= 0 ? errFd : 2);
  close(pipeFds[1]);
  if (errFd >= 0) close(errFd);
  stdoutFd_ = pipeFds[0];
  status_.reset();
  return pid_ > 0;
}

// Returns one line without its '\n', leaving later bytes buffered for the next call. Returns
// nullopt on deadline, EOF or read error; an unterminated tail stays buffered. A poll timeout or
// interruption loops back and recomputes the remaining time.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const size_t nl = stdoutBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, nl);
      stdoutBuffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || stdoutFd_ < 0) return std::nullopt;
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    stdoutBuffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::Signal(int signal) {
  if (Running()) kill(pid_, signal);
}

// The raw status is cached in status_, because a second waitpid on a reaped pid would fail; later
// calls return the cache. It polls with WNOHANG every 10 ms, and a zero budget checks exactly
// once. Callers decode the result with WIFEXITED.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds within) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Rereads the file on each call, so it returns everything written so far.
std::string ChildProcess::Stderr() const {
  return stderrPath_.empty() ? "" : ReadFile(stderrPath_);
}

// Runs a program to completion with an unchanged environment. It drains stdout and stderr together
// via poll, so the child never blocks on a full pipe. The loop ends when both streams reach EOF.
// At the deadline the child is killed and exitCode keeps RunResult's default. If the spawn fails,
// the loop and the wait are skipped.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds within) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  const pid_t pid = Spawn(argv, {}, outPipe[1], errPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  const auto deadline = Clock::now() + within;
  bool outOpen = true;
  bool errOpen = true;
  bool killed = false;
  while (pid > 0 && (outOpen || errOpen)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A descriptor of -1 makes poll ignore the entry once that stream has closed.
    pollfd p[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    char chunk[8192];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP with no data still reaches read, which returns 0 and marks the stream closed.
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(p[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(n));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // exitCode is set only for a normal exit that was not timed out; death by signal leaves the
    // default.
    if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

// ---- HttpResponse / RawClient ------------------------------------------------

namespace {
// ASCII case-insensitive comparison, as HTTP header names require. The unsigned char cast keeps
// tolower defined for bytes above 127.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

// The first match wins. A missing header returns "", the same as an empty value; HasHeader tells
// the two apart.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return true;
  }
  return false;
}

// The timeouts apply to each send and recv, so a stalled peer makes Send or Fill fail instead of
// hang; 2500 ms becomes tv_sec 2, tv_usec 500000. TCP_NODELAY sends small request fragments
// immediately. If connect fails, fd_ is -1 and the other methods fail or do nothing.
RawClient::RawClient(int port, std::chrono::milliseconds timeout) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and the loop
// covers partial sends.
bool RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Half-closes the connection: the server reads EOF while this side can still receive.
void RawClient::ShutdownSend() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Does one recv per call and returns false on EOF, error or receive timeout.
bool RawClient::Fill() {
  if (fd_ < 0) return false;
  char chunk[16384];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Lines end at CRLF only. The search stops once 1 MiB has piled up without a line end.
std::optional<std::string> RawClient::ReadLine() {
  for (;;) {
    const size_t nl = buffer_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 2);
      return line;
    }
    if (buffer_.size() > (1u << 20) || !Fill()) return std::nullopt;
  }
}

std::optional<HttpResponse> RawClient::ReadResponse(bool head) {
  HttpResponse r;
  for (;;) {
    auto statusLine = ReadLine();
    // "HTTP/1.1 200" is exactly 12 characters, and the code sits at offset 9: "HTTP/1.1 204 No
    // Content" parses to 204.
    if (!statusLine || statusLine->size() < 12 || statusLine->compare(0, 5, "HTTP/") != 0) {
      return std::nullopt;
    }
    r = HttpResponse();
    r.statusLine = *statusLine;
    r.status = std::atoi(statusLine->c_str() + 9);
    for (;;) {
      auto line = ReadLine();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string::npos) return std::nullopt;
      // Only leading spaces are trimmed from the value.
      size_t v = colon + 1;
      while (v < line->size() && (*line)[v] == ' ') ++v;
      r.headers.emplace_back(line->substr(0, colon), line->substr(v));
    }
    // A 1xx response is parsed completely and then discarded, and the loop reads the next status
    // line.
    if (r.status >= 200) break;  // interim answers are skipped
  }
  // The body is treated as chunked only when the header is exactly "chunked".
  r.chunked = r.Header("Transfer-Encoding") == "chunked";
  r.hasContentLength = r.HasHeader("Content-Length");
  if (r.hasContentLength) r.contentLength = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
  // HEAD replies, 204 and 304 carry no body whatever their headers say.
  if (head || r.status == 204 || r.status == 304) return r;
  if (r.chunked) {
    for (;;) {
      auto sizeLine = ReadLine();
      if (!sizeLine) return std::nullopt;
      // Chunk sizes are hex; strtoul stops at any extension. For example, "1a" means 26 data
      // bytes, so 28 are awaited to include the CRLF.
      const size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
      if (size == 0) {
        for (;;) {  // trailers up to the blank line
          auto t = ReadLine();
          if (!t) return std::nullopt;
          if (t->empty()) return r;
        }
      }
      // Waits until the chunk data and its trailing CRLF are both buffered; the CRLF is then
      // dropped.
      while (buffer_.size() < size + 2) {
        if (!Fill()) return std::nullopt;
      }
      r.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  // Takes exactly contentLength bytes, leaving any further bytes buffered for a pipelined next
  // response.
  if (r.hasContentLength) {
    while (buffer_.size() < r.contentLength) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, r.contentLength);
    buffer_.erase(0, r.contentLength);
    return r;
  }
  // With no length and no chunking, the body runs until close or receive timeout.
  while (Fill()) {
  }
  r.body.swap(buffer_);
  buffer_.clear();
  return r;
}

// Reads until EOF, reset, error or timeout. *closed is true only for an orderly EOF or ECONNRESET,
// so a timeout reports the connection as still open. The result begins with bytes already
// buffered.
std::string RawClient::ReadToClose(bool* closed) {
  std::string all;
  bool ended = false;
  for (;;) {
    char chunk[16384];
    const ssize_t n = fd_ >= 0 ? recv(fd_, chunk, sizeof chunk, 0) : -1;
    if (n == 0) {
      ended = true;
      break;
    }
    if (n < 0) {
      ended = errno == ECONNRESET;
      break;
    }
    all.append(chunk, static_cast<size_t>(n));
  }
  if (closed != nullptr) *closed = ended;
  std::string out = buffer_ + all;
  buffer_.clear();
  return out;
}

// Binding port 0 lets the kernel choose a port; the socket is closed so the caller can bind it.
// Returns 0 if bind or getsockname fails.
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// ---- ProxyPair ---------------------------------------------------------------

ProxyPair::~ProxyPair() {
  // The host gets a graceful stop, while the origin is killed directly.
  StopHost(10s);
  origin_.Signal(SIGKILL);
  origin_.Wait(5s);
}

bool ProxyPair::Start(const std::vector<std::string>& hostArgs,
                      const std::map<std::string, std::string>& hostEnv, const std::string& root) {
  // The origin script must print "origin listening on <port>" as its first stdout line within 20
  // s.
  if (!origin_.Start({PYTHON_EXECUTABLE, ORIGIN_SCRIPT, "--root", root})) {
    error_ = "cannot start the origin";
    return false;
  }
  auto line = origin_.ReadLine(20s);
  const std::string prefix = "origin listening on ";
  if (!line || line->compare(0, prefix.size(), prefix) != 0) {
    error_ = "origin did not come up: " + origin_.Stderr();
    return false;
  }
  originPort_ = std::atoi(line->c_str() + prefix.size());
  return LaunchHost(originPort_, hostArgs, hostEnv);
}

bool ProxyPair::StartHostOnly(int upstreamPort, const std::vector<std::string>& hostArgs,
                              const std::map<std::string, std::string>& hostEnv) {
  return LaunchHost(upstreamPort, hostArgs, hostEnv);
}

bool ProxyPair::LaunchHost(int upstreamPort, const std::vector<std::string>& hostArgs,
                           const std::map<std::string, std::string>& hostEnv) {
  // The host listens on port 0, and its real port comes from its banner line; hostArgs follow the
  // fixed flags.
  std::vector<std::string> argv = {HOST_BINARY, "--listen", "127.0.0.1:0", "--upstream",
                                   "127.0.0.1:" + std::to_string(upstreamPort)};
  argv.insert(argv.end(), hostArgs.begin(), hostArgs.end());
  if (!host_.Start(argv, hostEnv)) {
    error_ = "cannot start deckferry-host";
    return false;
  }
  auto line = host_.ReadLine(20s);
  const std::string marker = "listening on 127.0.0.1:";
  const size_t at = line ? line->find(marker) : std::string::npos;
  if (at == std::string::npos) {
    error_ = "deckferry-host did not come up: " + (line ? *line : std::string()) + host_.Stderr();
    return false;
  }
  banner_ = *line;
  hostPort_ = std::atoi(line->c_str() + at + marker.size());
  return hostPort_ > 0;
}

// Returns the host's exit code, or -1 for death by signal, timeout or unknown status. If the host
// is no longer running, Wait(0ms) reaps it or returns the cached status.
int ProxyPair::StopHost(std::chrono::milliseconds within) {
  if (!host_.Running()) {
    auto status = host_.Wait(0ms);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  host_.Signal(SIGTERM);
  auto status = host_.Wait(within);
  if (!status) {
    host_.Signal(SIGKILL);
    host_.Wait(5s);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string ProxyPair::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(hostPort_) + path;
}

}  // namespace hosttest
