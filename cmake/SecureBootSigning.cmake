# Authenticode signature of the image for the firmware's Secure Boot check.
#
# With ORVANE_SECURE_BOOT_KEY and ORVANE_SECURE_BOOT_CERT set, the image is
# signed with sbsign as the last part of its link, so build/efi/OrvaneServices.efi
# is the signed file. Left empty, the image stays unsigned. The pair is checked
# here, before anything is built: both or neither, readable PEM files, an
# unencrypted key (a build cannot answer a pass-phrase prompt), and the key is
# the private half of the certificate.
#
# A new key or certificate file (another setting, or new content under the same
# name) links and signs again; new content also runs these checks again.
set(ORVANE_SECURE_BOOT_KEY "" CACHE FILEPATH
    "Private key (unencrypted PEM) that signs the image for Secure Boot; empty: the image is not signed")
set(ORVANE_SECURE_BOOT_CERT "" CACHE FILEPATH
    "Certificate (PEM) of ORVANE_SECURE_BOOT_KEY, put into the image's signature; empty: the image is not signed")

# The public key that openssl, run with the arguments after What, prints from File (the setting
# ORVANE_SECURE_BOOT_<Setting>); a file it cannot read stops the configuration with openssl's first
# error line, saying that File is not What.
function(orvane_secure_boot_public_key Out Setting File What)
  execute_process(COMMAND ${ORVANE_OPENSSL} ${ARGN}
                  OUTPUT_VARIABLE Public ERROR_VARIABLE Error RESULT_VARIABLE Result)
  if(NOT Result EQUAL 0)
    string(REGEX REPLACE "\n.*" "" Error "${Error}")
    message(FATAL_ERROR "ORVANE_SECURE_BOOT_${Setting} ${File} is not ${What} (openssl: ${Error}).")
  endif()
  set(${Out} "${Public}" PARENT_SCOPE)
endfunction()

function(orvane_secure_boot_check_pair Key Cert)
  if(Key STREQUAL "" OR Cert STREQUAL "")
    message(FATAL_ERROR
      "ORVANE_SECURE_BOOT_KEY and ORVANE_SECURE_BOOT_CERT sign the image together: set both "
      "(the private key and its certificate), or neither for an unsigned image.")
  endif()
  foreach(Setting KEY CERT)
    set(File "${ORVANE_SECURE_BOOT_${Setting}}")
    if(NOT EXISTS "${File}" OR IS_DIRECTORY "${File}")
      message(FATAL_ERROR "ORVANE_SECURE_BOOT_${Setting}: no such file: ${File}")
    endif()
  endforeach()

  find_program(ORVANE_OPENSSL NAMES openssl REQUIRED)
  find_program(ORVANE_SBSIGN NAMES sbsign REQUIRED)
  find_program(ORVANE_SBVERIFY NAMES sbverify REQUIRED)

  file(READ "${Key}" KeyText LIMIT 65536)
  if(KeyText MATCHES "ENCRYPTED")
    message(FATAL_ERROR
      "ORVANE_SECURE_BOOT_KEY ${Key} is encrypted: the build signs only with an unencrypted PEM key, "
      "since sbsign would stop to ask for its pass phrase. Sign in the build with a decrypted copy kept "
      "where only the build can read it (openssl pkey -in ${Key} -out KEY.pem), or leave both settings "
      "empty and sign the built image yourself with sbsign, which asks for the pass phrase.")
  endif()
  orvane_secure_boot_public_key(KeyPublic KEY "${Key}" "a PEM private key"
                                pkey -inform PEM -in ${Key} -passin pass: -pubout)
  orvane_secure_boot_public_key(CertPublic CERT "${Cert}" "a PEM certificate"
                                x509 -inform PEM -in ${Cert} -noout -pubkey)
  if(NOT KeyPublic STREQUAL CertPublic)
    message(FATAL_ERROR
      "ORVANE_SECURE_BOOT_KEY ${Key} is not the private key of the certificate ORVANE_SECURE_BOOT_CERT "
      "${Cert}: the image's signature would not verify with that certificate. Give the key and the "
      "certificate of one signer.")
  endif()
endfunction()

# Signs Target's output in place once it is linked (cmake/SignImage.cmake): a
# signing that fails removes the output, so no unsigned image is left under
# the signed image's name and the next build links and signs again.
function(orvane_secure_boot_sign Target)
  set(Key "${ORVANE_SECURE_BOOT_KEY}")
  set(Cert "${ORVANE_SECURE_BOOT_CERT}")
  if(Key STREQUAL "" AND Cert STREQUAL "")
    return()
  endif()
  orvane_secure_boot_check_pair("${Key}" "${Cert}")
  # New content under the same names: configure again (the checks above) and sign again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${Key} ${Cert})
  set_property(TARGET ${Target} APPEND PROPERTY LINK_DEPENDS ${Key} ${Cert} ${PROJECT_SOURCE_DIR}/cmake/SignImage.cmake)
  add_custom_command(TARGET ${Target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${Target}> -DKEY=${Key} -DCERT=${Cert}
            -DSBSIGN=${ORVANE_SBSIGN} -DSBVERIFY=${ORVANE_SBVERIFY} -P ${PROJECT_SOURCE_DIR}/cmake/SignImage.cmake
    COMMENT "Signing $<TARGET_FILE_NAME:${Target}> for Secure Boot"
    VERBATIM)
  message(STATUS "${Target} is signed for Secure Boot with ${Cert}")
endfunction()
