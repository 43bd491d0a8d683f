# The Windows build's libraries that Debian has no mingw packages of: libsodium and brotli are
# cross-built from Debian's source packages by scripts/build-mingw-deps, once per machine, into a
# folder outside the build tree (the script prints it; when it is already built the call costs
# nothing). KV_MINGW_DEPS_DIR names a folder built before, to skip the script.
# zlib is Debian's libz-mingw-w64-dev. The targets carry the names the Linux build uses
# (PkgConfig::SODIUM, PkgConfig::BROTLI, ZLIB::ZLIB), so the folders below need no Windows case.
set(KV_MINGW_DEPS_DIR "" CACHE PATH "Prefix of the cross-built libsodium and brotli")
if(NOT KV_MINGW_DEPS_DIR OR NOT EXISTS ${KV_MINGW_DEPS_DIR}/.complete)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-mingw-deps
    OUTPUT_VARIABLE deps_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE deps_status)
  if(NOT deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/build-mingw-deps failed (${deps_status})")
  endif()
  string(REGEX REPLACE ".*\n" "" deps_dir "${deps_dir}")  # the last line
  set(KV_MINGW_DEPS_DIR ${deps_dir} CACHE PATH "Prefix of the cross-built libsodium and brotli"
      FORCE)
endif()
message(STATUS "mingw libraries: ${KV_MINGW_DEPS_DIR}")

function(kv_import_static name library)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${library}
    INTERFACE_INCLUDE_DIRECTORIES ${KV_MINGW_DEPS_DIR}/include)
endfunction()

kv_import_static(PkgConfig::SODIUM ${KV_MINGW_DEPS_DIR}/lib/libsodium.a)
# Without it sodium.h declares its functions as imported from a DLL.
set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1)

# The decoder is what the program needs; the encoder makes the tests' own streams.
kv_import_static(kv_brotlicommon ${KV_MINGW_DEPS_DIR}/lib/libbrotlicommon.a)
kv_import_static(kv_brotlidec ${KV_MINGW_DEPS_DIR}/lib/libbrotlidec.a)
kv_import_static(kv_brotlienc ${KV_MINGW_DEPS_DIR}/lib/libbrotlienc.a)
set_property(TARGET kv_brotlidec kv_brotlienc PROPERTY INTERFACE_LINK_LIBRARIES kv_brotlicommon)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::BROTLI PROPERTY INTERFACE_LINK_LIBRARIES kv_brotlidec kv_brotlienc)

# The static archive, not the import library of zlib1.dll beside it.
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION /usr/${KV_MINGW_TRIPLE}/lib/libz.a)
