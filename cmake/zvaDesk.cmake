# zva::desk: libzva and libqmb with the platform stand-ins (the platform
# component), for a program on a desk. On the device the device's own
# libraries provide the accelerator SDK, libjson and libutils, and zva::zva
# is enough; a tree installed without the platform component has no
# zva::desk.
if(NOT TARGET zva::desk)
  find_package(zva_platform ${zva_VERSION} CONFIG QUIET HINTS "${CMAKE_CURRENT_LIST_DIR}/..")
  if(zva_platform_FOUND)
    add_library(zva::desk INTERFACE IMPORTED)
    set_target_properties(zva::desk PROPERTIES
      INTERFACE_LINK_LIBRARIES "zva::zva;qmb::qmb;${zva_platform_LIBRARIES}")
  endif()
endif()
