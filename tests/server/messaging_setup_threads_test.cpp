// The messaging library is set up once in a process, whichever of the library's first sockets
// comes first: threads that each make a first server, search or client stream at the same moment
// never meet in that set-up (a set-up run twice at once aborts the process). Each round is a
// fresh process, for only a process's first sockets set the library up; all of them run in a
// private network namespace, for the server and the search send beacons.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/private_network.h"
#include "support/program_process.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = QF_BINARY_DIR "/tests/messaging_first_use";
// A set-up that two threads could run at once aborted about one process in ten here: this many
// rounds see it. A round lasts as long as its search (up to about 2.2 s, less when it hears the
// server), so the rounds run a few at a time.
constexpr int kRounds = 48;
constexpr int kRoundsAtOnce = 4;

TEST(MessagingSetUp, FirstSocketsMadeOnSeveralThreadsAtOnce) {
  QF_REQUIRE_PRIVATE_NETWORK();
  for (int first = 0; first < kRounds; first += kRoundsAtOnce) {
    std::vector<std::unique_ptr<qftest::ProgramProcess>> rounds;
    for (int r = 0; r < kRoundsAtOnce; ++r) {
      rounds.push_back(
          std::make_unique<qftest::ProgramProcess>(kProgram, std::vector<std::string>{qftest::kPrivateHostAddress}));
      ASSERT_TRUE(rounds.back()->started()) << kProgram;
    }
    for (int r = 0; r < kRoundsAtOnce; ++r) {
      const std::optional<int> status = rounds[r]->waitExit(30s);
      ASSERT_TRUE(status.has_value()) << "round " << first + r << " did not end";
      EXPECT_EQ(*status, 0) << "round " << first + r << " (134: aborted): " << rounds[r]->errorOutput(1s);
    }
  }
}

}  // namespace
