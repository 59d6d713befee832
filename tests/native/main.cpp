// The entry point of the native checks: doctest's runner, which ctest calls once per test case.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
