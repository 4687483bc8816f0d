# Freestanding AArch64 PE32+ EFI applications with Debian's clang and lld-link.
# LLVM 19: the one LLVM both Debian 12 (bookworm main) and Debian 13 (its default) carry;
# scripts/install-deps.sh installs it and OpensslUefi.conf takes these tools from here.
set(ORVANE_LLVM_VERSION 19)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang-${ORVANE_LLVM_VERSION})
set(CMAKE_CXX_COMPILER clang++-${ORVANE_LLVM_VERSION})
set(CMAKE_C_COMPILER_TARGET aarch64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET aarch64-unknown-windows)
set(CMAKE_AR llvm-ar-${ORVANE_LLVM_VERSION} CACHE FILEPATH "archiver")
set(CMAKE_RANLIB llvm-ranlib-${ORVANE_LLVM_VERSION} CACHE FILEPATH "ranlib")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Header dependency tracking (depfiles) for this compiler set-up.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/EfiCompilerRules.cmake)

set(ORVANE_EFI_FLAGS "--target=aarch64-unknown-windows -ffreestanding -fno-stack-protector -fshort-wchar -mno-red-zone -fno-builtin -mno-stack-arg-probe -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${ORVANE_EFI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORVANE_EFI_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2")

find_program(ORVANE_LLD_LINK NAMES lld-link-${ORVANE_LLVM_VERSION} REQUIRED)
# /Brepro: the header's time stamp is a hash of the image instead of the link time, so one
# commit built with the same settings gives the same bytes wherever and whenever it is built.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${ORVANE_LLD_LINK} /subsystem:efi_application /entry:EfiMain /nodefaultlib /opt:ref /Brepro <LINK_FLAGS> /out:<TARGET> <OBJECTS> <LINK_LIBRARIES>")
set(CMAKE_C_LINK_EXECUTABLE "${CMAKE_CXX_LINK_EXECUTABLE}")
