// Fibers on one loop, waiting through the kernel's rings and through epoll: waits
// for sockets that hand the thread to the other
// fibers, ends of waits, wakes from other threads, per-fiber values, blocking
// work moved off the loop, and stacks deep enough for recursive code.
#include "service/util/fiber/fiber.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fennick::fiber {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets, closed at the end of the scope; sockets[0] is
// made non-blocking for the fiber's side.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Write(const std::string& text) const {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

// A message of one buffer holding `text`, for the ring's sends.
struct TextMessage {
  explicit TextMessage(std::string text) : text(std::move(text)) {
    part = {this->text.data(), this->text.size()};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
  }
  TextMessage(const TextMessage&) = delete;
  TextMessage& operator=(const TextMessage&) = delete;
  std::string text;
  iovec part{};
  msghdr header{};
};

void RunToEnd(Loop& loop) {
  while (loop.size() > 0) loop.Turn();
}

// Reads what fds[0] holds once the loop reports it readable.
std::string ReadWhenReady(Watch& watch, int fd, Clock::time_point end) {
  if (!watch.Wait(Interest::kRead, end)) return "<timeout>";
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  watch.Drained(Interest::kRead);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "<nothing>";
}

// The waits, through either backend.
class FiberWaitTest : public testing::TestWithParam<Backend> {};

INSTANTIATE_TEST_SUITE_P(Backends, FiberWaitTest, testing::Values(Backend::kRing, Backend::kEpoll),
                         [](const auto& info) {
                           return info.param == Backend::kRing ? "Ring" : "Epoll";
                         });

// Two fibers wait on two sockets; a third writes to them in the opposite order,
// and each waiter goes on only once its own socket has data.
TEST_P(FiberWaitTest, WaitingFibersGoOnInTheOrderTheirSocketsBecomeReady) {
  SocketPair a, b;
  std::vector<std::string> events;
  Loop loop(GetParam());
  for (auto* pair : {&a, &b}) {
    loop.Spawn([&events, pair, name = pair == &a ? "a" : "b"] {
      auto watch = Watch::Make(pair->fds[0]);
      ASSERT_NE(watch, nullptr);
      events.push_back(std::string(name) + " waits");
      events.push_back(std::string(name) + " read " +
                       ReadWhenReady(*watch, pair->fds[0], Clock::now() + 5s));
    });
  }
  loop.Spawn([&] {
    events.push_back("writer: b");
    b.Write("to b");
    // The writer waits too, so that b's fiber runs before a's socket has data.
    SocketPair pause;
    auto watch = Watch::Make(pause.fds[0]);
    EXPECT_EQ(ReadWhenReady(*watch, pause.fds[0], Clock::now() + 50ms), "<timeout>");
    events.push_back("writer: a");
    a.Write("to a");
  });
  RunToEnd(loop);
  EXPECT_EQ(events, (std::vector<std::string>{"a waits", "b waits", "writer: b", "b read to b",
                                              "writer: a", "a read to a"}));
}

// A reported readiness stays until the reader drains it, and only then does
// the next wait wait; a wait ends at its end without data.
TEST_P(FiberWaitTest, ReadinessLastsUntilDrainedAndWaitsEndAtTheirEnd) {
  SocketPair pair;
  Loop loop(GetParam());
  bool checked = false;
  loop.Spawn([&] {
    auto watch = Watch::Make(pair.fds[0]);
    ASSERT_NE(watch, nullptr);
    pair.Write("x");
    ASSERT_TRUE(watch->Wait(Interest::kRead, Clock::now() + 5s));
    // Still ready: nothing was read yet.
    EXPECT_TRUE(watch->Wait(Interest::kRead, Clock::now()));
    char byte;
    ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);
    watch->Drained(Interest::kRead);
    const auto start = Clock::now();
    EXPECT_FALSE(watch->Wait(Interest::kRead, start + 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    // Data written after the drain is reported anew.
    pair.Write("y");
    EXPECT_TRUE(watch->Wait(Interest::kRead, Clock::now() + 5s));
    checked = true;
  });
  RunToEnd(loop);
  EXPECT_TRUE(checked);
}

// A ring's send and read do what the system calls would; a read that ends by
// time has been cancelled before the fiber goes on, and takes nothing the peer
// sends afterwards.
TEST(FiberRingTest, OperationsEndBeforeTheFiberGoesOn) {
  Loop loop(Backend::kRing);
  if (!loop.has_ring()) GTEST_SKIP() << "the kernel offers no rings here";
  SocketPair pair;
  bool checked = false;
  loop.Spawn([&] {
    TextMessage ping("ping");
    char buffer[16];
    Operation send, read;
    loop.QueueSend(&send, pair.fds[0], &ping.header);
    loop.QueueReceive(&read, pair.fds[0], buffer, sizeof buffer);
    ASSERT_TRUE(loop.Await(&send, Clock::now() + 5s));
    EXPECT_EQ(send.result(), 4);
    char peer[16];
    ASSERT_EQ(::read(pair.fds[1], peer, sizeof peer), 4);
    EXPECT_EQ(std::string(peer, 4), "ping");
    EXPECT_TRUE(read.pending());
    pair.Write("pong");
    ASSERT_TRUE(loop.Await(&read, Clock::now() + 5s));
    ASSERT_EQ(read.result(), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    loop.QueueReceive(&read, pair.fds[0], buffer, sizeof buffer);
    const auto start = Clock::now();
    EXPECT_FALSE(loop.Await(&read, start + 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_FALSE(read.pending());
    EXPECT_EQ(read.result(), -ECANCELED);
    loop.QueueReceive(&read, pair.fds[0], buffer, sizeof buffer);
    loop.Cancel(&read);
    EXPECT_FALSE(read.pending());
    EXPECT_EQ(read.result(), -ECANCELED);
    pair.Write("late");
    ASSERT_EQ(::recv(pair.fds[0], buffer, sizeof buffer, MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
    checked = true;
  });
  RunToEnd(loop);
  EXPECT_TRUE(checked);
}

// A send queued on the ring reaches the peer while the loop is still busy with
// the other fibers of the same turn, not only once the turn has ended and the
// loop waits again.
TEST(FiberRingTest, QueuedSendsLeaveDuringALongTurn) {
  Loop loop(Backend::kRing);
  if (!loop.has_ring()) GTEST_SKIP() << "the kernel offers no rings here";
  SocketPair pair;
  bool sent = false;
  loop.Spawn([&] {
    TextMessage ping("ping");
    Operation send;
    loop.QueueSend(&send, pair.fds[0], &ping.header);
    sent = loop.Await(&send, Clock::now() + 5s) && send.result() == 4;
  });
  // Ready in the same turn: fibers that compute without waiting, each for less
  // than the time after which a fiber gives the thread away.
  for (int i = 0; i < 10; ++i) {
    loop.Spawn([] {
      const auto start = Clock::now();
      while (Clock::now() - start < 300us) {
      }
    });
  }
  int peer_had = -1;
  loop.Spawn([&] {
    char buffer[8];
    peer_had = static_cast<int>(::recv(pair.fds[1], buffer, sizeof buffer, MSG_DONTWAIT));
  });
  RunToEnd(loop);
  EXPECT_TRUE(sent);
  EXPECT_EQ(peer_had, 4) << "the send was still queued when the turn's last fiber ran";
}

// An operation whose owner goes away while it is pending is cancelled and has
// ended before its buffer goes: what the peer sends later is still there.
TEST(FiberRingTest, DestroyingAPendingOperationCancelsIt) {
  Loop loop(Backend::kRing);
  if (!loop.has_ring()) GTEST_SKIP() << "the kernel offers no rings here";
  SocketPair pair;
  bool checked = false;
  loop.Spawn([&] {
    {
      char buffer[16];
      Operation read;
      loop.QueueReceive(&read, pair.fds[0], buffer, sizeof buffer);
      EXPECT_TRUE(read.pending());
    }
    pair.Write("kept");
    char buffer[16];
    ASSERT_EQ(::recv(pair.fds[0], buffer, sizeof buffer, MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(buffer, 4), "kept");
    checked = true;
  });
  RunToEnd(loop);
  EXPECT_TRUE(checked);
}

// A loop or an operation destroyed while the kernel may still write into what
// they own is a bug: the process stops with a message instead of going on.
bool KernelHasRings() { return Loop(Backend::kRing).has_ring(); }

TEST(FiberRingDeathTest, DestroyingWhatIsStillInUseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!KernelHasRings()) GTEST_SKIP() << "the kernel offers no rings here";
  EXPECT_DEATH(
      {
        Loop loop;
        loop.Spawn([] {});
      },
      "fibers of it were still alive");
  EXPECT_DEATH(
      {
        SocketPair pair;
        Loop loop(Backend::kRing);
        static char buffer[16];
        auto* read = new Operation();
        loop.Spawn([&] { loop.QueueReceive(read, pair.fds[0], buffer, sizeof buffer); });
        RunToEnd(loop);
        delete read;  // outside the loop's fibers: nothing can wait for the cancel
      },
      "destroyed while the kernel could still use its buffers");
}

// Refuses io_uring_enter with EPERM on the calling thread from now on, as a
// sandbox's system call filter may (while allowing io_uring_setup).
bool RefuseRingEnter() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// What the fiber layer reported, for the tests of ring failures.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  Warnings() {
    SetWarningSink([this](std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(text);
    });
  }
  ~Warnings() { SetWarningSink(nullptr); }
};

// A ring that can be set up but not entered is found when the loop starts: the
// loop reports it once and waits in epoll, where its fibers' waits work.
TEST(FiberRingFailureTest, RingThatCannotBeEnteredIsLeftForEpoll) {
  if (!KernelHasRings()) GTEST_SKIP() << "the kernel offers no rings here";
  Warnings warnings;
  std::thread([] {
    ASSERT_TRUE(RefuseRingEnter());
    Loop loop(Backend::kRing);
    EXPECT_FALSE(loop.has_ring());
    SocketPair pair;
    std::string got;
    loop.Spawn([&] {
      auto watch = Watch::Make(pair.fds[0]);
      got = ReadWhenReady(*watch, pair.fds[0], Clock::now() + 5s);
    });
    loop.Spawn([&] { pair.Write("via epoll"); });
    RunToEnd(loop);
    EXPECT_EQ(got, "via epoll");
  }).join();
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(
      warnings.lines[0].find("io_uring is not usable (cannot enter: Operation not permitted)"),
      std::string::npos)
      << warnings.lines[0];
}

// A ring that fails while in use ends the operations it had, for their fibers
// to go on (their buffers are abandoned to the kernel); the loop reports it
// once and carries on in epoll instead of failing its waits over and over.
TEST(FiberRingFailureTest, RingFailingInUseEndsItsOperationsAndTheLoopGoesOn) {
  if (!KernelHasRings()) GTEST_SKIP() << "the kernel offers no rings here";
  Warnings warnings;
  std::thread([] {
    Loop loop(Backend::kRing);
    ASSERT_TRUE(loop.has_ring());
    SocketPair ring_pair, watched_pair;
    // Abandoned to the kernel when the ring fails: never freed.
    static char buffer[16];
    static Operation read;
    int result = 0;
    std::string watched;
    loop.Spawn([&] {
      auto watch = Watch::Make(watched_pair.fds[0]);
      watched = ReadWhenReady(*watch, watched_pair.fds[0], Clock::now() + 5s);
    });
    // Last of the turn, so that its read stays queued until the loop's wait.
    loop.Spawn([&] {
      loop.QueueReceive(&read, ring_pair.fds[0], buffer, sizeof buffer);
      loop.Await(&read, Clock::now() + 5s);
      result = read.result();
    });
    loop.Turn();  // both fibers wait; the read is queued, not yet handed over
    ASSERT_TRUE(RefuseRingEnter());
    loop.Turn();  // the ring fails
    EXPECT_FALSE(loop.has_ring());
    EXPECT_EQ(result, -EPERM);
    EXPECT_TRUE(read.abandoned());
    EXPECT_FALSE(read.pending());
    watched_pair.Write("still served");
    RunToEnd(loop);
    EXPECT_EQ(watched, "still served");
  }).join();
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("io_uring failed (Operation not permitted)"), std::string::npos)
      << warnings.lines[0];
}

// Outside a fiber there is no loop to wait in.
TEST(FiberTest, NoWatchOrLoopOutsideFibers) {
  SocketPair pair;
  EXPECT_EQ(Watch::Make(pair.fds[0]), nullptr);
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(CurrentLoopId(), 0u);
  Loop loop, other;
  EXPECT_NE(loop.id(), other.id());
  std::uint64_t seen = 0;
  loop.Spawn([&] { seen = CurrentLoopId(); });
  RunToEnd(loop);
  EXPECT_EQ(seen, loop.id());
}

// A loop with nothing to do sleeps until another thread wakes it.
TEST_P(FiberWaitTest, WakeEndsAnIdleTurn) {
  Loop loop(GetParam());
  std::atomic<bool> woke{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    woke = true;
    loop.Wake();
  });
  loop.Turn();
  EXPECT_TRUE(woke);
  waker.join();
  // A wake given before the turn is not lost either.
  loop.Wake();
  loop.Turn();
}

// Wakes from another thread as fast as it can give them, racing with the loop
// taking the ones before: none may leave the loop deaf to the wakes after it.
// A ticker fiber bounds each turn, so that a lost wake shows as a turn that
// lasts until the ticker's end instead of hanging the test.
TEST_P(FiberWaitTest, WakesRacingWithTheLoopNeverLeaveItDeaf) {
  Loop loop(GetParam());
  SocketPair silent;  // never readable: the ticker's waits end at their end only
  std::atomic<int> tick_ms{2};
  std::atomic<bool> done{false};
  loop.Spawn([&] {
    auto watch = Watch::Make(silent.fds[0]);
    ASSERT_TRUE(watch);
    while (!done) {
      watch->Wait(Interest::kRead, Clock::now() + std::chrono::milliseconds(tick_ms.load()));
    }
  });
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop) loop.Wake();
  });
  const auto until = Clock::now() + 500ms;
  while (Clock::now() < until) loop.Turn();
  stop = true;
  waker.join();

  // Idle now, with the ticker's turns a second long: each wake must end the
  // turn it is given in.
  tick_ms = 1000;
  loop.Turn();  // the ticker's short wait, or a wake still pending
  for (int i = 0; i < 3; ++i) {
    std::thread late([&] {
      std::this_thread::sleep_for(5ms);
      loop.Wake();
    });
    const auto begin = Clock::now();
    loop.Turn();
    late.join();
    EXPECT_LT(Clock::now() - begin, 500ms) << "a wake was lost (turn " << i << ")";
  }
  done = true;
  RunToEnd(loop);
}

// A wait for offloaded work ends at its end: the work goes on with what it
// owns, and what it makes is dropped; work that ends in time gives its result
// (or its exception). Outside fibers the wait is the same.
TEST_P(FiberWaitTest, OffloadedWaitsEndAtTheirEnd) {
  Loop loop(GetParam());
  auto owned = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> release{false};
  bool in_time = true;
  bool other_ran_first = false;
  loop.Spawn([&] {
    const auto start = Clock::now();
    in_time = OffloadUntil(
        [owned, &release] {
          while (!release) std::this_thread::sleep_for(1ms);
          owned->store(1);
        },
        start + 100ms);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_LT(Clock::now() - start, 2s);
    int made = 0;
    EXPECT_TRUE(OffloadUntil([&made] { made = 7; }, Clock::now() + 5s));
    EXPECT_EQ(made, 7);
    EXPECT_THROW(OffloadUntil([] { throw std::runtime_error("failed"); }, Clock::now() + 5s),
                 std::runtime_error);
  });
  loop.Spawn([&] { other_ran_first = true; });
  RunToEnd(loop);
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(other_ran_first);
  EXPECT_EQ(owned->load(), 0);
  release = true;
  for (int i = 0; i < 500 && owned->load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(owned->load(), 1);  // the abandoned work ran to its end with what it owned
  EXPECT_FALSE(OffloadUntil([] { std::this_thread::sleep_for(1s); }, Clock::now() + 20ms));
}

// A fiber that computes for long gives the thread away now and then: a reply
// for another fiber is taken while it still computes, not after.
TEST_P(FiberWaitTest, LongComputationsLetRepliesThrough) {
  Loop loop(GetParam());
  SocketPair pair;
  std::vector<std::string> events;
  loop.Spawn([&] {
    auto watch = Watch::Make(pair.fds[0]);
    events.push_back("reply " + ReadWhenReady(*watch, pair.fds[0], Clock::now() + 5s));
  });
  loop.Spawn([&] {
    std::thread([&pair] {
      std::this_thread::sleep_for(20ms);
      pair.Write("came");
    }).detach();
    const auto start = Clock::now();
    while (Clock::now() - start < 300ms) YieldIfLong();
    events.push_back("computation done");
  });
  RunToEnd(loop);
  EXPECT_EQ(events, (std::vector<std::string>{"reply came", "computation done"}));
}

// Each fiber sees its own value across its waits; the thread outside keeps its own.
TEST(FiberTest, LocalValuesArePerFiber) {
  static Local<int> value;
  value.Get() = -1;
  SocketPair pairs[3];
  std::vector<int> seen(3);
  Loop loop;
  for (int i = 0; i < 3; ++i) {
    loop.Spawn([&, i] {
      EXPECT_EQ(value.Get(), 0) << "a new fiber starts with a fresh value";
      value.Get() = i + 1;
      auto watch = Watch::Make(pairs[i].fds[0]);
      ReadWhenReady(*watch, pairs[i].fds[0], Clock::now() + 5s);
      seen[i] = value.Get();
    });
  }
  loop.Spawn([&] {
    value.Get() = 100;
    for (int i = 2; i >= 0; --i) pairs[i].Write("go");
  });
  RunToEnd(loop);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(value.Get(), -1);
  // Values go with their fiber: a later fiber on a reused stack starts afresh.
  loop.Spawn([&] { EXPECT_EQ(value.Get(), 0); });
  RunToEnd(loop);
}

// Blocking work moved off the loop holds only its own fiber; its exception
// reaches the fiber that offloaded it.
TEST_P(FiberWaitTest, OffloadedWorkLeavesTheLoopToTheOthers) {
  Loop loop(GetParam());
  std::vector<std::string> events;
  std::atomic<bool> release{false};
  loop.Spawn([&] {
    Offload([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    events.push_back("offloaded work done");
    EXPECT_THROW(Offload([] { throw std::runtime_error("failed"); }), std::runtime_error);
  });
  loop.Spawn([&] {
    events.push_back("other fiber ran");
    release = true;
  });
  RunToEnd(loop);
  EXPECT_EQ(events, (std::vector<std::string>{"other fiber ran", "offloaded work done"}));
  // Outside fibers the work runs in place.
  int ran = 0;
  Offload([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : Recurse(depth - 1) + 1;
}

// Code written for threads recurses deeply (nested documents): 4 MB of frames
// fit in a fiber, and many fibers in a row reuse the stacks.
TEST(FiberTest, StacksHoldDeepRecursionAndAreReused) {
  Loop loop;
  int result = 0;
  loop.Spawn([&] { result = Recurse(8000); });
  RunToEnd(loop);
  EXPECT_EQ(result, 8000);
  int ran = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 4; ++i) loop.Spawn([&] { ++ran; });
    RunToEnd(loop);
  }
  EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace fennick::fiber
