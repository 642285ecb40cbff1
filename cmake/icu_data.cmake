# ICU's data for a static link. The program asks ICU for one data item only
# (NFKC, for the keys of names in Windows' font lists); case mapping and
# character properties are built into ICU's common library. Debian's whole
# data archive is 30 MB of the program's 45: by default the program links a
# package of that one item instead, made at build time from the same archive
# with ICU's own icupkg (icu-devtools, which libicu-dev depends on), and a
# build-time check computes the keys with it before the program links.
#
# Sets QUILLERY_ICU_DATA to the target that provides ICU's data.
option(QUILLERY_TRIM_ICU_DATA "link only the ICU data items the program reads (static links on Linux)" ON)
set(QUILLERY_ICU_DATA ICU::data)
if(NOT QUILLERY_TRIM_ICU_DATA OR APPLE)
  return()
endif()
find_program(QUILLERY_ICUPKG icupkg PATHS /usr/sbin /usr/local/sbin REQUIRED)
if(NOT CMAKE_AR OR NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "Trimming ICU's data needs ar and objcopy; configure with -DQUILLERY_TRIM_ICU_DATA=OFF to link it whole")
endif()
set(items "nfkc.nrm")
set(output ${PROJECT_BINARY_DIR}/icu_data/icu_data.cpp)
add_custom_command(
  OUTPUT ${output}
  COMMAND ${CMAKE_COMMAND} -DARCHIVE=${ICU_DATA_LIBRARY} -DITEMS=${items} -DOUTPUT=${output}
          -DWORK=${PROJECT_BINARY_DIR}/icu_data/work -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY}
          -DICUPKG=${QUILLERY_ICUPKG} -P ${PROJECT_SOURCE_DIR}/cmake/trim_icu_data.cmake
  DEPENDS ${ICU_DATA_LIBRARY} ${PROJECT_SOURCE_DIR}/cmake/trim_icu_data.cmake
  COMMENT "Packing ICU's data item ${items}"
  VERBATIM)
add_library(icu_data STATIC ${output})
set(QUILLERY_ICU_DATA icu_data)
