# kolvane_stamp_version(<target>): embed the project's four-part version as an
# ELF note (name "KOLVANE") so that read_version() can find it in any binary.
set(KOLVANE_VERSION_NOTE_SRC ${PROJECT_BINARY_DIR}/generated/version_note.c)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version_note.c.in ${KOLVANE_VERSION_NOTE_SRC} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/generated/kolvane_version.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)

function(kolvane_stamp_version target)
  target_sources(${target} PRIVATE ${KOLVANE_VERSION_NOTE_SRC})
endfunction()
