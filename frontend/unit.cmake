# Runs the unit tests of the front end's modules (src/**/*.test.ts, beside the modules they
# test) in the build's copy of the front end: cmake -DWORK=... -P unit.cmake
# They are type-checked, bundled for node by esbuild (Vite's own) and run by node's test runner.
file(GLOB_RECURSE tests ${WORK}/src/*.test.ts)
if(NOT tests)
  message(FATAL_ERROR "frontend: no unit tests under ${WORK}/src")
endif()
execute_process(COMMAND ${WORK}/node_modules/.bin/tsc --noEmit -p ${WORK}/tsconfig.unit.json
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: unit tests do not type-check")
endif()
set(out ${WORK}/unit)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${WORK}/node_modules/.bin/esbuild ${tests} --bundle --platform=node
                        --format=esm --outdir=${out} --outbase=${WORK}/src
                        --out-extension:.js=.mjs --log-level=warning
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: unit tests do not bundle")
endif()
file(GLOB_RECURSE bundles ${out}/*.test.mjs)
execute_process(COMMAND node --test ${bundles} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: unit tests failed")
endif()
