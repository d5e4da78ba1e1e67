# The vorn_testkit library: test support generated from the template document (records with every
# element class populated, a census of the root's pools). Shared by the test suite and the fuzz
# seed writer; defined once per build, in the binary directory of its first user.
function(vorn_add_testkit)
  if(TARGET vorn_testkit)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/testkit)
  add_custom_command(
    OUTPUT ${dir}/vorn_s_testkit.hpp ${dir}/vorn_s_testkit.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND vorngen ${PROJECT_SOURCE_DIR}/libraries/VORN/vorn_s.xml ${dir} --testkit
    DEPENDS vorngen ${PROJECT_SOURCE_DIR}/libraries/VORN/vorn_s.xml
    COMMENT "Generating the vorn_s test kit from vorn_s.xml"
    VERBATIM)
  add_library(vorn_testkit STATIC
    ${dir}/vorn_s_testkit.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/testkit_values.cpp)
  target_include_directories(vorn_testkit PUBLIC ${dir})
  target_link_libraries(vorn_testkit PUBLIC vorn::vorn_s)
endfunction()
