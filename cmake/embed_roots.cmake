# cmake -DINPUT=<pem bundle> -DOUTPUT=<generated .cpp> -P embed_roots.cmake
# Turns the CA bundle into the program's embedded root bundle, one raw string per certificate
# line block so no single literal grows unreasonably.
file(READ "${INPUT}" pem)
string(FIND "${pem}" ")PEM\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the CA bundle contains the literal delimiter")
endif()
string(FIND "${pem}" "BEGIN CERTIFICATE" first)
if(first EQUAL -1)
  message(FATAL_ERROR "no certificate in ${INPUT}")
endif()
string(REPLACE "-----END CERTIFICATE-----" "-----END CERTIFICATE-----)PEM\"\nR\"PEM(" pem "${pem}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}; do not edit.\n"
  "#include \"platform/http/embedded_roots.h\"\n\n"
  "namespace bp::http {\n\n"
  "static const char kEmbeddedRoots[] =\nR\"PEM(${pem})PEM\";\n\n"
  "std::string_view EmbeddedRootsPem() { return {kEmbeddedRoots, sizeof(kEmbeddedRoots) - 1}; }\n\n"
  "}  // namespace bp::http\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
