/*
 * Checks a test folder's conf.json and then builds the production context over that folder. A
 * missing or undecodable conf.json passes the check; a metadata endpoint off loopback ends the
 * whole test process.
 */
#include "support/test_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/utils/text/json.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

void refuseRealMetadata(const std::string& agentDir) {
  auto path = std::filesystem::path(agentDir) / "conf.json";
  if (!std::filesystem::exists(path)) return;
  auto conf = agent::utils::parseGeneralConfig(readText(path));
  if (!conf) return;  // the store reports it; nothing can be fetched from an unread file
  if (!isLoopbackUrl(conf->MetadataEndpoint)) {
    ADD_FAILURE() << "conf.json in " << agentDir << " names the metadata service "
                  << conf->MetadataEndpoint << "; tests may only use loopback";
    // ADD_FAILURE only records the failure and returns; without the abort the constructor would go
    // on to build the context.
    std::abort();
  }
}

}  // namespace

// The comma expression runs the check first and then yields agentDir, so a refused folder does not
// reach AgentContext.
TestContext::TestContext(std::string agentDir, const agent::runtime::Clock& clock,
                         agent::process::StatsSource& stats,
                         agent::process::ProcessSource& processes)
    : context_((refuseRealMetadata(agentDir), agentDir),
               {.clock = &clock,
                .stats = &stats,
                .processes = &processes,
                .workDir = agentDir,
                .ports = [this](const agent::utils::GeneralConfigStore& general) {
                  // Evaluated at each call, so setPorts also works after construction.
                  return ports_ ? *ports_ : general.portSettings();
                }}) {}

void TestContext::setPorts(agent::utils::PortSettings ports) {
  ports_ = ports;
}

}  // namespace testsupport
