// A file the server reports stored has its content and its new name on stable storage: on
// every path that puts one file in place by itself (a large file alone, in ranges, over the UDP
// channel with and without the extensions), the server flushes the file before its rename and
// its directory after it, on the thread that then reports it. The calls are seen through a
// preloaded library that logs them (sync_log_preload.cc). Batches are the flusher's, whose
// rounds are tested in flusher_test.cc.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

struct Call {
  std::string tid;
  std::string what;  // "rename NAME", "fsync dir", "fsync file", "fdatasync", "syncfs"
};

std::vector<Call> read_log(const std::string& path) {
  std::vector<Call> calls;
  std::istringstream in(test::read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    calls.push_back({line.substr(0, sp), line.substr(sp + 1)});
  }
  return calls;
}

TEST(Durability, AFileStoredByItselfIsFlushedAndSoIsItsName) {
  const struct {
    const char* name;
    std::vector<std::string> opts;
  } cases[] = {
      {"alone", {"-n", "1", "--big-min", "1048576"}},
      {"in ranges", {"-n", "2", "--big-min", "1048576", "--range-min", "2097152"}},
      {"over UDP, extended", {"-n", "1", "-u", "--udp-min", "0"}},
      {"over UDP, base protocol", {"-n", "1", "-u", "--plain"}},
  };
  const char* asan = getenv("ASAN_OPTIONS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest, logs;
    const std::string content = test::make_content(3 << 20, 7);
    test::write_file(src / "d/big", content);
    const std::string log = logs / "calls";
    // Preloading a library puts it before the sanitizer runtime in a sanitized build.
    test::ServerProcess server(
        dest.path(), {},
        {std::string("LD_PRELOAD=") + SYNC_LOG_PRELOAD, "KORRIN_SYNC_LOG=" + log,
         std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", src.path()};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const test::RunResult run = test::run_client(args);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(test::read_file(dest / "d/big"), content);
    const std::vector<Call> calls = read_log(log);
    size_t renamed = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].what == "rename big") renamed = i;
    }
    ASSERT_LT(renamed, calls.size()) << "no rename to the target seen";
    const std::string& tid = calls[renamed].tid;
    bool content_flushed = false, name_flushed = false;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].tid != tid) continue;
      const std::string& w = calls[i].what;
      if (i < renamed && (w == "fdatasync" || w == "fsync file" || w == "syncfs")) {
        content_flushed = true;
      }
      if (i > renamed && (w == "fsync dir" || w == "syncfs")) name_flushed = true;
    }
    EXPECT_TRUE(content_flushed) << "no flush of the content before its rename";
    EXPECT_TRUE(name_flushed) << "no flush of the directory after the rename";
  }
}

}  // namespace
}  // namespace korrin
