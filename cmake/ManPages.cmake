# Manual pages, written at build time from each program's own --help and
# --version by tools/make-man-pages.sh (help2man) into man/manN of the build
# tree, so `MANPATH=build/dev/man man zva-detect` reads them before any
# install. Left out when they cannot be made: without help2man, in a cross
# build (help2man runs the program, which is the target's) and in a sanitizer
# build (its programs need their runtime's conditions to start, and are not
# what is installed).
find_program(ZVA_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING)
  set(ZVA_MAN_PAGES OFF)
  message(STATUS "manual pages left out: help2man cannot run the target's programs in a cross build")
elseif(NOT ZVA_SANITIZE STREQUAL "")
  set(ZVA_MAN_PAGES OFF)
  message(STATUS "manual pages left out in a sanitizer build")
elseif(NOT ZVA_HELP2MAN)
  set(ZVA_MAN_PAGES OFF)
  message(STATUS "manual pages left out: help2man not found (Debian help2man)")
else()
  set(ZVA_MAN_PAGES ON)
endif()
set(ZVA_MAN_DIR ${PROJECT_BINARY_DIR}/man)

# zva_man_page(target SECTION n [INSTALL [COMPONENT c]])
# Writes the page of the program `target` as man/man<n>/<program>.<n>; with
# INSTALL it goes to ${CMAKE_INSTALL_MANDIR}/man<n> in the component c, or
# in the default component as install() without COMPONENT puts it, so the
# page always lands where its program does. The section must be the one the
# script gives: 8 for the monitor, 1 for the others.
function(zva_man_page target)
  cmake_parse_arguments(M "INSTALL" "SECTION;COMPONENT" "" ${ARGN})
  if(NOT ZVA_MAN_PAGES)
    return()
  endif()
  get_target_property(program ${target} OUTPUT_NAME)
  if(NOT program)
    set(program ${target})
  endif()
  set(dir ${ZVA_MAN_DIR}/man${M_SECTION})
  set(page ${dir}/${program}.${M_SECTION})
  add_custom_command(OUTPUT ${page}
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/make-man-pages.sh ${dir} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/tools/make-man-pages.sh
    COMMENT "Writing the manual page ${program}.${M_SECTION}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  if(M_INSTALL)
    set(component "")
    if(M_COMPONENT)
      set(component COMPONENT ${M_COMPONENT})
    endif()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${M_SECTION} ${component})
  endif()
endfunction()
