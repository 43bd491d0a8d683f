# The Windows executable's resources (Windows builds only): include this from the top folder,
# where the resource compiler (the toolchain's windres) is enabled for every target, then call
#   kv_add_windows_resources(<target>)
# to give an executable the program's icon, version block and application manifest
# (assets/windows/karvessa-vpn.rc), with the version taken from project().
enable_language(RC)

set(KV_WINDOWS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/../assets/windows)

function(kv_add_windows_resources target)
  set(script ${KV_WINDOWS_RESOURCES_DIR}/karvessa-vpn.rc)
  target_sources(${target} PRIVATE ${script})
  set_source_files_properties(${script} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_DEFINITIONS
      "KV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};KV_VERSION_MINOR=${PROJECT_VERSION_MINOR};KV_VERSION_PATCH=${PROJECT_VERSION_PATCH}"
    # windres reports no dependencies of its own: the files the script names.
    OBJECT_DEPENDS
      "${KV_WINDOWS_RESOURCES_DIR}/karvessa-vpn.manifest;${KV_WINDOWS_RESOURCES_DIR}/../icons/icon.ico")
endfunction()
