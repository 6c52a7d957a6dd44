# lumetra_unit(<target> <unit> [EXPORT_NAME <name>] [HEADERS <header>...])
#
# Gives the library <target> of src/<unit> its include path: a directory of its own that
# holds only <unit> (a link to the unit's folder), so that `#include "<unit>/x.h"` works and
# a header of a unit the target does not link (an archive header in a codec, say) cannot be
# included by accident. Headers of linked units come with those units' targets.
#
# With EXPORT_NAME, the library is also public: it gets the alias lumetra::<name>, the same
# name it has in an installed CMake package, and when the project installs, the library and
# the listed HEADERS go into the install tree (headers under include/lumetra/<unit>/).
function(lumetra_unit target unit)
  cmake_parse_arguments(U "" "EXPORT_NAME" "HEADERS" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/unit-include/${unit})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${unit} SYMBOLIC)
  # A header-only unit (an INTERFACE library) gives its path to its users only.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${root}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/lumetra>)
  target_compile_features(${target} ${scope} cxx_std_20)
  if(NOT U_EXPORT_NAME)
    return()
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${U_EXPORT_NAME})
  add_library(lumetra::${U_EXPORT_NAME} ALIAS ${target})
  if(LUMETRA_INSTALL)
    install(TARGETS ${target} EXPORT lumetraTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
    install(FILES ${U_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumetra/${unit}
            COMPONENT development)
    set_property(GLOBAL APPEND PROPERTY LUMETRA_EXPORTED_UNITS ${U_EXPORT_NAME})
  endif()
endfunction()
