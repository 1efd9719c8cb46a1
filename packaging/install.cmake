# `cmake --install BUILD [--prefix DIR]` (DESTDIR respected): the programs, the component library, the default
# settings, the example actions and the systemd unit in the usual places below the prefix (/usr/local unless
# configured or given otherwise):
#   sbin/vl_collector_svc             bin/velmora-reg, bin/vl_agent      lib/libquillnet.so
#   share/velmora/default.reg         share/velmora/examples/            lib/systemd/system/velmora-collector.service
#   lib/sysusers.d/velmora.conf       (the collector's system user `velmora`)
#   share/velmora/velmora-collector.logrotate   (for /etc/logrotate.d, outside any prefix: the README copies it)
#   share/velmora/installed_files.txt           (the list of what the install placed, for packaging/uninstall)
# The programs find the library through a run path relative to themselves, whatever the prefix. The install
# changes nothing outside its files: the README says how to create the user and start the service. It leaves
# the list of what it placed beside its files, share/velmora/installed_files.txt (below), which
# packaging/uninstall reads; cmake also writes it to install_manifest.txt in the build tree, for the last
# install made from that tree only.
# A tree configured with -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF builds only what is installed.
include(GNUInstallDirs)

set(VELMORA_PROGRAMS vl_collector_svc velmora-reg vl_agent)
foreach(program IN LISTS VELMORA_PROGRAMS)
    if(NOT TARGET ${program})
        return()  # a tree without the programs (the fuzz tree) installs nothing
    endif()
endforeach()

# bin and sbin sit side by side, so one relative path serves both.
file(RELATIVE_PATH velmora_lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${VELMORA_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${velmora_lib_from_bin}")
set_target_properties(quillnet PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS vl_collector_svc RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS velmora-reg vl_agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quillnet LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The default settings and the example actions, naming the folder they are installed in (known only when the
# install runs, as the unit's paths below).
install(CODE "
    set(velmora_source \"${CMAKE_SOURCE_DIR}\")
    set(velmora_data \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/velmora\")
    set(velmora_out \"${CMAKE_BINARY_DIR}/packaging/settings\")
    include(\"${CMAKE_SOURCE_DIR}/packaging/install_settings_files.cmake\")
")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velmora.sysusers DESTINATION lib/sysusers.d RENAME velmora.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velmora-collector.logrotate DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora)

# The unit names the program where this install puts it: the prefix is known only when the install runs
# (`--prefix` may change it), so the unit is written then.
set(velmora_unit_in ${CMAKE_SOURCE_DIR}/packaging/velmora-collector.service)
set(velmora_unit_out ${CMAKE_BINARY_DIR}/packaging/velmora-collector.service)
install(CODE "
    set(sbin \"${CMAKE_INSTALL_SBINDIR}\")
    if(NOT IS_ABSOLUTE \"\${sbin}\")
        set(sbin \"\${CMAKE_INSTALL_PREFIX}/\${sbin}\")
    endif()
    set(data \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/velmora\")
    file(READ \"${velmora_unit_in}\" unit)
    string(REPLACE \"/usr/local/sbin/vl_collector_svc\" \"\${sbin}/vl_collector_svc\" unit \"\${unit}\")
    string(REPLACE \"/usr/local/share/velmora\" \"\${data}\" unit \"\${unit}\")
    file(WRITE \"${velmora_unit_out}\" \"\${unit}\")
")
install(FILES ${velmora_unit_out} DESTINATION lib/systemd/system)


# The list of what this install placed, beside its files: packaging/uninstall PREFIX removes what the install
# into that prefix placed, whatever was installed from the tree since (its install_manifest.txt holds the last
# install only, a DESTDIR staging included), and a staged tree carries its list to the host it is copied to.
# The paths are those of the installed system (without DESTDIR). An earlier install into the same place keeps
# its files on the list: they are still there. This rule comes last, so every file before it is listed.
set(velmora_list_out ${CMAKE_BINARY_DIR}/packaging/installed_files.txt)
install(CODE "
    set(folder \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/velmora\")
    set(files \${CMAKE_INSTALL_MANIFEST_FILES} \"\${folder}/installed_files.txt\")
    if(EXISTS \"\$ENV{DESTDIR}\${folder}/installed_files.txt\")
        file(STRINGS \"\$ENV{DESTDIR}\${folder}/installed_files.txt\" earlier)
        list(APPEND files \${earlier})
    endif()
    list(REMOVE_DUPLICATES files)
    list(SORT files)
    string(REPLACE \";\" \"\\n\" text \"\${files}\")
    file(WRITE \"${velmora_list_out}\" \"\${text}\\n\")
    file(INSTALL DESTINATION \"\${folder}\" TYPE FILE FILES \"${velmora_list_out}\")
")
