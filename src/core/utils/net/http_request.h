#pragma once
// The request and response records every sender builds and HTTPSend/HTTPGet carry.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::utils {

// Header set: names compare without regard to ASCII case, each name holds a list of values in the
// order added, and names keep the spelling they were first set with.
class Headers {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  void set(std::string_view name, std::string value);  // replaces every value of `name`
  void add(std::string_view name, std::string value);  // appends a value
  void remove(std::string_view name);
  // First value of `name`, or nullptr.
  const std::string* get(std::string_view name) const;
  // All values of `name`, or nullptr.
  std::vector<std::string>* values(std::string_view name);
  const std::vector<std::string>* values(std::string_view name) const;

  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;  // sent as is; empty means no body
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;
};

}  // namespace agent::utils
