#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/child_wait.h"

extern char** environ;

namespace agent::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd (kernels before 5.3, or a sandbox that refuses it) nothing wakes poll() when a
// silent child ends, so the wait falls back to looking this often.
constexpr int EXIT_CHECK_MS = 50;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Past its cap a stream is read one chunk per this interval: a child writing without pause (a
// task running `yes`) is held back by its full pipe instead of keeping a thread of the agent
// busy, and one that only writes a lot still gets through (about 6 MiB a second).
constexpr auto PACE = std::chrono::milliseconds(10);

std::string errorText(int err) {
  return std::generic_category().message(err);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An agent started with a closed standard stream hands out 0, 1 or 2 for a new pipe; the child's
// dup2 onto 1 and 2 would then overwrite one pipe end with the other.
bool keepAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected("cannot create a pipe: " + errorText(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  // Only our end is non-blocking: the child writes as it would to any pipe.
  if (!keepAboveStdio(p.read) || !keepAboveStdio(p.write) ||
      ::fcntl(p.read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected("cannot set up a pipe: " + errorText(errno));
  }
  return p;
}

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::expected<std::vector<std::string>, std::string> buildEnvironment(
    const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) {
      return std::unexpected("environment entry is not NAME=value: " + e);
    }
  }
  auto overridden = [&](std::string_view name, std::size_t from) {
    return std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(from), extra.end(),
                       [&](const std::string& e) { return envName(e) == name; });
  };
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    if (!overridden(envName(*p), 0)) env.emplace_back(*p);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (!overridden(envName(extra[i]), i + 1)) env.push_back(extra[i]);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn reports a failed chdir and a failed exec with the same kind of errno, so the
// directory is looked at afterwards to say which of the two it was.
std::string startError(const ChildOptions& options, int err) {
  if (!options.workingDirectory.empty()) {
    struct stat st {};
    if (::stat(options.workingDirectory.c_str(), &st) != 0) {
      return "working directory " + options.workingDirectory + ": " + errorText(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      return "working directory " + options.workingDirectory + ": " + errorText(ENOTDIR);
    }
  }
  return "cannot run " + options.argv.front() + ": " + errorText(err);
}

struct Capture {
  Fd fd;
  std::string text;
  std::size_t cap = 0;
  Clock::time_point nextRead{};  // past the cap: not read again before this

  // One read; past the cap the bytes are dropped. The descriptor is closed at end of stream.
  // Returns the number of bytes read (0 when nothing was there or the stream ended).
  std::size_t readOnce(std::size_t most = READ_CHUNK) {
    char buf[READ_CHUNK];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, std::min(most, sizeof buf));
      if (n > 0) {
        auto got = static_cast<std::size_t>(n);
        if (text.size() < cap) text.append(buf, std::min(got, cap - text.size()));
        if (text.size() >= cap) nextRead = Clock::now() + PACE;
        return got;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return 0;
      fd.reset();
      return 0;
    }
  }

  // Takes what is in the pipe now, and no more: a background process that kept the pipe open
  // could otherwise keep this reading for ever.
  void drainBuffered() {
    int pending = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FIONREAD, &pending) != 0) return;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0 && fd.valid()) {
      std::size_t got = readOnce(left);
      if (got == 0) break;
      left -= std::min(got, left);
    }
  }
};

struct Ending {
  int exitCode = -1;
  bool bySignal = false;
};

class LinuxChild final : public Child {
 public:
  LinuxChild(int pid, Fd pidfd, Fd out, Fd err, std::size_t outCap, std::size_t errCap)
      : pid_(pid), pidfd_(std::move(pidfd)) {
    out_.fd = std::move(out);
    out_.cap = outCap;
    err_.fd = std::move(err);
    err_.cap = errCap;
  }

  ~LinuxChild() override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // A child still running goes with its group. One that ended by itself is only reaped: what it
    // deliberately left running in the background is not ours to end.
    if (!peek()) ::killpg(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  int pid() const override { return pid_; }

  std::optional<ChildResult> wait(std::optional<std::chrono::milliseconds> limit) override {
    if (result_) return result_;
    WaitPasses passes(limit, Clock::now());
    for (;;) {
      if (auto e = reapIfEnded()) {
        finish(*e);
        return result_;
      }
      if (passes.over()) return std::nullopt;
      const auto now = Clock::now();
      int timeout = passes.nextPassMs(now);
      if (!pidfd_.valid() && (timeout < 0 || timeout > EXIT_CHECK_MS)) timeout = EXIT_CHECK_MS;

      pollfd fds[3];
      nfds_t n = 0;
      Capture* owners[3] = {};
      for (Capture* c : {&out_, &err_}) {
        if (!c->fd.valid()) continue;
        if (c->nextRead > now) {
          // Held back: wake when it may be read again.
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(c->nextRead - now).count();
          if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
          continue;
        }
        owners[n] = c;
        fds[n++] = {c->fd.get(), POLLIN, 0};
      }
      // A pidfd turns readable when the process ends, without reaping it.
      if (pidfd_.valid()) fds[n++] = {pidfd_.get(), POLLIN, 0};
      if (::poll(fds, n, timeout) < 0) {
        // Not an interruption: a descriptor went bad under us; keep the wait paced all the same.
        if (errno != EINTR)
          ::poll(nullptr, 0, std::min(timeout < 0 ? EXIT_CHECK_MS : timeout, EXIT_CHECK_MS));
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (owners[i] && fds[i].revents != 0) owners[i]->readOnce();
      }
    }
  }

  std::expected<void, std::string> kill() override {
    std::lock_guard lock(mu_);
    // Reaping happens only under this lock, so an id signalled here is still the child's (a
    // zombie at worst) and can never have been handed to another process.
    if (ended_ || peek()) return std::unexpected(std::string("the process has already ended"));
    if (::killpg(pid_, SIGKILL) != 0) {
      return std::unexpected("cannot kill process group " + std::to_string(pid_) + ": " +
                             errorText(errno));
    }
    return {};
  }

 private:
  // How the child ended, without reaping it; also true when it is gone already. Under mu_.
  bool peek() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid != 0;
      }
      if (errno != EINTR) return true;
    }
  }

  // Reaps the child as soon as it has ended, so no zombie (and no id) is held while the object
  // waits to be destroyed.
  std::optional<Ending> reapIfEnded() {
    std::lock_guard lock(mu_);
    if (ended_) return ended_;
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) break;
      if (errno == EINTR) continue;
      // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray waitpid(-1)). It is gone,
      // and its id may be reused, so it must never be signalled again.
      ended_ = Ending{};
      return ended_;
    }
    if (info.si_pid == 0) return std::nullopt;
    ended_ = info.si_code == CLD_EXITED ? Ending{info.si_status, false} : Ending{-1, true};
    return ended_;
  }

  void finish(Ending e) {
    for (Capture* c : {&out_, &err_}) {
      c->drainBuffered();
      c->fd.reset();
    }
    // Only the waiting thread polls the pidfd, so only it closes it.
    pidfd_.reset();
    result_ = ChildResult{e.exitCode, e.bySignal, std::move(out_.text), std::move(err_.text)};
  }

  const int pid_;
  Fd pidfd_;
  Capture out_;
  Capture err_;
  std::mutex mu_;                // reaping and signalling, never at the same time
  std::optional<Ending> ended_;  // set once reaped (by us or, seen as ECHILD, by another)
  std::optional<ChildResult> result_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the first step that failed. A stream without a pipe (-1) goes to
  // the null device.
  int prepare(const ChildOptions& options, int outFd, int errFd) {
    int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    for (auto [fd, target] : {std::pair{outFd, STDOUT_FILENO}, std::pair{errFd, STDERR_FILENO}}) {
      if (rc != 0) break;
      rc = fd >= 0
               ? ::posix_spawn_file_actions_adddup2(&actions_, fd, target)
               : ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors opened without close-on-exec (by a library, or by another thread in the window
    // before it could set the flag) must not reach the child either.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (rc == 0 && !options.workingDirectory.empty()) {
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.workingDirectory.c_str());
    }
    // The agent blocks its signals in every thread and a mask survives exec: without these the
    // child could not be stopped by SIGTERM, and SIGPIPE would never end a writer to a closed pipe.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::expected<std::unique_ptr<Child>, std::string> Child::start(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return std::unexpected(std::string("no program given"));
  }
  auto env = buildEnvironment(options.extraEnv);
  if (!env) return std::unexpected(env.error());
  // A stream nobody keeps gets no pipe: nothing to read, nothing to wait for.
  Pipe out;
  Pipe err;
  for (auto [pipe, cap] :
       {std::pair{&out, options.maxStdoutBytes}, std::pair{&err, options.maxStderrBytes}}) {
    if (cap == 0) continue;
    auto made = makePipe();
    if (!made) return std::unexpected(made.error());
    *pipe = std::move(*made);
  }

  SpawnSetup setup;
  if (int rc = setup.prepare(options, out.write.get(), err.write.get()); rc != 0) {
    return std::unexpected("cannot prepare the child process: " + errorText(rc));
  }
  std::vector<std::string> args = options.argv;
  auto argvp = pointers(args);
  auto envp = pointers(*env);
  pid_t pid = -1;
  // glibc reports a failed chdir or exec in the child through the return value (and reaps it).
  int rc = ::posix_spawn(&pid, args.front().c_str(), setup.actions(), setup.attr(), argvp.data(),
                         envp.data());
  if (rc != 0) return std::unexpected(startError(options, rc));
  // Our copies of the write ends must go, or the reads would never see the end of the streams.
  out.write.reset();
  err.write.reset();
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks the C linkage a C++ caller needs. A kernel
  // without pidfds leaves this at -1 and the wait looks at the child at intervals instead.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return std::make_unique<LinuxChild>(pid, std::move(pidfd), std::move(out.read),
                                      std::move(err.read), options.maxStdoutBytes,
                                      options.maxStderrBytes);
}

}  // namespace agent::platform
