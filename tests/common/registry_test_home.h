// A private VELMORA_HOME, and with it a private registry store, for one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class RegistryTestHome : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/velmora-common-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        setenv("VELMORA_HOME", home_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::string home_;
};
