/*
 * Follows the logging set-up from XML text to lines on the disk. The rewrite of file names, the
 * container and the logger document are first checked as functions on literal text. The LogsBuild
 * tests then write logs_config.xml, call build(), and judge it by the returned LoggerSet, the two
 * captured streams and the files read back from the test's own directory. A configuration that
 * can't be loaded or parsed is reported on out_, and a logger that can't be built on err_. Loggers
 * are built in the order common, kymo, mavro, assistant, and the first failure leaves it and those
 * after it null.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logsetup/logger_document.h"
#include "core/logsetup/logs_config.h"
#include "core/logsetup/setup.h"

namespace fs = std::filesystem;
#include "platform/build_info.h"
#include "support/temp_dir.h"

using agent::logs::ConfigLoader;
using agent::logs::findLogfileName;
using agent::logs::LoggerSet;
using agent::logs::parseLoggerDocument;
using agent::logs::parseLogsConfig;
using agent::logs::parseSize;

// Lines end the way the system's own text files do: "\r\n" on Windows, "\n" elsewhere.
static const std::string EOL = agent::platform::IsWindowsOs() ? "\r\n" : "\n";
namespace {

// Binary mode keeps "\r\n" visible to comparisons with EOL. A file that can't be opened reads as
// empty text, so an empty result doesn't prove that the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty line: "a\nb\n" gives two entries, and so does "a\nb".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh agent directory per test.
class LogsBuild : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.string(); }

  // The temporary stream closes at the end of the statement, so the text is on the disk before the
  // loaders open it. A second call replaces the file, which the tests that loop over
  // configurations rely on.
  void writeConfig(const std::string& content) const {
    std::ofstream(dir_ / "logs_config.xml", std::ios::binary) << content;
  }

  // Builds the loggers from the current logs_config.xml, capturing what goes to the console.
  LoggerSet build() {
    // Tests that build several times check for exactly one message per build, so text left from
    // the previous round would fail them.
    out_.str("");
    err_.str("");
    // A new loader starts unloaded, so a configuration rewritten between two builds is read again.
    ConfigLoader loader(dir(), out_);
    return agent::logs::buildLoggers(loader, err_);
  }

  testsupport::TempDir home_{"logs"};
  // A reference into home_, so home_ has to stay declared above it: members are initialised in
  // declaration order.
  const fs::path& dir_ = home_.path();
  std::ostringstream out_;
  std::ostringstream err_;
};

// The space before "/>" is there even when `extra` is empty, and
// AFailedLoadIsRetriedByTheNextGetter compares with that exact text.
std::string loggerDoc(const std::string& file, const std::string& extra = "") {
  return "<logger filename=\"" + file + "\" " + extra + "/>";
}

// The documents go into CDATA sections, so their quotes and angle brackets need no escaping, but a
// "]]>" inside one would end it early. A null `assistant` leaves the element out altogether, which
// differs from passing an empty string.
std::string container(const std::string& common, const std::string& kymo, const std::string& mavro,
                      const std::string* assistant = nullptr) {
  std::string xml = "<logs>\n";
  xml += "  <common><![CDATA[" + common + "]]></common>\n";
  xml += "  <kymo><![CDATA[" + kymo + "]]></kymo>\n";
  xml += "  <mavro><![CDATA[" + mavro + "]]></mavro>\n";
  if (assistant) xml += "  <assistant><![CDATA[" + *assistant + "]]></assistant>\n";
  return xml + "</logs>\n";
}

// One line on standard error, starting with a date and time.
void expectOneDatedLine(const std::string& err, const std::string& mentions) {
  // The middle part can't match a newline and the whole text has to match, so a second line on the
  // stream fails as surely as a missing one.
  static const RE2 dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)");
  EXPECT_TRUE(RE2::FullMatch(err, dated)) << err;
  EXPECT_NE(err.find(mentions), std::string::npos) << err;
}

}  // namespace

// ---- the file-name rewrite ----

TEST(LogsFileName, RewritesTheFirstFileNameOnly) {
  // It has no trailing slash because the rewrite puts in its own, which is why the absolute name
  // below ends up with two in a row.
  const std::string dir = "/opt/agent";
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // The first match decides which text is replaced, and every identical copy of it changes too.
  // With "x.log" first, a later "x.log" gets the prefix while "y.log" stays as it was.
  const Case cases[] = {
      {"no attribute", R"(<logger level="info"/>)", R"(<logger level="info"/>)"},
      {"relative name", R"(<logger filename="logs/kymo.log" level="info"/>)",
       R"(<logger filename="/opt/agent/logs/kymo.log" level="info"/>)"},
      {"absolute name still prefixed", R"(<logger filename="/var/log/a.log"/>)",
       R"(<logger filename="/opt/agent//var/log/a.log"/>)"},
      {"identical copies all replaced", "<a filename=\"x.log\"/>\n<b filename=\"x.log\"/>",
       "<a filename=\"/opt/agent/x.log\"/>\n<b filename=\"/opt/agent/x.log\"/>"},
      {"a second, different name on another line is left",
       "<a filename=\"x.log\"/>\n"
       "<b filename=\"y.log\"/>",
       "<a filename=\"/opt/agent/x.log\"/>\n<b filename=\"y.log\"/>"},
      // The match runs to the last .log" of the line, so the pair is one name and a lone copy of
      // the first elsewhere is no longer identical to the matched text.
      {"two names on one line are one",
       "<a filename=\"x.log\" b filename=\"y.log\"/>\n"
       "<c filename=\"x.log\"/>",
       "<a filename=\"/opt/agent/x.log\" b filename=\"y.log\"/>\n<c filename=\"x.log\"/>"},
      {"a name split by a newline does not match", "<a filename=\"x\n.log\"/>",
       "<a filename=\"x\n.log\"/>"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findLogfileName(c.in, dir), c.want) << c.what;
  }
}

// ---- the container ----

TEST(LogsContainer, TakesCdataAndEscapedTextAndIgnoresOtherElements) {
  // The root is called "anything" to show that its name doesn't matter. The mavro section sits
  // between line breaks and blanks, none of which may turn up in the value.
  const std::string xml = R"(<?xml version="1.0"?>
<anything>
  <common><![CDATA[<logger filename="c.log"/>]]></common>
  <kymo>&lt;logger filename=&quot;k.log&quot;/&gt;</kymo>
  <mavro>
    <![CDATA[<logger filename="m.log"/>]]>
  </mavro>
  <extra><![CDATA[<logger filename="e.log"/>]]></extra>
</anything>)";
  auto cfg = parseLogsConfig(xml);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->CommonConfig, R"(<logger filename="c.log"/>)");
  EXPECT_EQ(cfg->KymoConfig, R"(<logger filename="k.log"/>)");
  EXPECT_EQ(cfg->MavroConfig, R"(<logger filename="m.log"/>)");
  EXPECT_EQ(cfg->AssistantConfig, "") << "a missing assistant element leaves it empty";
}

// A logger written as a real child element instead of text parses without an error but yields
// nothing, so success alone doesn't mean that a logger was configured.
TEST(LogsContainer, NestedElementsAreNotCharacterData) {
  auto cfg = parseLogsConfig(R"(<r><kymo><logger filename="k.log"/></kymo></r>)");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->KymoConfig, "");
}

// The four texts are an empty document, a tag left open, text without any element and a CDATA
// section that never ends. The message has to be non-empty because it becomes part of the line
// printed for the user.
TEST(LogsContainer, RejectsMalformedXml) {
  for (const char* bad : {"", "<r><kymo></r>", "not xml at all", "<r><![CDATA[x</r>"}) {
    auto cfg = parseLogsConfig(bad);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_FALSE(cfg.error().message().empty());
  }
}

// ---- the logger document ----

TEST(LogsLoggerDocument, ReadsEveryAttribute) {
  // Each value differs from its default in the next test, so an attribute that was ignored would
  // show. The size is 512 * 1024 = 524288 bytes.
  auto settings = parseLoggerDocument(
      R"(<logger filename="/x/k.log" level="debug" max_size="512KB" max_files="3")"
      R"( pattern="%l: %v" flush_level="warn" console="true"/>)");
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->filename, "/x/k.log");
  EXPECT_EQ(settings->level, spdlog::level::debug);
  EXPECT_EQ(settings->maxSize, 512u * 1024);
  EXPECT_EQ(settings->maxFiles, 3u);
  EXPECT_EQ(settings->pattern, "%l: %v");
  EXPECT_EQ(settings->flushLevel, spdlog::level::warn);
  EXPECT_TRUE(settings->console);
}

// The flush level of info matters beyond this test: LinesReachTheFilesWithTheConfiguredPatterns
// reads files back without flushing and depends on it.
TEST(LogsLoggerDocument, DefaultsWhenOnlyTheFileIsNamed) {
  auto settings = parseLoggerDocument(R"(<logger filename="k.log"/>)");
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->level, spdlog::level::info);
  EXPECT_EQ(settings->maxSize, 10u * 1024 * 1024);
  EXPECT_EQ(settings->maxFiles, 5u);
  EXPECT_EQ(settings->pattern, "%Y-%m-%d %H:%M:%S.%e [%l] %v");
  EXPECT_EQ(settings->flushLevel, spdlog::level::info);
  EXPECT_FALSE(settings->console);
}

TEST(LogsLoggerDocument, RejectsEachBadAttributeByName) {
  struct Case {
    std::string doc;
    const char* mentions;
  };
  // Level names are case-sensitive, unlike size units, where "2kb" is accepted. A flush_level of
  // "error" is refused although "warn" is fine, and 1001 files is over the limit. A misspelt
  // attribute such as max_file is an error rather than being ignored, so a typing mistake can't
  // silently leave a default in force.
  const Case cases[] = {
      {R"(<logger level="info"/>)", "filename is missing"},
      {R"(<logger filename="k.txt"/>)", "k.txt"},
      {R"(<logger filename=".log"/>)", "filename"},
      {R"(<logger filename="k.log" level="verbose"/>)", "verbose"},
      {R"(<logger filename="k.log" level="INFO"/>)", "INFO"},
      {R"(<logger filename="k.log" max_size="10XB"/>)", "max_size"},
      {R"(<logger filename="k.log" max_size=""/>)", "max_size"},
      {R"(<logger filename="k.log" max_files="many"/>)", "max_files"},
      {R"(<logger filename="k.log" max_files="-1"/>)", "max_files"},
      {R"(<logger filename="k.log" max_files="1001"/>)", "max_files"},
      {R"(<logger filename="k.log" pattern=""/>)", "pattern"},
      {R"(<logger filename="k.log" flush_level="error"/>)", "flush_level"},
      {R"(<logger filename="k.log" flush_level="sometimes"/>)", "flush_level"},
      {R"(<logger filename="k.log" console="yes"/>)", "console"},
      {R"(<logger filename="k.log" max_file="3"/>)", "max_file"},
      {R"(<log filename="k.log"/>)", "<log>"},
      {R"(<logger filename="k.log")", "not a logger document"},
      {"", "not a logger document"},
  };
  for (const auto& c : cases) {
    auto settings = parseLoggerDocument(c.doc);
    // Stops here if a document is accepted, because the next check reads an error that a
    // successful result doesn't hold.
    ASSERT_FALSE(settings) << c.doc;
    EXPECT_NE(settings.error().message().find(c.mentions), std::string::npos)
        << c.doc << " -> " << settings.error().message();
  }
}

// A bare number counts bytes, and units are powers of 1024, so "2kb" is 2 * 1024 = 2048.
TEST(LogsLoggerDocument, SizeUnitsAndRejects) {
  EXPECT_EQ(parseSize("1"), 1u);
  EXPECT_EQ(parseSize("100B"), 100u);
  EXPECT_EQ(parseSize("2kb"), 2048u);
  EXPECT_EQ(parseSize("10MB"), 10u << 20);
  EXPECT_EQ(parseSize("1GB"), 1u << 30);
  // The last two overflow in different places. The twenty nines are already too large for 64 bits,
  // while 18014398509481984 is 2^54 and fits until GB multiplies it by 2^30. The product, 2^84,
  // would wrap to 0 in 64 bits, so the multiplication needs its own check.
  for (const char* bad : {"", "0", "0MB", "MB", "-5", "1.5MB", "10 MB", "10TB", "10MBs",
                          "99999999999999999999", "18014398509481984GB"}) {
    EXPECT_FALSE(parseSize(bad)) << bad;
  }
}

// ---- building real loggers ----

TEST_F(LogsBuild, LinesReachTheFilesWithTheConfiguredPatterns) {
  // The pattern contains a bare "<". CDATA carries it through the container, and the parser of the
  // logger document has to accept it inside the attribute as well.
  const std::string assistant = loggerDoc("logs/assistant.log", R"(pattern="<%n|%l> %v")");
  writeConfig(container(loggerDoc("logs/common.log"),
                        loggerDoc("logs/kymo.log", R"(pattern="[%n] %l %v")"),
                        loggerDoc("logs/deeper/mavro.log", R"(level="warn")"), &assistant));
  LoggerSet set = build();
  ASSERT_TRUE(set.common && set.kymo && set.mavro && set.assistant) << err_.str();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");

  // Written out at info without an explicit flush: a killed agent keeps these lines.
  set.common->info("common {}", 1);
  set.kymo->info("kymo {}", 2);
  set.kymo->debug("kymo debug is below the level");
  set.mavro->info("mavro info is below the level");
  set.mavro->warn("mavro {}", 3);
  set.assistant->error("assistant {}", 4);

  // The default pattern ends the time with three digits of milliseconds, so the expression checks
  // the form and not the moment.
  static const RE2 defaultLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[info\] common 1)" +
                               std::string(EOL));
  EXPECT_TRUE(RE2::FullMatch(readAll(dir_ / "logs/common.log"), defaultLine))
      << readAll(dir_ / "logs/common.log");
  // Comparing the whole file also proves that the debug line was dropped, since any extra text
  // would break the equality.
  EXPECT_EQ(readAll(dir_ / "logs/kymo.log"), "[kymo] info kymo 2" + EOL);
  EXPECT_EQ(linesOf(readAll(dir_ / "logs/deeper/mavro.log")).size(), 1u)
      << "the folder is created and the info line filtered";
  // The configuration says "warn", but spdlog's %l writes the level out as "warning".
  EXPECT_NE(readAll(dir_ / "logs/deeper/mavro.log").find("[warning] mavro 3"), std::string::npos);
  EXPECT_EQ(readAll(dir_ / "logs/assistant.log"), "<assistant|error> assistant 4" + EOL);
}

TEST_F(LogsBuild, WithoutAnAssistantElementTheAssistantLogsIntoKymo) {
  // Missing, then present with nothing but blanks in it.
  for (const char* element : {"", "<assistant>   </assistant>"}) {
    std::string xml = container(loggerDoc("common.log"), loggerDoc("kymo.log", R"(pattern="%v")"),
                                loggerDoc("mavro.log"));
    // container() can only omit the element or wrap it in CDATA, so the variant with plain blanks
    // is spliced in before the closing tag.
    xml.insert(xml.find("</logs>"), element);
    writeConfig(xml);
    LoggerSet set = build();
    ASSERT_TRUE(set.kymo) << err_.str();
    // Compares pointers, not contents: both names must share one logger, so that a single object
    // writes to and rolls kymo.log.
    EXPECT_EQ(set.assistant.get(), set.kymo.get()) << element;
    set.assistant->info("from the assistant");
    set.kymo->flush();
    EXPECT_NE(readAll(dir_ / "kymo.log").find("from the assistant" + EOL), std::string::npos);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(LogsBuild, DebugLinesAreKeptWhenTheLevelAllowsThem) {
  // The level "off" still builds a logger. It just drops everything, errors included.
  writeConfig(container(loggerDoc("c.log"), loggerDoc("k.log", R"(level="debug" pattern="%v")"),
                        loggerDoc("m.log", R"(level="off")")));
  LoggerSet set = build();
  ASSERT_TRUE(set.mavro) << err_.str();
  set.kymo->debug("fine detail");
  set.mavro->error("silenced");
  // Debug is below the default flush level of info, so without this call the line could still be
  // in a buffer when the file is read.
  set.kymo->flush();
  set.mavro->flush();
  EXPECT_EQ(readAll(dir_ / "k.log"), "fine detail" + EOL);
  EXPECT_EQ(readAll(dir_ / "m.log"), "");
}

TEST_F(LogsBuild, FilesRollBySizeAndCount) {
  // A limit of 1024 bytes holds ten lines of 100, and the eleventh would bring the file to 1100.
  // Sixty lines therefore fill six files. Two rolled files are kept beside the current one, since
  // max_files doesn't count k.log itself, and the oldest lines are lost.
  writeConfig(container(loggerDoc("c.log"),
                        loggerDoc("k.log", R"(max_size="1KB" max_files="2" pattern="%v")"),
                        loggerDoc("m.log")));
  LoggerSet set = build();
  ASSERT_TRUE(set.kymo) << err_.str();
  const std::string line(99, 'x');  // 100 bytes with the newline
  for (int i = 0; i < 60; ++i) set.kymo->info(line);
  set.kymo->flush();
  EXPECT_TRUE(fs::exists(dir_ / "k.1.log"));
  EXPECT_TRUE(fs::exists(dir_ / "k.2.log"));
  EXPECT_FALSE(fs::exists(dir_ / "k.3.log"));
  for (const char* f : {"k.log", "k.1.log", "k.2.log"}) {
    // The file rolls before the line that would pass the limit, not after it, so no file may
    // exceed 1024 bytes even by part of a line.
    EXPECT_LE(fs::file_size(dir_ / f), 1024u) << f;
  }
}

TEST_F(LogsBuild, ManyThreadsWriteWholeLines) {
  writeConfig(
      container(loggerDoc("c.log"), loggerDoc("k.log", R"(pattern="%v")"), loggerDoc("m.log")));
  LoggerSet set = build();
  ASSERT_TRUE(set.kymo) << err_.str();
  // The expression below allows one digit for the writer and four for the line, so more than ten
  // threads would need it changed.
  constexpr int threads = 4, perThread = 250;
  {
    // Leaving the inner block joins the writers. The flush and the count of 1000 lines are only
    // valid after that.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run. The logger set
      // can be shared by reference, as it outlives them.
      writers.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) set.kymo->info("writer {} line {:04d} end", t, i);
      });
    }
  }
  set.kymo->flush();
  auto lines = linesOf(readAll(dir_ / "k.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  // getline leaves the "\r" of Windows' line ends.
  static const RE2 whole(std::string(R"(writer \d line \d{4} end)") +
                         EOL.substr(0, EOL.size() - 1));
  // Stops at the first damaged line, so a failure doesn't print hundreds of them.
  for (const auto& l : lines) ASSERT_TRUE(RE2::FullMatch(l, whole)) << l;
}

// ---- failures ----

TEST_F(LogsBuild, MissingFileIsPrintedAndNothingIsBuilt) {
  // Nothing has written a configuration, so the test's directory has no logs_config.xml to open.
  LoggerSet set = build();
  EXPECT_EQ(out_.str(), "Load logs_config.xml failed, error is: open " + dir() +
                            "/logs_config.xml: No such file or directory.\n");
  // One failure shows on both streams: the loader says why the file was not read, and the build
  // then names common, the first logger it could not make.
  expectOneDatedLine(err_.str(), "common");
  EXPECT_FALSE(set.common || set.kymo || set.mavro || set.assistant);
}

TEST_F(LogsBuild, MalformedFileIsPrintedAndNothingIsBuilt) {
  writeConfig("<logs><kymo></logs>");
  LoggerSet set = build();
  const std::string out = out_.str();
  // Only the fixed start and end are compared, leaving the wording of the XML error to the parser.
  EXPECT_TRUE(out.starts_with("Parse logs_config.xml failed, error is: ")) << out;
  EXPECT_TRUE(out.ends_with(".\n")) << out;
  EXPECT_EQ(linesOf(out).size(), 1u) << "only the first getter tries, the rest are not reached";
  expectOneDatedLine(err_.str(), "common");
  EXPECT_FALSE(set.common || set.kymo || set.mavro || set.assistant);
}

TEST_F(LogsBuild, ARejectedLoggerStopsItAndEveryLaterOne) {
  const std::string good = loggerDoc("ok.log");
  struct Case {
    const char* bad;
    bool common, kymo, mavro, assistant;
  };
  // The columns say which loggers should exist after the named one is rejected. With "mavro" bad,
  // common and kymo are kept while mavro and assistant are null.
  const Case cases[] = {
      {"common", false, false, false, false},
      {"kymo", true, false, false, false},
      {"mavro", true, true, false, false},
      {"assistant", true, true, true, false},
  };
  for (const auto& c : cases) {
    const std::string bad = loggerDoc("bad.log", R"(level="loud")");
    // Gives the rejected document to the one logger under test and the good one to the others,
    // which therefore all write to ok.log.
    auto pick = [&](const char* name) { return std::string(c.bad) == name ? bad : good; };
    const std::string assistant = pick("assistant");
    writeConfig(container(pick("common"), pick("kymo"), pick("mavro"), &assistant));
    LoggerSet set = build();
    EXPECT_EQ(bool(set.common), c.common) << c.bad;
    EXPECT_EQ(bool(set.kymo), c.kymo) << c.bad;
    EXPECT_EQ(bool(set.mavro), c.mavro) << c.bad;
    EXPECT_EQ(bool(set.assistant), c.assistant) << c.bad;
    expectOneDatedLine(err_.str(),
                       std::string("Build logger ") + c.bad + " failed: level \"loud\"");
    EXPECT_EQ(out_.str(), "");
    if (set.common) {
      // ok.log is kept from one round to the next, so the text names the current case and an older
      // line can't satisfy the search. Warn is above the default flush level, so the line can be
      // read at once.
      set.common->warn("still works after {}", c.bad);
      EXPECT_NE(readAll(dir_ / "ok.log").find("still works after " + std::string(c.bad)),
                std::string::npos);
    }
  }
}

TEST_F(LogsBuild, AFileThatCannotBeCreatedIsAnError) {
  // A regular file in the folder's place fails for every user, whereas a directory without write
  // permission would not stop root.
  std::ofstream(dir_ / "blocker") << "a file where a folder should be";
  writeConfig(container(loggerDoc("c.log"), loggerDoc("blocker/k.log"), loggerDoc("m.log")));
  LoggerSet set = build();
  EXPECT_TRUE(set.common);
  EXPECT_FALSE(set.kymo);
  expectOneDatedLine(err_.str(), "blocker");
}

TEST_F(LogsBuild, AFailedLoadIsRetriedByTheNextGetter) {
  ConfigLoader loader(dir(), out_);
  // A getter loads the configuration on demand. When that fails it returns empty text and leaves
  // the loader unloaded, which is what lets the next getter try again.
  EXPECT_EQ(loader.getCommonLog(), "");
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_NE(out_.str().find("Load logs_config.xml failed"), std::string::npos);

  writeConfig(container(loggerDoc("c.log"), loggerDoc("logs/k.log"), loggerDoc("m.log")));
  // The getter returns the document's text with only the file name rewritten. The logger document
  // isn't parsed at this stage.
  EXPECT_EQ(loader.getKymoLog(), "<logger filename=\"" + dir() + "/logs/k.log\" />");
  EXPECT_TRUE(loader.isLoaded());
  // Empty here means that the element is absent, not that loading failed, so callers need
  // isLoaded() to tell the two apart.
  EXPECT_EQ(loader.getAssistantLog(), "");
}

TEST_F(LogsBuild, AnUnknownAgentDirectoryIsALoadFailure) {
  std::ostringstream out;
  // With an empty directory the path would begin at the root of the file system. The message
  // expected below shows that this is refused instead of being tried as a file.
  ConfigLoader loader("", out);
  loader.LoadConfig();
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_EQ(out.str(),
            "Load logs_config.xml failed, error is: the agent's directory is unknown.\n");
}

TEST_F(LogsBuild, ThePackagedSampleBuildsAllFourLoggers) {
  // Uses the packaged file itself, so renaming a log file or dropping the assistant element there
  // has to be matched by the checks here.
  fs::copy_file(fs::path(AGENT_FIXTURES_DIR) / "../../packaging/logs_config.xml",
                dir_ / "logs_config.xml");
  LoggerSet set = build();
  ASSERT_TRUE(set.common && set.kymo && set.mavro && set.assistant) << out_.str() << err_.str();
  EXPECT_NE(set.assistant.get(), set.kymo.get());
  set.assistant->info("assistant line");
  for (const char* f : {"agent-common.log", "kymo.log", "mavro.log"}) {
    // Nothing was logged to these three, so the files have to be created when the logger is built,
    // not at the first line.
    EXPECT_TRUE(fs::exists(dir_ / "logs" / f)) << f;
  }
  EXPECT_NE(readAll(dir_ / "logs/assistant.log").find("[info] assistant line"), std::string::npos);
}

TEST_F(LogsBuild, ARelativeNameTheRewriteMissedStillLandsInTheAgentDirectory) {
  // The rewrite looks for double quotes, so a name in single quotes passes through it unchanged.
  // The build then has to resolve the relative name against the agent's directory, not the current
  // one.
  writeConfig(container(loggerDoc("c.log"), "<logger filename='single/k.log' pattern='%v'/>",
                        loggerDoc("m.log")));
  LoggerSet set = build();
  ASSERT_TRUE(set.kymo) << err_.str();
  set.kymo->info("beside the agent");
  EXPECT_EQ(readAll(dir_ / "single/k.log"), "beside the agent" + EOL);
}
