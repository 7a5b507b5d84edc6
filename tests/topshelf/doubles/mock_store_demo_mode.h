/*
 * Reports store demo mode as the test programs it, otherwise off.
 */
#pragma once

#include <gmock/gmock.h>

#include "platform/store_demo_mode.h"

class MockStoreDemoMode : public StoreDemoModeService {
 public:
  MOCK_METHOD(bool, isRunningInStoreDemoMode, (), (override));
};
