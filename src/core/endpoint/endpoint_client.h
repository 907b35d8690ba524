#pragma once
// The services' posts to their endpoint: URL building, a check that a request can be made for
// the URL, signing and sending through the request sender. Each caller keeps its own log texts,
// so the failure says at which step the post stopped.
#include <string>
#include <string_view>

#include "core/endpoint/request_sender.h"
#include "core/utils/net/http_request.h"

namespace agent::endpoint {

// The version segment of the endpoints' paths; the log endpoint writes its own in lower case.
inline constexpr std::string_view API_VERSION = "V1.0";
inline constexpr std::string_view LOG_API_VERSION = "v1.0";

// Endpoint + "/" + `version` + "/" + project id + `uri`.
std::string BuildURL(std::string_view endpoint, std::string_view projectId, std::string_view uri,
                     std::string_view version = API_VERSION);

struct PostFailure {
  enum class Step { Request, Transport };  // no request could be made / no response came
  Step step;
  utils::Error error;
};

class EndpointClient {
 public:
  EndpointClient(RequestSender& sender, std::string service)
      : sender_(sender), service_(std::move(service)) {}

  // Posts `body` to `url`, signed for the client's service. `headers` go out first, in their
  // order, and are signed with the rest; the signing headers follow them (a Content-Type among
  // `headers` keeps its place and takes the JSON type). Any status is a response.
  std::expected<utils::HttpResponse, PostFailure> post(const std::string& url, std::string body,
                                                       utils::Headers headers = {}) const;

 private:
  RequestSender& sender_;
  std::string service_;
};

}  // namespace agent::endpoint
