#!/usr/bin/env bash
# The Windows release archive, in one command: builds the windows-release preset (Release, no
# tests, in build/windows-release) and zips what it installs into
# build/windows-release/package/qem-<version>-windows-x64.zip: the tool, qem.dll with its import
# library, the public headers, the CMake package and pkg-config files, the examples, the README,
# the license when the tree has one, and the notices of the libraries built into the programs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-packages.sh
bash scripts/build-windows-deps.sh
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j2
(cd build/windows-release && cpack --config CPackConfig.cmake)
ls -l build/windows-release/package/*.zip
