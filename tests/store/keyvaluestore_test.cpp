/*
 * These tests check a settings store that loads KEY=VALUE lines from a file into a sorted map,
 * reads them back through typed getters with fallbacks, and tracks whether the memory copy differs
 * from the file. A save writes the keys in key order and adds an UPDATED_TIME line only when
 * something changed. A save that fails leaves the store dirty and the old file untouched. Each
 * test gets its own temporary folder. Steps that change the working folder, drop privileges or
 * limit the file size run in a child process, so the parent can inspect the file afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <string>

#include "store/KeyValueStore.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

using qftest::ReadWholeFile;
using qftest::WriteWholeFile;
using Values = std::map<std::string, std::string>;

namespace {

// Matches the asctime layout, such as "Mon Jan  5 09:03:07 2024"; a day below 10 is padded with a
// space.
const std::regex kDate(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})");

class KeyValueStoreTest : public testing::Test {
 protected:
  qftest::TempFolder folder;
  // The fixture is built anew for each test, so every test starts with no settings file in an
  // empty folder.
  std::string settings = folder / ".settings";
};

// A long value (a long bird file path) is read back whole, and the keys after it are kept
// through the next save.
TEST_F(KeyValueStoreTest, LinesOfAnyLengthKeepTheKeysAfterThem) {
  for (const size_t length : {size_t{2035}, size_t{2047}, size_t{2048}, size_t{100000}}) {
    SCOPED_TRACE(length);
    // The path is exactly length characters long: a slash and length-1 letters.
    const std::string path = "/" + std::string(length - 1, 'p');
    // The long value comes first and again after a short key, so both a key after a long line and
    // the last key are checked.
    WriteWholeFile(settings, "A_FIRST=" + path + "\nLATEST_DOWNLOAD=5.bird\nLATEST_TRANSFER=" + path + "\nZ=1\n");
    KeyValueStore store(settings.c_str());
    // The Add makes the store dirty, so the save rewrites the whole file rather than leaving it as
    // it was.
    store.Add("LAST_DOWNLOAD_DATE", "now");
    store.Save(nullptr);
    const KeyValueStore again(settings.c_str());
    EXPECT_EQ(again.GetString("A_FIRST", ""), path);
    EXPECT_EQ(again.GetString("LATEST_DOWNLOAD", ""), "5.bird");
    EXPECT_EQ(again.GetString("LATEST_TRANSFER", ""), path);
    EXPECT_EQ(again.GetString("Z", ""), "1");
  }
}

TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithItsTimes) {
  KeyValueStore store(settings.c_str());
  std::smatch match;
  std::string text = ReadWholeFile(settings);
  // A new file holds exactly the two time lines, created and updated, and nothing else.
  ASSERT_TRUE(std::regex_match(text, match, std::regex("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n"))) << text;
  EXPECT_TRUE(std::regex_match(match[1].str(), kDate)) << match[1];
  EXPECT_TRUE(std::regex_match(match[2].str(), kDate)) << match[2];
  // Creating the file counts as saved, so the new store starts clean.
  EXPECT_FALSE(store.IsDirty());
  EXPECT_EQ(store.FileName(), settings);
}

TEST_F(KeyValueStoreTest, ReadsOnlyWellFormedSettingLines) {
  struct Case {
    const char* name;
    std::string file;
    Values values;
  };
  const Case cases[] = {
      {"later line wins, comment and short line skipped", "B=2\nA = 1\n#C=3\nA=5\nx\n", {{"A", "5"}, {"B", "2"}}},
      {"value keeps its inner = and loses trailing blanks",
       "key = value with = sign   \n",
       {{"key", "value with = sign"}}},
      {"# after blanks is part of the key", "   #x=1\n", {{"#x", "1"}}},
      {"all blanks are trimmed, CRLF included", "\t K \t=\v V \f\r\n", {{"K", "V"}}},
      {"no = or no key carries no setting", "no equals here\n=value\n  =v\nok=1\n", {{"ok", "1"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"two characters without a line end are too short", "A=", {}},
      {"last line without a line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"a long line is read whole, and the lines after it",
       "A=1\nL=" + std::string(3000, 'v') + "\nB=2\n",
       {{"A", "1"}, {"L", std::string(3000, 'v')}, {"B", "2"}}},
      {"a key holding a NUL byte carries no setting", std::string("A\0B=1\nC=2\n", 10), {{"C", "2"}}},
      {"a line of 2047 characters still fits",
       "L=" + std::string(2044, 'v') + "\nB=2\n",
       {{"L", std::string(2044, 'v')}, {"B", "2"}}},
  };
  // The same path is rewritten for each case and read by a fresh store, so no case sees the
  // previous one's values.
  for (const Case& c : cases) {
    WriteWholeFile(settings, c.file);
    KeyValueStore store(settings.c_str());
    EXPECT_EQ(store.Values(), c.values) << c.name;
    // Loading never makes the store dirty, whatever the file held.
    EXPECT_FALSE(store.IsDirty()) << c.name;
  }
}

TEST_F(KeyValueStoreTest, SavesChangesInKeyOrderWithTheUpdateTime) {
  WriteWholeFile(settings, "B=2\nA = 1\n");
  KeyValueStore store(settings.c_str());
  store.Save(nullptr);  // clean: written as it is, without a time stamp
  // Even a clean save writes the file in its normal form: "A = 1" becomes "A=1", and the keys are
  // sorted.
  EXPECT_EQ(ReadWholeFile(settings), "A=1\nB=2\n");
  store.Add("C", "3");
  store.Save(nullptr);
  std::string text = ReadWholeFile(settings);
  std::smatch match;
  // UPDATED_TIME sorts after C, so it comes last; there is no CREATED_TIME, because the file
  // already existed.
  ASSERT_TRUE(std::regex_match(text, match, std::regex("A=1\nB=2\nC=3\nUPDATED_TIME=(.*)\n"))) << text;
  EXPECT_TRUE(std::regex_match(match[1].str(), kDate));
  EXPECT_FALSE(store.IsDirty());
}

// A key that no getter can name must not become one by a save, which writes keys as text.
TEST_F(KeyValueStoreTest, AKeyWithANulByteIsNotSavedAsAnother) {
  // The explicit length keeps the bytes after the NUL, which a plain C string would cut off.
  WriteWholeFile(settings, std::string("SERIAL\0x=5\nB=2\n", 16));
  KeyValueStore store(settings.c_str());
  // Adding C forces a real save, so the NUL-bearing key would be written if the store kept it.
  store.Add("C", "3");
  store.Save(nullptr);
  const KeyValueStore again(settings.c_str());
  EXPECT_EQ(again.GetString("SERIAL", "none"), "none");
  EXPECT_EQ(again.GetString("B", ""), "2");
}

TEST_F(KeyValueStoreTest, LoadingMergesIntoWhatIsThere) {
  WriteWholeFile(settings, "A=file\n");
  KeyValueStore store;
  store.Add("A", "memory");
  store.Add("B", "memory");
  store.Load(settings.c_str());
  // A file value replaces the memory value for the same key, and keys that are only in memory
  // stay.
  EXPECT_EQ(store.Values(), (Values{{"A", "file"}, {"B", "memory"}}));
  // The store was dirty from the two Adds; the load leaves it clean.
  EXPECT_FALSE(store.IsDirty());
}

TEST_F(KeyValueStoreTest, TypedGettersFallBackOnMissingOrEmptyValues) {
  WriteWholeFile(settings, "LATEST_DOWNLOAD=123.bird\nHEX=0x1f\nBARE=ff\nYES=2\nNO=0\nD=1.5\nE=\n");
  KeyValueStore store(settings.c_str());
  // Only the leading number is read, so "123.bird" gives 123.
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 123);
  EXPECT_EQ(store.GetInt("E", 7), 7);
  EXPECT_EQ(store.GetHex("HEX", 0), 0x1Fu);
  EXPECT_EQ(store.GetHex("BARE", 0), 0xFFu);
  EXPECT_EQ(store.GetHex("E", 0xAB), 0xABu);
  // Any value other than 0 reads as true here: "2" gives true.
  EXPECT_TRUE(store.GetBOOL("YES", false));
  EXPECT_FALSE(store.GetBOOL("NO", true));
  EXPECT_TRUE(store.GetBOOL("E", true));
  EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 1.5);
  EXPECT_DOUBLE_EQ(store.GetDouble("E", 2.5), 2.5);
  // A present but empty value returns empty text; only an absent key falls back.
  EXPECT_EQ(store.GetString("E", "fallback"), "");
  EXPECT_EQ(store.GetString("ABSENT", "fallback"), "fallback");
  // A null fallback still yields empty text, never a null pointer; only operator[] returns null
  // for an absent key.
  EXPECT_EQ(store.GetString("ABSENT", nullptr), "");
  EXPECT_EQ(store["ABSENT"], nullptr);
  EXPECT_STREQ(store["D"], "1.5");
}

TEST_F(KeyValueStoreTest, NumericGetterLeavesAMissingKeyForTheNextSave) {
  WriteWholeFile(settings, "A=1\n");
  KeyValueStore store(settings.c_str());
  // The numeric getter falls back to 0 but also inserts the key with an empty value, without
  // making the store dirty.
  EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 0);
  EXPECT_FALSE(store.IsDirty());
  EXPECT_STREQ(store["LATEST_DOWNLOAD"], "");
  store.Add("A", "2");
  store.Save(nullptr);
  // The inserted key is written on the next real save, in key order between A and UPDATED_TIME.
  EXPECT_NE(ReadWholeFile(settings).find("A=2\nLATEST_DOWNLOAD=\nUPDATED_TIME="), std::string::npos);
}

TEST_F(KeyValueStoreTest, OnlyRealChangesMakeTheStoreDirty) {
  KeyValueStore other;
  other.Add("X", "1");
  struct Step {
    const char* name;
    std::function<void(KeyValueStore&)> change;
    bool dirty;
  };
  const Step steps[] = {
      {"new value", [](KeyValueStore& s) { s.Add("A", "1"); }, true},
      {"same value again", [](KeyValueStore& s) { s.Add("A", std::string("1")); }, false},
      {"empty text for an absent key", [](KeyValueStore& s) { s.Add("NEW", ""); }, false},
      {"same number", [](KeyValueStore& s) { s.Add("A", 1); }, false},
      {"other store with pairs, unchanged or not", [&](KeyValueStore& s) { s.Add(other); }, true},
      {"empty other store", [](KeyValueStore& s) { s.Add(KeyValueStore()); }, false},
      {"clear", [](KeyValueStore& s) { s.Clear(); }, true},
  };
  KeyValueStore store;
  store.Add("X", "1");
  // Each step starts from a save to the named file, so dirtiness comes from that step alone.
  for (const Step& step : steps) {
    store.Save(settings.c_str());
    ASSERT_FALSE(store.IsDirty());
    step.change(store);
    EXPECT_EQ(store.IsDirty(), step.dirty) << step.name;
  }
  // The final Clear removed every pair, including X and A.
  EXPECT_TRUE(store.Values().empty());
}

TEST_F(KeyValueStoreTest, NumbersAreFormattedAsText) {
  KeyValueStore store;
  store.Add("I", -5);
  store.Add("D", 1.5);
  store.AddHex("H", 0x12ABCD);
  // Doubles take six decimals, and hex values take 0x and eight upper-case digits, so 0x12ABCD
  // becomes "0x0012ABCD".
  EXPECT_EQ(store.Values(), (Values{{"I", "-5"}, {"D", "1.500000"}, {"H", "0x0012ABCD"}}));
  EXPECT_TRUE(store.IsDirty());
  store.Add(store);  // adding a store to itself keeps every pair
  EXPECT_EQ(store.Values().size(), 3u);
}

TEST_F(KeyValueStoreTest, SaveWithoutAnyNameUsesTheCurrentFolder) {
  // The chdir runs in a child so that the parent's working folder stays as it was.
  int status = qftest::runInChild([&] {
    if (chdir(folder.path().c_str()) != 0) return 2;
    qftest::LogCapture log(Log::DEBUG_Attributes);
    KeyValueStore store;
    store.Add("A", "1");
    store.Save(nullptr);
    // Exit 2 means the chdir failed, and 3 means no default name was logged.
    return log.contains("using default:[.settings]") ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  // The file starts with A=1 and goes on with the UPDATED_TIME line, since the store was dirty.
  EXPECT_EQ(ReadWholeFile(settings).substr(0, 4), "A=1\n");
}

// A save that cannot finish leaves the previous file exactly as it was and the store dirty.
TEST_F(KeyValueStoreTest, FailedSaveKeepsTheOldFile) {
  const std::string old = "A=old\nB=old\n";
  // At 4096 bytes, the new value cannot fit under the 1024-byte file size limit of the short-write
  // case.
  const std::string big(4096, 'n');
  struct Case {
    const char* name;
    std::function<int(const std::function<int()>&)> run;
    const char* logged;
  };
  const Case cases[] = {
      {"read-only folder",
       [&](const std::function<int()>& body) {
         return qftest::runUnprivileged(folder.path(), [&] {
           // The folder becomes read-only inside the unprivileged child, so the new file cannot be
           // created there.
           if (chmod(folder.path().c_str(), 0555) != 0) return 4;
           return body();
         });
       },
       "cannot open attributes file for writting"},
      {"short write",
       [&](const std::function<int()>& body) {
         return qftest::runWithFileSizeLimit(1024, qftest::FileSizeBreach::ShortWrite, body);
       },
       "cannot write attributes file"},
  };
  for (const Case& c : cases) {
    WriteWholeFile(settings, old);
    int status = c.run([&] {
      qftest::LogCapture log(Log::DEBUG_Attributes);
      KeyValueStore store(settings.c_str());
      store.Add("A", big);
      store.Save(nullptr);
      // Exit 2 means the failed save still cleared dirty, 3 means the memory value was lost, and 5
      // means the expected log line is missing.
      if (!store.IsDirty()) return 2;
      if (store.GetString("A", "") != big) return 3;
      return log.contains(c.logged) ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(ReadWholeFile(settings), old) << c.name;
    // The folder's write permission is restored so the next case can write the file again; this
    // changes nothing after the short-write case.
    chmod(folder.path().c_str(), 0755);
  }
  // Killed in the middle of writing the new file: the old one is still whole.
  int status = qftest::runWithFileSizeLimit(1024, qftest::FileSizeBreach::Crash, [&] {
    KeyValueStore store(settings.c_str());
    store.Add("A", big);
    store.Save(nullptr);
    return 0;
  });
  // The status is -1 rather than the body's 0, because the run ends while the file is being
  // written.
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ReadWholeFile(settings), old);
}

// A settings file the user may not write (or not even read) is never replaced: not by a fresh
// file when it cannot be loaded, and not by the values in memory when they are saved.
TEST_F(KeyValueStoreTest, AFileThatMayNotBeWrittenIsKeptAsItIs) {
  const std::string old = "A=old\n";
  struct Case {
    const char* name;
    mode_t mode;
    const char* loadedA;  // what the store holds for A after loading
  };
  // A read-only file still loads, so A is "old"; an unreadable one loads nothing, so A is absent.
  const Case cases[] = {{"read-only", 0444, "old"}, {"unreadable", 0000, nullptr}};
  for (const Case& c : cases) {
    WriteWholeFile(settings, old);
    int status = qftest::runUnprivileged(folder.path(), [&] {
      if (chmod(settings.c_str(), c.mode) != 0) return 4;
      qftest::LogCapture log(Log::DEBUG_Attributes);
      KeyValueStore store(settings.c_str());
      const char* a = store["A"];
      // Exit 2 means that the load read A when it should not have, missed A, or read a different
      // value.
      if ((a == nullptr) != (c.loadedA == nullptr) || (a && std::string(a) != c.loadedA)) return 2;
      store.Add("A", "new");
      store.Save(nullptr);
      // A save that cannot open the file keeps the store dirty, and the log line checked next must
      // say so.
      if (!store.IsDirty()) return 3;
      return log.contains("cannot open attributes file for writting") ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(ReadWholeFile(settings), old) << c.name;
  }
}

TEST_F(KeyValueStoreTest, MissingFileInAReadOnlyFolderLivesInMemory) {
  int status = qftest::runUnprivileged(folder.path(), [&] {
    if (chmod(folder.path().c_str(), 0555) != 0) return 4;
    KeyValueStore store(settings.c_str());
    // Although the file cannot be created, the store holds exactly the two time keys and is clean,
    // as after a normal creation.
    bool bothTimes = store.Values().size() == 2 && store["CREATED_TIME"] && store["UPDATED_TIME"];
    return bothTimes && !store.IsDirty() ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  // Nothing was written: the settings path reads back as empty text.
  EXPECT_EQ(ReadWholeFile(settings), "");
}

}  // namespace
