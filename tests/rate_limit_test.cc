// The run's sending rate (--bwlimit): the rates the option takes, the token bucket under a
// clock the test drives, and whole runs of the real programs under a limit, over TCP, TLS and
// the UDP channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/rate_limit.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::ServerProcess;
using test::TempDir;
using test::write_file;

constexpr uint64_t NS = 1000000000;

TEST(RateParse, TakesNumbersWithMultipliersAndUnits) {
  struct Case {
    const char* text;
    uint64_t rate;
  } cases[] = {
      {"50M", 50000000},  {"50MB", 50000000},   {"400Mbit", 50000000}, {"500K", 500000},
      {"500k", 500000},   {"1.5M", 1500000},    {"64Mi", 67108864},    {"2Gi", 2147483648},
      {"1G", 1000000000}, {"1000000", 1000000}, {"8000bit", 1000},  // the lowest rate, in bits
      {"1000", MIN_RATE},                                           // the lowest rate
      {"0", 0},                                                     // no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t rate = 12345;
    std::string why;
    ASSERT_TRUE(parse_rate(c.text, &rate, &why)) << why;
    EXPECT_EQ(rate, c.rate);
  }
}

TEST(RateParse, RefusesAnythingElseSayingWhy) {
  struct Case {
    const char* text;
    const char* why;  // a part of the reason
  } cases[] = {
      {"", "not a number"},
      {"M", "not a number"},
      {"-5M", "not a number"},
      {".", "not a number"},
      {"5X", "unknown unit 'X'"},
      {"5Mb", "unknown unit 'b'"},  // lower-case b is neither bytes nor bits here
      {"5 M", "unknown unit ' M'"},
      {"1e6", "unknown unit 'e6'"},
      {"5M/s", "unknown unit '/s'"},
      {"999", "below the lowest rate"},
      {"1Kbit", "below the lowest rate"},  // 125 bytes a second
      {"0.5K", "below the lowest rate"},
      {"2000T", "too large"},
      {"99999999999999999999999", "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t rate = 12345;
    std::string why;
    EXPECT_FALSE(parse_rate(c.text, &rate, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(rate, 12345u);
  }
}

TEST(RateLimit, NoRateLimitsNothing) {
  RateLimit limit;
  EXPECT_FALSE(limit.limited());
  EXPECT_EQ(limit.take(uint64_t(1) << 40, 0), 0u);
  uint64_t wait = 7;
  EXPECT_EQ(limit.available(0, &wait), UINT64_MAX);
  EXPECT_EQ(wait, 0u);
}

TEST(RateLimit, StartsFullThenMakesTakersWaitOutTheDebt) {
  RateLimit limit(1000000);  // 1 MB/s: 1 byte a microsecond
  ASSERT_TRUE(limit.limited());
  EXPECT_EQ(limit.piece(), 10000u);  // 10 ms of the rate
  EXPECT_EQ(limit.burst(), 50000u);  // 50 ms of it
  const uint64_t t0 = 5 * NS;
  uint64_t wait = 0;
  EXPECT_EQ(limit.available(t0, &wait), 50000u);
  EXPECT_EQ(wait, 0u);
  // The burst goes at once; the next 20000 bytes wait 20 ms, and a second taker at the same
  // moment waits for both debts.
  EXPECT_EQ(limit.take(50000, t0), 0u);
  EXPECT_EQ(limit.take(20000, t0), 20000000u);
  EXPECT_EQ(limit.take(10000, t0), 30000000u);
  EXPECT_EQ(limit.available(t0, &wait), 0u);
  EXPECT_EQ(wait, 30000000u);
  // Half the debt is paid after 15 ms; all of it after 30 ms, and then it fills again.
  EXPECT_EQ(limit.available(t0 + 15000000, &wait), 0u);
  EXPECT_EQ(wait, 15000000u);
  EXPECT_EQ(limit.available(t0 + 40000000, &wait), 10000u);
  EXPECT_EQ(wait, 0u);
  // A long pause fills it to the burst, no more.
  EXPECT_EQ(limit.available(t0 + 3600 * NS, &wait), 50000u);
  // A clock that went back adds nothing.
  EXPECT_EQ(limit.take(50000, t0 + 3600 * NS), 0u);
  EXPECT_EQ(limit.available(t0, &wait), 0u);
  EXPECT_GT(wait, 0u);
}

// Several senders that each take a piece and wait what they are told, under a simulated clock:
// what went by any time T is at most the rate times T plus the burst, and, as they always have
// more to send, no less than the rate allows.
TEST(RateLimit, SendersSharingItStayWithinTheRate) {
  struct Case {
    const char* name;
    uint64_t rate;
    uint64_t piece;  // each sender's write
    int senders;
  } cases[] = {
      {"one sender, small pieces", 50000000, 65536, 1},
      {"four senders, the limit's pieces", 50000000, 0, 4},
      {"sixteen senders, large pieces", 10000000, 1 << 20, 16},
      {"a slow rate", 1000, 512, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimit limit(c.rate);
    const uint64_t piece = c.piece != 0 ? c.piece : limit.piece();
    std::vector<uint64_t> ready(size_t(c.senders), 0);  // when each may write next
    uint64_t sent = 0;
    const uint64_t horizon = 20 * NS;
    while (true) {
      // The sender due first writes its piece once the bucket lets it.
      size_t next = 0;
      for (size_t i = 1; i < ready.size(); ++i) {
        if (ready[i] < ready[next]) next = i;
      }
      const uint64_t now = ready[next];
      if (now > horizon) break;
      const uint64_t wait = limit.take(piece, now);
      ready[next] = now + wait;
      // It writes at now + wait: everything written by then must be within the rate.
      sent += piece;
      const uint64_t at = now + wait;
      const double allowed = double(c.rate) * double(at) / double(NS) + double(limit.burst());
      ASSERT_LE(double(sent), allowed) << "at " << at << " ns";
    }
    // Busy senders get the whole rate: all but a piece per sender of it.
    const double expected = double(c.rate) * double(horizon) / double(NS);
    EXPECT_GE(double(sent), expected - double(piece) * double(c.senders)) << sent;
  }
}

// ---------------------------------------------------------------------------------------------
// The real programs under a limit

TEST(RateLimitEndToEnd, RunsUnderALimitArriveWhole) {
  TempDir dir;
  const std::string secret = dir / "secret";
  {
    test::Process gen({SERVER_BIN, "--gen-secret", secret});
    ASSERT_EQ(gen.wait(), 0) << gen.err();
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tls;
  } cases[] = {
      {"TCP", {"-n", "3"}, false},
      {"TLS", {"-n", "2", "--secret-file", secret}, true},
      {"UDP", {"-u", "--udp-min", "0", "-n", "2"}, false},
      {"UDP as the base sender", {"-u", "--plain", "-n", "2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    // A file large enough to go alone (and in ranges over TCP), small ones for batches.
    write_file(src / "large", test::make_content(3 << 20, 7));
    for (int i = 0; i < 20; ++i) {
      write_file(src / ("small/" + std::to_string(i)), test::make_content(size_t(i) * 1000, 9));
    }
    std::vector<std::string> server_args;
    if (c.tls) server_args = {"--secret-file", secret};
    ServerProcess server(dest.path(), server_args);
    std::vector<std::string> args = {
        "-h",          "127.0.0.1", "-p",        std::to_string(server.port()),
        "-s",          src.path(),  "--bwlimit", "40M",
        "--range-min", "1048576",   "--big-min", "1048576"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(dest / "large"), test::read_file(src / "large"));
    for (int i = 0; i < 20; ++i) {
      const std::string name = "small/" + std::to_string(i);
      EXPECT_EQ(test::read_file(dest / name), test::read_file(src / name)) << name;
    }
  }
}

TEST(RateLimitEndToEnd, AMalformedRateIsAUsageError) {
  for (const char* rate : {"fast", "10Q", "-1M", "10"}) {
    SCOPED_TRACE(rate);
    const test::RunResult run =
        test::run_client({"-h", "127.0.0.1", "-s", "/nonexistent", "--bwlimit", rate});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("--bwlimit '") + rate + "': "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Usage: "), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace korrin
