#pragma once
// WMI queries: a client that runs a WQL query in root\cimv2 and hands back each row's
// properties by name, and the two uses the agent has for it (the drives' I/O rates and every
// process with its command line). The rows-to-records part is separate from COM, so it is tested
// with rows of the test's choosing: Wine answers the disk class with no rows and leaves
// Win32_Process's command lines and creation dates out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysstats.h"

namespace agent::platform::windows {

// WMI property names are not case-sensitive: Windows answers "ProcessId" where Wine answers
// "ProcessID".
struct PropertyNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      };
      return lower(x) < lower(y);
    });
  }
};

// One row: property name -> value as text (numbers in decimal, booleans "true"/"false",
// date-times in WMI's own "yyyymmddHHMMSS.mmmmmmsUUU" form). A property the class has no value
// for (NULL) is absent; so are array properties, which the agent never reads.
using WmiRow = std::map<std::string, std::string, PropertyNameLess>;

using Deadline = std::chrono::steady_clock::time_point;

// The error of a query that did not finish before its deadline; the rows are then incomplete.
inline constexpr const char* DEADLINE_EXCEEDED = "context deadline exceeded";
// Queries made without a deadline of their own get this one.
inline constexpr std::chrono::seconds WMI_QUERY_LIMIT{3};

class WmiClient {
 public:
  virtual ~WmiClient() = default;
  // Runs `wql`, rows into `out` (cleared first). Fails with DEADLINE_EXCEEDED when `deadline`
  // passes before the last row, or with COM's failure.
  virtual SysResult<void> query(const std::string& wql, Deadline deadline,
                                std::vector<WmiRow>& out) = 0;
};

// The system's WMI over COM. Safe to use from any thread: each query joins the calling thread to
// the multi-threaded apartment for its own length and connects afresh.
WmiClient& systemWmi();

// `client.query` with the deadline `deadline`, or WMI_QUERY_LIMIT from now when none is given.
SysResult<void> queryWithLimit(WmiClient& client, const std::string& wql, std::vector<WmiRow>& out,
                               std::optional<Deadline> deadline = std::nullopt);

// "SELECT * FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk" within the limit, as rates of
// the drives: rows whose Name is at most 3 bytes ("C:"; not "_Total" nor "HarddiskVolume1").
SysResult<std::vector<DiskIoRates>> driveIoRates(WmiClient& client);
// The rows-to-records step of driveIoRates(). A counter that is not a whole number fails the
// whole reading, naming the row and the property.
SysResult<std::vector<DiskIoRates>> driveIoRatesOf(const std::vector<WmiRow>& rows);

struct Win32Process {
  std::string name;
  std::uint32_t processId = 0;
  std::optional<std::string> creationDate;
  std::optional<std::string> commandLine;  // absent for some system processes, and under Wine
};

// Every process: "SELECT Name,ProcessId,CreationDate,CommandLine FROM Win32_Process" within the
// limit. Errors read "could not get win32Proc: <the query's error>", and "could not get
// win32Proc: empty" when the query answers no row.
SysResult<std::vector<Win32Process>> win32Processes(WmiClient& client);
// The rows-to-records step of win32Processes(); a row without a usable ProcessId fails it.
SysResult<std::vector<Win32Process>> win32ProcessesOf(const std::vector<WmiRow>& rows);

}  // namespace agent::platform::windows
