#!/usr/bin/env bash
# Builds both packages and tests them: lintian on the Debian package, systemd-analyze on its unit
# as unpacked, the package unpacked into a temporary root with its agent run against the
# simulator, and the Windows installer under Wine (install, the service running the agent, a
# restart after the agent is ended, the stop notice, the uninstall). The tests are in the default
# build's e2e_tests (LinuxPackageE2E, WindowsPackageE2E).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
[ -x build/default/e2e_tests ] || { echo "test-packages: build the default preset's e2e_tests first" >&2; exit 1; }
version=$(sed -n 's/^project(agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="dist/agent_${version}_amd64.deb"
msi="dist/agent-${version}-x64.msi"
nostart="build/windows/agent-${version}-x64-nostart.msi"

bash scripts/package.sh linux
# Errors and warnings fail; the package's own overrides (packaging/debian/lintian-overrides) say
# why each is accepted.
lintian --fail-on error,warning --tag-display-limit 0 "$deb"

# The unit as packaged, its paths moved into a root that holds the package's files (--root
# would also need the system's own units there). verify exits 0 on what it only warns about, so
# any output fails.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/pkg"
sed "s#/opt/agent#$root/pkg/opt/agent#g" "$root/pkg/lib/systemd/system/agent.service" \
  >"$root/agent.service"
verify=$(systemd-analyze verify "$root/agent.service" 2>&1) || true
if [ -n "$verify" ]; then
  echo "systemd-analyze verify on the unit:" >&2
  echo "$verify" >&2
  exit 1
fi

bash scripts/package.sh windows
bash scripts/package.sh windows-nostart "$nostart"
ls -l "$deb" "$msi"

AGENT_DEB="$PWD/$deb" AGENT_MSI="$PWD/$msi" AGENT_MSI_NOSTART="$PWD/$nostart" \
  ./build/default/e2e_tests --gtest_filter='LinuxPackageE2E.*:WindowsPackageE2E.*'
