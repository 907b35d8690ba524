// The pull and reply documents: what the agent reads from the server and writes to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assistant/task/model/task_pulled.h"
#include "core/assistant/task/reply.h"

using namespace agent::assistant::task;

namespace {

TEST(TaskPulledParse, AnswersDecodeAsTheServerMeantOrFailWhole) {
  // "TASKS" and "Work_Path" differ in case from the "tasks" and "cmd_meta" style used elsewhere
  // and must still be matched, while the unknown "extra" is ignored. The two invocation ids differ
  // ("i" outside, "x" in cmd_meta) so that a mix-up would show.
  auto full = parsePullTaskResp(
      R"({"TASKS":[{"task_id":"t","invocation_id":"i","command":"RUN_SHELL","timeout":5,)"
      R"("cron":"@hourly","cmd_meta":{"Work_Path":"/w","command":"ls","invocation_id":"x"},)"
      R"("extra":1}]})");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->size(), 1u);
  const TaskPulled& t = (*full)[0];
  EXPECT_EQ(t.TaskId, "t");
  EXPECT_EQ(t.InvocationId, "i");
  EXPECT_EQ(t.Timeout, 5);
  EXPECT_EQ(t.Cron, "@hourly");
  EXPECT_EQ(t.Meta.WorkPath, "/w");
  EXPECT_EQ(t.Meta.Command, "ls");
  EXPECT_EQ(t.Meta.InvocationId, "x");

  struct Case {
    const char* body;
    bool ok;
    std::size_t tasks;
  };
  // An absent, null or empty list is a good answer with no tasks. A wrong type anywhere fails the
  // whole answer: "5" and 1.5 are not converted to an integer timeout.
  for (const Case& c : {
           Case{"{}", true, 0},
           Case{R"({"tasks":null})", true, 0},
           Case{R"({"tasks":[]})", true, 0},
           Case{R"({"tasks":[{"invocation_id":"a"}]})", true, 1},  // no cmd_meta: empty
           Case{"not json", false, 0},
           Case{"[]", false, 0},
           Case{R"({"tasks":{}})", false, 0},
           Case{R"({"tasks":[{"timeout":"5"}]})", false, 0},
           Case{R"({"tasks":[{"timeout":1.5}]})", false, 0},
           Case{R"({"tasks":[{"cmd_meta":"ls"}]})", false, 0},
       }) {
    auto r = parsePullTaskResp(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->size(), c.tasks) << c.body;
    }
  }
}

TEST(TaskReplyDocs, TheReportIsByteExactAndAnswersDecode) {
  // The last value of the row is a null pointer and leaves no trace in the expected text.
  ReplyTaskRequestBody body{
      "i-1", {{"t1", "a", "SUCCEEDED", "", R"({"exit_code":0,"std_out":"<"})", nullptr}}};
  EXPECT_EQ(
      marshalReplyTaskRequestBody(body),
      R"({"instance_id":"i-1","tasks":[{"task_id":"t1","invocation_id":"a",)"
      R"("status":"SUCCEEDED","err_no":"","output":"{\"exit_code\":0,\"std_out\":\"\u003c\"}"}]})");
  // No tasks must give [], not null or a left-out key.
  EXPECT_EQ(marshalReplyTaskRequestBody({"i-1", {}}), R"({"instance_id":"i-1","tasks":[]})");

  auto ok = parseReplyTaskResp(R"({"Succeeded_List":["a","b"],"failed_list":["c"]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->SucceededList, (std::vector<std::string>{"a", "b"}));
  // One element that is not a string fails the whole answer.
  EXPECT_FALSE(parseReplyTaskResp(R"({"succeeded_list":[1]})"));
  EXPECT_FALSE(parseReplyTaskResp("<html>"));
}

}  // namespace
