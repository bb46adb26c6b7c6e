# What `make install` (cmake --install) puts under the prefix; the Debian
# packages are made from the same rules.
#   lib/svr/libsvr.so              the recorder (32-bit tree only)
#   bin/svrdemo                    the demo tool
#   share/man/man1/svrdemo.1       its manual page
#   share/doc/svr/README.md        and share/doc/svr/examples/ (the archive timer; with the
#                                  library also the server's configuration and start files)
set(SVR_DOC_DIR share/doc/svr)

if(NOT SVR_NATIVE_TOOL)
  # Preloaded by path, never linked against: a private folder, no soname, mode 0644.
  install(TARGETS svr LIBRARY DESTINATION lib/svr
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES examples/server.cfg examples/start-server.sh examples/svr-server.service
          DESTINATION ${SVR_DOC_DIR}/examples)
endif()
install(TARGETS svrdemo RUNTIME DESTINATION bin)
# The demo archive's timer runs svrdemo wherever demos are kept.
install(FILES tools/svrdemo/examples/svrdemo-archive.sh tools/svrdemo/examples/svrdemo-archive.service
              tools/svrdemo/examples/svrdemo-archive.timer
        DESTINATION ${SVR_DOC_DIR}/examples)
install(FILES docs/svrdemo.1 DESTINATION share/man/man1)
install(FILES README.md DESTINATION ${SVR_DOC_DIR})
