// Stacks of fibers and the switch between them, on Boost.Context's fcontext.
#pragma once

#include <cstddef>

namespace fennick::fiber::detail {

struct Stack {
  void* bottom = nullptr;  // lowest usable address, above the guard page
  std::size_t size = 0;
};

// A stack of `size` bytes (pages are taken from the system as they are touched)
// with a guard page below it, so that an overflow faults instead of writing
// over other memory.
Stack AllocateStack(std::size_t size);
void FreeStack(Stack stack);

// A context that, when first switched to, calls entry(arg) on `stack`. `entry`
// must never return: the process aborts if it does.
void* PrepareContext(Stack stack, void (*entry)(void*), void* arg);
// Saves the running context in *from and continues `to`; *from is written as
// `to` continues, before any of its code runs. Where *from is null the thread's
// own context is meant.
void SwitchContext(void** from, void* to);

}  // namespace fennick::fiber::detail
