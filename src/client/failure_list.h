// Names and reasons of what failed in a client run, kept for its --json summary.
#pragma once

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korrin {

// What failed in a run, by name and reason, for the --json summary: a file or entry the
// receiver refused, one the sender could not read, a part of the tree it could not walk, a
// removal that failed. Keeps the first FAILURES_KEPT and counts the rest, so that a run where
// everything fails cannot grow it without bound. Thread-safe.
class FailureList {
 public:
  // 10000 names of up to 1023 bytes, with their reasons, stay within some 20 MB.
  static constexpr size_t FAILURES_KEPT = 10000;
  struct Item {
    std::string name;
    std::string reason;
  };
  void add(std::string_view name, std::string_view reason) {
    std::lock_guard<std::mutex> lock(mu_);
    ++total_;
    if (items_.size() < FAILURES_KEPT)
      items_.push_back(Item{std::string(name), std::string(reason)});
  }
  // Adds `name` with the reason "STEP: " and errno's description; keeps errno.
  void add_errno(std::string_view name, const char* step) {
    const int err = errno;
    add(name, std::string(step) + ": " + strerror(err));
    errno = err;
  }
  // The items kept, in the order added, and how many were added in all.
  std::vector<Item> items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  uint64_t total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }

 private:
  mutable std::mutex mu_;  // guards items_ and total_
  std::vector<Item> items_;
  uint64_t total_ = 0;
};

}  // namespace korrin
