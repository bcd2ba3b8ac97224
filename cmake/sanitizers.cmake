# A sanitizer build (`make test SANITIZE=...` puts -fsanitize= into CMAKE_CXX_FLAGS): ctest
# sets the sanitizers' options and suppressions for every test, however it is started.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  configure_file(${CMAKE_SOURCE_DIR}/scripts/sanitizers/test-env.cmake.in
    ${CMAKE_BINARY_DIR}/sanitizer-env.cmake @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_BINARY_DIR}/sanitizer-env.cmake)
endif()
