# Checks what the shared libraries export:
# - liblxdsqarn.so exports the calls lxdsqarn.h declares and nothing else;
# - of what the edit control's own code defines, liblxdsedit.so exports only
#   the calls lxdsedit.h declares. (The window, drawing and kernel services
#   that the library carries stay exported: a program that uses the control
#   takes them from it, so that program and control share one window table.)
# Run as
#   cmake -DHEADER=... -DLIBRARY=... -DEDIT_HEADER=... -DEDIT_LIBRARY=... -DEDIT_ARCHIVE=... -DNM=...
#         -P LxExportsTest.cmake

set(problems)

include(${CMAKE_CURRENT_LIST_DIR}/LxSymbols.cmake)

# Symbols every shared object may carry that are no call of its own.
set(linker_symbols _init _fini _edata _end __bss_start)

lx_declared_calls(${HEADER} engine_calls)
lx_nm_names(engine_exports "A-Za-z" -D --defined-only ${LIBRARY})
set(n_engine 0)
foreach(s IN LISTS engine_exports)
  list(FIND engine_calls ${s} at)
  list(FIND linker_symbols ${s} linker)
  if(at EQUAL -1 AND linker EQUAL -1)
    list(APPEND problems "liblxdsqarn.so exports ${s}, which lxdsqarn.h does not declare")
  elseif(at GREATER -1)
    math(EXPR n_engine "${n_engine} + 1")
  endif()
endforeach()

lx_declared_calls(${EDIT_HEADER} edit_calls)
lx_nm_names(edit_exports "A-Za-z" -D --defined-only ${EDIT_LIBRARY})
# Strong definitions of the control's objects (inline functions of the
# platform's headers are weak and belong to the platform).
lx_nm_names(edit_defined "TDBR" --defined-only ${EDIT_ARCHIVE})
foreach(s IN LISTS edit_defined)
  list(FIND edit_exports ${s} exported)
  list(FIND edit_calls ${s} at)
  if(exported GREATER -1 AND at EQUAL -1)
    list(APPEND problems "liblxdsedit.so exports ${s} of the control's own code, which lxdsedit.h does not declare")
  endif()
endforeach()
foreach(c IN LISTS edit_calls)
  list(FIND edit_exports ${c} exported)
  if(exported EQUAL -1)
    list(APPEND problems "liblxdsedit.so does not export ${c}")
  endif()
endforeach()

if(problems)
  # The first few of each library.
  set(shown)
  foreach(lib liblxdsqarn liblxdsedit)
    set(mine ${problems})
    list(FILTER mine INCLUDE REGEX "^${lib}")
    list(LENGTH mine n)
    if(n GREATER 0)
      list(SUBLIST mine 0 20 first)
      list(APPEND shown "${lib}.so: ${n} problems" ${first})
    endif()
  endforeach()
  list(JOIN shown "\n  " text)
  message(FATAL_ERROR "the libraries export more than their headers' calls:\n  ${text}")
endif()
message(STATUS "exports: liblxdsqarn.so ${n_engine} calls of lxdsqarn.h and nothing else; liblxdsedit.so only its header's calls of the control's code")
