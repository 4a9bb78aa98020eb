# Runs the shared_names.h generator on the configs beside this file and
# compiles a check of each header:
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P check.cmake
set(here ${CMAKE_CURRENT_LIST_DIR})
set(generator ${SOURCE_DIR}/host/tools/shared_names.cmake)

function(generate name)
  file(MAKE_DIRECTORY ${WORK_DIR}/${name})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${here}/${name}.json
            -DOUTPUT=${WORK_DIR}/${name}/shared_names.h -P ${generator}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

foreach(name escaped empty)
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  generate(${name})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}.json: the generator failed:\n${err}")
  endif()
  execute_process(
    COMMAND ${CXX} -std=c++23 -Wall -Wextra -Werror -fsyntax-only -I${WORK_DIR}/${name}
            ${here}/${name}_check.cpp
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(READ ${WORK_DIR}/${name}/shared_names.h header)
    message(FATAL_ERROR "${name}.json: the header does not compile:\n${err}\n${header}")
  endif()
  message(STATUS "${name}.json: the header compiles with its values")
endforeach()

generate(bad_name)
if(rc EQUAL 0 OR NOT err MATCHES "\"a-b\" is not a name")
  message(FATAL_ERROR "bad_name.json: expected a refusal naming \"a-b\", got ${rc}:\n${err}")
endif()
message(STATUS "bad_name.json: refused with a message")
