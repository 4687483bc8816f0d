# The RSA public key that downloaded images are verified with, and the private
# key the build signs its demo content with.
#
# Publishers set ORVANE_RSA_PUBLIC_KEY_N / _E to their own key (the form
# `tools/orvane-sign pubkey KEY.pem` prints) and leave the private key off the
# build machine. Left empty, both come from ORVANE_RSA_SIGNING_KEY, which by
# default is a development key generated once into this build tree. The private
# key is never part of the source tree.
set(ORVANE_RSA_SIGNING_KEY "" CACHE FILEPATH
    "Private key (PEM) that signs the demo content; empty: a development key generated into the build tree")
set(ORVANE_RSA_PUBLIC_KEY_N "" CACHE STRING
    "RSA modulus for image verification: 257 bytes big-endian hex with a leading 00; empty: from the signing key")
set(ORVANE_RSA_PUBLIC_KEY_E "" CACHE STRING
    "RSA public exponent: 3 bytes big-endian hex (010001); empty: from the signing key")
option(ORVANE_REQUIRE_SIGNED_APPS
       "Start a downloaded EFI application only under Secure Boot or when its .RSIG verifies" ON)

find_program(ORVANE_PYTHON3 NAMES python3 REQUIRED)
set(ORVANE_SIGN_TOOL ${PROJECT_SOURCE_DIR}/tools/orvane-sign)

# A key generated once into this build tree (kept across configure runs).
function(orvane_generated_key Key What)
  if(NOT EXISTS ${Key})
    message(STATUS "Generating the ${What} ${Key}")
    execute_process(COMMAND ${ORVANE_PYTHON3} ${ORVANE_SIGN_TOOL} keygen ${Key} RESULT_VARIABLE KeygenResult)
    if(NOT KeygenResult EQUAL 0)
      message(FATAL_ERROR "could not generate the ${What}")
    endif()
  endif()
endfunction()

set(ORVANE_SIGNING_KEY_FILE "${ORVANE_RSA_SIGNING_KEY}")
if(ORVANE_SIGNING_KEY_FILE STREQUAL "" AND (ORVANE_RSA_PUBLIC_KEY_N STREQUAL "" OR ORVANE_RSA_PUBLIC_KEY_E STREQUAL ""))
  set(ORVANE_SIGNING_KEY_FILE ${PROJECT_BINARY_DIR}/keys/development-key.pem)
  orvane_generated_key(${ORVANE_SIGNING_KEY_FILE} "development signing key")
endif()

function(orvane_key_part Key Part OutVar)
  execute_process(COMMAND ${ORVANE_PYTHON3} ${ORVANE_SIGN_TOOL} pubkey ${Key} --format ${Part}
                  OUTPUT_VARIABLE Hex OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE Result)
  if(NOT Result EQUAL 0)
    message(FATAL_ERROR "could not read the public key of ${Key}")
  endif()
  set(${OutVar} ${Hex} PARENT_SCOPE)
endfunction()

set(OrvaneKeyN "${ORVANE_RSA_PUBLIC_KEY_N}")
set(OrvaneKeyE "${ORVANE_RSA_PUBLIC_KEY_E}")
if(NOT ORVANE_SIGNING_KEY_FILE STREQUAL "")
  # The demo content is signed with this key, so the key the image trusts must be its public half.
  orvane_key_part(${ORVANE_SIGNING_KEY_FILE} hex-n SigningKeyN)
  orvane_key_part(${ORVANE_SIGNING_KEY_FILE} hex-e SigningKeyE)
  foreach(Part N E)
    string(TOLOWER "${OrvaneKey${Part}}" Given)
    if(Given STREQUAL "")
      set(OrvaneKey${Part} ${SigningKey${Part}})
    elseif(NOT Given STREQUAL SigningKey${Part})
      message(FATAL_ERROR
        "ORVANE_RSA_PUBLIC_KEY_${Part} is not the public key of the signing key ${ORVANE_SIGNING_KEY_FILE}: "
        "the build would sign its demo content with a key the product does not trust. Set "
        "ORVANE_RSA_SIGNING_KEY to the private key of ORVANE_RSA_PUBLIC_KEY_N/_E (or leave both of "
        "those empty to take them from the signing key), or give both ORVANE_RSA_PUBLIC_KEY_N and "
        "ORVANE_RSA_PUBLIC_KEY_E without a signing key.")
    endif()
  endforeach()
endif()
if(NOT OrvaneKeyN MATCHES "^00[0-9a-fA-F]+$")
  message(FATAL_ERROR "ORVANE_RSA_PUBLIC_KEY_N must be hex starting with 00")
endif()
string(LENGTH "${OrvaneKeyN}" Len)
if(NOT Len EQUAL 514)
  message(FATAL_ERROR "ORVANE_RSA_PUBLIC_KEY_N must be 257 bytes (514 hex digits), not ${Len} digits")
endif()
if(NOT OrvaneKeyE MATCHES "^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$")
  message(FATAL_ERROR "ORVANE_RSA_PUBLIC_KEY_E must be 3 bytes (6 hex digits)")
endif()

# "00c3..." becomes "0x00, 0xc3, ..." for the generated header.
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " ORVANE_RSA_PUBLIC_KEY_N_BYTES "${OrvaneKeyN}")
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " ORVANE_RSA_PUBLIC_KEY_E_BYTES "${OrvaneKeyE}")
if(ORVANE_REQUIRE_SIGNED_APPS)
  set(ORVANE_REQUIRE_SIGNED_APPS_VALUE 1)
else()
  set(ORVANE_REQUIRE_SIGNED_APPS_VALUE 0)
endif()

# The host suites, benchmarks and fuzz targets sign what they download with a private key whose
# public half the product they run holds: the signing key where the build has one; where it has only
# a publisher's public key (its private half stays off this machine) a key of their own, generated
# into this build tree. They link orvane_product_with_tests_key(), the product objects with the
# signature check compiled against that key from a header of its own (generated-tests/), so they run
# in full whatever key the build is configured with; orvane_product itself keeps the configured key.
if(NOT ORVANE_EFI)
  set(ORVANE_TESTS_KEY_FILE "${ORVANE_SIGNING_KEY_FILE}")
  if(ORVANE_TESTS_KEY_FILE STREQUAL "")
    set(ORVANE_TESTS_KEY_FILE ${PROJECT_BINARY_DIR}/keys/tests-key.pem)
    orvane_generated_key(${ORVANE_TESTS_KEY_FILE} "host suites' signing key")
  endif()
  orvane_key_part(${ORVANE_TESTS_KEY_FILE} hex-n TestsKeyN)
  orvane_key_part(${ORVANE_TESTS_KEY_FILE} hex-e TestsKeyE)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " ORVANE_TESTS_KEY_N_BYTES "${TestsKeyN}")
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " ORVANE_TESTS_KEY_E_BYTES "${TestsKeyE}")
endif()

function(orvane_product_with_tests_key Name)
  set(ORVANE_RSA_PUBLIC_KEY_N_BYTES "${ORVANE_TESTS_KEY_N_BYTES}")
  set(ORVANE_RSA_PUBLIC_KEY_E_BYTES "${ORVANE_TESTS_KEY_E_BYTES}")
  configure_file(${PROJECT_SOURCE_DIR}/platform/config/ProductConfig.h.in
                 ${PROJECT_BINARY_DIR}/generated-tests/ProductConfig.h @ONLY)
  add_library(${Name}_signature_check OBJECT ${PROJECT_SOURCE_DIR}/boot/SignatureCheck.cpp)
  target_include_directories(${Name}_signature_check BEFORE PRIVATE ${PROJECT_BINARY_DIR}/generated-tests)
  target_include_directories(${Name}_signature_check PRIVATE $<TARGET_PROPERTY:orvane_product,INCLUDE_DIRECTORIES>)
  target_compile_options(${Name}_signature_check PRIVATE $<TARGET_PROPERTY:orvane_product,COMPILE_OPTIONS>)
  target_compile_definitions(${Name}_signature_check PRIVATE $<TARGET_PROPERTY:orvane_product,COMPILE_DEFINITIONS>)
  add_library(${Name} STATIC $<FILTER:$<TARGET_OBJECTS:orvane_product>,EXCLUDE,/SignatureCheck\\.cpp\\.o$>
                             $<TARGET_OBJECTS:${Name}_signature_check>)
  # What links it includes the tests' header too, so that a test reads the key its product holds.
  target_include_directories(${Name} BEFORE INTERFACE ${PROJECT_BINARY_DIR}/generated-tests)
endfunction()
