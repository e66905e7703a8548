// The stream callback thread's rate and its cost at rest:
// - rate: callback runs a second through a Link's callback thread (its stop check, the look at
//   each run's subscription, the packet copy freed after the run), fed by a producer thread the
//   way the reader thread feeds it (a packet copy per run, pushed on the same 500-slot ring),
//   beside a bare loop over the same ring that only pops, calls and frees, sleeping 1 ms on an
//   empty ring. Aim: at least 200,000 runs a second.
// - idle cost: CPU time of this process while a Module, connected over loopback TCP to the
//   simulated module in a child process, holds a stream subscription on which nothing arrives,
//   for 2 s of wall time, beside the same Module connected without a subscription. Aim: under 1%
//   of one core. A short run (see qfbench::ShortRun) idles 0.2 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/internal/Link_impl.h"
#include "bench/child_module.h"
#include "bench/direct_connect.h"
#include "common/aPacket.h"
#include "common/aTime.h"
#include "sim/module/simStreams.h"

using namespace Tarnwick::Quillfern;

namespace {

constexpr uint32_t kRunsPerIteration = 20000;
constexpr double kAimRunsPerSecond = 200000;

using Ring = Tarnwick::LocklessQueue_SPSC<asyncPacket>;

// The reader thread's part: a copy of a 17-byte sample per run, pushed; a full ring is retried.
void Produce(Ring& ring, const asyncPacket& prototype, const aPacket* sample, uint32_t runs) {
  for (uint32_t i = 0; i < runs; ++i) {
    asyncPacket run = prototype;
    run.packet = aPacket_Copy(sample);
    while (!ring.push(std::move(run))) std::this_thread::yield();
  }
}

aPacket* Sample() {
  const uint8_t data[17] = {0x12, 3, 0x41, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 42, 0};
  return aPacket_CreateWithData(2, sizeof data, data);
}

// Runs the consumer on its own thread for the whole benchmark; each iteration pushes a batch and
// waits until every run of it was made.
template <class Consumer>
void MeasureRuns(benchmark::State& state, Consumer consume) {
  Ring ring(Link::impl::kStreamQueueSlots);
  std::atomic<uint64_t> runs{0};
  asyncPacket prototype;
  prototype.callback = [&runs](const aPacket*, void*) -> uint8_t {
    runs.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  prototype.live = std::make_shared<std::atomic<bool>>(true);
  StreamCallbackControl control;
  std::thread consumer([&] { consume(ring, control); });
  aPacket* sample = Sample();
  uint64_t target = 0;
  for (auto _ : state) {
    target += kRunsPerIteration;
    Produce(ring, prototype, sample, kRunsPerIteration);
    while (runs.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  Link::impl::stopAsyncWork(ring, control);
  consumer.join();
  for (asyncPacket left; ring.pop(&left);) aPacket_Destroy(&left.packet);
  aPacket_Destroy(&sample);
  state.SetItemsProcessed(static_cast<int64_t>(target));
}

void BM_CallbackThread(benchmark::State& state) {
  MeasureRuns(state, [](Ring& ring, StreamCallbackControl& control) { Link::impl::asyncWork(&ring, &control); });
}

void BM_BareRingLoop(benchmark::State& state) {
  MeasureRuns(state, [](Ring& ring, StreamCallbackControl& control) {
    while (!control.stop.load()) {
      asyncPacket run;
      if (!ring.pop(&run)) {
        aTime_MSSleep(1);
        continue;
      }
      run.callback(run.packet, run.ref);
      aPacket_Destroy(&run.packet);
    }
  });
}

BENCHMARK(BM_CallbackThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareRingLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- idle cost --------------------------------------------------------------------------------

constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kStreamedClass = 0x12;

std::chrono::microseconds CpuUsed() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The simulated module with streams that publish nothing unless asked: a subscription is
// acknowledged and then stays idle.
qfbench::ChildModule StreamingModule() {
  return qfbench::ChildModule::Start(qfsim::SimTransport::tcp, kAddress, 0x09, [](qfsim::SimModule& module) {
    qfsim::SimStreamSettings quiet;
    quiet.intervalMs = 0;
    auto streams = std::make_shared<qfsim::SimStreams>(quiet);
    qfsim::SimStreams::attach(streams, module);
    return std::shared_ptr<void>(streams);
  });
}

// Percent of one core the process used over the wall time; negative when the module failed.
double IdleShare(uint16_t port, bool subscribed, std::chrono::milliseconds wall) {
  Module module(kAddress, false, 0);
  if (!qfbench::ConnectDirect(module, port)) return -1;
  Link* link = module.getLink();
  const Link::StreamCallback ignore = [](const aPacket*, void*) -> uint8_t { return 0; };
  if (subscribed && link->registerStreamCallback(kAddress, kStreamedClass, 3, 1, true, ignore, nullptr) != aErrNone)
    return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start
  const auto cpu = CpuUsed();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(wall);  // the window measured
  const double cpuMs = std::chrono::duration<double, std::milli>(CpuUsed() - cpu).count();
  const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (subscribed) link->registerStreamCallback(kAddress, kStreamedClass, 3, 1, false, {}, nullptr);
  return 100.0 * cpuMs / wallMs;
}

void ReportIdle(uint16_t port, std::chrono::milliseconds wall) {
  const double plain = IdleShare(port, false, wall);
  const double subscribed = IdleShare(port, true, wall);
  if (plain < 0 || subscribed < 0) {
    std::printf("idle Module over TCP: FAILED (no connection or no subscription)\n");
    qfbench::Aim("idle Module with a stream subscription, under 1% of one core", false);
    return;
  }
  std::printf(
      "idle Module over TCP for %lld ms: %5.2f%% of one core with an idle stream subscription, %5.2f%% "
      "without one; aim under 1%%\n",
      static_cast<long long>(wall.count()), subscribed, plain);
  qfbench::Aim("idle Module with a stream subscription, under 1% of one core", subscribed < 1.0);
}

// Shows every run as usual and keeps each benchmark's runs a second for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && run.real_accumulated_time > 0)
        perSecond[run.run_name.function_name] =
            static_cast<double>(run.iterations) * kRunsPerIteration / run.real_accumulated_time;
  }
  std::map<std::string, double> perSecond;
};

}  // namespace

int main(int argc, char** argv) {
  // Forked before any thread starts.
  qfbench::ChildModule module = StreamingModule();
  const std::chrono::milliseconds idleWall(qfbench::ShortRun(argc, argv) ? 200 : 2000);
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double thread = reporter.perSecond["BM_CallbackThread"];
  const double bare = reporter.perSecond["BM_BareRingLoop"];
  std::printf(
      "stream callback runs: %.0f a second through the callback thread; %.0f a second by a bare loop over "
      "the same ring; aim at least %.0f a second%s\n",
      thread, bare, kAimRunsPerSecond, thread >= kAimRunsPerSecond ? "" : " (below the aim)");
  qfbench::Aim("stream callback runs through the callback thread, at least 200,000 a second",
               thread >= kAimRunsPerSecond);
  if (module.Ready()) {
    ReportIdle(module.port, idleWall);
  } else {
    std::printf("the simulated module did not start\n");
    qfbench::Aim("idle Module with a stream subscription, under 1% of one core", false);
  }
  module.Stop();
  benchmark::Shutdown();
  return 0;
}
