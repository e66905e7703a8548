/*
 * Tests the on-disk store of update builds: a root folder with one folder per device serial
 * number, each holding a .settings file and build files. Each test makes a store over the
 * fixture's fresh temporary folder and adds devices through AddDevice. It then checks what
 * FindDevice, FindLocalBuilds, FileExists, WriteFile and ReadBirdFile see on disk, and the lines
 * logged at the updater debug level. Cases that need lowered rights, a file size limit or a killed
 * writer run through the child-process helpers and are judged by the status those helpers return.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/UpdaterStore.h"
#include "support/bird_generator.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using qftest::ReadWholeFile;
using qftest::WriteWholeFile;

namespace {

// Every test gets its own temporary folder, and root is a path inside it that only the test itself
// creates, through the store's constructor or as a plain file.
class UpdaterStoreTest : public testing::Test {
 protected:
  qftest::TempFolder folder;
  // Members initialize in declaration order, so folder exists before root reads its path; swapping
  // the two lines would read an unconstructed folder.
  std::string root = folder / "updater";
};

// The exception text of a call that must throw std::runtime_error.
std::string thrown(const std::function<void()>& call) {
  // Only std::runtime_error is caught, so any other exception still fails the test. A call that
  // returns normally yields a marker text that no expected message equals, so the comparison fails
  // with a readable value.
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST_F(UpdaterStoreTest, RootIsCreatedWithItsParents) {
  // Neither a nor a/b exists yet, so the constructor must create every missing parent, not just
  // the last folder.
  std::string deep = folder / "a/b/updater";
  // The capture starts before the first store, so the creation message is recorded.
  qftest::LogCapture log(Log::DEBUG_Updater);
  UpdaterStore store(deep.c_str());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_STREQ(store.BasePath(), deep.c_str());
  EXPECT_TRUE(log.contains("UpdaterStore: Created directory [" + deep + "].\n"));
  // A second store over the same folder does not throw; it only logs that the folder is already
  // there.
  UpdaterStore again(deep.c_str());
  EXPECT_TRUE(log.contains("UpdaterStore: [" + deep + "] already exists.\n"));
}

TEST_F(UpdaterStoreTest, AFileInThePlaceOfAFolderIsRefused) {
  WriteWholeFile(root, "not a folder");
  EXPECT_EQ(thrown([&] { UpdaterStore store(root.c_str()); }), "UpdaterStore: " + root + " exists and is a file");
  fs::remove(root);
  UpdaterStore store(root.c_str());
  // The root is now a real folder, so the refusal comes from AddDevice meeting a file where the
  // serial folder 0012ABCD belongs.
  WriteWholeFile(root + "/0012ABCD", "not a folder");
  EXPECT_EQ(thrown([&] { store.AddDevice(0x0012ABCD); }), "UpdaterStore: " + root + "/0012ABCD exists and is a file");
}

TEST_F(UpdaterStoreTest, ReadOnlyFoldersRefuseNewFolders) {
  UpdaterStore store(root.c_str());
  int status = qftest::runUnprivileged(folder.path(), [&] {
    // The child returns 4 when it cannot set up the read-only folders and 2 when the messages are
    // wrong, so a setup failure is told apart from a real one.
    if (chmod(folder.path().c_str(), 0555) != 0 || chmod(root.c_str(), 0555) != 0) return 4;
    std::string beside = folder / "other";
    std::string first = thrown([&] { UpdaterStore other(beside.c_str()); });
    std::string second = thrown([&] { store.AddDevice(0x0012ABCD); });
    // rfind from position 0 matches only at the start, making this a prefix test; the system error
    // text after "error " varies and is left unchecked.
    bool refused = first.rfind("UpdaterStore: Could not create directory " + beside + " error ", 0) == 0 &&
                   second.rfind("UpdaterStore: Could not create directory " + root + "/0012ABCD error ", 0) == 0;
    return refused ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(UpdaterStoreTest, AddDeviceMakesTheSerialFolderAndLoadsItsSettings) {
  UpdaterStore store(root.c_str());
  // The number is named by eight upper-case hex digits, so 0x0012ABCD becomes the folder 0012ABCD.
  UpdaterStoreItem item = store.AddDevice(0x0012ABCD);
  EXPECT_EQ(item.base, root);
  EXPECT_EQ(item.name, "0012ABCD");
  EXPECT_EQ(item.type, STORE_ITEM_FOLDER);
  EXPECT_TRUE(item.IsValid());
  EXPECT_TRUE(fs::is_regular_file(root + "/0012ABCD/.settings"));
  item.settings.Add(KEY_LATEST_DOWNLOAD, "123.bird");
  item.settings.Save(nullptr);

  // The string form reopens the existing folder and loads the settings saved above instead of
  // starting empty.
  UpdaterStoreItem again = store.AddDevice("0012ABCD");
  EXPECT_EQ(again.settings.GetString(KEY_LATEST_DOWNLOAD, ""), "123.bird");
  EXPECT_FALSE(UpdaterStoreItem().IsValid());
}

// A folder whose name merely contains the serial number (a kept-aside copy) is never the
// device's entry, whichever is listed first.
TEST_F(UpdaterStoreTest, FindDeviceTakesOnlyTheFolderNamedExactlyByTheSerial) {
  UpdaterStore store(root.c_str());
  // The look-alikes are made before the real folder, and each records its own name under WHICH, so
  // the check below shows whose settings FindDevice loaded.
  for (const char* name : {"0012ABCD.old", "X0012ABCD", "0012ABCD"}) {
    UpdaterStoreItem item = store.AddDevice(name);
    item.settings.Add("WHICH", name);
    item.settings.Save(nullptr);
  }

  qftest::LogCapture log(Log::DEBUG_Updater);
  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice(0x0012ABCD, &item));
  EXPECT_EQ(item.name, "0012ABCD");
  EXPECT_EQ(item.base, root);
  EXPECT_EQ(item.type, STORE_ITEM_FOLDER);
  EXPECT_EQ(item.settings.GetString("WHICH", ""), "0012ABCD");
  EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Found 0012ABCD.\n"));

  // A null out pointer is accepted when only the yes or no matters.
  EXPECT_FALSE(store.FindDevice("12AB", nullptr)) << "a part of a name finds nothing";
  fs::remove_all(root + "/0012ABCD");
  EXPECT_FALSE(store.FindDevice(0x0012ABCD, nullptr)) << "only look-alikes are left";
  UpdaterStoreItem untouched;
  // A failed search leaves the out item as it was, still invalid.
  EXPECT_FALSE(store.FindDevice(0x0012ABCE, &untouched));
  EXPECT_FALSE(untouched.IsValid());
  EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Not Found 0012ABCE.\n"));
}

TEST_F(UpdaterStoreTest, MissingRootFindsNothing) {
  UpdaterStore store(root.c_str());
  fs::remove_all(root);
  std::vector<UpdaterStoreItem> items;
  EXPECT_FALSE(store.FindDevice(0x0012ABCD, nullptr));
  // A missing root is not an error for FindLocalBuilds: it returns true and adds nothing.
  EXPECT_TRUE(store.FindLocalBuilds(0x0012ABCD, items));
  EXPECT_TRUE(items.empty());
}

TEST_F(UpdaterStoreTest, LocalBuildsListEveryEntryButHiddenOnes) {
  UpdaterStore store(root.c_str());
  UpdaterStoreItem device = store.AddDevice(0x0012ABCD);
  ASSERT_EQ(device.WriteFile("12345.bird", reinterpret_cast<const uint8_t*>("x"), 1), aErrNone);
  WriteWholeFile(root + "/0012ABCD/notes.txt", "not a bird");
  // Names beginning with a dot, this leftover and .settings, are the hidden entries that the
  // listing must skip.
  WriteWholeFile(root + "/0012ABCD/.tmp-1-1", "left over from a crash");
  fs::create_directory(root + "/0012ABCD/sub");

  // FindLocalBuilds appends, so the one default item stays first and the three visible entries
  // follow, giving four.
  std::vector<UpdaterStoreItem> items(1);  // what is there already stays
  EXPECT_TRUE(store.FindLocalBuilds(0x0012ABCD, items));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0].IsValid());
  std::map<std::string, store_item_t> found;
  for (size_t i = 1; i < items.size(); ++i) {
    found[items[i].name] = items[i].type;
    EXPECT_EQ(items[i].base, root + "/0012ABCD");
  }
  EXPECT_EQ(found, (std::map<std::string, store_item_t>{
                       {"12345.bird", STORE_ITEM_FILE}, {"notes.txt", STORE_ITEM_FILE}, {"sub", STORE_ITEM_FOLDER}}));
  // A file has no settings folder: its settings live in memory only.
  for (const auto& item : items) {
    if (item.type != STORE_ITEM_FILE) continue;
    // Exactly two values, the created and updated times, with no keys read from disk.
    EXPECT_EQ(item.settings.Values().size(), 2u) << item.name;
    EXPECT_NE(item.settings["CREATED_TIME"], nullptr);
    EXPECT_NE(item.settings["UPDATED_TIME"], nullptr);
  }
  // sub was made with create_directory and had no .settings; listing it as a folder entry created
  // one.
  EXPECT_TRUE(fs::exists(root + "/0012ABCD/sub/.settings"));

  std::vector<UpdaterStoreItem> none;
  EXPECT_TRUE(store.FindLocalBuilds(0x00000001, none));
  EXPECT_TRUE(none.empty());
}

TEST_F(UpdaterStoreTest, FileExistsMatchesPartOfAName) {
  UpdaterStore store(root.c_str());
  UpdaterStoreItem device = store.AddDevice(0x0012ABCD);
  WriteWholeFile(root + "/0012ABCD/12345.bird", "x");
  // FileExists matches any part of an entry name: "12345" and ".bird" are parts of 12345.bird, and
  // ".settings" finds the hidden settings file.
  for (const char* part : {"12345.bird", "12345", ".bird", ".settings"}) EXPECT_TRUE(device.FileExists(part)) << part;
  for (const char* part : {"123456", "99999.bird"}) EXPECT_FALSE(device.FileExists(part)) << part;
}

TEST_F(UpdaterStoreTest, WriteFileReplacesTheWholeFile) {
  UpdaterStore store(root.c_str());
  UpdaterStoreItem device = store.AddDevice(0x0012ABCD);
  const std::string path = root + "/0012ABCD/12345.bird";
  // Writing the longer text first shows the later write does not leave its tail behind.
  const std::string longer = "a longer first version", shorter = "short";
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  EXPECT_EQ(device.WriteFile("12345.bird", bytes(longer), longer.size()), aErrNone);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(device.WriteFile("12345.bird", bytes(shorter), shorter.size()), aErrNone);
  EXPECT_EQ(ReadWholeFile(path), shorter);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "the new contents keep the file's permissions";
  // Null data and a path into a missing subfolder both report aErrNotFound and leave the file
  // unchanged.
  EXPECT_EQ(device.WriteFile("12345.bird", nullptr, 4), aErrNotFound);
  EXPECT_EQ(device.WriteFile("missing/12345.bird", bytes(shorter), shorter.size()), aErrNotFound);
  EXPECT_EQ(ReadWholeFile(path), shorter);
  // Two entries are .settings and 12345.bird.
  size_t entries = std::distance(fs::directory_iterator(root + "/0012ABCD"), fs::directory_iterator());
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

// A write that cannot finish reports its failure and leaves the earlier file whole.
TEST_F(UpdaterStoreTest, FailedWriteKeepsTheOldFile) {
  UpdaterStore store(root.c_str());
  UpdaterStoreItem device = store.AddDevice(0x0012ABCD);
  const std::string folderPath = root + "/0012ABCD";
  const std::string old = "the old build";
  // 64 KiB of data is far past the 4096-byte limit the first two cases impose.
  const std::string big(64 * 1024, 'n');
  auto writeBig = [&] {
    return static_cast<int>(device.WriteFile("12345.bird", reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  };
  struct Case {
    const char* name;
    std::function<int()> run;
    int status;
  };
  // Each case pairs a failure with the status it must yield; 99 marks a chmod that failed in
  // setup, a value no case expects.
  const Case cases[] = {
      {"short write", [&] { return qftest::runWithFileSizeLimit(4096, qftest::FileSizeBreach::ShortWrite, writeBig); },
       static_cast<int>(aErrIO)},
      {"killed while writing",
       [&] { return qftest::runWithFileSizeLimit(4096, qftest::FileSizeBreach::Crash, writeBig); }, -1},
      {"read-only folder",
       [&] {
         return qftest::runUnprivileged(folder.path(),
                                        [&] { return chmod(folderPath.c_str(), 0555) == 0 ? writeBig() : 99; });
       },
       static_cast<int>(aErrNotFound)},
      {"read-only file",
       [&] {
         return qftest::runUnprivileged(
             folder.path(), [&] { return chmod((folderPath + "/12345.bird").c_str(), 0444) == 0 ? writeBig() : 99; });
       },
       static_cast<int>(aErrNotFound)},
  };
  for (const Case& c : cases) {
    // The old content is written again before each case, so every case starts from the same whole
    // file.
    WriteWholeFile(folderPath + "/12345.bird", old);
    EXPECT_EQ(c.run(), c.status) << c.name;
    EXPECT_EQ(ReadWholeFile(folderPath + "/12345.bird"), old) << c.name;
    // The folder's mode is set back after each case, so the next case and the temporary folder's
    // cleanup can write there.
    chmod(folderPath.c_str(), 0755);
  }
  std::vector<UpdaterStoreItem> items;
  store.FindLocalBuilds(0x0012ABCD, items);
  ASSERT_EQ(items.size(), 1u) << "a crash's leftover is never listed as a build";
  EXPECT_EQ(items[0].name, "12345.bird");
}

TEST_F(UpdaterStoreTest, ReadBirdFileLoadsOnlyRealBirdFiles) {
  UpdaterStore store(root.c_str());
  UpdaterStoreItem device = store.AddDevice(0x0012ABCD);
  const std::string deviceFolder = root + "/0012ABCD";
  namespace bird = qftest::bird;
  bird::writeFile(deviceFolder + "/12345.bird", bird::makeBirdFile({}));
  bird::writeFile(deviceFolder + "/666.bird", bird::makeBroken(bird::Broken::BlockPastBody));
  WriteWholeFile(deviceFolder + "/notes.txt", "not a bird file");

  // The default Build from the generator carries build number 12345, which GetBuild reads back.
  EXPECT_EQ(device.ReadBirdFile("12345.bird").GetBuild(), 12345u);
  EXPECT_EQ(thrown([&] { device.ReadBirdFile("notes.txt"); }), "Invalid bird " + deviceFolder + "/notes.txt");
  EXPECT_EQ(thrown([&] { device.ReadBirdFile("absent.bird"); }), "Invalid bird " + deviceFolder + "/absent.bird");
  // A file with a valid outer wrapping but a block running past the body fails later, with a
  // different message from the non-bird and missing files.
  EXPECT_EQ(thrown([&] { device.ReadBirdFile("666.bird"); }), "Failed to load bird data");
}

TEST(BuildPath, JoinsPartsAsTheyAre) {
  // Parts are joined with one slash between each and nothing trimmed; nullptr ends the list. "a/"
  // and "b" give a double slash, and an empty first part gives a leading slash.
  EXPECT_EQ(BuildPath("a", "b", ".settings", nullptr), "a/b/.settings");
  EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
  EXPECT_EQ(BuildPath("a", nullptr), "a");
  EXPECT_EQ(BuildPath("", "b", nullptr), "/b");
}

}  // namespace
