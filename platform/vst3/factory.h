/*
 * Fixes the byte layout and vtable order through which a host lists a module's classes and creates
 * them. The host passes in a record for the factory to fill, so both sides must agree on every
 * offset; the size assertions stop the build when a changed field alters a total. Each newer
 * factory interface derives from the one before and appends its slots, so the older slots keep
 * their positions.
 */
#pragma once
// The plug-in factory interfaces and their class-information records, and IPluginBase.

#include "platform/vst3/base.h"

namespace Steinberg {

struct PFactoryInfo {
  enum FactoryFlags : int32 {
    kNoFlags = 0,
    kClassesDiscardable = 1,
    kLicenseCheck = 2,
    kComponentNonDiscardable = 8,
    kUnicode = 16,
  };
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};
static_assert(sizeof(PFactoryInfo) == 452);

struct PClassInfo {
  enum ClassCardinality : int32 { kManyInstances = 0x7FFFFFFF };
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};
static_assert(sizeof(PClassInfo) == 116);

struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};
static_assert(sizeof(PClassInfo2) == 440);

// Only name, vendor, version and sdkVersion are 16-bit here; category and subCategories stay
// 8-bit, so they can be copied unconverted from a PClassInfo2.
struct PClassInfoW {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char16 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};
// 16 + 4 + 32 + 128 + 4 + 128 + 3 * 128 = 696, with no padding.
static_assert(sizeof(PClassInfoW) == 696);

class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
  SORVEX_VST3_IID(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32 countClasses() = 0;
  virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
  // cid and iid are 16 raw id bytes, not text.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
  SORVEX_VST3_IID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
};

class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;
  SORVEX_VST3_IID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
  SORVEX_VST3_IID(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
};

}  // namespace Steinberg
