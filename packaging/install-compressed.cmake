# Installs one file compressed, run by the install script: OMBRIX_FILE into
# the folder OMBRIX_DESTINATION as its name plus .gz. Compressed as Debian
# wants pages and changelogs (gzip -9n: the best compression, and no name or
# time in the header, so that the same file gives the same bytes), with the
# documents' folder, which the text names /usr/share/doc/ombrix, made the one
# this install puts them in (OMBRIX_DOCDIR). OMBRIX_WORK is a folder of the
# build tree to compress in.
get_filename_component(name "${OMBRIX_FILE}" NAME)
file(READ "${OMBRIX_FILE}" text)
string(REPLACE "/usr/share/doc/ombrix" "${OMBRIX_DOCDIR}" text "${text}")
file(WRITE "${OMBRIX_WORK}/${name}" "${text}")
execute_process(COMMAND gzip -9nf "${OMBRIX_WORK}/${name}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${OMBRIX_WORK}/${name}")
endif()
file(INSTALL "${OMBRIX_WORK}/${name}.gz" DESTINATION "${OMBRIX_DESTINATION}")
