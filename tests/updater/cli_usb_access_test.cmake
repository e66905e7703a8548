# A fake USB module that the program, run as another user, may not open.
include(${CMAKE_CURRENT_SOURCE_DIR}/support/umockdev.cmake)
