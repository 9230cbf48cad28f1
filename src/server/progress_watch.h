// Deadlines on what a session waits for from its peer. A socket's receive time-out measures
// silence only: a peer that sends one byte now and then never meets it, and holds its session
// for ever. The server owns one watch and lends it to every session; a session arms its seat
// with a deadline while it is blocked in a read, and the watch's thread shuts down the socket
// of a seat whose deadline passed, so that the read returns (whatever it waits in: a plain
// read, splice, or OpenSSL reading a record) and the session ends. What a deadline covers is
// the reader's business (payload_reader.h): the rest of a record, or the next 64 KiB of a
// payload.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

namespace korrin {

class ProgressWatch {
 public:
  // `limit`: how long a session may wait for the next step of its peer (the server's
  // --timeout). Not started: no thread yet.
  explicit ProgressWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  // Stops and joins the thread. Destroy it only once every seat is gone.
  ~ProgressWatch();
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // Starts the thread that ends the sessions whose deadline passed; call once. Returns 0, or
  // -1 with errno when no thread can be had.
  int start();

  std::chrono::milliseconds limit() const { return limit_; }

  // One session's place on the watch, for the socket `fd`, which must stay open until the seat
  // is destroyed. Armed and disarmed by the session's thread only; the watch's thread ends it.
  // A seat without a watch (null) watches nothing: arm() is free and disarm() never reports an
  // expiry.
  class Seat {
   public:
    Seat(ProgressWatch* watch, int fd);
    // Leaves the watch: from then on it never touches the socket.
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    bool watched() const { return watch_ != nullptr; }
    // From now until disarm(), the socket is shut down (SHUT_RDWR) once the monotonic clock
    // (monotonic_ns) is one to two ticks past `deadline_ns`.
    void arm(uint64_t deadline_ns);
    // Ends what arm() began. True when the deadline passed first: the socket was shut down, so
    // the read that was waiting returned an end of stream or an error, and so will every other.
    bool disarm();

   private:
    friend class ProgressWatch;
    ProgressWatch* const watch_;
    const int fd_;
    std::atomic<uint64_t> deadline_ns_{0};  // 0: not armed; taken to 0 by the watch on expiry
  };

 private:
  void run();
  // How often the thread looks at the seats: a tenth of the limit, from 10 ms to 1 s, so that
  // a session is ended within a little more than its deadline (at most two ticks) at a cost
  // that does not matter.
  std::chrono::milliseconds tick() const;

  const std::chrono::milliseconds limit_;
  std::mutex lock_;  // guards seats_ and stopping_; held while a socket is shut down
  std::condition_variable changed_;  // a seat came, or the watch is stopping
  std::set<Seat*> seats_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korrin
