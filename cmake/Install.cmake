# Install rules: the deliverables (libzva, libqmb, the monitor daemon), their
# public headers, pkg-config files and CMake packages (find_package(zva),
# find_package(qmb)). Included once from the top CMakeLists.txt after every
# target exists.
#
# Components: runtime (shared libraries, the daemon, the qmb and monitor-log
# programs), devel (headers, namelinks, pkg-config files, CMake packages),
# platform (the stand-ins of platform/ with their package zva_platform and
# zva_desk.pc) and service (the monitor's init script and systemd unit). A
# device keeps its own libraries of the stand-ins' names: its image is
# installed without the platform component.
include(CMakePackageConfigHelpers)

set(ZVA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(ZVA_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Public headers; a deliverable's headers are installed as they appear.
foreach(header zva/zva.h qmb/qmb.h qmb/msg.h)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${header})
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
            COMPONENT devel)
  endif()
endforeach()

# zva_install_pc(name COMPONENT c DESCRIPTION text [PC_LIBS -l...]
#                [REQUIRES pc-module...] [LIBS_PRIVATE flag...])
# Writes and installs the pkg-config file name.pc. The prefix is found from
# the file's own place, so the tree stays relocatable (cmake --install
# --prefix, DESTDIR, a copied tree).
function(zva_install_pc name)
  cmake_parse_arguments(P "" "COMPONENT;DESCRIPTION" "PC_LIBS;REQUIRES;LIBS_PRIVATE" ${ARGN})
  file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR /${ZVA_INSTALL_PKGCONFIGDIR} /)
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${P_DESCRIPTION}")
  list(JOIN P_PC_LIBS " " PC_LIBS)
  list(JOIN P_REQUIRES " " PC_REQUIRES)
  list(JOIN P_LIBS_PRIVATE " " PC_LIBS_PRIVATE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${ZVA_INSTALL_PKGCONFIGDIR}
          COMPONENT ${P_COMPONENT})
endfunction()

# zva_install_package(name TARGETS t... COMPONENT c DESCRIPTION text
#                     [NAMESPACE ns] [PC_LIBS -l...] [REQUIRES pc-module...]
#                     [LIBS_PRIVATE flag...] [CONFIG_LINES cmake-line...]
#                     [EXTRA_CONFIG file])
# Installs shared libraries with their export set `nameTargets` (imported as
# ns::target, ns defaulting to name), the CMake package `name` and name.pc.
# CONFIG_LINES go into nameConfig.cmake before the targets are imported;
# EXTRA_CONFIG is installed beside it and included after them.
function(zva_install_package name)
  cmake_parse_arguments(P "" "COMPONENT;DESCRIPTION;NAMESPACE;EXTRA_CONFIG"
                        "TARGETS;PC_LIBS;REQUIRES;LIBS_PRIVATE;CONFIG_LINES" ${ARGN})
  if(NOT P_NAMESPACE)
    set(P_NAMESPACE ${name})
  endif()
  set(devel ${P_COMPONENT})
  if(P_COMPONENT STREQUAL "runtime")
    set(devel devel)
  endif()
  install(TARGETS ${P_TARGETS} EXPORT ${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${P_COMPONENT} NAMELINK_COMPONENT ${devel})
  install(EXPORT ${name}Targets NAMESPACE ${P_NAMESPACE}:: DESTINATION ${ZVA_INSTALL_CMAKEDIR}/${name}
          COMPONENT ${devel})

  set(PACKAGE_NAME ${name})
  list(JOIN P_CONFIG_LINES "\n" PACKAGE_CONFIG_LINES)
  set(PACKAGE_EXTRA_CONFIG "")
  if(P_EXTRA_CONFIG)
    get_filename_component(extra ${P_EXTRA_CONFIG} NAME)
    set(PACKAGE_EXTRA_CONFIG "include(\${CMAKE_CURRENT_LIST_DIR}/${extra})")
    install(FILES ${P_EXTRA_CONFIG} DESTINATION ${ZVA_INSTALL_CMAKEDIR}/${name} COMPONENT ${devel})
  endif()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
    INSTALL_DESTINATION ${ZVA_INSTALL_CMAKEDIR}/${name})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${ZVA_INSTALL_CMAKEDIR}/${name} COMPONENT ${devel})

  zva_install_pc(${name} COMPONENT ${devel} DESCRIPTION "${P_DESCRIPTION}" PC_LIBS ${P_PC_LIBS}
                 REQUIRES ${P_REQUIRES} LIBS_PRIVATE ${P_LIBS_PRIVATE})
endfunction()

# The stand-ins: every real library under platform/ (an INTERFACE target has
# nothing to install). libqmb links libutils, so its package needs them.
function(zva_collect_platform_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zva_collect_platform_libraries(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(libraries "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      list(APPEND libraries ${t})
    endif()
  endforeach()
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()
zva_collect_platform_libraries(${PROJECT_SOURCE_DIR}/platform platform_libraries)
set(platform_pc_libs "")
set(platform_imported "")
foreach(t IN LISTS platform_libraries)
  get_target_property(output_name ${t} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${t})
  endif()
  list(APPEND platform_pc_libs -l${output_name})
  list(APPEND platform_imported platform::${t})
endforeach()
# An installed tree may be moved: the libraries find each other by $ORIGIN.
set_target_properties(zva qmb ${platform_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The stand-ins are versioned like the libraries they stand for.
set_target_properties(${platform_libraries} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The stand-ins publish include/ of the source tree; installed, their headers
# are system headers of the prefix, as the device's are.
foreach(t IN LISTS platform_libraries)
  get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set(wrapped "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    foreach(d IN LISTS dirs)
      if(d MATCHES "^\\$<")
        list(APPEND wrapped "${d}")
      else()
        list(APPEND wrapped "$<BUILD_INTERFACE:${d}>")
      endif()
    endforeach()
    set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
  endif()
endforeach()
file(GLOB platform_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${platform_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT platform)

# A stand-in that publishes a pkg-config module of the machine (libjson and
# json-c) makes its package find that module again.
set(platform_requires "")
set(platform_config_lines "")
foreach(t IN LISTS platform_libraries)
  get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS interface)
    if(NOT item MATCHES "^PkgConfig::(.+)$")
      continue()
    endif()
    set(prefix ${CMAKE_MATCH_1})
    set(module ${${prefix}_MODULE_NAME})
    if(module AND NOT module IN_LIST platform_requires)
      list(APPEND platform_requires ${module})
      list(APPEND platform_config_lines
           "pkg_check_modules(${prefix} REQUIRED QUIET IMPORTED_TARGET ${module})")
    endif()
  endforeach()
endforeach()
if(platform_config_lines)
  list(PREPEND platform_config_lines "find_dependency(PkgConfig)")
endif()

zva_install_package(zva_platform
  TARGETS ${platform_libraries} COMPONENT platform NAMESPACE platform
  DESCRIPTION "Stand-ins for the device's platform libraries"
  PC_LIBS -L\${libdir} ${platform_pc_libs}
  REQUIRES ${platform_requires}
  CONFIG_LINES ${platform_config_lines} "set(zva_platform_LIBRARIES ${platform_imported})")
# A desk program links the stand-ins for what the device's own libraries
# provide there: pkg-config zva_desk, or the CMake target zva::desk.
zva_install_pc(zva_desk COMPONENT platform
  DESCRIPTION "libzva and libqmb with the platform stand-ins, for programs on a desk"
  REQUIRES zva qmb zva_platform)
zva_install_package(qmb
  TARGETS qmb COMPONENT runtime
  DESCRIPTION "Device message bus over netlink, message box and debug log"
  PC_LIBS -L\${libdir} -lqmb
  LIBS_PRIVATE -pthread
  CONFIG_LINES "find_dependency(Threads)")
zva_install_package(zva
  TARGETS zva COMPONENT runtime
  DESCRIPTION "Neural-network engine and image operations of the camera"
  PC_LIBS -L\${libdir} -lzva
  REQUIRES qmb
  LIBS_PRIVATE -pthread -lm
  CONFIG_LINES "find_dependency(Threads)"
               "find_dependency(qmb ${PROJECT_VERSION} CONFIG HINTS \"\${CMAKE_CURRENT_LIST_DIR}/..\")"
  EXTRA_CONFIG ${PROJECT_SOURCE_DIR}/cmake/zvaDesk.cmake)

# The programs find the libraries in ../lib of an installed tree, wherever it
# is. Their manual pages go with them: section 8 for a system program of sbin.
function(zva_install_program target dir)
  file(RELATIVE_PATH to_lib /${dir} /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" to_lib "${to_lib}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${dir} COMPONENT runtime)
  set(section 1)
  if(dir STREQUAL CMAKE_INSTALL_SBINDIR)
    set(section 8)
  endif()
  zva_man_page(${target} SECTION ${section} INSTALL COMPONENT runtime)
endfunction()
if(TARGET monitor)
  get_target_property(monitor_type monitor TYPE)
endif()
if(TARGET monitor AND monitor_type STREQUAL "EXECUTABLE")
  zva_install_program(monitor ${CMAKE_INSTALL_SBINDIR})
  include(${PROJECT_SOURCE_DIR}/monitor/service/Install.cmake)
endif()
foreach(program qmb_tool monitor-log)
  if(TARGET ${program})
    zva_install_program(${program} ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
