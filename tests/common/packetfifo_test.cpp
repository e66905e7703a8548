/*
 * Tests the packet FIFO: a queue named by a numeric ID that stores copies of the packets put in
 * and hands out new packets oldest first. The FifoTest fixture supplies a queue in fifo and
 * helpers to put and take tagged packets. TagPicker is the selection callback: it records every
 * tag it is offered and accepts those in its set. The tests cover ID numbering, order and copying,
 * the two policies at capacity, batch puts, timed waits, picking and draining, marks that limit a
 * search to later packets, and calls on a destroyed ID.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/packetfifo.h"
#include "support/test_fifo.h"
#include "support/test_packets.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs in a freshly started copy of the test program, where no FIFO was made yet.
TEST(PacketFifoIdDeathTest, TheProcessCountsFromOne) {
  // The threadsafe style runs the death test in a newly executed copy of the program, so no ID was
  // handed out there before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const aPacketFifoID first = aPacketFifo_Create();
        const aPacketFifoID second = aPacketFifo_Create();
        std::exit(first == 1 && second == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PacketFifoId, IdsAreNeverReused) {
  aPacketFifoID first = aPacketFifo_Create();
  const aPacketFifoID saved = first;
  ASSERT_EQ(aPacketFifo_Destroy(&first), aErrNone);
  // Destroy zeroes the caller's handle, and the next ID is still larger than the destroyed one.
  EXPECT_EQ(first, 0u);
  aPacketFifoID second = aPacketFifo_Create();
  EXPECT_GT(second, saved);
  aPacketFifo_Destroy(&second);
}

TEST_F(FifoTest, KeepsArrivalOrder) {
  PutTags({5, 1, 4, 2, 3});
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 5u);
  EXPECT_EQ(TakeAll(), (std::vector<uint8_t>{5, 1, 4, 2, 3}));
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

TEST_F(FifoTest, StoresAndHandsOutCopies) {
  OwnedPacket mine = MakeTagged(7);
  ASSERT_EQ(aPacketFifo_Put(fifo, mine.get()), aErrNone);
  // Changing the caller's packet after Put must not reach the queued copy, which still carries tag
  // 7.
  mine->data[0] = 8;
  OwnedPacket taken{aPacketFifo_Get(fifo)};
  ASSERT_TRUE(taken);
  EXPECT_NE(taken.get(), mine.get());
  EXPECT_EQ(Tag(taken), 7);
  EXPECT_TRUE(aPacket_IsComplete(taken.get()));
}

TEST_F(FifoTest, RefusesInvalidPackets) {
  aPacket stale{};
  EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(fifo, &stale), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

// Packets nobody takes cost the oldest of them, never the packets that just came.
TEST_F(FifoTest, ThePutPastOneThousandDiscardsTheOldest) {
  for (size_t i = 0; i < aPACKETFIFO_MAX_ENTRIES; ++i) PutTags({static_cast<uint8_t>(i % 200)});
  EXPECT_EQ(aPacketFifo_GetLength(fifo), aPACKETFIFO_MAX_ENTRIES);
  PutTags({0xE1, 0xE2});
  std::vector<uint8_t> kept;
  // Expected survivors are the newest aPACKETFIFO_KEPT_WHEN_FULL - 1 of the first puts, then both
  // new tags. So the first put past capacity trims the oldest entries, and the second put fits
  // without further loss.
  for (size_t i = aPACKETFIFO_MAX_ENTRIES + 1 - aPACKETFIFO_KEPT_WHEN_FULL; i < aPACKETFIFO_MAX_ENTRIES; ++i)
    kept.push_back(static_cast<uint8_t>(i % 200));
  kept.insert(kept.end(), {0xE1, 0xE2});
  EXPECT_EQ(TakeAll(), kept);
}

// A queue whose every packet must go out refuses the put past one thousand and keeps its backlog.
TEST_F(FifoTest, AFifoRefusingOverflowKeepsItsBacklog) {
  aPacketFifo_Destroy(&fifo);
  fifo = aPacketFifo_CreateRefusingOverflow();
  ASSERT_NE(fifo, 0u);
  for (size_t i = 0; i < aPACKETFIFO_MAX_ENTRIES; ++i) PutTags({static_cast<uint8_t>(i)});
  // This queue refuses instead of discarding: the put gets aErrResource and the length stays at
  // the maximum.
  EXPECT_EQ(aPacketFifo_Put(fifo, MakeTagged(0xE1).get()), aErrResource);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), aPACKETFIFO_MAX_ENTRIES);
  // Taking the oldest frees one slot, so the next put fits and the queue then runs from tag 1 to
  // 0xE2.
  EXPECT_EQ(Tag(OwnedPacket(aPacketFifo_Get(fifo))), 0);
  PutTags({0xE2});
  const std::vector<uint8_t> tags = TakeAll();
  ASSERT_EQ(tags.size(), aPACKETFIFO_MAX_ENTRIES);
  EXPECT_EQ(tags.front(), 1);
  EXPECT_EQ(tags.back(), 0xE2);
}

// A batch goes in whole and in order, nothing of it when one packet is invalid, and into a full
// FIFO that refuses overflow only as far as there is room.
TEST_F(FifoTest, PutSeveralKeepsTheBatchInOrderAndStopsWhereRoomEnds) {
  PutTags({1});
  const OwnedPacket two = MakeTagged(2), three = MakeTagged(3), bad;
  const aPacket* batch[] = {two.get(), three.get()};
  ASSERT_EQ(aPacketFifo_PutSeveralWaiting(fifo, batch, 2, 0), aErrNone);
  const aPacket* withInvalid[] = {two.get(), bad.get()};
  // The take-all below shows that even the valid first packet of the refused batch was not queued.
  EXPECT_EQ(aPacketFifo_PutSeveralWaiting(fifo, withInvalid, 2, 0), aErrParam);
  EXPECT_EQ(TakeAll(), (std::vector<uint8_t>{1, 2, 3}));

  aPacketFifo_Destroy(&fifo);
  fifo = aPacketFifo_CreateRefusingOverflow();
  // One slot short of full: of the two-packet batch, tag 2 fits and tag 3 finds no room, so the
  // call gives aErrResource.
  for (size_t i = 0; i + 1 < aPACKETFIFO_MAX_ENTRIES; ++i) PutTags({0});
  EXPECT_EQ(aPacketFifo_PutSeveralWaiting(fifo, batch, 2, 20), aErrResource);
  const std::vector<uint8_t> tags = TakeAll();
  ASSERT_EQ(tags.size(), aPACKETFIFO_MAX_ENTRIES);
  EXPECT_EQ(tags.back(), 2) << "the packets that fitted stay queued";
}

TEST_F(FifoTest, AwaitWithoutTimeOutNeverSleeps) {
  const auto start = Clock::now();
  EXPECT_EQ(OwnedPacket(aPacketFifo_Await(fifo, 0)), nullptr);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));  // room for a loaded machine
  PutTags({1, 2});
  // With packets queued, a zero timeout still returns the oldest.
  EXPECT_EQ(Tag(OwnedPacket(aPacketFifo_Await(fifo, 0))), 1);
}

TEST_F(FifoTest, AwaitGivesUpAtItsDeadline) {
  const auto start = Clock::now();
  EXPECT_EQ(OwnedPacket(aPacketFifo_Await(fifo, 60)), nullptr);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(60));
  EXPECT_LT(waited, milliseconds(2000));
}

TEST_F(FifoTest, GetFirstTakesTheOldestMatchAndKeepsTheRestInOrder) {
  PutTags({1, 2, 3, 2, 4});
  const TagPicker picker{{2, 4}};
  EXPECT_EQ(Tag(OwnedPacket(aPacketFifo_GetFirst(fifo, TagPicker::Pick, &picker))), 2);
  // Packets are offered oldest first, and the scan stops at the first one accepted. Tag 1 is
  // offered and kept; the later 2 and the 4 are never offered.
  EXPECT_EQ(picker.offered, (std::vector<uint8_t>{1, 2}));
  const TagPicker none{{9}};
  EXPECT_EQ(OwnedPacket(aPacketFifo_GetFirst(fifo, TagPicker::Pick, &none)), nullptr);
  // A null picker takes nothing and removes nothing.
  EXPECT_EQ(OwnedPacket(aPacketFifo_GetFirst(fifo, nullptr, nullptr)), nullptr);
  EXPECT_EQ(TakeAll(), (std::vector<uint8_t>{1, 3, 2, 4}));
}

// The final test after the deadline must not offer the same packets again.
TEST_F(FifoTest, AwaitFirstOffersEachPacketOnceBeforeItTimesOut) {
  PutTags({1, 2, 3});
  const TagPicker picker{{9}};
  EXPECT_EQ(OwnedPacket(aPacketFifo_AwaitFirst(fifo, TagPicker::Pick, &picker, 30)), nullptr);
  EXPECT_EQ(picker.offered, (std::vector<uint8_t>{1, 2, 3}));
  // Nothing offered was removed.
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
}

TEST_F(FifoTest, DrainOffersEveryPacketOnceAndRemovesTheAccepted) {
  struct Case {
    std::set<uint8_t> accepted;
    size_t removed;
    std::vector<uint8_t> left;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 5, {}},
      {{}, 0, {1, 2, 3, 4, 5}},
      {{2, 4}, 2, {1, 3, 5}},
  };
  for (const Case& c : cases) {
    PutTags({1, 2, 3, 4, 5});
    const TagPicker picker{c.accepted};
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, TagPicker::Pick, &picker), c.removed);
    // Every packet is offered exactly once, whatever is accepted. The return counts the packets
    // removed, and the rest stay in order.
    EXPECT_EQ(picker.offered, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(TakeAll(), c.left);
  }
  PutTags({1});
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, nullptr, nullptr), 0u);
}

// A mark splits what was put before it from what comes after: the look since a mark offers only
// the packets put at or after it, so packets put before (that nobody takes) cost it nothing, also
// once earlier ones were taken or the oldest discarded.
TEST_F(FifoTest, ALookSinceAMarkOffersOnlyWhatCameAfterIt) {
  PutTags({1, 2, 3});
  const int64_t mark = aPacketFifo_GetMark(fifo);
  PutTags({4, 2, 5});
  const TagPicker getter{{2}};
  EXPECT_EQ(Tag(OwnedPacket(aPacketFifo_GetFirstSince(fifo, mark, TagPicker::Pick, &getter))), 2);
  // The tag 2 put before the mark is neither offered nor taken; the one put after the mark is.
  EXPECT_EQ(getter.offered, (std::vector<uint8_t>{4, 2}));
  const TagPicker waiter{{9}};
  EXPECT_EQ(OwnedPacket(aPacketFifo_AwaitFirstSince(fifo, mark, TagPicker::Pick, &waiter, 30)), nullptr);
  // The 2 after the mark was taken above, so only 4 and 5 remain to be offered.
  EXPECT_EQ(waiter.offered, (std::vector<uint8_t>{4, 5}));
  const TagPicker drainer{{1, 5}};
  // The picker accepts tag 1, but it lies before the mark and is never offered, so only 5 is
  // removed.
  EXPECT_EQ(aPacketFifo_DrainPacketsSince(fifo, mark, TagPicker::Pick, &drainer), 1u);
  EXPECT_EQ(drainer.offered, (std::vector<uint8_t>{4, 5}));
  // A mark taken now has nothing after it, so nothing is offered or drained.
  EXPECT_EQ(aPacketFifo_DrainPacketsSince(fifo, aPacketFifo_GetMark(fifo), TagPicker::Pick, &drainer), 0u);
  EXPECT_EQ(TakeAll(), (std::vector<uint8_t>{1, 2, 3, 4}));

  PutTags({6});
  const int64_t late = aPacketFifo_GetMark(fifo);
  for (int i = 0; i < 1000; ++i) PutTags({7});  // the oldest go, the mark's place with them
  PutTags({8});
  const TagPicker eight{{8}};
  // Though the mark's place was discarded, the search since that mark still finds the 8 put after
  // it.
  EXPECT_EQ(Tag(OwnedPacket(aPacketFifo_GetFirstSince(fifo, late, TagPicker::Pick, &eight))), 8);
  EXPECT_EQ(aPacketFifo_GetMark(0), aPACKETFIFO_FROM_START);
}

TEST_F(FifoTest, ADestroyedIdNamesNothing) {
  PutTags({1, 2});
  aPacketFifoID saved = fifo;
  ASSERT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
  EXPECT_EQ(fifo, 0u);
  // Neither the destroyed ID nor 0 names a queue. Every call fails without effect, and the picker
  // is never offered a packet.
  for (aPacketFifoID gone : {saved, aPacketFifoID{0}}) {
    const TagPicker all{{1, 2, 3}};
    EXPECT_EQ(aPacketFifo_Put(gone, MakeTagged(3).get()), aErrParam);
    EXPECT_EQ(OwnedPacket(aPacketFifo_Get(gone)), nullptr);
    EXPECT_EQ(OwnedPacket(aPacketFifo_Await(gone, 10)), nullptr);
    EXPECT_EQ(OwnedPacket(aPacketFifo_GetFirst(gone, TagPicker::Pick, &all)), nullptr);
    EXPECT_EQ(OwnedPacket(aPacketFifo_AwaitFirst(gone, TagPicker::Pick, &all, 10)), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(gone, TagPicker::Pick, &all), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(gone), 0u);
    EXPECT_TRUE(all.offered.empty());
  }
  // Destroying an ID that is already gone answers aErrNotFound; only a null handle pointer gets
  // aErrParam.
  EXPECT_EQ(aPacketFifo_Destroy(&saved), aErrNotFound);
  EXPECT_NE(saved, 0u) << "an unknown id is left as it was";
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

}  // namespace
