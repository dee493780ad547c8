# The Windows parts written on Win32/COM without the toolkit, built on their own: on a Linux
# machine this is what the mingw-w64 cross build compiles and what wine tests. A full Windows
# build (docs/windows.md) compiles the same folders beside the toolkit-based program.
if(MINGW)
  # One self-contained executable per test: no libstdc++/winpthread DLLs to find under wine.
  add_link_options(-static)
endif()

add_subdirectory(host/capture)
add_subdirectory(host/windows)
add_subdirectory(plugins/secure_storage/windows)
add_subdirectory(plugins/audio_recorder/windows)

if(QUILLMARK_BUILD_TESTS)
  enable_testing()
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
  add_subdirectory(tests/windows)
endif()
