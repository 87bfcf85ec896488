#!/usr/bin/env bash
# Builds the Debian package from a build directory (default build/, as scripts/test.sh leaves
# it), lists it, and fails when a file a desktop installation needs is missing from it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/CPackConfig.cmake" ] || cmake -S . -B "$build_dir" -G Ninja
cmake --build "$build_dir" -j"$(nproc)"
rm -f "$build_dir"/palaverkit_*.deb
(cd "$build_dir" && cpack -G DEB)
deb=$(ls "$build_dir"/palaverkit_*.deb)
dpkg-deb --info "$deb"
listing=$(dpkg-deb --contents "$deb")
echo "$listing"
paths=$(awk '{print $6}' <<<"$listing")
app_id=io.github.palaverkit.PalaverKit
expected=(
    ./usr/bin/palaverkit ./usr/bin/samloopback
    ./usr/share/palaverkit/about.html ./usr/share/palaverkit/qss/Dark.qss ./usr/share/palaverkit/qss/Light.qss
    ./usr/share/applications/$app_id.desktop ./usr/share/metainfo/$app_id.metainfo.xml
)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/palaverkit.png")
done
status=0
for path in "${expected[@]}"; do
    grep -qxF "$path" <<<"$paths" || { echo "missing from $deb: $path" >&2; status=1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
grep -q libqt6widgets6 <<<"$depends" || { echo "$deb does not depend on Qt" >&2; status=1; }
grep -q libqrencode4 <<<"$depends" || { echo "$deb does not depend on libqrencode4 (the address's QR code)" >&2; status=1; }
exit $status
