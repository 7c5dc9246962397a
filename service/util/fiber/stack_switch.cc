#include "service/util/fiber/stack_switch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace fennick::fiber::detail {

namespace fctx = boost::context::detail;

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

// The switch itself is Boost.Context's: it saves the registers a call must
// preserve on the running stack and hands back that stack's position as the
// context to resume. jump_fcontext returns, on the side that is resumed, the
// context of the side that switched to it, so each switch passes where that
// context is to be kept and the resumed side stores it there.
namespace {

// Kept at the top of a prepared stack: what its first switch starts.
struct alignas(16) Start {
  fctx::fcontext_t context = nullptr;  // made below this record
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  void** from = nullptr;  // set by the first switch: where the switcher is kept
};

// A prepared context is its Start record's address with this bit set. The
// first switch into a stack must hand it the record, where every later switch
// hands over only where to keep the switcher, so the switch has to tell them
// apart. A suspended context is a position on its stack, which is never odd
// (the switch saves whole registers there), so the bit cannot be confused.
constexpr std::uintptr_t kPrepared = 1;
static_assert(alignof(Start) > kPrepared);

[[noreturn]] void Begin(fctx::transfer_t from) noexcept {
  auto* start = static_cast<Start*>(from.data);
  *start->from = from.fctx;
  start->entry(start->arg);
  // Were the entry function to return, fcontext would end the process with
  // exit status 0, a failure that looks like success.
  std::abort();
}

}  // namespace

void* PrepareContext(Stack stack, void (*entry)(void*), void* arg) {
  const auto bottom = reinterpret_cast<std::uintptr_t>(stack.bottom);
  const std::uintptr_t top = (bottom + stack.size - sizeof(Start)) & ~(alignof(Start) - 1);
  auto* start = new (reinterpret_cast<void*>(top)) Start{};
  start->entry = entry;
  start->arg = arg;
  // The record stays out of the stack the entry function runs on.
  start->context = fctx::make_fcontext(start, top - bottom, &Begin);
  return reinterpret_cast<void*>(top | kPrepared);
}

void SwitchContext(void** from, void* to) {
  const auto target = reinterpret_cast<std::uintptr_t>(to);
  fctx::transfer_t back;
  if ((target & kPrepared) != 0) [[unlikely]] {
    auto* start = reinterpret_cast<Start*>(target & ~kPrepared);
    start->from = from;
    back = fctx::jump_fcontext(start->context, start);
  } else {
    back = fctx::jump_fcontext(to, from);
  }
  // Resumed, by a switch from elsewhere: keep that side's context where it
  // asked for it.
  *static_cast<void**>(back.data) = back.fctx;
}

}  // namespace fennick::fiber::detail
