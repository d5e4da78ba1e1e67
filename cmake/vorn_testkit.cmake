# The vorn_testkit library: test support generated from the template document (records with every
# element class populated, a census of the root's pools). Shared by the test suite and the fuzz
# seed writer; defined once per build, in the binary directory of its first user.
function(vorn_add_testkit)
  if(TARGET vorn_testkit)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/testkit)
  set(parts 6)  # translation units of fillers, compiled in parallel
  set(outputs ${dir}/vorn_s_testkit.hpp ${dir}/vorn_s_testkit_fill.hpp ${dir}/vorn_s_testkit.cpp)
  foreach(part RANGE 1 ${parts})
    list(APPEND outputs ${dir}/vorn_s_testkit_${part}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND vorngen ${PROJECT_SOURCE_DIR}/libraries/VORN/vorn_s.xml ${dir} --testkit --parts ${parts}
    DEPENDS vorngen ${PROJECT_SOURCE_DIR}/libraries/VORN/vorn_s.xml
    COMMENT "Generating the vorn_s test kit from vorn_s.xml"
    VERBATIM)
  # Generating waits for the generator only, not for the library the kit links.
  add_custom_target(vorn_testkit_sources DEPENDS ${outputs})
  add_library(vorn_testkit STATIC
    ${outputs}
    ${PROJECT_SOURCE_DIR}/tests/support/testkit_values.cpp)
  target_include_directories(vorn_testkit PUBLIC ${dir})
  target_link_libraries(vorn_testkit PUBLIC vorn::vorn_s)
  add_dependencies(vorn_testkit vorn_testkit_sources)
endfunction()
