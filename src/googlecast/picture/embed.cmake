# Writes OUTPUT, a C++ source defining MVOCastMirroringAudioOnlyPicture over
# the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from picture/audio-only.h264 by picture/embed.cmake.\n"
  "#include \"googlecast/MVOCastMirroringConnection.h\"\n\n"
  "namespace {\nconst uint8_t kPicture[${length}] = {\n${bytes}};\n}\n\n"
  "const uint8_t *MVOCastMirroringAudioOnlyPicture(size_t *length)\n{\n"
  "    if (length) *length = sizeof(kPicture);\n    return kPicture;\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
