#pragma once
// The factory and class information of the module.

#include "platform/vst3/vst3.h"

namespace sorvex {

// The class id: the four words 0xF2AEE70D, 0x00DE4F4E, 'SvxP', 'SvxV'. Its 32-digit form is
// F2AEE70D00DE4F4E5376785053767856 on every platform.
inline constexpr Steinberg::FUID kSorvexClassId =
    Steinberg::FUID::fromWords(0xF2AEE70D, 0x00DE4F4E, 0x53767850, 0x53767856);

inline Steinberg::PFactoryInfo sorvexFactoryInfo() {
  Steinberg::PFactoryInfo info{};
  Steinberg::copyString8(info.vendor, "Sorvex", sizeof(info.vendor));
  Steinberg::copyString8(info.url, "", sizeof(info.url));
  Steinberg::copyString8(info.email, "", sizeof(info.email));
  info.flags = Steinberg::PFactoryInfo::kUnicode;
  return info;
}

inline Steinberg::PClassInfo2 sorvexClassInfo() {
  Steinberg::PClassInfo2 c{};
  std::memcpy(c.cid, kSorvexClassId.data, sizeof(c.cid));
  c.cardinality = Steinberg::PClassInfo::kManyInstances;
  Steinberg::copyString8(c.category, Steinberg::Vst::kVstAudioEffectClass, sizeof(c.category));
  Steinberg::copyString8(c.name, "Sorvex Voice", sizeof(c.name));
  c.classFlags = Steinberg::Vst::kSimpleModeSupported;
  Steinberg::copyString8(c.subCategories, "Fx|Dynamics|Restoration", sizeof(c.subCategories));
  Steinberg::copyString8(c.vendor, "Sorvex", sizeof(c.vendor));
  Steinberg::copyString8(c.version, SORVEX_VERSION_TEXT, sizeof(c.version));
  Steinberg::copyString8(c.sdkVersion, "VST 3.8.1", sizeof(c.sdkVersion));
  return c;
}

}  // namespace sorvex
