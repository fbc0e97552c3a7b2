# Run by CPack as it stages the package, with DESTDIR the package's root,
# which file(INSTALL) puts before the absolute destination: the conffiles
# under /etc, with their modes (the init script is a program).
foreach(file IN LISTS CPACK_HTML_CGI_ETC_FILES)
  get_filename_component(dir "${file}" DIRECTORY)
  file(INSTALL "${CPACK_HTML_CGI_ETC_DIR}/${file}" DESTINATION "/etc/${dir}" USE_SOURCE_PERMISSIONS)
endforeach()
