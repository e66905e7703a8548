// TCP client stream to an Ethernet module. Get answers at once (aErrNotReady when nothing is
// waiting), and the stream's wait procedure lets a reader sleep until input arrives
// (aStream_WaitReadable), receiving it as it comes. Small request/reply packets go out at once
// (TCP_NODELAY).
//
// A lost connection (reset, not connected, timed out) met by a read or a write is re-established
// at once, by whichever thread meets it first; a wake of the stream (aStream_Wake: a link's
// stop) gives that connect up (aErrCancel). A module that closes the connection ends it: get
// gives aErrEOF after the last bytes it sent. While disconnected, writes give aErrConnection
// without touching the network, and get comes back by itself: it starts a new connection after a
// pause that doubles with every try from 50 ms to 1 s (from 50 ms again once a connection brought
// bytes), never waiting for a connect (later gets, or the stream's wait, see it through); it
// gives aErrConnection while disconnected and aErrNotReady once connected again.
#pragma once

#include <cstdint>

#include "common/aStream.h"

// Sends a write tries in a row without progress (the socket's buffer full, or a reconnect) ...
constexpr int aSOCKET_MAX_SEND_RETRY = 10;
// ... pausing this long after each.
constexpr uint32_t aSOCKET_RETRY_DELAY_MS = 60;
// The longest a connect may take before it counts as timed out.
constexpr uint32_t aSOCKET_CONNECT_TIMEOUT_MS = 3000;

// Connects to the IPv4 address (network byte order) and port (host order). The stream pointer is
// cleared first; on success it receives the stream. Every failure (null stream pointer, no
// memory, socket or connection failure) is aErrResource.
//
// Writes send the whole buffer: bytes the socket cannot take are retried up to
// aSOCKET_MAX_SEND_RETRY times without progress, after which the write gives aErrWrite (part of
// the buffer may then be on the wire). After a reconnect the buffer is sent again from its start,
// so the new connection never begins in the middle of a frame.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);

// Asked while a connect waits: true once the connect is to be given up.
typedef bool (*aSocketGiveUpProc)(void* ref);
// A connect that may be given up asks every this many milliseconds.
constexpr uint32_t aSOCKET_GIVE_UP_SLICE_MS = 20;

// As aStream_CreateSocket, but the connect is given up once giveUp (with ref; null: never)
// answers true, within aSOCKET_GIVE_UP_SLICE_MS: aErrCancel, nothing made. A peer that does not
// answer a connect (a host that is down) holds the maker up to aSOCKET_CONNECT_TIMEOUT_MS
// otherwise. Later reconnects of the stream are not given up this way.
aErr aStream_CreateSocketUnless(uint32_t address, uint16_t port, aSocketGiveUpProc giveUp, void* ref, aStream** stream);

// A socket stream's second delete procedure, for a socket owned elsewhere (an accepted
// connection its owner closes): frees a valid record without closing its socket. aErrIO, with
// nothing freed, for a record that is not a socket stream's. No maker installs it.
aErr sSocketStreamAcceptDelete(void* ref);
