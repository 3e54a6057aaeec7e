#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running QZ Control needs.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

PACOTES=(
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev
  libsodium-dev libssl-dev libcurl4-openssl-dev libpcre2-dev
  libzip-dev zip zlib1g-dev libbrotli-dev brotli
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  uuid-dev libasound2-dev librtmidi-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libx11-dev libcairo2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg sndfile-programs libsndfile1-dev libsoxr-dev mpg123 lame
  python3 python3-websockets python3-numpy python3-decorator python3-cryptography python3-ubjson
  xvfb xauth x11-apps x11-utils sox libsox-fmt-mp3
  chromium nodejs clang
  nginx-light openssl dbus python3-dbusmock python3-dbus python3-gi gnome-keyring iproute2 liblo-dev util-linux
  # The hostile-argument pass runs the program in a sandbox where only its home is writable.
  bubblewrap
  jackd2 libjack-jackd2-dev python3-jack-client
  # A test package: real VST3 plug-ins nobody here wrote (/usr/lib/vst3), which the plug-in
  # tests run beside our own test bundles.
  zam-plugins
  # The libFuzzer harnesses (scripts/fuzz.sh): clang-19 with its sanitizer runtimes, lld, and
  # llvm-19 for the symbolizer that puts names and lines into a crash's stack.
  clang-19 libclang-rt-19-dev lld-19 llvm-19
  # The page's WebAssembly modules: clang-19's wasm32 target with libc++ and wasi-libc.
  wasi-libc libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32
)

# npm comes with some builds of nodejs and as a package of its own with Debian's.
if ! command -v npm >/dev/null 2>&1; then PACOTES+=(npm); fi

# The npm projects the tests use, installed here once, before any test runs (a test never
# installs them): the independent implementations that the store tests check against
# (tests/cripto), and the Chromium driver of the page tests (frontend/tests). Each is installed
# again only when its lock file is newer than what npm last installed.
instalar_npm() {
  local raiz pasta
  raiz="$(cd "$(dirname "$0")/.." && pwd)"
  for pasta in "$raiz/tests/cripto" "$raiz/frontend/tests"; do
    if [ ! -f "$pasta/node_modules/.package-lock.json" ] ||
       [ "$pasta/package-lock.json" -nt "$pasta/node_modules/.package-lock.json" ]; then
      (cd "$pasta" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
}

faltam=()
for p in "${PACOTES[@]}" python3-scipy; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltam+=("$p")
done
if [ ${#faltam[@]} -eq 0 ]; then
  instalar_npm
  exit 0
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACOTES[@]}"

# Debian's python3-scipy depends on python3-pythran, a build-time compiler that drags in the
# Boost 1.74 headers, which cannot sit beside Boost 1.81. SciPy never imports it at run time,
# so an empty stand-in package satisfies the dependency.
if ! dpkg -s python3-scipy >/dev/null 2>&1; then
  if ! dpkg -s python3-pythran >/dev/null 2>&1; then
    tmp=$(mktemp -d)
    mkdir -p "$tmp/pkg/DEBIAN"
    cat > "$tmp/pkg/DEBIAN/control" <<CTL
Package: python3-pythran
Version: 0.0-qz1
Architecture: all
Maintainer: QZ Control developers <dev@localhost>
Description: empty stand-in so that python3-scipy installs beside Boost 1.81
CTL
    dpkg-deb --build "$tmp/pkg" "$tmp/python3-pythran.deb" >/dev/null
    $SUDO dpkg -i "$tmp/python3-pythran.deb" >/dev/null
    rm -rf "$tmp"
  fi
  $SUDO apt-get install -y -qq --no-install-recommends python3-scipy
fi

instalar_npm
