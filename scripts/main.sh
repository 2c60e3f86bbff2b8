#!/bin/sh
# Sets the machine up, builds the plug-in bundle in Release and renders the sample voice file
# through it with the bundled model.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSORVEX_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)"
if [ -x build/release/tools/render/sorvex-render ]; then
  mkdir -p out
  build/release/tools/render/sorvex-render --set clear_voice=60 --set boost=40 \
    tools/samples/voice.wav out/voice-processed.wav
  echo "Rendered out/voice-processed.wav"
fi
