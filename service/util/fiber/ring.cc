#include "service/util/fiber/ring.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fennick::fiber::detail {

namespace {

template <typename T>
T* At(void* base, unsigned offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

std::unique_ptr<Ring> Ring::Open(unsigned entries) {
  io_uring_params params{};
  // Completions are taken when the loop enters the kernel to wait, instead of
  // interrupting the thread wherever it is.
  params.flags = IORING_SETUP_COOP_TASKRUN;
  const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
  if (fd < 0) return nullptr;
  std::unique_ptr<Ring> ring(new Ring());
  ring->fd_ = fd;
  // One mapping for both rings, a wait with an end in the enter call itself,
  // and no completion dropped when the completion ring is full.
  constexpr unsigned kNeeded = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
  if ((params.features & kNeeded) != kNeeded) return nullptr;
  ring->rings_size_ =
      std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                            params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  void* rings = ::mmap(nullptr, ring->rings_size_, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) return nullptr;
  ring->rings_ = rings;
  ring->sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = ::mmap(nullptr, ring->sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                      fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return nullptr;
  ring->sqes_ = static_cast<io_uring_sqe*>(sqes);
  ring->entries_ = params.sq_entries;
  ring->sq_head_ = At<unsigned>(rings, params.sq_off.head);
  ring->sq_tail_ = At<unsigned>(rings, params.sq_off.tail);
  ring->sq_array_ = At<unsigned>(rings, params.sq_off.array);
  ring->sq_mask_ = *At<unsigned>(rings, params.sq_off.ring_mask);
  ring->tail_ = *ring->sq_tail_;
  ring->cq_head_ = At<unsigned>(rings, params.cq_off.head);
  ring->cq_tail_ = At<unsigned>(rings, params.cq_off.tail);
  ring->cq_mask_ = *At<unsigned>(rings, params.cq_off.ring_mask);
  ring->cqes_ = At<io_uring_cqe>(rings, params.cq_off.cqes);
  return ring;
}

Ring::~Ring() {
  if (sqes_ != nullptr) ::munmap(sqes_, sqes_size_);
  if (rings_ != nullptr) ::munmap(rings_, rings_size_);
  if (fd_ >= 0) ::close(fd_);
}

io_uring_sqe* Ring::Next() {
  while (queued() >= entries_) Enter(false, nullptr);
  const unsigned index = tail_ & sq_mask_;
  io_uring_sqe* entry = &sqes_[index];
  std::memset(entry, 0, sizeof *entry);
  sq_array_[index] = index;
  ++tail_;
  return entry;
}

bool Ring::Enter(bool wait, const __kernel_timespec* timeout) {
  __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
  io_uring_getevents_arg arg{};
  arg.sigmask_sz = _NSIG / 8;
  arg.ts = reinterpret_cast<std::uint64_t>(timeout);
  const unsigned flags = (wait ? IORING_ENTER_GETEVENTS : 0) | IORING_ENTER_EXT_ARG;
  // ETIME (the end came) and EBUSY (completions to reap first) leave the caller
  // to reap what is there and come back.
  return ::syscall(__NR_io_uring_enter, fd_, queued(), wait ? 1 : 0, flags, &arg, sizeof arg) >=
             0 ||
         errno != EINTR;
}

}  // namespace fennick::fiber::detail
