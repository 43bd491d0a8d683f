# Warnings for every target of the project; -Werror is switched on by CI and the presets.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
                    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                    -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports std::string copies as overlapping and values inside std::expected as
  # maybe uninitialised: known false positives of this compiler.
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()
if(NOT WIN32)
  # The GTK and WebKit libraries link the program with --export-dynamic, so every inline function
  # compiled here (std::shared_ptr's, say) would be exported and would replace the libraries' own
  # copies: JavaScriptCore then ran this program's sanitizer-instrumented shared_ptr code on its
  # own objects, whose types that code cannot see, and the undefined-behaviour sanitizer ended
  # the program ("invalid vptr" in _Sp_counted_base). Inline functions stay inside the module
  # that compiled them.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
endif()
if(KV_WERROR)
  add_compile_options(-Werror)
endif()

if(KV_SANITIZE)
  add_compile_options(-fsanitize=${KV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KV_SANITIZE})
endif()

if(KV_FUZZ)
  # Coverage instrumentation for libFuzzer in every library; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
