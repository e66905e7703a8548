/*
 * Listens on the loopback address and hands out accepted connections as RawPeers for tests that
 * play the server of a TCP client. The constructor binds port 0 and reads back the port the kernel
 * chose, which reopen later binds again. Failures become gtest failures instead of exceptions.
 */
#include "support/loopback_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qftest {

LoopbackListener::LoopbackListener(int receiveBuffer, int backlog) : receiveBuffer_(receiveBuffer), backlog_(backlog) {
  // Port 0 makes the kernel choose a free ephemeral port.
  listenOn(0);
}

// Binding the same port again returns false, with a test failure recorded, when the port has since
// been taken.
bool LoopbackListener::reopen() {
  close();
  return listenOn(port_);
}

bool LoopbackListener::listenOn(uint16_t port) {
  descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets reopen bind the port again while connections from the earlier socket still linger.
  setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (receiveBuffer_ > 0) {
    // Set on the listening socket before listen, so accepted connections take this receive buffer
    // size with them.
    setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = LoopbackListener::address();
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  // getsockname reads back the port the kernel assigned to port 0.
  if (bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(descriptor_, backlog_) != 0 ||
      getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

LoopbackListener::~LoopbackListener() { close(); }

uint32_t LoopbackListener::address() { return htonl(INADDR_LOOPBACK); }

RawPeer LoopbackListener::accept(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // After close, or when nothing connects before the deadline, an empty RawPeer comes back without
  // calling accept4.
  if (descriptor_ < 0 || !waitForDescriptor(descriptor_, POLLIN, deadline)) return RawPeer();
  return RawPeer::adopt(accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC));
}

void LoopbackListener::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  // Resetting to -1 makes a second close, and the destructor's, do nothing.
  descriptor_ = -1;
}

}  // namespace qftest
