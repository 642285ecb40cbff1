# Build-time script: makes ICU's data package smaller, keeping only the items
# the program reads, and writes it as a C++ array under the entry point name
# ICU looks for when it is linked statically.
#
#   cmake -DARCHIVE=libicudata.a -DITEMS="nfkc.nrm" -DOUTPUT=icu_data.cpp
#         -DWORK=folder -DAR=ar -DOBJCOPY=objcopy -DICUPKG=icupkg
#         -P trim_icu_data.cmake
#
# Debian's libicudata.a holds one object, icudt<version><endianness>_dat.o,
# whose read-only data section is the whole package (the .dat file) byte for
# byte. icupkg takes the items out of it and packs them anew.
cmake_minimum_required(VERSION 3.25)

# Runs a command in WORK; its output in run_output, or a fatal error.
function(run)
  execute_process(COMMAND ${ARGV} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGV}")
    message(FATAL_ERROR "trim_icu_data: ${shown} failed (${status}): ${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/items ${WORK}/trimmed)

run(${AR} t ${ARCHIVE})
string(STRIP "${run_output}" member)
if(NOT member MATCHES "^(icudt[0-9]+)([lb])_dat\\.o$")
  message(FATAL_ERROR "trim_icu_data: ${ARCHIVE} holds \"${member}\", not one ICU data object")
endif()
set(entry ${CMAKE_MATCH_1})                       # icudt72: the symbol is icudt72_dat
set(package ${CMAKE_MATCH_1}${CMAKE_MATCH_2})     # icudt72l: the items' prefix
run(${AR} x ${ARCHIVE} ${member})
run(${OBJCOPY} -O binary --only-section=.rodata ${WORK}/${member} ${WORK}/${package}.dat)

# A list file for icupkg's -x and -a must end in .lst.
string(REPLACE " " ";" items "${ITEMS}")
list(JOIN items "\n" listed)
file(WRITE ${WORK}/items.lst "${listed}\n")
run(${ICUPKG} -x ${WORK}/items.lst -d ${WORK}/items ${WORK}/${package}.dat)
run(${ICUPKG} -a ${WORK}/items.lst -s ${WORK}/items new ${WORK}/trimmed/${package}.dat)
run(${ICUPKG} -l ${WORK}/trimmed/${package}.dat)
string(STRIP "${run_output}" kept)
string(REPLACE "\n" ";" kept "${kept}")
list(SORT kept)
list(SORT items)
if(NOT kept STREQUAL items)
  message(FATAL_ERROR "trim_icu_data: the package holds \"${kept}\", not \"${items}\"")
endif()

file(READ ${WORK}/trimmed/${package}.dat bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.new
  "// Generated at build time from ${ARCHIVE}: ICU's data package with only\n"
  "// ${ITEMS}. Do not edit.\n"
  "extern \"C\" alignas(16) const unsigned char ${entry}_dat[${size}] = {\n${bytes}};\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})
