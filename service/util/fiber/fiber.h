// Fibers: functions that run on one thread's loop, each on a stack of its own,
// and hand the thread to another fiber while they wait for a socket. Code
// written as plain blocking steps runs unchanged inside a fiber; only its waits
// go through a Watch. One thread then carries the exchanges of several jobs and
// sleeps only when none of them can go on, where a thread per job would sleep
// once per reply.
//
// The loop waits through the kernel's rings where it has them: a fiber's socket
// sends and reads (Operation) are then handed to the kernel together with the
// loop's wait, one system call for all of them, and a Watch is reported through
// the same wait. Without rings the loop waits in epoll and a fiber makes its own
// sends and reads. A ring that fails while in use is reported once (see
// SetWarningSink) and the loop carries on with epoll.
//
// The kernel writes into an operation's buffers until the operation has ended,
// so an Operation ends before it is destroyed (its destructor cancels it and
// waits), and a loop is destroyed only once its fibers and operations have all
// ended: anything else stops the process with a message, as the bug it is.
//
// A fiber must not wait while it holds a lock that another fiber of the same
// loop may take: the other fiber would block the loop's thread for good. Nor
// may it wait inside a catch block or a destructor run by a throw: the C++
// runtime keeps the exceptions in flight per thread, not per fiber.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct io_uring_sqe;

namespace fennick::fiber {

using Clock = std::chrono::steady_clock;

struct Fiber;
struct Poller;
class Loop;
namespace detail {
class Ring;
}

// kReadOrWrite: whichever comes first (a sender that must notice a reply while
// the peer is not reading).
enum class Interest { kRead, kWrite, kReadOrWrite };

// A descriptor registered with the loop of the fiber that made it, for as long
// as the Watch lives. The owner destroys the Watch before it closes the
// descriptor, either on the loop's thread or after the loop has ended.
class Watch {
 public:
  // Registers `fd` with the calling fiber's loop; null outside fibers.
  static std::unique_ptr<Watch> Make(int fd);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Gives the thread to the loop's other fibers until the descriptor is ready
  // for `interest` or `end` has come; false when `end` came first. Readiness
  // reported since the last Drained() counts at once, without waiting.
  bool Wait(Interest interest, Clock::time_point end);
  // Forgets the readiness reported so far: the caller found the descriptor
  // drained (a short read, or EAGAIN). The next Wait waits for a new report. An
  // end of input or an error, once reported, is never forgotten: a short read
  // may leave the end of input behind it, and no new report would come for it.
  void Drained(Interest interest);
  bool ready(Interest interest) const {
    switch (interest) {
      case Interest::kRead:
        return readable_ || read_closed_;
      case Interest::kWrite:
        return writable_ || broken_;
      default:
        return readable_ || read_closed_ || writable_ || broken_;
    }
  }
  // The loop the descriptor is registered with (Loop::id()).
  std::uint64_t loop_id() const { return loop_id_; }

 private:
  friend class Loop;
  Watch(int fd, Loop* loop, std::shared_ptr<Poller> poller);

  int fd_;
  Loop* loop_;
  std::uint64_t loop_id_;
  std::shared_ptr<Poller> poller_;  // keeps the epoll descriptor for the deregistration
  bool readable_ = false;
  bool writable_ = false;
  bool read_closed_ = false;  // the peer ended its side, or the socket failed
  bool broken_ = false;       // the socket failed or hung up
  Fiber* waiter_ = nullptr;
  Interest waiting_for_ = Interest::kRead;
};

// A socket send or read made by the loop's ring for a fiber: queued by the fiber
// (QueueSend, QueueReceive), started by the kernel at the loop's next wait and
// ended (Await, Cancel) before its buffers go. Declare an Operation after the
// buffers it points to: its destructor cancels it and waits until the kernel
// has let go of them, which needs a fiber of its loop (elsewhere a pending
// operation stops the process).
class Operation {
 public:
  Operation() = default;
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // Queued or started, and not yet ended.
  bool pending() const { return pending_; }
  // What the system call would have returned, or -errno (-ECANCELED when it
  // was cancelled before it began).
  int result() const { return result_; }
  // Ended by a ring that failed while the operation was with the kernel, which
  // may still use its buffers: their owner must never free them.
  bool abandoned() const { return abandoned_; }

 private:
  friend class Loop;
  Loop* loop_ = nullptr;  // while pending
  bool pending_ = false;
  bool cancelling_ = false;
  bool abandoned_ = false;
  int result_ = 0;
  Fiber* waiter_ = nullptr;
  // The loop's list of pending operations.
  Operation* previous_ = nullptr;
  Operation* next_ = nullptr;
};

// How a loop waits: through the kernel's rings where the kernel allows them,
// else epoll; or through epoll in any case.
enum class Backend { kRing, kEpoll };

// Runs fibers on the thread that calls Turn. Not safe for concurrent use,
// except Wake().
class Loop {
 public:
  explicit Loop(Backend backend = Backend::kRing);
  // Every fiber and every operation must have ended; else the process stops.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts `body` as a fiber at the next Turn. An exception that leaves `body`
  // ends the process, as it would on a thread.
  void Spawn(std::function<void()> body);
  // Runs the fibers that can go on. When none can, waits first: for a watched
  // descriptor, for the end of a fiber's wait, or for Wake().
  void Turn();
  // Safe from any thread: the current or next wait of Turn returns.
  void Wake();
  // Fibers started and not yet ended.
  std::size_t size() const { return fibers_.size(); }
  // Unique for the life of the process; never reused by another loop.
  std::uint64_t id() const { return id_; }
  // True when the loop waits through the kernel's rings. Turns false for good
  // when the ring fails.
  bool has_ring() const { return ring_ != nullptr; }

  // From a fiber of this loop with has_ring(): queues a send of `message`
  // (MSG_NOSIGNAL), or a read of up to `size` bytes into `buffer`, on `fd`.
  // When the ring cannot take it, `op` ends at once with the error.
  void QueueSend(Operation* op, int fd, const msghdr* message);
  void QueueReceive(Operation* op, int fd, void* buffer, std::size_t size);
  // Gives the thread to the other fibers until `op` has ended; false when `end`
  // came first, and then `op` has been cancelled and has ended all the same.
  bool Await(Operation* op, Clock::time_point end);
  // Gives the thread to the other fibers until `a` or `b` (which may be null)
  // has ended; false when `end` came first, and then both may still be pending.
  bool AwaitEither(Operation* a, Operation* b, Clock::time_point end);
  // Cancels `op` when it has not ended, and waits until it has.
  void Cancel(Operation* op);

 private:
  friend class Watch;
  friend struct FiberStart;
  // Waits for replies, ends of waits or a wake; only looks when `may_wait` is
  // false.
  void poll(bool may_wait = true);
  // The end of the first wait that can end by time; max when none can.
  Clock::time_point firstEnd() const;
  // Marks the watches of a batch of epoll events ready, and their waiters.
  void takeEvents(const epoll_event* events, int count);
  // The ring's wait: submits what fibers queued, waits, and takes completions.
  void pollRing(Clock::time_point first_end);
  void requestCancel(Operation* op);
  // An entry for `op`; null when the ring failed, and then `op` has ended.
  ::io_uring_sqe* entryFor(Operation* op);
  void track(Operation* op);
  void ended(Operation* op, int result);
  // The ring cannot be used any more: every pending operation ends with
  // `error` and is abandoned, and the loop waits in epoll from now on.
  void ringFailed(int error);
  void resume(Fiber* fiber);
  // From the running fiber: back to the loop until the fiber is made ready.
  void suspend();
  friend void YieldIfLong();
  void finish(Fiber* fiber);

  std::uint64_t id_;
  std::shared_ptr<Poller> poller_;
  std::vector<std::unique_ptr<Fiber>> fibers_;
  std::deque<Fiber*> ready_;
  // Fibers that gave the thread away while able to go on: run again after the
  // loop has looked for replies without waiting.
  std::vector<Fiber*> yielded_;
  Clock::time_point resumed_at_{};             // when the running fiber last got the thread
  Clock::time_point queued_at_{};              // when the oldest entry not handed over was queued
  std::vector<std::unique_ptr<Fiber>> ended_;  // stacks kept for the next fibers
  void* loop_sp_ = nullptr;                    // the loop's own stack while a fiber runs
  // The loop thread's own stack, for the address sanitizer's stack switches.
  const void* thread_stack_bottom_ = nullptr;
  std::size_t thread_stack_size_ = 0;
  void* loop_fake_stack_ = nullptr;
  void* loop_tsan_fiber_ = nullptr;
  std::atomic<bool> woken_{false};
  std::unique_ptr<detail::Ring> ring_;
  bool epoll_armed_ = false;         // the ring watches the epoll descriptor
  Operation* operations_ = nullptr;  // pending, newest first
  std::size_t operation_count_ = 0;
};

// Where the fiber layer reports what an operator should know (a ring that
// cannot be used, so the loop waits in epoll); standard error until set. Safe
// from any thread.
void SetWarningSink(std::function<void(std::string_view)> sink);

// The loop whose fiber is running on this thread; null outside fibers.
Loop* Current();
// Current()'s id, or 0 outside fibers.
std::uint64_t CurrentLoopId();

// Runs `work` on a thread of its own and waits for it, leaving the loop to the
// other fibers meanwhile; outside fibers it runs `work` in place. For a blocking
// call that has its own time limit and takes no lock a fiber may hold.
void Offload(const std::function<void()>& work);

// Runs `work` on a thread of its own and waits for it by `end`, in a fiber
// leaving the loop to the other fibers meanwhile. False when `end` came first:
// `work` then goes on to its own end on its thread and what it makes is
// dropped, so it must own everything it uses. True when it ended in time (an
// exception it threw is thrown here). At most kMaxAbandoned works left behind
// that way run at once; past that OffloadUntil with an end refuses at once
// (false) without running `work`: a dependency that holds that many calls is
// down. Offload is OffloadUntil without an end.
bool OffloadUntil(std::function<void()> work, Clock::time_point end);
inline constexpr int kMaxAbandoned = 64;

// Something another thread finishes, once: fibers (of any loop) and threads
// wait for it, each with an end of its own. Safe for concurrent use.
class Signal {
 public:
  // Marks it done and wakes every waiter.
  void Set();
  bool is_set() const;
  // Waits until Set() or `end`; true when set. In a fiber the loop serves the
  // other fibers meanwhile.
  bool Wait(Clock::time_point end);

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool set_ = false;
  std::vector<int> waiting_fibers_;  // their wake descriptors (eventfd)
};

// From a fiber that has run for a while (a millisecond) since it last gave the
// thread away: lets the loop's other ready fibers, and replies that have come
// for waiting ones, go first. Long computations call it now and then so that
// the jobs beside them are not held back; it costs a clock read when it does
// nothing. Outside fibers it does nothing.
void YieldIfLong();

namespace detail {
// The slots of the running fiber, or of the thread outside fibers.
std::vector<std::shared_ptr<void>>& Slots();
std::size_t NewSlot();
}  // namespace detail

// One value per fiber, and one per thread outside fibers: what a thread_local
// would be if fibers were threads. Values start default-constructed.
template <typename T>
class Local {
 public:
  Local() : slot_(detail::NewSlot()) {}
  T& Get() {
    auto& slots = detail::Slots();
    if (slots.size() <= slot_) slots.resize(slot_ + 1);
    if (slots[slot_] == nullptr) slots[slot_] = std::make_shared<T>();
    return *static_cast<T*>(slots[slot_].get());
  }

 private:
  const std::size_t slot_;
};

}  // namespace fennick::fiber
