# Builds the YAML oracle offline, against Debian's packaged gopkg.in/yaml.v3.
#   cmake -DSOURCE=yaml_oracle.go -DOUTPUT=<binary> -DCACHE=<go build cache> -P build.cmake
# A missing Go toolchain or library fails here, so the tests that need the oracle do not run.
set(GOPATH /usr/share/gocode)
find_program(GO go)
if(NOT GO)
  message(FATAL_ERROR "go not found: scripts/setup installs golang-go and golang-gopkg-yaml.v3-dev")
endif()
if(NOT EXISTS ${GOPATH}/src/gopkg.in/yaml.v3/yaml.go)
  message(FATAL_ERROR "gopkg.in/yaml.v3 not found in ${GOPATH}: scripts/setup installs golang-gopkg-yaml.v3-dev")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env GOPATH=${GOPATH} GO111MODULE=off GOFLAGS= GOCACHE=${CACHE} CGO_ENABLED=0
          ${GO} build -o ${OUTPUT} ${SOURCE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "go build of ${SOURCE} failed (${result})")
endif()
