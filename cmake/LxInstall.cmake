# Install rules: the two shared libraries (versioned, with a soname), their
# public headers, the tools and their manual pages, and the packages that
# find_package(lxdsqarn), find_package(lxdsedit) and pkg-config find.
#
# Installed headers live in <prefix>/include/lx, so that the names the
# headers use among themselves ("platform/user/user.h") resolve there as they
# do in the tree. The edit control's header needs the window, drawing and
# memory services of the platform layer, which liblxdsedit.so carries; their
# three headers are installed with it. The engine's header needs nothing.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LX_VERSION 1.0.0)
set(LX_SOVERSION 1)
set(LX_INCLUDE_SUBDIR lx)
set(LX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(LX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Headers of each library's interface, relative to the source tree; the
# paths are kept below <prefix>/include/lx.
set(LX_LXDSQARN_HEADERS engine/core/lxdsqarn.h)
set(LX_LXDSEDIT_HEADERS editctl/lxdsedit.h platform/kernel/kernel.h platform/user/user.h platform/gdi/gdi.h)

# One library: version and soname, the headers, the exported targets and
# the package files. `description` goes into the pkg-config file.
function(lx_install_library name description)
  if(NOT TARGET ${name})
    return()
  endif()
  set_target_properties(${name} PROPERTIES VERSION ${LX_VERSION} SOVERSION ${LX_SOVERSION})
  # Inside the tree the target's users see the source root, as before; an
  # installed user sees the installed headers.
  get_target_property(tree_includes ${name} INTERFACE_INCLUDE_DIRECTORIES)
  list(TRANSFORM tree_includes PREPEND "$<BUILD_INTERFACE:")
  list(TRANSFORM tree_includes APPEND ">")
  set_property(TARGET ${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${tree_includes}
               "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${LX_INCLUDE_SUBDIR}>")
  install(TARGETS ${name} EXPORT ${name}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  string(TOUPPER ${name} upper)
  foreach(h ${LX_${upper}_HEADERS})
    # The engine's and the control's headers sit at the top; the platform's
    # keep their folders, which is how lxdsedit.h names them.
    if(h MATCHES "^platform/")
      get_filename_component(sub ${h} DIRECTORY)
    else()
      set(sub "")
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/${h}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${LX_INCLUDE_SUBDIR}/${sub})
  endforeach()
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${LX_CMAKE_DIR}/${name})
  set(LX_PACKAGE ${name})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/lxConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/cmake/${name}Config.cmake
                                INSTALL_DESTINATION ${LX_CMAKE_DIR}/${name})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/${name}ConfigVersion.cmake
                                   VERSION ${LX_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/${name}Config.cmake ${CMAKE_BINARY_DIR}/cmake/${name}ConfigVersion.cmake
          DESTINATION ${LX_CMAKE_DIR}/${name})
  # pkg-config: the prefix is found from the .pc file's own folder, so the
  # installed tree can be moved (and installed with --prefix) as a whole.
  file(RELATIVE_PATH LX_PC_TO_PREFIX /${LX_PKGCONFIG_DIR} /)
  string(REGEX REPLACE "/$" "" LX_PC_TO_PREFIX "${LX_PC_TO_PREFIX}")
  set(LX_PC_NAME ${name})
  set(LX_PC_DESCRIPTION "${description}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/lx.pc.in ${CMAKE_BINARY_DIR}/cmake/${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/${name}.pc DESTINATION ${LX_PKGCONFIG_DIR})
endfunction()

lx_install_library(lxdsqarn "Embedded single-user ISAM record manager")
lx_install_library(lxdsedit "Styled multiple-language edit control")

# The tools. lxq, lxhlp and lxreg link the static libraries and stand alone;
# lxapp uses liblxdsedit.so and finds it beside itself.
foreach(tool lxq lxhlp lxreg lxapp)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(TARGET lxapp)
  file(RELATIVE_PATH lib_from_bin /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(lxapp PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
endif()

if(LX_TESTS)
  # Each tool's manual page describes every command and option of its help
  # text. lxhlp takes no options: its whole command line is the name.
  foreach(tool lxq lxreg lxapp)
    if(TARGET ${tool})
      add_test(NAME man_page_${tool}
               COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DPAGE=${CMAKE_SOURCE_DIR}/docs/man/${tool}.1
                       -P ${CMAKE_SOURCE_DIR}/cmake/LxManPageTest.cmake)
    endif()
  endforeach()
endif()

# Installing into a fresh prefix and building the examples against it.
if(LX_TESTS AND TARGET lxdsqarn AND TARGET lxdsedit)
  set(sanitize_flags "")
  if(LX_SANITIZE)
    # Sanitizer-built libraries need the sanitizer runtime in the program.
    set(sanitize_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME install_and_examples
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DWORK=${CMAKE_BINARY_DIR}/install_test -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DGENERATOR=${CMAKE_GENERATOR} -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
                   -DSANITIZE_FLAGS=${sanitize_flags} -P ${CMAKE_SOURCE_DIR}/cmake/LxInstallTest.cmake)
  set_tests_properties(install_and_examples PROPERTIES TIMEOUT 300)
endif()
