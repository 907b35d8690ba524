#include "core/utils/json.h"

#include <gtest/gtest.h>

namespace json = agent::utils::json;

TEST(JsonRead, KeysMatchWithoutCaseAndLastMemberWins) {
  auto doc = json::parse(R"({"projectid":"a","Other":1,"PROJECTID":"b"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::getString(*doc, "ProjectId").value(), "b");
  EXPECT_EQ(json::getString(*doc, "Missing", "dflt").value(), "dflt");
  EXPECT_EQ(json::find(*doc, "other")->get<int>(), 1);
}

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
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{} x"}) {
    EXPECT_FALSE(json::parse(text)) << text;
  }
}

TEST(JsonWrite, EscapesHtmlCharactersAndReplacesInvalidUtf8) {
  std::string out;
  json::appendString(out, "a<b>&\"c\"\\\n\x01 h\xC3\xA9 bad\xFF end\xE2\x82");
  EXPECT_EQ(out,
            "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001 h\xC3\xA9 bad\xEF\xBF\xBD "
            "end\xEF\xBF\xBD\xEF\xBF\xBD\"");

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
  w.beginObject().key("a").beginArray().value(1).value("x").null().endArray();
  w.key("b").beginObject().endObject().key("c").value(true).endObject();
  EXPECT_EQ(out, R"({"a":[1,"x",null],"b":{},"c":true})");
}
