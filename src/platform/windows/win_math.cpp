/*
 * Turns raw Windows readings into the agent's own records, and argument and environment lists into
 * the text CreateProcessW takes. Each function works on its arguments alone and shares no state.
 * The readings half clamps differences at zero so that unsigned subtraction cannot wrap. The text
 * half joins arguments under the quoting rules programs use to split them again, and merges
 * environment entries by folded name into one sorted block. Input that cannot be expressed comes
 * back from commandLine() and checkEnvironmentEntries() as an error string.
 */
#include "platform/windows/win_math.h"

#include <windows.h>

#include <algorithm>

namespace agent::platform::windows {

// Kernel time contains the idle time, so system time is what remains after taking it out. With
// idle 30,000,000, kernel 50,000,000 and user 10,000,000 ticks the result is idle 3 s, system 2 s
// and user 1 s.
CpuTimes cpuTimesFromSystemTimes(std::uint64_t idleTicks, std::uint64_t kernelTicks,
                                 std::uint64_t userTicks) {
  CpuTimes t;
  t.user = ticksToSeconds(userTicks);
  t.idle = ticksToSeconds(idleTicks);
  // The two sums are taken one after the other, so idle may run a tick ahead of kernel.
  t.system = ticksToSeconds(kernelTicks > idleTicks ? kernelTicks - idleTicks : 0);
  return t;
}

DiskUsage diskUsageOf(std::uint64_t total, std::uint64_t free) {
  DiskUsage u;
  u.total = total;
  u.free = free;
  // Both values are unsigned: without the test, a free count above the total would wrap to a huge
  // used size.
  u.used = total >= free ? total - free : 0;
  // A volume of size 0 reports 0 percent instead of dividing by zero. Total 200 with 50 free gives
  // used 150 and 75.0 percent.
  u.usedPercent =
      total == 0 ? 0.0 : static_cast<double>(u.used) / static_cast<double>(total) * 100.0;
  return u;
}

DriveVerdict driveVerdict(unsigned driveType, bool volumeRead) {
  switch (driveType) {
    case DRIVE_FIXED:
    case DRIVE_REMOTE:
      return volumeRead ? DriveVerdict::Include : DriveVerdict::Fail;
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
      return volumeRead ? DriveVerdict::Include : DriveVerdict::Skip;
    // Other types, such as RAM disks and roots that do not exist, are left out whether or not
    // their volume could be read.
    default:
      return DriveVerdict::Skip;
  }
}

NetCounters sumInterfaces(const std::vector<InterfaceRow>& rows) {
  NetCounters n;
  for (const auto& r : rows) {
    if (r.filter) continue;
    n.bytesRecv += r.inOctets;
    n.bytesSent += r.outOctets;
    n.packetsRecv += r.inUcastPkts;
    n.packetsSent += r.outUcastPkts;
    n.errIn += r.inErrors;
    n.errOut += r.outErrors;
    n.dropIn += r.inDiscards;
    n.dropOut += r.outDiscards;
  }
  n.counterBits = 64;  // MIB_IF_ROW2 counts in ULONG64
  return n;
}

namespace {

// An empty argument needs quotes too: without them it would leave just a blank, and the program
// would see one argument fewer.
bool needsQuotes(std::wstring_view arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

// Backslashes are literal except in front of a quote, where each pair stands for one: so a run
// of them is doubled before a quote, and before the closing quote.
void appendQuoted(std::wstring& out, std::wstring_view arg) {
  if (!needsQuotes(arg)) {
    out += arg;
    return;
  }
  out += L'"';
  // Backslashes are counted rather than written, because how many to write depends on the
  // character that follows the run.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Twice the run plus one: the pairs give back the run, and the odd one escapes the quote.
      // One backslash before a quote comes out as three backslashes and the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

}  // namespace

std::expected<std::wstring, std::string> commandLine(const std::vector<std::wstring>& argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no program given"));
  // The command line is a NUL-terminated string, so a NUL inside an argument would cut off
  // everything after it.
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find(L'\0') != std::wstring::npos) {
      return std::unexpected("argument " + std::to_string(i) + " holds a NUL character");
    }
  }
  const std::wstring& program = argv.front();
  if (program.find(L'"') != std::wstring::npos) {
    return std::unexpected(std::string("the program name holds a quote"));
  }
  std::wstring out;
  // The program name ends at the first blank unless quoted, and a quote only toggles there.
  if (program.find_first_of(L" \t") != std::wstring::npos) {
    out += L'"';
    out += program;
    out += L'"';
  } else {
    out += program;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    out += L' ';
    appendQuoted(out, argv[i]);
  }
  return out;
}

std::vector<std::wstring> environmentEntries(const wchar_t* block) {
  std::vector<std::wstring> out;
  if (!block) return out;
  // Entries lie end to end, each closed by a NUL; the step of size + 1 passes that NUL, and an
  // empty entry marks the end of the block.
  for (const wchar_t* p = block; *p;) {
    std::wstring_view entry(p);
    out.emplace_back(entry);
    p += entry.size() + 1;
  }
  return out;
}

std::wstring_view environmentName(std::wstring_view entry) {
  // Without a further '=', find gives npos and substr returns the whole entry as the name.
  auto eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

std::expected<void, std::string> checkEnvironmentEntries(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    auto eq = e.find('=');
    // Unlike environmentName(), this takes the first '=' anywhere, so an entry that starts with
    // '=' is refused. An empty value, as in "NAME=", passes.
    if (eq == std::string::npos || eq == 0 || e.find('\0') != std::string::npos) {
      return std::unexpected("environment entry is not NAME=value: " + e.substr(0, e.find('\0')));
    }
  }
  return {};
}

namespace {

// Windows compares names by their upper case; ASCII folding covers the names in real use.
wchar_t fold(wchar_t c) {
  // Letters outside a-z stay as they are, so two names differing in the case of an accented letter
  // count as different.
  return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

// Uses the same folding as sameName(), so names that are equal there are also neither before nor
// after each other here.
bool nameBefore(std::wstring_view a, std::wstring_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return fold(x) < fold(y); });
}

}  // namespace

std::wstring environmentBlock(const std::vector<std::wstring>& inherited,
                              const std::vector<std::wstring>& extra) {
  // Tells whether an entry of `extra` at index `from` or later has this name.
  auto overridden = [&](std::wstring_view name, std::size_t from) {
    return std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(from), extra.end(),
                       [&](const std::wstring& e) { return sameName(environmentName(e), name); });
  };
  // The views point into `inherited` and `extra`, which stay unchanged until the block has been
  // built.
  std::vector<std::wstring_view> entries;
  for (const auto& e : inherited) {
    if (!e.empty() && !overridden(environmentName(e), 0)) entries.emplace_back(e);
  }
  // Starting at i + 1 keeps an entry from overriding itself and lets the last of several win: of
  // "A=1" and "a=2" just "a=2" stays.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (!overridden(environmentName(extra[i]), i + 1)) entries.emplace_back(extra[i]);
  }
  // Inherited entries are not checked against each other; should two share a name, the stable sort
  // keeps them in their original order.
  std::stable_sort(entries.begin(), entries.end(), [](std::wstring_view a, std::wstring_view b) {
    return nameBefore(environmentName(a), environmentName(b));
  });
  std::wstring block;
  for (auto e : entries) {
    block += e;
    block += L'\0';
  }
  // An empty block still needs its two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace agent::platform::windows
