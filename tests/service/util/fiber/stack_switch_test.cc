// The stack switch on its own: contexts start on their stacks, hand the thread
// around in any order, keep their own floating-point control state, and a
// returning entry function ends the process loudly.
#include "service/util/fiber/stack_switch.h"

#include <gtest/gtest.h>
#include <cfenv>
#include <cstdint>
#include <string>
#include <vector>

namespace fennick::fiber::detail {
namespace {

constexpr std::size_t kSize = 256 << 10;

struct Circle {
  void* thread = nullptr;
  void* contexts[3] = {};
  Stack stacks[3];
  std::vector<std::string> log;
  bool on_own_stack[3] = {};
};

struct Arg {
  Circle* circle;
  int index;
};

// Each context logs, passes the thread to the next one (the last back to the
// thread), and does so three times.
void Member(void* p) {
  auto* a = static_cast<Arg*>(p);
  Circle& r = *a->circle;
  int local = 0;
  auto addr = reinterpret_cast<std::uintptr_t>(&local);
  auto lo = reinterpret_cast<std::uintptr_t>(r.stacks[a->index].bottom);
  r.on_own_stack[a->index] = addr >= lo && addr < lo + kSize;
  for (int round = 0;; ++round) {
    r.log.push_back(std::to_string(a->index) + ":" + std::to_string(round));
    if (a->index == 2)
      SwitchContext(&r.contexts[2], r.thread);
    else
      SwitchContext(&r.contexts[a->index], r.contexts[a->index + 1]);
  }
}

TEST(StackSwitchTest, ContextsPassTheThreadAroundOnTheirOwnStacks) {
  Circle r;
  Arg args[3];
  for (int i = 0; i < 3; ++i) {
    r.stacks[i] = AllocateStack(kSize);
    args[i] = {&r, i};
    r.contexts[i] = PrepareContext(r.stacks[i], &Member, &args[i]);
  }
  for (int round = 0; round < 3; ++round) {
    void* first = r.contexts[0];
    SwitchContext(&r.thread, first);
    r.log.push_back("thread");
  }
  EXPECT_EQ(r.log, (std::vector<std::string>{"0:0", "1:0", "2:0", "thread", "0:1", "1:1", "2:1",
                                             "thread", "0:2", "1:2", "2:2", "thread"}));
  for (bool own : r.on_own_stack) EXPECT_TRUE(own);
  // A stack whose context was left suspended takes a new one.
  Arg again{&r, 0};
  r.log.clear();
  r.contexts[0] = PrepareContext(r.stacks[0], &Member, &again);
  SwitchContext(&r.thread, r.contexts[0]);
  EXPECT_EQ(r.log, (std::vector<std::string>{"0:0", "1:3", "2:3"}));
  for (auto& s : r.stacks) FreeStack(s);
}

struct Rounding {
  void* thread = nullptr;
  void* self = nullptr;
  int seen = 0;
};

void SetsUpward(void* p) {
  auto* s = static_cast<Rounding*>(p);
  std::fesetround(FE_UPWARD);
  for (;;) {
    s->seen = std::fegetround();
    SwitchContext(&s->self, s->thread);
  }
}

// The rounding mode is per context: a fiber's own does not leak into the thread.
TEST(StackSwitchTest, FloatingPointControlStaysWithItsContext) {
  Stack stack = AllocateStack(kSize);
  Rounding s;
  s.self = PrepareContext(stack, &SetsUpward, &s);
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  SwitchContext(&s.thread, s.self);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  std::fesetround(FE_DOWNWARD);
  SwitchContext(&s.thread, s.self);
  EXPECT_EQ(s.seen, FE_UPWARD);
  EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
  std::fesetround(FE_TONEAREST);
  FreeStack(stack);
}

void Returns(void*) {}

TEST(StackSwitchDeathTest, AnEntryThatReturnsEndsTheProcessAsAFailure) {
  EXPECT_EXIT(
      {
        Stack stack = AllocateStack(kSize);
        void* thread = nullptr;
        SwitchContext(&thread, PrepareContext(stack, &Returns, nullptr));
        std::exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

}  // namespace
}  // namespace fennick::fiber::detail
