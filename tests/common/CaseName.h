#pragma once
// Names each case of a parameterised test by its `name` member, the fourth argument of
// INSTANTIATE_TEST_SUITE_P: a test's name then says which case it runs and is the same on every run.
// gtest refuses a name that is not letters, digits and underscores, or that a suite already has.
#include <gtest/gtest.h>

#include <string>

struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};
