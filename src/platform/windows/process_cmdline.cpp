/*
 * Fetches another process's command line as UTF-16 text through a handle the caller opened and
 * still owns. The entry point tries a single system query first and walks the target's memory only
 * when that query reports itself unsupported. That walk follows three pointers in order, each read
 * giving the address for the next. An empty string is a successful result on both routes, while
 * failures carry a text naming the step that failed.
 */
#include "platform/windows/process_cmdline.h"

#include <winternl.h>

#include <cstddef>
#include <vector>

#include "platform/windows/os_error.h"

namespace agent::platform::windows {
namespace {

// Not in every SDK's PROCESSINFOCLASS.
constexpr auto PROCESS_COMMAND_LINE_INFORMATION = static_cast<PROCESSINFOCLASS>(60);
// The first three statuses lead to a retry with a larger buffer, the last three to the fallback
// through process memory.
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH_ = static_cast<NTSTATUS>(0xC0000004L);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW_ = static_cast<NTSTATUS>(0x80000005L);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL_ = static_cast<NTSTATUS>(0xC0000023L);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS_ = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED_ = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS STATUS_NOT_SUPPORTED_ = static_cast<NTSTATUS>(0xC00000BBL);

std::string ntError(const char* what, NTSTATUS status) {
  // osError() looks up Win32 codes, so the NTSTATUS is mapped to one first.
  return osError(what, ::RtlNtStatusToDosError(status));
}

// Reads `size` bytes at `address` of the other process.
bool readMemory(HANDLE process, const void* address, void* into, std::size_t size) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, into, size, &got) && got == size;
}

}  // namespace

SysResult<std::wstring> commandLineByQuery(HANDLE process) {
  // A command line is at most 32767 characters, so two tries are enough: the first tells the
  // size when the guess was short.
  std::vector<std::byte> buf(4096);
  ULONG needed = 0;
  NTSTATUS status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = ::NtQueryInformationProcess(process, PROCESS_COMMAND_LINE_INFORMATION, buf.data(),
                                         static_cast<ULONG>(buf.size()), &needed);
    const bool tooSmall = status == STATUS_INFO_LENGTH_MISMATCH_ ||
                          status == STATUS_BUFFER_OVERFLOW_ || status == STATUS_BUFFER_TOO_SMALL_;
    // Retrying helps only if the reported size exceeds the buffer: with 4096 bytes and 10000
    // needed, the second call gets 10000. Otherwise the status stands and is handled below.
    if (!tooSmall || needed <= buf.size()) break;
    buf.resize(needed);
  }
  if (status == STATUS_INVALID_INFO_CLASS_ || status == STATUS_NOT_IMPLEMENTED_ ||
      status == STATUS_NOT_SUPPORTED_) {
    return std::unexpected(std::string(QUERY_UNSUPPORTED));
  }
  if (!NT_SUCCESS(status)) return std::unexpected(ntError("query command line", status));
  // The result starts with a UNICODE_STRING whose text lies in the same buffer, so it must be
  // copied out before `buf` goes. Length counts bytes, without a terminator: 24 means 12
  // characters.
  const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  if (!us->Buffer || us->Length == 0) return std::wstring();
  return std::wstring(us->Buffer, us->Length / sizeof(wchar_t));
}

SysResult<std::wstring> commandLineFromPeb(HANDLE process) {
  PROCESS_BASIC_INFORMATION pbi{};
  NTSTATUS status =
      ::NtQueryInformationProcess(process, ProcessBasicInformation, &pbi, sizeof pbi, nullptr);
  if (!NT_SUCCESS(status)) return std::unexpected(ntError("query process information", status));
  if (!pbi.PebBaseAddress) return std::wstring();
  // The layouts are those of a 64-bit process; a 32-bit process under WOW64 keeps a 64-bit
  // block as well, filled from the same command line.
  RTL_USER_PROCESS_PARAMETERS* params = nullptr;
  // PebBaseAddress is valid only in the other process; the expression merely computes the field's
  // address, and readMemory() does the access.
  if (!readMemory(process, &pbi.PebBaseAddress->ProcessParameters, &params, sizeof params)) {
    return std::unexpected(osError("read process environment block", ::GetLastError()));
  }
  if (!params) return std::wstring();
  UNICODE_STRING us{};
  if (!readMemory(process, &params->CommandLine, &us, sizeof us)) {
    return std::unexpected(osError("read process parameters", ::GetLastError()));
  }
  if (!us.Buffer || us.Length == 0) return std::wstring();
  std::wstring out(us.Length / sizeof(wchar_t), L'\0');
  if (!readMemory(process, us.Buffer, out.data(), out.size() * sizeof(wchar_t))) {
    return std::unexpected(osError("read command line", ::GetLastError()));
  }
  return out;
}

SysResult<std::wstring> commandLine(HANDLE process) {
  auto line = commandLineByQuery(process);
  // The error text itself is the signal, so it must stay exactly QUERY_UNSUPPORTED; other errors,
  // such as a refused access, are returned without a second attempt.
  if (line || line.error() != QUERY_UNSUPPORTED) return line;
  return commandLineFromPeb(process);
}

}  // namespace agent::platform::windows
