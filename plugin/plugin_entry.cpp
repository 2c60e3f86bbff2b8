// The module's factory: one audio effect class, Sorvex Voice.

#include "editor/editor_setup.h"
#include "platform/vst3/plugin_factory.h"
#include "plugin/plugin_class_info.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

// The registered create function: a new instance, handed out as its audio-processor interface.
Steinberg::FUnknown* createPluginInstance(void*) {
  SorvexIntegratedPOC* plugin = makePluginInstance();
  installEditor(*plugin);
  return static_cast<Steinberg::Vst::IAudioProcessor*>(plugin);
}

Steinberg::PluginFactory* buildFactory() {
  auto* factory = new Steinberg::PluginFactory(sorvexFactoryInfo());
  factory->registerClass(sorvexClassInfo(), &createPluginInstance);
  return factory;
}

}  // namespace
}  // namespace sorvex

SORVEX_VST3_EXPORT Steinberg::IPluginFactory* GetPluginFactory() {
  return Steinberg::sharedPluginFactory(&sorvex::buildFactory);
}
