# Installing the program like other desktop software: install rules and a Debian package (CPack)
# on Linux, an application bundle on macOS. Only the program and its desktop files are installed;
# the tests, the stand-in and the benchmarks stay in the build folder.

set(PICTAVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PICTAVO_ICON_SVG ${PICTAVO_PACKAGING_DIR}/pictavo.svg)
# Every icon is drawn from the one SVG at build time, so the sizes never drift apart.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

if(APPLE)
  # The bundle's icon: the iconset sizes (each also at twice the size for Retina screens), joined
  # by iconutil into one .icns that goes into Contents/Resources.
  find_program(ICONUTIL iconutil REQUIRED)
  set(iconset ${CMAKE_CURRENT_BINARY_DIR}/pictavo.iconset)
  set(icns ${CMAKE_CURRENT_BINARY_DIR}/pictavo.icns)
  set(render_commands)
  foreach(size 16 32 128 256 512)
    math(EXPR double "${size} * 2")
    list(APPEND render_commands
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${iconset}/icon_${size}x${size}.png ${PICTAVO_ICON_SVG}
      COMMAND ${RSVG_CONVERT} -w ${double} -h ${double} -o ${iconset}/icon_${size}x${size}@2x.png ${PICTAVO_ICON_SVG})
  endforeach()
  add_custom_command(OUTPUT ${icns}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${iconset}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
    ${render_commands}
    COMMAND ${ICONUTIL} -c icns -o ${icns} ${iconset}
    DEPENDS ${PICTAVO_ICON_SVG}
    COMMENT "Drawing the application icon (.icns)"
    VERBATIM)
  target_sources(pictavo PRIVATE ${icns})
  set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(pictavo PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST ${PICTAVO_PACKAGING_DIR}/Info.plist.in
    MACOSX_BUNDLE_GUI_IDENTIFIER com.pictavo.Pictavo
    MACOSX_BUNDLE_BUNDLE_NAME Pictavo
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_ICON_FILE pictavo.icns
    MACOSX_BUNDLE_COPYRIGHT "Copyright (c) Pictavo")
  return()
endif()

# The hicolor theme's PNG sizes, for desktops and menus that do not draw SVG icons.
set(PICTAVO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(icon_pngs)
foreach(size IN LISTS PICTAVO_ICON_SIZES)
  set(png ${icon_dir}/${size}x${size}/pictavo.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PICTAVO_ICON_SVG}
    DEPENDS ${PICTAVO_ICON_SVG}
    VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()

# Debian wants the changelog and the manual page compressed with gzip -9n (no name or time stamp
# inside, so the same input gives the same bytes).
find_program(GZIP gzip REQUIRED)
set(compressed_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(changelog_gz ${compressed_dir}/changelog.Debian.gz)
set(manpage_gz ${compressed_dir}/pictavo.1.gz)
foreach(pair "changelog;changelog.Debian" "pictavo.1;pictavo.1")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${compressed_dir}/${target}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PICTAVO_PACKAGING_DIR}/${source} ${compressed_dir}/${target}
    COMMAND ${GZIP} -9nf ${compressed_dir}/${target}
    DEPENDS ${PICTAVO_PACKAGING_DIR}/${source}
    VERBATIM)
endforeach()

add_custom_target(pictavo_package_files DEPENDS ${icon_pngs} ${changelog_gz} ${manpage_gz})
# Built with the program, so that a build of the `pictavo` target alone can be packaged.
add_dependencies(pictavo pictavo_package_files)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Installing (and so packaging) needs only the program, not every test and benchmark in `all`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS pictavo RUNTIME DESTINATION bin)
install(FILES ${PICTAVO_PACKAGING_DIR}/pictavo.desktop DESTINATION share/applications)
install(FILES ${PICTAVO_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
foreach(size IN LISTS PICTAVO_ICON_SIZES)
  install(FILES ${icon_dir}/${size}x${size}/pictavo.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PICTAVO_PACKAGING_DIR}/com.pictavo.Pictavo.metainfo.xml DESTINATION share/metainfo)
install(FILES ${manpage_gz} DESTINATION share/man/man1)
install(FILES ${PICTAVO_PACKAGING_DIR}/copyright ${changelog_gz} DESTINATION share/doc/pictavo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pictavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Pictavo)
set(CPACK_PACKAGE_CONTACT "Pictavo <packages@pictavo.com>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI Image Generation Tool")
# CPack puts the summary on the first line (the synopsis); this is the long description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pictavo produces images and videos in batches through a remote generation
service. One job sends every prompt, saves every result into the output folder
under a chosen name, crops and resizes it, and shows progress as it goes.
.
It also transforms existing pictures by a prompt, makes videos, turns a story
into image prompts through a chat-completion provider, and keeps the output
folder as a browsable media library.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pictavo <packages@pictavo.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pictavo.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
