# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
add_library(tkz::fftw3f ALIAS PkgConfig::FFTW3F)

find_path(LAPACKE_INCLUDE_DIR lapacke.h REQUIRED)
find_library(LAPACKE_LIBRARY lapacke REQUIRED)
add_library(tkz_lapacke INTERFACE)
target_include_directories(tkz_lapacke INTERFACE ${LAPACKE_INCLUDE_DIR})
target_link_libraries(tkz_lapacke INTERFACE ${LAPACKE_LIBRARY})
add_library(tkz::lapacke ALIAS tkz_lapacke)

if(TKZ_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TKZ_BENCH)
  find_package(benchmark REQUIRED)
endif()
