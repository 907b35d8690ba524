#pragma once
// Signed requests: every post to the cloud goes out through here with the authentication headers
// of the selected keys, and its outcome feeds the key-source bookkeeping.
#include <string_view>

#include "core/identity/general_config.h"
#include "core/utils/net/http_client.h"
#include "core/utils/net/http_request.h"
#include "core/utils/text/errors.h"

namespace agent::endpoint {

class RequestSender {
 public:
  RequestSender(utils::GeneralConfigStore& config, utils::HttpClient& http)
      : config_(config), http_(http) {}
  virtual ~RequestSender() = default;

  // Signs `req` for `service` ("HB", "KYMO" or "MAVRO") and sends it. Any status is a response;
  // only transport failures are errors. Updates the key-source bookkeeping.
  virtual utils::Result<utils::HttpResponse> HTTPSend(utils::HttpRequest req,
                                                      std::string_view service);

  // Adds the authentication headers to `req`.
  void generateAuthHeader(utils::HttpRequest& req, std::string_view service);

 private:
  utils::GeneralConfigStore& config_;
  utils::HttpClient& http_;
};

}  // namespace agent::endpoint
