# Run by CPack as it stages the package, with DESTDIR the package's root,
# which file(INSTALL) puts before the absolute destination: the conffiles
# under /etc, with their modes (the init script is a program), each from the
# first folder that holds it (the one made from a .in in the build first).
foreach(file IN LISTS CPACK_HTML_CGI_ETC_FILES)
  get_filename_component(dir "${file}" DIRECTORY)
  foreach(etc IN LISTS CPACK_HTML_CGI_ETC_DIRS)
    if(EXISTS "${etc}/${file}")
      file(INSTALL "${etc}/${file}" DESTINATION "/etc/${dir}" USE_SOURCE_PERMISSIONS)
      break()
    endif()
  endforeach()
endforeach()
