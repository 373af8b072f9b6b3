#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a small program against
# it twice: through find_package(Cardloom) and through pkg-config.
#   check-install.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$1 source=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/cardloom/cardloom.h lib/cmake/Cardloom/CardloomConfig.cmake lib/pkgconfig/cardloom.pc; do
  [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# No internal header is installed.
if find "$work/prefix/include" -name '*.h' | grep -v '/include/cardloom/' | grep -q .; then
  echo "headers outside include/cardloom installed"; exit 1
fi

cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"

PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --static --cflags --libs cardloom >"$work/flags"
# shellcheck disable=SC2046
"$cxx" -std=c++20 "$source/tests/install/consumer/main.cpp" -o "$work/consumer-pc" $(cat "$work/flags")
"$work/consumer-pc"
