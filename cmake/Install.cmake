# The install tree: `cmake --install <build> [--prefix <dir>]` lays out the
# install directory the programs read from TARNHOME (default /opt/tarnwell).
#
#   vdx/platform/linux2x86/bin/   the programs
#   vdx/platform/linux2x86/lib/   their libraries and the bridge's output
#                                 modules (the bridge's default ModulePath)
#   platform/linux2x86/messages.cat, vdx/platform/linux2x86/vdxmsg.cat
#                                 the message catalogues (banner, -version)
#   vdx/platform/linux2x86/bin/tibrv_listen.py
#                                 prints the usage records published on the
#                                 message bus, as a subscriber sees them
#   etc/vdx/props/                one properties file per program, and the
#                                 event log and metering modules'
#   etc/vdx/metering/             the metering module's record file
#                                 (enrichment rules, mapping templates) and
#                                 lookup tables
#   etc/vdx/timezones             the timezone codes the monitors load
#   vdx/profiles/active/          profiles (one XML file per profile)
#   vdx/datalogs/default/         the datalog header templates
#   vdx/scripts/rping/            the remote-ping monitor's router scripts
#   vdx/mibs/                     MIB files the remote-ping monitor loads
#   var/vdx/                      queue files, pid files, the event log
#   log/vdx/                      message logs
#
# Included once from the top-level CMakeLists.txt after every folder, so each
# target below is known by name.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/tarnwell CACHE PATH "The install directory (TARNHOME)" FORCE)
endif()

set(lumo_platform_dir vdx/platform/linux2x86)
set(lumo_installed_programs pqa_m_bridge pqa_m_http pqa_m_https pqa_m_icmp pqa_m_rping
  lumo_script_runner)
# LumoScript: the remote-ping monitor's script library; conduit, vexo and
# tibrv: the metering module's support library, engine and bus client.
set(lumo_installed_libraries LumoZep LumoDmr LumoQuill LumoSAF Lumocomms LumoScript conduit vexo tibrv)
set(lumo_installed_modules LumoModuleDatalog LumoModuleLogfile LumoModuleDatabase)

# Installed programs find their libraries beside them in ../lib, libraries
# beside themselves; the modules already carry $ORIGIN.
set_target_properties(${lumo_installed_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
set_target_properties(${lumo_installed_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

# The message catalogues, compiled from their sources.
set(lumo_catalog_dir ${CMAKE_BINARY_DIR}/catalogs)
find_program(LUMO_GENCAT gencat REQUIRED)
add_custom_command(
  OUTPUT ${lumo_catalog_dir}/messages.cat ${lumo_catalog_dir}/vdxmsg.cat
  COMMAND ${CMAKE_COMMAND} -E make_directory ${lumo_catalog_dir}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${lumo_catalog_dir}/messages.cat ${lumo_catalog_dir}/vdxmsg.cat
  COMMAND ${LUMO_GENCAT} ${lumo_catalog_dir}/messages.cat ${PROJECT_SOURCE_DIR}/dist/catalogs/messages.msg
  COMMAND ${LUMO_GENCAT} ${lumo_catalog_dir}/vdxmsg.cat ${PROJECT_SOURCE_DIR}/dist/catalogs/vdxmsg.msg
  DEPENDS ${PROJECT_SOURCE_DIR}/dist/catalogs/messages.msg ${PROJECT_SOURCE_DIR}/dist/catalogs/vdxmsg.msg
  VERBATIM)
add_custom_target(lumo_catalogs ALL DEPENDS ${lumo_catalog_dir}/messages.cat ${lumo_catalog_dir}/vdxmsg.cat)

# Everything the install step copies: `cmake --build <build> --target
# lumo_install_set` builds just that (the demo does).
add_custom_target(lumo_install_set)
add_dependencies(lumo_install_set
  ${lumo_installed_programs} ${lumo_installed_libraries} ${lumo_installed_modules} lumo_catalogs)

install(TARGETS ${lumo_installed_programs} RUNTIME DESTINATION ${lumo_platform_dir}/bin)
install(TARGETS ${lumo_installed_libraries} LIBRARY DESTINATION ${lumo_platform_dir}/lib)
install(TARGETS ${lumo_installed_modules} LIBRARY DESTINATION ${lumo_platform_dir}/lib)
install(FILES ${lumo_catalog_dir}/messages.cat DESTINATION platform/linux2x86)
install(FILES ${lumo_catalog_dir}/vdxmsg.cat DESTINATION ${lumo_platform_dir})
# The bus reader, for operators checking what the metering module publishes.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/ext/tibrv/tools/tibrv_listen.py DESTINATION ${lumo_platform_dir}/bin)
# The shipped router scripts come with the program and are replaced with it;
# an operator's own router types are files of other names.
install(FILES ${PROJECT_SOURCE_DIR}/monitors/rping/scripts/disman.s DESTINATION vdx/scripts/rping)

# Folders the programs write to: queues, pid files and the event log, message
# logs, datalogs, profiles. They hold event data and settings, so only the
# owner and the group read them.
set(lumo_private_dir_permissions
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
foreach(dir var/vdx log/vdx vdx/datalogs vdx/profiles/active etc/vdx/props etc/vdx/metering)
  install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS ${lumo_private_dir_permissions})
endforeach()
install(DIRECTORY DESTINATION vdx/mibs)

# Settings and templates an operator edits are installed only where none is
# present yet, so installing again keeps the operator's own. The .in files
# name the install directory, filled in at install time (the prefix may be
# given only then, with --prefix).
set(lumo_dist ${PROJECT_SOURCE_DIR}/dist)
set(lumo_config_files
  etc/vdx/props/bridge.props.in
  etc/vdx/props/logfile.props.in
  etc/vdx/props/http.props
  etc/vdx/props/https.props
  etc/vdx/props/icmp.props
  etc/vdx/props/rping.props
  etc/vdx/props/database.props.in
  etc/vdx/metering/metering.rec.in
  etc/vdx/metering/sites.txt
  etc/vdx/metering/ports.txt
  etc/vdx/metering/levels.txt
  etc/vdx/timezones
  vdx/datalogs/default/http_datalog.xml
  vdx/datalogs/default/https_datalog.xml
  vdx/datalogs/default/icmp_datalog.xml
  vdx/datalogs/default/rping_datalog.xml)
foreach(file ${lumo_config_files})
  if(NOT EXISTS ${lumo_dist}/${file})
    message(FATAL_ERROR "Install file ${lumo_dist}/${file} is missing")
  endif()
  string(REGEX REPLACE "\\.in$" "" installed ${file})
  install(CODE "
    set(lumo_target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\")
    if(EXISTS \"\${lumo_target}\")
      message(STATUS \"Keeping: \${lumo_target}\")
    else()
      set(LUMO_HOME \"\${CMAKE_INSTALL_PREFIX}\")
      message(STATUS \"Installing: \${lumo_target}\")
      configure_file(\"${lumo_dist}/${file}\" \"\${lumo_target}\" @ONLY)
      file(CHMOD \"\${lumo_target}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
      # The group of its folder, which the service set-up gives the service
      # user's group: a file installed again (removed, or new in an upgrade)
      # stays readable by the services. Where that is not allowed, the group
      # stays as made.
      get_filename_component(lumo_folder \"\${lumo_target}\" DIRECTORY)
      execute_process(COMMAND chgrp --reference=\${lumo_folder} \${lumo_target}
        RESULT_VARIABLE lumo_chgrp_result OUTPUT_QUIET ERROR_QUIET)
    endif()")
endforeach()

# The install tree as an operator gets it: installed into a temporary
# prefix, the bridge and the monitors started from it against a local nginx
# with the operators' guide's examples (docs/examples).
if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME install_tree_test
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/install/install_tree_test.py
            ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_tree_test PROPERTIES LABELS "process;peer;root" TIMEOUT 400
  ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support")
endif()
