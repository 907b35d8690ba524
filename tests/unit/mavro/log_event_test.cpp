// Log batches: their exact wire form and the server's error body.
#include "core/mavro/event/log_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ev = agent::mavro::event;

// The body is compared byte for byte, so key order, number form and the escaping of each string
// are all part of what is checked.
TEST(LogEventJson, WritesTheExactCompactBody) {
  ev::LogEventMessage m;
  // The line number is the largest unsigned 64-bit value, so it survives only if it is written as
  // an unsigned integer and passes through neither a signed type nor a double.
  m.LogEvents.push_back({"first <a> & \"b\"\n\tend", 1714566896789, "C:\\logs\\a.log", "10.0.0.5",
                         "host-a", 18446744073709551615ull});
  // Stray bytes, a whole two-byte character, a three-byte character cut short.
  m.LogEvents.push_back({"bad \xff\xfe byte, ok \xc3\xa9 cut \xe2\x82", 1, "/p", "ip", "h", 0});
  m.LogTopicId = "t<1>";
  m.LogGroupId = "g&1";
  // Text already in the buffer must still be there afterwards, which shows that appendJson adds to
  // the string and does not replace it.
  std::string out = "kept:";
  ev::appendJson(out, m);
  EXPECT_EQ(out,
            "kept:"
            R"({"log_events":[{"message":"first \u003ca\u003e \u0026 \"b\"\n\tend",)"
            R"("time":1714566896789,"path":"C:\\logs\\a.log","ip":"10.0.0.5",)"
            R"("host_name":"host-a","line_no":18446744073709551615},)"
            "{\"message\":\"bad \xef\xbf\xbd\xef\xbf\xbd byte, ok \xc3\xa9 cut "
            "\xef\xbf\xbd\xef\xbf\xbd\","
            R"("time":1,"path":"/p","ip":"ip","host_name":"h","line_no":0}],)"
            R"("log_topic_id":"t\u003c1\u003e","log_group_id":"g\u00261"})");
}

TEST(LogEventJson, TheReleasingFormWritesTheSameTextAndKeepsTheIds) {
  ev::LogEventMessage m;
  m.LogEvents.push_back(
      {"first <a> & \"b\"\n", 1714566896789, "C:\\logs\\a.log", "10.0.0.5", "host-a", 7});
  m.LogEvents.push_back({"bad \xff byte " + std::string(300, 'x'), 1, "/p", "ip", "h", 0});
  m.LogTopicId = "t<1>";
  m.LogGroupId = "g&1";
  // The plain form has to run first, because the releasing form empties LogEvents and would leave
  // nothing to compare with.
  std::string want = "kept:";
  ev::appendJson(want, m);
  std::string out = "kept:";
  ev::appendJsonReleasing(out, m);
  EXPECT_EQ(out, want);
  EXPECT_TRUE(m.LogEvents.empty());
  EXPECT_EQ(m.LogTopicId, "t<1>");
  EXPECT_EQ(m.LogGroupId, "g&1");
}

TEST(LogEventJson, ControlCharactersAreEscaped) {
  ev::LogEventMessage m;
  m.LogEvents.push_back({std::string("a\x01\r\x1f", 4), 1, "p", "i", "h", 1});
  std::string out;
  ev::appendJson(out, m);
  // Carriage return has a short escape, while 01 and 1f have none and take the four-digit form.
  EXPECT_NE(out.find(R"("message":"a\u0001\r\u001f")"), std::string::npos) << out;
}

TEST(LogEventErrorResponse, ReadsKeysInAnyCaseAndLeavesWhatItCannotReadEmpty) {
  struct Case {
    const char* body;
    std::string code, details;
  };
  // Fields are read independently: a code of the wrong type stays empty while the details beside
  // it are kept. A body that is not whole JSON gives nothing, even when the code stood complete
  // before the cut, as in the last case.
  const std::vector<Case> cases = {
      {R"({"message":{"code":"MAVRO.0302","details":"too old"}})", "MAVRO.0302", "too old"},
      {R"({"MESSAGE":{"Code":"MAVRO.0307","DeTaIlS":"quota"},"extra":1})", "MAVRO.0307", "quota"},
      {R"({"message":{"code":123,"details":"kept"}})", "", "kept"},
      {R"({"message":{"code":"c","details":null}})", "c", ""},
      {R"({"message":"flat"})", "", ""},
      {R"({"code":"MAVRO.0302"})", "", ""},
      {"<html>502</html>", "", ""},
      {"", "", ""},
      {R"({"message":{"code":"MAVRO.0302")", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ev::parseErrorResponse(c.body);
    EXPECT_EQ(r.Message.Code, c.code);
    EXPECT_EQ(r.Message.Details, c.details);
  }
}

}  // namespace
