# Run by `cmake --install`: writes the desktop entry with the program's installed path, under
# the prefix given at install time and DESTDIR when set.
set(ZINDO_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/${ZINDO_BINDIR}/zindo-desktop")
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ZINDO_DATADIR}/applications")
message(STATUS "Installing: ${dest}/zindo.desktop")
configure_file("${ZINDO_ENTRY_TEMPLATE}" "${dest}/zindo.desktop" @ONLY)
