/*
 * Drives the aStream API through a scripted transport whose procedures replay the bytes and
 * results each case feeds it, so each read, push-back, write, record, flush and wait path runs the
 * same way every time. A read that cannot finish returns aErrNotReady and keeps the bytes it took
 * for later reads. Many cases rely on this: they read short first, then check the order of the
 * bytes and the transport's call counters. Argument and mode checks run as one table against a
 * stream with every procedure and one built with none. File streams are checked by a round trip
 * through a temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/aStream.h"
#include "support/scripted_transport.h"
#include "support/temp_folder.h"

namespace {

using qftest::ScriptedStream;
using qftest::ScriptedTransport;
using qftest::TempFolder;

// Reads exactly length bytes into a zero-filled string and passes aStream_Read's result back
// through result. When the read fails, positions it did not copy stay '\0', so the string shows
// what, if anything, was copied.
std::string ReadString(aStream* stream, size_t length, aErr* result) {
  std::string bytes(length, '\0');
  *result = aStream_Read(stream, bytes.data(), length);
  return bytes;
}

// Letters shift every 26 bytes by (i / 26) % 3, so byte 0 is 'A', byte 26 is 'B' and byte 52 is
// 'C', and the pattern repeats only every 78 bytes. Bytes coming back in the wrong order therefore
// show up in comparisons.
std::string Pattern(size_t length) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>('A' + i % 26 + (i / 26) % 3);
  return bytes;
}

// Get hands over available bytes and then reports not ready, while each read asks for more. The
// failing read must copy nothing. A second read of exactly the delivered count must return those
// bytes in order without another get call, which proves the stream held them.
TEST(StreamRead, BytesTakenBeforeNotReadyComeBackFirstInOrder) {
  struct Case {
    size_t available;  // bytes get delivers before it says aErrNotReady
    // In every case asked is larger than available (3 over 2, 600 over 520, 512 over 511, 1 over
    // 0), so the first read always runs out.
    size_t asked;
  };
  // 520 bytes outgrow the first 512 bytes of push-back storage.
  for (const Case& c : {Case{2, 3}, Case{520, 600}, Case{511, 512}, Case{0, 1}}) {
    SCOPED_TRACE(c.available);
    ScriptedTransport script;
    const std::string sent = Pattern(c.available);
    script.feed(sent);
    ScriptedStream stream(&script);
    aErr result = aErrNone;
    const std::string untouched = ReadString(stream.get(), c.asked, &result);
    EXPECT_EQ(result, aErrNotReady);
    EXPECT_EQ(untouched, std::string(c.asked, '\0'));  // nothing copied
    // The call count must not change, because the held bytes alone satisfy the next read; with 0
    // available the second read asks for nothing.
    const int callsBefore = script.getCalls;
    EXPECT_EQ(ReadString(stream.get(), c.available, &result), sent);
    EXPECT_EQ(result, aErrNone);
    EXPECT_EQ(script.getCalls, callsBefore);
  }
}

// The held "ab" come first and the newly fed "cd" are fetched behind them, so one 4-byte read
// returns "abcd".
TEST(StreamRead, PushedBackBytesPrecedeNewOnes) {
  ScriptedTransport script;
  script.feed("ab");
  ScriptedStream stream(&script);
  aErr result = aErrNone;
  ReadString(stream.get(), 3, &result);
  ASSERT_EQ(result, aErrNotReady);
  script.feed("cd");
  EXPECT_EQ(ReadString(stream.get(), 4, &result), "abcd");
  EXPECT_EQ(result, aErrNone);
}

// aErrEOF leaves the two received bytes in the caller's buffer, while aErrIO leaves it zeroed. In
// neither case are the taken bytes pushed back, so the next read gets the "z" queued after the
// failure.
TEST(StreamRead, EndKeepsWhatCameAndFailureDropsIt) {
  struct Case {
    aErr failure;
    std::string expected;  // the buffer after the read of 4
  };
  for (const Case& c : {Case{aErrEOF, std::string("xy\0\0", 4)}, Case{aErrIO, std::string(4, '\0')}}) {
    SCOPED_TRACE(c.failure);
    ScriptedTransport script;
    script.feed("xy");
    // The queued result is expected after "xy" and before "z".
    script.then(c.failure);
    script.feed("z");
    ScriptedStream stream(&script);
    aErr result = aErrNone;
    EXPECT_EQ(ReadString(stream.get(), 4, &result), c.expected);
    EXPECT_EQ(result, c.failure);
    EXPECT_EQ(ReadString(stream.get(), 1, &result), "z");  // nothing was pushed back
  }
}

// A read of some takes what is waiting, up to its room, pushed-back bytes first; a failure met
// after bytes is the next read's, and until then the stream counts as ready.
TEST(StreamReadSome, TakesWhatIsWaitingUpToItsRoomAndHoldsAFailureAfterIt) {
  ScriptedTransport script;
  script.feed("abcdef");
  script.then(aErrIO);
  script.feed("g");
  ScriptedStream stream(&script);
  // With a wait procedure installed, waitCalls staying 0 later shows that a held failure counts as
  // readable without asking the transport.
  ASSERT_EQ(aStream_SetWaitProc(stream.get(), ScriptedTransport::wait), aErrNone);
  char buffer[8] = {};
  // Starting at 99 shows that a read with room 0 writes a count of 0 rather than leaving it alone.
  size_t count = 99;
  const auto readSome = [&](size_t room) { return aStream_ReadSome(stream.get(), buffer, room, &count); };
  EXPECT_EQ(readSome(0), aErrNone);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(readSome(4), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "abcd");
  EXPECT_EQ(readSome(8), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "ef");
  // The aErrIO queued behind "ef" is now held, so the stream reports readable at once.
  EXPECT_EQ(aStream_WaitReadable(stream.get(), 70), aErrNone);
  EXPECT_EQ(script.waitCalls, 0);
  // The held failure is delivered alone with a count of 0; the "g" behind it comes on the next
  // call, and after that nothing is left.
  EXPECT_EQ(readSome(8), aErrIO);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(readSome(8), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "g");
  EXPECT_EQ(readSome(8), aErrNotReady);

  script.feed("hi");
  ASSERT_EQ(aStream_Read(stream.get(), buffer, 3), aErrNotReady);  // "hi" go back to the ring
  script.feed("j");
  // The pushed-back "hi" come first and "j" is fetched from get, so all three arrive in one call
  // with room 8.
  EXPECT_EQ(readSome(8), aErrNone);
  EXPECT_EQ(std::string(buffer, count), "hij");
  EXPECT_EQ(aStream_ReadSome(nullptr, buffer, 1, &count), aErrParam);
}

// With withWrite set, one byte makes one put call and two bytes one write call. Without it, three
// bytes make three put calls. An empty write calls nothing and still returns aErrNone.
TEST(StreamWrite, OneByteGoesThroughPutLongerThroughWrite) {
  struct Case {
    bool withWrite;
    std::string data;
    int putCalls;
    int writeCalls;
  };
  for (const Case& c :
       {Case{true, "a", 1, 0}, Case{true, "ab", 0, 1}, Case{false, "abc", 3, 0}, Case{true, "", 0, 0}}) {
    SCOPED_TRACE(c.data);
    ScriptedTransport script;
    ScriptedStream stream(&script, true, true, c.withWrite);
    EXPECT_EQ(aStream_Write(stream.get(), c.data.data(), c.data.size()), aErrNone);
    EXPECT_EQ(script.putCalls, c.putCalls);
    EXPECT_EQ(script.writeCalls, c.writeCalls);
    EXPECT_EQ(script.written, c.data);
  }
}

// putFailsAt 1 makes the second put fail. Write returns its aErrIO at once, so only "a" is written
// and "c" is never tried.
TEST(StreamWrite, PutStopsAtTheFirstFailure) {
  ScriptedTransport script;
  script.putFailsAt = 1;
  script.putResult = aErrIO;
  ScriptedStream stream(&script, true, true, false);
  EXPECT_EQ(aStream_Write(stream.get(), "abc", 3), aErrIO);
  EXPECT_EQ(script.written, "a");
  EXPECT_EQ(script.putCalls, 2);
}

// Each call runs while the table is built and only its result is kept. The final check that get,
// put and write were never called shows that each refusal happens before the transport is touched.
TEST(Stream, RefusesMissingArgumentsAndProcedures) {
  ScriptedTransport script;
  ScriptedStream full(&script);
  // Built with all three flags false; the table expects reads, writes and flushes on it to fail
  // with aErrMode rather than aErrParam.
  ScriptedStream bare(&script, false, false, false);
  char buffer[8] = {};
  size_t length = 0;
  struct Case {
    const char* what;
    aErr result;
    aErr expected;
  };
  // A text read of size 1 is refused like size 0, as it leaves room for the terminator only.
  const Case cases[] = {
      {"read from no stream", aStream_Read(nullptr, buffer, 1), aErrParam},
      {"read into no buffer", aStream_Read(full.get(), nullptr, 1), aErrParam},
      {"read without get", aStream_Read(bare.get(), buffer, 1), aErrMode},
      {"write no data", aStream_Write(full.get(), nullptr, 1), aErrParam},
      {"write without put or write", aStream_Write(bare.get(), "a", 1), aErrMode},
      {"record of size 0", aStream_ReadRecord(full.get(), buffer, &length, 0, "\n", 1), aErrParam},
      {"record without separator", aStream_ReadRecord(full.get(), buffer, &length, 8, nullptr, 1), aErrParam},
      {"record with empty separator", aStream_ReadRecord(full.get(), buffer, &length, 8, "\n", 0), aErrParam},
      {"text of size 0", aStream_ReadCString(full.get(), buffer, 0), aErrParam},
      {"text of size 1", aStream_ReadCString(full.get(), buffer, 1), aErrParam},
      {"text record of size 0", aStream_ReadCStringRecord(full.get(), buffer, 0, "\n"), aErrParam},
      {"text record, empty separator", aStream_ReadCStringRecord(full.get(), buffer, 8, ""), aErrParam},
      {"write record, no separator", aStream_WriteRecord(full.get(), "a", 1, nullptr, 1), aErrParam},
      {"write no text", aStream_WriteCString(full.get(), nullptr), aErrParam},
      {"flush without get", aStream_Flush(bare.get(), full.get()), aErrMode},
      {"flush without put", aStream_Flush(full.get(), bare.get()), aErrMode},
      {"flush from no stream", aStream_Flush(nullptr, full.get()), aErrParam},
      {"wait on no stream", aStream_WaitReadable(nullptr, 0), aErrParam},
      {"destroy no handle", aStream_Destroy(nullptr), aErrParam},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(script.getCalls + script.putCalls + script.writeCalls, 0);
}

// Built directly with only get and delete procedures. Destroy returns the delete procedure's
// aErrIO yet still nulls the handle, so a second Destroy sees no handle and returns aErrParam.
TEST(Stream, DestroyReturnsTheTransportsResultAndClearsTheHandle) {
  ScriptedTransport script;
  script.deleteResult = aErrIO;
  script.feed("a");
  aStream* stream = aStream_Create(ScriptedTransport::get, nullptr, nullptr, ScriptedTransport::remove, &script);
  char buffer[2];
  ASSERT_EQ(aStream_Read(stream, buffer, 2), aErrNotReady);  // leaves push-back storage
  EXPECT_EQ(aStream_Destroy(&stream), aErrIO);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_Destroy(&stream), aErrParam);
}

// Each case queues input, then one result from get. The record is copied only on aErrNone, or on
// aErrEOF with an empty record. When get stopped with not ready, every byte taken, including a
// partial separator, must come back to a plain read; a completed separator does not.
TEST(StreamRecord, ReadsUpToTheSeparatorOrTheSize) {
  struct Case {
    const char* what;
    std::string input;
    aErr end;  // what get says after the input
    std::string separator;
    size_t size;
    aErr result;
    std::string record;
    std::string left;  // what the next reads deliver
  };
  const Case cases[] = {
      {"one-byte separator", "abc\ndef", aErrNotReady, "\n", 10, aErrNone, "abc", "def"},
      {"two-byte separator", "ab\r\ncd", aErrNotReady, "\r\n", 10, aErrNone, "ab", "cd"},
      {"size reached", "abcdef", aErrNotReady, "\n", 4, aErrNone, "abcd", "ef"},
      {"end completes", "ab", aErrEOF, "\n", 10, aErrNone, "ab", ""},
      {"end before anything", "", aErrEOF, "\n", 10, aErrEOF, "", ""},
      {"failure", "ab", aErrIO, "\n", 10, aErrIO, "", ""},
      {"not ready", "ab", aErrNotReady, "\n", 10, aErrNotReady, "", "ab"},
      {"not ready in the separator", "ab\r", aErrNotReady, "\r\n", 10, aErrNotReady, "", "ab\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTransport script;
    script.feed(c.input);
    script.then(c.end);
    ScriptedStream stream(&script);
    char buffer[16] = {};
    // Starting at 99 makes it visible whether the record read sets length, including to 0 for the
    // empty record ended by aErrEOF.
    size_t length = 99;
    EXPECT_EQ(aStream_ReadRecord(stream.get(), buffer, &length, c.size, c.separator.data(), c.separator.size()),
              c.result);
    // Length means something only for these results; "end before anything" expects a length of 0.
    if (c.result == aErrNone || c.result == aErrEOF) {
      EXPECT_EQ(std::string(buffer, length), c.record);
    }
    if (c.result != aErrNone) {
      EXPECT_STREQ(buffer, "");  // nothing copied
    }
    // End of input and failures consume what was taken, so leftovers are checked only when get
    // stopped with not ready.
    if (c.end == aErrNotReady) {
      aErr rest = aErrNone;
      EXPECT_EQ(ReadString(stream.get(), c.left.size(), &rest), c.left);
      EXPECT_EQ(rest, aErrNone);
    }
  }
}

// The 5-byte buffer holds four characters and a terminator. The first read stops at "abcd", and
// the second takes "efhi" and stops before the '\0' that follows. The record read ends at ';' and
// leaves "y" unread.
TEST(StreamRecord, TextReadsAreTerminated) {
  ScriptedTransport script;
  script.feed(std::string("abcdef") + std::string("hi\0", 3) + "x;y");
  ScriptedStream stream(&script);
  char text[5];
  EXPECT_EQ(aStream_ReadCString(stream.get(), text, sizeof text), aErrNone);
  EXPECT_STREQ(text, "abcd");
  EXPECT_EQ(aStream_ReadCString(stream.get(), text, sizeof text), aErrNone);
  EXPECT_STREQ(text, "efhi");
  EXPECT_EQ(aStream_ReadCString(stream.get(), text, sizeof text), aErrNone);
  EXPECT_STREQ(text, "");  // the terminator after "efhi" did not fit before
  EXPECT_EQ(aStream_ReadCStringRecord(stream.get(), text, sizeof text, ";"), aErrNone);
  EXPECT_STREQ(text, "x");
}

// Each write puts its separator after the data; the text forms also write a '\0', which in a text
// record comes after the separator.
TEST(StreamRecord, WritesCarryTheirSeparators) {
  struct Case {
    const char* what;
    aErr (*write)(aStream*);
    std::string bytes;
  };
  const Case cases[] = {
      {"record", [](aStream* s) { return aStream_WriteRecord(s, "ab", 2, "\r\n", 2); }, "ab\r\n"},
      {"text", [](aStream* s) { return aStream_WriteCString(s, "ab"); }, std::string("ab\0", 3)},
      {"text record", [](aStream* s) { return aStream_WriteCStringRecord(s, "ab", ";"); }, std::string("ab;\0", 4)},
  };
  for (const Case& c : cases) {
    ScriptedTransport script;
    ScriptedStream stream(&script);
    EXPECT_EQ(c.write(stream.get()), aErrNone) << c.what;
    EXPECT_EQ(script.written, c.bytes) << c.what;
  }
}

// A flush copies until get stops. End of input counts as success, not ready is returned after
// "abc" is copied, and a failing second put returns aErrIO with only "a" copied.
TEST(StreamFlush, CopiesUntilTheEndOrAFailure) {
  struct Case {
    aErr end;
    int putFailsAt;
    aErr result;
    std::string copied;
  };
  for (const Case& c : {Case{aErrEOF, -1, aErrNone, "abc"}, Case{aErrNotReady, -1, aErrNotReady, "abc"},
                        Case{aErrEOF, 1, aErrIO, "a"}}) {
    SCOPED_TRACE(c.result);
    ScriptedTransport from;
    from.feed("abc");
    from.then(c.end);
    ScriptedTransport to;
    // With -1 no put fails.
    to.putFailsAt = c.putFailsAt;
    to.putResult = aErrIO;
    ScriptedStream source(&from);
    ScriptedStream destination(&to);
    EXPECT_EQ(aStream_Flush(source.get(), destination.get()), c.result);
    EXPECT_EQ(to.written, c.copied);
  }
}

// Nothing is held at first, so WaitReadable passes its 70 ms to the transport's wait and returns
// its aErrTimeout. Once a failed read holds "a", it returns aErrNone without a second wait call.
TEST(StreamWait, PushedBackBytesAreReadyAndTheTransportWaitsOtherwise) {
  ScriptedTransport script;
  script.feed("a");
  ScriptedStream stream(&script);
  ASSERT_EQ(aStream_SetWaitProc(stream.get(), ScriptedTransport::wait), aErrNone);
  EXPECT_EQ(aStream_WaitReadable(stream.get(), 70), aErrTimeout);
  EXPECT_EQ(script.waitTimeout, 70u);
  char buffer[2];
  ASSERT_EQ(aStream_Read(stream.get(), buffer, 2), aErrNotReady);
  EXPECT_EQ(aStream_WaitReadable(stream.get(), 70), aErrNone);
  EXPECT_EQ(script.waitCalls, 1);
}

// With no wait procedure, WaitReadable returns aErrNone after a pause; the 2500 ms bound fails the
// case if the whole 5000 ms is waited.
TEST(StreamWait, AStreamThatCannotWaitPausesBriefly) {
  ScriptedTransport script;
  ScriptedStream stream(&script);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_WaitReadable(stream.get(), 5000), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "waited out the time-out";
}

// The '\0' at position 10 checks that file streams carry bytes, not text. The two writes must
// arrive in order, and a read past the end returns aErrEOF with nothing copied.
TEST(FileStream, WritesAFileAndReadsItBack) {
  TempFolder folder;
  const std::string path = folder.join("bytes.bin");
  std::string content = Pattern(1000);
  content[10] = '\0';
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_Write(out, content.data(), content.size()), aErrNone);
  EXPECT_EQ(aStream_Write(out, "!", 1), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);

  aStream* in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
  aErr result = aErrNone;
  EXPECT_EQ(ReadString(in, content.size() + 1, &result), content + "!");
  EXPECT_EQ(result, aErrNone);
  EXPECT_EQ(ReadString(in, 1, &result), std::string(1, '\0'));
  EXPECT_EQ(result, aErrEOF);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

// A missing file, a null path, a null handle pointer and a folder used as output path all give
// aErrResource, and none of these calls leaves a handle in stream.
TEST(FileStream, EveryFailureToMakeOneIsAResourceError) {
  TempFolder folder;
  const std::string missing = folder.join("missing");
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateFileInput(missing.c_str(), &stream), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &stream), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(missing.c_str(), nullptr), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput(folder.path().c_str(), &stream), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput(nullptr, &stream), aErrResource);
  EXPECT_EQ(stream, nullptr);
}

}  // namespace
