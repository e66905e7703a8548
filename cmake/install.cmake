# What `cmake --install` puts in place: the program with its manual page and the udev rule that
# lets an ordinary user reach the modules, the device library, the headers a user of the library
# includes, and a pkg-config file (quillfern.pc) and a CMake package (quillfernConfig.cmake) for
# building against them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers, by path from the source root: the object layer and the core headers its
# headers include. Every header a listed header includes must be listed too (the install test
# builds a program against the installed files alone). The one list of them.
set(QF_PUBLIC_HEADERS
  api/Entity.h
  api/I2CClass.h
  api/Link.h
  api/LinkNetworked.h
  api/Module.h
  api/SystemClass.h
  api/uei.h
  common/aDefs.h
  common/aError.h
  common/aLink.h
  common/aPacket.h
  common/aUEI.h
  common/discover.h
  common/packetfifo.h
)

# A layer's internal/ headers are never installed, and every header an installed one includes
# is installed too: checked here, as the build is configured.
foreach(header ${QF_PUBLIC_HEADERS})
  if(header MATCHES "/internal/")
    message(FATAL_ERROR "${header} is internal to its layer and is not installed")
  endif()
  file(STRINGS ${CMAKE_SOURCE_DIR}/${header} included REGEX "^#include \"")
  list(TRANSFORM included REPLACE "^#include \"([^\"]+)\".*" "\\1")
  foreach(other ${included})
    if(NOT other IN_LIST QF_PUBLIC_HEADERS)
      message(FATAL_ERROR "the installed ${header} includes ${other}, which is not installed")
    endif()
  endforeach()
endforeach()

# Headers are included as "<folder>/<header>", so they keep their folder under one root.
set(QF_INSTALL_INCLUDE_ROOT ${CMAKE_INSTALL_INCLUDEDIR}/quillfern)
foreach(header ${QF_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION ${QF_INSTALL_INCLUDE_ROOT}/${folder})
endforeach()

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is the usage text the program prints, written by a small program built on the
# same functions (packaging/updater_manpage.cpp), so that the two cannot differ.
add_executable(updater_manpage ${CMAKE_SOURCE_DIR}/packaging/updater_manpage.cpp)
target_link_libraries(updater_manpage PRIVATE qf_updater)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/updater.1
  COMMAND updater_manpage ${CMAKE_BINARY_DIR}/updater.1
  DEPENDS updater_manpage
  COMMENT "Writing the manual page updater.1 from the program's usage text")
add_custom_target(updater_manual_page ALL DEPENDS ${CMAKE_BINARY_DIR}/updater.1)
install(FILES ${CMAKE_BINARY_DIR}/updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# USB access for the user at the seat: the modules and a module's i.MX ROM bootloader. udev reads
# lib/udev/rules.d under the prefixes /usr and /usr/local.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-quillfern.rules DESTINATION lib/udev/rules.d)

# What the installed archive calls: its pkg-config modules beside the threads library. The one
# list of them, for quillfern.pc and for quillfernConfig.cmake. The build's own users get these
# through the layers (the top CMakeLists.txt); an installed program through its package.
set(QF_LIBRARY_REQUIRES "libusb-1.0 libudev libczmq libzmq")
target_link_libraries(quillfern INTERFACE $<INSTALL_INTERFACE:Threads::Threads>
  $<INSTALL_INTERFACE:PkgConfig::quillfern_deps>)
target_compile_features(quillfern INTERFACE cxx_std_20)

set(QF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillfern)
install(TARGETS quillfern EXPORT quillfernTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${QF_INSTALL_INCLUDE_ROOT})
install(EXPORT quillfernTargets NAMESPACE quillfern:: DESTINATION ${QF_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quillfernConfig.cmake.in
  ${CMAKE_BINARY_DIR}/quillfernConfig.cmake INSTALL_DESTINATION ${QF_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quillfernConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quillfernConfig.cmake ${CMAKE_BINARY_DIR}/quillfernConfigVersion.cmake
  DESTINATION ${QF_INSTALL_CMAKEDIR})

# The pkg-config file names the prefix it is installed under, which `cmake --install --prefix`
# may change after configuring: the prefix is filled in at install time.
set(QF_PC_PREFIX "@QF_PC_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/quillfern.pc.in ${CMAKE_BINARY_DIR}/quillfern.pc.in @ONLY)
install(CODE "
  set(QF_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/quillfern.pc.in\" \"${CMAKE_BINARY_DIR}/quillfern.pc\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/quillfern.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
