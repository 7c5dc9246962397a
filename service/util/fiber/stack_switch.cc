#include "service/util/fiber/stack_switch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if !defined(__x86_64__) || defined(FENNICK_FIBER_UCONTEXT)
#include <ucontext.h>
#endif

namespace fennick::fiber::detail {

Stack AllocateStack(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  size = (size + page - 1) / page * page;
  void* base = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(base, page, PROT_NONE);
  return {static_cast<char*>(base) + page, size};
}

void FreeStack(Stack stack) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(static_cast<char*>(stack.bottom) - page, stack.size + page);
}

#if defined(__x86_64__) && !defined(FENNICK_FIBER_UCONTEXT)

// The switch saves the registers that a call must preserve (rbp, rbx, r12-r15,
// the SSE and x87 control words) on the running stack, stores the stack
// pointer, loads the other one and restores the same registers from it. A
// prepared stack holds such a frame whose return address is fiber_start, with
// the entry function in r13 and its argument in r12.
asm(R"(
  .pushsection .text
  .globl fennick_fiber_switch
  .hidden fennick_fiber_switch
  .type fennick_fiber_switch, @function
fennick_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size fennick_fiber_switch, .-fennick_fiber_switch

  .globl fennick_fiber_start
  .hidden fennick_fiber_start
  .type fennick_fiber_start, @function
fennick_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size fennick_fiber_start, .-fennick_fiber_start
  .popsection
)");

extern "C" void fennick_fiber_switch(void** from, void* to);
extern "C" void fennick_fiber_start();

void* PrepareContext(Stack stack, void (*entry)(void*), void* arg) {
  auto top = reinterpret_cast<std::uintptr_t>(stack.bottom) + stack.size;
  top &= ~std::uintptr_t{15};
  // Seven words restored by the switch and the return address. The return
  // lands in fiber_start with the stack 16-byte aligned, as a call expects.
  auto* frame = reinterpret_cast<std::uint64_t*>(top - 64);
  std::memset(frame, 0, 64);
  const std::uint32_t mxcsr = 0x1F80;  // the default: all exceptions masked
  const std::uint16_t fpu_control = 0x037F;
  std::memcpy(frame, &mxcsr, sizeof mxcsr);
  std::memcpy(reinterpret_cast<char*>(frame) + 4, &fpu_control, sizeof fpu_control);
  frame[3] = reinterpret_cast<std::uint64_t>(entry);  // r13
  frame[4] = reinterpret_cast<std::uint64_t>(arg);    // r12
  frame[7] = reinterpret_cast<std::uint64_t>(&fennick_fiber_start);
  return frame;
}

void SwitchContext(void** from, void* to) { fennick_fiber_switch(from, to); }

#else

// Elsewhere the C library's contexts do the same, at the price of two system
// calls per switch (they save and restore the signal mask).
namespace {

thread_local ucontext_t thread_context;

// Kept at the top of a prepared stack.
struct Start {
  void (*entry)(void*);
  void* arg;
  ucontext_t context;
};

// makecontext passes int arguments only: the record's address comes in halves.
void Trampoline(unsigned high, unsigned low) {
  auto* start = reinterpret_cast<Start*>((std::uintptr_t{high} << 32) | low);
  start->entry(start->arg);
}

}  // namespace

void* PrepareContext(Stack stack, void (*entry)(void*), void* arg) {
  const auto bottom = reinterpret_cast<std::uintptr_t>(stack.bottom);
  const std::uintptr_t top = (bottom + stack.size - sizeof(Start)) & ~std::uintptr_t{63};
  auto* start = new (reinterpret_cast<void*>(top)) Start{entry, arg, {}};
  getcontext(&start->context);
  start->context.uc_stack.ss_sp = stack.bottom;
  start->context.uc_stack.ss_size = top - bottom;
  start->context.uc_link = nullptr;
  makecontext(&start->context, reinterpret_cast<void (*)()>(&Trampoline), 2,
              static_cast<unsigned>(top >> 32), static_cast<unsigned>(top));
  return &start->context;
}

void SwitchContext(void** from, void* to) {
  if (*from == nullptr) *from = &thread_context;
  swapcontext(static_cast<ucontext_t*>(*from), static_cast<ucontext_t*>(to));
}

#endif

}  // namespace fennick::fiber::detail
