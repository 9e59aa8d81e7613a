#include "audio-tools/TWAudioFormat.h"

void TWAudioFormatDummy(void) {}
