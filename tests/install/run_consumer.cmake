# Script of the install tests on the build's own install (see CMakeLists.txt): STEP `install`
# installs the build into PREFIX; the others build and run the consumer against it: `cmake`
# through find_package, `cxx14` the same in a project configured for C++14 without extensions,
# `pkg-config` by plain compiler commands linked statically, `warnings` the README's example with
# g++ and clang++ and every warning an error.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")
  # The headers have a folder of their own.
  file(GLOB top RELATIVE "${PREFIX}/include" "${PREFIX}/include/*")
  if(NOT top STREQUAL "vorn")
    message(FATAL_ERROR "include/ holds ${top}, not the folder vorn alone")
  endif()
elseif(STEP STREQUAL "cmake")
  build_cmake_consumer("${PREFIX}" "${WORK_DIR}/build")
elseif(STEP STREQUAL "cxx14")
  build_cmake_consumer("${PREFIX}" "${WORK_DIR}/build" -DCMAKE_CXX_STANDARD=14 -DCMAKE_CXX_STANDARD_REQUIRED=ON
                       -DCMAKE_CXX_EXTENSIONS=OFF)
elseif(STEP STREQUAL "pkg-config")
  build_pkg_config_consumer("${PREFIX}" "${WORK_DIR}" --static)
elseif(STEP STREQUAL "warnings")
  build_warnings_consumer("${PREFIX}" "${WORK_DIR}")
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
