// The cost of handing the thread between stacks: a round trip from the
// benchmark's thread into a prepared context and back (two switches), and a
// fiber spawned on a loop and run to its end (preparing a reused stack, two
// switches and the loop's bookkeeping).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "service/util/fiber/fiber.h"
#include "service/util/fiber/stack_switch.h"

namespace fennick::fiber {
namespace {

struct PingPong {
  void* thread = nullptr;  // the benchmark thread, while the other side runs
  void* other = nullptr;   // the other side, while the thread runs
  std::uint64_t rounds = 0;
};

// Counts a round and hands the thread back, for ever: the benchmark never
// resumes it after its last round, and the stack is freed under it.
void Bounce(void* arg) {
  auto* state = static_cast<PingPong*>(arg);
  for (;;) {
    ++state->rounds;
    detail::SwitchContext(&state->other, state->thread);
  }
}

void BM_SwitchRoundTrip(benchmark::State& bench) {
  const detail::Stack stack = detail::AllocateStack(64 << 10);
  PingPong state;
  state.other = detail::PrepareContext(stack, &Bounce, &state);
  for (auto _ : bench) detail::SwitchContext(&state.thread, state.other);
  detail::FreeStack(stack);
  if (state.rounds != static_cast<std::uint64_t>(bench.iterations())) {
    bench.SkipWithError("the other side did not run once per round");
  }
}
BENCHMARK(BM_SwitchRoundTrip);

void BM_SpawnAndRunFiber(benchmark::State& bench) {
  Loop loop(Backend::kEpoll);
  std::uint64_t ran = 0;
  for (auto _ : bench) {
    loop.Spawn([&ran] { ++ran; });
    loop.Turn();
  }
  if (ran != static_cast<std::uint64_t>(bench.iterations())) {
    bench.SkipWithError("a spawned fiber did not run");
  }
}
BENCHMARK(BM_SpawnAndRunFiber);

}  // namespace
}  // namespace fennick::fiber
