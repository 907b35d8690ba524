#pragma once
// Sending one log batch: serialise, gzip, post to the log endpoint through the endpoint client
// (signed for "MAVRO"), and retry
// network failures and server errors (>= 500) without limit: four resends 200 ms apart, then one
// every 30 seconds, each kind counted on its own. Every wait is the clock's and ends at once when
// the stop token is requested, so the owner can always end a batch in flight.
//
// The JSON text and the compressed bytes live in buffers of the object, reused batch after batch:
// one LogSender per sending task (not thread-safe).
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/endpoint/endpoint_client.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/upload/gzip.h"
#include "core/mavro/upload/upload_context.h"
#include "core/utils/net/http_request.h"

namespace agent::mavro::upload {

inline constexpr std::string_view MAVRO_SERVICE = "MAVRO";
inline constexpr int STATUS_CREATED = 201;

// Server codes whose batch is dropped (committed without having been accepted).
inline constexpr std::string_view DROP_CODES = "MAVRO.0302,MAVRO.0303,MAVRO.0305";

// True when `code` equals one entry of DROP_CODES.
bool isNeedDrop(std::string_view code);

// Why sendLogBytes came back without a response.
enum class SendFailure {
  NoRequest,  // no request can be built for the address (e.g. a malformed Endpoint)
  Stopped,    // the stop token was requested during a wait
};

// The final answer to a batch: never a status of 500 or above.
struct HandledResponse {
  int status = 0;
  event::ErrorResponse errRes;  // the decoded body; empty for 201
  std::string body;             // the body text; empty for 201
};

class LogSender {
 public:
  explicit LogSender(UploadContext& ctx)
      : ctx_(ctx), client_(ctx.sender, std::string(MAVRO_SERVICE)) {}
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  // Endpoint (log configuration) + "/v1.0/" + ProjectId + `uri`, read at each call.
  std::string buildURL(std::string_view uri) const;

  // The upload's own headers, in the order they go out ahead of the signing headers:
  // "Content-Encoding: gzip" when asked, the JSON content type, and "x-log-md5" (MD5 of
  // `logBytes`).
  static utils::Headers buildHeaders(bool httpContentEncoding, std::string_view logBytes);

  // Posts until a response arrives (network retry). NoRequest, logged as "Create request error:
  // ..." and "Failed to create request, please check.", when no request can be made for the
  // address (first or later attempt): resending it would never succeed.
  std::expected<utils::HttpResponse, SendFailure> sendLogBytes(std::string_view uri,
                                                               std::string_view logBytes,
                                                               bool httpContentEncoding,
                                                               std::stop_token stop);

  // Reads `first` and resends while the server answers >= 500. Nothing when stopped; a resend
  // whose request cannot be built ends with status 0.
  std::optional<HandledResponse> handleResponse(std::string_view uri, std::string_view logBytes,
                                                bool httpContentEncoding, utils::HttpResponse first,
                                                std::stop_token stop);

  // Sends `fe.LogEvent` and fills the outcome fields (status 0 when no request could be built).
  // The records are released as they are serialised: `fe.LogEvent.LogEvents` is empty afterwards.
  // False when stopped before an outcome; the fields are then meaningless.
  bool SendLogDataToServer(event::FileEvent& fe, std::stop_token stop);

 private:
  UploadContext& ctx_;
  endpoint::EndpointClient client_;
  std::string json_;  // the batch's JSON, reused
  GzipCompressor gzip_;
};

}  // namespace agent::mavro::upload
