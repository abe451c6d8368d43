# lwIP 2.1 from the source of Debian's `lwip` package, compiled as a static
# library with our own options (src/link/library/lwip/lwipopts.h). Debian's
# shared liblwip fixes its options at 64 KiB windows, which caps a link stream.
# scripts/fetch-lwip.sh (run by scripts/setup.sh) fetches the source; a build
# folder configured without it runs the script once.
set(KESTROW_LWIP_DIR "${PROJECT_SOURCE_DIR}/.cache/lwip/src" CACHE PATH "lwIP source (Debian's lwip source package, unpacked)")
if(NOT EXISTS "${KESTROW_LWIP_DIR}/src/include/lwip/init.h")
  message(STATUS "lwIP source not found in ${KESTROW_LWIP_DIR}; fetching it with scripts/fetch-lwip.sh")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-lwip.sh" RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0 OR NOT EXISTS "${KESTROW_LWIP_DIR}/src/include/lwip/init.h")
    message(FATAL_ERROR "lwIP's source is missing from ${KESTROW_LWIP_DIR} and could not be fetched: "
      "run scripts/setup.sh (or scripts/fetch-lwip.sh) with network access to a Debian mirror.")
  endif()
endif()

set(LWIP_DIR "${KESTROW_LWIP_DIR}")
include("${LWIP_DIR}/src/Filelists.cmake")

# Our patches (cmake/lwip-patches), applied to copies of the files they touch
# in the build folder; the copies replace the originals in the build, and a
# copy is rewritten only when its patched text changes.
set(KESTROW_LWIP_PATCHED "${CMAKE_BINARY_DIR}/lwip-patched")
set(_lwipPatchedFiles src/core/tcp_in.c src/core/tcp_out.c src/include/lwip/tcp.h)
set(_lwipPatches "${PROJECT_SOURCE_DIR}/cmake/lwip-patches/unacked-tail.patch"
  "${PROJECT_SOURCE_DIR}/cmake/lwip-patches/batch-ack.patch"
  "${PROJECT_SOURCE_DIR}/cmake/lwip-patches/split-flags.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwipPatches})
set(_lwipWork "${CMAKE_BINARY_DIR}/lwip-patching")
file(REMOVE_RECURSE "${_lwipWork}")
foreach(f IN LISTS _lwipPatchedFiles)
  get_filename_component(_dir "${_lwipWork}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${LWIP_DIR}/${f}" "${_lwipWork}/${f}")
endforeach()
foreach(p IN LISTS _lwipPatches)
  # --binary: lwIP's files end their lines with CR LF, and so does the patch.
  execute_process(COMMAND patch -p1 --binary --forward --silent -i "${p}"
    WORKING_DIRECTORY "${_lwipWork}" RESULT_VARIABLE _patched OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _patched EQUAL 0)
    message(FATAL_ERROR "lwIP: ${p} does not apply to ${LWIP_DIR}: ${_out}")
  endif()
endforeach()
foreach(f IN LISTS _lwipPatchedFiles)
  get_filename_component(_dir "${KESTROW_LWIP_PATCHED}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${_lwipWork}/${f}" "${KESTROW_LWIP_PATCHED}/${f}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE "${_lwipWork}")
list(REMOVE_ITEM lwipcore_SRCS "${LWIP_DIR}/src/core/tcp_in.c" "${LWIP_DIR}/src/core/tcp_out.c")
list(APPEND lwipcore_SRCS "${KESTROW_LWIP_PATCHED}/src/core/tcp_in.c" "${KESTROW_LWIP_PATCHED}/src/core/tcp_out.c")
# The core (IPv4 only for its types; the link is IPv6), the core lock and
# timers of tcpip.c, and the POSIX port's threads and mutexes.
add_library(kestrow_lwip STATIC
  ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
  "${LWIP_DIR}/src/api/tcpip.c"
  "${LWIP_DIR}/src/api/err.c"
  "${LWIP_DIR}/port/sys_arch.c"
  "${PROJECT_SOURCE_DIR}/src/link/library/lwip/lwip_memory.cpp"
  "${PROJECT_SOURCE_DIR}/src/link/library/lwip/lwip_hooks.c"
  "${PROJECT_SOURCE_DIR}/src/link/library/lwip/lwip_checksum.c")
target_include_directories(kestrow_lwip SYSTEM PUBLIC
  "${PROJECT_SOURCE_DIR}/src/link/library/lwip"
  "${KESTROW_LWIP_PATCHED}/src/include"
  "${LWIP_DIR}/src/include"
  "${LWIP_DIR}/port/include")
set_target_properties(kestrow_lwip PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_compile_options(kestrow_lwip PRIVATE -w)
target_link_libraries(kestrow_lwip PUBLIC Threads::Threads)
