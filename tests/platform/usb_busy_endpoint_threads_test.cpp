// A module whose bulk OUT endpoint answers NAK for a while in the middle of a pooled write (as a
// module busy erasing its flash does), through the real libusb against the simulated module on
// a fake bus: a NAK longer than a write's ten 50 ms transfers cuts the write, but never inside a
// frame, so the module never takes the next frame's bytes for the rest of one it had begun, and
// the firmware phase of an update rides it out by trying the block again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/Module.h"
#include "common/aLink.h"
#include "common/aPacket.h"
#include "firmware/BirdFile.h"
#include "firmware/UpdateSteps.h"
#include "platform/Quillfern-C.h"
#include "sim/module/simEntities.h"
#include "sim/module/simUpgrade.h"
#include "support/bird_generator.h"
#include "support/entity_sim.h"
#include "support/recording_display.h"
#include "support/temp_folder.h"
#include "support/usb_sim_module.h"

using namespace std::chrono_literals;

namespace qfsim {

void PrintTo(const SimPacket& packet, std::ostream* out) {
  *out << "[" << int(packet.address) << "]";
  for (uint8_t byte : packet.data) *out << " " << int(byte);
}

}  // namespace qfsim

namespace {

constexpr uint32_t kSerial = 0x0012ABCD;
constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kFrameCommand = 0x70;  // nothing the module answers: it only records them
constexpr size_t kFrames = 60;
// Smaller than a frame, so that a write of one frame takes two transfers and may be cut inside.
constexpr uint16_t kOutPacketSize = 16;
// The endpoint takes eight transfers of the pooled write, then answers NAK: the cut falls 8
// bytes into the fifth 30-byte frame.
constexpr size_t kBytesBeforeTheNak = 128;
constexpr auto kBound = 20s;

// Longer than a write's ten 50 ms transfers; the last also longer than the patience with which
// the rest of a cut frame is sent, so that the next write sends that rest first.
const std::chrono::milliseconds kNaks[] = {600ms, 2000ms, 6000ms};

std::string NakName(const testing::TestParamInfo<std::chrono::milliseconds>& info) {
  return "Nak" + std::to_string(info.param.count()) + "ms";
}

// Frame i: the command, its number, then its number again in every data byte.
qfsim::SimPacket Frame(uint8_t i) {
  qfsim::SimPacket frame{kAddress, std::vector<uint8_t>(aPACKET_MAX_DATA, i)};
  frame.data[0] = kFrameCommand;
  return frame;
}

class BusyEndpointTest : public testing::TestWithParam<std::chrono::milliseconds> {
 protected:
  void SetUp() override {
    if (!qftest::UsbFake::available()) GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0";
    fake = std::make_unique<qftest::UsbFake>();
    qftest::UsbSimModuleOptions options;
    options.address = kAddress;
    options.serialNumber = kSerial;
    options.outPacketSize = kOutPacketSize;
    module = std::make_unique<qftest::UsbSimModule>(*fake, options);
  }
  // Released in the order the fake bus needs: links, libusb context, module, bus.
  void TearDown() override {
    if (link) aLink_Destroy(&link);
    host.reset();
    Quillfern_libusb_exit();
    module.reset();
    fake.reset();
  }

  std::unique_ptr<qftest::UsbFake> fake;
  std::unique_ptr<qftest::UsbSimModule> module;
  aLinkID link = 0;
  std::unique_ptr<Tarnwick::Quillfern::Module> host;
};

// The module holds whole frames only: those before the cut, the cut one finished, and after the
// rest of the write (dropped) the next packet intact.
TEST_P(BusyEndpointTest, APooledWriteIsCutOnlyBetweenFrames) {
  link = aLink_CreateUSB(kSerial);
  ASSERT_NE(link, 0u);
  ASSERT_EQ(aLink_EnablePooledPackets(link, true), aErrNone);
  module->clearRecord();
  fake->nakOut(module->device(), kBytesBeforeTheNak, GetParam());

  std::vector<aPacket*> frames;
  for (uint8_t i = 0; i < kFrames; ++i) {
    const qfsim::SimPacket frame = Frame(i);
    frames.push_back(aPacket_CreateWithData(frame.address, uint8_t(frame.data.size()), frame.data.data()));
  }
  EXPECT_EQ(aLink_PutPackets(link, frames.data(), frames.size()), aErrNone);
  for (aPacket*& frame : frames) aPacket_Destroy(&frame);
  ASSERT_EQ(aLink_AwaitOutboundWritten(link, 10000), aErrNone);

  // A probe, again and again until the module has one: a write that finds the rest of a frame
  // still owed (the NAK outlasted the patience) sends that rest first, or nothing.
  const uint8_t probeData[] = {0x71, 0x5A, 0xA5};
  const qfsim::SimPacket probe{kAddress, {std::begin(probeData), std::end(probeData)}};
  aPacket* packet = aPacket_CreateWithData(kAddress, sizeof probeData, probeData);
  const auto probed = [&](const qfsim::SimRecord& r) {
    return std::find(r.packets.begin(), r.packets.end(), probe) != r.packets.end();
  };
  bool arrived = false;
  for (const auto until = std::chrono::steady_clock::now() + kBound;
       !arrived && std::chrono::steady_clock::now() < until;) {
    EXPECT_EQ(aLink_PutPacket(link, packet), aErrNone);
    arrived = module->waitUntil(probed, 500ms);
  }
  aPacket_Destroy(&packet);

  std::vector<qfsim::SimPacket> received = module->record().packets;
  EXPECT_TRUE(arrived) << "a packet after the cut write reached the module whole";
  while (!received.empty() && received.back() == probe) received.pop_back();
  ASSERT_GE(received.size(), 5u) << "the frames before the cut and the cut one, finished";
  for (uint8_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], Frame(i)) << "frame " << int(i);
  EXPECT_GT(fake->outTransfersRefused(module->device()), 0u) << "the NAK met the write";
  EXPECT_EQ(module->record().framingErrors, 0u);
}

// The firmware phase as the program runs it by default (UEI byte arrays, pooled writes), cut by
// the NAK inside a frame: the frame is finished once the module takes bytes again, whatever
// followed it is tried again from a frame boundary, and the module keeps the image byte for byte.
TEST_P(BusyEndpointTest, TheFirmwarePhaseRidesOutTheNak) {
  auto entities = std::make_shared<qfsim::SimEntities>();
  auto upgrade = std::make_shared<qfsim::SimUpgrade>();
  qfsim::SimEntities::attach(entities, *module);
  qfsim::SimUpgrade::attach(upgrade, entities, *module);
  qfsim::SimUpgradeSettings settings;
  settings.offerUEIData = true;
  settings.loaderRunning = true;  // the firmware phase on its own
  upgrade->setSettings(settings);

  qftest::TempFolder folder;
  qftest::bird::Build build;
  build.loaderSize = 0;
  build.firmwareSize = 6000;
  const std::string path = folder / "update.bird";
  qftest::bird::writeFile(path, qftest::bird::makeBirdFile(build));
  const BirdFile bird(path.c_str());
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);

  host = std::make_unique<Tarnwick::Quillfern::Module>(kAddress, false, 0);
  ASSERT_EQ(host->setConfig(qftest::DirectControl()), aErrNone);
  ASSERT_EQ(host->connect(USB, kSerial), aErrNone);
  // Past the requests that start the phase, inside the first pooled write of byte arrays.
  fake->nakOut(module->device(), 600, GetParam());
  qftest::RecordingDisplay display;
  EXPECT_EQ(UpdateSteps::_transfer_firmware(display, *host, bird, true, true), aErrNone);

  const qfsim::SimUpgradeRecord record = upgrade->record();
  ASSERT_EQ(record.firmware.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(record.firmware[i].bytes, std::vector<uint8_t>(blocks[i].data + 4, blocks[i].data + blocks[i].length));
  EXPECT_GT(fake->outTransfersRefused(module->device()), 0u) << "the NAK met the write";
  EXPECT_EQ(module->record().framingErrors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Naks, BusyEndpointTest, testing::ValuesIn(kNaks), NakName);

}  // namespace
