// Extended attributes (--xattrs, CAP_XATTRS): the record's bounds and checks, the namespaces
// each side manages, the receiver making an entry's set the sender's without following a link,
// a session's answers to good and bad records, and the real programs on loopback: every path a
// file takes (batch, alone, ranges, delta, hard links), directories and links, a change of
// attributes alone, plain and over TLS, a server that does not run as root, usage errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/wire.h"
#include "common/xattr_format.h"
#include "local_session.h"
#include "peer_util.h"
#include "server/xattr_receiver.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::count_of;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::parse_results;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

// The attributes of `path` itself (a link's own, never its target's), name -> value, of the
// namespaces these tests use.
std::map<std::string, std::string> attrs_of(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[65536];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  EXPECT_GE(n, 0) << path << ": " << strerror(errno);
  for (ssize_t at = 0; at < n; at += ssize_t(strlen(names + at)) + 1) {
    const std::string key = names + at;
    if (key.rfind("user.", 0) != 0 && key.rfind("trusted.", 0) != 0 &&
        key.rfind("system.posix_acl_", 0) != 0) {
      continue;
    }
    std::string value(65536, '\0');
    const ssize_t len = lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    EXPECT_GE(len, 0) << path << " " << key;
    value.resize(len < 0 ? 0 : size_t(len));
    out[key] = value;
  }
  return out;
}

void set_attr(const std::string& path, const std::string& key, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << key << ": " << strerror(errno);
}

// Whether user.* attributes can be set here (tmpfs before 6.6 cannot); skips the test if not.
bool user_xattrs_here(const TempDir& dir) {
  const std::string probe = dir / ".probe";
  write_file(probe, "");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

#define SKIP_WITHOUT_USER_XATTRS(dir)                                              \
  if (!user_xattrs_here(dir)) GTEST_SKIP() << "no user.* attributes on this file system"

// ---------------------------------------------------------------------------------------------
// The record

TEST(XattrFormat, RoundTripKeepsEveryByte) {
  const std::vector<Xattr> items = {{"user.a", ""},
                                    {"user.bin", std::string("\0\1\xff", 3)},
                                    {"security.x", std::string(XATTR_VALUE_MAX, 'v')}};
  const std::string rec = encode_xattrs("dir/name", items);
  ExtHeader h;
  memcpy(&h, rec.data(), sizeof h);
  EXPECT_EQ(h.magic, MAGIC_XATTRS);
  ASSERT_EQ(h.length, rec.size() - sizeof h);
  std::string name;
  std::vector<Xattr> got;
  EXPECT_EQ(decode_xattrs(std::string_view(rec).substr(sizeof h), &name, &got), nullptr);
  EXPECT_EQ(name, "dir/name");
  ASSERT_EQ(got.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(got[i].key, items[i].key);
    EXPECT_EQ(got[i].value, items[i].value);
  }
}

// A record body: name_len, count, the name, then items of (key_len, value_len, key, value).
std::string body(uint32_t name_len, uint32_t count, const std::string& rest) {
  return bytes_of(name_len) + bytes_of(count) + rest;
}
std::string item(uint32_t key_len, uint32_t value_len, const std::string& bytes) {
  return bytes_of(key_len) + bytes_of(value_len) + bytes;
}

TEST(XattrFormat, MalformedRecordsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::string body;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"an empty set", body(1, 0, "f"), nullptr},
      {"one attribute", body(1, 1, "f" + item(6, 1, "user.ax")), nullptr},
      {"too short", std::string(7, '\0'), "too short"},
      {"name past the record", body(5, 0, "f"), "do not add up"},
      {"name past its bound", body(MAX_BATCH_NAME_LEN + 1, 0, std::string(4096, 'n')),
       "do not add up"},
      {"NUL in the name", body(3, 0, std::string("a\0b", 3)), "NUL byte"},
      {"fewer items than counted", body(1, 2, "f" + item(6, 1, "user.ax")), "do not add up"},
      {"a count that cannot fit", body(1, 0xFFFFFFFF, "f" + item(6, 1, "user.ax")),
       "do not add up"},
      {"bytes after the items", body(1, 1, "f" + item(6, 1, "user.ax") + "z"), "do not add up"},
      {"an empty key", body(1, 1, "f" + item(0, 1, "x")), "Invalid extended attribute name"},
      {"a key past 255", body(1, 1, "f" + item(256, 0, "user." + std::string(251, 'k'))),
       "Invalid extended attribute name"},
      {"NUL in a key", body(1, 1, "f" + item(6, 0, std::string("user\0a", 6))),
       "Invalid extended attribute name"},
      {"a value past 64 KiB",
       body(1, 1, "f" + item(6, XATTR_VALUE_MAX + 1, "user.a" + std::string(65537, 'v'))),
       "past its bound"},
      {"a value length near 2^32", body(1, 1, "f" + item(6, 0xFFFFFFFA, "user.a")), "past its bound"},
      {"a key given twice",
       body(1, 2, "f" + item(6, 1, "user.ax") + item(6, 1, "user.ay")), "given twice"},
      {"the set past 256 KiB",
       body(1, 0,
            "f" + std::string(XATTR_SET_MAX + 1, '\0')),
       "past their bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    std::vector<Xattr> items;
    const char* why = decode_xattrs(c.body, &name, &items);
    if (c.reason == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    }
  }
}

TEST(XattrFormat, NamespacesEachSideManages) {
  struct Case {
    const char* key;
    bool user_only;  // managed with CAP_XATTRS alone
    bool system;     // managed with CAP_XATTRS | CAP_XATTRS_SYSTEM
  } cases[] = {
      {"user.comment", true, true},
      {"user.", false, false},  // a namespace without a name
      {"security.selinux", false, true},
      {"security.capability", false, true},
      {"trusted.overlay.opaque", false, true},
      {"system.posix_acl_access", false, true},
      {"system.posix_acl_default", false, true},
      {"system.nfs4_acl", false, false},
      {"system.posix_acl_accessx", false, false},
      {"other.name", false, false},
      {"userx.name", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(xattr_managed(c.key, CAP_XATTRS), c.user_only);
    EXPECT_EQ(xattr_managed(c.key, CAP_XATTRS | CAP_XATTRS_SYSTEM), c.system);
    // The system bit alone carries nothing.
    EXPECT_FALSE(xattr_managed(c.key, CAP_XATTRS_SYSTEM));
  }
}

// ---------------------------------------------------------------------------------------------
// The receiver's steps

TEST(ApplyXattrs, MakesTheSetExactlyTheSendersInTheManagedNamespaces) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  const bool root = geteuid() == 0;  // only root may write trusted.*
  write_file(dir / "f", "content");
  set_attr(dir / "f", "user.same", "1");
  set_attr(dir / "f", "user.changed", "old");
  set_attr(dir / "f", "user.extra", "goes");
  if (root) set_attr(dir / "f", "trusted.kept", "not managed");
  UniqueFd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d.valid());
  const std::vector<Xattr> want = {{"user.same", "1"}, {"user.changed", "new"}, {"user.added", ""}};
  bool changed = false;
  EXPECT_EQ(apply_xattrs(d.get(), "f", want, CAP_XATTRS, &changed), "");
  EXPECT_TRUE(changed);
  std::map<std::string, std::string> expected = {
      {"user.same", "1"}, {"user.changed", "new"}, {"user.added", ""}};
  if (root) expected["trusted.kept"] = "not managed";
  EXPECT_EQ(attrs_of(dir / "f"), expected);

  // Once more: nothing to do.
  EXPECT_EQ(apply_xattrs(d.get(), "f", want, CAP_XATTRS, &changed), "");
  EXPECT_FALSE(changed);

  if (!root) return;
  // With the system namespaces managed, what the set lacks there goes as well, but the label
  // a system that runs SELinux gives every entry.
  const std::string kLabel = "system_u:object_r:tmp_t:s0";
  set_attr(dir / "f", "security.selinux", kLabel);
  set_attr(dir / "f", "security.other", "goes");
  EXPECT_EQ(apply_xattrs(d.get(), "f", want, CAP_XATTRS | CAP_XATTRS_SYSTEM, &changed), "");
  EXPECT_TRUE(changed);
  expected.erase("trusted.kept");
  EXPECT_EQ(attrs_of(dir / "f"), expected);
  char label[64];
  EXPECT_EQ(lgetxattr((dir / "f").c_str(), "security.selinux", label, sizeof label),
            ssize_t(kLabel.size()));
  EXPECT_EQ(lgetxattr((dir / "f").c_str(), "security.other", label, sizeof label), -1);
}

TEST(ApplyXattrs, ALinkGetsItsOwnAttributesNeverItsTargets) {
  TempDir dir;
  if (geteuid() != 0) GTEST_SKIP() << "a link holds only attributes root may write";
  write_file(dir / "target", "t");
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  UniqueFd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool changed = false;
  EXPECT_EQ(apply_xattrs(d.get(), "link", {{"trusted.mine", "L"}},
                         CAP_XATTRS | CAP_XATTRS_SYSTEM, &changed),
            "");
  EXPECT_TRUE(changed);
  EXPECT_EQ(attrs_of(dir / "link"), (std::map<std::string, std::string>{{"trusted.mine", "L"}}));
  EXPECT_EQ(attrs_of(dir / "target"), (std::map<std::string, std::string>{}));
}

TEST(ApplyXattrs, AMissingEntryOrARefusedStepFailsWithTheReason) {
  TempDir dir;
  SKIP_WITHOUT_USER_XATTRS(dir);
  UniqueFd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool changed = true;
  EXPECT_EQ(apply_xattrs(d.get(), "missing", {}, CAP_XATTRS, &changed),
            "Failed to look up the entry: No such file or directory");
  // The user namespace is not for links: the system refuses it, and the reason names the key.
  ASSERT_EQ(symlink("nowhere", (dir / "link").c_str()), 0);
  const std::string why = apply_xattrs(d.get(), "link", {{"user.no", "x"}}, CAP_XATTRS, &changed);
  EXPECT_EQ(why.rfind("Failed to set extended attribute user.no: ", 0), 0u) << why;
}

// ---------------------------------------------------------------------------------------------
// A session's answers

TEST(XattrSession, RecordsAreAnsweredInStepAndBadFramingEndsTheSession) {
  TempDir dest;
  SKIP_WITHOUT_USER_XATTRS(dest);
  write_file(dest / "f", "x");
  set_attr(dest / "f", "user.old", "1");
  // A link out of the destination, to a directory this test may write: never gone through.
  TempDir outside;
  write_file(outside / "victim", "v");
  ASSERT_EQ(symlink(outside.path().c_str(), (dest / "out").c_str()), 0);
  const uint32_t caps = CAP_RESULTS | CAP_META | CAP_XATTRS;
  struct Case {
    const char* name;
    uint32_t asked;
    std::string record;
    bool ends;          // the session ends at the record: no result, no DONE taken
    uint32_t status;    // else the record's result
    const char* reason;
  } cases[] = {
      {"sets the sender's set", caps, encode_xattrs("f", {{"user.new", "2"}}), false,
       RESULT_STORED, ""},
      {"the same set again", caps, encode_xattrs("f", {{"user.new", "2"}}), false,
       RESULT_CURRENT, ""},
      {"a namespace not agreed", caps, encode_xattrs("f", {{"trusted.x", "2"}}), false,
       RESULT_FAILED, "Extended attribute trusted.x outside the agreed namespaces"},
      {"a name outside the destination", caps, encode_xattrs("../f", {}), false, RESULT_FAILED,
       "Refused entry name outside the destination"},
      {"through a link", caps, encode_xattrs("out/victim", {{"user.x", "1"}}), false,
       RESULT_FAILED, "Failed to look up the entry: Too many levels of symbolic links"},
      {"nothing at the name", caps, encode_xattrs("none", {}), false, RESULT_FAILED,
       "Failed to look up the entry: No such file or directory"},
      {"a key given twice", caps, encode_xattrs("f", {{"user.a", ""}, {"user.a", ""}}), false,
       RESULT_FAILED, "Extended attribute given twice"},
      {"without the bit", CAP_RESULTS | CAP_META, encode_xattrs("f", {}), true, 0, ""},
      {"a length past the bound", caps,
       bytes_of(ExtHeader{MAGIC_XATTRS, XATTR_MAX_LENGTH + 1}), true, 0, ""},
      {"a length below the fields", caps, bytes_of(ExtHeader{MAGIC_XATTRS, 4}) + "abcd", true, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSession s(dest.path());
    s.send(conn_options() + hello(c.asked));
    s.recv(sizeof(HelloRecord));
    s.send(c.record + done_record());
    const std::string rest = s.rest();
    if (c.ends) {
      EXPECT_EQ(rest, "");
      continue;
    }
    const auto results = parse_results(rest);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0).first, c.status);
    EXPECT_EQ(results.at(0).second, c.reason);
  }
  EXPECT_EQ(attrs_of(dest / "f"), (std::map<std::string, std::string>{{"user.new", "2"}}));
  EXPECT_EQ(attrs_of(outside / "victim"), (std::map<std::string, std::string>{}));
}

// ---------------------------------------------------------------------------------------------
// The real programs

std::vector<std::string> client_args(int port, const std::string& src,
                                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src,
                                   "--xattrs", "-n", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string make_secret(const TempDir& dir) {
  const std::string path = dir / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", path});
  EXPECT_EQ(gen.wait(10000), 0) << gen.err();
  return path;
}

// Every name of a tree whose attributes the tests compare.
const std::vector<std::string> kNames = {"small", "d/big", "d/ranged", "hard/one", "hard/two",
                                         "d", "empty", "hard"};

// A tree with a file of every path: small ones in batches, one alone, one in ranges (with the
// options of kPaths), two names of one file, a directory and an empty one.
struct AttrTree {
  TempDir root;
  const std::string src = root / "src";
  AttrTree() {
    write_file(src + "/small", "small file");
    write_file(src + "/d/big", test::make_content(3 << 20, 7));
    write_file(src + "/d/ranged", test::make_content(9 << 20, 8));
    write_file(src + "/hard/one", "two names");
    if (link((src + "/hard/one").c_str(), (src + "/hard/two").c_str()) != 0 ||
        mkdir((src + "/empty").c_str(), 0750) != 0) {
      throw std::runtime_error("cannot build the tree");
    }
    set_attr(src + "/small", "user.comment", "batch");
    set_attr(src + "/d/big", "user.comment", "alone");
    set_attr(src + "/d/big", "user.big", std::string(1000, 'b'));  // within one ext4 block
    set_attr(src + "/d/ranged", "user.comment", "ranges");
    set_attr(src + "/hard/one", "user.comment", "linked");
    set_attr(src + "/d", "user.dir", "d");
    set_attr(src + "/empty", "user.dir", "empty");
    // hard/ has none: it must hold none on the receiver either.
  }
};

const std::vector<std::string> kPaths = {"--big-min", "1048576", "--range-min", "8388608"};

void expect_same_attrs(const std::string& src, const std::string& dest,
                       const std::vector<std::string>& names = kNames) {
  for (const std::string& n : names) {
    EXPECT_EQ(attrs_of(dest + "/" + n), attrs_of(src + "/" + n)) << n;
  }
}

TEST(XattrsEndToEnd, EveryPathCarriesTheSetAndAChangeAloneTravels) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    AttrTree tree;
    SKIP_WITHOUT_USER_XATTRS(tree.root);
    TempDir dest, keys;
    std::vector<std::string> server_extra, extra = kPaths;
    if (tls) {
      server_extra = {"--secret-file", make_secret(keys)};
      extra.insert(extra.end(), server_extra.begin(), server_extra.end());
    }
    ServerProcess server(dest.path(), server_extra);
    test::RunResult run = test::run_client(client_args(server.port(), tree.src, extra));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Four files travel (hard/two is a link); seven entries hold a set (hard/two none of its
    // own: it is hard/one).
    EXPECT_NE(run.out.find("=== Sync complete: 4 files, "), std::string::npos) << run.out;
    // The large files took the paths meant for them.
    EXPECT_NE(run.out.find(": d/ranged\n"), std::string::npos) << run.out;
    EXPECT_GE(count_of(run.out, "[thread] Sent (range of "), 2u) << run.out;
    EXPECT_NE(run.out.find("extended attributes: 6 set, 1 already current, 0 failed"),
              std::string::npos)
        << run.out;
    expect_same_attrs(tree.src, dest.path());
    EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));

    // On the receiver's side an attribute the source lacks; on the source's, one changed, one
    // removed, one added, all without a change of content.
    set_attr(dest / "small", "user.stray", "goes");
    set_attr(tree.src + "/d/big", "user.comment", "changed");
    ASSERT_EQ(removexattr((tree.src + "/d").c_str(), "user.dir"), 0);
    set_attr(tree.src + "/hard", "user.new", "added");
    run = test::run_client(client_args(server.port(), tree.src, extra));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("=== Sync complete: 0 files, 0 bytes, "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("extended attributes: 4 set, 3 already current, 0 failed"),
              std::string::npos)
        << run.out;
    expect_same_attrs(tree.src, dest.path());

    // A changed content goes as a delta of the copy (a new file renamed over it), which
    // takes the attributes again.
    std::string big = test::read_file(tree.src + "/d/big");
    big[1000] ^= 1;
    write_file(tree.src + "/d/big", big);
    set_attr(tree.src + "/d/big", "user.comment", "alone");
    std::vector<std::string> delta = extra;
    delta.insert(delta.end(), {"--delta", "--delta-min", "65536"});
    run = test::run_client(client_args(server.port(), tree.src, delta));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Deltas: 1 files sent as deltas"), std::string::npos) << run.out;
    EXPECT_EQ(test::read_file(dest / "d/big"), big);
    expect_same_attrs(tree.src, dest.path());
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

// An ACL as the kernel keeps it in system.posix_acl_*: version 2, then (tag, permissions, id)
// entries: the owner rw-, user 1000 r--, the group r--, the mask r--, others ---.
std::string acl_value() {
  std::string v = bytes_of(uint32_t(2));
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    v += bytes_of(tag) + bytes_of(perm) + bytes_of(id);
  };
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 4, 1000);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  return v;
}

// A root server manages the trusted namespace and the ACLs too, on links as well, never
// following them.
TEST(XattrsEndToEnd, ARootServerCarriesTrustedAttributesAclsAndLinksOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may read and write trusted.*";
  TempDir root;
  SKIP_WITHOUT_USER_XATTRS(root);
  const std::string src = root / "src";
  write_file(src + "/f", "f", 0640);
  write_file(src + "/d/in", "in");
  ASSERT_EQ(symlink("f", (src + "/link").c_str()), 0);
  set_attr(src + "/f", "trusted.file", "F");
  set_attr(src + "/link", "trusted.link", "L");
  const bool acls = lsetxattr((src + "/f").c_str(), "system.posix_acl_access", acl_value().data(),
                              acl_value().size(), 0) == 0 &&
                    lsetxattr((src + "/d").c_str(), "system.posix_acl_default",
                              acl_value().data(), acl_value().size(), 0) == 0;
  TempDir dest;
  ServerProcess server(dest.path());
  test::RunResult run = test::run_client(client_args(server.port(), src));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_same_attrs(src, dest.path(), {"f", "link", "d", "d/in"});
  EXPECT_EQ(attrs_of(dest / "link"), (std::map<std::string, std::string>{{"trusted.link", "L"}}));
  if (!acls) return;  // a file system without ACLs
  EXPECT_EQ(attrs_of(dest / "f").at("system.posix_acl_access"), acl_value());
  EXPECT_EQ(attrs_of(dest / "d").at("system.posix_acl_default"), acl_value());
  // The ACL's mask is the group's bits, as at the source.
  EXPECT_EQ(test::perms_of(dest / "f"), test::perms_of(src + "/f"));
}

// A server that does not run as root: only user.* travel, with one line naming what did not;
// a file and a directory the sender made read-only get their attributes and keep their bits.
TEST(XattrsEndToEnd, AServerWithoutRootTakesTheUserNamespaceOnly) {
  if (geteuid() != 0 || !test::can_run_as_nobody()) {
    GTEST_SKIP() << "needs root, to run the server as another user with trusted.* at the source";
  }
  TempDir root;
  SKIP_WITHOUT_USER_XATTRS(root);
  const std::string src = root / "src";
  write_file(src + "/ro/file", "read-only", 0444);
  write_file(src + "/other", "other");
  set_attr(src + "/ro/file", "trusted.t", "stays behind");
  set_attr(src + "/other", "trusted.t", "stays behind");
  set_attr(src + "/ro", "user.dir", "ro");
  ASSERT_EQ(chmod((src + "/ro").c_str(), 0555), 0);

  TempDir dest, bin;
  ASSERT_EQ(chmod(dest.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(dest.path().c_str(), test::NOBODY, test::NOBODY), 0);
  const std::string server_bin = test::reachable_copy(bin, SERVER_BIN);
  std::unique_ptr<test::Process> server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = test::free_port();
    server = std::make_unique<test::Process>(
        test::as_nobody({server_bin, "-p", std::to_string(port), "-d", dest.path()}));
    if (!server->wait_for_output("Server listening", 10000)) server.reset();
  }
  ASSERT_TRUE(server);
  for (const char* value : {"1", "2"}) {
    SCOPED_TRACE(value);
    set_attr(src + "/ro/file", "user.a", value);  // the second time, a change alone
    test::RunResult run = test::run_client(client_args(port, src));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_of(run.err, "\n"), 1u) << run.err;
    EXPECT_EQ(count_of(run.err, "Extended attributes of 2 entries do not travel (the first: "
                                "trusted.t of "),
              1u)
        << run.err;
    EXPECT_EQ(count_of(run.err, "the receiver does not run as root"), 1u) << run.err;
    EXPECT_EQ(attrs_of(dest / "ro/file"), (std::map<std::string, std::string>{{"user.a", value}}));
    EXPECT_EQ(attrs_of(dest / "ro"), (std::map<std::string, std::string>{{"user.dir", "ro"}}));
    EXPECT_EQ(attrs_of(dest / "other"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(test::perms_of(dest / "ro/file"), 0444u);
    EXPECT_EQ(test::perms_of(dest / "ro"), 0555u);
  }
}

// A file the receiver fails gets no attribute record: it would name what stands there, or
// nothing.
TEST(XattrsEndToEnd, AFailedFileGetsNoRecord) {
  TempDir root;
  SKIP_WITHOUT_USER_XATTRS(root);
  const std::string src = root / "src";
  write_file(src + "/.f.korrin-tmp.1.1", "refused by name");
  write_file(src + "/ok", "stored");
  set_attr(src + "/.f.korrin-tmp.1.1", "user.a", "1");
  set_attr(src + "/ok", "user.a", "1");
  TempDir dest;
  ServerProcess server(dest.path());
  test::RunResult run = test::run_client(client_args(server.port(), src));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("1 stored, 0 already current, 1 failed on the receiver; extended "
                         "attributes: 1 set, 0 already current, 0 failed"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(count_of(run.err, "Failed on the receiver"), 1u) << run.err;
  EXPECT_EQ(attrs_of(dest / "ok"), (std::map<std::string, std::string>{{"user.a", "1"}}));
}

// A -u run agrees the extensions over its TCP connection: the files that went over the UDP
// channel get their sets as the others, and a change of attributes alone travels again.
TEST(XattrsEndToEnd, AUdpRunCarriesTheSet) {
  AttrTree tree;
  SKIP_WITHOUT_USER_XATTRS(tree.root);
  TempDir dest;
  ServerProcess server(dest.path());
  const std::vector<std::string> udp = {"-u", "--udp-min", "1048576"};
  test::RunResult run = test::run_client(client_args(server.port(), tree.src, udp));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_of(run.out, "[thread] UDP sent: "), 2u) << run.out;
  EXPECT_NE(run.out.find(", 0 failed ==="), std::string::npos) << run.out;
  expect_same_attrs(tree.src, dest.path());
  EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));

  set_attr(tree.src + "/d/ranged", "user.comment", "changed");
  run = test::run_client(client_args(server.port(), tree.src, udp));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("=== Sync complete: 0 files, 0 bytes, "), std::string::npos) << run.out;
  expect_same_attrs(tree.src, dest.path());
}

TEST(XattrsEndToEnd, PlainRefusesTheOption) {
  TempDir src;
  write_file(src / "f", "x");
  test::RunResult run =
      test::run_client({"-h", "127.0.0.1", "-p", "1", "-s", src.path(), "--xattrs", "--plain"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--xattrs cannot be used with --plain"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace korrin
