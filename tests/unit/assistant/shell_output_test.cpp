/*
 * Pins the exact text of the JSON document built from an exit code and two output streams, and the
 * answers of a path lookup. The first test compares raw text; the limit tests parse the document
 * back and judge the decoded strings. The lookup test needs real files, so it works in a temporary
 * directory.
 */
#include "core/assistant/task/shell/shell_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/temp_dir.h"

namespace task = agent::assistant::task;

TEST(ShellOutput, DocumentIsCompactOrderedAndEscaped) {
  struct Case {
    int code;
    std::string out, err, want;
  };
  const Case cases[] = {
      {0, "hello\n", "", R"({"exit_code":0,"std_out":"hello\n","std_err":""})"},
      {3, "a<b", "x>y&z", R"({"exit_code":3,"std_out":"a\u003cb","std_err":"x\u003ey\u0026z"})"},
      {-1, "", "Working directory does not exist.",
       R"({"exit_code":-1,"std_out":"","std_err":"Working directory does not exist."})"},
      {0, "q\"\t\\", "", R"({"exit_code":0,"std_out":"q\"\t\\","std_err":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task::outputDocument(c.code, c.out, c.err), c.want) << c.out << " / " << c.err;
  }
}

TEST(ShellOutput, EachStreamIsCutToItsFirst8192Bytes) {
  ASSERT_EQ(task::OUTPUT_LIMIT_BYTES, 8192u);
  const std::string out(10000, 'o');
  // 8190 + 3 = 8193 bytes, one over the limit, so just the "z" is lost. With the other stream over
  // the limit too, this also shows that the streams do not share one allowance.
  const std::string err = std::string(8190, 'e') + "xyz";
  auto doc = nlohmann::json::parse(task::outputDocument(0, out, err));
  EXPECT_EQ(doc["std_out"].get<std::string>(), std::string(8192, 'o'));
  EXPECT_EQ(doc["std_err"].get<std::string>(), std::string(8190, 'e') + "xy");

  // Exactly at the limit nothing is lost.
  doc = nlohmann::json::parse(task::outputDocument(0, std::string(8192, 'k'), ""));
  EXPECT_EQ(doc["std_out"].get<std::string>(), std::string(8192, 'k'));
}

TEST(ShellOutput, CharacterCutByTheLimitBecomesReplacementCharacter) {
  // "é" is two bytes; its first one is byte 8192.
  const std::string out = std::string(8191, 'x') + "\xC3\xA9" + "tail";
  const std::string text = task::outputDocument(0, out, "");
  auto doc = nlohmann::json::parse(text);  // throws on invalid UTF-8
  // The cut comes before the repair: byte 8192 is the lone 0xC3, which turns into the three bytes
  // EF BF BD, so the decoded text has 8194 bytes, more than the limit.
  EXPECT_EQ(doc["std_out"].get<std::string>(), std::string(8191, 'x') + "\xEF\xBF\xBD");
  EXPECT_EQ(doc["exit_code"].get<int>(), 0);
}

TEST(ShellOutput, PathLookup) {
  testsupport::TempDir tmp;
  const std::string file = tmp.write("file.txt", "x");
  struct Case {
    std::string path;
    bool existed;
  };
  const Case cases[] = {
      {tmp.str(), true},
      {file, true},
      {tmp.file("missing"), false},
      {tmp.file("missing/deeper"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = task::isPathExisted(c.path);
    EXPECT_EQ(got.existed, c.existed) << c.path;
    // A missing or empty path is an answer, not an error. The message is evaluated only when the
    // expectation fails, which is when error is set.
    EXPECT_FALSE(got.error) << c.path << ": " << got.error->message();
  }
}
