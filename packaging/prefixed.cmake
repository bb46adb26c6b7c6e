# Run by `cmake --install` before the files are copied: writes the scripts,
# units and README of SVR_PREFIXED_FILES into SVR_PREFIXED_DIR as they are
# installed:
# - the paths of the installed programs (/usr/lib/svr/..., /usr/bin/svrdemo)
#   moved below the prefix being installed to (under /usr they stay);
# - in the README, a link to a file of the source tree, which is not
#   installed, becomes a plain mention of that file.
foreach(name IN LISTS SVR_PREFIXED_FILES)
  get_filename_component(base "${name}" NAME)
  file(READ "${SVR_SOURCE_DIR}/${name}" text)
  string(REPLACE "/usr/lib/svr/" "${CMAKE_INSTALL_PREFIX}/lib/svr/" text "${text}")
  string(REPLACE "/usr/bin/svrdemo" "${CMAKE_INSTALL_PREFIX}/bin/svrdemo" text "${text}")
  if(base STREQUAL "README.md")
    string(REGEX MATCHALL "\\[[^]]*\\]\\([^)#:]+\\)" links "${text}")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\1" label "${link}")
      string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\2" target "${link}")
      if(label STREQUAL target)
        set(mention "`${target}` (in the source tree)")
      else()
        set(mention "${label} (`${target}` in the source tree)")
      endif()
      string(REPLACE "${link}" "${mention}" text "${text}")
    endforeach()
  endif()
  file(WRITE "${SVR_PREFIXED_DIR}/${base}" "${text}")
endforeach()
