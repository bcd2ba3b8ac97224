# Every build type, debug and sanitizer builds too: the compiler writes no build path into the
# debug information or __FILE__, so that one commit builds the same bytes in any folder (the
# linker's build ID is a hash over the debug information). The source folder reads "." as
# dpkg-buildflags maps it; the build folder reads as its place under the source folder, or
# "./build" when it lies elsewhere. Of two maps that match, GCC takes the one given last.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
file(RELATIVE_PATH velq_build_folder ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
if(velq_build_folder MATCHES "^\\.\\./")
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=./build)
elseif(NOT velq_build_folder STREQUAL "")
  add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=./${velq_build_folder})
endif()

# Release builds, the one the Debian package is made from among them, are compiled and linked
# with Debian's own flags: dpkg-buildflags with every hardening feature on (the stack protector,
# _FORTIFY_SOURCE, format checks, full RELRO with BIND_NOW). The debug build and the sanitizer
# builds keep the compiler's defaults: _FORTIFY_SOURCE needs the optimiser, and its checked
# functions stand between the sanitizers and the calls they watch.
set(VELQ_HARDENED_BUILD_TYPES Release RelWithDebInfo MinSizeRel)
if(NOT CMAKE_BUILD_TYPE IN_LIST VELQ_HARDENED_BUILD_TYPES OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  return()
endif()

find_program(VELQ_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VELQ_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags not found: scripts/setup installs dpkg-dev")
endif()

# Any options of a package build around us are kept; hardening is added to them. The folder
# that dpkg-buildflags runs in is the one its -ffile-prefix-map maps to ".".
string(STRIP "$ENV{DEB_BUILD_MAINT_OPTIONS} hardening=+all" velq_maint_options)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${velq_maint_options}"
            ${VELQ_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE velq_flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE velq_flags_failed)
  if(velq_flags_failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(velq_flags UNIX_COMMAND "${velq_flags}")
  set(VELQ_DPKG_${kind} ${velq_flags})
endforeach()

add_compile_options(${VELQ_DPKG_CPPFLAGS} ${VELQ_DPKG_CXXFLAGS})
# Stack clash and control-flow protection: bookworm's dpkg-buildflags gives neither on amd64,
# and hardening-check looks for both. Our code is compiled for IBT and SHSTK, but bookworm's C
# start files (Scrt1.o, crti.o, crtn.o) carry no property note, so the linker would drop the
# program's: it is marked by hand. No bookworm kernel and C library enforce either.
add_compile_options(-fstack-clash-protection -fcf-protection)
add_link_options(LINKER:-z,ibt LINKER:-z,shstk)
add_link_options(${VELQ_DPKG_LDFLAGS})
message(STATUS "Debian build flags: ${VELQ_DPKG_CPPFLAGS} ${VELQ_DPKG_CXXFLAGS} ${VELQ_DPKG_LDFLAGS}")
