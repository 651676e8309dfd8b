#pragma once

// For what a process does once (the first log sink, the logger's start): runs the
// statement in a new run of the test program, so that it holds whatever tests ran
// before it in this one. gtest's "threadsafe" death-test style re-executes the
// program for this test alone; the statement's failures fail the test.

#include <cstdlib>

#include <gtest/gtest.h>

#define PT_IN_FRESH_PROCESS(statement)                                      \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                         \
    EXPECT_EXIT(                                                            \
        {                                                                   \
          statement;                                                        \
          std::exit(::testing::Test::HasFailure() ? 1 : 0);                 \
        },                                                                  \
        ::testing::ExitedWithCode(0), "");                                  \
  } while (0)
