#pragma once
// Every declaration of the VST3 binary interface that the plug-in and its hosts use.

#include "platform/vst3/base.h"
#include "platform/vst3/component.h"
#include "platform/vst3/controller.h"
#include "platform/vst3/factory.h"
#include "platform/vst3/processor.h"
#include "platform/vst3/stream.h"
#include "platform/vst3/view.h"
