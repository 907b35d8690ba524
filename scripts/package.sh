#!/usr/bin/env bash
# Builds the installable packages into dist/:
#   scripts/package.sh linux     dist/agent_<version>_amd64.deb  (Release build, dpkg-deb)
#   scripts/package.sh windows   dist/agent-<version>-x64.msi    (windows preset, wixl)
# The version is the project's (CMakeLists.txt). Needs what scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
jobs=$(nproc)
version=$(sed -n 's/^project(agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p dist
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
CONF_FILES=(conf.json conf_kymo.json conf_mavro.json conf_assistant.json logs_config.xml)

linux() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target agent
  local pkg="$stage/pkg" deb="dist/agent_${version}_amd64.deb"
  install -d -m 0755 "$pkg/DEBIAN" "$pkg/opt/agent" "$pkg/lib/systemd/system" \
    "$pkg/usr/share/doc/agent" "$pkg/usr/share/lintian/overrides"
  install -m 0755 build/release/agent "$pkg/opt/agent/agent"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/opt/agent/agent"
  for f in "${CONF_FILES[@]}"; do install -m 0644 "packaging/$f" "$pkg/opt/agent/$f"; done
  install -m 0644 packaging/agent.service "$pkg/lib/systemd/system/agent.service"
  install -m 0644 packaging/debian/copyright "$pkg/usr/share/doc/agent/copyright"
  gzip -9n <packaging/debian/changelog >"$pkg/usr/share/doc/agent/changelog.gz"
  chmod 0644 "$pkg/usr/share/doc/agent/changelog.gz"
  install -m 0644 packaging/debian/lintian-overrides "$pkg/usr/share/lintian/overrides/agent"
  install -m 0644 packaging/debian/conffiles "$pkg/DEBIAN/conffiles"
  for s in postinst prerm postrm; do install -m 0755 "packaging/debian/$s" "$pkg/DEBIAN/$s"; done

  # The shared libraries the agent links decide its dependencies (dpkg-shlibdeps wants a
  # debian/control beside it).
  mkdir -p "$stage/shlibs/debian"
  printf 'Source: agent\n\nPackage: agent\nArchitecture: amd64\n' >"$stage/shlibs/debian/control"
  local depends
  depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$pkg/opt/agent/agent" |
    sed -n 's/^shlibs:Depends=//p')
  local size
  size=$(du -k -s --exclude=DEBIAN "$pkg" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends, init-system-helpers (>= 1.52)/" \
    packaging/debian/control.in >"$pkg/DEBIAN/control"
  (cd "$pkg" && find opt lib usr -type f -print0 | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
  chmod 0644 "$pkg/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
  echo "$deb: $(stat -c %s "$deb") bytes"
}

windows() {
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs" --target agent korvane
  local msi="dist/agent-${version}-x64.msi"
  msi_build "$root/$msi" yes
  echo "$msi: $(stat -c %s "$msi") bytes"
}

# msi_build OUT START_SERVICE: the installer from packaging/windows/agent.wxs and the Windows
# build. wixl takes sources relative to where it runs, and writes neither Permanent nor
# NeverOverwrite: both are set here in the Component table of the configuration files.
msi_build() {
  local out="$1" start="$2"
  local dir="$stage/msi-$start"
  mkdir -p "$dir/bin" "$dir/conf"
  cp build/windows/agent.exe build/windows/korvane.exe "$dir/bin/"
  x86_64-w64-mingw32-strip "$dir/bin/"*.exe
  for f in "${CONF_FILES[@]}"; do cp "packaging/$f" "$dir/conf/"; done
  (cd "$dir" && wixl -a x64 -D Version="$version" -D BinDir=bin -D ConfDir=conf \
    -D StartService="$start" "$root/packaging/windows/agent.wxs" -o agent.msi)
  (cd "$dir" && msiinfo export agent.msi Component >Component.idt &&
    awk -F'\t' 'BEGIN { OFS = "\t" }
      NR > 3 && ($1 ~ /^Conf/ || $1 == "LogsConfig") { $4 += (1 - int($4 / 16) % 2) * 16 + (1 - int($4 / 128) % 2) * 128 } { print }' \
      Component.idt >Component.new && mv Component.new Component.idt &&
    msibuild agent.msi -i Component.idt)
  cp "$dir/agent.msi" "$out"
}

case "${1:-}" in
  linux) linux ;;
  windows) windows ;;
  # The installer test's variant, whose install leaves the service stopped (see agent.wxs).
  windows-nostart) msi_build "$root/${2:?output path}" no ;;
  *) echo "usage: scripts/package.sh linux|windows" >&2; exit 2 ;;
esac
