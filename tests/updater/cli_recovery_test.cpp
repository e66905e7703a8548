// The updater program's chip commands, run as a child process against the simulated LPC
// bootloader and i.MX boot ROM on pseudo-terminals: the fingerprint ("-N"), alone and before
// another command, and the recovery of a module's firmware ("-U -t RECOVER"). Once the i.MX ROM
// has jumped, its live loader appears as a simulated module on the fake USB bus of this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Quillfern-C.h"
#include "sim/lpcisp/simIspPort.h"
#include "sim/module/simEntities.h"
#include "sim/module/simUpgrade.h"
#include "sim/sdp/simSdpSerial.h"
#include "store/FileLock.h"
#include "store/ModuleLock.h"
#include "support/bird_generator.h"
#include "support/sim_param_print.h"
#include "support/temp_folder.h"
#include "support/update_server_process.h"
#include "support/updater_program.h"
#include "support/usb_rom_turn.h"
#include "support/usb_sim_module.h"

namespace {

using qfsim::IspDevice;
using qftest::UpdaterResult;
using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
namespace bird = qftest::bird;

// Nothing listens here: a run that asks the update server when it should not fails loudly.
const char kNoServer[] = "http://127.0.0.1:9/cgi/u";

bool _has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ChipCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(chip.start(&error)) << error;
  }
  UpdaterResult run(Args args) {
    args.insert(args.end(), {"-i", folder / "store", "-u", kNoServer});
    return qftest::RunUpdater(args);
  }

  qftest::TempFolder folder;
  qfsim::SimIspPort chip;
};

TEST_F(ChipCommands, FingerprintAloneAndBeforeAnotherCommand) {
  struct Case {
    Args args;
    int status;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::string fingerprint = "[ 1A2B3C4D 55AA00FF 00000001 FEDCBA98 ]\n";
  const std::vector<Case> cases = {
      {{"-N", "-s", chip.path()}, 0, {fingerprint}, {}},
      {{"-N", "-s", chip.path(), "-L", "-d", "5"}, 0, {fingerprint, "No builds found for device [00000005]"}, {}},
      {{"-N", "-s", folder / "no-port"}, 1, {}, {"Got no response from chip"}},
      // The last command run decides the status.
      {{"-N", "-s", folder / "no-port", "-L", "-d", "5"}, 0, {"No builds found"}, {"Got no response from chip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const UpdaterResult result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (const std::string& part : c.out) EXPECT_TRUE(_has(result.out, part)) << result.out;
    for (const std::string& part : c.err) EXPECT_TRUE(_has(result.err, part)) << result.err;
  }
}

TEST_F(ChipCommands, RecoveryFlashesTheDescrambledImageFromAFile) {
  const qfsim::IspIdentity identity;
  const Bytes plain = bird::randomBytes(5000, 7);
  const std::string image = folder / "recovery.bird";
  bird::writeFile(image, bird::wrap(bird::compress(bird::encodeBody(
                             {bird::imageBlock(bird::FIRMWARE, 0x1000, bird::scramble(plain, identity.serial)),
                              bird::descriptorBlock("77", "1.2.3", "0012ABCD", "QF-100")}))));

  const UpdaterResult result = run({"-U", "-t", "RECOVER", "-s", chip.path(), "-o", "57600", "-f", image});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(_has(result.out, "Update time: ")) << result.out;
  chip.withDevice([&](IspDevice& device) {
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), device.flash().begin() + 0x1000));
    EXPECT_TRUE(device.record().executed);
  });

  const UpdaterResult missing = run({"-U", "-t", "RECOVER", "-s", chip.path(), "-f", folder / "none.bird"});
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
}

// A chip that refuses to start from the new image is no recovered chip.
TEST_F(ChipCommands, RefusedStartFailsTheRecovery) {
  const qfsim::IspIdentity identity;
  const std::string image = folder / "recovery.bird";
  bird::writeFile(image, bird::wrap(bird::compress(bird::encodeBody({bird::imageBlock(
                             bird::FIRMWARE, 0x0, bird::scramble(bird::lpcImage(600, 8), identity.serial))}))));
  chip.withDevice([](IspDevice& device) { device.faults().failCommands = {{'G', 15}}; });
  const UpdaterResult result = run({"-U", "-t", "RECOVER", "-s", chip.path(), "-f", image});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(_has(result.err, "CMD_LOCKED (15)")) << result.err;
  EXPECT_FALSE(_has(result.out, "Rebooting Device")) << result.out;
}

std::string _lpc_image(const std::string& path, const Bytes& plain, const qfsim::IspIdentity& identity) {
  bird::writeFile(path, bird::wrap(bird::compress(bird::encodeBody(
                            {bird::imageBlock(bird::FIRMWARE, 0x0, bird::scramble(plain, identity.serial))}))));
  return path;
}

// The chip's fingerprint as the recovery query carries it.
std::string _fingerprint_value(const qfsim::IspIdentity& identity) {
  char value[64];
  snprintf(value, sizeof value, "%08X%%20%08X%%20%08X%%20%08X", identity.serial[0], identity.serial[1],
           identity.serial[2], identity.serial[3]);
  return value;
}

bool _nothing_received(const IspDevice& device) {
  return device.record().received.empty() && device.record().syncRate == 0;
}

bool _erased(const IspDevice& device) {
  const std::vector<std::string>& commands = device.record().commands;
  return std::any_of(commands.begin(), commands.end(),
                     [](const std::string& line) { return line.rfind("E ", 0) == 0; });
}

// One run on a chip at a time. While a recovery of module 0012ABCD waits for the chip's erase,
// a run on the same port finds the port busy, and a run for the same module, by either road and
// on any port, waits for it, said. Each ends with status 1 (the waiting ones stopped with Ctrl-C),
// having sent nothing, and the recovery flashes its image whole.
TEST_F(ChipCommands, RunsBesideARecoveryOfTheChipOrItsModuleSendNothing) {
  const qfsim::IspIdentity identity;
  const Bytes plain = bird::lpcImage(3000, 9);
  const std::string image = _lpc_image(folder / "recovery.bird", plain, identity);
  // Long enough for the runs beside it; the erase's own wait is longer.
  chip.withDevice([](IspDevice& device) { device.faults().replyDelayMs = {{'E', 4000}}; });
  qftest::UpdaterProgram recovery(
      {"-U", "-t", "RECOVER", "-s", chip.path(), "-d", "12ABCD", "-f", image, "-i", folder / "store", "-u", kNoServer});
  ASSERT_TRUE(chip.waitUntil(_erased, std::chrono::seconds(20))) << "the recovery never erased";

  qfsim::SimIspPort other;
  ASSERT_TRUE(other.start());
  const std::string portBusy = "Serial port " + chip.path() + " is busy";
  const std::string moduleTaken = "Waiting for another run on module [0012ABCD]";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-U", "-t", "RECOVER", "-s", chip.path(), "-f", image}, portBusy},
      {{"-N", "-s", chip.path()}, portBusy},
      {{"-U", "-t", "RECOVER", "-s", other.path(), "-d", "12ABCD", "-f", image}, moduleTaken},
      {{"-U", "-d", "12ABCD", "-f", image}, moduleTaken},
  };
  for (const auto& [args, said] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    if (said == moduleTaken) {
      // A run for the module waits for the recovery, said; stopped meanwhile, it sent nothing.
      Args full = args;
      full.insert(full.end(), {"-i", folder / "store", "-u", kNoServer});
      qftest::UpdaterProgram waiting(full);
      EXPECT_TRUE(waiting.waitForOutput(said, std::chrono::seconds(20)));
      waiting.signal(SIGINT);
      EXPECT_EQ(waiting.finish().status, 1);
      continue;
    }
    const UpdaterResult refused = run(args);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(_has(refused.err, said)) << refused.err;
  }
  other.withDevice([](IspDevice& device) { EXPECT_TRUE(_nothing_received(device)); });

  const UpdaterResult result = recovery.finish();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  chip.withDevice([&](IspDevice& device) {
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), device.flash().begin())) << "the flash differs";
    EXPECT_TRUE(device.record().executed);
  });
}

// Without a file the module is known once the update server names it for the chip's fingerprint:
// its update lock is taken then, before anything is erased. While an update of that module runs
// (its lock held here), the recovery waits, said; stopped, it ends with status 1 and the chip
// keeps its flash.
TEST_F(ChipCommands, ARecoveryOfAModuleUnderUpdateErasesNothing) {
  qftest::UpdateServerProcess server;
  ASSERT_TRUE(server.running());
  const qfsim::IspIdentity identity;
  server.addRecovery(_fingerprint_value(identity), "0012ABCD", "41");
  const Bytes plain = bird::lpcImage(2000, 10);
  server.addBuild(0x0012ABCD, "41", qftest::ReadWholeFile(_lpc_image(folder / "41.bird", plain, identity)));
  const Args recover{"-U", "-t", "RECOVER", "-s", chip.path(), "-i", folder / "store", "-u", server.baseUrl()};

  const int update = ModuleLock::OpenShared(ModuleLock::PathFor(0x0012ABCD));
  ASSERT_GE(update, 0);
  ASSERT_EQ(::flock(update, LOCK_EX), 0);
  qftest::UpdaterProgram waiting(recover);
  EXPECT_TRUE(waiting.waitForOutput("Waiting for another run on module [0012ABCD]", std::chrono::seconds(30)));
  waiting.signal(SIGINT);
  const UpdaterResult refused = waiting.finish();
  ::close(update);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  chip.withDevice([](IspDevice& device) { EXPECT_FALSE(_erased(device)); });

  const UpdaterResult result = qftest::RunUpdater(recover);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  chip.withDevice(
      [&](IspDevice& device) { EXPECT_TRUE(std::equal(plain.begin(), plain.end(), device.flash().begin())); });
}

// The server names a build for the chip's fingerprint, but the file it serves cannot be this
// chip's: scrambled for another chip (its vector table fails once descrambled), or laid out for
// another kind of chip. It is refused before it is kept in the store, and nothing is erased.
TEST_F(ChipCommands, AServedImageThatDoesNotSuitTheChipIsNotStored) {
  qftest::UpdateServerProcess server;
  ASSERT_TRUE(server.running());
  const qfsim::IspIdentity identity;
  qfsim::IspIdentity another = identity;
  another.serial[1] ^= 0x00000100;
  server.addRecovery(_fingerprint_value(identity), "0012ABCD", "41");
  struct Case {
    const char* what;
    Bytes image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"scrambled for another chip",
       bird::wrap(bird::compress(bird::encodeBody(
           {bird::imageBlock(bird::FIRMWARE, 0x0, bird::scramble(bird::lpcImage(2000, 30), another.serial))}))),
       "the words of its vector table (0x00 to 0x1F) sum to 0x"},
      {"laid out for another kind of chip",
       bird::wrap(bird::compress(bird::encodeBody(
           {bird::imageBlock(bird::LOADER, 0x20000000, bird::randomBytes(512, 31)),
            bird::imageBlock(bird::FIRMWARE, 0x60000000, bird::scramble(bird::lpcImage(2000, 32), identity.serial))}))),
       "firmware block 1 (0x60000000 to 0x600007CF) lies outside the flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.addBuild(0x0012ABCD, "41", std::string(c.image.begin(), c.image.end()));
    const UpdaterResult result =
        qftest::RunUpdater({"-U", "-t", "RECOVER", "-s", chip.path(), "-i", folder / "store", "-u", server.baseUrl()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(_has(result.err, "the server's file for build 41 does not suit the chip of this fingerprint: "))
        << result.err;
    EXPECT_TRUE(_has(result.err, c.error)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "store/updater/0012ABCD/41.bird"));
    EXPECT_FALSE(_has(qftest::ReadWholeFile(folder / "store/updater/0012ABCD/.settings"), "LATEST_DOWNLOAD"));
    chip.withDevice([](IspDevice& device) { EXPECT_FALSE(_erased(device)); });
  }
}

// The ROM's USB HID device is locked where runs of every store and every user meet: while a
// recovery over it (store A) waits for its module, held here, a fingerprint over it from store B
// finds it busy and ends with status 1, having sent nothing.
TEST_F(ChipCommands, TwoStoresMeetAtTheRomsUsbDevice) {
  const FileLock turn = qftest::TakeUsbRomTurn();
  ASSERT_TRUE(turn.held()) << "another test kept the ROM's USB device";
  constexpr uint32_t kModule = 0x0077AB01;  // a module no other test locks
  const int update = ModuleLock::OpenShared(ModuleLock::PathFor(kModule));
  ASSERT_GE(update, 0);
  ASSERT_EQ(::flock(update, LOCK_EX), 0);
  const std::string image = _lpc_image(folder / "recovery.bird", bird::lpcImage(600, 11), qfsim::IspIdentity());
  qftest::UpdaterProgram first(
      {"-U", "-t", "RECOVER", "-s", "USB", "-d", "77AB01", "-f", image, "-i", folder / "A", "-u", kNoServer});
  const bool waiting = first.waitForOutput("Waiting for another run on module [0077AB01]", std::chrono::seconds(30));

  const UpdaterResult second = qftest::RunUpdater({"-N", "-s", "USB", "-i", folder / "B", "-u", kNoServer});
  first.signal(SIGINT);
  const UpdaterResult stopped = first.finish();
  ::close(update);
  ASSERT_TRUE(waiting) << stopped.out << stopped.err;
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_TRUE(_has(second.err, "USB device 1FC9:0130 is busy: another run of the updater is using it")) << second.err;
  EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
  struct stat info {};
  ASSERT_EQ(::stat(ModuleLock::PathForUsbDevice(0x1FC9, 0x0130).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "every user may open it";
}

// The chip has taken the first block of a write and its checksum.
bool _in_a_write(const IspDevice& device) {
  const std::vector<std::string>& lines = device.record().received;
  if (!device.inTransfer() || device.record().dataLines < 20 || lines.empty() || lines.back().empty()) return false;
  return std::isdigit(static_cast<unsigned char>(lines.back()[0])) != 0;
}

// A stop signal while the chip takes a RAM write: the chip still waits for the rest of the bytes
// the write announced. The run gives them, switches echo back on, and only then ends with status
// 1; the chip takes commands at once. (The first block's checksum is answered late, so that the
// signal lands inside the write.)
TEST_F(ChipCommands, AStopSignalInsideAWriteLeavesTheChipInCommandMode) {
  const qfsim::IspIdentity identity;
  const std::string image = _lpc_image(folder / "recovery.bird", bird::lpcImage(12000, 26), identity);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    qfsim::SimIspPort target;
    ASSERT_TRUE(target.start());
    target.withDevice([](IspDevice& device) { device.faults().lateWriteChecksumMs = 1500; });
    qftest::UpdaterProgram recovery(
        {"-U", "-t", "RECOVER", "-s", target.path(), "-f", image, "-i", folder / "store", "-u", kNoServer});
    ASSERT_TRUE(target.waitUntil(_in_a_write, std::chrono::seconds(20))) << "the write never began";
    recovery.signal(signal);
    const UpdaterResult result = recovery.finish(std::chrono::seconds(30));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(_has(result.err, "Interrupted")) << result.err;
    target.withDevice([](IspDevice& device) {
      EXPECT_FALSE(device.inTransfer());
      EXPECT_TRUE(device.echo());
      EXPECT_FALSE(device.record().executed);
    });
    const UpdaterResult next = run({"-N", "-s", target.path()});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
  }
}

// A run killed inside a RAM write (nothing can hold SIGKILL off) leaves the chip waiting for the
// rest: the next run finds a chip that answers but takes no command, and says to reset it
// instead of trying the other road.
TEST_F(ChipCommands, AChipLeftInsideAWriteIsToBeReset) {
  const qfsim::IspIdentity identity;
  const std::string image = _lpc_image(folder / "recovery.bird", bird::lpcImage(12000, 27), identity);
  // The first block's answer is lost: the run waits for it while it is killed.
  chip.withDevice([](IspDevice& device) { device.faults().lostWriteChecksumAnswers = 1; });
  qftest::UpdaterProgram recovery(
      {"-U", "-t", "RECOVER", "-s", chip.path(), "-f", image, "-i", folder / "store", "-u", kNoServer});
  ASSERT_TRUE(chip.waitUntil(_in_a_write, std::chrono::seconds(20))) << "the write never began";
  recovery.signal(SIGKILL);
  recovery.finish(std::chrono::seconds(10));
  for (const Args& command : {Args{"-N"}, Args{"-U", "-t", "RECOVER", "-f", image}}) {
    SCOPED_TRACE(testing::PrintToString(command));
    Args args = command;
    args.insert(args.end(), {"-s", chip.path()});
    const UpdaterResult next = run(args);
    EXPECT_EQ(next.status, 1) << next.out << next.err;
    EXPECT_TRUE(_has(next.err, "takes no command: reset the chip")) << next.err;
    EXPECT_FALSE(_has(next.err + next.out, "i.MX")) << next.out << next.err;
  }
}

// What stands at the port's path is said before anything is tried on it.
TEST(ChipPorts, APortThatIsNoTerminalIsNamedWithTheReason) {
  qftest::TempFolder folder;
  const std::string file = folder / "regular";
  qftest::WriteWholeFile(file, "not a port");
  const std::string missing = folder / "missing";
  const std::string directory = folder.path();
  struct Case {
    std::string port;
    std::string said;
  };
  const Case cases[] = {
      {missing, "Could not open serial port " + missing + ": No such file or directory"},
      {file, file + " is not a terminal: Inappropriate ioctl for device"},
      {"/dev/null", "/dev/null is not a terminal: Inappropriate ioctl for device"},
      {directory, "Could not open serial port " + directory + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    for (const Args& command : {Args{"-U", "-t", "RECOVER", "-f", file}, Args{"-N"}}) {
      Args args = command;
      args.insert(args.end(), {"-s", c.port, "-i", folder / "store", "-u", kNoServer});
      const UpdaterResult result = qftest::RunUpdater(args);
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      const size_t said = result.err.find(c.said);
      EXPECT_NE(said, std::string::npos) << result.err;
      const char* partText = command[0] == "-N" ? "Got no response from chip" : "Could not get Device Identifier";
      EXPECT_GT(result.err.find(partText), said) << result.err;
    }
  }
}

constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kJumpAddress = 0x20000400;
constexpr uint8_t kSystemUniqueIdentifier = 39;

// Run against both framings a ROM may have: commands counted from the association key, or from
// the first byte it received (the LPC probe's bytes included).
class ImxChipCommands : public ::testing::TestWithParam<qfsim::SimSdpFraming> {
 protected:
  void SetUp() override {
    if (!qftest::UsbFake::available()) GTEST_SKIP() << "needs LD_PRELOAD=libumockdev-preload.so.0";
    fake = std::make_unique<qftest::UsbFake>();
    std::string error;
    rom.setLineFaults({.framing = GetParam()});
    ASSERT_TRUE(rom.start(&error)) << error;
    bird::writeFile(
        image,
        bird::wrap(bird::compress(bird::encodeBody(
            {bird::imageBlock(bird::LOADER, kLoaderAddress, loader), bird::imageBlock(bird::FIRMWARE, 0x4000, firmware),
             bird::descriptorBlock("77", "1.2.3", "0012ABCD", "QF-Core"), bird::jumpAddressBlock(kJumpAddress)}))));
  }
  void TearDown() override {
    module.reset();
    fake.reset();
  }

  // Runs the program; once the ROM has jumped, the live loader answers on USB under the
  // default serial number.
  UpdaterResult run(Args args) {
    args.insert(args.end(), {"-s", rom.path(), "-i", folder / "store", "-u", kNoServer});
    qftest::UpdaterProgram program(args);
    if (rom.rom().waitUntilStopped(std::chrono::seconds(30))) {
      qftest::UsbSimModuleOptions options;
      options.serialNumber = 0xDEADDEAD;
      module = std::make_unique<qftest::UsbSimModule>(*fake, options);
      qfsim::SimOption identifier = qfsim::SimOption::u32(0);
      for (uint8_t i = 0; i < 4; ++i) identifier.subvalues[i] = bird::be32(0x11111111u * (i + 1));
      entities->define(qfsim::kSimClassSystem, 0, kSystemUniqueIdentifier, identifier);
      qfsim::SimEntities::attach(entities, *module);
      qfsim::SimUpgradeSettings settings;
      settings.loaderRunning = true;  // the live loader takes firmware at once
      upgrade->setSettings(settings);
      qfsim::SimUpgrade::attach(upgrade, entities, *module);
    }
    return program.finish(std::chrono::seconds(60));
  }

  qftest::TempFolder folder;
  const std::string image = folder / "recovery.bird";
  const Bytes loader = bird::randomBytes(3000, 21);
  const Bytes firmware = bird::randomBytes(1500, 22);
  std::unique_ptr<qftest::UsbFake> fake;
  qfsim::SimSdpSerial rom;
  std::unique_ptr<qftest::UsbSimModule> module;
  std::shared_ptr<qfsim::SimEntities> entities = std::make_shared<qfsim::SimEntities>();
  std::shared_ptr<qfsim::SimUpgrade> upgrade = std::make_shared<qfsim::SimUpgrade>();
};

// The loader comes from the default recovery image, the latest download of the store entry of
// the serial number that stands for none; subindex 0 of the identifier lands in the last word.
TEST_P(ImxChipCommands, FingerprintFromTheLiveLoader) {
  const std::string entry = folder / "store/updater/DEADDEAD";
  std::filesystem::create_directories(entry);
  std::filesystem::copy_file(image, entry + "/77.bird");
  qftest::WriteWholeFile(entry + "/.settings", "LATEST_DOWNLOAD=77.bird\n");
  const UpdaterResult result = run({"-N"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(_has(result.out, "[ 44444444 33333333 22222222 11111111 ]\n")) << result.out;
  EXPECT_EQ(rom.rom().memory(kLoaderAddress, loader.size()), loader);
}

TEST_P(ImxChipCommands, RecoveryLoadsTheLoaderThenTheFirmware) {
  const UpdaterResult result = run({"-U", "-t", "RECOVER", "-d", "12ABCD", "-f", image});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  ASSERT_EQ(rom.rom().jumps().size(), 1u);
  EXPECT_EQ(rom.rom().jumps()[0].address, kJumpAddress);
  const qfsim::SimUpgradeRecord record = upgrade->record();
  ASSERT_EQ(record.firmware.size(), 1u);
  EXPECT_EQ(record.firmware[0].bytes, firmware);
  EXPECT_EQ(rom.rom().memory(kLoaderAddress, loader.size()), loader);
}

// A run that failed after its probe (here: a file without loader, refused) left the probe's bytes
// with the ROM; a ROM that counts its commands from its first byte is out of frame for the next
// run, which finds the frame and loads all the same.
TEST_P(ImxChipCommands, ARunAfterAFailedOneLoadsAllTheSame) {
  const std::string noLoader = folder / "no-loader.bird";
  bird::writeFile(
      noLoader,
      bird::wrap(bird::compress(bird::encodeBody({bird::imageBlock(bird::FIRMWARE, 0x4000, firmware),
                                                  bird::descriptorBlock("77", "1.2.3", "0012ABCD", "QF-Core")}))));
  const UpdaterResult refused = qftest::RunUpdater({"-U", "-t", "RECOVER", "-d", "12ABCD", "-f", noLoader, "-s",
                                                    rom.path(), "-i", folder / "store", "-u", kNoServer});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(_has(refused.err, "holds no loader")) << refused.err;
  ASSERT_FALSE(rom.received().empty()) << "the probe reached the ROM";

  const UpdaterResult result = run({"-U", "-t", "RECOVER", "-d", "12ABCD", "-f", image});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(rom.rom().memory(kLoaderAddress, loader.size()), loader);
}

INSTANTIATE_TEST_SUITE_P(Framings, ImxChipCommands,
                         ::testing::Values(qfsim::SimSdpFraming::afterKey, qfsim::SimSdpFraming::fromFirstByte),
                         [](const testing::TestParamInfo<qfsim::SimSdpFraming>& framing) {
                           return framing.param == qfsim::SimSdpFraming::afterKey ? "CountedFromTheKey"
                                                                                  : "CountedFromTheFirstByte";
                         });

}  // namespace
