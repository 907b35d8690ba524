#pragma once
// The services' posts to their endpoint: URL building, a check that a request can be made for
// the URL, signing and sending through the request sender. Each caller keeps its own log texts,
// so the failure says at which step the post stopped.
#include <string>
#include <string_view>

#include "core/endpoint/request_sender.h"

namespace agent::endpoint {

// Endpoint + "/V1.0/" + project id + `uri`.
std::string BuildURL(std::string_view endpoint, std::string_view projectId, std::string_view uri);

struct PostFailure {
  enum class Step { Request, Transport };  // no request could be made / no response came
  Step step;
  utils::Error error;
};

class EndpointClient {
 public:
  EndpointClient(RequestSender& sender, std::string service)
      : sender_(sender), service_(std::move(service)) {}

  // Posts `body` to `url`, signed for the client's service. Any status is a response.
  std::expected<utils::HttpResponse, PostFailure> post(const std::string& url,
                                                       std::string body) const;

 private:
  RequestSender& sender_;
  std::string service_;
};

}  // namespace agent::endpoint
