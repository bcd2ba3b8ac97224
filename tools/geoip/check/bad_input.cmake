# A malformed row stops the writer with the file and line, and the database already there stays.
#   cmake -DPERL=<perl> -DWRITER=<make-country-mmdb> -DSCRATCH=<dir> -P bad_input.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(WRITE ${SCRATCH}/Country.mmdb "the database of an earlier build")
foreach(case "geoip|# header\n16777216,16777471,AU\n16777472,16778239\n|geoip:3: not a range row"
              "geoip|16777472,16777216,CN\n|geoip:1: range out of order"
              "geoip6|2001:2::,2001:2:0:ffff:ffff:ffff:ffff:ffff,Japan\n|geoip6:1: not a range row"
              "geoip6|2001:0:ffff::,2001:1::ffff,JP\n|geoip6:1: range overlaps an IPv4-aliased block only in part")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 bad_file)
  list(GET parts 1 text)
  list(GET parts 2 message)
  file(WRITE ${SCRATCH}/geoip "16777216,16777471,AU\n")
  file(WRITE ${SCRATCH}/geoip6 "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n")
  file(WRITE ${SCRATCH}/${bad_file} "${text}")
  execute_process(COMMAND ${PERL} ${WRITER} ${SCRATCH}/geoip ${SCRATCH}/geoip6 ${SCRATCH}/Country.mmdb
    RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  if(result EQUAL 0)
    message(SEND_ERROR "the writer accepted ${bad_file}: ${text}")
  endif()
  string(FIND "${error}" "${message}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "want \"${message}\" for ${bad_file}, got: ${error}")
  endif()
  file(READ ${SCRATCH}/Country.mmdb kept)
  if(NOT kept STREQUAL "the database of an earlier build" OR EXISTS ${SCRATCH}/Country.mmdb.tmp)
    message(SEND_ERROR "the earlier database was touched for ${bad_file}")
  endif()
endforeach()
# The two good files write a database in place of the earlier one.
file(WRITE ${SCRATCH}/geoip "16777216,16777471,AU\n")
file(WRITE ${SCRATCH}/geoip6 "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1700000000
          ${PERL} ${WRITER} ${SCRATCH}/geoip ${SCRATCH}/geoip6 ${SCRATCH}/Country.mmdb
  RESULT_VARIABLE result OUTPUT_QUIET)
# The metadata section starts after the marker "\xAB\xCD\xEFMaxMind.com".
file(STRINGS ${SCRATCH}/Country.mmdb marker REGEX "MaxMind\\.com")
if(NOT result EQUAL 0 OR NOT marker)
  message(SEND_ERROR "the good files gave no database (${result})")
endif()
file(REMOVE_RECURSE ${SCRATCH})
