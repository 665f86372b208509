# Lints the front end's TypeScript with eslint (eslint.config.js) in the build's copy of the
# front end, where the IPC clients have been generated: cmake -DWORK=... -P lint.cmake
execute_process(COMMAND ${WORK}/node_modules/.bin/eslint --max-warnings 0 .
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: eslint found faults")
endif()
