# Run by `cmake --install` (see install.cmake): installs the default settings and the example actions into
# `velmora_data` below the destination, each naming that folder where the checkout's copy names its own:
# "packaging/examples" becomes the installed examples folder, the line that says the path is the checkout's is
# left out, and the default settings say how an installed collector gets them where they say how scripts/run
# imports them. Needs velmora_source (the checkout), velmora_data (the installed folder, without
# DESTDIR) and velmora_out (a folder of the build tree for the rewritten copies).
set(checkout_note
    "; (That path is the checkout's: the copy `cmake --install` places names the path it was installed at.)\n")
set(run_note "; scripts/run imports this file when the registry has no product key yet.\n")
string(CONCAT installed_note
    "; Import it as root into the service's installation directory before the service's first start:\n"
    ";     VELMORA_HOME=/var/lib/velmora velmora-reg import ${velmora_data}/default.reg\n")

function(velmora_rewrite source target)
    file(READ "${source}" text)
    string(REPLACE "${checkout_note}" "" text "${text}")
    string(REPLACE "${run_note}" "${installed_note}" text "${text}")
    string(REPLACE "packaging/examples" "${velmora_data}/examples" text "${text}")
    file(WRITE "${target}" "${text}")
endfunction()

file(REMOVE_RECURSE "${velmora_out}")
velmora_rewrite("${velmora_source}/packaging/default.reg" "${velmora_out}/default.reg")
file(INSTALL DESTINATION "${velmora_data}" TYPE FILE FILES "${velmora_out}/default.reg")
# Whatever the examples folder holds when the install runs (no folder is fine).
file(GLOB examples "${velmora_source}/packaging/examples/*")
foreach(example IN LISTS examples)
    get_filename_component(name "${example}" NAME)
    velmora_rewrite("${example}" "${velmora_out}/examples/${name}")
    file(INSTALL DESTINATION "${velmora_data}/examples" TYPE FILE FILES "${velmora_out}/examples/${name}")
endforeach()
