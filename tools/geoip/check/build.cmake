# Builds the database check offline, against Debian's packaged MaxMind DB reader for Go.
#   cmake -DSOURCE=country_check.go -DOUTPUT=<binary> -DCACHE=<go build cache> -P build.cmake
set(GOPATH /usr/share/gocode)
find_program(GO go)
if(NOT GO)
  message(FATAL_ERROR "go not found: scripts/setup installs golang-go")
endif()
if(NOT EXISTS ${GOPATH}/src/github.com/oschwald/maxminddb-golang/reader.go)
  message(FATAL_ERROR "maxminddb-golang not found in ${GOPATH}: scripts/setup installs golang-github-oschwald-maxminddb-golang-dev")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env GOPATH=${GOPATH} GO111MODULE=off GOFLAGS= GOCACHE=${CACHE} CGO_ENABLED=0
          ${GO} build -o ${OUTPUT} ${SOURCE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "go build of ${SOURCE} failed (${result})")
endif()
