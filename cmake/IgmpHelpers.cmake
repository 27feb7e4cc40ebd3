# igmp_add_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#               [TIMEOUT <seconds>])
#
# Builds one GoogleTest executable and registers its tests with CTest. Tests
# that start threads carry the label "threads" so that the ThreadSanitizer
# build can run just them (the target igmp_threads_tests builds only those);
# tests that fork processes carry "processes".
if(NOT TARGET igmp_threads_tests)
  add_custom_target(igmp_threads_tests)
endif()
function(igmp_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} igmp_testsupport GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(JOIN T_LABELS ";" labels)
    list(APPEND props LABELS "${labels}")
    if("threads" IN_LIST T_LABELS)
      add_dependencies(igmp_threads_tests ${name})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
