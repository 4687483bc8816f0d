# libcrypto for the AArch64 UEFI image, built from Debian's openssl source
# package with OpenSSL's own build system. The source is fetched once into the
# build tree; only the archive members the image references get linked.

# The OpenSSL line the image is built with, chosen here rather than by the apt
# suites a machine happens to list: 3.5, the line upstream supports until 2030
# (3.0 left upstream support in September 2026). The newest Debian version of
# the line is fetched (FetchOpensslSource.sh); a Debian version can be pinned
# too, to rebuild a release exactly.
set(ORVANE_OPENSSL_LINE 3.5 CACHE STRING "OpenSSL version line of the image's libcrypto (3.5 or 3.0)")
set_property(CACHE ORVANE_OPENSSL_LINE PROPERTY STRINGS 3.5 3.0)
set(ORVANE_OPENSSL_DEBIAN_VERSION "" CACHE STRING
  "Exact Debian version of the openssl source package (empty: the newest of ORVANE_OPENSSL_LINE)")
if(NOT ORVANE_OPENSSL_LINE MATCHES "^(3\\.5|3\\.0)$")
  message(FATAL_ERROR "ORVANE_OPENSSL_LINE is ${ORVANE_OPENSSL_LINE}: the crypt layer builds with OpenSSL 3.5 or 3.0")
endif()

set(OrvaneOpensslDir ${PROJECT_BINARY_DIR}/openssl)
set(OrvaneLibcInclude ${CMAKE_CURRENT_SOURCE_DIR}/libc/include)
set(OrvaneLibcrypto ${OrvaneOpensslDir}/build/libcrypto.a)

# Everything the layer does not use is left out: fewer objects to compile,
# nothing that expects threads, sockets, files, a clock or an entropy source.
set(OrvaneOpensslOptions
  no-asm no-threads no-shared no-pic no-sock no-stdio no-dso no-engine no-ui-console no-afalgeng no-async
  no-autoload-config no-autoalginit no-autoerrinit no-tests no-fips no-legacy no-module no-secure-memory
  no-posix-io no-err no-filenames no-trace no-ssl no-tls no-dtls no-ec no-dh no-dsa
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-cmp no-cms no-comp no-ct no-des no-idea
  no-md2 no-md4 no-mdc2 no-ocb no-ocsp no-poly1305 no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed
  no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool no-gost no-ktls no-dgram
  no-rfc3779 no-psk no-nextprotoneg no-ec2m no-zlib no-sse2 no-rdrand no-padlockeng no-capieng
  no-loadereng no-devcryptoeng no-egd no-ssl-trace no-uplink no-atexit
  --with-rand-seed=none)

find_program(ORVANE_MAKE NAMES make gmake REQUIRED)
find_program(ORVANE_PERL NAMES perl REQUIRED)
cmake_host_system_information(RESULT OrvaneCores QUERY NUMBER_OF_LOGICAL_CORES)

file(GLOB_RECURSE OrvaneLibcHeaders CONFIGURE_DEPENDS ${OrvaneLibcInclude}/*.h)

include(ExternalProject)
ExternalProject_Add(openssl_efi
  PREFIX ${OrvaneOpensslDir}
  SOURCE_DIR ${OrvaneOpensslDir}/source
  BINARY_DIR ${OrvaneOpensslDir}/build
  STAMP_DIR ${OrvaneOpensslDir}/stamp
  TMP_DIR ${OrvaneOpensslDir}/tmp
  DOWNLOAD_COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/FetchOpensslSource.sh ${OrvaneOpensslDir}
    ${ORVANE_OPENSSL_LINE} ${ORVANE_OPENSSL_DEBIAN_VERSION}
  UPDATE_COMMAND ""
  PATCH_COMMAND ""
  # A new configuration starts from an empty build folder: OpenSSL's objects
  # do not depend on the flags they were compiled with.
  CONFIGURE_COMMAND find <BINARY_DIR> -mindepth 1 -delete
    COMMAND ${CMAKE_COMMAND} -E env ORVANE_LIBC_INCLUDE=${OrvaneLibcInclude}
      ORVANE_CC=${CMAKE_C_COMPILER} ORVANE_AR=${CMAKE_AR} ORVANE_RANLIB=${CMAKE_RANLIB}
    ${ORVANE_PERL} <SOURCE_DIR>/Configure --config=${CMAKE_CURRENT_SOURCE_DIR}/OpensslUefi.conf
    orvane-uefi-aarch64 ${OrvaneOpensslOptions}
  BUILD_COMMAND ${ORVANE_MAKE} -j${OrvaneCores} libcrypto.a
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${OrvaneLibcrypto}
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

# The generated headers (opensslconf.h, configuration.h) come first, so the
# layer's sources can compile while the library is still building.
ExternalProject_Add_Step(openssl_efi generate
  COMMAND ${ORVANE_MAKE} build_generated
  WORKING_DIRECTORY <BINARY_DIR>
  DEPENDEES configure
  DEPENDERS build
  LOG ON)
ExternalProject_Add_StepTargets(openssl_efi generate)
# The notice pages are laid out from the fetched source (ui/CMakeLists.txt).
ExternalProject_Add_StepTargets(openssl_efi download)
set_property(GLOBAL PROPERTY ORVANE_OPENSSL_SOURCE_DIR ${OrvaneOpensslDir}/source)
set_property(GLOBAL PROPERTY ORVANE_OPENSSL_SOURCE_STAMP ${OrvaneOpensslDir}/stamp/openssl_efi-download)
# Our target file and C runtime headers are part of the configuration: a
# change to them configures and builds again (the source is not fetched again).
ExternalProject_Add_Step(openssl_efi inputs
  COMMAND ${CMAKE_COMMAND} -E true
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/OpensslUefi.conf ${OrvaneLibcHeaders}
  DEPENDEES download
  DEPENDERS configure)

# OpenSSL's AArch64 assembly for SHA-256 (the library itself stays portable C):
# generated from its perlasm source and assembled to COFF once the source is
# there. The crypt layer calls it only on CPUs with the SHA-256 instructions.
set(OrvaneSha256Armv8Dir ${OrvaneOpensslDir}/armv8)
set(OrvaneSha256Armv8 ${OrvaneSha256Armv8Dir}/libsha256-armv8.a)
ExternalProject_Add_Step(openssl_efi sha256-armv8
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/BuildSha256Armv8.sh <SOURCE_DIR> ${OrvaneSha256Armv8Dir}
    ${CMAKE_C_COMPILER} ${CMAKE_AR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/BuildSha256Armv8.sh
  DEPENDEES download
  BYPRODUCTS ${OrvaneSha256Armv8}
  LOG ON)
ExternalProject_Add_StepTargets(openssl_efi sha256-armv8)
add_library(orvane_sha256_armv8 STATIC IMPORTED GLOBAL)
set_target_properties(orvane_sha256_armv8 PROPERTIES IMPORTED_LOCATION ${OrvaneSha256Armv8})
add_dependencies(orvane_sha256_armv8 openssl_efi-sha256-armv8)

add_library(orvane_libcrypto STATIC IMPORTED GLOBAL)
set_target_properties(orvane_libcrypto PROPERTIES IMPORTED_LOCATION ${OrvaneLibcrypto})
add_dependencies(orvane_libcrypto openssl_efi)

# The C runtime libcrypto is compiled against.
file(GLOB OrvaneLibcSources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/libc/*.cpp)
add_library(orvane_crypt_libc STATIC ${OrvaneLibcSources})
target_include_directories(orvane_crypt_libc PRIVATE ${OrvaneLibcInclude} ${PROJECT_SOURCE_DIR}/platform/include)
target_compile_options(orvane_crypt_libc PRIVATE -nostdlibinc -Wall -Wextra -Wno-unused-parameter)

# source/crypto last, for arm_arch.h alone: the capability bits the SHA-256 assembly tests.
set(OrvaneOpensslIncludes ${OrvaneOpensslDir}/build/include ${OrvaneOpensslDir}/source/include ${OrvaneLibcInclude}
  ${OrvaneOpensslDir}/source/crypto)
