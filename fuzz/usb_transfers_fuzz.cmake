# The fake USB bus of the tests (umockdev), compiled in, with its preload library linked so that
# the real libusb meets the fake devices without LD_PRELOAD.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
target_sources(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/usb_fake.cpp)
target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)  # "support/usb_fake.h"
target_link_libraries(fuzz_${name} PRIVATE PkgConfig::UMOCKDEV)
target_link_options(fuzz_${name} PRIVATE "LINKER:--push-state,--no-as-needed,-lumockdev-preload,--pop-state")
