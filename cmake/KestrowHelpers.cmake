# Warnings for our own code only.
function(kestrow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# kestrow_add_library(<name> SOURCES ... [LIBS ...])
# A library target for one area, named kestrow_<name>.
function(kestrow_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(kestrow_${name} STATIC ${A_SOURCES})
  target_include_directories(kestrow_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrow_${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
  kestrow_warnings(kestrow_${name})
  # The link's own C++ library names a member `emit`, which Qt's keywords
  # would rewrite; it includes no Qt anyway.
  if(NOT name MATCHES "^link_(library|exports)")
    kestrow_reuse_pch(kestrow_${name} source)
  endif()
endfunction()

# kestrow_add_test(<name> LABELS area [integration] [XVFB] SOURCES ... LIBS ...)
# One GoogleTest executable; every test in it carries the given CTest labels.
# XVFB runs its discovery and its tests on a private Xvfb display with the xcb
# platform (and adds the label integration), for tests that need a real X display.
# SCREEN <WxHxD> gives that Xvfb screen instead of the default one.
# WM <name> also starts that window manager on the display before the tests.
# WESTON runs them as clients of a private Weston compositor (headless) with
# Qt's Wayland platform instead.
# ENV <VAR=value>... sets more variables for the tests (not for listing them).
# SERIAL runs each test alone, for tests that time how a thread gets a CPU:
# tests running beside them on a small machine would take it from them.
function(kestrow_add_test name)
  cmake_parse_arguments(A "XVFB;ATSPI;NO_PCH;SERIAL;WESTON" "TIMEOUT;WM;SCREEN" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock kestrow_test_main)
  kestrow_warnings(${name})
  # Test code itself needs no optimisation; the code under test keeps it.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT KESTROW_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Programs that include the link's C++ library build without the shared
  # header, for the same reason as that library (Qt's `emit` keyword).
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src_path ${src} ABSOLUTE)
    if(EXISTS ${src_path})
      file(STRINGS ${src_path} link_includes REGEX "#include [\"<](link/(library|exports)/|link/support/|servermode/ServerModeLinkLab)")
      if(link_includes)
        set(A_NO_PCH TRUE)
      endif()
    endif()
  endforeach()
  if(NOT A_NO_PCH)
    kestrow_reuse_pch(${name} test)
  endif()
  # A test program's files share most of their headers and templates, so
  # compiling them a few at a time saves most of that work twice over.
  if(KESTROW_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A fixture in one file's anonymous namespace is then seen from another
    # file's test classes; each file still only uses its own.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "")
  if(A_XVFB)
    list(APPEND A_LABELS integration)
    list(REMOVE_DUPLICATES A_LABELS)
    # gtest_discover_tests runs the binary through the emulator both to list
    # and to run the tests. The script gives each process a display of its
    # own (a 1600x1000x24 screen) without the display-number race of
    # `xvfb-run -a`, so these tests run in parallel.
    set(screen_env "")
    if(A_SCREEN)
      set(screen_env env KESTROW_XVFB_SCREEN=${A_SCREEN})
    endif()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      ${screen_env} bash ${PROJECT_SOURCE_DIR}/tests/support/run-under-xvfb.sh)
    # ATSPI: also a private session bus with the accessibility bus on it.
    if(A_ATSPI)
      set_property(TARGET ${name} APPEND PROPERTY CROSSCOMPILING_EMULATOR
        bash ${PROJECT_SOURCE_DIR}/tests/support/run-with-atspi.sh)
    endif()
    if(A_WM)
      set_property(TARGET ${name} APPEND PROPERTY CROSSCOMPILING_EMULATOR
        bash ${PROJECT_SOURCE_DIR}/tests/support/run-with-wm.sh ${A_WM})
    endif()
    list(APPEND env "QT_QPA_PLATFORM=xcb")
  endif()
  list(APPEND env ${A_ENV})
  if(A_WESTON)
    list(APPEND A_LABELS integration)
    list(REMOVE_DUPLICATES A_LABELS)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
      bash ${PROJECT_SOURCE_DIR}/tests/support/run-under-weston.sh)
  endif()
  if("address" IN_LIST KESTROW_SANITIZE)
    list(APPEND env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # Properties passed through gtest_discover_tests lose the separators of a
  # list value (two labels become a label and a stray property name), so the
  # labels are set by a script that runs after the discovered tests exist.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  # A test that cannot run here says so in its output ("[needs root]" from
  # the test host and the network labs, or GoogleTest's own skip line) and is
  # counted as skipped, not failed: an ordinary user's run skips what needs
  # root, with the reason in the test's log.
  file(WRITE ${props_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[needs root\\\\];\\\\[  SKIPPED \\\\]\")\n")
  if(env)
    file(APPEND ${props_file}
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\")\n")
  endif()
  if(A_SERIAL)
    file(APPEND ${props_file}
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES RUN_SERIAL TRUE)\n")
  endif()
  file(APPEND ${props_file} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# kestrow_add_fuzzer(<name> SOURCES ... LIBS ...)
# A fuzz target with LLVMFuzzerTestOneInput. With KESTROW_FUZZ (clang) it links
# libFuzzer; otherwise it links a small driver that replays files given on the
# command line, so the target always builds and its corpus can run as a test.
function(kestrow_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(KESTROW_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE kestrow_fuzz_driver)
  endif()
  if(A_CORPUS AND KESTROW_BUILD_TESTS)
    add_test(NAME ${name}.corpus COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz)
  endif()
endfunction()
