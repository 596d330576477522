# Turns the pair catalogue (a TSV file) into a C++ source file, so the binary
# reads nothing from a path at run time. cmake -DINPUT=... -DOUTPUT=... -P this
file(READ "${INPUT}" text)
string(FIND "${text}" ")catalogue\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by sessions/embed_pair_catalogue.cmake.\n"
  "namespace lumaglot {\n"
  "extern const char* const APERTIUM_PAIR_CATALOGUE_TSV;\n"
  "const char* const APERTIUM_PAIR_CATALOGUE_TSV = R\"catalogue(${text})catalogue\";\n"
  "}  // namespace lumaglot\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
