// Channel throughput and Select wake-up latency of the concurrency vocabulary.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/sync/sync.h"

namespace {

using corvantis::sync::Chan;
using corvantis::sync::Select;
using corvantis::sync::Signal;

// One producer task sends state.iterations() items; the benchmark's task receives them.
void BM_ChanThroughput(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Chan<int> ch(capacity);
    const int64_t n = 100'000;
    state.ResumeTiming();
    std::thread producer([&] {
      for (int64_t i = 0; i < n; ++i) ch.Send(static_cast<int>(i));
      ch.Close();
    });
    int64_t got = 0;
    while (ch.Recv()) ++got;
    producer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ChanThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same through Select on both sides, each with a signal case as the tasks of the programs have.
void BM_ChanThroughputSelect(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  Signal never;
  for (auto _ : state) {
    state.PauseTiming();
    Chan<int> ch(capacity);
    const int64_t n = 100'000;
    state.ResumeTiming();
    std::thread producer([&] {
      for (int64_t i = 0; i < n; ++i) {
        Select sel;
        sel.Send(ch, static_cast<int>(i));
        sel.OnSignal(never);
        sel.Wait();
      }
      ch.Close();
    });
    int64_t got = 0;
    for (;;) {
      std::optional<int> v;
      Select sel;
      sel.Recv(ch, v);
      sel.OnSignal(never);
      sel.Wait();
      if (!v) break;
      ++got;
    }
    producer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ChanThroughputSelect)->Arg(0)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Wake-up latency: a task blocked in a Select (receive, signal, deadline) is woken by a send, and
// answers on a second channel; one iteration is one round trip, i.e. two wake-ups.
void BM_SelectWakeupRoundTrip(benchmark::State& state) {
  Chan<int> ping(0), pong(0);
  Signal stop;
  std::thread echo([&] {
    for (;;) {
      std::optional<int> v;
      Select sel;
      sel.Recv(ping, v);
      sel.OnSignal(stop);
      sel.Timeout(std::chrono::hours(1));
      if (sel.Wait() != 0) return;
      pong.Send(*v);
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(i);
    benchmark::DoNotOptimize(pong.Recv());
    ++i;
  }
  stop.Raise();
  echo.join();
}
BENCHMARK(BM_SelectWakeupRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Wake-up latency of a Select blocked on a signal: from Raise to the woken task's answer.
void BM_SelectSignalWakeup(benchmark::State& state) {
  std::vector<std::unique_ptr<Signal>> signals;
  for (int64_t k = 0; k < static_cast<int64_t>(state.max_iterations); ++k)
    signals.push_back(std::make_unique<Signal>());
  Chan<int> woke(0);
  std::thread waiter([&] {
    for (auto& s : signals) {
      Select sel;
      sel.OnSignal(*s);
      sel.Wait();
      if (!woke.Send(1)) return;
    }
  });
  size_t k = 0;
  for (auto _ : state) {
    signals[k++]->Raise();
    woke.Recv();
  }
  woke.Close();
  for (; k < signals.size(); ++k) signals[k]->Raise();
  waiter.join();
}
BENCHMARK(BM_SelectSignalWakeup)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
