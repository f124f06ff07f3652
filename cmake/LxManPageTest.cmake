# Checks that a tool's manual page names every command and option its own
# help text lists. Run as
#   cmake -DTOOL=<program> -DPAGE=<page.1> -P LxManPageTest.cmake
# Help in the form of lxq (an "Options:" and a "Subcommands:" list, each
# command with --help of its own) is read list by list; a one-line usage
# text ("usage: NAME ...") gives its option and command words.

function(help_of out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  set(${out} "${o}${e}" PARENT_SCOPE)
endfunction()

# The long options ("--name") of an "Options:" list.
function(options_of text out)
  string(REGEX MATCHALL "\n  (-[a-zA-Z],)?--[a-z][a-z-]*" found "${text}")
  set(names)
  foreach(f ${found})
    string(REGEX REPLACE ".*(--[a-z][a-z-]*)$" "\\1" f "${f}")
    list(APPEND names ${f})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

help_of(top)
set(words)
if(top MATCHES "Subcommands:\n(.*)")
  string(REGEX REPLACE "\n\n.*" "" list_text "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "(^|\n)  [a-z]+ " commands "${list_text}")
  options_of("${top}" words)
  foreach(c ${commands})
    string(STRIP "${c}" c)
    list(APPEND words ${c})
    help_of(sub ${c})
    options_of("${sub}" opts)
    list(APPEND words ${opts})
  endforeach()
elseif(top MATCHES "usage: [^ \n]+([^\n]*)")
  # Each blank-separated token: an option (its lower-case head: -nNAME is
  # -n) or a command word; upper-case tokens are placeholders.
  string(REGEX REPLACE "[][|]" " " usage "${CMAKE_MATCH_1}")
  separate_arguments(tokens UNIX_COMMAND "${usage}")
  foreach(t ${tokens})
    if(t MATCHES "^(--?[a-z][a-z-]*)")
      list(APPEND words ${CMAKE_MATCH_1})
    elseif(t MATCHES "^[a-z]+$")
      list(APPEND words ${t})
    endif()
  endforeach()
else()
  message(FATAL_ERROR "${TOOL} --help printed neither a list of options nor a usage line:\n${top}")
endif()
list(REMOVE_DUPLICATES words)
if(NOT words)
  message(FATAL_ERROR "no commands or options found in the help of ${TOOL}")
endif()

# The page as text: font changes, escaped minus signs and backslashes undone.
file(READ ${PAGE} page)
string(REGEX REPLACE "\\\\f[BIRP]" "" page "${page}")
string(REPLACE "\\-" "-" page "${page}")
string(REPLACE "\\e" "\\" page "${page}")
string(REPLACE "\"" " " page "${page}")

set(missing)
foreach(w ${words})
  if(NOT page MATCHES "(^|[^a-zA-Z-])${w}([^a-zA-Z-]|$)")
    list(APPEND missing ${w})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${PAGE} does not mention: ${missing}")
endif()
list(LENGTH words n)
message(STATUS "${PAGE}: all ${n} commands and options of the help text are described")
