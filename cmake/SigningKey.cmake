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

set(ORVANE_SIGNING_KEY_FILE "${ORVANE_RSA_SIGNING_KEY}")
if(ORVANE_SIGNING_KEY_FILE STREQUAL "" AND (ORVANE_RSA_PUBLIC_KEY_N STREQUAL "" OR ORVANE_RSA_PUBLIC_KEY_E STREQUAL ""))
  set(ORVANE_SIGNING_KEY_FILE ${PROJECT_BINARY_DIR}/keys/development-key.pem)
  if(NOT EXISTS ${ORVANE_SIGNING_KEY_FILE})
    message(STATUS "Generating the development signing key ${ORVANE_SIGNING_KEY_FILE}")
    execute_process(COMMAND ${ORVANE_PYTHON3} ${ORVANE_SIGN_TOOL} keygen ${ORVANE_SIGNING_KEY_FILE}
                    RESULT_VARIABLE KeygenResult)
    if(NOT KeygenResult EQUAL 0)
      message(FATAL_ERROR "could not generate the development signing key")
    endif()
  endif()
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
