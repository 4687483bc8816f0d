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

foreach(Url ORVANE_CLOUD_BASE_URL ORVANE_SERVICE_BASE_URL)
  if(NOT "${${Url}}" MATCHES "/$")
    message(FATAL_ERROR "${Url} must end with '/': ${${Url}}")
  endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/platform/config/ProductConfig.h.in
               ${PROJECT_BINARY_DIR}/generated/ProductConfig.h @ONLY)

# The files the menu entries download, for the product and the server check.
include(${CMAKE_CURRENT_LIST_DIR}/RemoteFiles.cmake)
