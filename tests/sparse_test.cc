// Sparse files (CAP_SPARSE): the server's receiver against literal records with holes (stored
// exact, the holes left unwritten, a cut transfer that ends in a hole resumed from what
// arrived, holes that cannot be framed), and the real programs copying a sparse file with and
// without holes on the wire.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <utility>
#include <vector>

#include "common/content_hash.h"
#include "common/wire.h"
#include "local_session.h"
#include "server/partial_file.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::BigFileBytes;
using test::bytes_of;
using test::conn_options;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::parse_results;
using test::TempDir;

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint32_t kSparseCaps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME | CAP_SPARSE;

// Greets asking for `caps`; returns the caps the answer grants.
uint32_t greet(LocalSession& s, uint32_t caps) {
  s.send(conn_options() + hello(caps));
  HelloRecord reply{};
  const std::string got = s.recv(sizeof reply);
  if (got.size() != sizeof reply) return 0;
  memcpy(&reply, got.data(), sizeof reply);
  return reply.caps;
}

// A region [at, at + len) of a file.
struct Region {
  uint64_t at;
  uint64_t len;
};

// The chunk records of bytes [from, to) of `content`, the regions in `holes` (zero bytes, in
// order) as hole records, the rest as raw chunks of at most 1 MiB.
std::string chunks_with_holes(const std::string& content, uint64_t from, uint64_t to,
                              const std::vector<Region>& holes) {
  std::string out;
  uint64_t pos = from;
  auto data_until = [&](uint64_t end) {
    for (; pos < end;) {
      const uint64_t n = std::min<uint64_t>(end - pos, MiB);
      out += bytes_of(BigFileChunk{uint32_t(n), uint32_t(n)}) + content.substr(pos, n);
      pos += n;
    }
  };
  for (const Region& h : holes) {
    const uint64_t at = std::max(h.at, from);
    const uint64_t end = std::min(h.at + h.len, to);
    if (at >= end) continue;
    data_until(at);
    out += bytes_of(BigFileChunk{uint32_t(end - at), BIG_CHUNK_HOLE});
    pos = end;
  }
  data_until(to);
  return out;
}

// `size` bytes of data with the `holes` zeroed.
std::string content_with_holes(uint64_t size, const std::vector<Region>& holes, uint32_t seed) {
  std::string c = test::make_content(size_t(size), seed);
  for (const Region& h : holes) c.replace(h.at, h.len, h.len, '\0');
  return c;
}

uint64_t allocated(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return uint64_t(st.st_blocks) * 512;
}

// Whether files below `dir` can have holes: a file of 8 MiB with one written block is tested.
bool has_holes(const std::string& dir) {
  const std::string probe = dir + "/.hole-probe";
  UniqueFd fd(open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const bool ok = fd.valid() && ftruncate(fd.get(), off_t(8 * MiB)) == 0 &&
                  pwrite(fd.get(), "x", 1, off_t(4 * MiB)) == 1 && fsync(fd.get()) == 0 &&
                  allocated(probe) < MiB;
  unlink(probe.c_str());
  return ok;
}

TEST(SparseReceiver, HolesStayHolesAndTheFileIsExact) {
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<Region> holes;
  } cases[] = {
      {"a hole inside", 6 * MiB, {{MiB + 5, 4 * MiB}}},
      {"a hole first", 6 * MiB, {{0, 5 * MiB}}},
      {"a hole last: the file is sized at its end", 6 * MiB + 3, {{MiB, 5 * MiB + 3}}},
      {"holes between data", 9 * MiB, {{MiB, 3 * MiB}, {5 * MiB, 3 * MiB + 10}}},
      {"no data at all", 7 * MiB, {{0, 7 * MiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    if (!has_holes(dest.path())) GTEST_SKIP() << "no holes in this file system";
    BigFileBytes f{"vm/disk.img", content_with_holes(c.size, c.holes, 3)};
    LocalSession s(dest.path());
    ASSERT_EQ(greet(s, kSparseCaps), kSparseCaps);
    s.send(f.header() + chunks_with_holes(f.content, 0, c.size, c.holes) +
           bytes_of(f.trailer_record()) + done_record());
    EXPECT_EQ(parse_results(s.rest())[0], std::make_pair(RESULT_STORED, std::string()));
    EXPECT_TRUE(test::read_file(dest / "vm/disk.img") == f.content);
    uint64_t hole_bytes = 0;
    for (const Region& h : c.holes) hole_bytes += h.len;
    // The data's blocks, and a few around the holes' edges.
    EXPECT_LE(allocated(dest / "vm/disk.img"), c.size - hole_bytes + 64 * 1024);
  }
}

// A transfer cut right after a hole at the end leaves a partial file of the data that arrived:
// the next one resumes from there, not from a size the hole would have claimed.
TEST(SparseReceiver, ACutAfterAHoleResumesFromWhatArrived) {
  TempDir dest;
  const std::vector<Region> holes = {{2 * MiB, 3 * MiB}};
  BigFileBytes f{"disk.img", content_with_holes(5 * MiB, holes, 4)};
  {
    LocalSession s(dest.path());
    ASSERT_EQ(greet(s, kSparseCaps), kSparseCaps);
    s.send(f.header() + chunks_with_holes(f.content, 0, 5 * MiB, holes));
    EXPECT_EQ(s.rest(), "");  // cut before the trailer
  }
  const std::string partial =
      dest / partial_name("disk.img", f.content.size(), f.mtime_sec, f.mtime_nsec);
  struct stat st{};
  ASSERT_EQ(stat(partial.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), 2 * MiB);
  UniqueFd dir(open(dest.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const PartialPrefix offered =
      find_partial(dir.get(), "disk.img", f.content.size(), f.mtime_sec, f.mtime_nsec);
  ASSERT_EQ(offered.size, 2 * MiB);

  f.offset = offered.size;
  LocalSession s(dest.path());
  ASSERT_EQ(greet(s, kSparseCaps), kSparseCaps);
  s.send(f.header() + chunks_with_holes(f.content, f.offset, 5 * MiB, holes) +
         bytes_of(f.trailer_record()) + done_record());
  EXPECT_EQ(parse_results(s.rest())[0], std::make_pair(RESULT_STORED, std::string()));
  EXPECT_TRUE(test::read_file(dest / "disk.img") == f.content);
}

// A hole reaching past the file's end, or a hole where CAP_SPARSE was not agreed (a wire_len
// of 0), cannot be framed: the session ends, without a result.
TEST(SparseReceiver, HolesThatCannotBeFramedEndTheSession) {
  struct Case {
    const char* name;
    uint32_t caps;
    uint32_t hole;
  } cases[] = {
      {"past the end", kSparseCaps, uint32_t(3 * MiB + 1)},
      {"of no bytes", kSparseCaps, 0},
      {"without CAP_SPARSE", kSparseCaps & ~CAP_SPARSE, uint32_t(MiB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    BigFileBytes f{"f", std::string(4 * MiB, '\0')};
    LocalSession s(dest.path());
    ASSERT_EQ(greet(s, c.caps), c.caps);
    // All that a receiver taking the hole would need to store the file: the session ends at
    // the hole, so the write of the rest may meet a closed socket.
    const std::string bytes = f.header() + bytes_of(BigFileChunk{uint32_t(MiB), uint32_t(MiB)}) +
                              f.content.substr(0, MiB) +
                              bytes_of(BigFileChunk{c.hole, BIG_CHUNK_HOLE}) +
                              chunks_with_holes(f.content, MiB + c.hole, 4 * MiB, {}) +
                              bytes_of(f.trailer_record()) + done_record();
    (void)writen(s.client_fd(), bytes.data(), bytes.size());
    EXPECT_EQ(s.rest(), "");
    EXPECT_FALSE(test::exists(dest / "f"));
  }
}

// Holes are chunks of large files sent alone: without CAP_RESUME there are none.
TEST(SparseReceiver, GrantedOnlyWithResume) {
  TempDir dest;
  LocalSession s(dest.path());
  EXPECT_EQ(greet(s, CAP_RESULTS | CAP_HASH | CAP_META | CAP_SPARSE),
            CAP_RESULTS | CAP_HASH | CAP_META);
}

// Writes a file of `size` bytes holding `data` at each region's offset and holes elsewhere;
// returns its content.
std::string make_sparse(const std::string& path, uint64_t size, const std::vector<Region>& data,
                        uint32_t seed) {
  std::string content(size, '\0');
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd.valid()) << path;
  EXPECT_EQ(ftruncate(fd.get(), off_t(size)), 0);
  for (const Region& r : data) {
    const std::string bytes = test::make_content(size_t(r.len), seed++);
    content.replace(r.at, r.len, bytes);
    EXPECT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), off_t(r.at)), ssize_t(r.len));
  }
  return content;
}

// "=== Sync complete: N files, M bytes": M.
uint64_t bytes_sent(const std::string& out) {
  const size_t at = out.find("=== Sync complete: ");
  if (at == std::string::npos) return UINT64_MAX;
  const size_t comma = out.find(", ", at);
  return std::stoull(out.substr(comma + 2));
}

// The real programs: a sparse image arrives byte for byte, its holes as holes on the wire and on
// disk, in one piece or in ranges, encrypted or not; --no-sparse and --plain send it full. A
// sparse file below --big-min goes alone too, a file without holes in a batch.
TEST(SparseEndToEnd, CopiesHolesAsHoles) {
  TempDir root;
  if (!has_holes(root.path())) GTEST_SKIP() << "no holes in this file system";
  const std::string secret = root / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", secret});
  ASSERT_EQ(gen.wait(10000), 0) << gen.err();
  const uint64_t size = 80 * MiB + 4096;
  const std::vector<Region> data = {{0, MiB}, {40 * MiB + 4096, 2 * MiB}, {80 * MiB, 4096}};
  const uint64_t small = 8 * MiB;
  const std::vector<Region> small_data = {{3 * MiB, 64 * 1024}};
  const uint64_t data_bytes = MiB + 2 * MiB + 4096 + 64 * 1024 + 5;
  const struct Case {
    const char* name;
    std::vector<std::string> opts;
    bool holes;  // the holes travel and stay as holes
  } cases[] = {
      {"one connection", {"-n", "1"}, true},
      {"in ranges", {"-n", "4", "--range-min", "16777216"}, true},
      {"encrypted", {"--secret-file", secret}, true},
      {"--no-sparse", {"--no-sparse"}, false},
      {"--plain", {"--plain"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0755), 0);
    const std::string image = make_sparse(t / "src/disk.img", size, data, 5);
    const std::string little = make_sparse(t / "src/little.img", small, small_data, 9);
    test::write_file(t / "src/note.txt", "hello");
    ASSERT_LT(allocated(t / "src/disk.img"), 8 * MiB);
    const bool tls = c.opts[0] == "--secret-file";
    test::ServerProcess server(t / "dst", tls ? std::vector<std::string>{"--secret-file", secret}
                                              : std::vector<std::string>{});
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", t / "src"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const test::RunResult r = test::run_client(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(test::read_file(t / "dst/disk.img") == image);
    EXPECT_TRUE(test::read_file(t / "dst/little.img") == little);
    EXPECT_EQ(test::read_file(t / "dst/note.txt"), "hello");
    const uint64_t sent = bytes_sent(r.out);
    if (c.holes) {
      EXPECT_EQ(sent, data_bytes) << r.out;
      EXPECT_LE(allocated(t / "dst/disk.img"), allocated(t / "src/disk.img") + MiB);
      EXPECT_LE(allocated(t / "dst/little.img"), allocated(t / "src/little.img") + MiB);
      EXPECT_NE(r.out.find("Sparse: " + std::to_string(size + small - data_bytes + 5) +
                           " bytes of holes not sent\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("Sent (large file): little.img\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(sent, size + small + 5) << r.out;
      EXPECT_GE(allocated(t / "dst/disk.img"), size);
      EXPECT_EQ(r.out.find("Sparse:"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace korrin
