# What the install tests' scripts share. Every program they build is run without LD_LIBRARY_PATH:
# an installed package must be found through its own files alone.
unset(ENV{LD_LIBRARY_PATH})

# Runs a command in WORK_DIR; its output (standard error too) in run_output, failing on an error.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The README shows record_consumer.cpp as its example, word for word.
function(check_readme_example)
  file(READ "${SOURCE_DIR}/record_consumer.cpp" example)
  file(READ "${README}" readme)
  string(FIND "${readme}" "${example}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not hold ${SOURCE_DIR}/record_consumer.cpp as it is")
  endif()
endfunction()

# Configures and builds the consumer project against the package under `prefix` with
# find_package(vorn CONFIG), in `build`, and runs its programs.
function(build_cmake_consumer prefix build)
  check_readme_example()
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_COMPILER=${C}"
      "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
      ${ARGN})
  run(${CMAKE_COMMAND} --build "${build}")
  run("${build}/consumer")
  run("${build}/record_consumer")
endfunction()

# What a consumer built with pkg-config needs first: the README's example checked, pkg-config
# found (as `pkg_config` in the caller's scope) and pointed at the package under `prefix`.
macro(pkg_config_consumer_setup prefix)
  check_readme_example()
  find_program(pkg_config NAMES pkg-config pkgconf)
  if(NOT pkg_config)
    message(FATAL_ERROR "pkg-config not found (apt-get install pkg-config)")
  endif()
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
endmacro()

# Builds the README's example against the package under `prefix` with g++ and with clang++, its
# flags from pkg-config (a plain -I, which leaves the headers' warnings on) and the warnings
# projects commonly turn on, any of them an error; links and runs it too unless the package was
# built with sanitizers, whose runtimes the two compilers do not share.
function(build_warnings_consumer prefix out)
  pkg_config_consumer_setup("${prefix}")
  run(${pkg_config} --cflags vorn)
  separate_arguments(cflags UNIX_COMMAND "${run_output}")
  run(${pkg_config} --libs --static vorn)
  separate_arguments(libs UNIX_COMMAND "${run_output}")
  file(MAKE_DIRECTORY "${out}")
  set(warnings -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror)
  foreach(compiler g++ clang++)
    find_program(path_${compiler} ${compiler})
    if(NOT path_${compiler})
      message(FATAL_ERROR "${compiler} not found: the headers are checked with both g++ and clang++")
    endif()
    set(object "${out}/record_consumer_${compiler}.o")
    run(${path_${compiler}} -std=c++17 ${warnings} ${cflags} -c -o "${object}" "${SOURCE_DIR}/record_consumer.cpp")
    if(FLAGS STREQUAL "")
      run(${path_${compiler}} -o "${out}/record_consumer_${compiler}" "${object}" ${libs})
      run("${out}/record_consumer_${compiler}")
    endif()
  endforeach()
endfunction()

# Builds the consumer's programs against the package under `prefix` as a Makefile would: one
# compiler command each, its flags from pkg-config (`pkg_config_args`, e.g. --static, and the
# module), then `ARGN` for the link; runs them from `out`.
function(build_pkg_config_consumer prefix out pkg_config_args)
  pkg_config_consumer_setup("${prefix}")
  file(MAKE_DIRECTORY "${out}")
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  set(programs consumer record_consumer)
  set(modules vorn-codec vorn)
  foreach(program module IN ZIP_LISTS programs modules)
    run(${pkg_config} --cflags --libs ${pkg_config_args} ${module})
    separate_arguments(package UNIX_COMMAND "${run_output}")
    run(${CXX} -std=c++17 ${flags} -o "${out}/${program}" "${SOURCE_DIR}/${program}.cpp" ${package} ${ARGN})
    run("${out}/${program}")
  endforeach()
endfunction()
