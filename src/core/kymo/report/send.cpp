#include "core/kymo/report/send.h"

#include <optional>
#include <utility>

#include "core/kymo/config/kymo_config.h"
#include "core/kymo/model/build.h"
#include "core/logs/loggers.h"
#include "core/utils/general_config.h"
#include "core/utils/http_client.h"
#include "core/utils/json_writer.h"
#include "core/utils/url.h"

namespace agent::kymo::report {
namespace {

constexpr long CREATED = 201;

// A POST of `body` to `url`, or the reason no request can be made for that URL.
utils::Result<utils::HttpRequest> newPost(const std::string& url, std::string body) {
  if (auto parsed = utils::parseUrl(url); !parsed) return utils::fail(parsed.error());
  utils::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  return req;
}

// Builds and sends a signed POST, logging why no response came; the response otherwise.
std::optional<utils::HttpResponse> post(const std::string& url, std::string body) {
  auto& log = logs::kymoLogger();
  auto req = newPost(url, std::move(body));
  if (!req) {
    log.error("Create request Error:{}", req.error().message());
    return std::nullopt;
  }
  auto resp = utils::HTTPSend(std::move(*req), "KYMO");
  if (!resp) {
    log.error("request error {}", resp.error().message());
    return std::nullopt;
  }
  return std::move(*resp);
}

}  // namespace

std::string BuildURL(std::string_view destURI) {
  std::string url = config::GetConfig()->Endpoint;
  url += "/V1.0/";
  url += utils::GetConfig()->ProjectId;
  url += destURI;
  return url;
}

bool SendMetricData(const std::string& url, const model::InputMetric& input, bool aggregated) {
  auto& log = logs::kymoLogger();
  std::string body;
  model::appendJson(body, model::BuildKymoMetricData(input, aggregated));
  log.debug("Result metricData to send: {}", body);

  auto resp = post(url, std::move(body));
  if (!resp) return false;
  if (resp->status == CREATED) {
    log.info("Send metric successfully, url is: {}", url);
    return true;
  }
  log.error("Failed to send metric, url is: {}, response code: {}, response body is: {}", url,
            resp->status, utils::json::logSafe(resp->body));
  return false;
}

bool SendProcessInfo(const std::string& url, std::string body) {
  auto& log = logs::kymoLogger();
  auto resp = post(url, std::move(body));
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

bool SendData(const std::string& url, const std::string& body) {
  auto& log = logs::kymoLogger();
  log.debug("Data to send: {}, url is: {}", body, url);
  auto req = newPost(url, body);
  if (!req) {
    log.error("Create request Error: {}, url is: {}", req.error().message(), url);
    return false;
  }
  auto resp = utils::HTTPSend(std::move(*req), "KYMO");
  if (!resp) {
    log.error("request error {}, url is: {}", resp.error().message(), url);
    return false;
  }
  if (resp->status == CREATED) {
    log.info("Send data successfully, url is: {}", url);
    return true;
  }
  log.error("Failed to send data, the response code: {}, url is: {}, response body is: {}",
            resp->status, url, utils::json::logSafe(resp->body));
  return false;
}

}  // namespace agent::kymo::report
