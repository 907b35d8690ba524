/*
 * Sends reports as HTTP POSTs and boils each outcome down to a bool. The three senders differ in
 * how they get the body and in what they log; they share post, which returns the response, or
 * nothing once it has logged why there is none. A sender therefore adds its own outcome line only
 * when a status came back, and takes 201 as success and every other status as failure.
 */
#include "core/kymo/report/send.h"

#include <optional>
#include <utility>

#include "core/endpoint/endpoint_client.h"
#include "core/kymo/model/build.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"

namespace agent::kymo::report {
namespace {

constexpr long CREATED = 201;

// Signs and sends a POST, logging why no response came (with the URL when `namingUrl`); the
// response otherwise.
std::optional<utils::HttpResponse> post(KymoContext& ctx, const std::string& url, std::string body,
                                        bool namingUrl) {
  auto& log = logs::kymoLogger();
  auto resp = endpoint::EndpointClient(ctx.sender, "KYMO").post(url, std::move(body));
  if (resp) return std::move(*resp);
  const auto& failure = resp.error();
  // The Request step is worded as a creation failure and every other step as a request failure;
  // together with namingUrl this picks one of four messages.
  const bool request = failure.step == endpoint::PostFailure::Step::Request;
  const std::string& why = failure.error.message();
  if (namingUrl && request) {
    log.error("Create request Error: {}, url is: {}", why, url);
  } else if (namingUrl) {
    log.error("request error {}, url is: {}", why, url);
  } else if (request) {
    log.error("Create request Error:{}", why);
  } else {
    log.error("request error {}", why);
  }
  return std::nullopt;
}

}  // namespace

std::string BuildURL(KymoContext& ctx, std::string_view destURI) {
  return endpoint::BuildURL(ctx.kymoConfig.get()->Endpoint, ctx.general.GetConfig()->ProjectId,
                            destURI);
}

bool SendMetricData(KymoContext& ctx, const std::string& url, const model::InputMetric& input,
                    bool aggregated) {
  auto& log = logs::kymoLogger();
  std::string body;
  model::appendJson(body, model::BuildKymoMetricData(input, aggregated, *ctx.general.GetConfig()));
  // Logged before the post, because body is moved into it and must not be read afterwards.
  log.debug("Result metricData to send: {}", body);

  auto resp = post(ctx, url, std::move(body), false);
  if (!resp) return false;
  if (resp->status == CREATED) {
    log.info("Send metric successfully, url is: {}", url);
    return true;
  }
  log.error("Failed to send metric, url is: {}, response code: {}, response body is: {}", url,
            resp->status, utils::json::logSafe(resp->body));
  return false;
}

bool SendProcessInfo(KymoContext& ctx, const std::string& url, std::string body) {
  auto& log = logs::kymoLogger();
  auto resp = post(ctx, url, std::move(body), false);
  if (!resp) return false;
  if (resp->status == CREATED) {
    log.info("Send process info success");
    return true;
  }
  log.info(
      "Failed to send kymo process info, the response code: {}, url is: {}, response body is: {}",
      resp->status, url, utils::json::logSafe(resp->body));
  return false;
}

bool SendData(KymoContext& ctx, const std::string& url, const std::string& body) {
  auto& log = logs::kymoLogger();
  log.debug("Data to send: {}, url is: {}", body, url);
  // The body is copied here, since post takes it by value and the caller's string is const.
  // Passing true puts the URL in the message when no response comes, which the other two senders
  // leave out.
  auto resp = post(ctx, url, body, true);
  if (!resp) return false;
  if (resp->status == CREATED) {
    log.info("Send data successfully, url is: {}", url);
    return true;
  }
  log.error("Failed to send data, the response code: {}, url is: {}, response body is: {}",
            resp->status, url, utils::json::logSafe(resp->body));
  return false;
}

}  // namespace agent::kymo::report
