// The link registry: ids, lookups by identifiers, counted uses and the last release.
#include <gtest/gtest.h>

#include <vector>

#include "common/aLink.h"
#include "common/internal/aLinkRegistry.h"
#include "common/internal/aLink_internal.h"

namespace {

// Entries made by one test, released (and freed) after it whatever their count.
class RegistryTest : public testing::Test {
 protected:
  // Each entry a test made is extracted and freed whatever its use count, so a test can leave
  // counted uses behind.
  void TearDown() override {
    for (aLinkID id : made_) {
      aLinkEntry* entry = sExtractEntry(id);
      sFreeEntry(&entry);
    }
  }
  aLinkID Make(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type) {
    const aLinkID id = sCreate2(ident0, ident1, ident2, type);
    EXPECT_NE(id, 0u);
    made_.push_back(id);
    return id;
  }
  // A serial number no other test in this process uses.
  static uint32_t FreshSerial() {
    // The counter is static, so each call returns a new value; lookups by serial in one test see
    // only that test's entries.
    static uint32_t next = 0x5E000000;
    return ++next;
  }

 private:
  std::vector<aLinkID> made_;
};

TEST_F(RegistryTest, IdsCountUpAndAreNeverHandedOutAgain) {
  const aLinkID first = Make(1, 0, 0, 1);
  const aLinkID second = Make(2, 0, 0, 1);
  // Ids are consecutive, and the check after freeing shows a freed id is not handed out again: the
  // next id is second + 1.
  EXPECT_EQ(second, first + 1);
  aLinkEntry* gone = sExtractEntry(second);
  ASSERT_NE(gone, nullptr);
  sFreeEntry(&gone);
  EXPECT_EQ(sLookupEntryByID(second), nullptr);
  EXPECT_EQ(Make(2, 0, 0, 1), second + 1);
}

TEST_F(RegistryTest, NewEntryHasZeroedEngineAndNoUse) {
  aLinkEntry* entry = sLookupEntryByID(Make(7, 8, 9, 2));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->useCount, 0);
  EXPECT_EQ(entry->server, nullptr);
  EXPECT_EQ(entry->chainedID, 0u);
  ASSERT_NE(entry->link, nullptr);
  // A zero check marks an engine that was never initialised.
  EXPECT_EQ(entry->link->check, 0u);
  EXPECT_EQ(sGetLink(entry->id), entry->link);
  // An engine that was never initialised names no link for the operations by id.
  EXPECT_EQ(aLink_GetStatus(entry->id), INVALID_LINK_STREAM);
  EXPECT_EQ(aLink_PutPacket(entry->id, nullptr), aErrParam);
}

TEST_F(RegistryTest, LookupsFindTheNewestMatch) {
  const uint32_t serial = FreshSerial();
  const aLinkID olderUsb = Make(serial, 0, 0, 1);
  // Two entries with identical identifiers; lookups must return the later one.
  const aLinkID newerUsb = Make(serial, 0, 0, 1);
  const aLinkID tcp = Make(serial, 0x0100007F, 9000, 2);
  const aLinkID client = Make(0x0100007F, 9000, 3, 4);

  struct Case {
    const char* what;
    aLinkEntry* found;
    aLinkID expected;  // 0: nothing found
  } cases[] = {
      {"same serial and type: the newer", sLookupEntryByIdentifier(serial, 1), newerUsb},
      {"same serial, other type", sLookupEntryByIdentifier(serial, 2), tcp},
      {"same serial, type never used", sLookupEntryByIdentifier(serial, 3), 0},
      {"three identifiers of a USB entry", sLookupEntryByTrident(serial, 0, 0), newerUsb},
      {"three identifiers of a TCP entry", sLookupEntryByTrident(serial, 0x0100007F, 9000), tcp},
      {"three identifiers of a client entry", sLookupEntryByTrident(0x0100007F, 9000, 3), client},
      {"two of three identifiers", sLookupEntryByTrident(serial, 0x0100007F, 9001), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.found ? c.found->id : 0u, c.expected);
  }
  aLinkEntry* newer = sExtractEntry(newerUsb);
  sFreeEntry(&newer);
  // With the newer entry gone, the same lookup falls back to the older one, and extracting the
  // removed id again gives null.
  EXPECT_EQ(sLookupEntryByIdentifier(serial, 1)->id, olderUsb);
  EXPECT_EQ(sExtractEntry(newerUsb), nullptr);
}

TEST_F(RegistryTest, LastReleaseUnlinksTheEntry) {
  const aLinkID id = Make(FreshSerial(), 0, 0, 1);
  ASSERT_NE(sHoldEntry(id), nullptr);  // held once on this thread: it must not be held again below
  ASSERT_EQ(sAddUse(id), aErrNone);
  ASSERT_EQ(sAddUse(id), aErrNone);
  aLinkEntry* last = nullptr;
  // After two uses, the first release returns no entry and leaves a count of 1.
  EXPECT_EQ(sReleaseUse(id, &last), aErrNone);
  EXPECT_EQ(last, nullptr);
  EXPECT_EQ(sLookupEntryByID(id)->useCount, 1);
  EXPECT_EQ(sReleaseUse(id, &last), aErrNone);
  // The last release unlinks the entry and hands it back in `last`. The caller then frees it, and
  // every lookup by its id fails.
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, id);
  EXPECT_EQ(sLookupEntryByID(id), nullptr);
  EXPECT_EQ(sHoldEntry(id), nullptr);
  EXPECT_EQ(sPeekRecentLink(id), nullptr);
  sFreeEntry(&last);
  // Once the entry is freed, the id is unknown, so both releasing and adding a use are refused
  // with aErrParam.
  EXPECT_EQ(sReleaseUse(id, &last), aErrParam);
  EXPECT_EQ(sAddUse(id), aErrParam);
}

TEST_F(RegistryTest, ReleaseOfAnUncountedEntryIsTheLast) {
  // A creation that fails before the first use was counted tears its entry down this way.
  const aLinkID id = Make(FreshSerial(), 0, 0, 3);
  aLinkEntry* last = nullptr;
  EXPECT_EQ(sReleaseUse(id, &last), aErrNone);
  ASSERT_NE(last, nullptr);
  // A release from a count of 0 takes it to -1 and still counts as the last.
  EXPECT_EQ(last->useCount, -1);
  sFreeEntry(&last);
}

TEST_F(RegistryTest, AddUseByIdentifierCountsOrRefusesAServedLink) {
  const uint32_t serial = FreshSerial();
  aLinkID id = 0;
  // With no matching entry yet, the lookup reports aErrNotFound.
  EXPECT_EQ(sAddUseByIdentifier(serial, 1, true, &id), aErrNotFound);
  const aLinkID made = Make(serial, 0, 0, 1);
  EXPECT_EQ(sAddUseByIdentifier(serial, 1, true, &id), aErrNone);
  EXPECT_EQ(id, made);
  aLinkEntry* entry = sLookupEntryByID(made);
  EXPECT_EQ(entry->useCount, 1);

  int marker = 0;  // any non-null handle marks the entry as served
  entry->server = reinterpret_cast<aServer*>(&marker);
  // A served entry is refused with aErrBusy when the flag is true, without counting a use; with
  // the flag false it is counted.
  EXPECT_EQ(sAddUseByIdentifier(serial, 1, true, &id), aErrBusy);
  EXPECT_EQ(entry->useCount, 1);
  EXPECT_EQ(sAddUseByIdentifier(serial, 1, false, &id), aErrNone);
  EXPECT_EQ(entry->useCount, 2);
  // The marker is cleared before it goes out of scope, so the entry freed in TearDown points at
  // nothing.
  entry->server = nullptr;
}

TEST_F(RegistryTest, ChangeUseCountKeepsSixteenBits) {
  aLinkEntry* entry = sLookupEntryByID(Make(FreshSerial(), 0, 0, 1));
  // Starting from 0, adding 32767 gives 32767, and adding 1 more wraps to -32768, so the count
  // behaves as a signed 16-bit value. A null entry yields 0.
  EXPECT_EQ(sChangeUseCount(entry, 32767), 32767);
  EXPECT_EQ(sChangeUseCount(entry, 1), -32768);
  EXPECT_EQ(sChangeUseCount(nullptr, 1), 0);
}

TEST(LinkStatusTest, IdsWithoutALinkAreInvalidStreams) {
  EXPECT_EQ(aLink_GetStatus(0), INVALID_LINK_STREAM);
  EXPECT_EQ(aLink_GetStatus(0xFFFFFF00), INVALID_LINK_STREAM);
  aLinkID none = 0xFFFFFF00;
  // Destroying an id with no link fails with aErrParam, yet still zeroes the caller's id.
  EXPECT_EQ(aLink_Destroy(&none), aErrParam);
  EXPECT_EQ(none, 0u);
}

}  // namespace
