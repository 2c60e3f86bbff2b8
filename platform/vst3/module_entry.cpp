// The module's load and unload entry points. Only the first entry and the last exit of nested
// pairs do anything; an exit without a matching entry fails.

#include <mutex>

#include "platform/vst3/plugin_factory.h"

namespace {
std::mutex gModuleMutex;
int gEntryCount = 0;
void* gModuleHandle = nullptr;
}  // namespace

SORVEX_VST3_EXPORT bool ModuleEntry(void* handle) {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  if (gEntryCount++ == 0) gModuleHandle = handle;
  return true;
}

SORVEX_VST3_EXPORT bool ModuleExit() {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  if (gEntryCount == 0) return false;
  if (--gEntryCount == 0) gModuleHandle = nullptr;
  return true;
}
