// mvcli's subcommands: one table. Each entry names the command, its usage
// line and summary for --help, the options it takes, a check of its own
// words (may be NULL: it takes none) and the function that runs it.
#pragma once

#include <cstdint>
#include <string>

#include "mvcli/MVCLIArguments.h"

struct MVCLICommand {
    const char *name;
    const char *usage;
    const char *summary;
    uint32_t options;  // kMVCLIOption... bits
    // Checks and takes the command's words (options->words); false with the
    // line to print in *error.
    bool (*parseWords)(MVCLIOptions *options, std::string *error);
    // Runs the command; answers the exit code.
    int (*run)(const MVCLIOptions &options);
};

// The table, ended by an entry whose name is NULL.
const MVCLICommand *MVCLICommands(void);
const MVCLICommand *MVCLIFindCommand(const std::string &name);
// The --help text.
std::string MVCLIHelpText(void);

// The program: parses, prints a refusal or the help, runs the command.
int MVCLIMain(int argc, const char *const *argv);
