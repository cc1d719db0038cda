include(GoogleTest)

# selvarin_discover_tests(<target> [THREADS <pattern>...] [UNSEEN <pattern>...] [DISCOVERY_MODE <mode>]
#                         [DISCOVERY_TIMEOUT <seconds>] [PROPERTIES <name> <value>...])
#
# Registers the GoogleTest cases of <target> with ctest, as gtest_discover_tests does, and gives the
# ctest label `threads` (what the ThreadSanitizer run selects) by one rule: a case carries it when
# it starts threads of its own. THREADS lists those cases, each as a --gtest_filter pattern
# (`Suite.Name`, `*` and `?` as wildcards; `*` alone for every case of <target>), and <target> then
# joins the executables the `thread_tests` target builds for it.
#
# The list is checked against the sources when the build is configured, so that it cannot drift:
# the cases are read from <target>'s sources (the TEST, TEST_F and TEST_P lines; a TEST_P case
# under each INSTANTIATE_TEST_SUITE_P prefix, with the parameter name gtest gives the first value,
# `Prefix/Suite.Name/0`), and configuring fails when a pattern matches none of them (a renamed case
# would otherwise drop out of the label unseen) or when a case whose own body starts a thread
# (std::thread, std::jthread, std::async, pthread_create) is not under THREADS. A case whose threads
# start elsewhere (a helper, a child process) is listed by hand.
#
# Cases that only spread work over the pool (core/parallel.h) start no threads of their own and stay
# unlabelled: oneTBB hands work to its workers where ThreadSanitizer cannot see it
# (tests/sanitizers/tsan.supp), so under it they would report the hand-over, not our faults.
# UNSEEN lists, in the same checked form, the cases that start threads but that ThreadSanitizer
# cannot judge for that reason (a thread that keeps the pool busy while the process forks): they
# stay unlabelled, by name.

# The cases declared in `path`, as gtest names them, into `out_cases`; those whose body names a way
# to start a thread into `out_threaded`. A case's body runs from its declaration to the next one.
function(_selvarin_read_test_cases path out_cases out_threaded)
  file(READ "${path}" content)
  set(content "\n${content}")
  set(space "[ \t\r\n]*")
  set(word "([A-Za-z_][A-Za-z0-9_]*)")
  set(declaration "\n[ \t]*(TEST|TEST_F|TEST_P)\\(${space}${word}${space},${space}${word}${space}\\)")
  # Every prefix a parameterised suite is instantiated under (`-` for the empty one, which names no
  # prefix: an empty list element would be lost).
  string(REGEX MATCHALL "INSTANTIATE_TEST_SUITE_P\\(${space}[A-Za-z0-9_]*${space},${space}[A-Za-z0-9_]+"
         instantiations "${content}")
  foreach(instantiation IN LISTS instantiations)
    string(REGEX REPLACE "^INSTANTIATE_TEST_SUITE_P\\(${space}([A-Za-z0-9_]*)${space},${space}([A-Za-z0-9_]+)$"
           "\\2;-\\1" suite_prefix "${instantiation}")
    list(GET suite_prefix 0 suite)
    list(GET suite_prefix 1 prefix)
    if(NOT prefix STREQUAL "-")
      string(SUBSTRING "${prefix}" 1 -1 prefix)
    endif()
    list(APPEND prefixes_of_${suite} "${prefix}")
  endforeach()

  set(cases "")
  set(threaded "")
  set(rest "${content}")
  string(REGEX MATCH "${declaration}" found "${rest}")
  while(found)
    string(REGEX REPLACE "^${declaration}$" "\\1;\\2;\\3" parts "${found}")
    list(GET parts 0 macro)
    list(GET parts 1 suite)
    list(GET parts 2 name)
    string(FIND "${rest}" "${found}" at)
    string(LENGTH "${found}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(REGEX MATCH "${declaration}" found "${rest}")
    if(found)
      string(FIND "${rest}" "${found}" end)
      string(SUBSTRING "${rest}" 0 ${end} body)
    else()
      set(body "${rest}")
    endif()

    set(names "")
    if(macro STREQUAL "TEST_P")
      foreach(prefix IN LISTS prefixes_of_${suite})
        if(prefix STREQUAL "-")
          list(APPEND names "${suite}.${name}/0")
        else()
          list(APPEND names "${prefix}/${suite}.${name}/0")
        endif()
      endforeach()
    else()
      list(APPEND names "${suite}.${name}")
    endif()
    list(APPEND cases ${names})
    if(body MATCHES "std::j?thread[^:]|std::async[ \t]*\\(|pthread_create[ \t]*\\(")
      list(APPEND threaded ${names})
    endif()
  endwhile()
  set(${out_cases} "${cases}" PARENT_SCOPE)
  set(${out_threaded} "${threaded}" PARENT_SCOPE)
endfunction()

# Whether any of the gtest filter patterns `patterns` matches any of the cases `names`, into `out`.
function(_selvarin_filter_matches patterns names out)
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "([][.+^$()|\\\\{}])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    foreach(name IN LISTS names)
      if(name MATCHES "^${regex}$")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(selvarin_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISCOVERY_MODE;DISCOVERY_TIMEOUT" "THREADS;UNSEEN;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "selvarin_discover_tests(${target}): unexpected ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(discovery "")
  foreach(option DISCOVERY_MODE DISCOVERY_TIMEOUT)
    if(DEFINED arg_${option})
      list(APPEND discovery ${option} ${arg_${option}})
    endif()
  endforeach()

  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(cases "")
  set(threaded "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cc|cpp|cxx)$" OR source MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    # A case renamed or added later is checked again: the sources are read at every configure, and
    # a change to one of them configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    _selvarin_read_test_cases("${path}" file_cases file_threaded)
    list(APPEND cases ${file_cases})
    list(APPEND threaded ${file_threaded})
  endforeach()

  set(problems "")
  foreach(list THREADS UNSEEN)
    foreach(pattern IN LISTS arg_${list})
      _selvarin_filter_matches("${pattern}" "${cases}" matched)
      if(NOT matched)
        string(APPEND problems "\n  ${list} pattern `${pattern}` matches no test case in the sources of ${target}")
      endif()
    endforeach()
  endforeach()
  foreach(name IN LISTS threaded)
    _selvarin_filter_matches("${arg_THREADS};${arg_UNSEEN}" "${name}" listed)
    if(NOT listed)
      string(APPEND problems "\n  ${name} starts threads of its own but is not under THREADS (or UNSEEN)")
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR "selvarin_discover_tests(${target}):${problems}")
  endif()

  if(NOT arg_THREADS)
    gtest_discover_tests(${target} ${discovery} PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  list(JOIN arg_THREADS ":" filter)
  gtest_discover_tests(${target} ${discovery} TEST_FILTER "${filter}" PROPERTIES ${arg_PROPERTIES} LABELS threads)
  if(NOT filter STREQUAL "*")
    gtest_discover_tests(${target} ${discovery} TEST_FILTER "-${filter}" PROPERTIES ${arg_PROPERTIES})
  endif()
  set_property(GLOBAL APPEND PROPERTY SELVARIN_THREAD_TEST_TARGETS ${target})
endfunction()
