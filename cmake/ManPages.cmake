# iqtone_add_man_page(<name>.<section>.scd): the man page from its scdoc source beside the code,
# with the project's version put in, built with the program and installed gzipped as
# <name>.<section>.gz under man<section>.
find_program(IQTONE_SCDOC scdoc REQUIRED)
find_program(IQTONE_GZIP gzip REQUIRED)
set(IQTONE_MAN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/scdoc.cmake)

function(iqtone_add_man_page source)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX MATCH "[1-9]$" section ${page})
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/${page}.scd)
  set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  configure_file(${source} ${configured} @ONLY)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${IQTONE_SCDOC} -DGZIP=${IQTONE_GZIP} -DSOURCE=${configured}
            -DPAGE=${CMAKE_CURRENT_BINARY_DIR}/${page} -P ${IQTONE_MAN_SCRIPT}
    DEPENDS ${configured} ${IQTONE_MAN_SCRIPT}
    COMMENT "Man page ${page}")
  add_custom_target(man-${page} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
