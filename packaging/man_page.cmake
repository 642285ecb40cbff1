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

# The help speaks for every system; these options do on Linux what is said
# here instead.
set(linux_serve "run as the autostart entry does: answer the pages, open nothing")
set(linux_uninstall "stop the running copy, and take the autostart entry and the program's files (its data \
folder and log) away; the package stays installed")
set(linux_quiet "accepted with --uninstall, where it changes nothing on Linux")

string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options "")
set(option "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  -([a-z-]+)( (.+))?$")
    set(option ${CMAKE_MATCH_1})
    roff(name "--${CMAKE_MATCH_1}")
    set(options "${options}.TP\n.B ${name}")
    if(CMAKE_MATCH_3)
      set(options "${options} \\fI${CMAKE_MATCH_3}\\fR")
    endif()
    set(options "${options}\n")
  elseif(line MATCHES "^    \t(.+)$")
    set(text "${CMAKE_MATCH_1}")
    if(DEFINED linux_${option})
      set(text "${linux_${option}}")
    endif()
    roff(text "${text}")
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
Opened again while that copy runs, it asks what to do, with the desktop's
dialog tool (\\fBzenity\\fR, or \\fBkdialog\\fR on KDE): Remove\\&..., Close or
Open Fonts Page; where neither is installed a notification
(\\fBnotify\\-send\\fR) says it is running and the Fonts page opens. The
dialogs speak English, Spanish or Chinese, after \\fBLANGUAGE\\fR,
\\fBLC_ALL\\fR, \\fBLC_MESSAGES\\fR and \\fBLANG\\fR. An autostart entry turned off
in the desktop's settings is left off. Opened while an older version runs,
it stops that copy and starts its own.
\\fB\\-\\-uninstall\\fR stops the running copy and takes the autostart entry
and the program's files away.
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
.I ~/.cache/quillery\\-helper/fontconfig\\-list
fontconfig's last list as the running copy had it, given again without
loading fontconfig while none of its configuration files and font folders
has changed (or under \\fB$XDG_CACHE_HOME\\fR); removing it costs only that
.TP
.I ~/.config/autostart/app.quillery.helper.desktop
the autostart entry (or under \\fB$XDG_CONFIG_HOME\\fR)
.SH SIGNALS
SIGTERM, SIGINT and SIGHUP stop a running copy: it logs that it stopped and
removes its pid file.
.SH EXIT STATUS
0 normally; 1 after a failed uninstall (also when a copy still runs that could
not be stopped) or when \\fB\\-\\-list\\fR cannot write its output; 2 after a
command\\-line error.
.SH SEE ALSO
.BR zenity (1),
.BR kdialog (1),
.BR notify\\-send (1),
.BR xdg\\-open (1),
.BR fc\\-list (1)
")
