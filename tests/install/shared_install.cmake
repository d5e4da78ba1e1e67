# Script of the install.shared test (see CMakeLists.txt): builds the libraries alone as shared
# ones from PROJECT_DIR, installs them, checks their names and run paths, and builds and runs the
# consumer against them, through find_package and through pkg-config.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
# The libraries' build stays from one run to the next; everything made from it is made anew.
set(build "${WORK_DIR}/libraries")
set(prefix "${WORK_DIR}/prefix")
set(moved "${WORK_DIR}/moved")
foreach(dir prefix moved cmake pkg-config)
  file(REMOVE_RECURSE "${WORK_DIR}/${dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")

# Unoptimised, without debug information and in a few large translation units, which parse the
# generated header once each (cheaper here than precompiling it): what is checked is how the
# libraries are named, found and linked.
run(${CMAKE_COMMAND} -S "${PROJECT_DIR}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_C_COMPILER=${C}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON "-DCMAKE_INSTALL_LIBDIR=${LIBDIR}"
    -DBUILD_SHARED_LIBS=ON -DTRELKIN_BUILD_TESTS=OFF "-DVORNGEN_EXECUTABLE=${VORNGEN}" ${PROJECT_OPTIONS})
run(${CMAKE_COMMAND} --build "${build}" --target vorn_s codec)
run(${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}" --component vorn)

# Each library is named for the major version and finds the other in its own folder.
set(libdir "${prefix}/${LIBDIR}")
foreach(lib vorn_s codec)
  set(file "${libdir}/lib${lib}.so")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} was not installed")
  endif()
  run(${OBJDUMP} -p "${file}")
  if(NOT run_output MATCHES "SONAME +lib${lib}\\.so\\.${VERSION_MAJOR}\n")
    message(FATAL_ERROR "lib${lib}.so has no SONAME lib${lib}.so.${VERSION_MAJOR}:\n${run_output}")
  endif()
  if(NOT run_output MATCHES "R(UN)?PATH +\\$ORIGIN\n")
    message(FATAL_ERROR "lib${lib}.so has no run path \$ORIGIN:\n${run_output}")
  endif()
endforeach()

build_cmake_consumer("${prefix}" "${WORK_DIR}/cmake")
run(${OBJDUMP} -p "${WORK_DIR}/cmake/record_consumer")
if(NOT run_output MATCHES "NEEDED +libvorn_s\\.so\\.${VERSION_MAJOR}\n")
  message(FATAL_ERROR "record_consumer does not load libvorn_s.so.${VERSION_MAJOR}:\n${run_output}")
endif()
# A Makefile names the run path itself.
build_pkg_config_consumer("${prefix}" "${WORK_DIR}/pkg-config" "" "-Wl,-rpath,${libdir}")

# Moved elsewhere, libvorn_s still finds libcodec beside it.
file(RENAME "${prefix}" "${moved}")
find_program(ldd ldd REQUIRED)
run(${ldd} "${moved}/${LIBDIR}/libvorn_s.so.${VERSION_MAJOR}")
if(NOT run_output MATCHES "libcodec\\.so\\.${VERSION_MAJOR} => ([^ \n]+)")
  message(FATAL_ERROR "the moved libvorn_s.so does not find libcodec:\n${run_output}")
endif()
file(REAL_PATH "${CMAKE_MATCH_1}" found)
file(REAL_PATH "${moved}/${LIBDIR}/libcodec.so.${VERSION_MAJOR}" expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the moved libvorn_s.so finds ${found}, not ${expected}")
endif()
