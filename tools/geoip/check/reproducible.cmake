# Writes the database again from the same data and build time and compares the bytes.
#   cmake -DPERL=<perl> -DWRITER=<make-country-mmdb> -DGEOIP=<dir> -DBUILT=<Country.mmdb> -DSCRATCH=<dir>
#     -P reproducible.cmake
execute_process(COMMAND mmdblookup --file ${BUILT} --ip 1.1.1.1 --verbose
  OUTPUT_VARIABLE metadata RESULT_VARIABLE result)
if(NOT metadata MATCHES "Build epoch: +([0-9]+)")
  message(FATAL_ERROR "no build epoch in the metadata of ${BUILT} (mmdblookup: ${result})")
endif()
set(epoch ${CMAKE_MATCH_1})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
          ${PERL} ${WRITER} ${GEOIP}/geoip ${GEOIP}/geoip6 ${SCRATCH}/Country.mmdb
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "writing the database again failed (${result})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILT} ${SCRATCH}/Country.mmdb RESULT_VARIABLE differ)
file(REMOVE_RECURSE ${SCRATCH})
if(differ)
  message(FATAL_ERROR "the same data and build time ${epoch} gave different bytes than ${BUILT}")
endif()
