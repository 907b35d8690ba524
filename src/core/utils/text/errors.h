#pragma once
// Error values. An Error carries a message; two Errors are equal only when they are the same
// error (one was copied from the other), so the predefined errors are compared by identity and a
// fresh error with the same text is a different error.
#include <expected>
#include <memory>
#include <string>

namespace agent::utils {

class Error {
 public:
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}
  const std::string& message() const { return *msg_; }
  bool operator==(const Error& other) const { return msg_ == other.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const Error& e) {
  return std::unexpected(e);
}

// The predefined errors, created once.
struct Errors {
  Error NoConfigFileFound{"no config file found, please check if missing"};
  Error ConfigFileValidationError{
      "config file validation failed, please re-check the content on it"};
  Error NoMatchedFileFound{"no matched file found with a pattern"};
  Error NoTimeInTheLog{"there is no time in the log text"};
  Error NoTimeFormat{"no dateformat for the log agent in the configuration file"};
  Error AkskStrInvalid{"aksk data is invalid"};
};

const Errors& logdErrors();

}  // namespace agent::utils
