# Installs the build into a fresh prefix, builds the examples against the
# installed packages (find_package for both, pkg-config for the C one), runs
# them and compares their output with examples/expected/. Run as
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK=... -DLIBDIR=... -DGENERATOR=...
#         -DCC=... -DCXX=... [-DSANITIZE_FLAGS=...] -P LxInstallTest.cmake

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

# Runs a program in `dir` and compares its standard output with `expected`.
function(run_and_compare what dir expected)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  file(READ ${expected} want)
  if(NOT out STREQUAL want)
    message(FATAL_ERROR "${what} printed\n${out}\ninstead of\n${want}")
  endif()
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f ${LIBDIR}/liblxdsqarn.so.1 ${LIBDIR}/liblxdsedit.so.1 include/lx/lxdsqarn.h include/lx/lxdsedit.h
          ${LIBDIR}/cmake/lxdsqarn/lxdsqarnConfig.cmake ${LIBDIR}/cmake/lxdsedit/lxdseditConfig.cmake
          ${LIBDIR}/pkgconfig/lxdsqarn.pc ${LIBDIR}/pkgconfig/lxdsedit.pc
          bin/lxq bin/lxhlp bin/lxreg bin/lxapp
          share/man/man1/lxq.1 share/man/man1/lxhlp.1 share/man/man1/lxreg.1 share/man/man1/lxapp.1
          share/doc/lx/reference/README.md share/doc/lx/reference/errors.md)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The examples through find_package, warnings as errors.
set(flags "-DCMAKE_C_FLAGS=-Werror ${SANITIZE_FLAGS}" "-DCMAKE_CXX_FLAGS=-Werror ${SANITIZE_FLAGS}")
if(SANITIZE_FLAGS)
  list(APPEND flags -DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS})
endif()
run("configuring the examples" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK}/examples -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} ${flags})
run("building the examples" ${CMAKE_COMMAND} --build ${WORK}/examples)
run_and_compare("people" ${WORK}/run_people ${SOURCE_DIR}/examples/expected/people.txt ${WORK}/examples/people .)
run_and_compare("edit_picture" ${WORK}/run_edit ${SOURCE_DIR}/examples/expected/edit_picture.txt
                ${WORK}/examples/edit_picture out.png)
# The picture: a PNG of the window's 420 x 180 pixels.
file(READ ${WORK}/run_edit/out.png head LIMIT 24 HEX)
if(NOT head MATCHES "^89504e470d0a1a0a0000000d49484452000001a4000000b4$")
  message(FATAL_ERROR "out.png is not a 420 x 180 PNG: ${head}")
endif()

# The C example once more, compiled and linked with what pkg-config says.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs lxdsqarn RESULT_VARIABLE rc OUTPUT_VARIABLE pc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND pkg-config --variable=libdir lxdsqarn OUTPUT_VARIABLE pc_libdir
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT pc MATCHES "-llxdsqarn")
  message(FATAL_ERROR "pkg-config does not find lxdsqarn: ${pc}")
endif()
separate_arguments(pc UNIX_COMMAND "${pc}")
separate_arguments(san UNIX_COMMAND "${SANITIZE_FLAGS}")
run("cc with pkg-config" ${CC} -std=c11 -Wall -Wextra -pedantic -Werror ${san} -o ${WORK}/people_pc
    ${SOURCE_DIR}/examples/people.c ${pc} -Wl,-rpath,${pc_libdir})
run_and_compare("people (pkg-config)" ${WORK}/run_people_pc ${SOURCE_DIR}/examples/expected/people.txt
                ${WORK}/people_pc .)

# The installed tools run from the prefix: lxapp finds liblxdsedit.so beside it.
run("installed lxq" ${prefix}/bin/lxq --help)
run("installed lxapp" ${prefix}/bin/lxapp --screenshot ${WORK}/lxapp.png)
message(STATUS "installed into ${prefix}; the examples built, ran and printed what examples/expected/ holds")
