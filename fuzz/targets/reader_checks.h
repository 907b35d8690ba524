#pragma once
// Shared by the line_reader and record_reader targets: how their inputs carry a budget and a
// start offset, and the promises of core/mavro/file/read/readers.h checked on every result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mavro/file/read/readers.h"
#include "fuzz_target.h"

namespace fuzzing::readers {

// Two bytes of budget (small, so that cut lines are common; up to 65535 so that a seed of many
// short lines can reach the record cap), five bytes of start offset, then the rest.
struct Input {
  std::size_t budget = 0;
  std::uint64_t offset = 0;
  std::string_view rest;
};

inline Input decode(const std::uint8_t* data, std::size_t size) {
  Input in;
  std::size_t i = 0;
  for (; i < 2 && i < size; ++i) in.budget = in.budget << 8 | data[i];
  for (; i < 7 && i < size; ++i) in.offset = in.offset << 8 | data[i];
  in.rest = text(data + i, size - i);
  return in;
}

[[noreturn]] inline void broken(const char* promise) {
  std::fprintf(stderr, "reader promise broken: %s\n", promise);
  std::abort();
}

// `content` is what the stream held from `offset` on. With `skips` the reader may consume lines
// it does not return (those before the first start mark), so what it returns is then only a
// suffix of what it consumed.
inline void check(const agent::mavro::file::ReadResult& r, const Input& in,
                  std::string_view content, bool skips) {
  if (r.offset < in.offset) broken("offset went back");
  const std::uint64_t consumed = r.offset - in.offset;
  if (consumed > content.size()) broken("offset past the end");
  // Only whole lines are consumed: an unfinished last line waits for its line feed.
  if (consumed > 0 && content[consumed - 1] != '\n') broken("consumed part of a line");
  if (r.logs.size() > agent::mavro::file::MAX_RECORDS_PER_READ) broken("too many records");
  std::size_t total = 0;
  std::string joined;
  for (const auto& log : r.logs) {
    total += log.size();
    joined += log;
  }
  if (total > in.budget) broken("records over the budget");
  const std::string_view taken = content.substr(0, consumed);
  if (skips ? taken.ends_with(joined) : taken == joined) return;
  // A record over the whole budget is returned alone and cut to a prefix of itself.
  const bool cut =
      r.logs.size() == 1 && joined.size() < taken.size() &&
      (skips ? taken.find(joined) != std::string_view::npos : taken.starts_with(joined));
  if (!cut) broken("records differ from the bytes consumed");
}

}  // namespace fuzzing::readers
