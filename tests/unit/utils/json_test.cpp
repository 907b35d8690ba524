/*
 * Feeds small documents and byte strings to the JSON helpers and compares the results with exact
 * text, so a change in wording or escaping shows up here. The read tests go through parse, whose
 * result is tested as a boolean before it is dereferenced or asked for its error. The write tests
 * hand an output string to the append functions or to Writer, which add to it. Bytes that are not
 * valid UTF-8 run through both halves: they become U+FFFD in values, keys, messages and written
 * text, one replacement per bad byte.
 */
#include "core/utils/text/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/utils/text/utf8.h"

namespace json = agent::utils::json;

namespace {

// U+FFFD as its three UTF-8 bytes, so it can be joined to expected strings that are compared byte
// for byte.
constexpr const char* FFFD = "\xEF\xBF\xBD";

// Returns an empty string when n is zero or negative. The nesting test relies on that when it
// wraps an object zero times.
std::string repeat(const char* s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

}  // namespace

// Both "projectid" and "PROJECTID" match the name asked for, and the later one decides, so the
// answer is "b". The default is used only when no member matches.
TEST(JsonRead, KeysMatchWithoutCaseAndLastMemberWins) {
  auto doc = json::parse(R"({"projectid":"a","Other":1,"PROJECTID":"b"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::getString(*doc, "ProjectId").value(), "b");
  EXPECT_EQ(json::getString(*doc, "Missing", "dflt").value(), "dflt");
  EXPECT_EQ(json::find(*doc, "other")->get<int>(), 1);
}

// The getters do not convert: the text "true" is not a bool, 1.5 is not cut to an int and -1 does
// not wrap to a large unsigned value. Null is treated like an absent member, so the caller's
// default stands.
TEST(JsonRead, TypedGettersRefuseOtherTypes) {
  auto doc = json::parse(R"({"s":1,"b":"true","i":1.5,"u":-1,"n":"2","nul":null})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(json::getString(*doc, "s"));
  EXPECT_FALSE(json::getBool(*doc, "b"));
  EXPECT_FALSE(json::getInt(*doc, "i"));
  EXPECT_FALSE(json::getUint(*doc, "u"));
  EXPECT_FALSE(json::getNumber(*doc, "n"));
  EXPECT_EQ(json::getString(*doc, "nul", "keep").value(), "keep") << "null leaves the default";
  EXPECT_EQ(json::getNumber(*doc, "u").value(), -1.0) << "an integer is a number";
}

TEST(JsonRead, MalformedTextIsAnError) {
  // In order: no text at all, an object cut short, a member without a value, a trailing comma, and
  // extra text after a complete document.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{} x"}) {
    EXPECT_FALSE(json::parse(text)) << text;
  }
}

// A byte in a legacy code page reads as U+FFFD (one per byte that starts no valid character)
// wherever it stands, instead of making the whole document unreadable.
TEST(JsonRead, InvalidUtf8ReadsAsReplacementCharacter) {
  // One row gives the bytes as they arrive and the text they must read as. A cut-off sequence
  // counts by byte: E2 82 at the end gives two replacements, F0 9F 98 before '!' gives three and
  // leaves the '!' in place.
  struct Case {
    const char* what;
    std::string raw;
    std::string read;
  } cases[] = {
      {"Latin-1 byte", "caf\xE9", std::string("caf") + FFFD},
      {"lone continuation byte", "a\x80z", std::string("a") + FFFD + "z"},
      {"truncated sequence at the end", "x\xE2\x82", "x" + repeat(FFFD, 2)},
      {"truncated sequence before ASCII", "\xF0\x9F\x98!", repeat(FFFD, 3) + "!"},
      {"overlong form of '/'", "\xC0\xAF", repeat(FFFD, 2)},
      {"overlong three-byte form", "\xE0\x80\xAF", repeat(FFFD, 3)},
      {"surrogate U+D800 encoded in UTF-8", "\xED\xA0\x80", repeat(FFFD, 3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(FFFD, 4)},
      {"valid multibyte untouched", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A row is valid text exactly when reading leaves it unchanged, so no separate flag has to be
    // kept in step with the table.
    const bool valid = c.raw == c.read;
    EXPECT_EQ(json::invalidUtf8Bytes(c.raw) == 0, valid);
    auto repaired = json::replaceInvalidUtf8(c.raw);
    // The repair function gives a value only if it had something to replace. That is why the next
    // check falls back to the raw text with value_or.
    EXPECT_EQ(repaired.has_value(), !valid) << "valid text is not copied";
    EXPECT_EQ(repaired.value_or(c.raw), c.read) << "the sequence at the very end of the text";

    // In a value, in a key, and in a document that ends right after the bad bytes.
    auto doc = json::parse("{\"v\":\"" + c.raw + "\",\"" + c.raw + "\":1}");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(json::getString(*doc, "v").value(), c.read);
    // The key is looked up in its repaired form, since the reader replaces bad bytes in member
    // names as it does in values.
    EXPECT_NE(json::find(*doc, c.read), nullptr);
    auto bare = json::parse("\"" + c.raw + "\"");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->get<std::string>(), c.read);
  }
}

TEST(JsonRead, ErrorTextsAreSafeToLog) {
  // The reader quotes where it stopped: here the first byte of a two-byte character, or a stray
  // byte outside any string.
  for (std::string text : {"{\"a\": \xC3\xA9}", "{\"a\": \xE9}", "[1, \"\xE9\" x]"}) {
    // The parse must fail here even though bad bytes are replaced: a replacement character outside
    // a string is still not JSON, and neither is a valid é.
    auto doc = json::parse(text);
    ASSERT_FALSE(doc) << text;
    // The message goes to the log, so it must be valid UTF-8 itself even if the text it reports on
    // is not. Cutting a two-byte character after its first byte would break this.
    EXPECT_EQ(json::invalidUtf8Bytes(doc.error().message()), 0u) << doc.error().message();
  }
}

TEST(JsonText, LogSafeCopiesAndTheNoteNamesTheSource) {
  EXPECT_EQ(json::logSafe("fine \xC3\xA9"), "fine \xC3\xA9");
  EXPECT_EQ(json::logSafe("body \xE9\xFF end"), "body " + repeat(FFFD, 2) + " end");
  EXPECT_FALSE(json::invalidUtf8Note("{\"a\":\"\xC3\xA9\"}", "/opt/agent/conf.json"));
  // The 't' between the two E9 bytes is valid and is not counted, which gives the 2 in the note.
  auto note = json::invalidUtf8Note("{\"a\":\"\xE9t\xE9\"}", "/opt/agent/conf.json");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "/opt/agent/conf.json is not valid UTF-8: 2 byte(s) read as U+FFFD");
}

TEST(JsonWrite, EscapesHtmlCharactersAndReplacesInvalidUtf8) {
  std::string out;
  // The input mixes markup characters, a quote, a backslash, a newline, a control byte, a valid é
  // and two kinds of bad bytes. The blank after \x01 and after \xFF also ends the hex escape in
  // the C++ literal; a hex digit there would be taken as part of it.
  json::appendString(out, "a<b>&\"c\"\\\n\x01 h\xC3\xA9 bad\xFF end\xE2\x82");
  EXPECT_EQ(out,
            "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001 h\xC3\xA9 bad\xEF\xBF\xBD "
            "end\xEF\xBF\xBD\xEF\xBF\xBD\"");

  // "z" is set before "a" on purpose: an object that sorted its keys would write them the other
  // way round and fail the comparison.
  json::OrderedJson doc;
  doc["z"] = "<&>";
  doc["a"] = 1;
  EXPECT_EQ(json::dump(doc), R"({"z":"\u003c\u0026\u003e","a":1})") << "declaration order kept";
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},
               {2, "2"},
               {0.5, "0.5"},
               {12.34, "12.34"},
               {-3.25, "-3.25"},
               {1e21, "1e+21"},
               {1e-7, "1e-07"},
               {123456789.0, "123456789"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    std::string out;
    json::appendNumber(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, WriterPlacesCommas) {
  std::string out;
  json::Writer w(out);
  // The calls cover the places where a comma can go wrong: between array items, before a key that
  // follows a closed array, and after an empty object, which must not swallow the comma before
  // "c".
  w.beginObject().key("a").beginArray().value(1).value("x").null().endArray();
  w.key("b").beginObject().endObject().key("c").value(true).endObject();
  EXPECT_EQ(out, R"({"a":[1,"x",null],"b":{},"c":true})");
}

// The escaper appends clean runs at once; it must write exactly what escaping one byte at a time
// writes, whatever mix of plain, escaped, multibyte and invalid bytes meets at the run edges.
TEST(JsonWrite, RunWiseEscapingMatchesByteWiseEscaping) {
  // The reference escaper: slow and simple, one character per round, so that its result can be
  // checked by reading it. A change to the escaping rules has to be made here as well.
  auto byteWise = [](std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        // A length of 0 means that no valid character starts at i. Then one U+FFFD is written and
        // the index moves by a single byte, so the byte after it gets its own chance to start a
        // character.
        const std::size_t n = agent::utils::utf8CharLength(s, i);
        out += n ? std::string(s.substr(i, n)) : std::string(FFFD);
        i += n ? n : 1;
        continue;
      }
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    return out + "\"";
  };
  // The pieces can join into something new: E2 82 followed by 80 is a valid three-byte character,
  // while E2 82 followed by "a" is two bad bytes. Random order brings up such edges without
  // listing them.
  const std::string pieces[] = {"a",
                                "metric_name",
                                "\"",
                                "\\",
                                "<",
                                ">",
                                "&",
                                "\n",
                                "\x01",
                                "\x1F",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xE9",
                                "\x80",
                                "\xE2\x82",
                                " ",
                                "\x7F"};
  // The seed is fixed so that a failing input comes up again on the next run with the same
  // library.
  std::mt19937 rng(20261216);
  // Both bounds are inclusive, hence the size minus one. A length of 0 tests the empty string,
  // which must still be written as a pair of quotes.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 12);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (std::size_t k = len(rng); k > 0; --k) s += pieces[pick(rng)];
    // Starting from text that is not empty shows that appendString adds to the buffer and does not
    // clear it.
    std::string out = "prefix";
    json::appendString(out, s);
    ASSERT_EQ(out, "prefix" + byteWise(s)) << "input: " << s;
  }
}

// A parse error never quotes the document: a conf.json cut inside its SecretKey would otherwise
// put the key into the log at every retry.
TEST(JsonRead, ParseErrorsGiveThePositionAndNeverTheText) {
  const std::string secret = "S3cr3tK3yValue";
  struct Case {
    const char* what;
    std::string text;
    std::string position;
  } cases[] = {
      {"missing closing quote", "{\"AccessKey\":\"ak\",\n\"SecretKey\":\"" + secret + "}",
       "line 2, column"},
      {"tab inside the value", "{\"SecretKey\":\"" + secret + "\t" + secret + "\"}",
       "line 1, column"},
      {"control byte after the key", "{\"securitytoken\":\"" + secret + "\x01\"}", "line 1"},
      {"bad escape", "{\"secret\":\"" + secret + "\\q\"}", "line 1"},
      {"trailing garbage", "{}\n\n " + secret, "line 3, column 2"},
      {"huge number", "{\"n\":1e999999,\"k\":\"" + secret + "\"}", ""},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    ASSERT_FALSE(doc) << c.what;
    const std::string& msg = doc.error().message();
    // Searching for the first six characters also catches a message that quotes only the start of
    // the key.
    EXPECT_EQ(msg.find(secret.substr(0, 6)), std::string::npos) << c.what << ": " << msg;
    // The nlohmann parser words its messages with "last read" followed by the input it stopped at,
    // so that phrase must be gone too.
    EXPECT_EQ(msg.find("last read"), std::string::npos) << c.what << ": " << msg;
    EXPECT_NE(msg.find(c.position), std::string::npos) << c.what << ": " << msg;
  }
}

// Nesting is bounded before any tree is built: a document of brackets costs one scan, and a deep
// member cannot exhaust the stack.
TEST(JsonRead, NestingDeeperThanTheLimitIsRefused) {
  // Both helpers build exactly the depth asked for. In objects the innermost {} is itself a level,
  // so only depth - 1 wrappers go round it: depth 3 gives {"a":{"a":{}}}.
  auto arrays = [](int depth) { return repeat("[", depth) + repeat("]", depth); };
  auto objects = [](int depth) {
    return repeat("{\"a\":", depth - 1) + "{}" + repeat("}", depth - 1);
  };
  EXPECT_TRUE(json::parse(arrays(json::MAX_DEPTH)));
  EXPECT_TRUE(json::parse(objects(json::MAX_DEPTH)));
  // One level past the limit must fail in both shapes. The last input is 16 MiB of opening
  // brackets that are not closed, and it must be reported as too deep, not as cut short.
  for (const std::string& deep :
       {arrays(json::MAX_DEPTH + 1), objects(json::MAX_DEPTH + 1), std::string(16u << 20, '[')}) {
    auto doc = json::parse(deep);
    ASSERT_FALSE(doc);
    // The expected text spells out 64, while the inputs follow MAX_DEPTH, so the two have to
    // change together.
    EXPECT_NE(doc.error().message().find("nested deeper than 64 levels"), std::string::npos)
        << doc.error().message();
  }
  // The 200 brackets would exceed the limit if they counted. The escaped quote after them does not
  // end the string, so the bracket behind it is text too.
  const std::string inString = "[\"" + std::string(200, '[') + "\\\"[\"]";
  EXPECT_TRUE(json::parse(inString)) << "brackets inside a string do not count";
}

// Untrusted text cannot forge a line of the agent's log.
TEST(JsonLogSafe, LineBreaksAndControlsAreEscaped) {
  EXPECT_EQ(json::logSafe("a\nb\r\nc"), "a\\nb\\r\\nc");
  // Only the control byte is rewritten; the "[31m" after it is printable and stays, but no longer
  // acts as a terminal colour code. DEL, 0x7F, counts as a control although it lies above the
  // printable range, and a tab is let through.
  EXPECT_EQ(json::logSafe("x\x1b[31my\x7f"), "x\\x1b[31my\\x7f");
  EXPECT_EQ(json::logSafe("tab\tkept"), "tab\tkept");
  EXPECT_EQ(json::logSafe("caf\xE9"), std::string("caf") + FFFD);
}
