// Hard links (-H, CAP_HARDLINK) between the real programs on loopback: names of the source that
// are one file arrive as one file and links to it, stay linked when synced again, plain and
// over TLS; copies with --plain and --no-hard-links; a link whose first name is excluded or
// did not arrive.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace korrin {
namespace {

using test::count_of;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

// A source with one file of three names in two directories (a/one, b/two, three), one of two
// names (pair/x, pair/y) and a file of one name.
struct LinkedTree {
  TempDir root;
  const std::string src = root / "src";
  LinkedTree() {
    write_file(src + "/a/one", "three names", 0640);
    write_file(src + "/pair/x", "two names");
    write_file(src + "/alone", "one name");
    test::set_mtime(src + "/a/one", 1400000000, 123456789);
    if (mkdir((src + "/b").c_str(), 0755) != 0 ||
        link((src + "/a/one").c_str(), (src + "/b/two").c_str()) != 0 ||
        link((src + "/a/one").c_str(), (src + "/three").c_str()) != 0 ||
        link((src + "/pair/x").c_str(), (src + "/pair/y").c_str()) != 0) {
      throw std::runtime_error("cannot build the tree");
    }
  }
};

std::vector<std::string> client_args(int port, const std::string& src,
                                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src,
                                   "-n", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string make_secret(const TempDir& dir) {
  const std::string path = dir / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", path});
  EXPECT_EQ(gen.wait(10000), 0) << gen.err();
  return path;
}

// Whether the names (below `dest`) are all one file of exactly that many names.
void expect_linked(const std::string& dest, const std::vector<std::string>& names) {
  const struct stat first = lstat_of(dest + "/" + names[0]);
  EXPECT_EQ(first.st_nlink, names.size()) << names[0];
  for (const std::string& n : names) {
    EXPECT_EQ(lstat_of(dest + "/" + n).st_ino, first.st_ino) << n;
  }
}

TEST(HardLinksEndToEnd, NamesOfOneFileArriveAsOneAndStayLinked) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    LinkedTree tree;
    TempDir dest, keys;
    std::vector<std::string> server_extra, extra;
    if (tls) server_extra = extra = {"--secret-file", make_secret(keys)};
    ServerProcess server(dest.path(), server_extra);
    const auto args = client_args(server.port(), tree.src, extra);
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Three files travel; the other names are links (with the two directories: five entries).
    EXPECT_NE(run.out.find("=== Sync complete: 3 files, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("directories and links: 6 stored, 0 already current, 0 failed"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));
    expect_linked(dest.path(), {"a/one", "b/two", "three"});
    expect_linked(dest.path(), {"pair/x", "pair/y"});
    EXPECT_EQ(lstat_of(dest / "alone").st_nlink, 1u);
    const struct stat one = lstat_of(dest / "a/one");
    EXPECT_EQ(one.st_mode & 07777, 0640u);
    EXPECT_EQ(one.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(one.st_mtim.tv_nsec, 123456789);

    // Again: nothing travels, and every name is linked as before.
    run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("=== Sync complete: 0 files, 0 bytes, "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("directories and links: 0 stored, 6 already current, 0 failed"),
              std::string::npos)
        << run.out;
    expect_linked(dest.path(), {"a/one", "b/two", "three"});
    expect_linked(dest.path(), {"pair/x", "pair/y"});
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

// Copies made by an earlier run without links are replaced by links; a name that is no longer
// a link of the source, with content of its own, is a file of its own again (a name whose
// content did not change keeps its link: both names hold what the source has).
TEST(HardLinksEndToEnd, CopiesBecomeLinksAndBackAgain) {
  LinkedTree tree;
  TempDir dest;
  ServerProcess server(dest.path());
  test::RunResult run = test::run_client(client_args(server.port(), tree.src, {"--no-hard-links"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no notice without -H";
  EXPECT_NE(run.out.find("=== Sync complete: 6 files, "), std::string::npos) << run.out;
  for (const char* name : {"a/one", "b/two", "three", "pair/x", "pair/y"}) {
    EXPECT_EQ(lstat_of(dest / name).st_nlink, 1u) << name;
  }
  EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));

  run = test::run_client(client_args(server.port(), tree.src, {"-H"}));
  EXPECT_EQ(run.status, 0) << run.err;
  expect_linked(dest.path(), {"a/one", "b/two", "three"});
  expect_linked(dest.path(), {"pair/x", "pair/y"});

  // pair/y becomes a file of its own in the source, with other content: it arrives as a file
  // of its own, and pair/x, which was the same file on the receiver, keeps its content.
  ASSERT_EQ(unlink((tree.src + "/pair/y").c_str()), 0);
  write_file(tree.src + "/pair/y", "changed");
  run = test::run_client(client_args(server.port(), tree.src));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lstat_of(dest / "pair/x").st_nlink, 1u);
  EXPECT_EQ(lstat_of(dest / "pair/y").st_nlink, 1u);
  EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));
}

TEST(HardLinksEndToEnd, PlainSendsCopiesAndSaysSoWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    size_t notices;  // lines saying the links go as copies
  } cases[] = {
      {"--plain", {"--plain"}, 0},
      {"--plain -H", {"--plain", "-H"}, 1},
      {"--no-hard-links", {"--no-hard-links"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedTree tree;
    TempDir dest;
    ServerProcess server(dest.path());
    const test::RunResult run = test::run_client(client_args(server.port(), tree.src, c.flags));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_of(run.err, "hard links"), c.notices) << run.err;
    EXPECT_EQ(count_of(run.err, "\n"), c.notices) << run.err;
    for (const char* name : {"a/one", "b/two", "three", "pair/x", "pair/y", "alone"}) {
      EXPECT_EQ(lstat_of(dest / name).st_nlink, 1u) << name;
      EXPECT_EQ(test::read_file(dest / name), test::read_file(tree.src + "/" + name)) << name;
    }
  }
}

// The first name in byte order goes as the file: excluded, the next name takes its place; one
// that fails on the receiver fails its links with a reason, and the run.
TEST(HardLinksEndToEnd, ALinkWhoseFirstNameIsExcludedOrFailed) {
  {
    SCOPED_TRACE("excluded");
    LinkedTree tree;
    TempDir dest;
    ServerProcess server(dest.path());
    const test::RunResult run =
        test::run_client(client_args(server.port(), tree.src, {"--exclude", "/a/"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(test::exists(dest / "a"));
    expect_linked(dest.path(), {"b/two", "three"});
  }
  {
    SCOPED_TRACE("failed");
    LinkedTree tree;
    TempDir dest;
    // A directory at a/one: the file cannot take its place.
    write_file(dest / "a/one/inner", "kept");
    ServerProcess server(dest.path());
    const test::RunResult run = test::run_client(client_args(server.port(), tree.src));
    EXPECT_EQ(run.status, 1) << run.err;
    for (const char* name : {"b/two", "three"}) {
      EXPECT_NE(run.err.find(std::string(name) + ": Linked file a/one is not in place"),
                std::string::npos)
          << run.err;
      EXPECT_FALSE(test::exists(dest / name)) << name;
    }
    EXPECT_EQ(test::read_file(dest / "a/one/inner"), "kept");
    expect_linked(dest.path(), {"pair/x", "pair/y"});
  }
}

}  // namespace
}  // namespace korrin
