# Checks the reference in docs/reference against the headers and the
# library:
# - every call lxdsqarn.h declares has a section ("### `NAME`") on a page;
# - a section that says "Not yet available in this release" names calls
#   liblxdsqarn.so does not export, and every other section names calls it
#   does export; a page whose opening note says its calls are not yet
#   available holds no exported call;
# - every message, notification and request lxdsedit.h names (VM_, VN_) is
#   in edit-control.md.
# Run as
#   cmake -DHEADER=... -DEDIT_HEADER=... -DDOCS=... -DLIBRARY=... -DNM=... -P LxReferenceTest.cmake

set(problems)
include(${CMAKE_CURRENT_LIST_DIR}/LxSymbols.cmake)

# Calls of the header: declarations at the start of a line.
lx_declared_calls(${HEADER} declared)
list(LENGTH declared n_declared)
if(n_declared LESS 50)
  message(FATAL_ERROR "only ${n_declared} calls found in ${HEADER}: the declaration pattern no longer fits it")
endif()

# Symbols the library exports.
lx_nm_names(exported "A-Za-z" -D --defined-only ${LIBRARY})

# Sections of the record manager's pages.
set(documented)
file(GLOB pages ${DOCS}/*.md)
foreach(page IN LISTS pages)
  get_filename_component(page_name ${page} NAME)
  if(page_name STREQUAL "edit-control.md")
    continue()
  endif()
  file(READ ${page} text)
  set(page_unavailable FALSE)
  if(text MATCHES "^[^\n]*\n+> The calls on this page are not yet available in this release")
    set(page_unavailable TRUE)
  endif()
  # Split at the third-level headings: each piece is one section.
  string(REPLACE ";" "," text "${text}")
  string(REGEX REPLACE "\n### " "\n;### " text "${text}")
  foreach(section IN LISTS text)
    if(NOT section MATCHES "^### ([^\n]*)")
      continue()
    endif()
    string(REGEX MATCHALL "`[A-Z_][A-Z0-9_]*`" names "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "\n## .*" "" section "${section}")
    set(unavailable FALSE)
    if(section MATCHES "Not yet available in this release")
      set(unavailable TRUE)
    endif()
    foreach(n IN LISTS names)
      string(REPLACE "`" "" n "${n}")
      list(APPEND documented ${n})
      list(FIND exported ${n} at)
      if(unavailable AND at GREATER -1)
        list(APPEND problems "${page_name}: ${n} is exported by the library now: remove its \"Not yet available in this release\" line")
      elseif(NOT unavailable AND at EQUAL -1)
        list(APPEND problems "${page_name}: ${n} is not exported by the library: mark its section \"Not yet available in this release\"")
      endif()
      if(page_unavailable AND at GREATER -1)
        list(APPEND problems "${page_name}: the page says its calls are not yet available, but ${n} is exported")
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(n IN LISTS declared)
  list(FIND documented ${n} at)
  if(at EQUAL -1)
    list(APPEND problems "lxdsqarn.h declares ${n}, which no page of docs/reference describes (add a \"### `${n}`\" section)")
  endif()
endforeach()

# The edit control's messages, notifications and requests.
file(READ ${EDIT_HEADER} edit_header)
string(REGEX MATCHALL "(VM|VN)_[A-Z_]+ =" constants "${edit_header}")
file(READ ${DOCS}/edit-control.md edit_page)
foreach(c IN LISTS constants)
  string(REGEX REPLACE " =$" "" c "${c}")
  if(NOT edit_page MATCHES "`${c}`")
    list(APPEND problems "lxdsedit.h names ${c}, which edit-control.md does not describe")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "the reference does not match the headers and the library:\n  ${text}")
endif()
list(LENGTH documented n_documented)
list(LENGTH constants n_constants)
message(STATUS "reference: ${n_documented} calls described (${n_declared} declared), ${n_constants} control messages")
