// Throughput of the module pipe protocol, beside the raw throughput of the same bytes through the same
// kind of pipe.
//
//   ModuleToAgent/N  a module writes messages with the module-side library; the agent's reading task
//                    decodes them onto its queue, which the benchmark loop empties.
//   AgentToModule/N  the benchmark loop sends with Pipes::Send; a module-side task decodes them.
//   RawPipe/N        the benchmark loop writes the same line bytes in one write each; a task reads them
//                    with a 64 KiB buffer and throws them away: the physical limit.
//   Encode/N, Decode/N  the line format alone on one core, without a pipe.
// N is the size of the message's JSON text; bytes/s count the line as it travels (prefix, base64 and
// line feed), so the three figures compare directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/ipc/module_side.h"
#include "common/ipc/pipes.h"
#include "common/platform/descriptors.h"
#include "common/platform/signals.h"

using namespace corvantis;

namespace {

// A message whose JSON text is exactly `size` bytes.
ipc::ProtocolMessage MessageOfSize(size_t size) {
  ipc::ProtocolMessage m;
  const size_t overhead =
      std::string(R"({"Registration":null,"Config":null,"Settings":"","Heartbeat":false})").size();
  m.Settings = std::string(size - overhead, 's');
  return m;
}

std::string LineOf(const ipc::ProtocolMessage& m) {
  std::string line;
  (void)m.AppendLine(line);
  return line;
}

void Report(benchmark::State& state, size_t lineBytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(lineBytes));
  state.counters["line_bytes"] = static_cast<double>(lineBytes);
}

void ModuleToAgent(benchmark::State& state) {
  const ipc::ProtocolMessage message = MessageOfSize(static_cast<size_t>(state.range(0)));
  platform::Pipe fromModule = *platform::NewPipe();
  platform::Pipe unused = *platform::NewPipe();
  auto reader = ipc::ProtocolReader::NewProtocolReader("bench-module", fromModule.Read);
  reader->ReadAsync();
  std::atomic<bool> stop{false};
  std::thread module([&] {
    ipc::AgentLink link(unused.Read, fromModule.Write);
    while (!stop.load(std::memory_order_relaxed)) (void)link.Send(message);
    (void)fromModule.Write->Close();
  });
  for (auto _ : state) {
    auto m = reader->Channel->Recv();
    benchmark::DoNotOptimize(m);
  }
  stop = true;
  while (reader->Channel->Recv()) {
  }
  module.join();
  Report(state, LineOf(message).size());
}

void AgentToModule(benchmark::State& state) {
  const ipc::ProtocolMessage message = MessageOfSize(static_cast<size_t>(state.range(0)));
  platform::Pipe toModule = *platform::NewPipe();
  platform::Pipe fromModule = *platform::NewPipe();
  auto pipes = ipc::Pipes::NewPipes("bench-module", fromModule.Read, toModule.Write, true);
  std::thread module([&] {
    ipc::AgentLink link(toModule.Read, fromModule.Write);
    for (;;) {
      auto m = link.Receive();
      if (m && !*m) break;
      benchmark::DoNotOptimize(m);
    }
    (void)fromModule.Write->Close();
  });
  for (auto _ : state) (void)pipes->Send(message);
  (void)pipes->Close();
  module.join();
  while (pipes->Channel()->Recv()) {
  }
  Report(state, LineOf(message).size());
}

void RawPipe(benchmark::State& state) {
  const std::string line = LineOf(MessageOfSize(static_cast<size_t>(state.range(0))));
  platform::Pipe pipe = *platform::NewPipe();
  std::thread reader([&] {
    std::string buf(64 << 10, '\0');
    for (;;) {
      auto n = pipe.Read->Read(buf.data(), buf.size());
      if (!n || *n == 0) return;
    }
  });
  for (auto _ : state) (void)pipe.Write->WriteAll(line);
  (void)pipe.Write->Close();
  reader.join();
  Report(state, line.size());
}

// The format alone, without a pipe: what one message costs to write and to read on one core.
void Encode(benchmark::State& state) {
  const ipc::ProtocolMessage message = MessageOfSize(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(LineOf(message));
  Report(state, LineOf(message).size());
}

void Decode(benchmark::State& state) {
  const std::string line = LineOf(MessageOfSize(static_cast<size_t>(state.range(0))));
  const std::string_view rest = std::string_view(line).substr(ipc::messagePrefix.size());
  for (auto _ : state) {
    ipc::ProtocolMessage m;
    benchmark::DoNotOptimize(m.Unmarshal(rest));
  }
  Report(state, line.size());
}

BENCHMARK(Encode)->Arg(200)->Arg(64 << 10);
BENCHMARK(Decode)->Arg(200)->Arg(64 << 10);
BENCHMARK(ModuleToAgent)->Arg(200)->Arg(64 << 10)->UseRealTime();
BENCHMARK(AgentToModule)->Arg(200)->Arg(64 << 10)->UseRealTime();
BENCHMARK(RawPipe)->Arg(200)->Arg(64 << 10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
