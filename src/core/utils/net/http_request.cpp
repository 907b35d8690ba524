/*
 * Keeps the headers in a flat list that is searched from the front, so entries stay in the order
 * their names were first set. Both writers go through values() first, and a new entry is made only
 * when that finds no match, so they never add a second spelling of a name.
 */
#include "core/utils/net/http_request.h"

#include <algorithm>

namespace agent::utils {
namespace {
// Folds only A-Z, whatever the locale; other bytes must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}
}  // namespace

void Headers::set(std::string_view name, std::string value) {
  if (auto* v = values(name)) {
    v->assign(1, std::move(value));
    return;
  }
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

void Headers::add(std::string_view name, std::string value) {
  if (auto* v = values(name)) {
    v->push_back(std::move(value));
    return;
  }
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return sameName(e.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  const auto* v = values(name);
  // A caller can empty the list through the pointer values() returns, hence the check before
  // front().
  return (v && !v->empty()) ? &v->front() : nullptr;
}

std::vector<std::string>* Headers::values(std::string_view name) {
  for (auto& e : entries_)
    if (sameName(e.first, name)) return &e.second;
  return nullptr;
}

const std::vector<std::string>* Headers::values(std::string_view name) const {
  for (const auto& e : entries_)
    if (sameName(e.first, name)) return &e.second;
  return nullptr;
}

}  // namespace agent::utils
