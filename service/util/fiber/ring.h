// The kernel's submission and completion rings (io_uring), reached through its
// three system calls: operations are written into shared memory and handed to
// the kernel together, with the wait for their completions, in one call.
#pragma once

#include <linux/io_uring.h>
#include <linux/time_types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace fennick::fiber::detail {

class Ring {
 public:
  // Null when the kernel has no rings, refuses them (a sandbox's filter, a
  // setting), or lacks what the loop needs of them (Linux 5.19 and later have
  // it all).
  static std::unique_ptr<Ring> Open(unsigned entries);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // A cleared entry to fill, queued for the next Enter. When the queue is full
  // the queued entries are handed to the kernel first.
  io_uring_sqe* Next();
  // Hands the queued entries to the kernel and, when `wait` is set, waits until
  // a completion is there or `timeout` (null: none) has passed. False when a
  // signal ended the call first.
  bool Enter(bool wait, const __kernel_timespec* timeout);
  // Calls `take` with each completion there, oldest first.
  template <typename F>
  void Reap(F&& take) {
    unsigned head = *cq_head_;
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) take(cqes_[head & cq_mask_]);
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }

 private:
  Ring() = default;
  unsigned queued() const { return tail_ - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE); }

  int fd_ = -1;
  void* rings_ = nullptr;  // both rings, in one mapping
  std::size_t rings_size_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqes_size_ = 0;
  unsigned entries_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned* sq_array_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned tail_ = 0;  // the next entry's place; published to sq_tail_ by Enter
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace fennick::fiber::detail
