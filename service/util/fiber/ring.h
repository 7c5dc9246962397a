// The kernel's submission and completion rings (io_uring), through liburing:
// operations are queued in memory shared with the kernel and handed to it
// together, with the wait for their completions, in one system call.
#pragma once

#include <liburing.h>

#include <memory>
#include <string>

namespace fennick::fiber::detail {

class Ring {
 public:
  // Null, with the reason in *why, when the kernel has no rings, refuses to set
  // one up or to enter it (a sandbox's filter, a setting), or lacks what the
  // loop needs of them (Linux 5.19 and later have it all). A ring is entered
  // once here, so that one that can be set up but not entered is found now.
  static std::unique_ptr<Ring> Open(unsigned entries, std::string* why);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // An entry to fill, queued for the next Enter. When the queue is full the
  // queued entries are handed to the kernel first; null, with -errno in *error,
  // when that fails.
  io_uring_sqe* Next(int* error);
  // Hands the queued entries to the kernel and, when `wait` is set, waits until
  // a completion is there or `timeout` (null: none) has passed. 0, -ETIME when
  // the time passed, -EINTR when a signal ended the wait, -EBUSY or -EAGAIN
  // when the kernel wants completions reaped or has no room for now, other
  // -errno for a ring that cannot be used any more.
  int Enter(bool wait, __kernel_timespec* timeout);
  // Entries queued and not yet handed to the kernel.
  unsigned Queued() { return io_uring_sq_ready(&ring_); }
  // Calls `take` with each completion there, oldest first; returns how many.
  template <typename F>
  unsigned Reap(F&& take) {
    unsigned head;
    unsigned count = 0;
    io_uring_cqe* completion;
    io_uring_for_each_cqe(&ring_, head, completion) {
      take(*completion);
      ++count;
    }
    io_uring_cq_advance(&ring_, count);
    return count;
  }

 private:
  Ring() = default;
  io_uring ring_{};
  bool open_ = false;
};

}  // namespace fennick::fiber::detail
