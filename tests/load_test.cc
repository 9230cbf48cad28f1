// Load on one real server: many clients at once, clients racing for the same files, a
// 16-connection transfer, and a thousand mixed sessions after which the server holds no more
// descriptors or threads than before. The "Threaded" suites also run under ThreadSanitizer.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/batch_format.h"
#include "common/wire.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::done_record;
using test::one_file_batch;
using test::Process;
using test::send_all;
using test::ServerProcess;
using test::sync_header;
using test::temp_files;
using test::TempDir;

using Tree = std::map<std::string, std::string>;  // relative name -> content

std::unique_ptr<Process> start_client(const std::string& src, int port,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-s", src, "-q"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(argv);
}

void write_tree(const std::string& root, const Tree& tree) {
  for (const auto& [name, content] : tree) test::write_file(root + "/" + name, content);
}

// Every file of `tree` below `dest`, byte for byte.
void expect_tree(const std::string& dest, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    ASSERT_TRUE(test::exists(dest + "/" + name)) << name;
    EXPECT_TRUE(test::read_file(dest + "/" + name) == content) << name << " differs";
  }
}


// A small tree under the top-level directory `top`: empty, tiny, text and random files.
Tree small_tree(const std::string& top, uint32_t seed) {
  return {
      {top + "/empty", ""},
      {top + "/one", std::string(1, char('a' + seed % 26))},
      {top + "/text.txt", test::make_content(3000 + seed, seed, true)},
      {top + "/sub/random.bin", test::make_content(10000 + seed * 7, seed + 1)},
      {top + "/sub/deeper/block.bin", test::make_content(1400 * (1 + seed % 3), seed + 2)},
  };
}

TEST(Load, SixtyFourClientsAtOnceEachWithItsOwnTree) {
  TempDir dest;
  ServerProcess server(dest.path());
  const int kClients = 64;
  std::vector<std::unique_ptr<TempDir>> sources;
  std::vector<Tree> trees;
  for (int i = 0; i < kClients; ++i) {
    sources.push_back(std::make_unique<TempDir>());
    trees.push_back(small_tree("tree" + std::to_string(i), uint32_t(i)));
    write_tree(sources.back()->path(), trees.back());
  }
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kClients; ++i) {
    // Modes vary so that every path of the receiver is under load at once.
    std::vector<std::string> extra = {"-n", std::to_string(1 + i % 4)};
    if (i % 3 == 1) extra.push_back("-r");
    if (i % 5 == 2) extra.push_back("-c");
    clients.push_back(start_client(sources[size_t(i)]->path(), server.port(), extra));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[size_t(i)]->wait(180000), 0) << "client " << i << clients[size_t(i)]->err();
  }
  size_t expected_entries = 0;
  for (int i = 0; i < kClients; ++i) {
    expect_tree(dest.path(), trees[size_t(i)]);
    // Every tree also has the directories tree<i>, sub and sub/deeper.
    expected_entries += trees[size_t(i)].size() + 3;
  }
  EXPECT_EQ(test::list_tree(dest.path()).size(), expected_entries);
  EXPECT_TRUE(server.running());
}

// Eight versions of one tree: the same names and sizes, different content.
std::vector<Tree> versions_of_one_tree(int n) {
  std::vector<Tree> versions;
  for (int v = 0; v < n; ++v) {
    uint32_t s = uint32_t(v + 1) * 1000;
    versions.push_back({
        {"shared/empty", ""},
        {"shared/small.txt", test::make_content(5000, s, true)},
        {"shared/block.bin", test::make_content(1400, s + 1)},
        {"shared/medium.bin", test::make_content(300000, s + 2)},
        {"shared/large.bin", test::make_content(3 << 20, s + 3)},
        {"shared/large.txt", test::make_content(2 << 20, s + 4, true)},
    });
  }
  return versions;
}

TEST(ThreadedLoad, SameTreeFromEightClientsEndsAsWholeCopies) {
  TempDir dest;
  ServerProcess server(dest.path());
  const int kClients = 8;
  std::vector<Tree> versions = versions_of_one_tree(kClients);
  std::vector<std::unique_ptr<TempDir>> sources;
  std::vector<std::unique_ptr<Process>> clients;
  for (int v = 0; v < kClients; ++v) {
    sources.push_back(std::make_unique<TempDir>());
    write_tree(sources.back()->path(), versions[size_t(v)]);
  }
  for (int v = 0; v < kClients; ++v) {
    std::vector<std::string> extra = {"-n", std::to_string(1 + v % 4)};
    if (v % 2) extra.push_back("-r");
    if (v % 4 == 3) extra.push_back("-c");
    clients.push_back(start_client(sources[size_t(v)]->path(), server.port(), extra));
  }
  for (int v = 0; v < kClients; ++v) {
    EXPECT_EQ(clients[size_t(v)]->wait(180000), 0) << clients[size_t(v)]->err();
  }
  for (const auto& [name, unused] : versions[0]) {
    std::string got = test::read_file(dest / name);
    int whole = -1;
    for (int v = 0; v < kClients; ++v) {
      if (got == versions[size_t(v)].at(name)) whole = v;
    }
    EXPECT_GE(whole, 0) << name << " is not any one client's copy (" << got.size() << " bytes)";
  }
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  EXPECT_EQ(test::list_tree(dest.path()).size(), versions[0].size() + 1);
}

TEST(ThreadedLoad, SixteenConnectionTransfer) {
  TempDir src, dest;
  ServerProcess server(dest.path());
  Tree tree;
  for (int i = 0; i < 300; ++i) {
    std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    tree[name] = test::make_content(size_t(i) * 97 % 20000, uint32_t(i), i % 2 == 0);
  }
  tree["big/one.bin"] = test::make_content(4 << 20, 99);
  write_tree(src.path(), tree);
  auto client = start_client(src.path(), server.port(), {"-n", "16"});
  ASSERT_EQ(client->wait(180000), 0) << client->err();
  expect_tree(dest.path(), tree);
}

// --- descriptors and threads after many sessions ---

// Reads until the server closes the connection, for at most 10 s.
bool wait_for_close(int fd) { return test::wait_for_close(fd, 10000); }

// A session that opens the UDP channel (knocking as the client would) and then ends.
bool udp_session(int fd) {
  if (!send_all(fd, conn_options() + bytes_of(MAGIC_UDP_REQUEST))) return false;
  uint32_t code = 0;
  ChannelReply reply{};
  if (readn(fd, &code, sizeof code) != 4 || code != RESP_USE_UDP ||
      readn(fd, &reply, sizeof reply) != int64_t(sizeof reply)) {
    return false;
  }
  test::UdpSender(reply.udp_port).knock(reply.session_id);
  if (readn(fd, &code, sizeof code) != 4 || code != RESP_OK) return false;
  // An empty file needs no datagram: the final acknowledgement follows the file response.
  if (!send_all(fd, sync_header("udp/empty", 0))) return false;
  FileResponse resp{};
  if (readn(fd, &resp, sizeof resp) != int64_t(sizeof resp) || resp.code != RESP_USE_UDP ||
      readn(fd, &code, sizeof code) != 4 || code != RESP_OK) {
    return false;
  }
  return send_all(fd, done_record()) && wait_for_close(fd);
}

// One session of kind `i % 8`: short transfers, connections cut at various points, and
// streams the server must refuse. Returns false when the exchange did not go as expected.
bool mixed_session(int port, int i) {
  UniqueFd fd = test::connect_loopback(port);
  if (!fd.valid()) return false;
  std::string name = "s" + std::to_string(i % 50);
  std::string content = test::make_content(size_t(i % 5) * 1000, uint32_t(i));
  switch (i % 8) {
    case 0:  // a batch and DONE
      return send_all(fd.get(), conn_options() + one_file_batch(name, content) + done_record()) &&
             wait_for_close(fd.get());
    case 1: {  // a file over TCP and DONE
      if (!send_all(fd.get(), conn_options(MAGIC_RAW) + sync_header(name, content.size()))) {
        return false;
      }
      FileResponse resp{};
      uint32_t ack = 0;
      return readn(fd.get(), &resp, sizeof resp) == int64_t(sizeof resp) &&
             resp.code == RESP_USE_TCP && send_all(fd.get(), content) &&
             readn(fd.get(), &ack, sizeof ack) == 4 && ack == RESP_OK &&
             send_all(fd.get(), done_record()) && wait_for_close(fd.get());
    }
    case 2:  // cut in the middle of a batch payload
      return send_all(fd.get(),
                      conn_options() + one_file_batch(name, std::string(5000, 'x')).substr(0, 100));
    case 3:  // cut after the options
      return send_all(fd.get(), conn_options());
    case 4:  // cut at once
      return true;
    case 5:  // an unknown command
      return send_all(fd.get(), conn_options() + "ABCD") && wait_for_close(fd.get());
    case 6:  // a refused batch count
      return send_all(fd.get(), conn_options() + bytes_of(MAGIC_BATCH) +
                                    bytes_of(make_batch_header(65, 0, 0)).substr(4)) &&
             wait_for_close(fd.get());
    default:  // the UDP channel, opened and closed
      return udp_session(fd.get());
  }
}

int count_entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(ServerLeaks, ThousandMixedSessionsLeaveDescriptorsAndThreadsAsTheyWere) {
  TempDir dest;
  ServerProcess server(dest.path());
  const std::string proc = "/proc/" + std::to_string(server.process().pid());
  // Once every kind of session has run, the counts are what an idle server holds.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(mixed_session(server.port(), i)) << "kind " << i;
  // Waits until the server holds `fds` descriptors (any number when negative) and `threads`
  // threads.
  auto settled = [&](int fds, int threads) {
    for (int i = 0; i < 1000; ++i) {  // up to 10 s for the detached session threads to end
      if ((fds < 0 || count_entries(proc + "/fd") == fds) &&
          test::thread_count(server.process().pid()) == threads) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Idle, the server is its main thread, the flusher thread and the thread that ends stalled
  // sessions.
  ASSERT_TRUE(settled(-1, 3)) << test::thread_count(server.process().pid());
  const int fds_before = count_entries(proc + "/fd");
  const int threads_before = test::thread_count(server.process().pid());

  // Four at a time, so that sessions also overlap.
  const int kSessions = 1000;
  std::vector<std::thread> runners;
  std::vector<int> failures(4, 0);
  for (int r = 0; r < 4; ++r) {
    runners.emplace_back([&, r] {
      for (int i = r; i < kSessions; i += 4) failures[size_t(r)] += !mixed_session(server.port(), i);
    });
  }
  for (auto& t : runners) t.join();
  for (int r = 0; r < 4; ++r) EXPECT_EQ(failures[size_t(r)], 0) << "runner " << r;

  bool back = settled(fds_before, threads_before);
  EXPECT_TRUE(back) << "descriptors " << fds_before << " -> " << count_entries(proc + "/fd")
                    << ", threads " << threads_before << " -> " << test::thread_count(server.process().pid());
  printf("server after %d sessions: descriptors %d -> %d, threads %d -> %d\n", kSessions,
         fds_before, count_entries(proc + "/fd"), threads_before, test::thread_count(server.process().pid()));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  // Every whole batch (kind 0: once before, 125 times in the loop) stored or skipped its file.
  const std::string out = server.process().out();
  EXPECT_EQ(test::count_of(out, "Saved (pipelined TCP)") + test::count_of(out, "Skip (checksum"),
            126u);
}

}  // namespace
}  // namespace korrin
