# Writes a C++ source that holds a text file as a string constant:
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DNAME=karvel_cli::server_page -P embed.cmake
file(READ "${INPUT}" text)
string(REGEX REPLACE "::[^:]+$" "" space "${NAME}")
string(REGEX REPLACE "^.*::" "" name "${NAME}")
file(WRITE "${OUTPUT}" "// Made from ${INPUT} by cmake/embed.cmake; edit that file instead.\n"
  "namespace ${space} {\nextern const char *const ${name};\nconst char *const ${name} = R\"embedded_text(${text})embedded_text\";\n}\n")
