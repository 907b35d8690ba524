/*
 * Runs WQL queries over COM and turns their rows into disk rates and process records.
 * driveIoRates() and win32Processes() pass a fixed query through queryWithLimit(), which supplies
 * the deadline. SystemWmi then joins an apartment, connects and pulls rows one by one, while
 * rowOf() and textOf() flatten each into a map of property names to text. driveIoRatesOf() and
 * win32ProcessesOf() parse that text without touching COM. No connection is kept between queries;
 * the security setting is made once for the process. Failures travel back as error strings, and a
 * number that cannot be parsed fails the whole reading.
 */
#include "platform/windows/wmi.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <charconv>
#include <cstdio>
#include <mutex>

#include "platform/windows/wide.h"

namespace agent::platform::windows {
namespace {

// HRESULT is signed, so it is cast for %lX. The text is "0x" and eight digits, which with its NUL
// takes 11 of the 16 bytes.
std::string hresultText(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " failed: " + code;
}

// An owned COM interface pointer.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // For calls that return an interface through an out parameter. It must be used on an empty
  // pointer: a pointer already held would be overwritten without its Release.
  T** put() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// COM's string type carries its length in front of the characters, so a plain wide string cannot
// be passed where a BSTR is expected. This owns such a copy for the length of a call.
class Bstr {
 public:
  explicit Bstr(const std::wstring& s) : b_(::SysAllocString(s.c_str())) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  // VariantInit has to come first: the destructor's VariantClear reads the type tag to decide what
  // to free, such as the string of a VT_BSTR.
  Variant() { ::VariantInit(&v_); }
  ~Variant() { ::VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  const VARIANT& operator*() const { return v_; }

 private:
  VARIANT v_;
};

// The calling thread in the multi-threaded apartment for one query. A thread already in a
// single-threaded apartment keeps it; COM works there too.
class Apartment {
 public:
  Apartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~Apartment() {
    // Each successful CoInitializeEx needs its own CoUninitialize, including S_FALSE for a thread
    // that had already joined. RPC_E_CHANGED_MODE is a failure code and took no reference, so
    // nothing is undone for it.
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// WMI wants to impersonate its caller; the process-wide default only lets it identify. Set once
// per process; a process that set its own security first keeps it (RPC_E_TOO_LATE).
void processSecurityOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  });
}

// The blanket belongs to one proxy and is not passed on to interfaces obtained through it, so
// query() calls this for the services pointer and again for the enumerator.
HRESULT impersonating(IUnknown* proxy) {
  return ::CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                             RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                             EOAC_NONE);
}

// A property's value as text; std::nullopt for NULL and for types the agent never reads.
std::optional<std::string> textOf(const VARIANT& v, CIMTYPE type) {
  switch (v.vt) {
    case VT_BSTR:  // strings, date-times, and 64-bit integers, which WMI sends as text
      // The length comes from the BSTR itself; SysStringLen gives 0 for a null one, which then
      // reads as empty text.
      return toUtf8(std::wstring_view(v.bstrVal, ::SysStringLen(v.bstrVal)));
    case VT_BOOL:
      return v.boolVal ? "true" : "false";
    case VT_UI1:
      return std::to_string(v.bVal);
    case VT_I1:
      return std::to_string(static_cast<int>(v.cVal));
    case VT_I2:
      return std::to_string(v.iVal);
    case VT_UI2:
      return std::to_string(v.uiVal);
    case VT_UI4:
      return std::to_string(v.ulVal);
    case VT_UINT:
      return std::to_string(v.uintVal);
    case VT_INT:
      return std::to_string(v.intVal);
    case VT_I8:
      return std::to_string(v.llVal);
    case VT_UI8:
      return std::to_string(v.ullVal);
    case VT_I4:
      // Windows sends unsigned 16- and 32-bit properties in a signed 32-bit variant (Wine in
      // an unsigned one).
      if (type == CIM_UINT32 || type == CIM_UINT16) {
        // A uint32 of 4294967295 arrives as lVal -1; going through the unsigned type restores it.
        // Printed as "-1" it would later be refused by wholeNumber().
        return std::to_string(static_cast<std::uint32_t>(v.lVal));
      }
      return std::to_string(v.lVal);
    case VT_R4:
      return std::to_string(v.fltVal);
    case VT_R8:
      return std::to_string(v.dblVal);
    default:
      return std::nullopt;
  }
}

// Adds the object's own properties to `row`, leaving out system ones such as __CLASS. Properties
// for which textOf() has no text are not entered, so callers see them as missing.
SysResult<void> rowOf(IWbemClassObject* obj, WmiRow& row) {
  HRESULT hr = obj->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
  if (FAILED(hr)) return std::unexpected(hresultText("IWbemClassObject::BeginEnumeration", hr));
  for (;;) {
    BSTR name = nullptr;
    // Declared inside the loop so that each pass starts with an empty variant and frees the
    // previous value.
    Variant value;
    CIMTYPE type = 0;
    hr = obj->Next(0, &name, value.get(), &type, nullptr);
    // WBEM_S_NO_MORE_DATA is a success code, so FAILED() would not catch it and it needs its own
    // test.
    if (hr == WBEM_S_NO_MORE_DATA) break;
    if (FAILED(hr)) {
      obj->EndEnumeration();
      return std::unexpected(hresultText("IWbemClassObject::Next", hr));
    }
    auto text = textOf(*value, type);
    // The name is a BSTR that the caller owns. It is copied into the row here and freed right
    // after, whether or not there was a value.
    if (text) row.emplace(toUtf8(std::wstring_view(name, ::SysStringLen(name))), std::move(*text));
    ::SysFreeString(name);
  }
  obj->EndEnumeration();
  return {};
}

// Rounds down, so 2.9 ms left becomes 2. A passed deadline gives 0, never a negative number, since
// -1 is WBEM_INFINITE and would wait without end. The upper bound keeps the value within a 32-bit
// long.
long millisecondsUntil(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : static_cast<long>(std::min<long long>(left, 0x7fffffff));
}

class SystemWmi final : public WmiClient {
 public:
  // Semi-synchronous: the query returns at once and each row is waited for with what is left of
  // the deadline, so the limit holds without a thread per query.
  SysResult<void> query(const std::string& wql, Deadline deadline,
                        std::vector<WmiRow>& out) override {
    out.clear();
    // Declared before the COM pointers so that it is destroyed after them: they must be released
    // before CoUninitialize runs.
    Apartment apartment;
    if (!apartment.usable())
      return std::unexpected(hresultText("CoInitializeEx", apartment.result()));
    // Needs COM initialized on this thread, and has to come before the first proxy is made,
    // because COM otherwise settles the process's security by itself and refuses a later call.
    processSecurityOnce();

    Com<IWbemLocator> locator;
    HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWbemLocator, reinterpret_cast<void**>(locator.put()));
    if (FAILED(hr)) return std::unexpected(hresultText("CoCreateInstance(WbemLocator)", hr));
    Com<IWbemServices> services;
    Bstr ns(L"ROOT\\CIMV2");
    hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                services.put());
    if (FAILED(hr)) return std::unexpected(hresultText("IWbemLocator::ConnectServer", hr));
    if (hr = impersonating(services.get()); FAILED(hr)) {
      return std::unexpected(hresultText("CoSetProxyBlanket", hr));
    }

    Com<IEnumWbemClassObject> rows;
    Bstr language(L"WQL");
    Bstr text(toWide(wql));
    hr = services->ExecQuery(language.get(), text.get(),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             rows.put());
    if (FAILED(hr)) return std::unexpected(hresultText("IWbemServices::ExecQuery", hr));
    impersonating(rows.get());  // a local enumerator may not be a proxy: nothing to set then

    for (;;) {
      // Checked on each pass because rows that are already waiting would let Next() succeed even
      // with a timeout of 0, and a long result could run past the deadline.
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(DEADLINE_EXCEEDED);
      // A fresh pointer for each row: put() needs an empty one, and the previous row's object is
      // released at the end of its pass.
      Com<IWbemClassObject> obj;
      ULONG got = 0;
      hr = rows->Next(millisecondsUntil(deadline), 1, obj.put(), &got);
      // A timeout is a success code as well, so it is tested apart from FAILED(); otherwise it
      // would reach the got == 0 test and pass for the end of the rows.
      if (hr == WBEM_S_TIMEDOUT) return std::unexpected(DEADLINE_EXCEEDED);
      if (FAILED(hr)) return std::unexpected(hresultText("IEnumWbemClassObject::Next", hr));
      if (got == 0) return {};  // WBEM_S_FALSE: no more rows
      WmiRow row;
      if (auto r = rowOf(obj.get(), row); !r) return r;
      // Rows gathered before a failure stay in `out`, so the caller has to look at the result
      // before using them.
      out.push_back(std::move(row));
    }
  }
};

// The pointer refers into `row` and is valid as long as the row is. Null means the property is
// absent, which differs from an empty text.
const std::string* property(const WmiRow& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> wholeNumber(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops early, "-1" and "" do not parse, and a number above
  // 64 bits is out of range. All of them give nullopt.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

WmiClient& systemWmi() {
  // Built on first use, which the language makes safe between threads. The client has no data
  // members, so queries share nothing through it.
  static SystemWmi client;
  return client;
}

SysResult<void> queryWithLimit(WmiClient& client, const std::string& wql, std::vector<WmiRow>& out,
                               std::optional<Deadline> deadline) {
  // The default is worked out at the call, so the time spent connecting counts against the limit
  // too.
  return client.query(wql, deadline.value_or(std::chrono::steady_clock::now() + WMI_QUERY_LIMIT),
                      out);
}

SysResult<std::vector<DiskIoRates>> driveIoRatesOf(const std::vector<WmiRow>& rows) {
  std::vector<DiskIoRates> out;
  for (const auto& row : rows) {
    const std::string* name = property(row, "Name");
    // Drives only: "C:". The "_Total" row and volumes without a letter have longer names.
    if (!name || name->size() > 3) continue;
    DiskIoRates r;
    r.name = *name;
    // Pairs each WMI property with the member it fills, so one loop does the lookup, parsing and
    // error text for all four rates.
    struct Field {
      const char* property;
      double DiskIoRates::*member;
    };
    static constexpr Field FIELDS[] = {
        {"DiskReadsPerSec", &DiskIoRates::readsPerSec},
        {"DiskWritesPerSec", &DiskIoRates::writesPerSec},
        {"DiskReadBytesPerSec", &DiskIoRates::readBytesPerSec},
        {"DiskWriteBytesPerSec", &DiskIoRates::writeBytesPerSec},
    };
    for (const auto& f : FIELDS) {
      const std::string* text = property(row, f.property);
      if (!text) continue;  // no value: the rate stays 0
      auto v = wholeNumber(*text);
      if (!v) {
        return std::unexpected("disk " + *name + ": " + f.property + " is not a whole number: \"" +
                               *text + "\"");
      }
      r.*f.member = static_cast<double>(*v);
    }
    out.push_back(std::move(r));
  }
  return out;
}

SysResult<std::vector<DiskIoRates>> driveIoRates(WmiClient& client) {
  std::vector<WmiRow> rows;
  if (auto r = queryWithLimit(client, "SELECT * FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk",
                              rows);
      !r) {
    return std::unexpected(r.error());
  }
  return driveIoRatesOf(rows);
}

SysResult<std::vector<Win32Process>> win32ProcessesOf(const std::vector<WmiRow>& rows) {
  std::vector<Win32Process> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Win32Process p;
    const std::string* id = property(row, "ProcessId");
    auto pid = id ? wholeNumber(*id) : std::nullopt;
    // A process id is 32 bits wide, so the range is checked before the cast below: 4294967296
    // would otherwise turn into 0.
    if (!pid || *pid > 0xffffffffu) {
      return std::unexpected("a Win32_Process row has no usable ProcessId: \"" +
                             (id ? *id : std::string()) + "\"");
    }
    p.processId = static_cast<std::uint32_t>(*pid);
    // These three may be missing without failing the row: the name then stays empty, while the
    // optional date and command line stay unset.
    if (const std::string* name = property(row, "Name")) p.name = *name;
    if (const std::string* created = property(row, "CreationDate")) p.creationDate = *created;
    if (const std::string* line = property(row, "CommandLine")) p.commandLine = *line;
    out.push_back(std::move(p));
  }
  return out;
}

SysResult<std::vector<Win32Process>> win32Processes(WmiClient& client) {
  std::vector<WmiRow> rows;
  auto r = queryWithLimit(
      client, "SELECT Name,ProcessId,CreationDate,CommandLine FROM Win32_Process", rows);
  if (!r) return std::unexpected("could not get win32Proc: " + r.error());
  auto processes = win32ProcessesOf(rows);
  if (!processes) return std::unexpected("could not get win32Proc: " + processes.error());
  // A running system has at least the process asking, so an empty list is reported as a failure
  // and not as a result.
  if (processes->empty()) return std::unexpected("could not get win32Proc: empty");
  return processes;
}

}  // namespace agent::platform::windows
