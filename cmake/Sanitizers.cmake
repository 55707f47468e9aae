if(TKZ_SANITIZE)
  set(TKZ_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${TKZ_SANITIZER_FLAGS})
  add_link_options(${TKZ_SANITIZER_FLAGS})
endif()
if(TKZ_FUZZ)
  # Coverage instrumentation for every object the fuzz targets link; the targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
