# Compiled-in configuration. Each value is a cache setting with a documented
# default; the demo and the tests point at the local demo server.
set(ORVANE_CLOUD_BASE_URL "http://10.0.2.100:8080/" CACHE STRING
    "Base URL of the download server; must end with '/'")
set(ORVANE_CLOUD_HOST "10.0.2.100" CACHE STRING
    "Host name of the download server, sent in the Host header")
set(ORVANE_SERVICE_BASE_URL "http://10.0.2.100:8080/" CACHE STRING
    "Base URL of the service server; must end with '/'")
set(ORVANE_SERVICE_HOST "10.0.2.100" CACHE STRING
    "Host name of the service server, sent in the Host header")
# GUID of the platform firmware's last-boot-source protocol, as the C
# initializer of an EFI_GUID.
set(ORVANE_LAST_BOOT_SOURCE_GUID
    "{0x6b2e4c19, 0x8f0a, 0x4d57, {0x9c, 0x31, 0x5e, 0x72, 0xa4, 0x0d, 0xb8, 0x16}}" CACHE STRING
    "GUID of LastBootSourceProtocol (EFI_GUID initializer)")

# The image-verification key and the signing requirement for downloaded applications.
include(${CMAKE_CURRENT_LIST_DIR}/SigningKey.cmake)

# The signed release manifest (docs/deploying.md): off, a server with only the files and their
# .RSIG keeps working; on, every action first fetches its folder's orvane-release and accepts only
# the files it lists, of a release not older than one this machine accepted, before it expires.
option(ORVANE_RELEASE_MANIFEST
       "Accept downloaded files only as the folder's signed, current release manifest lists them" OFF)
# The product's build date: the earliest date its clock may read for a manifest to be current.
# From the source, never the build machine's clock, so that a release image is reproducible:
# SOURCE_DATE_EPOCH when set, else the date of the source's last commit, else (a copy of the
# source without its history) the date below, which each release moves on.
set(ORVANE_BUILD_DATE "" CACHE STRING
    "YYYY-MM-DD the product takes as its build date; empty: SOURCE_DATE_EPOCH, else the last commit's date")
set(OrvaneSourceDateFloor "2027-01-04")
set(OrvaneBuildDate "${ORVANE_BUILD_DATE}")
if(OrvaneBuildDate STREQUAL "" AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(OrvaneEpoch "$ENV{SOURCE_DATE_EPOCH}")
elseif(OrvaneBuildDate STREQUAL "")
  find_program(ORVANE_GIT NAMES git)
  if(ORVANE_GIT)
    execute_process(COMMAND ${ORVANE_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE GitTop OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE GitResult ERROR_QUIET)
    # Only the source's own history: a copy of it inside another checkout is not that checkout.
    if(GitResult EQUAL 0 AND GitTop STREQUAL PROJECT_SOURCE_DIR)
      execute_process(COMMAND ${ORVANE_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE OrvaneEpoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
if(OrvaneBuildDate STREQUAL "" AND OrvaneEpoch MATCHES "^[0-9]+$")
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH from the environment; give it the epoch found, then
  # put the environment back as it was. An unset variable must stay unset: compilers that honour
  # it (clang 19 among them) refuse an empty one, and every later compiler check would fail.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(SavedEpoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    unset(SavedEpoch)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${OrvaneEpoch}")
  string(TIMESTAMP OrvaneBuildDate "%Y-%m-%d" UTC)
  if(DEFINED SavedEpoch)
    set(ENV{SOURCE_DATE_EPOCH} "${SavedEpoch}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
endif()
if(OrvaneBuildDate STREQUAL "")
  set(OrvaneBuildDate "${OrvaneSourceDateFloor}")
endif()
if(NOT OrvaneBuildDate MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "ORVANE_BUILD_DATE must be YYYY-MM-DD: ${OrvaneBuildDate}")
endif()
# Without leading zeros: the generated header gives them as C numbers, not octal ones.
set(ORVANE_BUILD_YEAR "${CMAKE_MATCH_1}")
set(BuildMonth "${CMAKE_MATCH_2}")
set(BuildDay "${CMAKE_MATCH_3}")
string(REGEX REPLACE "^0" "" ORVANE_BUILD_MONTH "${BuildMonth}")
string(REGEX REPLACE "^0" "" ORVANE_BUILD_DAY "${BuildDay}")

foreach(Url ORVANE_CLOUD_BASE_URL ORVANE_SERVICE_BASE_URL)
  if(NOT "${${Url}}" MATCHES "/$")
    message(FATAL_ERROR "${Url} must end with '/': ${${Url}}")
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/platform/config/ProductConfig.h.in
               ${PROJECT_BINARY_DIR}/generated/ProductConfig.h @ONLY)

# The files the menu entries download, for the product and the server check.
include(${CMAKE_CURRENT_LIST_DIR}/RemoteFiles.cmake)
