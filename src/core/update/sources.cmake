# The update by pieces and patches (src/core/update/) and the platform calls it needs: part of
# cvn_core, with libzstd for the pieces, patches and manifests. Included by the top CMakeLists.txt
# right after cvn_core is defined.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_sources(cvn_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Chunker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Installed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Zstd.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/file_status.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/mapped_file.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/run_program.cpp)
target_link_libraries(cvn_core PUBLIC PkgConfig::ZSTD)
