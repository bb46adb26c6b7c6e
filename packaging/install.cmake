# What `make install` (cmake --install) puts under the prefix; the Debian
# packages are made from the same rules.
#   bin/svrdemo                        the demo tool
#   lib/svr/libsvr.so                  the recorder (32-bit tree only)
#   lib/svr/start-server.sh            the server's start script (32-bit tree only)
#   lib/svr/svrdemo-archive.sh         the archive job
#   lib/svr/svrdemo-index.sh           the index and page of an archive folder, as its owner
#   lib/svr/svrdemo-index-bucket.sh    the index and page of an archive in a bucket
#   lib/svr/svrdemo-watch-webhook.sh   posts svrdemo watch's events to a chat webhook
#   lib/systemd/system/                the units: the server (32-bit tree only),
#                                      the archive job and the archive's index (of a folder,
#                                      of a bucket), with timers
#   share/man/man1/svrdemo.1, share/man/man7/svr.7
#   share/doc/svr/                     README.md, copyright, examples/nginx-demo-archive.conf,
#                                      examples/server.cfg (32-bit tree only)
# The units and scripts name the programs under /usr; installed under another
# prefix, they name them there.
set(SVR_DOC_DIR share/doc/svr)
set(SVR_UNIT_DIR lib/systemd/system)
set(SVR_PREFIXED_DIR ${CMAKE_BINARY_DIR}/prefixed)

set(SVR_PREFIXED_SCRIPTS svrdemo-archive.sh svrdemo-index.sh svrdemo-index-bucket.sh svrdemo-watch-webhook.sh)
set(SVR_PREFIXED_UNITS svrdemo-archive.service svrdemo-archive.timer svrdemo-index.service svrdemo-index.timer
    svrdemo-index-bucket.service svrdemo-index-bucket.timer svrdemo-watch.service)
if(NOT SVR_NATIVE_TOOL)
  list(APPEND SVR_PREFIXED_SCRIPTS start-server.sh)
  list(APPEND SVR_PREFIXED_UNITS svr-server.service)
endif()
list(TRANSFORM SVR_PREFIXED_SCRIPTS PREPEND examples/ OUTPUT_VARIABLE SVR_PREFIXED_FILES)
list(TRANSFORM SVR_PREFIXED_UNITS PREPEND examples/ OUTPUT_VARIABLE SVR_PREFIXED_UNIT_FILES)
list(APPEND SVR_PREFIXED_FILES ${SVR_PREFIXED_UNIT_FILES} README.md)
install(CODE "set(SVR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
set(SVR_PREFIXED_DIR \"${SVR_PREFIXED_DIR}\")
set(SVR_PREFIXED_FILES \"${SVR_PREFIXED_FILES}\")")
install(SCRIPT packaging/prefixed.cmake)

if(NOT SVR_NATIVE_TOOL)
  # Preloaded by path, never linked against: a private folder, no soname, mode 0644.
  install(TARGETS svr LIBRARY DESTINATION lib/svr
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES examples/server.cfg DESTINATION ${SVR_DOC_DIR}/examples)
endif()
install(TARGETS svrdemo RUNTIME DESTINATION bin)
list(TRANSFORM SVR_PREFIXED_SCRIPTS PREPEND ${SVR_PREFIXED_DIR}/)
list(TRANSFORM SVR_PREFIXED_UNITS PREPEND ${SVR_PREFIXED_DIR}/)
install(PROGRAMS ${SVR_PREFIXED_SCRIPTS} DESTINATION lib/svr)
install(FILES ${SVR_PREFIXED_UNITS} DESTINATION ${SVR_UNIT_DIR})
# The nginx site of the archive's web page (svrdemo index --html).
install(FILES examples/nginx-demo-archive.conf DESTINATION ${SVR_DOC_DIR}/examples)
install(FILES docs/svrdemo.1 DESTINATION share/man/man1)
install(FILES docs/svr.7 DESTINATION share/man/man7)
install(FILES ${SVR_PREFIXED_DIR}/README.md packaging/copyright DESTINATION ${SVR_DOC_DIR})
