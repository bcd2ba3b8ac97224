# resources/Country.mmdb, the GeoIP database the program copies into the core's data folder,
# written at build time by MaxMind's writer from the country ranges of Debian's tor-geoipdb,
# which scripts/setup unpacks into the build tree. Its licence text ships beside it.
set(VELQ_TOR_GEOIPDB_DIR ${CMAKE_BINARY_DIR}/tor-geoipdb/usr/share/tor CACHE PATH
  "Folder holding tor-geoipdb's geoip and geoip6 range files")
foreach(file geoip geoip6)
  if(NOT EXISTS ${VELQ_TOR_GEOIPDB_DIR}/${file})
    message(FATAL_ERROR "${VELQ_TOR_GEOIPDB_DIR}/${file} not found: scripts/setup unpacks tor-geoipdb there")
  endif()
endforeach()
find_program(VELQ_PERL perl REQUIRED)
execute_process(COMMAND ${VELQ_PERL} -MMaxMind::DB::Writer::Tree -e 1 RESULT_VARIABLE velq_writer_missing
  OUTPUT_QUIET ERROR_QUIET)
if(velq_writer_missing)
  message(FATAL_ERROR "MaxMind::DB::Writer::Tree not found: scripts/setup installs libmaxmind-db-writer-perl")
endif()

set(VELQ_COUNTRY_MMDB ${CMAKE_BINARY_DIR}/resources/Country.mmdb)
set(VELQ_COUNTRY_MMDB_LICENSE ${CMAKE_SOURCE_DIR}/tools/geoip/Country.mmdb.LICENSE)
set(VELQ_GEOIP_WRITER ${CMAKE_SOURCE_DIR}/tools/geoip/make-country-mmdb)
add_custom_command(OUTPUT ${VELQ_COUNTRY_MMDB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND ${VELQ_PERL} ${VELQ_GEOIP_WRITER} ${VELQ_TOR_GEOIPDB_DIR}/geoip ${VELQ_TOR_GEOIPDB_DIR}/geoip6
    ${VELQ_COUNTRY_MMDB}
  DEPENDS ${VELQ_GEOIP_WRITER} ${VELQ_TOR_GEOIPDB_DIR}/geoip ${VELQ_TOR_GEOIPDB_DIR}/geoip6
  COMMENT "Writing resources/Country.mmdb from the IPFire Location ranges"
  VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/resources/Country.mmdb.LICENSE
  COMMAND ${CMAKE_COMMAND} -E copy ${VELQ_COUNTRY_MMDB_LICENSE} ${CMAKE_BINARY_DIR}/resources/Country.mmdb.LICENSE
  DEPENDS ${VELQ_COUNTRY_MMDB_LICENSE}
  VERBATIM)
add_custom_target(velq_country_mmdb ALL
  DEPENDS ${VELQ_COUNTRY_MMDB} ${CMAKE_BINARY_DIR}/resources/Country.mmdb.LICENSE)
