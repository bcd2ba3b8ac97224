# Run by the install (install(SCRIPT), after every other install rule): every folder of the
# install (below DESTDIR when that is set, else the prefix and below) that group and others
# cannot open and read gets go+rx. CMake asks mkdir for 0755
# (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS), which the umask then masks, so a package built
# under umask 077 would hold folders no user could enter. Nothing above that root is touched,
# and no permission is taken away.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  get_filename_component(velq_root "$ENV{DESTDIR}" ABSOLUTE)
else()
  get_filename_component(velq_root "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
endif()
set(velq_seen "")
foreach(velq_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  get_filename_component(velq_dir "$ENV{DESTDIR}${velq_file}" DIRECTORY)
  while(NOT velq_dir IN_LIST velq_seen)
    string(FIND "${velq_dir}/" "${velq_root}/" velq_at)
    if(NOT velq_at EQUAL 0)
      break()
    endif()
    list(APPEND velq_seen "${velq_dir}")
    execute_process(COMMAND stat -c %A "${velq_dir}" OUTPUT_VARIABLE velq_mode OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE velq_failed)
    if(velq_failed)
      message(FATAL_ERROR "cannot read the mode of ${velq_dir}")
    endif()
    if(NOT velq_mode MATCHES "^d...r.xr.x")
      execute_process(COMMAND chmod go+rx "${velq_dir}" RESULT_VARIABLE velq_failed)
      if(velq_failed)
        message(FATAL_ERROR "chmod go+rx ${velq_dir} failed")
      endif()
    endif()
    get_filename_component(velq_dir "${velq_dir}" DIRECTORY)
  endwhile()
endforeach()
cmake_policy(POP)
