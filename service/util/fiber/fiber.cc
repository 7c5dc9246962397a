#include "service/util/fiber/fiber.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/util/fiber/ring.h"
#include "service/util/fiber/stack_switch.h"

#if defined(__SANITIZE_ADDRESS__)
#define FENNICK_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENNICK_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FENNICK_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENNICK_FIBER_TSAN 1
#endif
#endif
#ifdef FENNICK_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef FENNICK_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace fennick::fiber {

// As large as a thread's default stack: the code that runs in fibers was
// written for threads (deeply nested documents are read recursively). Only the
// pages a fiber touches take memory.
constexpr std::size_t kStackBytes = 8 << 20;
// How long a fiber may run before YieldIfLong gives the thread away.
constexpr auto kLongRun = std::chrono::milliseconds(1);
// Sends and reads that fibers queue on the ring reach the kernel when the loop
// next polls. While a turn has more fibers to run, what was queued this long
// ago is handed over at once, so that a send made early in a long turn does not
// wait for the turn's end; a short turn pays no system call more.
constexpr auto kSubmitAfter = std::chrono::microseconds(100);
// Ended fibers whose stacks are kept for the next ones: at least this many, and
// as many as fibers are still running, so that a loop that runs many fibers at
// once and starts a new one as each ends does not map and touch a fresh stack
// for every one.
constexpr std::size_t kKeptStacks = 16;
// Ring entries: every fiber of a loop queues at most two operations and a
// cancel of each before the loop's next wait; a fuller queue is handed to the
// kernel early.
constexpr unsigned kRingEntries = 256;
// The ring completion of the poll of the epoll descriptor; every other one
// carries its Operation, or zero (a cancel's own completion).
constexpr std::uint64_t kEpollReady = 1;

struct Poller {
  int epoll_fd = -1;
  int wake_fd = -1;
  ~Poller() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }
};

struct Fiber {
  Loop* loop = nullptr;
  std::function<void()> body;
  detail::Stack stack;
  void* context = nullptr;  // where the fiber goes on when resumed
  std::vector<std::shared_ptr<void>> slots;
  // While waiting: the watch or the operations, and the end of the wait (max:
  // none).
  Watch* watch = nullptr;
  Operation* operations[2] = {nullptr, nullptr};
  Clock::time_point end = Clock::time_point::max();
  bool timed_out = false;
  bool done = false;
  void* fake_stack = nullptr;  // the address sanitizer's, while suspended
  void* tsan_fiber = nullptr;

  ~Fiber() {
    if (stack.bottom != nullptr) detail::FreeStack(stack);
#ifdef FENNICK_FIBER_TSAN
    if (tsan_fiber != nullptr) __tsan_destroy_fiber(tsan_fiber);
#endif
  }
};

namespace {

std::atomic<std::uint64_t> next_loop_id{1};
std::atomic<std::size_t> next_slot{0};

thread_local Loop* current_loop = nullptr;
thread_local Fiber* current_fiber = nullptr;
thread_local std::vector<std::shared_ptr<void>> thread_slots;

std::mutex warning_mutex;
std::function<void(std::string_view)> warning_sink;  // guarded by warning_mutex

void Warn(const std::string& text) {
  std::lock_guard lock(warning_mutex);
  if (warning_sink) {
    warning_sink(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// A state that only a bug makes: stopping is safer than going on.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fiber: %s\n", what);
  std::abort();
}

// The fiber stops waiting for its operations: one of them ended, or its time.
void Release(Fiber* fiber) {
  for (Operation*& op : fiber->operations) op = nullptr;
}

// The sanitizers must be told each time execution moves to another stack.
void StartSwitch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t size) {
#ifdef FENNICK_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}

void FinishSwitch([[maybe_unused]] void* fake_stack_save, [[maybe_unused]] const void** bottom_old,
                  [[maybe_unused]] std::size_t* size_old) {
#ifdef FENNICK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#endif
}

void TsanSwitch([[maybe_unused]] void* tsan_fiber) {
#ifdef FENNICK_FIBER_TSAN
  __tsan_switch_to_fiber(tsan_fiber, 0);
#endif
}

}  // namespace

// The first code a fiber runs, on its own stack.
struct FiberStart {
  static void Run(void* arg) {
    auto* fiber = static_cast<Fiber*>(arg);
    Loop* loop = fiber->loop;
    FinishSwitch(nullptr, &loop->thread_stack_bottom_, &loop->thread_stack_size_);
    try {
      fiber->body();
    } catch (...) {
      std::terminate();
    }
    fiber->body = nullptr;
    fiber->done = true;
    // Last switch away: the sanitizer may drop this stack's fake frames.
    StartSwitch(nullptr, loop->thread_stack_bottom_, loop->thread_stack_size_);
    TsanSwitch(loop->loop_tsan_fiber_);
    detail::SwitchContext(&fiber->context, loop->loop_sp_);
    std::terminate();  // an ended fiber is never resumed
  }
};

Watch::Watch(int fd, Loop* loop, std::shared_ptr<Poller> poller)
    : fd_(fd), loop_(loop), loop_id_(loop->id()), poller_(std::move(poller)) {}

std::unique_ptr<Watch> Watch::Make(int fd) {
  Loop* loop = current_loop;
  if (loop == nullptr || current_fiber == nullptr) return nullptr;
  std::unique_ptr<Watch> watch(new Watch(fd, loop, loop->poller_));
  // Edge-triggered: the kernel reports each new readiness once, so a socket
  // stays registered for its whole life at one system call.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = watch.get();
  if (::epoll_ctl(watch->poller_->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return nullptr;
  return watch;
}

Watch::~Watch() { ::epoll_ctl(poller_->epoll_fd, EPOLL_CTL_DEL, fd_, nullptr); }

bool Watch::Wait(Interest interest, Clock::time_point end) {
  if (ready(interest)) return true;
  Fiber* fiber = current_fiber;
  if (fiber == nullptr || fiber->loop != loop_) std::terminate();  // another loop's socket
  if (Clock::now() >= end) return false;
  waiter_ = fiber;
  waiting_for_ = interest;
  fiber->watch = this;
  fiber->end = end;
  fiber->timed_out = false;
  loop_->suspend();
  fiber->watch = nullptr;
  fiber->end = Clock::time_point::max();
  return !fiber->timed_out;
}

void Watch::Drained(Interest interest) {
  (interest == Interest::kRead ? readable_ : writable_) = false;
}

Loop::Loop(Backend backend) : id_(next_loop_id.fetch_add(1)), poller_(std::make_shared<Poller>()) {
  poller_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  poller_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (poller_->epoll_fd < 0 || poller_->wake_fd < 0) {
    throw std::system_error(errno, std::generic_category(), "fiber loop");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake descriptor
  ::epoll_ctl(poller_->epoll_fd, EPOLL_CTL_ADD, poller_->wake_fd, &event);
  if (backend == Backend::kRing) {
    std::string why;
    ring_ = detail::Ring::Open(kRingEntries, &why);
    // Once per process: every loop would find the same.
    static std::once_flag reported;
    if (ring_ == nullptr) {
      std::call_once(reported, [&why] {
        Warn("fiber loop: the kernel's io_uring is not usable (" + why +
             "); waiting in epoll instead");
      });
    }
  }
}

Loop::~Loop() {
  if (!fibers_.empty()) Die("a loop was destroyed while fibers of it were still alive");
  if (operation_count_ != 0) {
    Die("a loop was destroyed while the kernel still had operations of it");
  }
}

void Loop::Spawn(std::function<void()> body) {
  std::unique_ptr<Fiber> fiber;
  if (!ended_.empty()) {
    fiber = std::move(ended_.back());
    ended_.pop_back();
    fiber->done = false;
    fiber->slots.clear();
  } else {
    fiber = std::make_unique<Fiber>();
    fiber->stack = detail::AllocateStack(kStackBytes);
  }
  fiber->loop = this;
  fiber->body = std::move(body);
  fiber->context = detail::PrepareContext(fiber->stack, &FiberStart::Run, fiber.get());
#ifdef FENNICK_FIBER_TSAN
  if (fiber->tsan_fiber == nullptr) fiber->tsan_fiber = __tsan_create_fiber(0);
#endif
  ready_.push_back(fiber.get());
  fibers_.push_back(std::move(fiber));
}

void Loop::Wake() {
  if (woken_.exchange(true)) return;  // a wake already pending
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(poller_->wake_fd, &one, sizeof one);
}

void Loop::Turn() {
#ifdef FENNICK_FIBER_TSAN
  if (loop_tsan_fiber_ == nullptr) loop_tsan_fiber_ = __tsan_get_current_fiber();
#endif
  if (ready_.empty()) {
    poll(yielded_.empty());
    // Behind the fibers that replies made ready.
    ready_.insert(ready_.end(), yielded_.begin(), yielded_.end());
    yielded_.clear();
  }
  while (!ready_.empty()) {
    Fiber* fiber = ready_.front();
    ready_.pop_front();
    resume(fiber);
    if (fiber->done) finish(fiber);
    // A fiber that ran long: replies that came meanwhile make their fibers
    // ready now, not only once every fiber ready before them has run. A long
    // turn: what the fibers queued on the ring goes to the kernel now.
    const auto now = Clock::now();
    if (now - resumed_at_ >= kLongRun ||
        (!ready_.empty() && ring_ != nullptr && ring_->Queued() > 0 &&
         now - queued_at_ >= kSubmitAfter)) {
      poll(false);
    }
  }
}

Clock::time_point Loop::firstEnd() const {
  Clock::time_point first_end = Clock::time_point::max();
  for (const auto& fiber : fibers_) {
    if (fiber->watch != nullptr || fiber->operations[0] != nullptr) {
      first_end = std::min(first_end, fiber->end);
    }
  }
  return first_end;
}

void Loop::poll(bool may_wait) {
  const Clock::time_point first_end = may_wait ? firstEnd() : Clock::now();
  if (ring_ != nullptr) {
    pollRing(first_end);
  } else {
    epoll_event events[64];
    int count;
    // A signal (the kernel also uses one to finish a closed ring's work) only
    // shortens the wait.
    do {
      int timeout = -1;
      if (first_end != Clock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(first_end - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      }
      count = ::epoll_wait(poller_->epoll_fd, events, 64, timeout);
    } while (count < 0 && errno == EINTR);
    takeEvents(events, std::max(count, 0));
  }
  if (first_end == Clock::time_point::max()) return;
  const auto now = Clock::now();
  for (const auto& fiber : fibers_) {
    if (fiber->end > now) continue;
    if (fiber->operations[0] != nullptr) {
      for (Operation* op : fiber->operations) {
        if (op != nullptr) op->waiter_ = nullptr;
      }
      Release(fiber.get());
      fiber->timed_out = true;
      ready_.push_back(fiber.get());
      continue;
    }
    Watch* watch = fiber->watch;
    if (watch == nullptr || watch->waiter_ != fiber.get()) continue;
    fiber->timed_out = true;
    watch->waiter_ = nullptr;
    ready_.push_back(fiber.get());
  }
}

void Loop::takeEvents(const epoll_event* events, int count) {
  // Every readiness is recorded before any fiber runs, so that no fiber can end
  // a watch that a later event of this batch points to.
  for (int i = 0; i < count; ++i) {
    auto* watch = static_cast<Watch*>(events[i].data.ptr);
    if (watch == nullptr) {
      // Cleared after the read: a Wake() before the clear finds the flag still
      // set and writes nothing, but what it announced was set before it, and
      // the loop looks at that once this turn ends; one after the clear writes
      // again. Cleared before the read instead, a Wake() between the two would
      // have its write consumed here and leave the flag set with nothing to
      // read, and every Wake() after it would write nothing.
      std::uint64_t value;
      [[maybe_unused]] const ssize_t n = ::read(poller_->wake_fd, &value, sizeof value);
      woken_.store(false);
      continue;
    }
    const std::uint32_t what = events[i].events;
    if (what & EPOLLIN) watch->readable_ = true;
    if (what & EPOLLOUT) watch->writable_ = true;
    if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) watch->read_closed_ = true;
    if (what & (EPOLLHUP | EPOLLERR)) watch->broken_ = true;
    if (watch->waiter_ != nullptr && watch->ready(watch->waiting_for_)) {
      ready_.push_back(watch->waiter_);
      watch->waiter_ = nullptr;
    }
  }
}

void Loop::pollRing(Clock::time_point first_end) {
  if (!epoll_armed_) {
    // The watches and Wake() report through the epoll descriptor, which the
    // ring polls: one shot, armed again after each report.
    int error = 0;
    io_uring_sqe* entry = ring_->Next(&error);
    if (entry == nullptr) {
      ringFailed(error);
      return;
    }
    io_uring_prep_poll_add(entry, poller_->epoll_fd, EPOLLIN);
    io_uring_sqe_set_data64(entry, kEpollReady);
    epoll_armed_ = true;
  }
  // A signal only shortens the wait.
  __kernel_timespec timeout{};
  int rc;
  do {
    __kernel_timespec* until = nullptr;
    if (first_end != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(first_end - Clock::now());
      const long long ns = std::max<long long>(left.count(), 0);
      timeout.tv_sec = ns / 1000000000;
      timeout.tv_nsec = ns % 1000000000;
      until = &timeout;
    }
    rc = ring_->Enter(true, until);
  } while (rc == -EINTR);
  bool epoll_ready = false;
  const unsigned reaped = ring_->Reap([&](const io_uring_cqe& completion) {
    if (completion.user_data == kEpollReady) {
      epoll_armed_ = false;
      epoll_ready = true;
      return;
    }
    auto* op = reinterpret_cast<Operation*>(completion.user_data);
    if (op != nullptr) ended(op, completion.res);  // zero: a cancel's own completion
  });
  // The kernel asks for completions to be reaped (EBUSY) or has no room for
  // now (EAGAIN): going on is right when there were some; with none, the same
  // call would fail again at once, and the loop would spin.
  const bool transient = rc == -EBUSY || rc == -EAGAIN;
  if (rc < 0 && rc != -ETIME && !(transient && reaped > 0)) {
    ringFailed(rc);
    epoll_ready = true;  // what the ring's poll would have reported is read now
  }
  if (epoll_ready) {
    epoll_event events[64];
    const int count = ::epoll_wait(poller_->epoll_fd, events, 64, 0);
    takeEvents(events, std::max(count, 0));
  }
}

io_uring_sqe* Loop::entryFor(Operation* op) {
  if (ring_ != nullptr) {
    if (ring_->Queued() == 0) queued_at_ = Clock::now();
    int error = 0;
    if (io_uring_sqe* entry = ring_->Next(&error); entry != nullptr) return entry;
    ringFailed(error);
  }
  op->result_ = -EIO;
  op->pending_ = false;
  return nullptr;
}

void Loop::track(Operation* op) {
  op->loop_ = this;
  op->pending_ = true;
  op->cancelling_ = false;
  op->abandoned_ = false;
  op->previous_ = nullptr;
  op->next_ = operations_;
  if (operations_ != nullptr) operations_->previous_ = op;
  operations_ = op;
  ++operation_count_;
}

void Loop::ended(Operation* op, int result) {
  if (!op->pending_) return;
  if (op->previous_ != nullptr) {
    op->previous_->next_ = op->next_;
  } else {
    operations_ = op->next_;
  }
  if (op->next_ != nullptr) op->next_->previous_ = op->previous_;
  op->previous_ = op->next_ = nullptr;
  --operation_count_;
  op->loop_ = nullptr;
  op->pending_ = false;
  op->cancelling_ = false;
  op->result_ = result;
  if (Fiber* waiter = op->waiter_; waiter != nullptr) {
    for (Operation* other : waiter->operations) {
      if (other != nullptr) other->waiter_ = nullptr;
    }
    Release(waiter);
    ready_.push_back(waiter);
  }
}

void Loop::ringFailed(int error) {
  if (ring_ == nullptr) return;
  Warn(std::string("fiber loop: the kernel's io_uring failed (") + std::strerror(-error) +
       "); waiting in epoll from now on");
  // The kernel may still hold what was handed to it: those operations end for
  // their fibers, but their buffers stay where they are.
  while (operations_ != nullptr) {
    operations_->abandoned_ = true;
    ended(operations_, error);
  }
  ring_.reset();
  epoll_armed_ = false;
}

void Loop::QueueSend(Operation* op, int fd, const msghdr* message) {
  io_uring_sqe* entry = entryFor(op);
  if (entry == nullptr) return;
  io_uring_prep_sendmsg(entry, fd, message, MSG_NOSIGNAL);
  io_uring_sqe_set_data(entry, op);
  track(op);
}

void Loop::QueueReceive(Operation* op, int fd, void* buffer, std::size_t size) {
  io_uring_sqe* entry = entryFor(op);
  if (entry == nullptr) return;
  io_uring_prep_recv(entry, fd, buffer, std::min<std::size_t>(size, 1u << 30), 0);
  io_uring_sqe_set_data(entry, op);
  track(op);
}

void Loop::requestCancel(Operation* op) {
  if (ring_ == nullptr) return;  // a failed ring ended every operation
  int error = 0;
  io_uring_sqe* entry = ring_->Next(&error);
  if (entry == nullptr) {
    ringFailed(error);
    return;
  }
  io_uring_prep_cancel64(entry, reinterpret_cast<std::uint64_t>(op), 0);
  io_uring_sqe_set_data64(entry, 0);
  op->cancelling_ = true;
}

bool Loop::Await(Operation* op, Clock::time_point end) {
  if (AwaitEither(op, nullptr, end)) return true;
  // The fiber goes on once the kernel has let go of the operation's buffers.
  Cancel(op);
  return false;
}

bool Loop::AwaitEither(Operation* a, Operation* b, Clock::time_point end) {
  if (!a->pending_ || (b != nullptr && !b->pending_)) return true;
  Fiber* fiber = current_fiber;
  if (fiber == nullptr || fiber->loop != this) std::terminate();  // another loop's operation
  if (Clock::now() >= end) return false;
  fiber->operations[0] = a;
  fiber->operations[1] = b;
  a->waiter_ = fiber;
  if (b != nullptr) b->waiter_ = fiber;
  fiber->end = end;
  fiber->timed_out = false;
  suspend();
  fiber->end = Clock::time_point::max();
  return !fiber->timed_out;
}

void Loop::Cancel(Operation* op) {
  if (!op->pending_) return;
  if (!op->cancelling_) requestCancel(op);
  while (op->pending_) AwaitEither(op, nullptr, Clock::time_point::max());
}

Operation::~Operation() {
  if (!pending_) return;
  if (Current() == loop_) loop_->Cancel(this);
  if (pending_) Die("an operation was destroyed while the kernel could still use its buffers");
}

void Loop::resume(Fiber* fiber) {
  Loop* outer_loop = current_loop;
  Fiber* outer_fiber = current_fiber;
  current_loop = this;
  current_fiber = fiber;
  StartSwitch(&loop_fake_stack_, fiber->stack.bottom, fiber->stack.size);
  TsanSwitch(fiber->tsan_fiber);
  resumed_at_ = Clock::now();
  detail::SwitchContext(&loop_sp_, fiber->context);
  FinishSwitch(loop_fake_stack_, nullptr, nullptr);
  current_fiber = outer_fiber;
  current_loop = outer_loop;
}

void Loop::suspend() {
  Fiber* fiber = current_fiber;
  StartSwitch(&fiber->fake_stack, thread_stack_bottom_, thread_stack_size_);
  TsanSwitch(loop_tsan_fiber_);
  detail::SwitchContext(&fiber->context, loop_sp_);
  FinishSwitch(fiber->fake_stack, &thread_stack_bottom_, &thread_stack_size_);
}

void Loop::finish(Fiber* fiber) {
  auto found = std::find_if(fibers_.begin(), fibers_.end(),
                            [fiber](const auto& f) { return f.get() == fiber; });
  std::unique_ptr<Fiber> ended = std::move(*found);
  fibers_.erase(found);
  ended->slots.clear();
  if (ended_.size() < std::max(kKeptStacks, fibers_.size())) ended_.push_back(std::move(ended));
}

Loop* Current() { return current_fiber != nullptr ? current_loop : nullptr; }

std::uint64_t CurrentLoopId() {
  Loop* loop = Current();
  return loop != nullptr ? loop->id() : 0;
}

void Offload(const std::function<void()>& work) {
  if (Current() == nullptr) {
    work();
    return;
  }
  // With no end the wait lasts until `work` has ended, so it may use what the
  // caller owns.
  OffloadUntil([&work] { work(); }, Clock::time_point::max());
}

void SetWarningSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(warning_mutex);
  warning_sink = std::move(sink);
}

void YieldIfLong() {
  Fiber* fiber = current_fiber;
  if (fiber == nullptr) return;
  Loop* loop = fiber->loop;
  if (Clock::now() - loop->resumed_at_ < kLongRun) return;
  loop->yielded_.push_back(fiber);
  loop->suspend();
}

void Signal::Set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  done_.notify_all();
  const std::uint64_t one = 1;
  for (int fd : waiting_fibers_) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

bool Signal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Signal::Wait(Clock::time_point end) {
  std::unique_lock lock(mutex_);
  if (set_) return true;
  if (Current() == nullptr) {
    if (end == Clock::time_point::max()) {
      done_.wait(lock, [this] { return set_; });
      return true;
    }
    return done_.wait_until(lock, end, [this] { return set_; });
  }
  // A fiber waits for a descriptor of its own that Set() makes readable.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "fiber signal");
  waiting_fibers_.push_back(fd);
  lock.unlock();
  {
    auto watch = Watch::Make(fd);
    if (watch != nullptr) watch->Wait(Interest::kRead, end);
  }
  lock.lock();
  std::erase(waiting_fibers_, fd);
  ::close(fd);
  return set_;
}

namespace {

std::atomic<int> abandoned_running{0};

// What an offloaded work and its waiter share; the last of them frees it.
struct OffloadState {
  enum Phase { kWaitedFor, kAbandoned, kEnded };
  std::function<void()> work;
  std::exception_ptr failure;
  Signal done;
  std::atomic<int> phase{kWaitedFor};
};

}  // namespace

bool OffloadUntil(std::function<void()> work, Clock::time_point end) {
  // Only a wait with an end can leave work behind.
  if (end != Clock::time_point::max() && abandoned_running.load() >= kMaxAbandoned) return false;
  auto state = std::make_shared<OffloadState>();
  state->work = std::move(work);
  std::thread([state] {
    try {
      state->work();
    } catch (...) {
      state->failure = std::current_exception();
    }
    state->work = nullptr;  // what it owned goes as the work ends
    if (state->phase.exchange(OffloadState::kEnded) == OffloadState::kAbandoned) {
      abandoned_running.fetch_sub(1);
    }
    state->done.Set();
  }).detach();
  if (!state->done.Wait(end)) {
    abandoned_running.fetch_add(1);
    int waited_for = OffloadState::kWaitedFor;
    if (state->phase.compare_exchange_strong(waited_for, OffloadState::kAbandoned)) return false;
    // It ended just now: its signal is on the way.
    abandoned_running.fetch_sub(1);
    state->done.Wait(Clock::time_point::max());
  }
  if (state->failure) std::rethrow_exception(state->failure);
  return true;
}

namespace detail {

std::vector<std::shared_ptr<void>>& Slots() {
  return current_fiber != nullptr ? current_fiber->slots : thread_slots;
}

std::size_t NewSlot() { return next_slot.fetch_add(1); }

}  // namespace detail

}  // namespace fennick::fiber
