/*
 * Matches names and paths against wildcard patterns and expands a pattern into the paths that
 * exist. A pattern is split at separators, each element with a wildcard is compiled into tokens,
 * and the tokens are run over a name's decoded characters. Expansion goes from left to right,
 * turning a list of candidate prefixes into the next and asking a FolderNames function for folder
 * contents, so a caller can supply cached ones. Wildcards therefore never cross a separator.
 */
#include "core/utils/files/glob.h"

#include "core/utils/text/utf8.h"
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace agent::utils {
namespace {

namespace fs = std::filesystem;

// Bytes that do not start a valid UTF-8 character decode to a value above the Unicode range, one
// per byte, so any name can be matched and a stray byte matches only itself.
constexpr char32_t kInvalidBase = 0x110000;

// Needs i < s.size() and moves `i` on by at least one byte, which is what ends the loops calling
// it. A stray byte 0xFF becomes 0x1100FF.
char32_t decodeChar(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t len = utf8CharLength(s, i, &cp);
  if (len == 0) return kInvalidBase + static_cast<unsigned char>(s[i++]);
  i += len;
  return cp;
}

// One step of a compiled element. `ch` matters only for Literal, `negated` and `ranges` only for
// Set.
struct Token {
  enum class Kind { Literal, AnyOne, AnyRun, Set };
  Kind kind = Kind::Literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  static Token of(Kind k, char32_t c = 0) {
    Token t;
    t.kind = k;
    t.ch = c;
    return t;
  }

  // Decides for a single character. AnyRun has no answer here and gives false, because matchTokens
  // deals with it before calling.
  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::Literal:
        return c == ch;
      case Kind::AnyOne:
        return true;
      case Kind::Set: {
        bool in = std::any_of(ranges.begin(), ranges.end(),
                              [c](const auto& r) { return r.first <= c && c <= r.second; });
        return in != negated;
      }
      case Kind::AnyRun:
        break;
    }
    return false;
  }
};

// "a[0-9]*" becomes the literal 'a', a set with the range 0 to 9, and a run. There is no escape
// character; a wildcard is taken literally by putting it in a set, as in "[*]".
Result<std::vector<Token>> compileElement(std::string_view p) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      // "**" means the same as "*", so repeated stars collapse into one token.
      if (out.empty() || out.back().kind != Token::Kind::AnyRun)
        out.push_back(Token::of(Token::Kind::AnyRun));
      ++i;
    } else if (c == '?') {
      out.push_back(Token::of(Token::Kind::AnyOne));
      ++i;
    } else if (c == '[') {
      Token set = Token::of(Token::Kind::Set);
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) {
        set.negated = true;
        ++j;
      }
      // A ']' in first place is a member and not the end: "[]a]" accepts ']' or 'a', and "[]"
      // alone is unclosed.
      for (bool first = true;; first = false) {
        if (j >= p.size()) {
          return fail(fmt::format("malformed file pattern \"{}\": unclosed \"[\"", p));
        }
        if (p[j] == ']' && !first) {
          ++j;
          break;
        }
        char32_t lo = decodeChar(p, j);
        char32_t hi = lo;
        // A '-' just before the closing ']' is an ordinary member: "[a-]" accepts 'a' or '-',
        // while "[a-c]" stores the one range from a to c.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ++j;
          hi = decodeChar(p, j);
          if (hi < lo) {
            return fail(fmt::format("malformed file pattern \"{}\": reversed range in \"[]\"", p));
          }
        }
        set.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(set));
      i = j;
    } else {
      out.push_back(Token::of(Token::Kind::Literal, decodeChar(p, i)));
    }
  }
  return out;
}

// The whole name must match. For "*ab" on "aab", the star first takes nothing and 'a' matches,
// then 'b' meets the second 'a' and fails; the star is widened to one character and "ab" fits the
// rest.
bool matchTokens(const std::vector<Token>& tokens, std::string_view name) {
  std::vector<char32_t> chars;
  chars.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) chars.push_back(decodeChar(name, i));

  // Every token but '*' consumes exactly one character, so retrying from the last '*' alone is
  // enough: linear in practice, quadratic at worst, never exponential.
  std::size_t t = 0, s = 0;
  std::optional<std::size_t> starT;
  std::size_t starS = 0;
  while (s < chars.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) {
      starT = t++;
      starS = s;
    } else if (t < tokens.size() && tokens[t].matches(chars[s])) {
      ++t;
      ++s;
    } else if (starT) {
      // Goes back to the token after the last star and lets that star take one character more than
      // before.
      t = *starT + 1;
      s = ++starS;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) ++t;
  // Tokens left over need characters the name no longer has: "a?" does not match "a".
  return t == tokens.size();
}

bool isSeparator(char c) {
  return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

bool hasWildcard(std::string_view element) {
  return element.find_first_of("*?[") != std::string_view::npos;
}

std::vector<std::string_view> splitElements(std::string_view pattern) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || isSeparator(pattern[i])) {
      out.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> readFolderNames(const std::string& dir) {
  std::vector<std::string> names;
  try {
    std::error_code ec;
    fs::directory_iterator it(platform::fsPath(dir), ec);
    // On an error increment() turns the iterator into the end one, and the names read so far are
    // kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(platform::utf8Path(it->path().filename()));
    }
  } catch (const std::exception&) {
    // A name the platform cannot convert ends the listing; what was read is still used.
  }
  // The system lists entries in no fixed order; sorting makes repeated expansions agree.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

bool pathExists(const std::string& p) {
  std::error_code ec;
  // A dangling link is still a directory entry the pattern names.
  return fs::exists(fs::symlink_status(platform::fsPath(p), ec));
}

}  // namespace

Result<bool> matchPathElement(std::string_view pattern, std::string_view name) {
  auto tokens = compileElement(pattern);
  if (!tokens) return std::unexpected(tokens.error());
  return matchTokens(*tokens, name);
}

// Compares text only, without touching the file system. A malformed element is reported only when
// the elements before it match, since the first mismatch already answers false.
Result<bool> matchPath(std::string_view pattern, std::string_view path) {
  const std::vector<std::string_view> want = splitElements(pattern);
  const std::vector<std::string_view> have = splitElements(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!hasWildcard(want[i])) {
      if (want[i] != have[i]) return false;
      continue;
    }
    auto tokens = compileElement(want[i]);
    if (!tokens) return std::unexpected(tokens.error());
    if (!matchTokens(*tokens, have[i])) return false;
  }
  return true;
}

Result<std::vector<std::string>> expandPattern(std::string_view pattern) {
  std::vector<std::string> held;
  // `held` is overwritten by each call, so a returned list lasts only until the next one. The
  // expansion finishes with one folder before asking for another.
  return expandPattern(pattern, [&held](const std::string& dir) -> const std::vector<std::string>& {
    held = readFolderNames(dir);
    return held;
  });
}

Result<std::vector<std::string>> expandPattern(std::string_view pattern, const FolderNames& names) {
  std::vector<std::string_view> elements = splitElements(pattern);
  std::vector<std::optional<std::vector<Token>>> compiled(elements.size());
  // All elements are compiled before any folder is read, so a malformed pattern is an error even
  // where its folders do not exist.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!hasWildcard(elements[i])) continue;
    auto tokens = compileElement(elements[i]);
    if (!tokens) return std::unexpected(tokens.error());
    compiled[i] = std::move(*tokens);
  }

  const char sep = static_cast<char>(fs::path::preferred_separator);
  std::vector<std::string> candidates{std::string()};
  for (std::size_t i = 0; i < elements.size() && !candidates.empty(); ++i) {
    std::vector<std::string> next;
    for (const std::string& c : candidates) {
      std::string prefix = i == 0 ? std::string() : c + sep;
      if (!compiled[i]) {
        // Added unchecked: if it names no folder, a later listing finds nothing there and the
        // candidate disappears.
        next.push_back(prefix + std::string(elements[i]));
        continue;
      }
      for (const std::string& name : names(i == 0 ? std::string(".") : prefix)) {
        if (matchTokens(*compiled[i], name)) next.push_back(prefix + name);
      }
    }
    candidates = std::move(next);
  }
  // Entries found by listing exist; a literal last element still has to be checked.
  if (!compiled.back()) std::erase_if(candidates, [](const auto& p) { return !pathExists(p); });
  // No match is an empty list and not an error; what that means is left to the caller.
  return candidates;
}

}  // namespace agent::utils
