#!/usr/bin/env bash
# Installs the Debian 12 packages QZ Control needs, one list per purpose:
#   (no flag)  what building and running the program need (scripts/executar.sh);
#   --testes   what the tests and the benchmarks add, and the two npm projects the tests use
#              (scripts/testar.sh, scripts/medir.sh);
#   --fuzz     what the libFuzzer harnesses add (scripts/fuzz.sh).
# Only Debian's own packages are installed; nothing is built or stood in for on this machine.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

testes=0
fuzz=0
for a in "$@"; do
  case "$a" in
    --testes) testes=1 ;;
    --fuzz) fuzz=1 ;;
    *) echo "usage: $0 [--testes] [--fuzz]" >&2; exit 2 ;;
  esac
done

# Building and running.
PROGRAMA=(
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev
  libsodium-dev libssl-dev libcurl4-openssl-dev libpcre2-dev
  libzip-dev zlib1g-dev libbrotli-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  uuid-dev libasound2-dev librtmidi-dev libjack-jackd2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  # GdkPixbuf's SVG loader, which draws the window's icon from the program's SVG.
  librsvg2-common
  libx11-dev libcairo2-dev
  # The generators of the MP3 tables and of the page's modules run at build time.
  python3
  # The page's WebAssembly modules: clang-19's wasm32 target with libc++ and wasi-libc, and lld.
  clang-19 lld-19 wasi-libc libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32
  # The session bus the program's services talk over.
  dbus
)

# What the tests and the benchmarks add: the test frameworks, independent references (codecs,
# sound tools, numpy), the peers' Python modules, a display, a browser, servers and services.
TESTES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg sndfile-programs libsndfile1-dev libsoxr-dev mpg123 lame zip brotli
  # A FUSE test double of our own: a folder on a share that stops answering.
  fuse3 libfuse3-dev
  python3-websockets python3-numpy python3-decorator python3-cryptography python3-ubjson
  xvfb xauth x11-apps x11-utils sox libsox-fmt-mp3
  # A Wayland compositor with a headless backend, for the window test with no X at all.
  weston
  chromium nodejs clang
  nginx-light openssl python3-dbusmock python3-dbus python3-gi gnome-keyring iproute2 liblo-dev util-linux
  # The hostile-argument pass runs the program in a sandbox where only its home is writable.
  bubblewrap
  # A bad link between network namespaces for the console tests: delay, jitter, loss and
  # duplicates (this kernel has no netem), and partitions.
  vde2 nftables
  jackd2 python3-jack-client
  # A real PipeWire session the device tests start themselves, and ALSA's own tools beside it.
  pipewire pipewire-alsa pipewire-audio-client-libraries wireplumber pipewire-bin dbus alsa-utils
  # A test package: real VST3 plug-ins nobody here wrote (/usr/lib/vst3), which the plug-in
  # tests run beside our own test bundles.
  zam-plugins
  # The install test validates the desktop entry and the AppStream metadata with Debian's tools,
  # and reads the installed program's symbols through its separate debug file with gdb.
  desktop-file-utils appstream gdb
  # The format check a contributor runs before committing (scripts/verificar.sh).
  clang-format
)
# npm comes with some builds of nodejs and as a package of its own with Debian's.
if ! command -v npm >/dev/null 2>&1; then TESTES+=(npm); fi

# The libFuzzer harnesses: clang-19 with its sanitizer runtimes, lld, and llvm-19 for the
# symbolizer that puts names and lines into a crash's stack.
FUZZ=(clang-19 libclang-rt-19-dev lld-19 llvm-19)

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

pacotes=("${PROGRAMA[@]}")
if [ "$testes" = 1 ]; then pacotes+=("${TESTES[@]}"); fi
if [ "$fuzz" = 1 ]; then pacotes+=("${FUZZ[@]}"); fi

faltam=()
for p in "${pacotes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltam+=("$p")
done
if [ ${#faltam[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${faltam[@]}"
fi

# Older versions of this script installed an empty python3-pythran 0.0-qz1 so that python3-scipy
# would install; nothing here needs either any more, and that stand-in keeps the real package out.
if [ "$(dpkg-query -W -f='${Version}' python3-pythran 2>/dev/null || true)" = "0.0-qz1" ]; then
  echo "note: the empty python3-pythran 0.0-qz1 an older set-up installed is no longer needed;" >&2
  echo "      'sudo dpkg -r python3-scipy python3-pythran' removes it (and the scipy it let in)." >&2
fi

if [ "$testes" = 1 ]; then instalar_npm; fi
