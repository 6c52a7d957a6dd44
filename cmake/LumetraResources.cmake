# lumetra_windows_resources(<target> DESCRIPTION <text> INTERNAL_NAME <name>)
#
# Gives the Windows program <target> what its resource script includes: the shared icon
# (resources/lumetra.ico) and its version resource (resources/version.rc.in filled in with
# the project's version, the description and the file name) as version.rc in a directory of
# the target's own, both on the resource compiler's include path.
function(lumetra_windows_resources target)
  cmake_parse_arguments(R "" "DESCRIPTION;INTERNAL_NAME" "" ${ARGN})
  set(LUMETRA_RC_DESCRIPTION "${R_DESCRIPTION}")
  set(LUMETRA_RC_INTERNAL_NAME "${R_INTERNAL_NAME}")
  set(LUMETRA_RC_FILE_NAME "${R_INTERNAL_NAME}.exe")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  configure_file(${PROJECT_SOURCE_DIR}/resources/version.rc.in ${dir}/version.rc @ONLY)
  target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/resources)
endfunction()
