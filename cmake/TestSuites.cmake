# bacnet_add_test_suites(<target> WORKING_DIRECTORY <dir>): one ctest test for
# each GoogleTest suite of <target>, found when ctest starts by listing the
# binary's tests. A suite's tests run in one process, as in a plain run of the
# binary: a process for each test spends more on starting and leaving the
# sanitized binary than most tests take.
function(bacnet_add_test_suites target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "" ${ARGN})
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(tests_file \"${tests_file}\")
if(EXISTS \"\${exe}\")
  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${exe}\")
    execute_process(COMMAND \"\${exe}\" --gtest_list_tests
                    WORKING_DIRECTORY \"${ARG_WORKING_DIRECTORY}\"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"listing the tests of \${exe} failed: \${result}\\n\${listing}\")
    endif()
    set(content \"\")
    string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
    foreach(line IN LISTS lines)
      if(line MATCHES \"^([^ #][^ ]*)\\\\.\")
        set(suite \"\${CMAKE_MATCH_1}\")
        if(NOT suite MATCHES \"^DISABLED_\")
          string(APPEND content
            \"add_test([=[\${suite}]=] [=[\${exe}]=] [=[--gtest_filter=\${suite}.*]=])\\n\"
            \"set_tests_properties([=[\${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${ARG_WORKING_DIRECTORY}]=])\\n\")
        endif()
      endif()
    endforeach()
    file(WRITE \"\${tests_file}\" \"\${content}\")
  endif()
  include(\"\${tests_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
