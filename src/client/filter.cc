/*
 * Turns glob patterns into ordered rules and answers, for one path at a time, whether a rule
 * leaves it out. Rules come in one by one or line by line from a file, both through the same
 * check, and keep the order in which they came, because the first match decides. A query picks the
 * whole path or its last component for each rule and hands it to the matcher, which parses the
 * glob afresh and runs its tokens over the text. Queries change nothing in the Filter.
 */
#include "client/filter.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace korrin {

namespace {

// One element of a parsed glob.
struct Token {
  enum Kind { kChar, kAny, kSet, kStar, kStarStar, kDirs };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  unsigned char c = 0;                                          // kChar
  bool negate = false;                                          // kSet
  std::vector<std::pair<unsigned char, unsigned char>> ranges;  // kSet: inclusive
};

// Parses the set that opens at pattern[*at] == '['; on success moves *at past its ']'.
// False when the set never closes: the '[' is then a literal.
bool parse_set(std::string_view pattern, size_t* at, Token* out) {
  size_t i = *at + 1;
  Token t(Token::kSet);
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    t.negate = true;
    ++i;
  }
  bool first = true;
  while (i < pattern.size()) {
    // A ']' closes the set only after a first member, so "[]a]" holds ']' and 'a'.
    if (pattern[i] == ']' && !first) {
      *at = i + 1;
      *out = std::move(t);
      return true;
    }
    first = false;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    const unsigned char lo = static_cast<unsigned char>(pattern[i++]);
    unsigned char hi = lo;
    // A '-' just before ']' is a member, not a range: "[a-]" holds 'a' and '-'.
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      ++i;
      if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
      hi = static_cast<unsigned char>(pattern[i++]);
    }
    t.ranges.emplace_back(lo, hi);
  }
  // *at and *out are still untouched here, so parse_glob can take the '[' at the same place as a
  // literal.
  return false;
}

std::vector<Token> parse_glob(std::string_view pattern) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < pattern.size()) {
    const char ch = pattern[i];
    if (ch == '*') {
      size_t end = i;
      while (end < pattern.size() && pattern[end] == '*') ++end;
      if (end - i == 1) {
        tokens.emplace_back(Token::kStar);
      } else if (end < pattern.size() && pattern[end] == '/' && (i == 0 || pattern[i - 1] == '/')) {
        // "**/" as a whole component: zero or more directories.
        tokens.emplace_back(Token::kDirs);
        ++end;
      } else {
        tokens.emplace_back(Token::kStarStar);
      }
      i = end;
      continue;
    }
    if (ch == '?') {
      tokens.emplace_back(Token::kAny);
      ++i;
      continue;
    }
    if (ch == '[') {
      Token set(Token::kSet);
      if (parse_set(pattern, &i, &set)) {
        tokens.push_back(std::move(set));
        continue;
      }
    }
    if (ch == '\\' && i + 1 < pattern.size()) ++i;
    Token literal(Token::kChar);
    literal.c = static_cast<unsigned char>(pattern[i++]);
    tokens.push_back(std::move(literal));
  }
  return tokens;
}

bool in_set(const Token& t, unsigned char c) {
  bool member = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) member = true;
  }
  return member != t.negate;
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Which prefixes of the text the tokens so far match, one token at a time: no backtracking,
  // so no pattern costs more than tokens × text.
  const std::vector<Token> tokens = parse_glob(pattern);
  const size_t n = text.size();
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  // cur[j] is 1 when the tokens so far match exactly the first j characters; before any token only
  // the empty prefix does.
  cur[0] = 1;
  for (const Token& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (t.kind) {
      case Token::kChar:
      case Token::kAny:
      case Token::kSet:
        for (size_t j = 0; j < n; ++j) {
          if (!cur[j]) continue;
          const unsigned char c = static_cast<unsigned char>(text[j]);
          const bool ok = t.kind == Token::kChar
                              ? c == t.c
                              : c != '/' && (t.kind == Token::kAny || in_set(t, c));
          if (ok) next[j + 1] = 1;
        }
        break;
      case Token::kStar:
      case Token::kStarStar:
        next[0] = cur[0];
        for (size_t j = 1; j <= n; ++j) {
          // Reading next[j - 1], set in this same pass, lets a star run on: "a*" over "abc" marks
          // prefixes 1, 2 and 3.
          const bool extend = next[j - 1] && (t.kind == Token::kStarStar || text[j - 1] != '/');
          next[j] = cur[j] || extend;
        }
        break;
      case Token::kDirs: {
        bool reached = false;  // some prefix before j matched
        next[0] = cur[0];
        for (size_t j = 1; j <= n; ++j) {
          reached = reached || cur[j - 1];
          next[j] = cur[j] || (reached && text[j - 1] == '/');
        }
        break;
      }
    }
    for (char v : next) any = any || v;
    if (!any) return false;
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

bool Filter::add(Action action, std::string_view pattern, std::string* why) {
  Rule rule{action, {}, false, false};
  // Trailing slashes go before the search for '/' below, so "build/" still matches at any depth,
  // while "/build" is tied to the root by its leading one.
  while (!pattern.empty() && pattern.back() == '/') {
    rule.dir_only = true;
    pattern.remove_suffix(1);
  }
  if (!pattern.empty() && pattern.front() == '/') {
    rule.whole_path = true;
    pattern.remove_prefix(1);
  }
  if (pattern.empty()) {
    *why = "a pattern must name something besides '/'";
    return false;
  }
  if (pattern.find('/') != std::string_view::npos) rule.whole_path = true;
  rule.glob = std::string(pattern);
  rules_.push_back(std::move(rule));
  return true;
}

bool Filter::add_file(Action action, const std::string& path, std::string* why) {
  struct Closer {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file(fopen(path.c_str(), "re"));
  if (!file) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  bool more = true;
  while (more) {
    line.clear();
    int c;
    while ((c = getc(file.get())) != EOF && c != '\n') line += char(c);
    // The text before EOF is still handled as a line, so a last pattern without a newline counts.
    more = c != EOF;
    // getc returns EOF for a read error too; without this check a half-read file would pass for a
    // whole one.
    if (!more && ferror(file.get())) {
      *why = path + ": " + strerror(errno);
      return false;
    }
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    std::string refused;
    if (!add(action, line, &refused)) {
      *why = path + ", line " + std::to_string(number) + ": " + refused;
      return false;
    }
  }
  return true;
}

// Judges only the entry asked about, not the directories above it: the rule "build/" does not
// match the file "build/x". The order of rules matters: including "keep.log" before excluding
// "*.log" keeps that one file.
bool Filter::excluded(std::string_view path, bool is_dir) const {
  for (const Rule& r : rules_) {
    if (r.dir_only && !is_dir) continue;
    if (glob_match(r.glob, r.whole_path ? path : last_component(path))) {
      return r.action == Action::kExclude;
    }
  }
  return false;
}

}  // namespace korrin
