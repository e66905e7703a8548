// What packets nobody takes cost a request. A module that chatters or streams to nobody fills the
// device link's inbound queue with packets that stay until it overflows (it keeps up to 1000).
// Figure: the time of an entity get through the object layer (EntityClass over a Module on
// loopback TCP) while 0, 300 and 900 such packets (from another address) are queued, and the
// CPU time each get costs, beside the same get with none queued, measured in the same run,
// rounds alternating. Aim: with 900 queued a get costs at most 1.2 times the CPU time of one with
// none (a request should cost what it must look at, not the queue's length).
// A short run (--benchmark_min_time below 0.5 s) measures a few gets.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "api/Entity.h"
#include "api/Module.h"
#include "bench/aim.h"
#include "bench/child_module.h"
#include "bench/direct_connect.h"
#include "sim/module/simEntities.h"

using Tarnwick::Quillfern::EntityClass;
using Tarnwick::Quillfern::Module;

namespace {

constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kClass = 0x14;
constexpr uint8_t kOption = 3;
// A packet to the module with this command makes it send [count high][count low] packets that
// nobody takes, from the address after its own.
constexpr uint8_t kFloodCommand = 0x7D;
constexpr int kQueued[] = {0, 300, 900};

struct Measure {
  int rounds;
  int getsPerRound;
};
constexpr Measure kFull{8, 2000};
constexpr Measure kShort{2, 100};
const Measure* gMeasure = &kFull;

double CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

qfbench::ChildModule ChatteringModule() {
  return qfbench::ChildModule::Start(qfsim::SimTransport::tcp, kAddress, 0x09, [](qfsim::SimModule& module) {
    auto entities = std::make_shared<qfsim::SimEntities>();
    entities->define(kClass, 0, kOption, qfsim::SimOption::u32(0xC0FFEE));
    qfsim::SimEntities::attach(entities, module);
    module.setHandler(kFloodCommand, [](qfsim::SimContext& context, const qfsim::SimPacket& packet) {
      const int count = packet.data.size() >= 3 ? packet.data[1] << 8 | packet.data[2] : 0;
      for (int i = 0; i < count; ++i)
        context.reply(qfsim::SimPacket{kAddress + 2, {0x7E, static_cast<uint8_t>(i), 0, 0}});
    });
    return std::shared_ptr<void>(entities);
  });
}

// Microseconds of wall and CPU time per get, over one round, with `queued` unclaimed packets
// queued; negative when a get failed.
struct PerGet {
  double wall;
  double cpu;
};

PerGet Round(uint16_t port, int queued) {
  Module module(kAddress, false, 0);
  if (!qfbench::ConnectDirect(module, port)) return {-1, -1};
  const uint8_t count[2] = {static_cast<uint8_t>(queued >> 8), static_cast<uint8_t>(queued)};
  module.getLink()->sendPacket(kAddress, kFloodCommand, sizeof count, count);
  uint8_t address = 0;
  if (module.getLink()->getModuleAddress(&address) != aErrNone) return {-1, -1};  // answered after the flood
  EntityClass entity;
  entity.init(&module, kClass, 0);
  uint32_t value = 0;
  for (int i = 0; i < 50; ++i) entity.getUEI32(kOption, &value);  // warm up
  const double cpu = CpuMicros();
  const auto start = qfbench::Clock::now();
  for (int i = 0; i < gMeasure->getsPerRound; ++i)
    if (entity.getUEI32(kOption, &value) != aErrNone) return {-1, -1};
  const double wall = qfbench::MicrosSince(start);
  const double used = CpuMicros() - cpu;
  module.disconnect();
  return {wall / gMeasure->getsPerRound, used / gMeasure->getsPerRound};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qfbench::ShortRun(argc, argv)) gMeasure = &kShort;
  qfbench::ChildModule child = ChatteringModule();  // forked before any thread starts
  if (!child.Ready()) {
    std::printf("the simulated module did not start\n");
    return 1;
  }
  std::vector<std::vector<double>> wall(std::size(kQueued)), cpu(std::size(kQueued));
  bool failed = false;
  for (int round = 0; round < gMeasure->rounds && !failed; ++round)
    for (size_t i = 0; i < std::size(kQueued); ++i) {
      const PerGet perGet = Round(child.port, kQueued[i]);
      failed = failed || perGet.wall < 0;
      wall[i].push_back(perGet.wall);
      cpu[i].push_back(perGet.cpu);
    }
  child.Stop();
  const char* aim = "a get beside 900 unclaimed packets, at most 1.2 times the CPU time of one beside none";
  if (failed) {
    std::printf("gets beside unclaimed packets: FAILED (a get failed)\n");
    qfbench::Aim(aim, false);
    return 1;
  }
  for (size_t i = 0; i < std::size(kQueued); ++i)
    std::printf("get beside %3d unclaimed packets: median %7.2f us wall, %7.2f us CPU (%.2f times none)\n", kQueued[i],
                Median(wall[i]), Median(cpu[i]), Median(cpu[i]) / Median(cpu[0]));
  const double ratio = Median(cpu.back()) / Median(cpu[0]);
  std::printf("aim: with 900 queued at most 1.2 times the CPU time with none; measured %.2f\n", ratio);
  qfbench::Aim(aim, ratio <= 1.2);
  return 0;
}
