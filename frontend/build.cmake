# Builds the front end in a copy inside the build tree:
#   cmake -DSRC=... -DWORK=... -DPYTHON=... -DCOMMANDS=<desktop source folder>
#         -DSHELL_COMMANDS=<the shell's command declaration> -P build.cmake
# The typed IPC clients (src/ipc/client.ts, and src/ipc/shell_client.ts for the shell's own
# commands) are generated into the copy from the command declarations.
# The dependencies are installed with `npm ci` from the committed lock file, again only when
# the lock file changes; then the sources are type-checked and bundled by Vite into WORK/dist.
file(MAKE_DIRECTORY ${WORK})
file(REMOVE_RECURSE ${WORK}/src ${WORK}/dist)
file(COPY ${SRC}/src ${SRC}/index.html ${SRC}/package.json ${SRC}/package-lock.json
     ${SRC}/tsconfig.json ${SRC}/tsconfig.unit.json ${SRC}/vite.config.ts
     ${SRC}/eslint.config.js DESTINATION ${WORK})
execute_process(COMMAND ${PYTHON} ${COMMANDS}/commands_gen.py ${COMMANDS}/commands.json
                        --ts ${WORK}/src/ipc/client.ts RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: generating the IPC client failed")
endif()
execute_process(COMMAND ${PYTHON} ${COMMANDS}/commands_gen.py ${SHELL_COMMANDS}
                        --shell-ts ${WORK}/src/ipc/shell_client.ts RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: generating the shell's IPC client failed")
endif()

set(stamp ${WORK}/node_modules/.zindo-lock)
file(SHA256 ${SRC}/package-lock.json lock_hash)
set(installed "")
if(EXISTS ${stamp})
  file(READ ${stamp} installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "frontend: installing npm packages")
  execute_process(COMMAND npm ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
  file(WRITE ${stamp} ${lock_hash})
endif()

execute_process(COMMAND ${WORK}/node_modules/.bin/tsc --noEmit -p ${WORK}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: type check failed")
endif()
execute_process(COMMAND ${WORK}/node_modules/.bin/vite build --logLevel warn
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: vite build failed")
endif()
