# Run by `cmake --install` after the icons: a hicolor folder that already has an icon cache gets
# it rebuilt, or the desktop would not see the new icons. Where there is none, nothing is made:
# a cache that other installs do not refresh would hide their icons later. A staged install
# (DESTDIR) leaves this to the package's own scripts.
if("$ENV{DESTDIR}" STREQUAL "" AND EXISTS "${icon_theme_dir}/icon-theme.cache")
  find_program(GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
  if(GTK_UPDATE_ICON_CACHE)
    execute_process(COMMAND ${GTK_UPDATE_ICON_CACHE} --quiet --force --ignore-theme-index
                            "${icon_theme_dir}")
  endif()
endif()
