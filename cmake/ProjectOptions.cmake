# Flags shared by every target of the project. Third-party headers come in as
# SYSTEM includes, so ZVA_WERROR applies to our own code only. It is off by
# default: another compiler or release may warn where these do not, and a
# user's build should not stop for that; tools/test.sh and CI turn it on.
# It sets CMake's own COMPILE_WARNING_AS_ERROR on every target, so
# `cmake --compile-no-warning-as-error` still overrides it.
option(ZVA_WERROR "Treat the project's compiler warnings as errors" OFF)
set(CMAKE_COMPILE_WARNING_AS_ERROR ${ZVA_WERROR})
add_library(project_options INTERFACE)
# -ffp-contract=off: the float formulas are specified operation by operation
# and the vector paths must equal their scalar references bit for bit; a
# compiler fusing a*b + c into one rounding (as it may on FMA targets such as
# the device's) would change results between machines.
target_compile_options(project_options INTERFACE
  -Wall -Wextra -ffp-contract=off
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)

if(ZVA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZVA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZVA_SANITIZE must be empty, address or thread")
endif()

# Adds every direct subdirectory of the current source directory that holds a
# CMakeLists.txt, so a new module or test folder needs no edit of its parent.
function(add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# project_add_gtest(name SOURCES a.cc... LIBS x... [NETNS] [LABELS l...]
#                   [EMULATOR cmd...] [ROOT reason] [TIMEOUT seconds] [SERIAL])
# One GoogleTest executable; every test case is registered with CTest. NETNS
# runs the cases in a private network namespace (bus tests: netlink port ids
# are per namespace, so parallel tests never meet each other or a real daemon).
# EMULATOR runs every case through cmd instead. ROOT marks a test that needs
# root (NETNS implies it): without root its cases are skipped with the
# reason. The cases are listed without the namespace or sandbox, so building
# needs no root; a cross build lists them when the tests run, so building
# needs no emulator either. SERIAL runs each case with no other test beside
# it (cases timed against real daemons' reactions).
set(ZVA_AS_ROOT ${PROJECT_SOURCE_DIR}/tests/support/as_root.sh)
function(project_add_gtest name)
  cmake_parse_arguments(T "NETNS;SERIAL" "ROOT;TIMEOUT" "SOURCES;LIBS;LABELS;EMULATOR" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE project_options GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_options(${name} PRIVATE -Wno-error=unused-result)
  set(launcher "")
  if(T_EMULATOR)
    set(launcher ${T_EMULATOR})
  elseif(T_NETNS AND NOT CMAKE_CROSSCOMPILING)
    set(launcher unshare -n --)
    if(NOT T_ROOT)
      set(T_ROOT "a private network namespace for the bus")
    endif()
  endif()
  if(T_ROOT AND NOT CMAKE_CROSSCOMPILING)
    list(LENGTH launcher words)
    set(launcher ${ZVA_AS_ROOT} "${T_ROOT}" ${words} ${launcher})
  endif()
  if(launcher)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  endif()
  set(discovery POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${discovery}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77 RUN_SERIAL ${T_SERIAL})
endfunction()

# project_add_library(name SOURCES... [PUBLIC_LIBS...] [PRIVATE_LIBS...])
# Compiles the sources once and makes two libraries of them: the shared
# deliverable `name` (hidden visibility, only the C API exported) and
# `name_static`, which tests and fuzzers link to reach the internals.
function(project_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name}_obj OBJECT ${L_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
  target_link_libraries(${name}_obj PUBLIC ${L_PUBLIC_LIBS} PRIVATE project_options ${L_PRIVATE_LIBS})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  # The static twin links the static twins of our own libraries, so a test
  # program never holds two copies of one library's globals.
  set(static_public_libs "")
  foreach(lib IN LISTS L_PUBLIC_LIBS)
    if(TARGET ${lib}_static)
      list(APPEND static_public_libs ${lib}_static)
    else()
      list(APPEND static_public_libs ${lib})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  target_link_libraries(${name}_static PUBLIC ${static_public_libs} PRIVATE ${L_PRIVATE_LIBS})
  foreach(t ${name} ${name}_static)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endforeach()
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()
