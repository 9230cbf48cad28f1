// The --exclude / --include rules: the glob itself, how a rule is matched against a path
// (anchored, directories only, a name at any depth), the order of rules, and rule files.
#include "client/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;
using test::write_file;

TEST(Glob, MatchesAsUsersKnowIt) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.o", true},
      {"*", "a/b", false},  // '*' stops at '/'
      {"*.o", "main.o", true},
      {"*.o", "main.c", false},
      {"*.o", ".o", true},
      {"*.o", "src/main.o", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},  // nor does '?'
      {"a?c", "abc", true},
      {"a?c", "abbc", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[]]", "]", true},  // ']' first is a member
      {"[!]]", "]", false},
      {"[a-]", "-", true},  // '-' last is a member
      {"[!x]", "/", false},  // a set never takes '/'
      {"[abc", "[abc", true},  // no closing ']': a literal '['
      {"[abc", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?x", "?x", true},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},  // what is inside a, not a itself
      {"a/**/b", "a/b", true},  // "**/" is zero or more directories
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/b", "b", true},
      {"**/b", "x/y/b", true},
      {"**/b", "x/yb", false},
      {"a**b", "a/x/b", true},  // "**" inside a component: any run, '/' included
      {"x**/b", "xb", false},   // ... but no directories of zero length
      {"**.o", "dir/x.o", true},
      // Many stars cost no more than the pattern times the text.
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**a**a**a**a**a**a**a**a**a**b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

// One rule each, and the paths it does and does not leave out.
TEST(Filter, ARuleMatchesByNameAnchoredOrDirectoriesOnly) {
  struct Probe {
    const char* path;
    bool is_dir;
    bool excluded;
  };
  struct Case {
    const char* pattern;
    std::vector<Probe> probes;
  } cases[] = {
      // No '/': the last component, at any depth.
      {"*.o", {{"a.o", false, true}, {"src/lib/a.o", false, true}, {"a.c", false, false},
               {"x.o", true, true}, {"x.o/inner.c", false, false}}},
      {"node_modules", {{"node_modules", true, true}, {"web/node_modules", true, true},
                        {"node_modules2", true, false}}},
      // A trailing '/': directories only.
      {"build/", {{"build", true, true}, {"src/build", true, true}, {"build", false, false}}},
      // A leading '/': at the source's root only.
      {"/TODO", {{"TODO", false, true}, {"doc/TODO", false, false}}},
      {"/out/", {{"out", true, true}, {"out", false, false}, {"x/out", true, false}}},
      // A '/' inside: the whole path from the root.
      {"doc/*.txt", {{"doc/a.txt", false, true}, {"x/doc/a.txt", false, false},
                     {"doc/sub/a.txt", false, false}}},
      {"doc/**/*.txt", {{"doc/a.txt", false, true}, {"doc/sub/deep/a.txt", false, true},
                        {"a.txt", false, false}}},
      {"**/cache", {{"cache", true, true}, {"home/u/cache", false, true}, {"cachex", false, false}}},
      {"[!.]*", {{"visible", false, true}, {".hidden", false, false}, {"d/.git", true, false}}},
  };
  for (const auto& c : cases) {
    Filter f;
    std::string why;
    ASSERT_TRUE(f.add(Filter::Action::kExclude, c.pattern, &why)) << why;
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::string(c.pattern) + " on " + p.path + (p.is_dir ? "/" : ""));
      EXPECT_EQ(f.excluded(p.path, p.is_dir), p.excluded);
    }
  }
}

// Several rules: the first that matches decides, in the order given.
TEST(Filter, TheFirstMatchingRuleWins) {
  using A = Filter::Action;
  struct Rule {
    A action;
    const char* pattern;
  };
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    const char* path;
    bool is_dir;
    bool excluded;
  } cases[] = {
      {"no rule", {}, "a", false, false},
      {"include before exclude", {{A::kInclude, "keep.o"}, {A::kExclude, "*.o"}}, "keep.o", false,
       false},
      {"include before exclude, another name",
       {{A::kInclude, "keep.o"}, {A::kExclude, "*.o"}}, "other.o", false, true},
      {"exclude before include", {{A::kExclude, "*.o"}, {A::kInclude, "keep.o"}}, "keep.o", false,
       true},
      {"only what is included",
       {{A::kInclude, "*/"}, {A::kInclude, "*.c"}, {A::kExclude, "*"}}, "src/x.c", false, false},
      {"only what is included, another file",
       {{A::kInclude, "*/"}, {A::kInclude, "*.c"}, {A::kExclude, "*"}}, "src/x.h", false, true},
      {"only what is included, a directory",
       {{A::kInclude, "*/"}, {A::kInclude, "*.c"}, {A::kExclude, "*"}}, "src", true, false},
      {"a directory rule passes over a file",
       {{A::kInclude, "tmp/"}, {A::kExclude, "tmp"}}, "tmp", false, true},
      {"no rule matches", {{A::kExclude, "*.o"}, {A::kInclude, "*.c"}}, "x.h", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    std::string why;
    for (const Rule& r : c.rules) ASSERT_TRUE(f.add(r.action, r.pattern, &why)) << why;
    EXPECT_EQ(f.excluded(c.path, c.is_dir), c.excluded);
  }
}

TEST(Filter, RefusesPatternsThatNameNothing) {
  for (const char* pattern : {"", "/", "//"}) {
    SCOPED_TRACE(pattern);
    Filter f;
    std::string why;
    EXPECT_FALSE(f.add(Filter::Action::kExclude, pattern, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(f.empty());
  }
}

TEST(Filter, ReadsOnePatternALineFromAFile) {
  TempDir dir;
  const std::string path = dir / "rules";
  write_file(path, "# build products\n*.o\n\n  \nbuild/\r\n#not a rule\n/anchored");
  Filter f;
  std::string why;
  ASSERT_TRUE(f.add_file(Filter::Action::kExclude, path, &why)) << why;
  EXPECT_TRUE(f.excluded("x/y.o", false));
  EXPECT_TRUE(f.excluded("build", true));  // the '\r' of a CRLF line is no part of the rule
  EXPECT_TRUE(f.excluded("anchored", false));  // the last line needs no '\n'
  EXPECT_FALSE(f.excluded("x/anchored", false));
  EXPECT_FALSE(f.excluded("#not a rule", false));
  // A line of blanks is a blank line, no pattern.
  EXPECT_FALSE(f.excluded("  ", false));
  EXPECT_FALSE(f.excluded("a", false));

  Filter missing;
  EXPECT_FALSE(missing.add_file(Filter::Action::kExclude, dir / "none", &why));
  EXPECT_NE(why.find(dir / "none"), std::string::npos) << why;
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;

  write_file(path, "ok\n/\n");
  Filter bad;
  EXPECT_FALSE(bad.add_file(Filter::Action::kInclude, path, &why));
  EXPECT_NE(why.find(path + ", line 2: "), std::string::npos) << why;
}

}  // namespace
}  // namespace korrin
