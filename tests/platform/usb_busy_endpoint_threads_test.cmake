# The simulated module on a fake USB bus behind the real libusb, and the update's firmware phase.
include(${CMAKE_CURRENT_SOURCE_DIR}/support/umockdev.cmake)
list(APPEND test_libs qf_firmware qfsim)
