// The UTF-8/UTF-16 boundary and Win32 error texts.
#include <gtest/gtest.h>

#include "platform/windows/wide.h"
#include "platform/windows/win_error.h"

namespace win = agent::platform::windows;

namespace {

TEST(WideWin, RoundTripsEveryPlane) {
  // ASCII, Latin-1, CJK, and a character outside the BMP (a surrogate pair in UTF-16).
  const std::string text = "path ü 文件 \xF0\x9F\x98\x80 end";
  const std::wstring wide = win::toWide(text);
  EXPECT_EQ(wide, L"path \u00fc \u6587\u4ef6 \U0001F600 end");
  EXPECT_EQ(win::toUtf8(wide), text);
  // The explicit length matters: built from the bare literal, the string would end at the NUL.
  EXPECT_EQ(win::toWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3)) << "NULs kept";
  EXPECT_EQ(win::toWide(""), L"");
  EXPECT_EQ(win::toUtf8(L""), "");
}

TEST(WideWin, InvalidInputBecomesReplacementCharacters) {
  // The literal is split because "\xFFb" would be read as one hex escape.
  EXPECT_EQ(win::toWide("a\xFF"
                        "b"),
            L"a\uFFFDb");
  // A high surrogate with no low one after it; EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(win::toUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(WinErrorWin, MessagesCarryTextAndCode) {
  const std::string notFound = win::errorMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(notFound.ends_with(" (2)")) << notFound;
  // " (2)" alone is 4 characters, so a longer message has text before the code.
  EXPECT_GT(notFound.size(), 4u);
  EXPECT_EQ(notFound.find('\n'), std::string::npos);
  // A code without a system text falls back to its decimal value.
  EXPECT_EQ(win::errorMessage(0x2000FFFF), "Win32 error 536936447");

  ::SetLastError(ERROR_ACCESS_DENIED);
  const std::error_code ec = win::lastErrorCode();
  // Matches the portable condition through the category's mapping, while value() keeps the raw
  // Win32 code.
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_EQ(ec.value(), ERROR_ACCESS_DENIED);
}

}  // namespace
