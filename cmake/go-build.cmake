# Builds a small Go program offline, against a library Debian packages under /usr/share/gocode.
#   cmake -DSOURCE=<file.go> -DOUTPUT=<binary> -DCACHE=<go build cache>
#         -DLIBRARY=<a file of the library, under GOPATH/src> -DPACKAGE=<its Debian package> -P go-build.cmake
# A missing Go toolchain or library fails here, so the tests that need the program do not run.
set(GOPATH /usr/share/gocode)
find_program(GO go)
if(NOT GO)
  message(FATAL_ERROR "go not found: scripts/setup installs golang-go")
endif()
if(NOT EXISTS ${GOPATH}/src/${LIBRARY})
  message(FATAL_ERROR "${LIBRARY} not found in ${GOPATH}: scripts/setup installs ${PACKAGE}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env GOPATH=${GOPATH} GO111MODULE=off GOFLAGS= GOCACHE=${CACHE} CGO_ENABLED=0
          ${GO} build -o ${OUTPUT} ${SOURCE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "go build of ${SOURCE} failed (${result})")
endif()
