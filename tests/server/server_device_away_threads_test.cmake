# The simulated module on a fake USB bus behind the real libusb and on a pseudo-terminal; a
# local-only server holds a loopback discovery slot (the program runs in a network namespace of
# its own).
include(${CMAKE_CURRENT_SOURCE_DIR}/support/umockdev.cmake)
list(APPEND test_libs qfsim)
