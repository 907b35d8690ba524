/*
 * Each parser walks its text through a string_view that the helpers shorten from the front:
 * nextLine cuts off a line, then takeToken and takeNumber consume its fields. The order of these
 * calls therefore decides which column is read, and a token taken without using its result is a
 * skipped column. A line is decoded fully before it is added to a list or a sum, so a bad one
 * leaves no half-filled entry. PidStat::comm and the result of cmdlineProgramName are views into
 * the caller's text and must not outlive it.
 */
#include "platform/linux/proc_parse.h"

#include <algorithm>
#include <charconv>

namespace agent::platform::procfs {
namespace {

constexpr std::uint64_t SECTOR_BYTES = 512;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

void skipBlanks(std::string_view& t) {
  std::size_t i = 0;
  while (i < t.size() && isBlank(t[i])) ++i;
  t.remove_prefix(i);
}

// The next line without its '\n'; `t` moves past it.
std::string_view nextLine(std::string_view& t) {
  std::size_t nl = t.find('\n');
  // Without a newline, nl is npos and substr returns the rest; the text is then emptied, which
  // ends the callers' loops.
  std::string_view line = t.substr(0, nl);
  t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
  return line;
}

// The next blank-separated token; `t` moves past it.
std::string_view takeToken(std::string_view& t) {
  skipBlanks(t);
  // An empty token means that the line has ended; callers use this to detect missing fields.
  std::size_t i = 0;
  while (i < t.size() && !isBlank(t[i]) && t[i] != '\n') ++i;
  std::string_view tok = t.substr(0, i);
  t.remove_prefix(i);
  return tok;
}

std::optional<std::uint64_t> toNumber(std::string_view tok) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The whole token has to be digits: "12x" is refused, and so are "-1", an empty token and a
  // value beyond 64 bits.
  if (ec != std::errc() || p != tok.data() + tok.size()) return std::nullopt;
  return v;
}

std::optional<int> toInt(std::string_view tok) {
  int v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || p != tok.data() + tok.size()) return std::nullopt;
  return v;
}

bool startsWithWord(std::string_view line, std::string_view word) {
  // The blank after the word is required, so "cpu" matches the aggregate line but not "cpu0".
  return line.size() > word.size() && line.starts_with(word) && isBlank(line[word.size()]);
}

// Mount tables write blanks, tabs, newlines and backslashes in a path as "\ooo".
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        // Three octal digits carry 3 bits each: "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a
        // space. A backslash without three octal digits after it is copied as it stands.
        out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
                                        (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::uint64_t> takeNumber(std::string_view& text) {
  skipBlanks(text);
  std::uint64_t v = 0;
  // Unlike toNumber, this stops at the first character that is not a digit and leaves it in the
  // text: "12kB" gives 12 and leaves "kB". On failure only the leading blanks have been consumed.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(p - text.data()));
  return v;
}

}  // namespace

std::optional<CpuTimes> parseCpuTimes(std::string_view stat, double ticksPerSecond) {
  if (ticksPerSecond <= 0) return std::nullopt;
  while (!stat.empty()) {
    std::string_view line = nextLine(stat);
    if (!startsWithWord(line, "cpu")) continue;
    line.remove_prefix(3);
    double v[10] = {};
    int n = 0;
    for (; n < 10; ++n) {
      // Ticks become seconds: at 100 ticks per second, "cpu 200 0 100 700" gives 2, 0, 1 and 7.
      // The array starts at zero, so columns the line lacks stay 0.
      auto x = takeNumber(line);
      if (!x) break;
      v[n] = static_cast<double>(*x) / ticksPerSecond;
    }
    if (n < 4) return std::nullopt;
    return CpuTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseBootTime(std::string_view stat) {
  while (!stat.empty()) {
    std::string_view line = nextLine(stat);
    if (!startsWithWord(line, "btime")) continue;
    line.remove_prefix(5);
    auto v = takeNumber(line);
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  return std::nullopt;
}

std::optional<VirtualMemory> parseMemInfo(std::string_view meminfo) {
  // Optionals keep a missing line apart from a reported value of 0, which decides below whether
  // the estimate is needed.
  std::optional<std::uint64_t> total, available, memFree, buffers, cached;
  while (!meminfo.empty()) {
    std::string_view line = nextLine(meminfo);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = key == "MemTotal"       ? &total
                                         : key == "MemAvailable" ? &available
                                         : key == "MemFree"      ? &memFree
                                         : key == "Buffers"      ? &buffers
                                         : key == "Cached"       ? &cached
                                                                 : nullptr;
    if (!slot) continue;
    std::string_view rest = line.substr(colon + 1);
    auto v = takeNumber(rest);
    // A known key with an unreadable value is treated as if its line were missing.
    if (!v) continue;
    std::string_view unit = takeToken(rest);
    *slot = unit == "kB" ? *v * 1024 : *v;
  }
  if (!total || *total == 0) return std::nullopt;
  std::uint64_t avail = 0;
  if (available) {
    avail = *available;
  } else if (memFree) {
    avail = *memFree + buffers.value_or(0) + cached.value_or(0);
  } else {
    return std::nullopt;
  }
  // The cap keeps the unsigned subtraction below from wrapping, and so keeps usedPercent between 0
  // and 100. With 8000 kB in total and 2000 kB available it is 75.
  avail = std::min(avail, *total);
  VirtualMemory m;
  m.total = *total;
  m.available = avail;
  m.usedPercent = static_cast<double>(*total - avail) / static_cast<double>(*total) * 100.0;
  return m;
}

std::vector<std::string> parseBlockFsTypes(std::string_view filesystems) {
  std::vector<std::string> out;
  while (!filesystems.empty()) {
    std::string_view line = nextLine(filesystems);
    std::string_view first = takeToken(line);
    // A line such as "nodev sysfs" starts with the marker, while the line for ext4 starts with a
    // blank, which takeToken skips, so its first token is the type itself.
    if (first.empty() || first == "nodev") continue;
    out.emplace_back(first);
  }
  return out;
}

std::vector<MountedDevice> parsePartitions(std::string_view mountinfo,
                                           const std::vector<std::string>& blockFsTypes) {
  std::vector<MountedDevice> out;
  while (!mountinfo.empty()) {
    std::string_view line = nextLine(mountinfo);
    // id parent major:minor root mount-point options [optional fields...] - type source ...
    takeToken(line);
    takeToken(line);
    std::string_view devId = takeToken(line);
    std::string_view root = takeToken(line);
    std::string_view mountPoint = takeToken(line);
    takeToken(line);
    std::string_view tok;
    // The number of optional fields varies from line to line, so the type and source can only be
    // found by looking for the "-" that ends them.
    do {
      tok = takeToken(line);
    } while (!tok.empty() && tok != "-");
    if (tok != "-") continue;
    std::string_view fsType = takeToken(line);
    std::string_view source = takeToken(line);
    std::size_t colon = devId.find(':');
    if (colon == std::string_view::npos || mountPoint.empty() || source.empty()) continue;
    auto major = toNumber(devId.substr(0, colon));
    auto minor = toNumber(devId.substr(colon + 1));
    if (!major || !minor) continue;

    // A pseudo file system has no device behind it; its "source" is a free word like "proc".
    if (source.front() != '/') continue;
    // Rejects mounts whose source looks like a path although their type needs no block device.
    if (std::find(blockFsTypes.begin(), blockFsTypes.end(), fsType) == blockFsTypes.end()) {
      continue;
    }

    MountedDevice d;
    d.major = static_cast<unsigned>(*major);
    d.minor = static_cast<unsigned>(*minor);
    d.source = unescapeOctal(source);
    d.mountPoint = unescapeOctal(mountPoint);
    d.fsType = std::string(fsType);
    d.wholeFs = root == "/";

    auto same = std::find_if(out.begin(), out.end(), [&](const MountedDevice& o) {
      // The source is compared as well as the device number, because btrfs subvolumes of one
      // device can show different numbers.
      return (o.major == d.major && o.minor == d.minor) || o.source == d.source;
    });
    if (same == out.end()) {
      // If /dev/sda1 shows up first as a bind at /etc/hosts and later with root "/" at /data, its
      // entry keeps its place but becomes /data. Further mounts of the whole file system then
      // change nothing.
      out.push_back(std::move(d));
    } else if (!same->wholeFs && d.wholeFs) {
      // A bind of a subdirectory came first (containers do this); the real mount names it.
      same->mountPoint = std::move(d.mountPoint);
      same->wholeFs = true;
    }
  }
  return out;
}

void parseDiskStats(std::string_view diskstats, std::vector<DiskIoCounters>& out) {
  out.clear();
  while (!diskstats.empty()) {
    std::string_view line = nextLine(diskstats);
    // major minor name reads merged sectors ms writes merged sectors ms ...
    if (!takeNumber(line) || !takeNumber(line)) continue;
    std::string_view name = takeToken(line);
    if (name.empty()) continue;
    // Seven numbers reach as far as sectors written: reads are at index 0, sectors read at 2,
    // writes at 4 and sectors written at 6. 8 sectors read become 4096 bytes.
    std::uint64_t f[7];
    bool ok = true;
    for (auto& x : f) {
      auto v = takeNumber(line);
      if (!v) {
        ok = false;
        break;
      }
      x = *v;
    }
    if (!ok) continue;
    DiskIoCounters& c = out.emplace_back();
    c.name.assign(name);
    c.reads = f[0];
    c.readBytes = f[2] * SECTOR_BYTES;
    c.writes = f[4];
    c.writeBytes = f[6] * SECTOR_BYTES;
  }
}

std::optional<NetCounters> parseNetDev(std::string_view netdev) {
  NetCounters sum;
  bool any = false;
  while (!netdev.empty()) {
    std::string_view line = nextLine(netdev);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    line.remove_prefix(colon + 1);
    // Eight receive columns come first, so the transmit columns start at index 8; the four after
    // that are not needed.
    std::uint64_t f[12];
    bool ok = true;
    for (auto& x : f) {
      auto v = takeNumber(line);
      if (!v) {
        ok = false;
        break;
      }
      x = *v;
    }
    if (!ok) continue;
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
    sum.bytesRecv += f[0];
    sum.packetsRecv += f[1];
    sum.errIn += f[2];
    sum.dropIn += f[3];
    sum.bytesSent += f[8];
    sum.packetsSent += f[9];
    sum.errOut += f[10];
    sum.dropOut += f[11];
    // Tells interfaces that have carried no traffic, a valid sum of 0, from a text without a
    // usable line.
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

std::optional<double> parseUptime(std::string_view uptime) {
  std::string_view tok = takeToken(uptime);
  double v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The token must be a number from end to end: "350.47 1200.10" gives 350.47, and the second
  // number is never looked at.
  if (ec != std::errc() || p != tok.data() + tok.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<PidStat> parsePidStat(std::string_view stat) {
  PidStat s;
  auto pid = toInt(takeToken(stat));
  if (!pid || *pid <= 0) return std::nullopt;
  s.pid = *pid;
  std::size_t open = stat.find('(');
  // Searching from the back handles names that contain parentheses: in "42 (a) b) S 1" the name is
  // "a) b" and the state is S.
  std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  s.comm = stat.substr(open + 1, close - open - 1);
  stat.remove_prefix(close + 1);
  // Fields are numbered from 1 (pid); the state is field 3.
  std::string_view state = takeToken(stat);
  if (state.size() != 1) return std::nullopt;
  s.state = state[0];
  // Fields are consumed one by one to keep the count right. Those not stored only have to be
  // present, and reading stops at 24 because nothing later is used.
  for (int field = 4; field <= 24; ++field) {
    std::string_view tok = takeToken(stat);
    if (tok.empty()) return std::nullopt;
    switch (field) {
      case 4: {
        auto v = toInt(tok);
        if (!v) return std::nullopt;
        s.ppid = *v;
        break;
      }
      case 14:
      case 15:
      case 22:
      case 24: {
        auto v = toNumber(tok);
        if (!v) return std::nullopt;
        (field == 14   ? s.utimeTicks
         : field == 15 ? s.stimeTicks
         : field == 22 ? s.startTicks
                       : s.rssPages) = *v;
        break;
      }
      default:
        break;
    }
  }
  return s;
}

std::optional<PidStatus> parsePidStatus(std::string_view status) {
  PidStatus s;
  // Name and Tgid are the two lines that must be present. Other missing lines leave their
  // defaults, such as 0 for VmRSS, which kernel threads do not have.
  bool haveName = false, haveTgid = false;
  while (!status.empty()) {
    std::string_view line = nextLine(status);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    if (key == "Name") {
      // The kernel writes a newline in a name as "\n" and a backslash as "\\".
      skipBlanks(rest);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // A backslash before any other character, or at the end, is kept as it is.
        if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == 'n' || rest[i + 1] == '\\')) {
          s.name.push_back(rest[i + 1] == 'n' ? '\n' : '\\');
          ++i;
        } else {
          s.name.push_back(rest[i]);
        }
      }
      haveName = true;
    } else if (key == "State") {
      std::string_view letter = takeToken(rest);
      if (!letter.empty()) s.state = letter.front();
    } else if (key == "Tgid" || key == "PPid") {
      auto v = toInt(takeToken(rest));
      // An unreadable id rejects the whole text, since a default of 0 would pass for a real value.
      if (!v) return std::nullopt;
      (key == "Tgid" ? s.tgid : s.ppid) = *v;
      haveTgid = haveTgid || key == "Tgid";
    } else if (key == "VmRSS") {
      auto v = takeNumber(rest);
      if (!v) return std::nullopt;
      s.vmRssBytes = takeToken(rest) == "kB" ? *v * 1024 : *v;
    }
  }
  if (!haveName || !haveTgid) return std::nullopt;
  return s;
}

std::string parseCmdline(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out(raw);
  // The arguments "ls" and "-l" become "ls -l". A space inside an argument can no longer be told
  // from a separator.
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

std::string_view cmdlineProgramName(std::string_view raw) {
  // Without a NUL, find returns npos and the whole text is taken as argv[0]. "/usr/bin/python3"
  // gives "python3", and a name without a slash is returned whole.
  std::string_view argv0 = raw.substr(0, raw.find('\0'));
  std::size_t slash = argv0.rfind('/');
  return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace agent::platform::procfs
