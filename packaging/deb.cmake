# `make deb` (target deb): Debian packages of what the install rules install,
# made with dpkg-deb by packaging/build-deb.sh:
#   build/svr_<version>_i386.deb     the library, svrdemo, manual page, README, examples
#   build/svr_<version>_<arch>.deb   svrdemo for the machine's own architecture
set(SVR_DEB_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/build-deb.sh)

set(SVR_DEB_COMMANDS
    COMMAND bash ${SVR_DEB_SCRIPT} ${CMAKE_SOURCE_DIR}/packaging/control.in ${CMAKE_BINARY_DIR} i386
            ${PROJECT_VERSION} ${SVR_DEB_MAINTAINER} ${CMAKE_BINARY_DIR})
if(SVR_NATIVE_SVRDEMO AND SVR_NATIVE_ARCH AND NOT SVR_NATIVE_ARCH STREQUAL "i386")
  list(APPEND SVR_DEB_COMMANDS
       COMMAND bash ${SVR_DEB_SCRIPT} ${CMAKE_SOURCE_DIR}/packaging/control-tool.in ${SVR_NATIVE_BUILD_DIR}
               ${SVR_NATIVE_ARCH} ${PROJECT_VERSION} ${SVR_DEB_MAINTAINER} ${CMAKE_BINARY_DIR})
endif()
add_custom_target(deb ${SVR_DEB_COMMANDS} VERBATIM)
add_dependencies(deb svr svrdemo)
if(SVR_NATIVE_SVRDEMO)
  add_dependencies(deb svrdemo-native)
endif()
