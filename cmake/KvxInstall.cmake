# Installation: libraries, their public headers, a pkg-config file per library and one
# CMake package (KVX) with a target per library.
include(CMakePackageConfigHelpers)

set(KVX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KVX)
# Installed libraries find the libraries they need beside them.
set(CMAKE_INSTALL_RPATH "$ORIGIN")

# kvx_install_library(<target> PKG <name> DESCRIPTION <text> [REQUIRES <pc names>...]
#                     [HEADERS <files>...] [HEADER_DIRS <folders>...])
# Installs the library into the KVX export set and writes <name>.pc for it. Public
# headers go to <includedir>/kvx (the .pc file adds that folder).
function(kvx_install_library target)
  cmake_parse_arguments(L "" "PKG;DESCRIPTION" "REQUIRES;HEADERS;HEADER_DIRS" ${ARGN})
  get_target_property(version ${target} VERSION)
  install(TARGETS ${target} EXPORT KVXTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvx)
  if(L_HEADERS)
    install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvx)
  endif()
  foreach(dir IN LISTS L_HEADER_DIRS)
    install(DIRECTORY ${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvx)
  endforeach()
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  string(REPLACE ";" " " requires "${L_REQUIRES}")
  # Relocatable: the prefix is found from where the .pc file lies (cmake --install --prefix).
  file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  set(pc "prefix=\${pcfiledir}/${up}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/kvx

Name: ${L_PKG}
Description: ${L_DESCRIPTION}
Version: ${version}
Requires.private: ${requires}
Libs: -L\${libdir} -l${output}
Cflags: -I\${includedir}
")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/${L_PKG}.pc CONTENT "${pc}")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${L_PKG}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# Called once, after every library is declared.
function(kvx_install_package)
  install(EXPORT KVXTargets NAMESPACE KVX:: DESTINATION ${KVX_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KVXConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KVXConfig.cmake INSTALL_DESTINATION ${KVX_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KVXConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KVXConfig.cmake ${PROJECT_BINARY_DIR}/KVXConfigVersion.cmake
          DESTINATION ${KVX_INSTALL_CMAKEDIR})
endfunction()
