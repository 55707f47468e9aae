if(TKZ_SANITIZE)
  set(TKZ_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${TKZ_SANITIZER_FLAGS})
  add_link_options(${TKZ_SANITIZER_FLAGS})
endif()
if(TKZ_FUZZ)
  # Coverage instrumentation for every object the fuzz targets link; the targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# ThreadSanitizer: scripts/test builds only the engines-in-parallel check with it (build/tsan). It cannot
# be combined with AddressSanitizer.
option(TKZ_TSAN "Build with ThreadSanitizer" OFF)
if(TKZ_TSAN)
  if(TKZ_SANITIZE)
    message(FATAL_ERROR "TKZ_TSAN and TKZ_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
