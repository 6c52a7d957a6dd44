# What `cmake --install` puts into the install tree, and the Debian packages made from it
# with CPack. Two components, split the way Debian splits a library and its tool:
#   tool         lmpack, the Windows programs it packs, its man page and the documents
#                (package "lumetra")
#   development  the libraries, their headers, the CMake package and the pkg-config file
#                (package "liblumetra-dev")
include(CMakePackageConfigHelpers)

set(_lumetra_docdir ${CMAKE_INSTALL_DATADIR}/doc/lumetra)
set(_lumetra_windir ${CMAKE_INSTALL_DATADIR}/lumetra/windows)
set(_lumetra_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/lumetra)

# --- lmpack and the Windows programs it packs -----------------------------------------------
if(TARGET lmpack)
  install(TARGETS lmpack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
# The x86 (32-bit) programs lie in windows/, the x64 (64-bit) ones in windows/x64/, where
# 'lmpack create --arch' looks for them (tools/lmpack/programs.h).
if(WIN32)
  # A Windows install tree carries its own build's programs, for its own architecture.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_lumetra_own_windir ${_lumetra_windir}/x64)
  else()
    set(_lumetra_own_windir ${_lumetra_windir})
  endif()
  install(TARGETS lumetra-installer lumetra-splash RUNTIME DESTINATION ${_lumetra_own_windir}
          COMPONENT tool)
else()
  if(LUMETRA_WIN32_BUILD_DIR)
    install(PROGRAMS ${LUMETRA_WIN32_BUILD_DIR}/src/installer/installer.exe
                     ${LUMETRA_WIN32_BUILD_DIR}/src/splash/setup-splash.exe
            DESTINATION ${_lumetra_windir} COMPONENT tool)
  else()
    message(STATUS "LUMETRA_WIN32_BUILD_DIR is not set: the install tree gets no x86 Windows "
                   "programs, and its 'lmpack create' needs --stub and --splash")
  endif()
  if(LUMETRA_WIN64_BUILD_DIR)
    install(PROGRAMS ${LUMETRA_WIN64_BUILD_DIR}/src/installer/installer.exe
                     ${LUMETRA_WIN64_BUILD_DIR}/src/splash/setup-splash.exe
            DESTINATION ${_lumetra_windir}/x64 COMPONENT tool)
  else()
    message(STATUS "LUMETRA_WIN64_BUILD_DIR is not set: the install tree gets no x64 Windows "
                   "programs, and its 'lmpack create --arch x64' needs --stub and --splash")
  endif()
endif()

# The man page, generated from the tool's own help (the tool's and each command's).
find_program(LUMETRA_HELP2MAN help2man)
if(TARGET lmpack AND NOT CMAKE_CROSSCOMPILING AND LUMETRA_HELP2MAN)
  set(_man ${PROJECT_BINARY_DIR}/man/lmpack.1)
  add_custom_command(OUTPUT ${_man}
    COMMAND ${CMAKE_COMMAND} -DLMPACK=$<TARGET_FILE:lmpack> -DHELP2MAN=${LUMETRA_HELP2MAN}
            -DINCLUDE=${PROJECT_SOURCE_DIR}/tools/lmpack/lmpack.h2m -DOUTPUT=${_man}
            -P ${PROJECT_SOURCE_DIR}/cmake/lmpack-man.cmake
    DEPENDS lmpack ${PROJECT_SOURCE_DIR}/tools/lmpack/lmpack.h2m
            ${PROJECT_SOURCE_DIR}/cmake/lmpack-man.cmake
    COMMENT "Generating the lmpack man page")
  add_custom_target(lmpack-man ALL DEPENDS ${_man})
  install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
elseif(TARGET lmpack AND NOT CMAKE_CROSSCOMPILING)
  message(STATUS "help2man not found: no lmpack man page (Debian: help2man)")
endif()

# --- documents --------------------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${_lumetra_docdir} COMPONENT tool)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${_lumetra_docdir} COMPONENT tool
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

# --- the CMake package and the pkg-config file -------------------------------------------------
install(EXPORT lumetraTargets NAMESPACE lumetra:: DESTINATION ${_lumetra_cmakedir}
        COMPONENT development)
get_property(_lumetra_units GLOBAL PROPERTY LUMETRA_EXPORTED_UNITS)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumetraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lumetraConfig.cmake INSTALL_DESTINATION ${_lumetra_cmakedir})
# Before 1.0 a minor release may change the interfaces: only the same minor version fits.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lumetraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lumetraConfig.cmake ${PROJECT_BINARY_DIR}/lumetraConfigVersion.cmake
        DESTINATION ${_lumetra_cmakedir} COMPONENT development)

# The .pc file finds the tree from its own place, so a moved install tree still works.
file(RELATIVE_PATH LUMETRA_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" LUMETRA_PC_TO_PREFIX "${LUMETRA_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(LUMETRA_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(LUMETRA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumetra.pc.in ${PROJECT_BINARY_DIR}/lumetra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumetra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# --- Debian packages ----------------------------------------------------------------------------
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME lumetra)
  set(CPACK_PACKAGE_VENDOR "Lumetra")
  set(CPACK_PACKAGE_CONTACT "Lumetra maintainers <lumetra@localhost>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  # Each package's first description line is its own summary, not the project's.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME lumetra)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION
      "Lumetra installer builder: lmpack and the Windows installer programs\n"
      "lmpack builds, lists, tests and extracts Lumetra installers for Windows (a small\n"
      "windowless installer with its payload appended, and a setup dialog), and compresses\n"
      "single files with the LZH and LZRW1/KH methods. The Windows programs that every\n"
      "installer carries are included, 32-bit and 64-bit (lmpack create --arch x86|x64),\n"
      "so 'lmpack create' needs no other files.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liblumetra-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "Lumetra compression and payload archive libraries (development files)\n"
      "Static libraries and C++20 headers of the LZH and LZRW1/KH codecs, the compression\n"
      "component and the installer payload archive, with a CMake package (lumetra::lzh,\n"
      "lumetra::lzrw1kh, lumetra::lzrw1, lumetra::ppacker, lumetra::filesys, lumetra::io,\n"
      "lumetra::threads, lumetra::byteorder, lumetra::error) and a pkg-config file.")
  string(REPLACE ";" "" CPACK_DEBIAN_TOOL_DESCRIPTION "${CPACK_DEBIAN_TOOL_DESCRIPTION}")
  string(REPLACE ";" "" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION}")
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  include(CPack)
endif()
