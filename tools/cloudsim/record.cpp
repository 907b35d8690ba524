/*
 * Builds the canned replies, looks up headers of a recorded request, keeps the request log and
 * unpacks gzip bodies. Requests enter the log through add(), which numbers them and wakes the
 * waiters. One mutex guards the log, and readers leave with copies, so nothing they hold points
 * into the deque. The waiting calls track their progress by those numbers, because entries can
 * vanish from the front while they sleep.
 */
#include "cloudsim/record.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace cloudsim {
namespace {

// Header names compare without regard to ASCII case and independent of the locale: 'H' is 72, and
// adding 32 gives 104, 'h'. Other bytes must be equal.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::close() {
  Reply r;
  r.kind = Kind::Close;
  r.status = 0;
  return r;
}

Reply Reply::redirectSelf(int status) {
  Reply r;
  r.kind = Kind::RedirectSelf;
  r.status = status;
  return r;
}

Reply Reply::fallThrough() {
  Reply r;
  r.kind = Kind::Default;
  return r;
}

// The first match wins, and null means there is none. The pointer leads into this object's
// headers, so it must not outlive them.
const std::string* Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return &v;
  return nullptr;
}

std::vector<std::string> Recorded::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) out.push_back(v);
  return out;
}

std::uint64_t Recorder::add(Recorded r) {
  std::uint64_t seq;
  {
    std::lock_guard lock(mutex_);
    seq = nextSeq_++;
    r.seq = seq;
    records_.push_back(std::move(r));
    if (limit_ > 0 && records_.size() > limit_) records_.pop_front();
  }
  // Notifying after the lock is released spares a woken waiter from blocking on the mutex at once.
  arrived_.notify_all();
  return seq;
}

std::vector<Recorded> Recorder::all() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

// The predicate runs with the mutex held, here and in the waiting calls, so it must not call back
// into the same Recorder: std::mutex is not recursive.
std::vector<Recorded> Recorder::matching(const Predicate& pred) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& r : records_)
    if (pred(r)) out.push_back(r);
  return out;
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::optional<Recorded> Recorder::waitFor(const Predicate& pred,
                                          std::chrono::steady_clock::time_point deadline) const {
  auto found = waitForCount(pred, 1, deadline);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Recorded> Recorder::waitForCount(const Predicate& pred, std::size_t count,
                                             std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  std::vector<Recorded> found;
  // By sequence number, not position: clear() and the limit drop requests from the front.
  std::uint64_t scanned = 0;
  auto scan = [&] {
    // The binary search relies on ascending numbers. If 1 to 3 were scanned, then cleared, and 4
    // arrives, the scan starts at 4; no request is tested twice.
    auto it = std::partition_point(records_.begin(), records_.end(),
                                   [&](const Recorded& r) { return r.seq <= scanned; });
    for (; it != records_.end() && found.size() < count; ++it) {
      scanned = it->seq;
      if (pred(*it)) found.push_back(*it);
    }
    return found.size() >= count;
  };
  // The scan runs once before any sleep, so earlier requests count. The result can be ignored,
  // since found holds the matches either way.
  arrived_.wait_until(lock, deadline, scan);
  return found;
}

agent::utils::Result<std::string> gunzip(std::string_view compressed) {
  if (compressed.empty()) return agent::utils::fail("gunzip: empty body");
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!d) return agent::utils::fail("gunzip: out of memory");
  std::string out;
  std::size_t pos = 0;
  while (pos < compressed.size()) {
    auto member = compressed.substr(pos);
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    if (member.size() < 18) return agent::utils::fail("gunzip: truncated gzip member");
    // Deflate expands at most 1032:1, which bounds the buffer whatever the trailer claims.
    const std::size_t limit = member.size() * 1032 + 1024;
    // The first guess is four times the input, doubled on each shortage up to the limit. A
    // 100-byte member starts at 1424 bytes, then tries 2848, and fails if 104224 is still too
    // small.
    std::size_t capacity = std::min<std::size_t>(member.size() * 4 + 1024, limit);
    for (;;) {
      std::string buf(capacity, '\0');
      std::size_t inUsed = 0, outUsed = 0;
      auto rc = libdeflate_gzip_decompress_ex(d.get(), member.data(), member.size(), buf.data(),
                                              buf.size(), &inUsed, &outUsed);
      if (rc == LIBDEFLATE_SUCCESS) {
        out.append(buf, 0, outUsed);
        // inUsed is the length of this member, so the next pass starts at the one after it.
        pos += inUsed;
        break;
      }
      if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= limit)
        return agent::utils::fail("gunzip: invalid gzip data");
      capacity = std::min(capacity * 2, limit);
    }
  }
  return out;
}

}  // namespace cloudsim
