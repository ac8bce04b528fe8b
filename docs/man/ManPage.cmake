# Makes one man page from its markdown source: cmake -DSOURCE=... -DOUTPUT=... -DMD2MAN=... -DVERSION=...
# [-DTITLE="NAME SECTION" -DSUMMARY="name - what it is"] -P ManPage.cmake
# A source with a title block of its own (its first line "% NAME SECTION ...") is taken as it is. A page
# written for the web (the host protocol page) gets the title block and the NAME section from TITLE and
# SUMMARY in place of its first heading, its own text as the DESCRIPTION. OUTPUT is gzip-compressed,
# as Debian installs man pages.
cmake_minimum_required(VERSION 3.20)
file(READ "${SOURCE}" text)
if(DEFINED TITLE)
  string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
  string(REGEX REPLACE "\n## " "\n# " text "${text}")
  string(REGEX REPLACE "\n### " "\n## " text "${text}")
  set(text "% ${TITLE} \"\" \"KiovaHub @VERSION@\" \"KiovaHub Manual\"\n\n# NAME\n${SUMMARY}\n\n# DESCRIPTION\n${text}")
endif()
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
set(markdown "${OUTPUT}.md")
set(roff "${OUTPUT}.roff")
file(WRITE "${markdown}" "${text}")
execute_process(COMMAND "${MD2MAN}" -in "${markdown}" -out "${roff}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${SOURCE}")
endif()
execute_process(COMMAND awk -f "${CMAKE_CURRENT_LIST_DIR}/TableCells.awk" INPUT_FILE "${roff}"
  OUTPUT_FILE "${roff}.tables" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the tables of ${roff} could not be rewritten")
endif()
execute_process(COMMAND gzip -9 -n -c "${roff}.tables" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${roff}")
endif()
