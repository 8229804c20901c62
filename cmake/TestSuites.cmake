# bacnet_add_test_suites(<target> WORKING_DIRECTORY <dir>): ctest tests for
# the GoogleTest suites of <target>, found when ctest starts by listing the
# binary's tests. Each ctest test runs a few consecutive suites in one
# process, as a plain run of the binary would, and is named after them
# ("TagDecode+TagEncode+..."), so `ctest -R <suite>` still finds a suite: a
# process of a sanitized binary spends a quarter of a second starting and
# checking for leaks at exit, more than most suites take, while a test per
# binary would leave the processors idle behind its longest suites.
set(BACNET_SUITES_PER_TEST 4 CACHE STRING "GoogleTest suites that one ctest test runs together")

function(bacnet_add_test_suites target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${BACNET_SUITES_PER_TEST}.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(tests_file \"${tests_file}\")
set(per_test ${BACNET_SUITES_PER_TEST})
if(EXISTS \"\${exe}\")
  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${exe}\")
    execute_process(COMMAND \"\${exe}\" --gtest_list_tests
                    WORKING_DIRECTORY \"${ARG_WORKING_DIRECTORY}\"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"listing the tests of \${exe} failed: \${result}\\n\${listing}\")
    endif()
    set(suites \"\")
    string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
    foreach(line IN LISTS lines)
      if(line MATCHES \"^([^ #][^ ]*)\\\\.\")
        set(suite \"\${CMAKE_MATCH_1}\")
        if(NOT suite MATCHES \"^DISABLED_\")
          list(APPEND suites \"\${suite}\")
        endif()
      endif()
    endforeach()
    set(content \"\")
    list(LENGTH suites count)
    set(first 0)
    while(first LESS count)
      list(SUBLIST suites \${first} \${per_test} chunk)
      list(JOIN chunk \"+\" name)
      list(TRANSFORM chunk APPEND \".*\")
      list(JOIN chunk \":\" filter)
      string(APPEND content
        \"add_test([=[\${name}]=] [=[\${exe}]=] [=[--gtest_filter=\${filter}]=])\\n\"
        \"set_tests_properties([=[\${name}]=] PROPERTIES WORKING_DIRECTORY [=[${ARG_WORKING_DIRECTORY}]=])\\n\")
      math(EXPR first \"\${first} + \${per_test}\")
    endwhile()
    file(WRITE \"\${tests_file}\" \"\${content}\")
  endif()
  include(\"\${tests_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
