# The program's version has one source, version.json at the repository root; the web build
# reads the same file. Included before project() so the project version comes from it too.
set(VELQ_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../version.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELQ_VERSION_FILE}
  ${CMAKE_CURRENT_LIST_DIR}/../src/app_info/app_config.json.in)
file(READ ${VELQ_VERSION_FILE} VELQ_VERSION_JSON)
string(JSON VELQ_VERSION GET "${VELQ_VERSION_JSON}" version)
if(NOT VELQ_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "version.json: \"${VELQ_VERSION}\" is not major.minor.patch")
endif()
set(VELQ_VERSION_MAJOR ${CMAKE_MATCH_1})
set(VELQ_VERSION_MINOR ${CMAKE_MATCH_2})
set(VELQ_VERSION_PATCH ${CMAKE_MATCH_3})

# The desktop app id: the name of the desktop entry and metainfo files, and the program's
# Wayland app id. Not the configuration's "identifier", which names the data folder.
set(VELQ_APP_ID com.velquarrine.Velquarrine)

# The embedded configuration document, with the version filled in, as a C++ constant.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../src/app_info/app_config.json.in VELQ_APP_CONFIG_TEMPLATE)
string(CONFIGURE "${VELQ_APP_CONFIG_TEMPLATE}" VELQ_APP_CONFIG_JSON @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/app_info/app_version.hpp.in
  ${CMAKE_BINARY_DIR}/generated/app_info/app_version.hpp @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
