/*
 * Sets up a throwaway home directory for an agent binary, runs the binary as a child process and
 * hands tests its files, output and exit status. The constructor writes the configuration
 * documents, which tests may alter first, and start() spawns the child and leaves two threads
 * behind. One drains both output pipes into memory and files, the other waits for the child to
 * end. Both publish their results under mutex_ and notify changed_, on which waitForOutput() and
 * waitExit() block. A second start() is accepted only once the previous run's exit has been
 * recorded.
 */
#include "support/agent_home.h"

#include "core/identity/general_config.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace {
constexpr const char* WINE = "/usr/lib/wine/wine64";
}  // namespace
namespace fs = std::filesystem;

// All the endpoints get the same simulator URL, so a test that wants one elsewhere overwrites that
// member before building the home. The memory thresholds are 2^40 bytes, or 1 TiB.
AgentFiles AgentFiles::defaults(const std::string& simBaseUrl) {
  AgentFiles f;
  f.conf = {{"InstanceId", ""},
            {"ProjectId", ""},
            {"AccessKey", ""},
            {"SecretKey", ""},
            {"RegionId", "sim-region-1"},
            {"ClientPort", 0},
            {"PortNum", 0},
            {"MetadataEndpoint", simBaseUrl},
            // The time scale crowds minutes of work into seconds while the fuse measures CPU
            // over real time, and sanitizer builds need far more memory: thresholds no test run
            // reaches, unless a test sets its own.
            {"cpu_first_pct_threshold", 100000},
            {"cpu_second_pct_threshold", 100000},
            {"memory_first_threshold", std::uint64_t{1} << 40},
            {"memory_second_threshold", std::uint64_t{1} << 40}};
  f.kymo = {{"Enable", true},
            {"Endpoint", simBaseUrl},
            {"enable_processes", OrderedJson::array()},
            {"specified_procs", OrderedJson::array()},
            {"EnablePlugin", false},
            {"ExternalService", ""}};
  f.mavro = {{"Endpoint", simBaseUrl}, {"Groups", OrderedJson::array()}};
  f.assistant = {
      {"Enable", true}, {"Endpoint", simBaseUrl}, {"EnablePlugin", false}, {"ExternalService", ""}};
  f.logsConfig = logsConfigXml();
  return f;
}

// The level goes into both level and flush_level. For "kymo" the file name becomes logs/kymo.log,
// which tests read back relative to the home.
std::string logsConfigXml(std::string_view level) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<logs>\n";
  for (const char* name : {"common", "kymo", "mavro", "assistant"}) {
    xml += "  <" + std::string(name) + "><![CDATA[<logger filename=\"logs/" + name +
           ".log\" level=\"" + std::string(level) + "\" flush_level=\"" + std::string(level) +
           "\"/>]]></" + name + ">\n";
  }
  return xml + "</logs>\n";
}

// An empty variable counts as unset and gives the binary fixed at build time. A relative path is
// resolved against the test's own working directory.
fs::path agentUnderTest() {
  const char* path = std::getenv("AGENT_UNDER_TEST");
  if (!path || !*path) return AGENT_BINARY;
  return fs::absolute(path);
}

bool windowsAgentUnderTest() {
  return agentUnderTest().extension() == ".exe";
}

// For a Windows agent, /tmp/a/../b becomes Z:\tmp\b, as Wine maps drive Z: to the Unix root by
// default. The choice follows the agent under test, not the binary a particular AgentHome was
// given.
std::string agentPath(const fs::path& p) {
  std::string text = fs::absolute(p).lexically_normal().string();
  if (!windowsAgentUnderTest()) return text;
  for (char& c : text)
    if (c == '/') c = '\\';
  return "Z:" + text;
}

// An agent under test that is itself an .exe wins over AGENT_WINDOWS_BINARY; with neither, the
// empty result lets callers skip.
std::optional<fs::path> windowsAgentBinary() {
  if (windowsAgentUnderTest()) return agentUnderTest();
  const char* path = std::getenv("AGENT_WINDOWS_BINARY");
  if (!path || !*path) return std::nullopt;
  return fs::absolute(path);
}

namespace {

fs::path makeRoot() {
  std::string pattern = (fs::temp_directory_path() / "agent-home-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards pattern holds the name of the directory it
  // created.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + pattern);
  return pattern;
}

}  // namespace

// Shares the other's home but has its own root, so working directory and captured output stay
// apart. The shared home lies under the root of the AgentHome that created it, which removes it on
// destruction; that one has to outlive this one.
AgentHome::AgentHome(const AgentHome& other, SameHome)
    : root_(makeRoot()), home_(other.home_), work_(root_ / "work"), windows_(other.windows_) {
  fs::create_directories(work_);
}

AgentHome::AgentHome(AgentFiles files, fs::path binary) : windows_(binary.extension() == ".exe") {
  root_ = makeRoot();
  home_ = root_ / "home";
  work_ = root_ / "work";
  fs::create_directories(home_);
  fs::create_directories(work_);
  fs::copy_file(binary, executable(), fs::copy_options::overwrite_existing);
  fs::permissions(executable(), fs::perms::owner_all, fs::perm_options::add);

  auto write = [&](const char* name, const OrderedJson& doc) {
    // A null document leaves its file out altogether, which is how a test starts an agent without
    // it.
    if (!doc.is_null()) writeFile(name, agent::utils::json::dump(doc));
  };
  write("conf.json", files.conf);
  write("conf_kymo.json", files.kymo);
  write("conf_mavro.json", files.mavro);
  write("conf_assistant.json", files.assistant);
  if (!files.logsConfig.empty()) writeFile("logs_config.xml", files.logsConfig);
}

AgentHome::~AgentHome() {
  // The negative id addresses the process group, whose id equals pid_ because start() spawns the
  // child as group leader. The kill has to precede the join: the waiter sits in waitpid until the
  // child ends.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // the whole group: tasks the agent started go too
  if (waiter_.joinable()) waiter_.join();
  {
    std::lock_guard lock(mutex_);
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  if (keep_)
    std::fprintf(stderr, "agent home kept at %s\n", root_.c_str());
  else
    fs::remove_all(root_, ec);
}

void AgentHome::writeFile(const std::string& name, std::string_view content) const {
  std::ofstream out(home_ / name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + (home_ / name).string());
}

// A missing file reads as an empty string, so tests can poll a log that the agent has not created
// yet.
std::string AgentHome::readFile(const fs::path& relativeToHome) const {
  std::ifstream in(home_ / relativeToHome, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path AgentHome::outputFile(Stream s) const {
  return root_ / (s == Stream::Stdout ? "stdout.txt" : "stderr.txt");
}

// True means only that the process was spawned; readiness is for waitForOutput() to tell. Entries
// in env replace inherited variables of the same name.
bool AgentHome::start(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  if (pid_ > 0) {
    {
      std::lock_guard lock(mutex_);
      if (!exit_) {
        std::fprintf(stderr, "AgentHome::start: already started\n");
        return false;
      }
      stopReading_ = true;  // a leftover grandchild may hold the old pipes
    }
    // The previous run has ended: forget it and start afresh in the same home.
    reader_.join();
    // Both joins run with mutex_ released, since each thread needs it to finish.
    waiter_.join();
    std::lock_guard lock(mutex_);
    // Cleared before anything below can fail: otherwise the destructor would signal an id that may
    // have been reused, and another start() would join threads already joined.
    pid_ = -1;
    exit_.reset();
    out_.clear();
    err_.clear();
    outClosed_ = errClosed_ = stopReading_ = false;
  }
  // An agent whose conf.json leaves the metadata service at its default (or anywhere off this
  // machine) would try to reach it: never from a test.
  if (std::filesystem::exists(home_ / "conf.json")) {
    auto conf = agent::utils::parseGeneralConfig(readFile("conf.json"));
    // A conf.json that does not parse is let through, so tests can start an agent on an invalid
    // one.
    if (conf && !isLoopbackUrl(conf->MetadataEndpoint)) {
      std::fprintf(stderr, "AgentHome::start: refused, MetadataEndpoint %s is not on loopback\n",
                   conf->MetadataEndpoint.c_str());
      return false;
    }
  }
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other children. The agent still gets its output
  // streams, because the copies dup2 makes lose the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) envText.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // envp and argv point into the strings of envText and argText, so those vectors must be complete
  // before the pointers are taken and must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = executable().string();
  std::vector<std::string> argText{exe};
  // Under Wine the loader becomes the program: start({"-v"}) runs wine64 with the agent's path and
  // then -v.
  if (windows_) {
    exe = WINE;
    argText.insert(argText.begin(), exe);
  }
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, work_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the destructor can end everything it started; and the signal set-up
  // of a freshly started program, whatever this test process ignores or blocks (httplib ignores
  // SIGPIPE, for one).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The attributes set above take effect only through these flags.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    std::fprintf(stderr, "AgentHome::start: posix_spawn %s: %s\n", exe.c_str(), std::strerror(rc));
    return false;
  }
  // Set before the waiter starts, because reap() reads pid_ without the lock.
  pid_ = pid;
  // The reader takes over both read ends and closes them. This process has already closed its
  // write ends; while it held them, end of file would never arrive.
  reader_ = std::thread([this, o = out[0], e = err[0]] { readOutput(o, e); });
  waiter_ = std::thread([this] { reap(); });
  return true;
}

// One thread serves both pipes, so a full stderr cannot block the agent while stdout is being
// read, or the reverse.
void AgentHome::readOutput(int outFd, int errFd) {
  std::ofstream outFile(outputFile(Stream::Stdout), std::ios::binary);
  std::ofstream errFile(outputFile(Stream::Stderr), std::ios::binary);
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    // The 100 ms limit lets the loop notice stopReading_ even when nothing is written.
    int ready = ::poll(fds, 2, 100);
    bool gotData = false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the closed stream drops out while the other is still
        // read.
        fds[i].fd = -1;
        (i == 0 ? outClosed_ : errClosed_) = true;
      } else {
        gotData = true;
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        auto& file = i == 0 ? outFile : errFile;
        file.write(buf, n);
        file.flush();
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // A requested stop waits for a round without data, so output already in the pipes is still
    // collected.
    bool bothClosed = fds[0].fd < 0 && fds[1].fd < 0;
    // A leftover grandchild may hold the pipes open; the destructor then stops reading.
    if (bothClosed || (stopReading_ && !gotData)) break;
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

// Holds mutex_ only after waitpid returns, so output can be published while the agent runs. If
// waitpid fails, a default ExitStatus is still stored, so waitExit() does not wait in vain.
void AgentHome::reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus e;
  if (r == pid_ && WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (r == pid_ && WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  std::lock_guard lock(mutex_);
  exit_ = e;
  changed_.notify_all();
}

// Searches everything captured since the start, so text printed earlier counts and a timeout of 0
// ms is a plain check. A closed stream ends the wait early, which is why the text is looked for
// once more afterwards.
bool AgentHome::waitForOutput(std::string_view text, std::chrono::milliseconds timeout, Stream s) {
  std::unique_lock lock(mutex_);
  const std::string& buf = s == Stream::Stdout ? out_ : err_;
  const bool& closed = s == Stream::Stdout ? outClosed_ : errClosed_;
  return changed_.wait_for(lock, timeout, [&] {
    return buf.find(text) != std::string::npos || closed;
  }) && buf.find(text) != std::string::npos;
}

std::string AgentHome::output(Stream s) const {
  std::lock_guard lock(mutex_);
  return s == Stream::Stdout ? out_ : err_;
}

// Empty when nothing was started or the time ran out. The status stays stored until the next
// start(), so repeated calls give the same answer.
std::optional<ExitStatus> AgentHome::waitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (pid_ <= 0) return std::nullopt;
  changed_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
  return exit_;
}

// On Windows pid_ is the Wine process, so the agent's own id comes from its lock file; a missing
// file or one holding "abc" gives -1.
int AgentHome::agentPid() const {
  if (!windows_) return pid_;
  std::istringstream in(readFile("kymoAgent.pid"));
  int pid = -1;
  return in >> pid ? pid : -1;
}

// Reaches only the spawned process, not its group as the destructor does.
bool AgentHome::signal(int sig) const {
  std::lock_guard lock(mutex_);
  // Once reaped the id may belong to someone else.
  if (pid_ <= 0 || exit_) return false;
  return ::kill(pid_, sig) == 0;
}

}  // namespace testsupport
