# The real sing-box, built from its Go module by scripts/build-singbox once per machine into a
# folder outside the build tree (the script prints it; when it is already built the call costs
# nothing). KV_SINGBOX_DIR names a folder built before, to skip the script.
#   KV_REAL_SINGBOX_EXE  the sing-box this build's tests run (for a Windows build a copy of
#                        sing-box.exe made by the target real_singbox_for_wine)
#   KV_SHIP_SINGBOX      copy it beside the program, where the program's search finds it first
option(KV_REAL_SINGBOX "Build the real sing-box (Go module) for the tests and the program" ON)
option(KV_SHIP_SINGBOX "Place the real sing-box beside the program" OFF)
set(KV_SINGBOX_DIR "" CACHE PATH "Folder of the real sing-box built by scripts/build-singbox")
set(KV_REAL_SINGBOX_EXE "")
if(KV_REAL_SINGBOX)
  if(NOT KV_SINGBOX_DIR OR NOT EXISTS ${KV_SINGBOX_DIR}/.complete)
    execute_process(
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-singbox
      OUTPUT_VARIABLE singbox_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE singbox_status)
    if(NOT singbox_status EQUAL 0)
      message(FATAL_ERROR "scripts/build-singbox failed (${singbox_status}); see its message "
                          "above, or configure with -DKV_REAL_SINGBOX=OFF")
    endif()
    string(REGEX REPLACE ".*\n" "" singbox_dir "${singbox_dir}")  # the last line
    set(KV_SINGBOX_DIR ${singbox_dir} CACHE PATH
        "Folder of the real sing-box built by scripts/build-singbox" FORCE)
  endif()
  if(WIN32)
    # The tests run a copy with what Wine lacks beside it (tools/wine/CMakeLists.txt).
    set(KV_REAL_SINGBOX_BUILT ${KV_SINGBOX_DIR}/windows-amd64/sing-box.exe)
    set(KV_REAL_SINGBOX_EXE ${CMAKE_BINARY_DIR}/real-singbox/sing-box.exe)
  else()
    set(KV_REAL_SINGBOX_EXE ${KV_SINGBOX_DIR}/linux-amd64/sing-box)
  endif()
  file(READ ${KV_SINGBOX_DIR}/version.txt singbox_version LIMIT 200)
  string(REGEX REPLACE "\n.*" "" singbox_version "${singbox_version}")
  message(STATUS "real sing-box: ${KV_REAL_SINGBOX_EXE} (${singbox_version})")
elseif(KV_SHIP_SINGBOX)
  message(FATAL_ERROR "KV_SHIP_SINGBOX needs KV_REAL_SINGBOX")
endif()
