#include "common/secret.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/io.h"

namespace korrin {

namespace {

// Read at most this much of a secret file (64 digits, a newline, and room to see that more
// follows): a huge file or a device is refused after one small read.
constexpr size_t SECRET_FILE_READ = SECRET_HEX_DIGITS + 2;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A POSIX access ACL as the kernel stores it (linux/posix_acl_xattr.h): a 4-byte version, then
// 8-byte entries of tag, permissions and id.
constexpr uint32_t ACL_XATTR_VERSION = 2;
constexpr uint16_t ACL_TAG_USER = 0x02;       // a named user
constexpr uint16_t ACL_TAG_GROUP_OBJ = 0x04;  // the owning group
constexpr uint16_t ACL_TAG_GROUP = 0x08;      // a named group
constexpr uint16_t ACL_TAG_OTHER = 0x20;
constexpr size_t ACL_ENTRY_SIZE = 8;

// Whether the file's group bits come from an ACL that lets no one in but its owner and this
// process's own user. systemd hands a service its credentials so: a file owned by root with an
// entry for the service's user, whose mask then shows in the group bits of the mode.
bool acl_admits_only_us(int fd) {
  uint8_t acl[4 + 32 * ACL_ENTRY_SIZE];
  const ssize_t n = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (n < 4 || (size_t(n) - 4) % ACL_ENTRY_SIZE != 0) return false;
  uint32_t version;
  memcpy(&version, acl, sizeof version);
  if (version != ACL_XATTR_VERSION) return false;
  for (size_t at = 4; at < size_t(n); at += ACL_ENTRY_SIZE) {
    uint16_t tag, perm;
    uint32_t id;
    memcpy(&tag, acl + at, sizeof tag);
    memcpy(&perm, acl + at + 2, sizeof perm);
    memcpy(&id, acl + at + 4, sizeof id);
    const bool others = tag == ACL_TAG_GROUP_OBJ || tag == ACL_TAG_GROUP || tag == ACL_TAG_OTHER ||
                        (tag == ACL_TAG_USER && id != geteuid());
    if (others && perm != 0) return false;
  }
  return true;
}

// "<path>: <what>: <strerror>" for a failed system call.
std::string system_failure(const std::string& path, const char* what) {
  return "secret file " + path + ": " + what + ": " + strerror(errno);
}

// Wipes a buffer that held the secret or its digits, whichever way the function leaves.
template <size_t N>
struct Wiped {
  ~Wiped() { OPENSSL_cleanse(data, N); }
  char data[N];
};

}  // namespace

Secret::~Secret() { OPENSSL_cleanse(bytes, sizeof bytes); }

int generate_secret_file(const std::string& path, std::string* why) {
  Secret secret;
  size_t got = 0;
  while (got < SECRET_SIZE) {
    ssize_t r = getrandom(secret.bytes + got, SECRET_SIZE - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = system_failure(path, "getrandom");
      return -1;
    }
    got += size_t(r);
  }
  Wiped<SECRET_HEX_DIGITS + 1> text;
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < SECRET_SIZE; ++i) {
    text.data[2 * i] = DIGITS[secret.bytes[i] >> 4];
    text.data[2 * i + 1] = DIGITS[secret.bytes[i] & 0xF];
  }
  text.data[SECRET_HEX_DIGITS] = '\n';

  // O_EXCL with O_CREAT refuses any existing entry, a dangling symbolic link included: an
  // existing secret is never overwritten by mistake.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) {
      *why = "secret file " + path +
             " exists already: not replacing it (remove it first to make a new secret)";
    } else {
      *why = system_failure(path, "create");
    }
    return -1;
  }
  // The umask may have taken bits of 0600 away; the owner must be able to read the file.
  if (fchmod(fd.get(), 0600) != 0 || writen(fd.get(), text.data, sizeof text.data) < 0 ||
      fsync(fd.get()) != 0) {
    *why = system_failure(path, "write");
    fd.reset();
    unlink(path.c_str());
    return -1;
  }
  return 0;
}

int load_secret(const std::string& path, Secret* out, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    *why = system_failure(path, "open");
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *why = system_failure(path, "stat");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "secret file " + path + " is not a regular file";
    return -1;
  }
  if ((st.st_mode & 077) != 0 && ((st.st_mode & 007) != 0 || !acl_admits_only_us(fd.get()))) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *why = "secret file " + path + " is open to others (mode " + mode +
           "): it must be readable by its owner only (chmod 600 " + path + ")";
    return -1;
  }
  Wiped<SECRET_FILE_READ> text;
  const int64_t n = readn(fd.get(), text.data, sizeof text.data);
  if (n < 0) {
    *why = system_failure(path, "read");
    return -1;
  }
  const bool newline_ok =
      n == int64_t(SECRET_HEX_DIGITS) ||
      (n == int64_t(SECRET_HEX_DIGITS + 1) && text.data[SECRET_HEX_DIGITS] == '\n');
  bool digits_ok = newline_ok;
  for (size_t i = 0; digits_ok && i < SECRET_SIZE; ++i) {
    const int hi = hex_value(text.data[2 * i]);
    const int lo = hex_value(text.data[2 * i + 1]);
    digits_ok = hi >= 0 && lo >= 0;
    if (digits_ok) out->bytes[i] = uint8_t(hi << 4 | lo);
  }
  if (!digits_ok) {
    OPENSSL_cleanse(out->bytes, sizeof out->bytes);
    *why = "secret file " + path + (n == 0 ? " is empty" : " is malformed") +
           ": it must hold 64 hexadecimal digits and a newline, as --gen-secret writes";
    return -1;
  }
  return 0;
}

}  // namespace korrin
