/*
 * Checks field validation errors, first one by one and then collected in ErrInvalidFields, which
 * puts its object name before the field paths and prints one line per error.
 */
#include "core/utils/text/field_errors.h"

#include <gtest/gtest.h>

namespace {

using agent::utils::ErrInvalidFields;

TEST(FieldErrors, RequiredAndMaxLenTexts) {
  auto req = agent::utils::NewErrFieldRequired("Message");
  EXPECT_EQ(req->Code(), "ParamRequiredError");
  EXPECT_EQ(req->Error(), "ParamRequiredError: missing required field");
  EXPECT_EQ(req->Msg(), "missing required field: Message.");
  EXPECT_EQ(req->Field(), "Message");
  // Naming the object changes the path from "Message" to "Event.Message".
  req->SetObject("Event");
  EXPECT_EQ(req->Field(), "Event.Message");
  EXPECT_EQ(req->Msg(), "missing required field: Message.") << "the object is not in the message";

  auto len = agent::utils::NewErrFieldMaxLen("Message", 130048);
  EXPECT_EQ(len->Code(), "FieldLengthError");
  EXPECT_EQ(len->Error(), "FieldLengthError: field length over the threshold 130048");
  EXPECT_EQ(len->Msg(), "field length over the threshold 130048: Message.");
  EXPECT_EQ(len->threshold(), 130048);
}

TEST(FieldErrors, InvalidFieldsStampsObjectAndRendersOneLineEach) {
  ErrInvalidFields errs;
  errs.Object = "LogEventMessage";
  EXPECT_EQ(errs.Len(), 0u);
  EXPECT_EQ(errs.Error(), "");

  errs.Add(agent::utils::NewErrFieldRequired("LogGroupId"));
  errs.Add(agent::utils::NewErrFieldMaxLen("Message", 130048));
  // A null error is dropped, so three Add calls leave a length of 2.
  errs.Add(nullptr);
  ASSERT_EQ(errs.Len(), 2u);
  EXPECT_EQ(errs.Errs[0]->Field(), "LogEventMessage.LogGroupId");
  EXPECT_EQ(errs.Errs[1]->Field(), "LogEventMessage.Message");
  // Each line is "- ", the error's Msg() and a newline, the last line included, in the order of
  // adding.
  EXPECT_EQ(errs.Error(),
            "- missing required field: LogGroupId.\n"
            "- field length over the threshold 130048: Message.\n");
}

}  // namespace
