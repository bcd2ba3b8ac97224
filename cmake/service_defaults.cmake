# Where the account service is found: packagers set these cache variables; empty by default.
# A service.json in the settings folder and the VELQUARRINE_* environment variables override
# them at run time.
set(VELQUARRINE_RELAYS "" CACHE STRING "Discovery relay addresses, comma-separated")
set(VELQUARRINE_RELAY_KEY "" CACHE STRING "Key of the relays' encrypted answers")
set(VELQUARRINE_FALLBACK_BASE "" CACHE STRING "API base used when no relay answers")
set(VELQUARRINE_REPLY_KEY "Tulvomarkes" CACHE STRING "Key of the account service's replies")
foreach(var VELQUARRINE_RELAYS VELQUARRINE_RELAY_KEY VELQUARRINE_FALLBACK_BASE VELQUARRINE_REPLY_KEY)
  string(REPLACE "\\" "\\\\" escaped "${${var}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  set(${var}_LITERAL "\"${escaped}\"")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/api_client/service_defaults.hpp.in
  ${CMAKE_BINARY_DIR}/generated/api_client/service_defaults.hpp @ONLY)
