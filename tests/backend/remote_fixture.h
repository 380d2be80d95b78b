#pragma once
// A settings holder with a service key and a running stand-in, for tests of the remote clients.
#include <gtest/gtest.h>

#include <memory>

#include "backend/config_manager.h"
#include "support/standin.h"
#include "support/test_support.h"

namespace pictavo::testing {

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest()
      : home_("HOME", dir_.path()), proxy_("PICTAVO_PROXY", std::nullopt), tmp_("TMPDIR", makeTmp()),
        config_(std::move(ConfigManager::NewAt(dir_.file("pictavo.config")).value())) {
    EXPECT_TRUE(config_->UpdateAPIKey(Standin::kApiKey));
  }

  std::string makeTmp() {
    std::string tmp = dir_.file("tmp");
    ::mkdir(tmp.c_str(), 0700);
    return tmp;
  }

  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv proxy_;
  ScopedEnv tmp_;
  std::unique_ptr<ConfigManager> config_;
  Standin standin_;
};

}  // namespace pictavo::testing
