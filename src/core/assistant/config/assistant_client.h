#pragma once
// Every request of the assistant: the URL under its endpoint and project, signed for "KYMO".
#include <expected>
#include <string>
#include <string_view>

#include "core/context/service_context.h"
#include "core/endpoint/endpoint_client.h"

namespace agent::assistant::config {

class AssistantClient {
 public:
  // `endpoint` is the assistant's base URL (scheme and host, no trailing slash).
  AssistantClient(context::ServiceContext& ctx, std::string endpoint);

  // Endpoint + "/V1.0/" + the project id of the general configuration now + `path`, joined as
  // they are.
  std::string BuildURL(std::string_view path) const;
  // Posts `body` (none when empty) to `url`, signed for "KYMO". Any status is a response.
  std::expected<utils::HttpResponse, endpoint::PostFailure> post(const std::string& url,
                                                                 std::string body) const;

  context::ServiceContext& context() const { return ctx_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  context::ServiceContext& ctx_;
  std::string endpoint_;
  endpoint::EndpointClient client_;
};

}  // namespace agent::assistant::config
