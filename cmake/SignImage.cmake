# Signs a linked image in place for Secure Boot (sbsign), after checking the
# signed copy with the certificate (sbverify). On any failure the image is
# removed: an unsigned file never stands where the signed one is expected.
#
#   cmake -DIMAGE=FILE -DKEY=KEY.pem -DCERT=CERT.pem -DSBSIGN=sbsign -DSBVERIFY=sbverify -P SignImage.cmake
set(Signed "${IMAGE}.signed")
file(REMOVE "${Signed}")
execute_process(COMMAND ${SBSIGN} --key ${KEY} --cert ${CERT} --output ${Signed} ${IMAGE}
                OUTPUT_VARIABLE Output ERROR_VARIABLE Output RESULT_VARIABLE Result)
if(Result EQUAL 0)
  execute_process(COMMAND ${SBVERIFY} --cert ${CERT} ${Signed}
                  OUTPUT_VARIABLE Output ERROR_VARIABLE Output RESULT_VARIABLE Result)
endif()
if(NOT Result EQUAL 0)
  file(REMOVE "${Signed}" "${IMAGE}")
  message(FATAL_ERROR "could not sign ${IMAGE} with ${KEY} and ${CERT}:\n${Output}")
endif()
file(RENAME "${Signed}" "${IMAGE}")
