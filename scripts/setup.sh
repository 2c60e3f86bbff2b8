#!/bin/sh
# Installs the Debian 12 packages that the build and the tests need. Quick when all is there.
set -e
PACKAGES="cmake make g++ pkg-config
libgtest-dev libgmock-dev libbenchmark-dev
libonnx-dev libprotobuf-dev protobuf-compiler
libfftw3-dev libinih-dev nlohmann-json3-dev libstb-dev libarchive-dev
libcurl4-openssl-dev libssl-dev libcairo2-dev libfontconfig-dev libfreetype-dev libx11-dev
libxtst-dev xvfb xauth fonts-dejavu-core fonts-symbola x11-xkb-utils xkb-data
libsndfile1-dev python3 python3-numpy"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
