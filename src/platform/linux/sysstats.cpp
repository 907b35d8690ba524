/*
 * Answers each system query afresh from /proc, /sys or statvfs(), keeping no figures between
 * calls. A /proc query reads the file into the calling thread's buffer, hands the text to a parser
 * in procfs and returns the parsed values. Failed system calls become error strings with the errno
 * text, while content that a parser rejects is reported as unexpected. The text is only a view of
 * the shared buffer, so it has to be parsed before the same thread reads another file.
 */
#include "platform/linux/sysstats.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/proc_parse.h"

namespace agent::platform {
namespace procfs {

SysResult<std::string_view> ReadBuffer::read(const char* path, std::size_t limit) {
  return readFile(path, limit, false);
}

SysResult<std::string_view> ReadBuffer::readOnePiece(const char* path, std::size_t limit) {
  return readFile(path, limit, true);
}

// Fills buf_ from its start and returns a view of the first n bytes, so views from earlier reads
// no longer hold their text. Content beyond `limit` is cut off without an error.
SysResult<std::string_view> ReadBuffer::readFile(const char* path, std::size_t limit,
                                                 bool onePiece) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno_ = errno;
    return std::unexpected(osError(std::string("open ") + path, errno_));
  }
  if (buf_.size() < 4096) buf_.resize(4096);
  std::size_t n = 0;
  for (;;) {
    if (n == buf_.size()) {
      if (n >= limit) break;
      // Doubles up to the limit: with a limit of 10000 the sizes are 4096, 8192 and 10000.
      // resize() keeps the bytes read so far.
      buf_.resize(std::min(limit, buf_.size() * 2));
    }
    // An earlier file may have left the buffer larger than this limit, so the limit has to cap the
    // request too.
    std::size_t want = std::min(buf_.size(), limit) - n;
    ssize_t got = ::read(fd, buf_.data() + n, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Taken before close(), which may overwrite errno.
      errno_ = errno;
      ::close(fd);
      return std::unexpected(osError(std::string("read ") + path, errno_));
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
    if (n >= limit) break;
    // Here a short read counts as the end of the file, which saves the further read() that would
    // return 0.
    if (onePiece && static_cast<std::size_t>(got) < want) break;
  }
  ::close(fd);
  return std::string_view(buf_.data(), n);
}

ReadBuffer& threadReadBuffer() {
  // One buffer per thread needs no lock.
  thread_local ReadBuffer buffer;
  return buffer;
}

std::string osError(std::string_view what, int err) {
  char text[128];
  // GNU strerror_r: returns the message, in `text` or in static storage.
  const char* msg = ::strerror_r(err, text, sizeof text);
  std::string out(what);
  out += ": ";
  out += msg;
  return out;
}

double ticksPerSecond() {
  static const double ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    // 100 is used when sysconf() gives no positive value.
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

}  // namespace procfs

namespace {

using procfs::threadReadBuffer;

// For a file that was read but did not parse, so there is no errno to report.
std::unexpected<std::string> unreadable(const char* path) {
  return std::unexpected(std::string("unexpected content in ") + path);
}

// The kernel's name for a mounted device, as /proc/diskstats lists it.
std::string ioNameOf(const procfs::MountedDevice& d) {
  char link[PATH_MAX];
  char sysPath[64];
  std::snprintf(sysPath, sizeof sysPath, "/sys/dev/block/%u:%u", d.major, d.minor);
  // readlink() writes no terminating null, so the length is carried in the view. A link ending in
  // block/sda/sda1 gives "sda1" below.
  ssize_t n = ::readlink(sysPath, link, sizeof link - 1);
  std::string_view path;
  char real[PATH_MAX];
  if (n > 0) {
    path = std::string_view(link, static_cast<std::size_t>(n));
  } else if (::realpath(d.source.c_str(), real) != nullptr) {
    // No block device behind the number (btrfs, for one): follow the source's links instead,
    // e.g. /dev/mapper/vg-root -> /dev/dm-0.
    path = real;
  } else {
    path = d.source;
  }
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

SysResult<CpuTimes> cpuTimes() {
  auto text = threadReadBuffer().read("/proc/stat");
  if (!text) return std::unexpected(text.error());
  auto t = procfs::parseCpuTimes(*text, procfs::ticksPerSecond());
  if (!t) return unreadable("/proc/stat");
  return *t;
}

SysResult<VirtualMemory> virtualMemory() {
  auto text = threadReadBuffer().read("/proc/meminfo");
  if (!text) return std::unexpected(text.error());
  auto m = procfs::parseMemInfo(*text);
  if (!m) return unreadable("/proc/meminfo");
  return *m;
}

SysResult<std::vector<Partition>> partitions() {
  auto fsText = threadReadBuffer().read("/proc/filesystems");
  if (!fsText) return std::unexpected(fsText.error());
  // blockTypes owns its strings, so it survives the next read, which overwrites the text behind
  // fsText.
  std::vector<std::string> blockTypes = procfs::parseBlockFsTypes(*fsText);
  auto mountText = threadReadBuffer().read("/proc/self/mountinfo", 16 << 20);
  if (!mountText) return std::unexpected(mountText.error());
  std::vector<Partition> out;
  for (auto& d : procfs::parsePartitions(*mountText, blockTypes)) {
    Partition p;
    // Has to run before d.source is moved from, since ioNameOf() may fall back to it.
    p.ioName = ioNameOf(d);
    p.device = std::move(d.source);
    p.mountPoint = std::move(d.mountPoint);
    p.fsType = std::move(d.fsType);
    out.push_back(std::move(p));
  }
  return out;
}

SysResult<DiskUsage> diskUsage(const std::string& mountPoint) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) {
    return std::unexpected(procfs::osError("statvfs " + mountPoint, errno));
  }
  DiskUsage u;
  u.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bfree includes blocks reserved for root, so an ordinary user may be able to write less than
  // this.
  u.free = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  u.used = u.total >= u.free ? u.total - u.free : 0;
  // With 1000 blocks of 4096 bytes and 250 free, used is 3,072,000 of 4,096,000 bytes, or 75
  // percent. A file system reporting no blocks gives 0 instead of a division by zero.
  u.usedPercent =
      u.total == 0 ? 0.0 : static_cast<double>(u.used) / static_cast<double>(u.total) * 100.0;
  return u;
}

SysResult<std::vector<DiskIoCounters>> diskIoCounters() {
  auto text = threadReadBuffer().read("/proc/diskstats");
  if (!text) return std::unexpected(text.error());
  std::vector<DiskIoCounters> out;
  procfs::parseDiskStats(*text, out);
  return out;
}

SysResult<std::optional<std::vector<DiskIoRates>>> diskIoRates() {
  return std::nullopt;  // the kernel keeps counters only
}

SysResult<NetCounters> netCounters() {
  auto text = threadReadBuffer().read("/proc/net/dev");
  if (!text) return std::unexpected(text.error());
  auto n = procfs::parseNetDev(*text);
  if (!n) return unreadable("/proc/net/dev");
  n->counterBits = 64;  // a 64-bit kernel counts in 64-bit unsigned long
  return *n;
}

SysResult<double> uptimeSeconds() {
  auto text = threadReadBuffer().readOnePiece("/proc/uptime");
  if (!text) return std::unexpected(text.error());
  auto u = procfs::parseUptime(*text);
  if (!u) return unreadable("/proc/uptime");
  return *u;
}

}  // namespace agent::platform
