# tavrik_add_test(NAME
#   SOURCES src...            test sources (GoogleTest; main comes from gtest_main unless OWN_MAIN)
#   [LIBS lib...]             extra libraries besides tavrik_core and the test support library
#   [GUI]                     the test drives Qt widgets: runs with the offscreen platform
#   [OWN_MAIN]                the sources bring their own main()
#   [TIMEOUT seconds]         default 120
#   [LABELS label...]         CTest labels (the area: store, fiscal, sync, ui, ...)
#   [DEPENDS target...]       programs the test starts (simulators); their paths reach the test
#                             as the environment variables TAVRIK_<TARGET>_BIN (upper case, '-' -> '_'))
#   [SHARDS n]                run as n CTest tests NAME_0..NAME_n-1, each a GoogleTest shard of the
#                             cases, so that a long suite spreads over the cores
#
# Every test runs with its own temporary data folder, never a real user's store.
function(tavrik_add_test name)
  cmake_parse_arguments(T "GUI;OWN_MAIN" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  tavrik_warnings(${name})
  if(T_GUI)
    # The application library carries the whole core.
    target_link_libraries(${name} PRIVATE tavrik_test_support app Qt6::Test ${T_LIBS} GTest::gmock)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  else()
    target_link_libraries(${name} PRIVATE tavrik_test_support tavrik_core ${T_LIBS} GTest::gmock)
  endif()
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  set(env "TAVRIK_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp/${name}")
  if(T_GUI)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  foreach(dep IN LISTS T_DEPENDS)
    add_dependencies(${name} ${dep})
    string(TOUPPER "${dep}" var)
    string(REPLACE "-" "_" var "${var}")
    list(APPEND env "TAVRIK_${var}_BIN=$<TARGET_FILE:${dep}>")
  endforeach()
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_${shard} COMMAND ${name})
      set_tests_properties(${name}_${shard} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT
                           "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${env}")
  endif()
endfunction()
