#include "service/util/fiber/ring.h"

#include <cerrno>
#include <cstring>

namespace fennick::fiber::detail {

std::unique_ptr<Ring> Ring::Open(unsigned entries, std::string* why) {
  io_uring_params params{};
  // Completions are taken when the loop enters the kernel to wait, instead of
  // interrupting the thread wherever it is.
  params.flags = IORING_SETUP_COOP_TASKRUN;
  std::unique_ptr<Ring> ring(new Ring());
  if (const int rc = io_uring_queue_init_params(entries, &ring->ring_, &params); rc < 0) {
    *why = std::string("cannot set up: ") + std::strerror(-rc);
    return nullptr;
  }
  ring->open_ = true;
  // A wait with an end in the enter call itself, and no completion dropped when
  // the completion ring is full.
  constexpr unsigned kNeeded = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
  if ((params.features & kNeeded) != kNeeded) {
    *why = "the kernel's rings lack timed waits";
    return nullptr;
  }
  io_uring_sqe* probe = io_uring_get_sqe(&ring->ring_);
  io_uring_prep_nop(probe);
  io_uring_sqe_set_data64(probe, 0);
  int rc;
  do {
    rc = io_uring_submit_and_wait(&ring->ring_, 1);
  } while (rc == -EINTR);
  if (rc < 0) {
    *why = std::string("cannot enter: ") + std::strerror(-rc);
    return nullptr;
  }
  ring->Reap([](const io_uring_cqe&) {});
  return ring;
}

Ring::~Ring() {
  if (open_) io_uring_queue_exit(&ring_);
}

io_uring_sqe* Ring::Next(int* error) {
  io_uring_sqe* entry = io_uring_get_sqe(&ring_);
  if (entry == nullptr) {
    // A full queue goes to the kernel now; it has room for more right after.
    if (const int rc = Enter(false, nullptr); rc < 0) {
      *error = rc;
      return nullptr;
    }
    entry = io_uring_get_sqe(&ring_);
    if (entry == nullptr) {
      *error = -EBUSY;
      return nullptr;
    }
  }
  return entry;
}

int Ring::Enter(bool wait, __kernel_timespec* timeout) {
  int rc;
  if (!wait) {
    rc = io_uring_submit(&ring_);
  } else if (timeout == nullptr) {
    rc = io_uring_submit_and_wait(&ring_, 1);
  } else {
    io_uring_cqe* first = nullptr;
    rc = io_uring_submit_and_wait_timeout(&ring_, &first, 1, timeout, nullptr);
  }
  return rc < 0 ? rc : 0;
}

}  // namespace fennick::fiber::detail
