# Development code-signing identities and the signing of built files.
#
# At configure time, once per build folder, this makes (with the openssl command) in
# ${QUILLON_SIGNING_DIR} (<build>/signing, mode 0700; keys 0600, never in the source tree):
#   maker-ca.pem / maker-ca.key       the development maker's certificate authority
#   maker-leaf.pem / maker-leaf.key   the maker's code-signing leaf, issued by maker-ca
#   vendor-root.pem / vendor-root.key the "platform vendor" root that the install trusts at
#                                     <root>/etc/velt/platform-anchor.pem
#   vendor-leaf.pem / vendor-leaf.key the vendor's code-signing leaf (signs the vendor-tool
#                                     stand-ins, checked with "anchor apple")
# and sets the cache variable QUILLON_CERTIFICATE_HASH (FORCE) to the SHA-1 of maker-leaf.pem's
# DER form, lower-case hex: the "cert leaf" hash the programs pin (Theme::certificateHash()).
#
# Variables: QUILLON_SIGNING_DIR, QUILLON_MAKER_CERT, QUILLON_MAKER_KEY, QUILLON_MAKER_CHAIN,
# QUILLON_VENDOR_ROOT, QUILLON_VENDOR_CERT, QUILLON_VENDOR_KEY, QUILLON_CODESIGN_TOOL (the signing
# tool: the target velt-codesign unless set to a path).
#
# quillon_sign(<target-or-file> IDENTIFIER <id> [VENDOR])
#   Signs the built file after each build: a target's file POST_BUILD, or a file (absolute path,
#   produced by some other rule of the build) through a custom target that rebuilds "<file>.sig"
#   whenever the file changes. VENDOR signs with the vendor leaf instead of the maker's.

find_program(QUILLON_OPENSSL_EXECUTABLE openssl REQUIRED)

set(QUILLON_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
set(QUILLON_MAKER_CERT "${QUILLON_SIGNING_DIR}/maker-leaf.pem")
set(QUILLON_MAKER_KEY "${QUILLON_SIGNING_DIR}/maker-leaf.key")
set(QUILLON_MAKER_CHAIN "${QUILLON_SIGNING_DIR}/maker-ca.pem")
set(QUILLON_VENDOR_ROOT "${QUILLON_SIGNING_DIR}/vendor-root.pem")
set(QUILLON_VENDOR_CERT "${QUILLON_SIGNING_DIR}/vendor-leaf.pem")
set(QUILLON_VENDOR_KEY "${QUILLON_SIGNING_DIR}/vendor-leaf.key")
if(NOT DEFINED QUILLON_CODESIGN_TOOL)
  set(QUILLON_CODESIGN_TOOL velt-codesign)
endif()

function(_quillon_openssl)
  execute_process(COMMAND ${QUILLON_OPENSSL_EXECUTABLE} ${ARGN}
                  WORKING_DIRECTORY ${QUILLON_SIGNING_DIR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${result}):\n${out}${err}")
  endif()
endfunction()

# A self-signed CA (name, subject).
function(_quillon_make_root name subject)
  _quillon_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                   -keyout ${name}.key -out ${name}.pem -days 3650 -subj ${subject}
                   -addext basicConstraints=critical,CA:TRUE
                   -addext keyUsage=critical,keyCertSign,cRLSign)
endfunction()

# A code-signing leaf (name, subject) issued by the CA `issuer`.
function(_quillon_make_leaf name subject issuer serial)
  file(WRITE ${QUILLON_SIGNING_DIR}/${name}.ext
       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
       "extendedKeyUsage=codeSigning\n")
  _quillon_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                   -keyout ${name}.key -out ${name}.csr -subj ${subject})
  _quillon_openssl(x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key
                   -set_serial ${serial} -days 3650 -extfile ${name}.ext -out ${name}.pem)
  file(REMOVE ${QUILLON_SIGNING_DIR}/${name}.csr ${QUILLON_SIGNING_DIR}/${name}.ext)
endfunction()

if(NOT EXISTS ${QUILLON_MAKER_CERT} OR NOT EXISTS ${QUILLON_VENDOR_CERT})
  message(STATUS "Generating development signing identities in ${QUILLON_SIGNING_DIR}")
  file(REMOVE_RECURSE ${QUILLON_SIGNING_DIR})
  file(MAKE_DIRECTORY ${QUILLON_SIGNING_DIR})
  file(CHMOD ${QUILLON_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  _quillon_make_root(maker-ca "/O=Quillon Development/CN=Quillon Development Maker CA")
  _quillon_make_leaf(maker-leaf "/O=Quillon Development/CN=Quillon Development Code Signing"
                     maker-ca 1001)
  _quillon_make_root(vendor-root "/O=Platform Vendor (development)/CN=Platform Vendor Root CA")
  _quillon_make_leaf(vendor-leaf "/O=Platform Vendor (development)/CN=Platform Vendor Code Signing"
                     vendor-root 2001)
  file(GLOB _quillon_keys ${QUILLON_SIGNING_DIR}/*.key)
  file(CHMOD ${_quillon_keys} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

execute_process(COMMAND ${QUILLON_OPENSSL_EXECUTABLE} x509 -in ${QUILLON_MAKER_CERT} -outform DER
                        -out ${QUILLON_SIGNING_DIR}/maker-leaf.der
                RESULT_VARIABLE _quillon_der_result)
if(NOT _quillon_der_result EQUAL 0)
  message(FATAL_ERROR "cannot read ${QUILLON_MAKER_CERT}")
endif()
file(SHA1 ${QUILLON_SIGNING_DIR}/maker-leaf.der _quillon_maker_hash)
string(TOLOWER "${_quillon_maker_hash}" _quillon_maker_hash)
set(QUILLON_CERTIFICATE_HASH "${_quillon_maker_hash}"
    CACHE STRING "SHA-1 of the leaf certificate that signs the deliverables (40 lower-case hex digits)"
    FORCE)

function(quillon_sign what)
  cmake_parse_arguments(S "VENDOR" "IDENTIFIER" "" ${ARGN})
  if(NOT S_IDENTIFIER OR NOT S_IDENTIFIER MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "quillon_sign(${what}): IDENTIFIER must match [A-Za-z0-9._-]+")
  endif()
  if(S_VENDOR)
    set(identity --cert ${QUILLON_VENDOR_CERT} --key ${QUILLON_VENDOR_KEY})
  else()
    set(identity --cert ${QUILLON_MAKER_CERT} --key ${QUILLON_MAKER_KEY}
                 --chain ${QUILLON_MAKER_CHAIN})
  endif()
  set(command ${QUILLON_CODESIGN_TOOL} sign --identifier ${S_IDENTIFIER} ${identity})
  if(TARGET ${what})
    add_custom_command(TARGET ${what} POST_BUILD COMMAND ${command} $<TARGET_FILE:${what}>
                       COMMENT "Signing ${what} as ${S_IDENTIFIER}" VERBATIM)
    if(NOT IS_ABSOLUTE "${QUILLON_CODESIGN_TOOL}")
      add_dependencies(${what} ${QUILLON_CODESIGN_TOOL})
    endif()
  else()
    if(NOT IS_ABSOLUTE "${what}")
      message(FATAL_ERROR "quillon_sign(${what}): a file to sign needs an absolute path")
    endif()
    get_filename_component(name "${what}" NAME)
    string(MAKE_C_IDENTIFIER "${what}" id)
    add_custom_command(OUTPUT ${what}.sig COMMAND ${command} ${what}
                       DEPENDS ${what} ${QUILLON_CODESIGN_TOOL}
                       COMMENT "Signing ${name} as ${S_IDENTIFIER}" VERBATIM)
    add_custom_target(quillon_sign${id} ALL DEPENDS ${what}.sig)
  endif()
endfunction()
