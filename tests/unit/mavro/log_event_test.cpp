// Log batches: their exact wire form, their field checks and the server's error body.
#include "core/mavro/event/log_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ev = agent::mavro::event;

ev::Event validEvent() {
  return {"msg", 1714566896789, "/var/log/a.log", "10.0.0.5", "host", 7};
}

// "Object.Field/Code" of each failing field, in order.
std::vector<std::string> failures(const std::optional<agent::utils::ErrInvalidFields>& errs) {
  std::vector<std::string> out;
  if (!errs) return out;
  for (const auto& e : errs->Errs) out.push_back(e->Field() + "/" + e->Code());
  return out;
}

TEST(LogEventJson, WritesTheExactCompactBody) {
  ev::LogEventMessage m;
  m.LogEvents.push_back({"first <a> & \"b\"\n\tend", 1714566896789, "C:\\logs\\a.log", "10.0.0.5",
                         "host-a", 18446744073709551615ull});
  // Stray bytes, a whole two-byte character, a three-byte character cut short.
  m.LogEvents.push_back({"bad \xff\xfe byte, ok \xc3\xa9 cut \xe2\x82", 1, "/p", "ip", "h", 0});
  m.LogTopicId = "t<1>";
  m.LogGroupId = "g&1";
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

TEST(LogEventJson, ControlCharactersAreEscaped) {
  ev::LogEventMessage m;
  m.LogEvents.push_back({std::string("a\x01\r\x1f", 4), 1, "p", "i", "h", 1});
  std::string out;
  ev::appendJson(out, m);
  EXPECT_NE(out.find(R"("message":"a\u0001\r\u001f")"), std::string::npos) << out;
}

TEST(LogEventValidate, ListsEveryFailingFieldInOrder) {
  struct Case {
    const char* name;
    ev::Event e;
    std::vector<std::string> want;
  };
  auto with = [](auto change) {
    auto e = validEvent();
    change(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"valid", validEvent(), {}},
      {"all empty",
       ev::Event{},
       {"Event.Message/ParamRequiredError", "Event.Time/ParamRequiredError",
        "Event.HostName/ParamRequiredError", "Event.Ip/ParamRequiredError",
        "Event.Path/ParamRequiredError"}},
      {"message at the limit",
       with([](ev::Event& e) { e.Message.assign(ev::MAX_MESSAGE_BYTES, 'x'); }),
       {}},
      {"message over the limit",
       with([](ev::Event& e) { e.Message.assign(ev::MAX_MESSAGE_BYTES + 1, 'x'); }),
       {"Event.Message/FieldLengthError"}},
      {"line number 0 is fine", with([](ev::Event& e) { e.LineNumber = 0; }), {}},
      {"no ip", with([](ev::Event& e) { e.Ip.clear(); }), {"Event.Ip/ParamRequiredError"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failures(ev::Validate(c.e)), c.want);
  }
  auto tooLong = ev::Validate(with([](ev::Event& e) { e.Message.assign(130049, 'x'); }));
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->Error(), "- field length over the threshold 130048: Message.\n");
}

TEST(LogEventValidate, ChecksTheBatchSizeAndIds) {
  ev::LogEventMessage m;
  EXPECT_EQ(failures(ev::Validate(m)),
            (std::vector<std::string>{"LogEventMessage.LogEvents/ParamRequiredError",
                                      "LogEventMessage.LogGroupId/ParamRequiredError",
                                      "LogEventMessage.LogTopicId/ParamRequiredError"}));
  m.LogGroupId = "g";
  m.LogTopicId = "t";
  m.LogEvents.assign(ev::MAX_EVENTS_PER_BATCH, validEvent());
  EXPECT_FALSE(ev::Validate(m));
  m.LogEvents.push_back(validEvent());
  EXPECT_EQ(failures(ev::Validate(m)),
            std::vector<std::string>{"LogEventMessage.LogEvents/FieldLengthError"});
}

TEST(LogEventErrorResponse, ReadsKeysInAnyCaseAndLeavesWhatItCannotReadEmpty) {
  struct Case {
    const char* body;
    std::string code, details;
  };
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
