#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent:
# apt-get runs only when a package is missing, npm only when a module is.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ lld pkg-config ccache clang-format
  libssl-dev libsodium-dev zlib1g-dev libzstd-dev libcurl4-openssl-dev
  libcpp-httplib-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev libglib2.0-dev libisal-dev libsnappy-dev
  dbus gnome-keyring libsecret-tools ca-certificates
  awscli ceph-mon ceph-osd radosgw ceph-common curl
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth fonts-dejavu-core chromium locales python3-gi python3-dbus
  python3 python3-nacl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js may come from outside Debian; install Debian's only when none is there.
if ! command -v node >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The Turkish locale, for tests that machine text ignores the user's locale.
if ! locale -a 2>/dev/null | grep -qi '^tr_TR\.utf-\?8$'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
fi

# Test-only npm modules live in a folder git ignores.
if [ ! -f .npm/node_modules/s3rver/package.json ]; then
  mkdir -p .npm
  npm install --silent --no-audit --no-fund --prefix .npm s3rver@3.7.1 >/dev/null
fi
if [ "$(node -p 'require("./.npm/node_modules/playwright-core/package.json").version' 2>/dev/null)" != "1.66.0" ]; then
  mkdir -p .npm
  npm install --silent --no-audit --no-fund --prefix .npm playwright-core@1.66.0 >/dev/null
fi

# The page's escaping template library, pinned with its integrity hash by
# frontend/package-lock.json and embedded into the program at build time.
# Installed only when missing or when the lock names another version, so a
# machine that has it builds offline.
want=$(node -p 'require("./frontend/package-lock.json").packages["node_modules/lit-html"].version')
have=$(node -p 'require("./frontend/node_modules/lit-html/package.json").version' 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  npm ci --silent --no-audit --no-fund --prefix frontend >/dev/null
fi
