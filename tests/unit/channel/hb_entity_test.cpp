/*
 * These tests pin the JSON of a heartbeat and the queues beside it. The outgoing half runs from
 * NewHBEntity to toJson and is compared as text, so member order and escaping matter. The incoming
 * half runs through parseHBResponse, whose result tests false when the body cannot be used.
 */
#include "core/channel/hb_entity.h"

#include <gtest/gtest.h>

#include "core/channel/channels.h"
#include "core/channel/mavro_errors.h"
#include "platform/build_info.h"

using namespace agent::channel;

TEST(HBEntity, MapStatus) {
  EXPECT_EQ(MapStatus(0), "running");
  EXPECT_EQ(MapStatus(1), "stopped");
  EXPECT_EQ(MapStatus(2), "upgrading");
  // Only 0 to 2 have names; a value just past them or below zero falls back to "unknown".
  EXPECT_EQ(MapStatus(3), "unknown");
  EXPECT_EQ(MapStatus(-1), "unknown");
}

TEST(HBEntity, ExactJsonWithEmptyDetails) {
  auto e = NewHBEntity("i-1", STATUS_RUNNING, 1765865400000, "", "");
  EXPECT_EQ(e.toJson(),
            R"({"instance_id":"i-1","status":"running","time":1765865400000,"meta_data":)"
            R"({"version":"1.1.5","os_name":")" +
                std::string(agent::platform::buildOsName()) +
                R"(","os_arch":"amd64",)"
                R"("MAVRO":{"enable":true,"detail":""},"KYMO":{"enable":true,"detail":""}}})");
}

TEST(HBEntity, DetailTextIsAnEscapedString) {
  auto e = NewHBEntity("i", STATUS_STOPPED, 5, R"({"errors":[]})", "a\"<b");
  std::string j = e.toJson();
  // The detail is JSON carried as a string, so its quotes arrive escaped and it is not a nested
  // object.
  EXPECT_NE(j.find(R"("MAVRO":{"enable":true,"detail":"{\"errors\":[]}"})"), std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("KYMO":{"enable":true,"detail":"a\"\u003cb"})"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("status":"stopped")"), std::string::npos);
}

TEST(HBResponse, ReadsStringMembersIgnoringCase) {
  // An unknown member may hold an object without spoiling the parse; a known member may not, as
  // the next test shows.
  auto r = parseHBResponse(R"({"VERSION":"1.1.6","unknown":{"x":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version, "1.1.6");
  EXPECT_EQ(r->DownloadUrl, "");
  EXPECT_EQ(r->MavroConfig, "");
  EXPECT_EQ(r->KymoConfig, "");
  EXPECT_EQ(r->Md5, "");

  auto full = parseHBResponse(
      R"({"version":"1","download_url":"u","mavro_config":"m","kymo_config":"k","Md5":"D"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->DownloadUrl, "u");
  EXPECT_EQ(full->MavroConfig, "m");
  EXPECT_EQ(full->KymoConfig, "k");
  EXPECT_EQ(full->Md5, "D");
}

TEST(HBResponse, AnyNonStringMemberMakesItUnreadable) {
  for (const char* body : {R"({"mavro_config":{"a":1}})", R"({"version":1})", R"({"md5":["x"]})",
                           "", "not json", "[]"}) {
    EXPECT_FALSE(parseHBResponse(body)) << body;
  }
}

TEST(Queues, CapacitiesAndMavroErrorQueueNeverBlocks) {
  Queues queues;
  EXPECT_EQ(queues.kymoConfig.capacity(), 20u);
  EXPECT_EQ(queues.mavroConfig.capacity(), 20u);
  EXPECT_EQ(queues.servicesData.capacity(), 20u);

  agent::channel::MavroErrorQueue errs;
  // Codes run from C0 to C149; the first hundred stay, so overflow drops the newest.
  for (int k = 0; k < 150; ++k) errs.PushError({"C" + std::to_string(k), "m"});
  std::string detail = errs.GetMavroDetail();
  EXPECT_TRUE(detail.starts_with(R"({"errors":[{"code":"C0","message":"m"})")) << detail;
  EXPECT_NE(detail.find("\"C99\""), std::string::npos);
  EXPECT_EQ(detail.find("\"C100\""), std::string::npos) << "records beyond 100 are dropped";
  // The first read emptied the queue.
  EXPECT_EQ(errs.GetMavroDetail(), R"({"errors":[]})");
}
