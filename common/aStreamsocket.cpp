#include "common/aStreamsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "common/aTime.h"

namespace {

constexpr uint16_t sSocketCheck = 0xDEAD;
constexpr uint32_t sConnectedFlag = 1u << 0;
constexpr uint32_t sClosePauseMs = 10;
constexpr size_t sInputRoom = 512;
// A wait this long or longer waits in a receive, which takes what comes in the same system call;
// a receive's time-out counts in the kernel's ticks (up to 10 ms, rounded up), so it is given
// that much less than the wait, and a poll waits out the slack.
constexpr uint32_t sReceivingWaitMinMs = 20;
constexpr uint32_t sTickSlackMs = 10;
// A lost connection comes back by itself: the reader's get tries a new one after a pause that
// doubles from the first to the longest with every try (and starts again from the first once a
// connection has brought bytes), so that a module that is gone costs a connect a second at most.
constexpr uint32_t sRetryFirstDelayMs = 50;
constexpr uint32_t sRetryLongestDelayMs = 1000;

using sClock = std::chrono::steady_clock;

// One socket stream's transport record. The reader thread (get, wait) and the writer thread
// (put, write) share it: the descriptor and the connection state are touched only under lock
// (or, while a lost connection comes back, by the reader alone: a writer finds it disconnected
// and sends nothing).
// A receive and a send hold it shared, so that neither waits for the other's system call (a
// reader taking the stream between a caller's send and its wait for the answer must not stall
// that caller); replacing the connection holds it alone. A waiting receive holds it shared for
// its time-out at most: a lost connection ends that receive at once, so a reconnect is not held
// up by it. It is never held while polling or between send retries; a reconnect holds it (the
// close pause and at most aSOCKET_CONNECT_TIMEOUT_MS of connecting), so that the other thread,
// meeting the same loss, waits for that outcome instead of reconnecting again.
struct sSocket {
  uint16_t port = 0;
  sockaddr_in address{};
  int descriptor = -1;
  uint32_t flags = 0;
  uint16_t check = 0;
  std::shared_mutex lock;
  // Counts connection attempts, so that two threads that meet the same loss reconnect once.
  uint32_t resets = 0;
  // Coming back after a loss: a connect under way since connectStarted; else the next may start
  // at nextAttempt, and the one after that retryDelayMs later.
  bool connecting = false;
  sClock::time_point connectStarted{};
  sClock::time_point nextAttempt{};
  uint32_t retryDelayMs = sRetryFirstDelayMs;
  // Reader side only: what the last receive brought and has not been delivered yet.
  char input[sInputRoom];
  size_t inputCount = 0;
  size_t inputIndex = 0;
  // The receive time-out the current socket carries (0: none, receives not asked to wait
  // never block), and what a waiting receive met instead of input, which the next get reports.
  uint32_t receiveTimeoutMs = 0;
  aErr waitOutcome = aErrNone;
  // The stream's wake descriptor: a reconnect gives its connect up when the stream is woken.
  int wakeDescriptor = -1;
};

bool aVALIDSS(const sSocket* record) { return record && record->check == sSocketCheck; }

bool sIsConnected(const sSocket* record) { return (record->flags & sConnectedFlag) != 0; }

bool sIsLostConnection(int error) {
  return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE;
}

// Closes the connection; the pause lets the module notice before a new one is made.
void sSocketStreamClose(sSocket* record) {
  record->flags &= ~sConnectedFlag;
  if (record->descriptor >= 0) close(record->descriptor);
  record->descriptor = -1;
  aTime_MSSleep(sClosePauseMs);
}

// What gives a connect up: the maker's procedure, asked between slices of the connect's wait,
// or the stream's wake descriptor (a link's stop wakes its stream), polled beside it.
struct sGiveUp {
  aSocketGiveUpProc proc = nullptr;
  void* ref = nullptr;
  int wakeDescriptor = -1;
  bool askedNow() const { return proc && proc(ref); }
};

// Connects a non-blocking socket within aSOCKET_CONNECT_TIMEOUT_MS; 0 or the errno of the failure
// (ECANCELED once given up).
int sConnectBounded(int descriptor, const sockaddr_in& address, const sGiveUp& giveUp) {
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  if (errno != EINPROGRESS) return errno;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aSOCKET_CONNECT_TIMEOUT_MS);
  for (;;) {
    if (giveUp.askedNow()) return ECANCELED;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    if (giveUp.proc) left = std::min(left, std::chrono::milliseconds(aSOCKET_GIVE_UP_SLICE_MS));
    pollfd waiting[2] = {{descriptor, POLLOUT, 0}, {giveUp.wakeDescriptor, POLLIN, 0}};
    const int ready = poll(waiting, giveUp.wakeDescriptor >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (waiting[0].revents == 0 && waiting[1].revents != 0) return ECANCELED;
    if (ready == 0) continue;  // the deadline or the give-up, at the top
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

// Options of a connected socket: packets go out at once, receives carry no time-out yet, a
// close discards unsent data and resets the connection. The socket itself blocks; every send
// and every receive says whether it may wait (only a waiting receive does, within its time-out).
bool sSetOptions(int descriptor) {
  const int on = 1;
  const int off = 0;
  const timeval noTimeout{0, 0};
  const linger resetOnClose{1, 0};
  return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
         setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) == 0 &&
         setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) == 0 &&
         ioctl(descriptor, FIONBIO, &off) == 0;
}

// Gives the socket a receive time-out of timeoutMs (above 0), unless it has that one already;
// false when the socket refused it. Caller holds the lock (shared will do: only the reader
// thread sets it).
bool sSetReceiveTimeout(sSocket* record, uint32_t timeoutMs) {
  if (record->receiveTimeoutMs == timeoutMs) return true;
  const timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
  if (setsockopt(record->descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  record->receiveTimeoutMs = timeoutMs;
  return true;
}

// (Re)connects the record; caller holds the lock. aErrCancel when given up.
aErr sSocketStreamReset(sSocket* record, const sGiveUp& giveUp = {}) {
  if (!aVALIDSS(record)) return aErrInitialization;
  ++record->resets;
  if (record->descriptor >= 0) sSocketStreamClose(record);
  record->connecting = false;
  record->receiveTimeoutMs = 0;
  record->descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (record->descriptor < 0) return aErrIO;
  const int error = sConnectBounded(record->descriptor, record->address, giveUp);
  if (error != 0) {
    sSocketStreamClose(record);
    if (error == ECANCELED) return aErrCancel;
    const bool refused = error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED;
    return refused ? aErrConnection : aErrIO;
  }
  record->flags |= sConnectedFlag;
  if (!sSetOptions(record->descriptor)) {
    sSocketStreamClose(record);
    return aErrIO;
  }
  return aErrNone;
}

// The next try to come back waits its pause, and the one after it twice as long (up to the
// longest). Caller holds the lock.
void sScheduleRetry(sSocket* record) {
  record->nextAttempt = sClock::now() + std::chrono::milliseconds(record->retryDelayMs);
  record->retryDelayMs = std::min(2 * record->retryDelayMs, sRetryLongestDelayMs);
}

// Re-establishes a connection found lost during the attempt numbered seenResets; when another
// thread has reconnected since, its outcome stands. A failure leaves the coming back to get. A
// wake of the stream (a link's stop) gives the connect up: aErrCancel.
aErr sReconnect(sSocket* record, uint32_t seenResets) {
  std::lock_guard hold(record->lock);
  if (record->resets != seenResets) return sIsConnected(record) ? aErrNone : aErrConnection;
  record->flags &= ~sConnectedFlag;
  const aErr result = sSocketStreamReset(record, sGiveUp{nullptr, nullptr, record->wakeDescriptor});
  if (result != aErrNone) sScheduleRetry(record);
  return result;
}

// The module closed the connection numbered seenResets: it goes, and get tries a new one after
// the pause (a module that takes every connection and hangs up at once is tried ever less often).
void sLoseClosedConnection(sSocket* record, uint32_t seenResets) {
  std::lock_guard hold(record->lock);
  if (record->resets != seenResets || !sIsConnected(record)) return;
  sSocketStreamClose(record);
  sScheduleRetry(record);
}

// A try to come back that failed (refused, timed out): closed, the next one scheduled. Caller
// holds the lock.
aErr sFailAttempt(sSocket* record) {
  if (record->descriptor >= 0) sSocketStreamClose(record);
  record->connecting = false;
  sScheduleRetry(record);
  return aErrConnection;
}

// The connect under way has succeeded: the stream runs again (with nothing to read yet).
aErr sFinishAttempt(sSocket* record) {
  record->connecting = false;
  record->flags |= sConnectedFlag;
  if (!sSetOptions(record->descriptor)) {
    record->flags &= ~sConnectedFlag;
    return sFailAttempt(record);
  }
  return aErrNotReady;
}

// The reader's get on a disconnected stream: looks how the connect under way ended, or starts
// one when it is due, never waiting for it. aErrNotReady once connected again (or while a
// connect is under way), aErrConnection while disconnected.
aErr sComeBack(sSocket* record) {
  std::lock_guard hold(record->lock);
  if (sIsConnected(record)) return aErrConnection;  // a receive failed otherwise than by a loss
  if (record->connecting) {
    pollfd waiting{record->descriptor, POLLOUT, 0};
    if (poll(&waiting, 1, 0) == 0) {
      const bool inTime =
          sClock::now() - record->connectStarted < std::chrono::milliseconds(aSOCKET_CONNECT_TIMEOUT_MS);
      return inTime ? aErrNotReady : sFailAttempt(record);
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(record->descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      return sFailAttempt(record);
    return sFinishAttempt(record);
  }
  if (sClock::now() < record->nextAttempt) return aErrConnection;
  ++record->resets;
  record->receiveTimeoutMs = 0;
  record->descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (record->descriptor < 0) return sFailAttempt(record);
  if (connect(record->descriptor, reinterpret_cast<const sockaddr*>(&record->address), sizeof record->address) == 0)
    return sFinishAttempt(record);
  if (errno != EINPROGRESS) return sFailAttempt(record);
  record->connecting = true;
  record->connectStarted = sClock::now();
  return aErrNotReady;
}

// The descriptor of a connect under way, for a wait to poll; -1 when there is none.
int sConnectUnderWay(sSocket* record) {
  std::shared_lock hold(record->lock);
  return record->connecting ? record->descriptor : -1;
}

// One receive into the input buffer, waiting up to waitMs for input (0: not at all); a wait
// that ends without input is aErrNotReady.
aErr sReceive(sSocket* record, uint32_t waitMs) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t seenResets = 0;
    ssize_t received = -1;
    int error = 0;
    {
      std::shared_lock hold(record->lock);
      if (!sIsConnected(record)) return aErrConnection;
      seenResets = record->resets;
      // Only the first attempt waits: after a reconnect the caller's wait goes on in its poll.
      const bool waits = attempt == 0 && waitMs > 0 && sSetReceiveTimeout(record, waitMs);
      received = recv(record->descriptor, record->input, sizeof record->input, waits ? 0 : MSG_DONTWAIT);
      error = errno;
      if (received > 0) record->retryDelayMs = sRetryFirstDelayMs;  // this connection works
    }
    if (received > 0) {
      record->inputCount = static_cast<size_t>(received);
      record->inputIndex = 0;
      return aErrNone;
    }
    // Closed by the module: the end of this connection, which the link reports as an I/O state so
    // that its user sees it gone until the next one (get tries it) is in step.
    if (received == 0) {
      sLoseClosedConnection(record, seenResets);
      return aErrEOF;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return aErrNotReady;
    if (!sIsLostConnection(error) || attempt > 0) return aErrConnection;
    const aErr reset = sReconnect(record, seenResets);
    if (reset != aErrNone) return reset;
  }
  return aErrConnection;
}

aErr sSocketStreamGet(char* byte, void* ref) {
  auto* record = static_cast<sSocket*>(ref);
  if (!aVALIDSS(record)) return aErrParam;
  if (record->waitOutcome != aErrNone) return std::exchange(record->waitOutcome, aErrNone);
  if (record->inputIndex == record->inputCount) {
    aErr err = sReceive(record, 0);
    if (err == aErrConnection) err = sComeBack(record);
    if (err != aErrNone) return err;
  }
  *byte = record->input[record->inputIndex++];
  return aErrNone;
}

// A long enough wait for input on a live connection receives what comes (its failure, as a
// poll would show the socket readable, is the next get's), then polls out what is left of it.
// The reply to a request thus costs the waiting caller one system call, not a poll and a
// receive: on a request and its reply that is a good part of the host's whole turn.
aErr sSocketStreamWait(uint32_t timeoutMs, void* ref) {
  auto* record = static_cast<sSocket*>(ref);
  if (!aVALIDSS(record)) return aErrParam;
  if (record->inputIndex < record->inputCount || record->waitOutcome != aErrNone) return aErrNone;
  if (const int connecting = sConnectUnderWay(record); connecting >= 0) {
    pollfd waiting{connecting, POLLOUT, 0};  // the connect's end: get looks how it went
    return poll(&waiting, 1, static_cast<int>(timeoutMs)) == 0 ? aErrTimeout : aErrNone;
  }
  if (timeoutMs >= sReceivingWaitMinMs) {
    const aErr received = sReceive(record, timeoutMs - sTickSlackMs);
    if (received == aErrConnection) return received;  // as a poll finds: nothing to wait on
    if (received != aErrNotReady) {
      if (received != aErrNone) record->waitOutcome = received;
      return aErrNone;
    }
    // The receive's time-out passed (or a signal or a reconnect ended it early, which at worst
    // shortens this wait): the slack is what is left.
    timeoutMs = sTickSlackMs;
  }
  pollfd waiting{-1, POLLIN, 0};
  {
    std::shared_lock hold(record->lock);
    if (!sIsConnected(record)) return aErrConnection;
    waiting.fd = record->descriptor;
  }
  const int ready = poll(&waiting, 1, static_cast<int>(timeoutMs));
  return ready == 0 ? aErrTimeout : aErrNone;
}

// The reader thread's wait, which a stop may end through the wake descriptor: a poll of the
// connection (or of the connect under way) beside it, whose input the next get receives.
aErr sSocketStreamWaitUnlessWoken(uint32_t timeoutMs, int wakeDescriptor, void* ref) {
  auto* record = static_cast<sSocket*>(ref);
  if (!aVALIDSS(record)) return aErrParam;
  if (record->inputIndex < record->inputCount || record->waitOutcome != aErrNone) return aErrNone;
  pollfd watched[2] = {{-1, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
  if (const int connecting = sConnectUnderWay(record); connecting >= 0) {
    watched[0] = {connecting, POLLOUT, 0};  // the connect's end: get looks how it went
  } else {
    std::shared_lock hold(record->lock);
    if (!sIsConnected(record)) return aErrConnection;
    watched[0].fd = record->descriptor;
  }
  const int ready = poll(watched, 2, static_cast<int>(timeoutMs));
  if (watched[1].revents) aStream_TakeWake(wakeDescriptor);
  return ready == 0 ? aErrTimeout : aErrNone;
}

// One non-blocking send of what is left of a buffer.
struct sSendOutcome {
  aErr state;    // aErrConnection when the record is not connected (nothing was tried)
  ssize_t sent;  // bytes sent, or -1 with the errno in error
  int error;
  uint32_t resets;  // the connection attempt the send went to
};

sSendOutcome sSendOnce(sSocket* record, const char* data, size_t length) {
  std::shared_lock hold(record->lock);
  if (!sIsConnected(record)) return {aErrConnection, -1, 0, record->resets};
  const ssize_t sent = send(record->descriptor, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  return {aErrNone, sent, errno, record->resets};
}

aErr sSocketStreamWrite(const char* data, size_t length, void* ref) {
  auto* record = static_cast<sSocket*>(ref);
  if (!aVALIDSS(record)) return aErrParam;
  size_t done = 0;
  int attempts = 0;
  while (done < length) {
    const sSendOutcome outcome = sSendOnce(record, data + done, length - done);
    const int error = outcome.error;
    if (outcome.state != aErrNone) return outcome.state;
    if (outcome.sent >= 0) {
      done += static_cast<size_t>(outcome.sent);
      if (done == length) return aErrNone;
      attempts = 1;  // progress: the peer is reading, keep going
    } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      ++attempts;
    } else if (sIsLostConnection(error)) {
      const aErr reset = sReconnect(record, outcome.resets);
      if (reset != aErrNone) return reset;
      ++attempts;
      done = 0;
    } else {
      return aErrIO;
    }
    aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
    if (attempts >= aSOCKET_MAX_SEND_RETRY) return aErrWrite;
  }
  return aErrNone;
}

aErr sSocketStreamPut(const char* byte, void* ref) { return sSocketStreamWrite(byte, 1, ref); }

aErr sSocketStreamDelete(void* ref) {
  auto* record = static_cast<sSocket*>(ref);
  if (!aVALIDSS(record)) return aErrIO;
  if (record->descriptor >= 0) sSocketStreamClose(record);
  record->flags = 0;
  record->check = 0;
  delete record;
  return aErrNone;
}

}  // namespace

aErr sSocketStreamAcceptDelete(void* ref) {
  auto* record = static_cast<sSocket*>(ref);
  if (!aVALIDSS(record)) return aErrIO;
  // The descriptor belongs to whoever accepted the connection: it stays open for them.
  record->descriptor = -1;
  record->flags = 0;
  record->check = 0;
  delete record;
  return aErrNone;
}

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
  return aStream_CreateSocketUnless(address, port, nullptr, nullptr, stream);
}

aErr aStream_CreateSocketUnless(uint32_t address, uint16_t port, aSocketGiveUpProc giveUp, void* ref,
                                aStream** stream) {
  if (!stream) return aErrResource;
  *stream = nullptr;
  auto* record = new (std::nothrow) sSocket;
  if (!record) return aErrResource;
  record->port = port;
  record->address.sin_family = AF_INET;
  record->address.sin_port = htons(port);
  record->address.sin_addr.s_addr = address;
  record->check = sSocketCheck;
  aErr err;
  {
    std::lock_guard hold(record->lock);
    err = sSocketStreamReset(record, sGiveUp{giveUp, ref});
  }
  aStream* made = err == aErrNone ? aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                                   sSocketStreamDelete, record)
                                  : nullptr;
  if (!made) {
    sSocketStreamDelete(record);
    return err == aErrCancel ? aErrCancel : aErrResource;
  }
  aStream_SetWaitProc(made, sSocketStreamWait);
  aStream_SetWakeableWaitProc(made, sSocketStreamWaitUnlessWoken);  // without it, a stop waits out the wait
  record->wakeDescriptor = aStream_GetWakeDescriptor(made);         // nor a reconnect's connect
  aStream_SetWaitBeforeRead(made, true);                            // poll shows what is waiting, also beside a hang-up
  *stream = made;
  return aErrNone;
}
