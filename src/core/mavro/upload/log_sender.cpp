/*
 * Serialises a batch to JSON, gzips it and posts it until there is an answer to settle, a failure
 * that resending cannot cure, or a stop. Two loops share the work: sendLogBytes repeats a post
 * that got no response, and handleResponse repeats one answered with 500 or above, going back
 * through sendLogBytes each time. Both resend the same compressed bytes, which sit in the
 * compressor's buffer, so nothing may compress again until the batch is finished. A stop during a
 * wait leaves the batch without an outcome.
 */
#include "core/mavro/upload/log_sender.h"

#include <utility>

#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"
#include "platform/crypto.h"

namespace agent::mavro::upload {

namespace {

constexpr int FIRST_LONG_RESEND = 4;  // resends before this many wait LogSendRetry
constexpr long SERVER_ERROR = 500;

// Takes the resends already made: 0 to 3 give the short wait, 4 and above the long one.
runtime::Wait resendWait(int resends) {
  return resends < FIRST_LONG_RESEND ? runtime::Wait::LogSendRetry
                                     : runtime::Wait::LogSendRetryLong;
}

}  // namespace

// Compares whole entries, so "MAVRO.03" does not match. For "MAVRO.0303" the first pass compares
// "MAVRO.0302", cuts 11 characters including the comma, and the second pass matches. The last
// entry has no comma: substr with npos then takes all that is left.
bool isNeedDrop(std::string_view code) {
  std::string_view rest = DROP_CODES;
  while (true) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == code) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Without a log configuration the endpoint is passed on as an empty string.
std::string LogSender::buildURL(std::string_view uri) const {
  const auto mavro = ctx_.mavroConfig.current();
  return endpoint::BuildURL(mavro ? mavro->Endpoint : std::string(),
                            ctx_.general.GetConfig()->ProjectId, uri, endpoint::LOG_API_VERSION);
}

utils::Headers LogSender::buildHeaders(bool httpContentEncoding, std::string_view logBytes) {
  utils::Headers headers;
  if (httpContentEncoding) headers.set("Content-Encoding", "gzip");
  headers.set("Content-Type", "application/json; charset=UTF-8");
  // The digest covers the body as posted, so for a gzipped batch it is taken over the compressed
  // bytes, not the JSON.
  headers.set("x-log-md5", platform::toHex(platform::md5(logBytes)));
  return headers;
}

std::expected<utils::HttpResponse, SendFailure> LogSender::sendLogBytes(std::string_view uri,
                                                                        std::string_view logBytes,
                                                                        bool httpContentEncoding,
                                                                        std::stop_token stop) {
  auto& log = logs::mavroLogger();
  const utils::Headers headers = buildHeaders(httpContentEncoding, logBytes);
  int resends = 0;
  while (true) {
    // The URL is built again for each attempt, so a changed endpoint or project takes effect in
    // the middle of a retry. The body is copied because a later attempt needs the same bytes.
    auto resp = client_.post(buildURL(uri), std::string(logBytes), headers);
    if (resp) return std::move(*resp);
    const utils::Error& error = resp.error().error;
    if (resp.error().step == endpoint::PostFailure::Step::Request) {
      log.error("Create request error: {}", error.message());
      log.error("Failed to create request, please check.");
      return std::unexpected(SendFailure::NoRequest);
    }
    if (!ctx_.clock.sleep(stop, resendWait(resends))) return std::unexpected(SendFailure::Stopped);
    // The count printed is fixed at 5, whatever the attempt.
    log.error("Data send {} times,server is not available beacuse:{}.", 5, error.message());
    ++resends;
  }
}

std::optional<HandledResponse> LogSender::handleResponse(std::string_view uri,
                                                         std::string_view logBytes,
                                                         bool httpContentEncoding,
                                                         utils::HttpResponse resp,
                                                         std::stop_token stop) {
  auto& log = logs::mavroLogger();
  HandledResponse out;
  int resends = 0;
  while (true) {
    out.status = static_cast<int>(resp.status);
    if (out.status == STATUS_CREATED) {
      out.body.clear();
      return out;
    }
    // This wait comes before the status is examined, so even a 400 is returned only after one
    // short wait, and a stop during it discards the answer.
    if (!ctx_.clock.sleep(stop, resendWait(resends))) return std::nullopt;
    out.body = std::move(resp.body);
    // The first four answers pass without this line; the fifth, with resends at 4, is logged as "5
    // times".
    if (resends >= FIRST_LONG_RESEND) {
      const std::string* requestId = resp.headers.get("x-request-id");
      log.error("Data send {} times, the request id is [{}] and response is {}", resends + 1,
                requestId != nullptr ? *requestId : std::string(), utils::json::logSafe(out.body));
    }
    out.errRes = event::parseErrorResponse(out.body);
    if (resp.status < SERVER_ERROR) {
      log.error("Status code is {}, response is {}", out.status, utils::json::logSafe(out.body));
      return out;
    }
    if (resends >= FIRST_LONG_RESEND) log.warn("Server error [{}], retry... ", SERVER_ERROR);

    auto next = sendLogBytes(uri, logBytes, httpContentEncoding, stop);
    if (!next) {
      // Status 0 marks that the last attempt had no answer, while the body and error kept are
      // those of the preceding server error.
      if (next.error() == SendFailure::Stopped) return std::nullopt;
      // The address went bad between two attempts: settled like any other failed send.
      return HandledResponse{0, out.errRes, out.body};
    }
    resp = std::move(*next);
    ++resends;
  }
}

bool LogSender::SendLogDataToServer(event::FileEvent& fe, std::stop_token stop) {
  auto& log = logs::mavroLogger();
  json_.clear();
  // A kept batch is read again from its source, never re-sent from memory: the records are not
  // needed once serialised.
  event::appendJsonReleasing(json_, fe.LogEvent);
  auto compressed = gzip_.compress(json_);
  if (!compressed) {
    log.error("The log content is failed to compress, compress error: {}",
              compressed.error().message());
    // Returning true hands the batch on for settling; DataService tests this flag before any
    // status, so the status fields can stay unset.
    fe.SuccessPreProcessLogEvent = false;
    return true;
  }
  fe.SuccessPreProcessLogEvent = true;
  const std::string uri = "/groups/" + fe.LogEvent.LogGroupId + "/logs";

  auto first = sendLogBytes(uri, *compressed, true, stop);
  if (!first) {
    if (first.error() == SendFailure::Stopped) return false;
    fe.ResStatusCode = 0;
    fe.ErrRes = {};
    fe.ResponseStr.clear();
    return true;
  }
  auto handled = handleResponse(uri, *compressed, true, std::move(*first), stop);
  if (!handled) return false;
  fe.ResStatusCode = handled->status;
  fe.ErrRes = std::move(handled->errRes);
  fe.ResponseStr = std::move(handled->body);
  return true;
}

}  // namespace agent::mavro::upload
