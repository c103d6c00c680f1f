# What signing the Secure Boot test ESP (Tools/Steps/sign-esp.sh) needs: sbsign,
# sbattach and sbverify (Debian package sbsigntool), openssl, and the test
# key and certificate of Debian's ovmf package. No build step installs
# anything, so configuring looks for them and names what is missing with
# the command that installs it. Sets OVMF_SIGNING (TRUE when everything is
# there) and OVMF_SIGNING_ENVIRONMENT, the key and certificate found, for
# the signing step.
set(OvmfSigningMissing)
foreach(Tool sbsign sbattach sbverify openssl)
  string(TOUPPER ${Tool} Upper)
  find_program(CORVANE_${Upper} ${Tool})
  if(NOT CORVANE_${Upper})
    list(APPEND OvmfSigningMissing ${Tool})
  endif()
endforeach()
foreach(Setting KEY=PkKek-1-snakeoil.key CERT=PkKek-1-snakeoil.pem)
  string(REGEX MATCH "^([^=]+)=(.+)$" Matched ${Setting})
  set(Variable CORVANE_SNAKEOIL_${CMAKE_MATCH_1})
  set(File /usr/share/ovmf/${CMAKE_MATCH_2})
  if(DEFINED ENV{${Variable}})
    set(File $ENV{${Variable}})
  endif()
  if(NOT EXISTS ${File})
    list(APPEND OvmfSigningMissing ${File})
  endif()
  list(APPEND OVMF_SIGNING_ENVIRONMENT ${Variable}=${File})
endforeach()

if(OvmfSigningMissing)
  list(JOIN OvmfSigningMissing ", " OvmfSigningMissing)
  string(CONCAT OVMF_SIGNING_MESSAGE
      "Signing the Secure Boot test ESP needs ${OvmfSigningMissing}, which this machine lacks (Debian packages "
      "sbsigntool, openssl and ovmf): Tools/install-deps.sh installs them, then configure again")
  if(CORVANE_BUILD_TESTS STREQUAL "ON")
    message(FATAL_ERROR "${OVMF_SIGNING_MESSAGE}.")
  endif()
  message(STATUS "${OVMF_SIGNING_MESSAGE}. Until then the target OvmfSignedEsp only fails with this message "
                 "and the Secure Boot tests are left out.")
  set(OVMF_SIGNING FALSE)
else()
  set(OVMF_SIGNING TRUE)
endif()
