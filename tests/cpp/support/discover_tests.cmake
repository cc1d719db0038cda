include(GoogleTest)

# selvarin_discover_tests(<target> [THREADS <gtest filter>] [DISCOVERY_MODE <mode>]
#                         [DISCOVERY_TIMEOUT <seconds>] [PROPERTIES <name> <value>...])
#
# Registers the GoogleTest cases of <target> with ctest, as gtest_discover_tests does. THREADS names
# the cases that start threads of their own, as a --gtest_filter pattern ("*" for all): they get the
# ctest label `threads`, which is what the ThreadSanitizer run selects, and <target> joins the
# executables the `thread_tests` target builds for it. Cases that only spread work over the pool
# (core/parallel.h) stay unlabelled: oneTBB hands work to its workers where ThreadSanitizer cannot
# see it (tests/sanitizers/tsan.supp), so under it they would report the hand-over, not our faults.
function(selvarin_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "THREADS;DISCOVERY_MODE;DISCOVERY_TIMEOUT" "PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "selvarin_discover_tests(${target}): unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(discovery "")
  foreach(option DISCOVERY_MODE DISCOVERY_TIMEOUT)
    if(DEFINED arg_${option})
      list(APPEND discovery ${option} ${arg_${option}})
    endif()
  endforeach()
  if(NOT DEFINED arg_THREADS)
    gtest_discover_tests(${target} ${discovery} PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  gtest_discover_tests(${target} ${discovery} TEST_FILTER "${arg_THREADS}"
    PROPERTIES ${arg_PROPERTIES} LABELS threads)
  if(NOT arg_THREADS STREQUAL "*")
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "-${arg_THREADS}" PROPERTIES ${arg_PROPERTIES})
  endif()
  set_property(GLOBAL APPEND PROPERTY SELVARIN_THREAD_TEST_TARGETS ${target})
endfunction()
