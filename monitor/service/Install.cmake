# The service component: the monitor's init script (/etc/init.d style, as the
# device's init system uses) and a systemd unit for desks and larger hosts.
# Both name the daemon where this install puts it, so they are written when
# the install runs (cmake --install --prefix may choose another prefix).
set(ZVA_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd unit is installed, under the prefix")
set(service_dir ${CMAKE_CURRENT_BINARY_DIR}/service)
set(service_src ${CMAKE_CURRENT_LIST_DIR})
install(CODE "
  string(REGEX REPLACE \"/+$\" \"\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(MONITOR_PATH \"\${prefix}/${CMAKE_INSTALL_SBINDIR}/monitor\")
  configure_file(${service_src}/monitor.init.in ${service_dir}/monitor @ONLY)
  configure_file(${service_src}/monitor.service.in ${service_dir}/monitor.service @ONLY)
" COMPONENT service)
install(PROGRAMS ${service_dir}/monitor DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/init.d COMPONENT service)
install(FILES ${service_dir}/monitor.service DESTINATION ${ZVA_SYSTEMD_UNITDIR} COMPONENT service)
