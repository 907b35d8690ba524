#pragma once
// The metrics-service tests use the shared test support: a temporary agent folder, a capture of
// kymoLogger's messages and a deadline wait.
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_context.h"
#include "support/wait.h"

namespace kymotest {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::waitUntil;
using TempAgentDir = testsupport::TempDir;

}  // namespace kymotest
