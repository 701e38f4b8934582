# Turns a data file into a C++ source that holds its bytes, for files the binaries carry inside:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DNAME=<identifier> -P embed_file.cmake
# The source defines qv::<NAME>Bytes (the bytes and a terminating zero) and qv::<NAME>Length
# (the count of bytes, without the zero).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace qv {\n"
  "extern const unsigned char ${NAME}Bytes[];\n"
  "extern const std::size_t ${NAME}Length;\n"
  "const unsigned char ${NAME}Bytes[] = {${bytes}0x00};\n"
  "const std::size_t ${NAME}Length = ${length};\n"
  "}  // namespace qv\n")
# Only a changed source is rewritten, so that an unchanged file rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
