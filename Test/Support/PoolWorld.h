// A fake firmware recorded in the loader's globals, for tests of code that
// only needs the boot services (pool, lookups).
#pragma once

#include <gtest/gtest.h>

#include "Binding/LoaderGlobals.h"
#include "FakeFirmware.h"

namespace Fake {

class PoolWorld : public testing::Test {
 protected:
  PoolWorld() {
    LoaderGlobals = {};
    LoaderGlobals.SystemTable = Firmware.SystemTable();
    LoaderGlobals.BootServices = Firmware.BootServices();
  }
  ~PoolWorld() override {
    EXPECT_EQ(Firmware.Faults, std::vector<std::string>{});
    LoaderGlobals = {};
  }

  // Frees a returned buffer through the firmware, as its owner must.
  void Release(VOID *Buffer) {
    if (Buffer != nullptr) {
      EXPECT_EQ(Firmware.FreePool(Buffer), EFI_SUCCESS);
    }
  }

  UINTN AllocationsMade() const { return Firmware.Allocations().size(); }

  FakeFirmware Firmware;
};

}  // namespace Fake
