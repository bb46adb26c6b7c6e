# Installs the page's packages from the npm registry, exactly as
# package-lock.json pins them (npm ci, no install scripts), into DIR, copies
# the files the page ships into OUT and touches STAMP. Run with cmake -P at build time.
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is missing: run scripts/install-deps.sh (Debian's npm) to build the web page")
endif()
file(MAKE_DIRECTORY ${DIR})
file(COPY ${SRC}/package.json ${SRC}/package-lock.json DESTINATION ${DIR})
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline --silent
  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${rc})")
endif()

# The files of the page from the package, under the names the page uses:
# the ES module of the WebAssembly build (it finds sqlite3.wasm beside
# itself) and its licence.
set(dist ${DIR}/node_modules/@sqlite.org/sqlite-wasm/dist)
file(GLOB module ${dist}/sqlite3-bundler-friendly-*.mjs)
list(LENGTH module found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "${dist}: expected one sqlite3-bundler-friendly-*.mjs, found ${found}")
endif()
file(MAKE_DIRECTORY ${OUT})
configure_file(${module} ${OUT}/sqlite3.js COPYONLY)
configure_file(${dist}/sqlite3.wasm ${OUT}/sqlite3.wasm COPYONLY)
configure_file(${dist}/LICENSE.md ${OUT}/LICENSE.md COPYONLY)
file(TOUCH ${STAMP})
