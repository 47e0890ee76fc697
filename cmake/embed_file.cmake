# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=NAME -P embed_file.cmake
# Writes a C++ source that defines the bytes of INPUT as
# vorn::embedded::NAME (unsigned char array) and NAME_SIZE.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time.\n"
  "#include <cstddef>\n"
  "namespace vorn::embedded {\n"
  "extern const unsigned char ${SYMBOL}[${size} + 1] = {\n${bytes}0};\n"
  "extern const std::size_t ${SYMBOL}_SIZE = ${size};\n"
  "}  // namespace vorn::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
