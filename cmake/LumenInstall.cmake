# Install rules: the shared library with its SONAME, the facade's public
# headers and the headers they include (under include/lumen/), a CMake package
# (find_package(Lumen) -> Lumen::lumen), a pkg-config file and the demo.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers an application includes; the install carries them and every
# project header they include, nothing else.
set(LUMEN_PUBLIC_HEADERS
  api/tova_live_base.h
  api/tova_live_push_config.h
  api/tova_live_push_def.h
  api/tova_live_push_stats_info.h
  api/tova_live_pusher.h
  api/tova_live_pusher_delegates.h
  platform/dispatch/dispatch.h
  platform/view/view.h)

# Project headers reachable from `roots` through #include "..." lines.
function(lumen_header_closure out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen)
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "public header ${header} includes a file that is not in the tree")
    endif()
    list(APPEND seen ${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(lumen_install)
  set(include_root ${CMAKE_INSTALL_INCLUDEDIR}/lumen)
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Lumen)

  set_target_properties(lumen PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(lumen INTERFACE $<INSTALL_INTERFACE:${include_root}>)

  lumen_header_closure(headers ${LUMEN_PUBLIC_HEADERS})
  foreach(header IN LISTS headers)
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${include_root}/${dir} COMPONENT devel)
  endforeach()

  install(TARGETS lumen EXPORT LumenTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)
  install(EXPORT LumenTargets NAMESPACE Lumen:: DESTINATION ${package_dir} COMPONENT devel)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LumenConfig.cmake.in
    ${PROJECT_BINARY_DIR}/LumenConfig.cmake INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/LumenConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/LumenConfig.cmake
                ${PROJECT_BINARY_DIR}/LumenConfigVersion.cmake
          DESTINATION ${package_dir} COMPONENT devel)

  # pkg-config: the modules the subsystem libraries found, and the libraries
  # they link without one.
  get_property(modules GLOBAL PROPERTY LUMEN_PKG_MODULES)
  list(REMOVE_DUPLICATES modules)
  list(SORT modules)
  list(JOIN modules " " LUMEN_PC_REQUIRES_PRIVATE)
  set(LUMEN_PC_LIBS_PRIVATE "-lyuv -ldl -pthread")
  # A sanitized library needs the application linked with the same runtime.
  list(JOIN LUMEN_LINK_FLAGS " " LUMEN_PC_LINK_FLAGS)
  # The prefix seen from the pkg-config directory, so the tree can move.
  file(RELATIVE_PATH LUMEN_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" LUMEN_PC_PREFIX "${LUMEN_PC_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lumen.pc.in ${PROJECT_BINARY_DIR}/lumen.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/lumen.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
endfunction()
