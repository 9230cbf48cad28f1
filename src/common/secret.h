// The shared secret that lets a client and a server prove to each other that they belong
// together: making a new one into a file, and loading one. The file holds 64 hexadecimal digits
// (the 32 bytes of the secret) and one newline, nothing else, and may be open to its owner only.
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korrin {

inline constexpr size_t SECRET_SIZE = 32;  // 256 bits
// Hexadecimal digits in a secret file, before its one newline.
inline constexpr size_t SECRET_HEX_DIGITS = 2 * SECRET_SIZE;

// The secret's bytes, wiped when it goes. Not copyable, so that no copy outlives its use: load
// it, derive the keys from it, let it go.
struct Secret {
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  uint8_t bytes[SECRET_SIZE] = {};
};

// Writes a new secret from the kernel's cryptographic random source to `path`, created with
// mode 0600 whatever the umask. An existing file (or link) at `path` is never replaced. Returns
// 0, or -1 with *why set to a whole sentence naming the file ("... exists already: ...");
// nothing is left at `path` after a failure past the creation.
int generate_secret_file(const std::string& path, std::string* why);

// Loads the secret from `path` into *out. Refused, with -1 and *why naming the file: a file
// that cannot be opened or read, that is no regular file, whose mode lets its group or others
// in at all (read, write or execute: a secret someone else may read or replace proves nothing)
// unless those group bits are the mask of an ACL whose only extra entry is this process's user
// (how systemd passes credentials), or whose content is not exactly 64 hexadecimal digits
// followed by at most one newline (empty files included). Returns 0 on success.
int load_secret(const std::string& path, Secret* out, std::string* why);

}  // namespace korrin
