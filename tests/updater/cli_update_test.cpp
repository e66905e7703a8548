// The updater program's update, run as a child process against a simulated Ethernet module with
// its loader and the test update server: from a file, a stored build and the newest stored
// build, after a download in the same run, with and without byte-array loading, and with the
// model check skipped. The module's discovery answer is multicast, so every test runs in a
// private network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "sim/module/simEthernetDiscovery.h"
#include "sim/module/simUpgrade.h"
#include "store/ModuleLock.h"
#include "support/bird_generator.h"
#include "support/entity_sim.h"
#include "support/ethernet_announce.h"
#include "support/private_network.h"
#include "support/routed_module_sim.h"
#include "support/temp_folder.h"
#include "support/update_server_process.h"
#include "support/updater_program.h"

namespace {

namespace bird = qftest::bird;
using qftest::UpdaterResult;
using Args = std::vector<std::string>;

constexpr uint32_t kSerial = 0x0012ABCD;

bool _has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string _bird(uint32_t build, const std::string& model = "QF-Core") {
  bird::Build spec;
  spec.build = build;
  spec.serial = kSerial;
  spec.model = model;
  spec.firmwareSize = 3000;
  spec.seed = build;
  const bird::Bytes bytes = bird::makeBirdFile(spec);
  return std::string(bytes.begin(), bytes.end());
}

// The firmware bytes the module's loader committed, all images in order.
std::string _committed(const qfsim::SimUpgrade& upgrade) {
  std::string bytes;
  for (const qfsim::SimImage& image : upgrade.record().firmware) bytes.append(image.bytes.begin(), image.bytes.end());
  return bytes;
}

// One module with its loader, answering discovery, and the store and server of one run.
struct Bench {
  explicit Bench(bool offerByteArrays = false, const std::string& serverFault = "none") : server(serverFault) {
    qfsim::SimUpgradeSettings settings;
    settings.offerUEIData = offerByteArrays;
    upgrade->setSettings(settings);
    qfsim::SimUpgrade::attach(upgrade, sim.entities, sim.module);
    responder = qftest::AnnounceModules({qftest::EthernetReply(sim)});
    server.addBuild(kSerial, "180", _bird(180), "2.12.5");
    server.addBuild(kSerial, "250", _bird(250), "2.13.0");
  }
  UpdaterResult run(Args args) {
    args.insert(args.end(), {"-i", store.path(), "-u", server.baseUrl()});
    return qftest::RunUpdater(args);
  }
  std::string settings() const { return qftest::ReadWholeFile(store / "updater/0012ABCD/.settings"); }
  std::string committed() const { return _committed(*upgrade); }

  qftest::EntitySim sim{qftest::SimIdentity(kSerial, 2, 4)};
  std::shared_ptr<qfsim::SimUpgrade> upgrade = std::make_shared<qfsim::SimUpgrade>();
  std::unique_ptr<qfsim::SimEthernetDiscovery> responder;
  qftest::UpdateServerProcess server;
  qftest::TempFolder store;
  // The module's folder of the store, made as a download would make it.
  std::string deviceFolder() const {
    const std::string path = store / "updater/0012ABCD";
    std::filesystem::create_directories(path);
    return path;
  }
  qftest::TempFolder folder;
  // A bird file of the build in the test's own folder, for "-f".
  std::string birdFile(uint32_t build) const {
    const std::string path = folder / "update.bird";
    qftest::WriteWholeFile(path, _bird(build));
    return path;
  }
};

// The firmware the module must commit for a bird file: its firmware blocks' payloads with the
// module's serial number patched in, in order.
std::string _payload(const std::string& birdText, const qftest::TempFolder& folder) {
  const std::string path = folder / "expected.bird";
  qftest::WriteWholeFile(path, birdText);
  BirdFile file(path.c_str());
  if (file.hasSerialBlocks) file.ReplaceSerialNumber(kSerial);
  std::string bytes;
  for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE))
    bytes.append(block.data + 4, block.data + block.length);
  return bytes;
}

TEST(ProgramUpdate, InstallsTheBuildChosenByFileBuildOrStore) {
  QF_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    std::vector<Args> before;  // runs that prepare the store
    Args update;
    uint32_t installed;
    std::string transfer;  // LATEST_TRANSFER afterwards
  };
  const std::vector<Case> cases = {
      {"newest stored build",
       {{"-G", "-d", "12ABCD", "-b", "180"}, {"-G", "-d", "12ABCD"}},
       {"-U", "-d", "12ABCD"},
       250,
       "250.bird"},
      {"named build",
       {{"-G", "-d", "12ABCD", "-b", "180"}, {"-G", "-d", "12ABCD"}},
       {"-U", "-d", "12ABCD", "-b", "180"},
       180,
       "180.bird"},
      {"download then update", {}, {"-G", "-U", "-d", "12ABCD"}, 250, "250.bird"},
      {"named download then update", {}, {"-G", "-U", "-d", "12ABCD", "-b", "180"}, 180, "180.bird"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_TRUE(bench.sim.started && bench.server.running());
    for (const Args& args : c.before) ASSERT_EQ(bench.run(args).status, 0);
    const UpdaterResult result = bench.run(c.update);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(_has(result.out, "Update time: ")) << result.out;
    EXPECT_FALSE(_has(result.out, "\r")) << "no progress bar off a terminal";
    EXPECT_TRUE(bench.committed() == _payload(_bird(c.installed), bench.folder)) << "firmware differs";
    EXPECT_EQ(bench.upgrade->record().reboots, 1u);
    EXPECT_TRUE(_has(bench.settings(), "LATEST_TRANSFER=" + c.transfer + "\n")) << bench.settings();
  }
}

TEST(ProgramUpdate, FromAFileWithTheModelCheckAndByteArrayLoading) {
  QF_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    std::string model;  // in the file
    Args extra;
    int status;
    bool byteArrays;  // the firmware went as byte arrays, not data packets
  };
  const std::vector<Case> cases = {
      {"byte arrays by default", "QF-Core", {}, 0, true},
      {"data packets with -m 0", "QF-Core", {"-m", "0"}, 0, false},
      {"another model is refused", "QF-100", {}, 1, false},
      {"unless the check is overridden", "QF-100", {"-O", "-m", "false"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(true);
    ASSERT_TRUE(bench.sim.started);
    const std::string file = bench.folder / "update.bird";
    qftest::WriteWholeFile(file, _bird(77, c.model));
    Args args{"-U", "-d", "12ABCD", "-f", file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const UpdaterResult result = bench.run(args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    const qfsim::SimUpgradeRecord record = bench.upgrade->record();
    if (c.status != 0) {
      EXPECT_TRUE(_has(result.err, "Birdfile failed validation")) << result.err;
      EXPECT_TRUE(record.firmware.empty());
      continue;
    }
    EXPECT_TRUE(bench.committed() == _payload(_bird(77, c.model), bench.folder)) << "firmware differs";
    EXPECT_TRUE(_has(bench.settings(), "LATEST_TRANSFER=" + file + "\n")) << bench.settings();
    const bool packets = record.dataPackets > record.loaders.size() * 20;  // the loader always goes in packets
    EXPECT_EQ(!packets, c.byteArrays) << record.dataPackets;
  }
}

// A download that fails ends "-G -U" with status 1: the older build the store holds is not
// installed in its place.
TEST(ProgramUpdate, AFailedDownloadInstallsNothing) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench(false, "resetbird");
  ASSERT_TRUE(bench.sim.started && bench.server.running());
  const std::string folder = bench.deviceFolder();
  qftest::WriteWholeFile(folder + "/180.bird", _bird(180));
  qftest::WriteWholeFile(folder + "/.settings", "LATEST_DOWNLOAD=180.bird\n");
  const UpdaterResult result = bench.run({"-G", "-U", "-d", "12ABCD"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(_has(result.err, "Download failed")) << result.err;
  EXPECT_FALSE(_has(result.out, "Updating")) << result.out;
  EXPECT_TRUE(bench.upgrade->record().loaders.empty());
  EXPECT_TRUE(bench.upgrade->record().firmware.empty());
  EXPECT_FALSE(_has(bench.settings(), "LATEST_TRANSFER=")) << bench.settings();
}

// Every file of the folder with its bytes, and every folder: what "left as it was" compares.
std::map<std::string, std::string> _snapshot(const std::string& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string().substr(root.size());
    found[path] = entry.is_directory() ? "<folder>" : qftest::ReadWholeFile(entry.path());
  }
  return found;
}

// Holds a lock file the way another run would, until the object goes.
struct HeldLock {
  explicit HeldLock(int descriptor) : fd(descriptor) { held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  bool held = false;
};

// A file the server serves for a build, but that names another build or another module, is
// refused before it is stored: nothing is listed or installed from it. A stored file that names
// another build than its own name is not sent either.
TEST(ProgramUpdate, AFileThatIsNotTheBuildAskedForIsNeitherStoredNorInstalled) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.sim.started && bench.server.running());
  bench.server.addBuild(kSerial, "5006", _bird(4999), "2.9.0");
  bird::Build foreign;
  foreign.build = 5007;
  foreign.serial = 0x00ABCDEF;
  std::vector<bird::Block> blocks = bird::buildBlocks(foreign);
  std::erase_if(blocks, [](const bird::Block& block) { return block.type == BirdFile::BLOCK_SERIAL_OFFSETS; });
  const bird::Bytes foreignBytes = bird::wrap(bird::compress(bird::encodeBody(blocks)));
  bench.server.addBuild(kSerial, "5007", std::string(foreignBytes.begin(), foreignBytes.end()), "2.9.1");
  ASSERT_EQ(bench.run({"-G", "-d", "12ABCD", "-b", "180"}).status, 0);
  const auto before = _snapshot(bench.store.path());
  struct Case {
    Args args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-G", "-d", "12ABCD", "-b", "5006"},
       "the server's file for build 5006 is build 4999 (version 2.10.4), not build 5006; not stored"},
      {{"-G", "-U", "-d", "12ABCD", "-b", "5006"}, "is build 4999 (version 2.10.4), not build 5006; not stored"},
      {{"-G", "-d", "12ABCD", "-b", "5007"},
       "the server's file for build 5007 is for module [00ABCDEF], not [0012ABCD]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const UpdaterResult result = bench.run(c.args);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(_has(result.err, c.error)) << result.err;
    EXPECT_TRUE(_snapshot(bench.store.path()) == before) << "the store changed";
  }
  EXPECT_FALSE(_has(bench.run({"-L", "-d", "12ABCD"}).out, "5006"));

  qftest::WriteWholeFile(bench.deviceFolder() + "/5006.bird", _bird(4999));
  const UpdaterResult stored = bench.run({"-U", "-d", "12ABCD", "-b", "5006"});
  EXPECT_EQ(stored.status, 1) << stored.out << stored.err;
  EXPECT_TRUE(_has(stored.err, "Failed to load bird file: Error reading birdfile: the stored file " +
                                   bench.deviceFolder() + "/5006.bird is build 4999 (version 2.10.4), not build 5006"))
      << stored.err;
  EXPECT_TRUE(bench.upgrade->record().loaders.empty()) << "something was sent";
}

// Build numbers beyond 32 bits name no build; cut to 32 bits they would name another one.
TEST(ProgramUpdate, BuildNumbersBeyond32BitsAreRefusedNotCut) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.sim.started && bench.server.running());
  bench.server.addBuild(kSerial, "4294972297", _bird(5001));  // 2^32 + 5001, the server's newest
  const UpdaterResult newest = bench.run({"-G", "-d", "12ABCD"});
  EXPECT_EQ(newest.status, 1) << newest.out << newest.err;
  EXPECT_TRUE(_has(newest.err, "the server's newest build [4294972297] is no build number")) << newest.err;
  EXPECT_FALSE(_has(newest.out, "Retrieving build")) << newest.out;

  const std::string folder = bench.deviceFolder();
  qftest::WriteWholeFile(folder + "/5001.bird", _bird(5001));
  qftest::WriteWholeFile(folder + "/.settings", "LATEST_DOWNLOAD=4294972297.bird\n");
  const UpdaterResult update = bench.run({"-U", "-d", "12ABCD"});
  EXPECT_EQ(update.status, 1) << update.out << update.err;
  EXPECT_TRUE(_has(update.err, "The store's setting LATEST_DOWNLOAD=4294972297.bird in " + folder +
                                   "/.settings names no build: 4294972297 is beyond 32 bits"))
      << update.err;
  EXPECT_TRUE(bench.upgrade->record().loaders.empty()) << "something was sent";
}

// The module's lock lies in the machine's shared lock folder, named by the serial number and
// lockable by every user. A run on the module waits for another one, saying so, and goes on once
// it ended; Ctrl-C ends the wait before anything was sent.
TEST(ProgramUpdate, AnUpdateWaitsForAnotherRunOnTheModuleAndSaysSo) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.sim.started);
  const Args update{"-U", "-d", "12ABCD", "-f", bench.birdFile(77), "-i", bench.store.path()};
  const std::string waiting = "Waiting for another run on module [0012ABCD] (at most 90 s)";

  ASSERT_EQ(qftest::RunUpdater(update).status, 0);
  const std::string lockFile = ModuleLock::PathFor(kSerial);
  EXPECT_EQ(lockFile, ModuleLock::Folder() + "/quillfern-module-0012ABCD.lock");
  struct stat info {};
  ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "every user may open it";
  const uint32_t connections = bench.sim.module.record().connections;
  {
    HeldLock other(ModuleLock::OpenShared(lockFile));
    ASSERT_TRUE(other.held);
    qftest::UpdaterProgram stopped(update);
    ASSERT_TRUE(stopped.waitForOutput(waiting, std::chrono::seconds(30)));
    stopped.signal(SIGINT);
    EXPECT_EQ(stopped.finish().status, 1);

    qftest::UpdaterProgram patient(update);
    ASSERT_TRUE(patient.waitForOutput(waiting, std::chrono::seconds(30)));
    EXPECT_EQ(bench.sim.module.record().connections, connections) << "the module was contacted while it was held";
    ::close(other.fd);
    other.fd = -1;
    const UpdaterResult result = patient.finish();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  EXPECT_TRUE(bench.committed() == _payload(_bird(77), bench.folder) + _payload(_bird(77), bench.folder));
}

// Probing a module for its details ("-D") talks to it, so it meets another run on the module at
// the module's lock: it waits, saying so, contacts the module only once the other run ended,
// and then lists it as always. A scan of the bus behind a router ("-D -r") talks to the router
// throughout: it waits for the router's lock.
TEST(ProgramUpdate, AProbeWaitsForAnotherRunOnTheModuleAndSaysSo) {
  QF_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    Args probe;
    const char* listed;  // in the listing once the other run ended
  } cases[] = {
      {"the module's details", {"-D", "-t", "TCPIP"}, "    0012ABCD  02       00"},
      {"the bus behind it as a router", {"-D", "-r", "12ABCD", "-t", "TCPIP"}, "Discovered Devices"},
  };
  Bench bench;
  ASSERT_TRUE(bench.sim.started);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t connections = bench.sim.module.record().connections;
    HeldLock other(ModuleLock::OpenShared(ModuleLock::PathFor(kSerial)));
    ASSERT_TRUE(other.held);
    Args args = c.probe;
    args.insert(args.end(), {"-i", bench.store.path()});
    qftest::UpdaterProgram probe(args);
    ASSERT_TRUE(
        probe.waitForOutput("Waiting for another run on module [0012ABCD] (at most 90 s)", std::chrono::seconds(30)));
    EXPECT_EQ(bench.sim.module.record().connections, connections)
        << "the module was contacted while another run held it";
    ::close(other.fd);
    other.fd = -1;
    const UpdaterResult listed = probe.finish();
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_TRUE(_has(listed.out, c.listed)) << listed.out;
    EXPECT_FALSE(_has(listed.out, "[Error")) << listed.out;
    EXPECT_GT(bench.sim.module.record().connections, connections) << "the module was not contacted once free";
  }
}

// Through a router, an update holds the router's lock from start to end, taken before the
// module's, and its own scan of the router's bus meets both without waiting for itself. Another
// run's scan of that bus waits for the router meanwhile: it neither writes to the bus nor
// switches the router's routing while the update goes through the router.
TEST(ProgramUpdate, ARoutedUpdateHoldsTheRouterSoThatNoScanMeetsIt) {
  QF_REQUIRE_PRIVATE_NETWORK();
  qftest::RoutedModuleSim bus(0x22220001, kSerial, 0x40);
  auto upgrade = std::make_shared<qfsim::SimUpgrade>();
  qfsim::SimUpgradeSettings settings;
  settings.loaderRestarts = false;  // the router's link stays up through the loader start
  settings.rebootRestarts = false;
  upgrade->setSettings(settings);
  qfsim::SimUpgrade::attach(upgrade, bus.entities, bus.module->protocol);
  bus.start();
  qftest::TempFolder store;
  qftest::TempFolder folder;
  const std::string file = folder / "update.bird";
  qftest::WriteWholeFile(file, _bird(77));

  // Another run on the module keeps the update at its start, with the router held.
  std::optional<HeldLock> other(std::in_place, ModuleLock::OpenShared(ModuleLock::PathFor(kSerial)));
  ASSERT_TRUE(other->held);
  qftest::UpdaterProgram update({"-U", "-d", "12ABCD", "-r", "22220001", "-f", file, "-i", store.path()});
  ASSERT_TRUE(update.waitForOutput("Waiting for another run on module [0012ABCD]", std::chrono::seconds(30)));
  qftest::UpdaterProgram scan({"-D", "-r", "22220001", "-t", "TCPIP", "-i", store.path()});
  EXPECT_TRUE(scan.waitForOutput("Waiting for another run on module [22220001]", std::chrono::seconds(30)));
  other.reset();

  const UpdaterResult updated = update.finish(std::chrono::seconds(120));
  EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(updated.out.find("Waiting for another run"), updated.out.rfind("Waiting for another run"))
      << "the update waited for itself: " << updated.out;
  EXPECT_TRUE(_committed(*upgrade) == _payload(_bird(77), folder)) << "the module does not hold the build sent";
  const UpdaterResult listed = scan.finish(std::chrono::seconds(120));
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(_has(listed.out, "    0012ABCD  40       02      QF-Core")) << listed.out;
}

// Two stores (two users, sudo beside a plain user, two "-i" folders) meet at the module's lock:
// the second update waits for the first, and each installs its own build whole, one after the
// other.
TEST(ProgramUpdate, TwoStoresUpdateOneModuleOneAfterTheOther) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.sim.started);
  qftest::TempFolder other;
  const std::string otherFolder = other / "updater/0012ABCD";
  std::filesystem::create_directories(otherFolder);
  qftest::WriteWholeFile(bench.deviceFolder() + "/5001.bird", _bird(5001));
  qftest::WriteWholeFile(otherFolder + "/5002.bird", _bird(5002));
  qftest::UpdaterProgram first({"-U", "-d", "12ABCD", "-b", "5001", "-i", bench.store.path()});
  ASSERT_TRUE(first.waitForOutput("Transferring loader", std::chrono::seconds(60)));
  qftest::UpdaterProgram second({"-U", "-d", "12ABCD", "-b", "5002", "-i", other.path()});
  EXPECT_TRUE(second.waitForOutput("Waiting for another run on module [0012ABCD]", std::chrono::seconds(60)));
  const UpdaterResult a = first.finish(std::chrono::seconds(120));
  const UpdaterResult b = second.finish(std::chrono::seconds(120));
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_TRUE(bench.committed() == _payload(_bird(5001), bench.folder) + _payload(_bird(5002), bench.folder))
      << "the two updates were interleaved";
}

// A run that holds the store (a download stopped with Ctrl-Z) keeps an update waiting a bounded
// time, said, and never makes it a failure: the module has its firmware, and the update says that
// it was not recorded, whether the wait ran out or Ctrl-C ended it. The store is left as it was.
TEST(ProgramUpdate, ABusyStoreLeavesAnUpdateDoneButUnrecorded) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.sim.started);
  const std::string file = bench.birdFile(77);
  const std::string folder = bench.deviceFolder();
  qftest::WriteWholeFile(folder + "/.settings", "LATEST_DOWNLOAD=180.bird\n");
  HeldLock download(::open((folder + "/.store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(download.held);
  const auto before = _snapshot(bench.store.path());
  const Args update{"-U", "-d", "12ABCD", "-f", file, "-i", bench.store.path()};

  qftest::UpdaterProgram stopped(update);
  ASSERT_TRUE(stopped.waitForOutput("Waiting for another run using the store of module [0012ABCD] (at most 15 s)",
                                    std::chrono::seconds(60)));
  stopped.signal(SIGINT);
  const UpdaterResult interrupted = stopped.finish();
  EXPECT_EQ(interrupted.status, 0) << interrupted.out << interrupted.err;
  EXPECT_TRUE(_has(interrupted.err, "Interrupted: the module was updated, but the update was not recorded"))
      << interrupted.err;

  const UpdaterResult waited = qftest::RunUpdater(update);
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_TRUE(_has(waited.err,
                   "The update of module [0012ABCD] was done, but it was not recorded in the store: another run "
                   "still held its lock " +
                       folder + "/.store.lock after 15 s"))
      << waited.err;
  EXPECT_TRUE(_has(waited.out, "Update time: ")) << waited.out;
  EXPECT_TRUE(_snapshot(bench.store.path()) == before) << "the store changed";
  EXPECT_TRUE(bench.committed() == _payload(_bird(77), bench.folder) + _payload(_bird(77), bench.folder));
}

// A store lock that cannot be taken (its file is a folder) fails the download, said with the
// reason, rather than letting it go on unlocked beside another run; the store is left as it was.
TEST(ProgramUpdate, AStoreLockThatCannotBeTakenFailsTheDownload) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.server.running());
  const std::string folder = bench.deviceFolder();
  std::filesystem::create_directory(folder + "/.store.lock");
  qftest::WriteWholeFile(folder + "/.settings", "LATEST_DOWNLOAD=100.bird\n");
  const auto before = _snapshot(bench.store.path());
  const UpdaterResult result = bench.run({"-G", "-d", "12ABCD", "-b", "180"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(_has(result.err, "the store folder of module [0012ABCD] cannot be locked: its lock " + folder +
                                   "/.store.lock cannot be taken: Is a directory"))
      << result.err;
  EXPECT_TRUE(_snapshot(bench.store.path()) == before) << "the store changed";
}

// A store that cannot be written (read-only, or a full disk) stops no update given a file: the
// module is updated, the run says why the transfer was not recorded, and the store is left as
// it was. A download into the full store fails with the system's reason and leaves it as it was.
TEST(ProgramUpdate, AnUnwritableStoreStopsNoUpdate) {
  QF_REQUIRE_PRIVATE_NETWORK();
  Bench bench;
  ASSERT_TRUE(bench.sim.started && bench.server.running());
  const std::string file = bench.birdFile(77);
  const std::string root = bench.store.path();
  const std::string folder = bench.deviceFolder();
  ASSERT_EQ(bench.run({"-G", "-d", "12ABCD", "-b", "180"}).status, 0);
  const auto before = _snapshot(root);
  const Args update{"-U", "-d", "12ABCD", "-f", file};

  // Read-only: a bind mount of the store over itself, made read-only.
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only mount can be made here: " << std::strerror(errno);
  const UpdaterResult readOnly = bench.run(update);
  EXPECT_EQ(readOnly.status, 0) << readOnly.out << readOnly.err;
  EXPECT_TRUE(_has(readOnly.err, "was done, but it was not recorded in the store: ")) << readOnly.err;
  EXPECT_TRUE(_has(readOnly.err, "Read-only file system")) << readOnly.err;
  ASSERT_EQ(::umount(root.c_str()), 0);
  EXPECT_TRUE(_snapshot(root) == before) << "the store changed";

  // Full: a small file system of its own holding the store, filled up.
  qftest::TempFolder small;
  ASSERT_EQ(::mount("qf-small", small.path().c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  std::filesystem::copy(root + "/updater", small / "updater", std::filesystem::copy_options::recursive);
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  const auto full = _snapshot(small.path());
  const Args inSmall{"-i", small.path()};
  Args smallUpdate = update;
  smallUpdate.insert(smallUpdate.end(), inSmall.begin(), inSmall.end());
  const UpdaterResult noSpace = qftest::RunUpdater(smallUpdate);
  EXPECT_EQ(noSpace.status, 0) << noSpace.out << noSpace.err;
  EXPECT_TRUE(_has(noSpace.err, "was done, but it was not recorded in the store: ")) << noSpace.err;
  EXPECT_TRUE(_has(noSpace.err, "No space left on device")) << noSpace.err;
  const UpdaterResult download =
      qftest::RunUpdater({"-G", "-d", "12ABCD", "-b", "250", "-i", small.path(), "-u", bench.server.baseUrl()});
  EXPECT_EQ(download.status, 1) << download.out << download.err;
  EXPECT_TRUE(_has(download.err, "Failed to write file with 6: No space left on device")) << download.err;
  EXPECT_TRUE(_snapshot(small.path()) == full) << "the store changed";
  ::umount(small.path().c_str());
  EXPECT_TRUE(bench.committed() == _payload(_bird(77), bench.folder) + _payload(_bird(77), bench.folder));
}

}  // namespace
