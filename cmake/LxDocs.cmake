# The reference in docs/reference/: its table of error numbers is written by
# docs/gen/errors_md from the engine's message table; the target errors_md
# writes it again, and a test fails while the committed page differs. The
# reference is installed with the documentation.
if(TARGET lxdsqarn_static)
  add_executable(lx_errors_md ${CMAKE_SOURCE_DIR}/docs/gen/errors_md.cpp)
  target_link_libraries(lx_errors_md PRIVATE lxdsqarn_static)
  target_include_directories(lx_errors_md PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(lx_errors_md PROPERTIES OUTPUT_NAME errors_md RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
  add_custom_target(errors_md
                    COMMAND lx_errors_md ${CMAKE_SOURCE_DIR}/engine/core/lxdsqarn.h ${CMAKE_SOURCE_DIR}/docs/reference/errors.md
                    COMMENT "Writing docs/reference/errors.md")
  if(LX_TESTS)
    # Every call of lxdsqarn.h has a section, and the sections say truly
    # which calls the library exports (cmake/LxReferenceTest.cmake).
    if(TARGET lxdsqarn AND CMAKE_NM)
      add_test(NAME reference_calls
               COMMAND ${CMAKE_COMMAND} -DHEADER=${CMAKE_SOURCE_DIR}/engine/core/lxdsqarn.h
                       -DEDIT_HEADER=${CMAKE_SOURCE_DIR}/editctl/lxdsedit.h -DDOCS=${CMAKE_SOURCE_DIR}/docs/reference
                       -DLIBRARY=$<TARGET_FILE:lxdsqarn> -DNM=${CMAKE_NM}
                       -P ${CMAKE_SOURCE_DIR}/cmake/LxReferenceTest.cmake)
    endif()
    add_test(NAME errors_md_current
             COMMAND lx_errors_md ${CMAKE_SOURCE_DIR}/engine/core/lxdsqarn.h --check ${CMAKE_SOURCE_DIR}/docs/reference/errors.md)
  endif()
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/reference/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
        FILES_MATCHING PATTERN "*.md")
