/*
 * Builds endpoint URLs and posts signed bodies to them, reporting whether a failure came before or
 * during sending.
 */
#include "core/endpoint/endpoint_client.h"

#include "core/utils/net/url.h"

namespace agent::endpoint {

std::string BuildURL(std::string_view endpoint, std::string_view projectId, std::string_view uri,
                     std::string_view version) {
  std::string url(endpoint);
  url += '/';
  url += version;
  url += '/';
  url += projectId;
  url += uri;
  return url;
}

std::expected<utils::HttpResponse, PostFailure> EndpointClient::post(const std::string& url,
                                                                     std::string body,
                                                                     utils::Headers headers) const {
  // Checked before sending so that an unusable URL is reported as Step::Request and not mixed up
  // with a transport error.
  if (auto parsed = utils::parseUrl(url); !parsed) {
    return std::unexpected(PostFailure{PostFailure::Step::Request, parsed.error()});
  }
  utils::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto resp = sender_.HTTPSend(std::move(req), service_);
  if (!resp) return std::unexpected(PostFailure{PostFailure::Step::Transport, resp.error()});
  return std::move(*resp);
}

}  // namespace agent::endpoint
