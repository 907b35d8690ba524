/*
 * Builds URLs from the stored endpoint and posts through one endpoint client; the project id is
 * read on each call, so it can differ between requests.
 */
#include "core/assistant/config/assistant_client.h"

namespace agent::assistant::config {

AssistantClient::AssistantClient(context::ServiceContext& ctx, std::string endpoint)
    : ctx_(ctx), endpoint_(std::move(endpoint)), client_(ctx.sender, "KYMO") {}

std::string AssistantClient::BuildURL(std::string_view path) const {
  auto general = ctx_.general.GetConfig();
  // Without a general configuration the project id is empty and the URL is still built.
  return endpoint::BuildURL(endpoint_, general ? general->ProjectId : std::string(), path);
}

std::expected<utils::HttpResponse, endpoint::PostFailure> AssistantClient::post(
    const std::string& url, std::string body) const {
  return client_.post(url, std::move(body));
}

}  // namespace agent::assistant::config
