/*
 * Signs outgoing requests with the current keys, sends them and reports each outcome back to the
 * key bookkeeping.
 */
#include "core/endpoint/request_sender.h"

#include <chrono>
#include <optional>

#include "core/logs/loggers.h"
#include "core/utils/net/signer.h"

namespace agent::endpoint {

void RequestSender::generateAuthHeader(utils::HttpRequest& req, std::string_view service) {
  auto now = std::chrono::floor<std::chrono::seconds>(config_.clock().now());
  // One snapshot serves the whole signature, so a reload in between cannot mix the project, region
  // and keys of two configurations.
  auto conf = config_.GetConfig();
  // These three headers must be set before the signer runs, since it works from the request as it
  // stands.
  req.headers.set("Content-Type", "application/json; charset=UTF-8");
  req.headers.set("X-Sdk-Date", utils::formatSdkDate(now));
  req.headers.set("X-Project-Id", conf->ProjectId);
  utils::Signer signer{conf->AccessKey, conf->SecretKey,      conf->AKSKToken,
                       conf->RegionId,  std::string(service), {}};
  auto auth = signer.GetAuthorization(&req);
  if (!auth) {
    logs::mavroLogger().error("Get authorization header error, error is {}",
                              auth.error().message());
  }
  // A signing failure does not stop the request; it goes out with an empty Authorization header.
  req.headers.set("Authorization", auth ? *auth : std::string());
  if (!signer.AKSKToken.empty()) req.headers.set("X-Security-Token", signer.AKSKToken);
}

utils::Result<utils::HttpResponse> RequestSender::HTTPSend(utils::HttpRequest req,
                                                           std::string_view service) {
  generateAuthHeader(req, service);
  auto result = http_.send(req, utils::MAX_SEND_RESPONSE_BYTES);
  // An empty optional tells the bookkeeping that no response came, as opposed to an error status.
  config_.keys().recordOutcome(result ? std::optional<long>(result->status) : std::nullopt);
  return result;
}

}  // namespace agent::endpoint
