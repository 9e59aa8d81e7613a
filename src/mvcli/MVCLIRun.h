// The commands mvcli runs; each answers the exit code.
#pragma once

#include <string>

#include "mvcli/MVCLIArguments.h"

// No command: the engine's own receiver on loopback, sent to a few seconds.
int MVCLIRunLoopback(const MVCLIOptions &options);
int MVCLIRunList(const MVCLIOptions &options);
int MVCLIRunSources(const MVCLIOptions &options);
int MVCLIRunConnect(const MVCLIOptions &options);
int MVCLIRunStop(const MVCLIOptions &options);
int MVCLIRunPasswordForget(const MVCLIOptions &options);
// remote serve | remote paired | remote unpair ID; the words are checked by
// MVCLIParseRemoteWords.
int MVCLIRunRemote(const MVCLIOptions &options);
bool MVCLIParseRemoteWords(MVCLIOptions *options, std::string *error);
