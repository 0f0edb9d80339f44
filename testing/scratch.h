// A profile of a test's own, in a scratch folder removed afterwards, for
// tests that run the programs as processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/profile.h"

class ScratchProfile : public testing::Test {
 protected:
  // What the tests make stands for the user's own files, which the store
  // takes only when no one else may read them.
  void SetUp() override {
    umask(077);
  }
  void TearDown() override {
    std::filesystem::remove_all(scratch);
  }
  std::filesystem::path scratch = ScratchFolder();
  std::string profile = scratch / "desktop.db";
  std::string line = "pmwp: " + profile + ": ";  // how the store's lines begin
};
