# The Windows release: the "stage" target collects everything a till needs into build/<preset>/stage,
# and the "installer" target makes the Inno Setup installer from it (packaging/tavrik_cash.iss) into
# build/<preset>/installer. Included by the top-level CMakeLists.txt on Windows only.

# windeployqt comes with Qt (in a vcpkg build: the qtbase tools folder).
find_program(TAVRIK_WINDEPLOYQT NAMES windeployqt windeployqt6 windeployqt.debug.bat
  HINTS "${Qt6_DIR}/../../tools/Qt6/bin" "${Qt6_DIR}/../../../tools/Qt6/bin" "${Qt6_DIR}/../../../bin")
find_program(TAVRIK_ISCC NAMES ISCC iscc
  HINTS "$ENV{LOCALAPPDATA}/Programs/Inno Setup 6" "$ENV{ProgramFiles\(x86\)}/Inno Setup 6" "$ENV{ProgramFiles}/Inno Setup 6")

# The C++ run time, beside the program: a per-user installation cannot run the system-wide redistributable.
set(CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS_SKIP ON)
include(InstallRequiredSystemLibraries)

set(stage ${CMAKE_BINARY_DIR}/stage)
add_custom_target(stage
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/data
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:TavrikCash> ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:app> ${stage}/data
  # The libraries from vcpkg that the program and its application library load (SQLite, curl,
  # libserialport, OpenSSL, Qt...).
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:app> $<TARGET_RUNTIME_DLLS:TavrikCash> ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS} ${stage}
  # Qt's plugins (platform, styles, image formats) and whatever Qt libraries are still missing.
  COMMAND ${TAVRIK_WINDEPLOYQT} --no-translations --no-compiler-runtime --no-system-d3d-compiler
          --no-opengl-sw --dir ${stage} ${stage}/TavrikCash.exe ${stage}/data/app.so
  DEPENDS TavrikCash app
  COMMAND_EXPAND_LISTS
  VERBATIM)

add_custom_target(installer
  COMMAND ${TAVRIK_ISCC} /Q /DAppVersion=${TAVRIK_VERSION} /DAppBuild=${TAVRIK_BUILD} /DStageDir=${stage}
          /O${CMAKE_BINARY_DIR}/installer ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tavrik_cash.iss
  DEPENDS stage
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/packaging
  VERBATIM)
