// Downloads and server build lists against the test update server over loopback HTTP, into a
// store in a temporary folder. The download's server request runs on a worker thread while the
// calling thread turns the spinner.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "store/KeyValueStore.h"
#include "store/StoreAccess.h"
#include "support/bird_generator.h"
#include "support/loopback_tcp.h"
#include "support/recording_display.h"
#include "support/temp_folder.h"
#include "support/update_server_process.h"
#include "updater/Updater.h"
#include "updateserver/HTTPRequest.h"

using StoreAccess::_createUpdaterStore;

namespace {

using qftest::RecordingDisplay;
using qftest::TempFolder;
using qftest::UpdateServerProcess;
using Clock = std::chrono::steady_clock;

// The device folder name kDevice is this serial in eight upper-case hex digits; stored() and
// settings() build their paths from it.
constexpr uint32_t kSerial = 0x0012ABCD;
const std::string kDevice = "0012ABCD";

// A real bird file of the build, as the server hands it out.
std::string _birdText(uint32_t build) {
  // Every field other than build and seed keeps its default, and the seed follows the build
  // number, so build 5 and build 12 are generated from different inputs.
  qftest::bird::Build made;
  made.build = build;
  made.seed = build;
  const qftest::bird::Bytes bytes = qftest::bird::makeBirdFile(made);
  return std::string(bytes.begin(), bytes.end());
}
// kFive and kTwelve are made once, before any test runs, so the files handed to the server and the
// files expected back in the store are the same bytes.
const std::string kFive = _birdText(5);
const std::string kTwelve = _birdText(12);

// Stalled transfers end after about a second instead of half a minute.
struct QuickGiveUp {
  // SetLimits changes limits for the whole process, so holding one of these lowers them for every
  // request made while it lives; the destructor puts back default HTTPLimits so later tests start
  // from the program's own values.
  QuickGiveUp() {
    HTTPLimits limits;
    limits.connectTimeoutMs = 2000;
    // One second is the low-speed window: a transfer that moves too little for that long is
    // dropped, which keeps the stall tests short.
    limits.lowSpeedSeconds = 1;
    HTTPRequest::SetLimits(limits);
  }
  ~QuickGiveUp() { HTTPRequest::SetLimits(HTTPLimits{}); }
};

// A server offering builds 5 and 12 for kSerial, a fresh store and an Updater on both.
class Download : public ::testing::Test {
 protected:
  // fault is handed to the test server process; subclasses below pass "badbase64", "wrapped" and
  // "stallbird", plain tests get "none".
  explicit Download(const std::string& fault = "none") : server(fault) {}
  void SetUp() override {
    // If the server process did not come up, the test stops here instead of failing later on every
    // request.
    ASSERT_TRUE(server.running());
    server.addBuild(kSerial, "5", kFive, "1.0.5");
    // Build 12 carries payload (kTwelve), the newer of the two, so a download with no build named
    // picks it.
    server.addBuild(kSerial, "12", payload, "2.10.4");
  }
  // Reads a file from this device's folder in the store; a test below expects "" for a build that
  // was never written.
  std::string stored(const std::string& name) const {
    return qftest::ReadWholeFile(store + "/" + kDevice + "/" + name);
  }
  // A new KeyValueStore on each call, so each check reads the device's .settings as it is on disk
  // at that moment.
  KeyValueStore settings() const { return KeyValueStore((store + "/" + kDevice + "/.settings").c_str()); }
  // Looks for piece in every request line the server recorded. The pieces include the trailing
  // "&", so "bld=12&" does not match a request for build 120.
  bool asked(const std::string& piece) const {
    auto all = server.requests();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& r) { return r.find(piece) != std::string::npos; });
  }

  // Members are built in declaration order. quick lowers the limits before the server and updater
  // exist, folder comes before store (store is a path inside it), and updater comes last because
  // it needs the URL, store and display. Destruction runs in reverse, so quick restores the limits
  // after everything else is gone.
  const std::string payload = kTwelve;
  QuickGiveUp quick;
  UpdateServerProcess server;
  TempFolder folder;
  std::string store = folder / "store";
  RecordingDisplay display;
  Updater updater{server.baseUrl(), store, display};
};

TEST_F(Download, NewestBuildLandsInTheNewDeviceFolderAndIsNoted) {
  // An empty build with no override means the newest build the server offers. The return value is
  // the number of the build that was stored, here 12.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 12u);

  EXPECT_EQ(stored("12.bird"), payload);
  KeyValueStore noted = settings();
  // The settings name the stored file, not the bare build number.
  EXPECT_EQ(noted.GetString(KEY_LATEST_DOWNLOAD, ""), "12.bird");
  const std::string date = noted.GetString(KEY_LAST_DOWNLOAD_DATE, "");
  EXPECT_FALSE(date.empty());
  // The date must fit on one line of the settings file.
  EXPECT_EQ(date.find('\n'), std::string::npos);
  // The info messages come in this order: retrieve, validate with the server, then confirm.
  EXPECT_EQ(display.infos(),
            (std::vector<std::string>{"Retrieving build 12", "Validating build 12 with server", "Build 12 is valid"}));
  EXPECT_TRUE(display.errors().empty());
  std::vector<std::string> events = display.all();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[3], "spin [Downloading]");
  // Whatever else was drawn, the spinner is turned off last.
  EXPECT_EQ(events.back(), "spin off");
  EXPECT_TRUE(asked("bld=12&") && asked("no_cal=false&"));
}

TEST_F(Download, GivenBuildAndNoCalibrationChoiceReachTheRequest) {
  // A named build overrides the newest. The fourth argument, true, must reach the server as
  // no_cal=true.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "5", false, true), 5u);
  EXPECT_EQ(stored("5.bird"), kFive);
  EXPECT_EQ(settings().GetString(KEY_LATEST_DOWNLOAD, ""), "5.bird");
  EXPECT_TRUE(asked("bld=5&") && asked("no_cal=true&"));
}

TEST_F(Download, OverrideRequestsABuildTheListLacks) {
  // With the override flag set, build 7 is requested even though the server's list lacks it, and
  // validation is skipped. The server has no such file, so the call returns 0 with two errors.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "7", true, false), 0u);
  EXPECT_TRUE(asked("bld=7&"));
  EXPECT_EQ(display.infos(),
            (std::vector<std::string>{"Retrieving build 7", "Override specified, skipping validation of build 7"}));
  EXPECT_EQ(display.errors(), (std::vector<std::string>{"Download failed", "Failed to retrieve a valid BIRD file"}));
}

// Each refusal ends the download with its message before the build file is asked for.
TEST_F(Download, RefusalsNameTheirReason) {
  struct Case {
    uint32_t serial;
    const char* build;
    const char* error;
    // serverAsked says whether any request reached the server before the refusal.
    bool serverAsked;
  } cases[] = {
      {kSerial, "abc", "Build number 'abc' must be an number", false},
      {kSerial, "12abc", "Build number '12abc' must be an number", false},
      {kSerial, "4294967296", "Build number '4294967296' must be an number", false},
      {0, "", "Serial Number must be non-zero", false},
      {0x0BADBAD0, "", "No build information for device", true},
      {kSerial, "7", "No valid build 7", true},
  };
  // Each case gets its own Updater and display, so errors() holds only that case's messages. All
  // of them share the fixture's store and server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RecordingDisplay seen;
    Updater fresh(server.baseUrl(), store, seen);
    // Counting requests beforehand tells whether this case sent any. Bad build text and a zero
    // serial are refused locally; an unknown serial and a build missing from the list are refused
    // after asking the server.
    const size_t before = server.requests().size();
    EXPECT_EQ(fresh.Download_Firmware(c.serial, c.build, false, false), 0u);
    EXPECT_EQ(seen.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(server.requests().size() > before, c.serverAsked);
    // Checked over the whole request log: no case in this table ever asks for a build file.
    EXPECT_FALSE(asked("op=bird"));
  }
}

TEST_F(Download, StoreThatCannotBeMadeStopsTheDownload) {
  // A plain file at the store's root path makes creating the store fail.
  qftest::WriteWholeFile(store, "a file where the store should be");
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
  ASSERT_EQ(display.errors().size(), 1u);
  // The message names Download_Firmware as the caller and is followed by the store's own reason.
  EXPECT_EQ(display.errors()[0].rfind("Failed to Create UpdaterStore in: Download_Firmware - Exception: ", 0), 0u);
  // No build query went out, so the store is created before the server is asked anything.
  EXPECT_FALSE(asked("op=qu"));
}

// A file in place of the device's folder: the download cannot be written and fails.
TEST_F(Download, FileInPlaceOfTheDeviceFolderFailsTheWrite) {
  // The store is made first, so only the device folder is missing when the file takes its place.
  ASSERT_NE(_createUpdaterStore(display, store, "test"), nullptr);
  qftest::WriteWholeFile(store + "/" + kDevice, "not a folder");
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
  ASSERT_EQ(display.errors().size(), 1u);
  EXPECT_EQ(display.errors()[0].rfind("Failed to write file with 3: ", 0), 0u) << display.errors()[0];
  // The reason text comes from the failed write into a path whose parent is a plain file.
  EXPECT_NE(display.errors()[0].find("Not a directory"), std::string::npos) << display.errors()[0];
  // The blocking file is left as it was.
  EXPECT_EQ(qftest::ReadWholeFile(store + "/" + kDevice), "not a folder");
}

// A build that cannot be written leaves the settings naming the build stored before it.
TEST_F(Download, FailedWriteKeepsTheLastStoredBuildNoted) {
  // Storing build 5 first gives the settings a build name and a date to keep.
  ASSERT_EQ(updater.Download_Firmware(kSerial, "5", false, false), 5u);
  const std::string date = settings().GetString(KEY_LAST_DOWNLOAD_DATE, "");
  // A directory at the target path makes writing 12.bird fail after the transfer has succeeded.
  std::filesystem::create_directory(store + "/" + kDevice + "/12.bird");  // where the file should go

  EXPECT_EQ(updater.Download_Firmware(kSerial, "12", false, false), 0u);
  ASSERT_EQ(display.errors().size(), 1u);
  EXPECT_EQ(display.errors()[0].rfind("Failed to write file with ", 0), 0u);
  // Both keys keep their earlier values, so the settings are changed only after the file has been
  // written.
  EXPECT_EQ(settings().GetString(KEY_LATEST_DOWNLOAD, ""), "5.bird");
  EXPECT_EQ(settings().GetString(KEY_LAST_DOWNLOAD_DATE, ""), date);
  EXPECT_EQ(stored("5.bird"), kFive);
}

TEST_F(Download, ServerListsItsBuildsWithVersions) {
  // Newest version first: 2.10.4 for build 12 comes before 1.0.5 for build 5.
  EXPECT_EQ(updater.Get_BuildList(kSerial), (Updater::BuildList{{"12", "2.10.4"}, {"5", "1.0.5"}}));
  EXPECT_TRUE(display.errors().empty());
}

class DownloadBadBase64 : public Download {
 protected:
  // This server's build replies are text that the Base64 decoder refuses.
  DownloadBadBase64() : Download("badbase64") {}
};

TEST_F(DownloadBadBase64, NothingIsStoredOrNoted) {
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
  EXPECT_EQ(display.errors(), std::vector<std::string>{"Failed to retrieve a valid BIRD file"});
  EXPECT_EQ(stored("12.bird"), "");
  // The "none" default shows the key was never written.
  EXPECT_EQ(settings().GetString(KEY_LATEST_DOWNLOAD, "none"), "none");
}

// Bytes that are no bird file never reach the store: the earlier build and its key stay.
TEST_F(Download, ABuildThatDoesNotLoadIsNeitherStoredNorNoted) {
  // The server encodes 45 MiB before its first byte, longer than the fixture's one-second give-up
  // on a loaded machine: nothing stalls here, so the transfer gets the program's own limits.
  HTTPRequest::SetLimits(HTTPLimits{});
  // Build 5 is stored first, so every case can check that the earlier build and its key survive.
  ASSERT_EQ(updater.Download_Firmware(kSerial, "5", false, false), 5u);
  const qftest::bird::Bytes truncated = qftest::bird::makeBroken(qftest::bird::Broken::TruncatedStream);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"ASCII text", "this is no firmware at all\n"},
      {"a truncated zlib stream", std::string(truncated.begin(), truncated.end())},
      {"45 MiB of zero bytes", std::string(size_t{45} << 20, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The build 12 offered by the server gets this case's bytes.
    server.addBuild(kSerial, "12", c.bytes, "2.10.4");
    RecordingDisplay shown;
    // A fresh Updater and display per case, so back() is this case's last error.
    Updater fetcher(server.baseUrl(), store, shown);
    EXPECT_EQ(fetcher.Download_Firmware(kSerial, "12", false, false), 0u);
    ASSERT_FALSE(shown.errors().empty());
    // The message names the server's file for build 12; the reason follows the prefix and differs
    // between cases.
    EXPECT_EQ(shown.errors().back().rfind("Failed to retrieve a valid BIRD file: the server's file for build 12 ", 0),
              0u)
        << shown.errors().back();
    EXPECT_FALSE(std::filesystem::exists(store + "/" + kDevice + "/12.bird"));
    EXPECT_EQ(stored("5.bird"), kFive);
    EXPECT_EQ(settings().GetString(KEY_LATEST_DOWNLOAD, ""), "5.bird");
    // The device folder must hold exactly these three entries. Any temporary file left by the load
    // check would show up here.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(store + "/" + kDevice))
      left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".settings", ".store.lock", "5.bird"})) << "no leftover of the check";
  }
}

class DownloadWrapped : public Download {
 protected:
  // This server splits the Base64 text of a build over several lines.
  DownloadWrapped() : Download("wrapped") {}
};

TEST_F(DownloadWrapped, ABuildWrappedIntoLinesIsStoredWhole) {
  EXPECT_EQ(updater.Download_Firmware(kSerial, "12", false, false), 12u);
  // All lines are decoded together, so the stored file matches the build whole.
  EXPECT_EQ(stored("12.bird"), kTwelve);
  EXPECT_TRUE(display.errors().empty());
}

class DownloadStalled : public Download {
 protected:
  DownloadStalled() : Download("stallbird") {}
};

// The build request never gets an answer: the transfer gives up, the spinner turned every
// 100 ms meanwhile, and the download fails with both messages.
TEST_F(DownloadStalled, GivesUpInBoundedTimeWithTheSpinnerTurning) {
  const auto start = Clock::now();
  // The stalled build request ends through the transfer limits lowered by the fixture, not through
  // a reply.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(display.errors(), (std::vector<std::string>{"Download failed", "Failed to retrieve a valid BIRD file"}));
  const std::vector<std::string> events = display.all();
  const auto turns = std::count(events.begin(), events.end(), "spin [Downloading]");
  // Requires half the turns a 100 ms rhythm would give. For example, 1,200 ms elapsed needs 1200 /
  // 100 / 2 = 6 turns.
  EXPECT_GE(turns, elapsed.count() / 100 / 2);  // generous for a loaded machine
  // Exactly one "spin off", at the end, however many turns came before.
  EXPECT_EQ(std::count(events.begin(), events.end(), "spin off"), 1);
}

// Servers that refuse the connection or never answer: the ping fails in bounded time.
TEST(DownloadServerGone, PingFailureIsShownForEveryOperation) {
  QuickGiveUp quick;
  // Closing the listener leaves a loopback port with nothing listening, so connects to it are
  // refused.
  qftest::LoopbackListener closed;
  closed.close();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/cgi/u";
  // The "stall" server accepts a connection but never answers, the other way a ping can fail.
  UpdateServerProcess stalled("stall");
  ASSERT_TRUE(stalled.running());
  TempFolder folder;
  // Each URL gets its own Updater and display. Both share one folder, which neither operation is
  // expected to fill.
  for (const std::string& url : {refused, stalled.baseUrl()}) {
    SCOPED_TRACE(url);
    RecordingDisplay display;
    Updater updater(url, folder.path(), display);
    const auto start = Clock::now();
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
    // Download and build list both fail at the ping, so each shows the same error once: two
    // identical messages.
    EXPECT_TRUE(updater.Get_BuildList(kSerial).empty());
    // The ten-second bound covers both calls together.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    const std::string error = "Server request failed for " + url;
    EXPECT_EQ(display.errors(), (std::vector<std::string>{error, error}));
  }
}

TEST(DownloadByFingerprint, ServerNamesTheDeviceAndBuild) {
  UpdateServerProcess server;
  ASSERT_TRUE(server.running());
  server.addBuild(kSerial, "5", kFive, "1.0.5");
  server.addBuild(kSerial, "12", kTwelve, "2.10.4");
  TempFolder folder;
  RecordingDisplay display;
  Updater updater(server.baseUrl(), folder.path(), display);
  // The four words of a device fingerprint.
  const Fingerprint known{{1, 2, 3, 4}};
  // The server keys recovery entries by the four words as eight-digit hex joined by "%20", an
  // escaped blank. The entry names device 0012ABCD and build 5.
  server.addRecovery("00000001%2000000002%2000000003%2000000004", "0012ABCD", "5");

  struct Case {
    const char* build;
    uint32_t expected;
  } cases[] = {{"", 5}, {"x", 5}, {"12", 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(updater.Download_Firmware(known, c.build, false), c.expected) << c.build;
  }
  // The build is stored under the folder of the serial the server named.
  EXPECT_EQ(qftest::ReadWholeFile(folder.path() + "/0012ABCD/12.bird"), kTwelve);

  RecordingDisplay unknownDisplay;
  Updater other(server.baseUrl(), folder.path(), unknownDisplay);
  // An unknown fingerprint has no recovery entry, so the download returns 0 and shows one error.
  EXPECT_EQ(other.Download_Firmware(Fingerprint{{9, 9, 9, 9}}, "", false), 0u);
  EXPECT_EQ(unknownDisplay.errors(),
            std::vector<std::string>{"Failed to retrieve recovery information from Tarnwick update server"});
}

}  // namespace
