# A host project that uses the installed packages the way the README shows:
# find_package(zva), then link zva::desk (libzva, libqmb and, on a desk, the
# platform stand-ins for the device's libraries). The test copies it in as
# CMakeLists.txt (here it would be taken for a test folder).
cmake_minimum_required(VERSION 3.25)
project(zva_host C)

find_package(zva 2 REQUIRED CONFIG)

add_executable(zva_host ${ZVA_HOST_SOURCE})
set_target_properties(zva_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(zva_host PRIVATE -Wall -Wextra -Werror)
target_link_libraries(zva_host PRIVATE zva::desk)
