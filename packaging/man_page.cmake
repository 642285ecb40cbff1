# Writes the man page of the program from its own help text (the options and
# their descriptions as `--help` prints them), so the two never disagree.
#   cmake -DPROGRAM=path/to/quillery-helper -DVERSION=x.y.z -DOUT=file.1 -P man_page.cmake
execute_process(COMMAND ${PROGRAM} --help ERROR_VARIABLE help OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT help MATCHES "^Usage of ")
  message(FATAL_ERROR "${PROGRAM} --help gave no usage (status ${status})")
endif()

# roff: a backslash is written \e and a minus \-; list items must not hold ";".
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  -([a-z-]+)( (.+))?$")
    roff(name "--${CMAKE_MATCH_1}")
    set(options "${options}.TP\n.B ${name}")
    if(CMAKE_MATCH_3)
      set(options "${options} \\fI${CMAKE_MATCH_3}\\fR")
    endif()
    set(options "${options}\n")
  elseif(line MATCHES "^    \t(.+)$")
    roff(text "${CMAKE_MATCH_1}")
    set(options "${options}${text}\n")
  endif()
endforeach()
if(options STREQUAL "")
  message(FATAL_ERROR "no options in the help of ${PROGRAM}")
endif()

file(WRITE ${OUT} ".TH QUILLERY\\-HELPER 1 \"\" \"quillery\\-helper ${VERSION}\" \"User Commands\"
.SH NAME
quillery\\-helper \\- lets the pages of Quillery see the fonts installed on this computer
.SH SYNOPSIS
.B quillery\\-helper
[\\fIoptions\\fR]
.SH DESCRIPTION
Keeps a catalogue of the installed fonts, the ones fontconfig offers (or, where
fontconfig lists none, those in the font folders), reading every font file
itself, and hands it to the pages of the Quillery font service over a small
HTTP API on 127.0.0.1 (ports 36687 to 36689).
.PP
Opened without a mode option, as from the applications menu, it adds an
autostart entry that starts it with \\fB\\-\\-serve\\fR at every login, starts
that copy and opens the Fonts page in the browser.
\\fB\\-\\-uninstall\\fR takes the autostart entry and the program's files away.
Options take one dash or two; a value follows \\(lq=\\(rq or comes as the next
argument.
.SH OPTIONS
${options}.TP
.B \\-h\\fR, \\fB\\-\\-help
print the options
.SH FILES
.TP
.I ~/.local/share/quillery\\-helper
the data folder (or under \\fB$XDG_DATA_HOME\\fR), with the pid file
\\fIhelper.pid\\fR of the running copy
.TP
.I ~/.local/state/quillery\\-helper/quillery\\-helper.log
what the program did and which fonts the pages were given (or under
\\fB$XDG_STATE_HOME\\fR)
.TP
.I ~/.config/autostart/app.quillery.helper.desktop
the autostart entry (or under \\fB$XDG_CONFIG_HOME\\fR)
.SH EXIT STATUS
0 normally; 1 after a failed uninstall or when \\fB\\-\\-list\\fR cannot write its
output; 2 after a command\\-line error.
")
