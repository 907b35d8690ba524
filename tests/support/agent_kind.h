#pragma once
// Tests of the end-to-end suite that cannot apply to the Windows agent (or only to it) say so
// with the reason, as a test property the report keeps and as the skip message.
#include <gtest/gtest.h>

#include "support/agent_home.h"

#define SKIP_ON_WINDOWS_AGENT(reason)                            \
  do {                                                           \
    if (::testsupport::windowsAgentUnderTest()) {                \
      ::testing::Test::RecordProperty("not_on_windows", reason); \
      GTEST_SKIP() << "not on the Windows agent: " << (reason);  \
    }                                                            \
  } while (0)

#define SKIP_ON_LINUX_AGENT(reason)                            \
  do {                                                         \
    if (!::testsupport::windowsAgentUnderTest()) {             \
      ::testing::Test::RecordProperty("windows_only", reason); \
      GTEST_SKIP() << "Windows agent only: " << (reason);      \
    }                                                          \
  } while (0)
