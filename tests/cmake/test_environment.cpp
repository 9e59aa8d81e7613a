// mv_add_test(... ENV A=1 B=2 ...) hands every variable to each case, not
// only the first one, and keeps values with ':' and '=' whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

static std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "<unset>";
}

TEST(TestEnvironment, EveryVariableReachesTheTest)
{
    EXPECT_EQ(Env("MV_TEST_ENV_FIRST"), "1");
    EXPECT_EQ(Env("MV_TEST_ENV_SECOND"), "two");
    EXPECT_EQ(Env("MV_TEST_ENV_THIRD"), "a:b=c");
}

TEST(TestEnvironment, SecondCaseGetsThemToo)
{
    EXPECT_EQ(Env("MV_TEST_ENV_SECOND"), "two");
}
