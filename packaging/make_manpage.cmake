cmake_minimum_required(VERSION 3.22)
# Writes the manual page khbench.1 (cmake -P, see CMakeLists.txt) from the texts
# khbench itself prints: KHBENCH is the program, OUTPUT the page. The page holds
# 'khbench --help' as its description and every subcommand's --help in a section
# of its own, each as preformatted text, so it says exactly what the program says.

function(help_of output)
    execute_process(COMMAND "${KHBENCH}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "khbench ${ARGN} --help failed")
    endif()
    # roff: backslashes are written \e; a line that starts with a dot or a quote is escaped.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${output} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${KHBENCH}" --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
help_of(main)
string(REGEX MATCH "Subcommands:\n[^\n]*(\n  [^\n]*)*" listing "${main}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${listing}")

set(page ".TH KHBENCH 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
khbench \\- run FPGA configuration tests on the Kestrel Hub bench
.SH SYNOPSIS
.B khbench
.I SUBCOMMAND
.RI [ OPTIONS ]
.br
.B khbench
.I SUBCOMMAND
.B \\-\\-help
.SH DESCRIPTION
.nf
${main}.fi
.SH SUBCOMMANDS
")
foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    help_of(text ${name})
    string(APPEND page ".SS khbench ${name}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND page ".SH FILES
.TP
.I $KHBENCH_CONFIG, ~/.config/khbench/site.ini, /etc/khbench/site.ini
The site settings, the first that exists: one \\fIkey = value\\fR per line, one
\\fI[bench NAME]\\fR section per bench. Every key can also be set by the environment
variable KHBENCH_<KEY>. A commented sample is in /usr/share/doc/khbench/examples/site.ini.
.TP
.I /etc/khbench/khjtagserver.ini
The configuration of the JTAG server's service (khjtagserver.service); a commented
sample is in /usr/share/doc/khbench/examples/khjtagserver.ini.
.SH SEE ALSO
.BR khjtagserver \" --help\",
.BR khsim \" --help\",
/usr/share/doc/khbench/README.md
")
file(WRITE "${OUTPUT}" "${page}")
