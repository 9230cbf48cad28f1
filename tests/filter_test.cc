// The --exclude / --include rules: the glob itself, how a rule is matched against a path
// (anchored, directories only, a name at any depth), the order of rules, rule files, the
// command line, the scanner's walk under rules, and whole runs of the real programs, --delete
// and --delete-excluded included, plain and over TLS.
#include "client/filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/scanner.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::ServerProcess;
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
      {"[a-]", "-", true},     // '-' last is a member
      {"[!x]", "/", false},    // a set never takes '/'
      {"[abc", "[abc", true},  // no closing ']': a literal '['
      {"[abc", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?x", "?x", true},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},     // what is inside a, not a itself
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
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
      {"**a**a**a**a**a**a**a**a**a**b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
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
      {"*.o",
       {{"a.o", false, true},
        {"src/lib/a.o", false, true},
        {"a.c", false, false},
        {"x.o", true, true},
        {"x.o/inner.c", false, false}}},
      {"node_modules",
       {{"node_modules", true, true},
        {"web/node_modules", true, true},
        {"node_modules2", true, false}}},
      // A trailing '/': directories only.
      {"build/", {{"build", true, true}, {"src/build", true, true}, {"build", false, false}}},
      // A leading '/': at the source's root only.
      {"/TODO", {{"TODO", false, true}, {"doc/TODO", false, false}}},
      {"/out/", {{"out", true, true}, {"out", false, false}, {"x/out", true, false}}},
      // A '/' inside: the whole path from the root.
      {"doc/*.txt",
       {{"doc/a.txt", false, true},
        {"x/doc/a.txt", false, false},
        {"doc/sub/a.txt", false, false}}},
      {"doc/**/*.txt",
       {{"doc/a.txt", false, true}, {"doc/sub/deep/a.txt", false, true}, {"a.txt", false, false}}},
      {"**/cache",
       {{"cache", true, true}, {"home/u/cache", false, true}, {"cachex", false, false}}},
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
      {"include before exclude",
       {{A::kInclude, "keep.o"}, {A::kExclude, "*.o"}},
       "keep.o",
       false,
       false},
      {"include before exclude, another name",
       {{A::kInclude, "keep.o"}, {A::kExclude, "*.o"}},
       "other.o",
       false,
       true},
      {"exclude before include",
       {{A::kExclude, "*.o"}, {A::kInclude, "keep.o"}},
       "keep.o",
       false,
       true},
      {"only what is included",
       {{A::kInclude, "*/"}, {A::kInclude, "*.c"}, {A::kExclude, "*"}},
       "src/x.c",
       false,
       false},
      {"only what is included, another file",
       {{A::kInclude, "*/"}, {A::kInclude, "*.c"}, {A::kExclude, "*"}},
       "src/x.h",
       false,
       true},
      {"only what is included, a directory",
       {{A::kInclude, "*/"}, {A::kInclude, "*.c"}, {A::kExclude, "*"}},
       "src",
       true,
       false},
      {"a directory rule passes over a file",
       {{A::kInclude, "tmp/"}, {A::kExclude, "tmp"}},
       "tmp",
       false,
       true},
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
  EXPECT_TRUE(f.excluded("build", true));      // the '\r' of a CRLF line is no part of the rule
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

// ---------------------------------------------------------------------------------------------
// Command line

TEST(FilterOptions, RulesInTheirOrderAndUsageErrorsThatNameTheFault) {
  TempDir dir;
  const std::string rules = dir / "rules";
  write_file(rules, "keep.o\n");
  const std::string usage = std::string("Usage: client") + test::CLIENT_USAGE_TAIL;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* error;  // the line before the usage; nullptr: accepted
  } cases[] = {
      {"include from a file before an exclude",
       {"--include-from", rules, "--exclude", "*.o"},
       nullptr},
      {"an empty pattern", {"--exclude", ""}, "client: --exclude '': a pattern must name"},
      {"only a slash", {"--include", "/"}, "client: --include '/': a pattern must name"},
      {"a file that is not there",
       {"--exclude-from", dir / "none"},
       nullptr /* checked below: the line names the file */},
      {"--delete-excluded is a --delete",
       {"--delete-excluded", "--plain"},
       "client: --delete cannot be used with --plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"client", "-h", "h", "-s", "s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ClientOptions o;
    testing::internal::CaptureStderr();
    const int r = parse_client_options(int(args.size()), argv.data(), &o);
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(c.name) == "a file that is not there") {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(err.rfind("client: --exclude-from: " + (dir / "none") + ": No such file", 0), 0u)
          << err;
      continue;
    }
    if (c.error == nullptr) {
      ASSERT_EQ(r, 0) << err;
      EXPECT_FALSE(o.filter.excluded("keep.o", false));
      EXPECT_TRUE(o.filter.excluded("x/other.o", false));
      continue;
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), usage.size())), usage);
  }
  // --delete-excluded alone: a --delete that removes what the rules exclude.
  std::vector<std::string> args = {"client", "-h", "h", "-s", "s", "--delete-excluded"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ClientOptions o;
  ASSERT_EQ(parse_client_options(int(args.size()), argv.data(), &o), 0);
  EXPECT_TRUE(o.mirror);
  EXPECT_TRUE(o.delete_excluded);
}

// ---------------------------------------------------------------------------------------------
// The walk

// What the scanner finds below `source` under `filter`: its files, entries and the names of
// each directory, each as "name" lines, sorted; `fails`: whether the walk must fail.
struct Scanned {
  std::vector<std::string> files, entries, names;
  uint64_t total_files = 0;
};
Scanned scan_with(const std::string& source, const Filter& filter, bool fails) {
  WorkQueue q;
  wq_init(&q);
  ScanArgs args;
  args.queue = &q;
  args.source = source;
  args.want_entries = true;
  args.want_names = true;
  args.filter = &filter;
  scanner_thread(&args);
  Scanned out;
  while (auto item = wq_pop(&q)) out.files.push_back(item->name);
  wq_destroy(&q);
  for (const EntryFields& e : args.entries) out.entries.push_back(e.name);
  for (const DirNames& d : args.dir_names) {
    for (const std::string& n : d.names) out.names.push_back(d.dir.empty() ? n : d.dir + "/" + n);
  }
  for (auto* v : {&out.files, &out.entries, &out.names}) std::sort(v->begin(), v->end());
  out.total_files = args.total_files;
  EXPECT_EQ(args.failed.load(), fails);
  return out;
}

TEST(FilterScan, ExcludedEntriesAreNeitherQueuedCountedNorNamedAndTheirDirectoriesNotRead) {
  TempDir src;
  write_file(src / "a.c", "c");
  write_file(src / "a.o", "o");
  write_file(src / "build/deep/x.c", "x");
  write_file(src / "lib/b.o", "o");
  ASSERT_EQ(symlink("a.c", (src / "ln").c_str()), 0);
  // A tree the walk would fail on (a name longer than the receiver takes): excluded, it is
  // never read, so the walk does not fail.
  std::string long_path = "deep";
  for (int i = 0; i < 5; ++i) long_path += "/" + std::string(250, char('p' + i));
  write_file(src / (long_path + "/file"), "f");
  Filter f;
  std::string why;
  for (const char* p : {"*.o", "build/", "ln", "/deep"}) {
    ASSERT_TRUE(f.add(Filter::Action::kExclude, p, &why)) << why;
  }
  const Scanned s = scan_with(src.path(), f, false);
  EXPECT_EQ(s.files, std::vector<std::string>{"a.c"});
  EXPECT_EQ(s.total_files, 1u);
  EXPECT_EQ(s.entries, std::vector<std::string>{"lib"});
  EXPECT_EQ(s.names, (std::vector<std::string>{"a.c", "lib"}));

  // Without rules the same walk has it all, and fails on the long name.
  std::filesystem::remove_all(src / "deep");
  const Scanned all = scan_with(src.path(), Filter(), false);
  write_file(src / (long_path + "/file"), "f");
  scan_with(src.path(), Filter(), true);
  EXPECT_EQ(all.files, (std::vector<std::string>{"a.c", "a.o", "build/deep/x.c", "lib/b.o"}));
  EXPECT_EQ(all.names.size(), 8u);  // a.c a.o build ln lib, build/deep, build/deep/x.c, lib/b.o
}

// A single file as the source is left out like any other.
TEST(FilterScan, ASingleFileSourceIsFilteredByItsName) {
  TempDir src;
  write_file(src / "x.o", "o");
  Filter f;
  std::string why;
  ASSERT_TRUE(f.add(Filter::Action::kExclude, "*.o", &why));
  WorkQueue q;
  wq_init(&q);
  ScanArgs args;
  args.queue = &q;
  args.source = src / "x.o";
  args.filter = &f;
  scanner_thread(&args);
  EXPECT_FALSE(wq_pop(&q));
  EXPECT_FALSE(args.failed);
  wq_destroy(&q);
}

// ---------------------------------------------------------------------------------------------
// The real programs

std::vector<std::string> client_args(const std::string& src, int port,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-s", src,         "-n", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The snapshot lines of `tree` without those whose name is `gone` or lies below it.
std::vector<std::string> without(std::vector<std::string> tree,
                                 const std::vector<std::string>& gone) {
  std::erase_if(tree, [&](const std::string& line) {
    for (const std::string& g : gone) {
      if (line.rfind(g, 0) == 0 && (line.size() == g.size() || line[g.size()] == '/' ||
                                    line[g.size()] == ':' || line[g.size()] == ' ')) {
        return true;
      }
    }
    return false;
  });
  return tree;
}

// Lines of `text` that begin with `prefix`, without it, sorted.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) {
      out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string make_secret(const TempDir& dir) {
  const std::string path = dir / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", path});
  EXPECT_EQ(gen.wait(10000), 0) << gen.err();
  return path;
}

TEST(FilterEndToEnd, WhatTheRulesExcludeIsNotSent) {
  TempDir src, rules_dir;
  write_file(src / "keep.c", "c");
  write_file(src / "keep.o", "ko");
  write_file(src / "main.o", "o");
  write_file(src / "src/lib.c", "lc");
  write_file(src / "src/lib.o", "lo");
  write_file(src / "build/out", "b");
  write_file(src / "src/build/x", "sb");
  write_file(src / "TODO", "t");
  write_file(src / "doc/TODO", "dt");
  std::filesystem::create_directories(src / "cache/empty");
  ASSERT_EQ(symlink("keep.c", (src / "ln").c_str()), 0);
  const std::string rules = rules_dir / "rules";
  write_file(rules, "# objects\n*.o\n\n/build/\n");
  const std::string includes = rules_dir / "includes";
  write_file(includes, "keep.o\n");
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::vector<std::string> gone;  // what the destination lacks of the source
  } cases[] = {
      {"a directory at any depth", {"--exclude", "build/"}, {"build", "src/build"}},
      {"a glob", {"--exclude", "*.o"}, {"keep.o", "main.o", "src/lib.o"}},
      {"an anchored path", {"--exclude", "/TODO"}, {"TODO"}},
      {"a path from the root", {"--exclude", "src/*.o"}, {"src/lib.o"}},
      {"include before exclude",
       {"--include", "keep.o", "--exclude", "*.o"},
       {"main.o", "src/lib.o"}},
      {"exclude before include",
       {"--exclude", "*.o", "--include", "keep.o"},
       {"keep.o", "main.o", "src/lib.o"}},
      {"a link and an empty directory", {"--exclude", "ln", "--exclude", "cache"}, {"ln", "cache"}},
      {"from files",
       {"--include-from", includes, "--exclude-from", rules},
       {"main.o", "src/lib.o", "build"}},
      {"everything but C sources",
       {"--include", "*/", "--include", "*.c", "--exclude", "*"},
       {"keep.o", "main.o", "src/lib.o", "build/out", "src/build/x", "TODO", "doc/TODO", "ln"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    ServerProcess server(dest.path());
    const test::RunResult run = test::run_client(client_args(src.path(), server.port(), c.rules));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> expected = without(test::tree_snapshot(src.path()), c.gone);
    EXPECT_EQ(test::tree_snapshot(dest.path()), expected);
    // Only what was sent is counted.
    const size_t files = size_t(std::count_if(expected.begin(), expected.end(), [](const auto& l) {
      return l.find(": ") != std::string::npos;
    }));
    EXPECT_NE(run.out.find("=== Sync complete: " + std::to_string(files) + " files,"),
              std::string::npos)
        << run.out;
  }
}

TEST(FilterEndToEnd, DeleteKeepsWhatTheRulesExcludeAndDeleteExcludedRemovesIt) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    TempDir src, dest, keys;
    write_file(src / "keep.c", "c");
    write_file(src / "src/lib.c", "lc");
    write_file(src / "src/lib.o", "lo");     // excluded: not sent
    write_file(src / "build/out", "b");      // excluded with its directory
    write_file(dest / "extra.txt", "x");     // the source lacks it: goes
    write_file(dest / "old.o", "o");         // excluded: stays
    write_file(dest / "build/stale", "s");   // in an excluded directory: stays
    write_file(dest / "src/cache.o", "co");  // excluded, in a directory of the source
    write_file(dest / "gone/a.o", "a");      // excluded, in a directory the source lacks ...
    write_file(dest / "gone/b.txt", "b");    // ... whose other entries go
    write_file(dest / "gone/sub/c.txt", "c");
    write_file(dest / "gone2/x.txt", "x");      // nothing excluded in it: goes whole
    write_file(dest / "node/build/y", "y");     // an excluded directory deeper down ...
    write_file(dest / "node/build/y.o", "yo");  // ... and in it what it covers already
    write_file(dest / "node/z.txt", "z");
    std::vector<std::string> extra = {"--exclude", "*.o", "--exclude", "build/"};
    std::vector<std::string> server_extra;
    if (tls) {
      server_extra = {"--secret-file", make_secret(keys)};
      extra.insert(extra.end(), server_extra.begin(), server_extra.end());
    }
    ServerProcess server(dest.path(), server_extra);
    const std::vector<std::string> deletions = {"extra.txt",      "gone/b.txt", "gone/sub",
                                                "gone/sub/c.txt", "gone2",      "gone2/x.txt",
                                                "node/z.txt"};
    std::vector<std::string> del = extra;
    del.push_back("--delete");

    // A dry run says what goes and changes nothing.
    const std::vector<std::string> before = test::tree_snapshot(dest.path());
    std::vector<std::string> dry = del;
    dry.push_back("--dry-run");
    test::RunResult run = test::run_client(client_args(src.path(), server.port(), dry));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.out, "Would delete: "), deletions) << run.out;
    EXPECT_NE(run.out.find(", 7 would be deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), before);

    // For real: the same go, and everything excluded stays.
    run = test::run_client(client_args(src.path(), server.port(), del));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.out, "Deleted: "), deletions) << run.out;
    EXPECT_NE(run.out.find(", 7 deleted\n"), std::string::npos) << run.out;
    const std::vector<std::string> kept = {
        "build/", "build/stale: s",  "gone/",           "gone/a.o: a",        "keep.c: c",
        "node/",  "node/build/",     "node/build/y: y", "node/build/y.o: yo", "old.o: o",
        "src/",   "src/cache.o: co", "src/lib.c: lc"};
    EXPECT_EQ(test::tree_snapshot(dest.path()), kept);

    // Once more: nothing left to delete.
    run = test::run_client(client_args(src.path(), server.port(), del));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(", 0 deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), kept);

    // --delete-excluded: what the rules exclude goes too, and the receiver holds what was sent.
    std::vector<std::string> all = extra;
    all.push_back("--delete-excluded");
    run = test::run_client(client_args(src.path(), server.port(), all));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        lines_with(run.out, "Deleted: "),
        (std::vector<std::string>{"build", "build/stale", "gone", "gone/a.o", "node", "node/build",
                                  "node/build/y", "node/build/y.o", "old.o", "src/cache.o"}))
        << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()),
              without(test::tree_snapshot(src.path()), {"src/lib.o", "build"}));
  }
}

}  // namespace
}  // namespace korrin
