# The Ed25519 key that verifies pack files, built into the program.
#
# VELMORIN_PACK_PUBLIC_KEY set (a release, with the site's key): that public key is built in and
# nothing is generated; the build has no private half, so it signs nothing and ships only the pack
# that VELMORIN_SHIPPED_PACK names (none when that is empty).
#
# VELMORIN_PACK_PUBLIC_KEY empty (every other build): the build makes its own key pair once, when it
# is first configured, as pack-key/signing-key.pem in the build directory (readable by its owner
# alone, kept across rebuilds and reconfigurations, never in the source tree), and builds in its
# public half. It signs the shipped sample archive and the tests' packs with the private half, and
# no pack signed by anyone else imports into it.
#
# Sets VELMORIN_PACK_KEY (the public key, 44 characters of padded base64), VELMORIN_PACK_SIGNING_KEY
# (the private key's path, empty when the build has none) and VELMORIN_SHIPS_SAMPLE (whether the
# shipped pack is the sample archive signed by the build).

set(VELMORIN_PACK_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key that verifies pack files, as 44 characters of padded base64; empty: the build makes a key pair of its own")
set(VELMORIN_SHIPPED_PACK "" CACHE FILEPATH
    "Pack file shipped as the archive imported at the first start; empty: the sample archive signed with the build's own key, or none when VELMORIN_PACK_PUBLIC_KEY is set")

# The project's former development key, the default of earlier builds: its private half was
# published, so anyone can sign a pack that it accepts. A build directory configured before may
# still hold it in its cache.
if(VELMORIN_PACK_PUBLIC_KEY STREQUAL "bTFndeJtFn6UUQrNXPpPc4z2U3Vo0fTWO/xuprK78zY=")
  message(WARNING "VELMORIN_PACK_PUBLIC_KEY held the former development key, whose private half "
                  "is public; it is dropped and this build makes a key pair of its own")
  set_property(CACHE VELMORIN_PACK_PUBLIC_KEY PROPERTY VALUE "")
endif()

if(NOT VELMORIN_PACK_PUBLIC_KEY STREQUAL "")
  set(VELMORIN_PACK_KEY "${VELMORIN_PACK_PUBLIC_KEY}")
  set(VELMORIN_PACK_SIGNING_KEY "")
  set(VELMORIN_SHIPS_SAMPLE OFF)
  return()
endif()

find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(VELMORIN_PACK_SIGNING_KEY ${CMAKE_BINARY_DIR}/pack-key/signing-key.pem)
if(NOT EXISTS ${VELMORIN_PACK_SIGNING_KEY})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/pack-key)
  file(CHMOD ${CMAKE_BINARY_DIR}/pack-key DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE)
  # openssl writes a private key readable by its owner alone.
  execute_process(
    COMMAND ${OPENSSL_EXECUTABLE} genpkey -algorithm ED25519 -out ${VELMORIN_PACK_SIGNING_KEY}
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    file(REMOVE ${VELMORIN_PACK_SIGNING_KEY})
    message(FATAL_ERROR "cannot make the build's pack key: ${error}")
  endif()
  message(STATUS "Made this build's own pack key: ${VELMORIN_PACK_SIGNING_KEY}")
endif()

# The public half: the PEM text of an Ed25519 public key is base64 of its DER form, 12 fixed bytes
# (16 characters, "MCowBQYDK2VwAyEA") and then the 32 key bytes, which alone are the 44 characters
# of the built-in key.
execute_process(
  COMMAND ${OPENSSL_EXECUTABLE} pkey -in ${VELMORIN_PACK_SIGNING_KEY} -pubout
  OUTPUT_VARIABLE public_pem RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT public_pem MATCHES "\nMCowBQYDK2VwAyEA([A-Za-z0-9+/]+=)\n")
  message(FATAL_ERROR "${VELMORIN_PACK_SIGNING_KEY} is not an Ed25519 private key: ${error}")
endif()
set(VELMORIN_PACK_KEY "${CMAKE_MATCH_1}")

if(VELMORIN_SHIPPED_PACK STREQUAL "")
  set(VELMORIN_SHIPS_SAMPLE ON)
else()
  set(VELMORIN_SHIPS_SAMPLE OFF)
endif()
