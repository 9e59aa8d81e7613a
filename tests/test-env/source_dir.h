// Where the tests find the source folder and the committed fixtures: read at
// run time from a small library that each build folder generates, and not
// compiled into every test as a definition, so that a clone in another folder
// reuses what the compiler cache holds. Included in every test and benchmark
// program (-include); the macros are C strings, not literals: write
// std::string(MV_SOURCE_DIR) + "/tests/...".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
const char *mv_test_source_dir(void);
const char *mv_test_fixtures_dir(void);
#ifdef __cplusplus
}
#endif

#define MV_SOURCE_DIR (mv_test_source_dir())
#define MV_FIXTURES_DIR (mv_test_fixtures_dir())
