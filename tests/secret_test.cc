// The secret file: what --gen-secret writes, and which files --secret-file refuses.
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/secret.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

const std::string kDigits = "00112233445566778899aabbccddeeff0123456789ABCDEFfedcba9876543210";

TEST(SecretFile, LoadsExactlySixtyFourHexDigitsOwnedByItsOwnerOnly) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* refusal;  // part of the message; null when the file is taken
  };
  const Case cases[] = {
      {"with its newline", kDigits + "\n", 0600, nullptr},
      {"without a newline", kDigits, 0600, nullptr},
      {"read-only for its owner", kDigits + "\n", 0400, nullptr},
      {"empty", "", 0600, "is empty"},
      {"a digit short", kDigits.substr(1) + "\n", 0600, "is malformed"},
      {"a digit too many", kDigits + "0\n", 0600, "is malformed"},
      {"not hexadecimal", "g" + kDigits.substr(1) + "\n", 0600, "is malformed"},
      {"two newlines", kDigits + "\n\n", 0600, "is malformed"},
      {"a carriage return", kDigits + "\r\n", 0600, "is malformed"},
      {"a leading space", " " + kDigits.substr(1) + "\n", 0600, "is malformed"},
      {"readable by its group", kDigits + "\n", 0640, "open to others (mode 0640)"},
      {"readable by everyone", kDigits + "\n", 0604, "open to others (mode 0604)"},
      // Someone who may replace the secret may also impersonate either side.
      {"writable by its group", kDigits + "\n", 0620, "open to others (mode 0620)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "secret";
    test::write_file(path, c.content, c.mode);
    Secret secret;
    std::string why;
    const int r = load_secret(path, &secret, &why);
    if (c.refusal == nullptr) {
      ASSERT_EQ(r, 0) << why;
      EXPECT_EQ(secret.bytes[0], 0x00);
      EXPECT_EQ(secret.bytes[1], 0x11);
      EXPECT_EQ(secret.bytes[15], 0xFF);
      EXPECT_EQ(secret.bytes[23], 0xEF);  // upper-case digits read as lower-case ones
      EXPECT_EQ(secret.bytes[31], 0x10);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_NE(why.find("secret file " + path + " "), std::string::npos) << why;
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

// Sets an access ACL on `path`: the owner rw, one named user `user` with `user_perm`, the
// owning group with `group_perm`, others nothing. False when the file system has no ACLs.
bool set_acl(const std::string& path, uint32_t user, uint16_t user_perm, uint16_t group_perm) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t none = UINT32_MAX;
  const Entry entries[] = {{0x01, 6, none}, {0x02, user_perm, user}, {0x04, group_perm, none},
                           {0x10, uint16_t(user_perm | group_perm), none}, {0x20, 0, none}};
  std::string blob(4 + sizeof entries, '\0');
  const uint32_t version = 2;
  memcpy(blob.data(), &version, 4);
  memcpy(blob.data() + 4, entries, sizeof entries);
  return setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

TEST(SecretFile, AnAclThatAddsOnlyOurOwnUserIsNotOthers) {
  struct Case {
    const char* name;
    uint32_t user;
    uint16_t group_perm;
    bool taken;
  };
  const Case cases[] = {
      {"our own user may read, as systemd's credentials are passed", uint32_t(geteuid()), 0,
       true},
      {"another user may read", uint32_t(geteuid()) + 1, 0, false},
      {"our user and the owning group may read", uint32_t(geteuid()), 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "secret";
    test::write_file(path, kDigits + "\n", 0600);
    if (!set_acl(path, c.user, 4, c.group_perm)) {
      GTEST_SKIP() << "no ACLs on this file system: " << strerror(errno);
    }
    ASSERT_EQ(test::perms_of(path), mode_t(0640));  // the mask shows as the group's bits
    Secret secret;
    std::string why;
    EXPECT_EQ(load_secret(path, &secret, &why), c.taken ? 0 : -1) << why;
  }
}

TEST(SecretFile, RefusesWhatIsNoReadableRegularFile) {
  TempDir dir;
  Secret secret;
  std::string why;
  EXPECT_EQ(load_secret(dir / "missing", &secret, &why), -1);
  EXPECT_EQ(why, "secret file " + (dir / "missing") + ": open: No such file or directory");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_EQ(load_secret(dir / "d", &secret, &why), -1);
  EXPECT_EQ(why, "secret file " + (dir / "d") + " is not a regular file");
}

TEST(SecretFile, GeneratedSecretIsPrivateLoadableAndNeverReplaced) {
  TempDir dir;
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  std::string why;
  // Whatever the umask, the owner can read it and no one else can.
  const mode_t old_umask = umask(0);
  const int made_a = generate_secret_file(a, &why);
  umask(0377);
  const int made_b = generate_secret_file(b, &why);
  umask(old_umask);
  ASSERT_EQ(made_a, 0) << why;
  ASSERT_EQ(made_b, 0) << why;
  EXPECT_EQ(test::perms_of(a), mode_t(0600));
  EXPECT_EQ(test::perms_of(b), mode_t(0600));
  const std::string text = test::read_file(a);
  ASSERT_EQ(text.size(), SECRET_HEX_DIGITS + 1);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), SECRET_HEX_DIGITS);
  EXPECT_NE(text, test::read_file(b));
  Secret secret;
  EXPECT_EQ(load_secret(a, &secret, &why), 0) << why;

  // An existing file, or a link to where one would be made, is left as it is.
  EXPECT_EQ(generate_secret_file(a, &why), -1);
  EXPECT_NE(why.find("exists already"), std::string::npos) << why;
  EXPECT_EQ(test::read_file(a), text);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(generate_secret_file(dir / "link", &why), -1);
  EXPECT_FALSE(test::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace korrin
