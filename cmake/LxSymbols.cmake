# Helpers of the scripts that compare the public headers with the shared
# libraries (LxReferenceTest.cmake, LxExportsTest.cmake). NM must be set.

# The C calls a header declares: names in upper case at the start of a
# declaration line.
function(lx_declared_calls header out)
  file(READ ${header} text)
  # Brackets and semicolons would cut the text's lines into odd list items.
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REGEX MATCHALL "\n([A-Za-z_][A-Za-z0-9_]*\\*? )+[A-Z_][A-Z0-9_]*\\(" found "${text}")
  set(names)
  foreach(d IN LISTS found)
    if(d MATCHES "([A-Z_][A-Z0-9_]*)\\($")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The symbols that nm, run with the arguments after `types`, lists with a
# type among `types` (a bracket expression's letters).
function(lx_nm_names out types)
  execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(names)
  foreach(l IN LISTS lines)
    if(l MATCHES " ([${types}]) ([^ ]+)$")
      list(APPEND names ${CMAKE_MATCH_2})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()
