# Where an installation keeps the program: the executable in bin/, its resource folder in
# lib/tovrana/ (the shell looks there when no resources/ sits beside the executable), the
# desktop entry and the icons of the hicolor theme. Packages install with the prefix /usr.

install(TARGETS tovrana RUNTIME DESTINATION bin)

# The engines and voices install through their own modules; the folders the program looks in
# exist even when a build has none of their files.
set(TOVRANA_RESOURCE_DEST lib/tovrana/resources)
foreach(folder models kokoro/voices piper)
  install(DIRECTORY DESTINATION ${TOVRANA_RESOURCE_DEST}/${folder})
endforeach()
install(DIRECTORY "${CMAKE_SOURCE_DIR}/resources/" DESTINATION ${TOVRANA_RESOURCE_DEST}
        USE_SOURCE_PERMISSIONS PATTERN README.md EXCLUDE)

install(FILES "${CMAKE_SOURCE_DIR}/packaging/tovrana.desktop" DESTINATION share/applications)
foreach(pair "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256"
             "icon-512.png:512x512")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES "${CMAKE_SOURCE_DIR}/config/icons/${file}"
          DESTINATION share/icons/hicolor/${size}/apps RENAME tovrana.png)
endforeach()
