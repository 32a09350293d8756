#!/usr/bin/env bash
# Installs what building and testing every target needs on Debian 12.
# "install-deps.sh demo" installs only what the Linux build and demo need.
set -euo pipefail

demo_packages=(cmake ninja-build g++ libcli11-dev googletest libgtest-dev libbenchmark-dev python3)
packages=(
    cmake ninja-build g++ clang clang-tidy clang-format libclang-rt-14-dev
    googletest libgtest-dev libbenchmark-dev libcli11-dev
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
    wine wine64 wine32:i386
    locales socat valgrind lcov python3
    libedit-dev nlohmann-json3-dev libtomlplusplus-dev libboost-dev libasio-dev
    libpugixml-dev libssl-dev libsqlite3-dev openssl ser2net chromium lld llvm tmux e2fsprogs dosfstools
)

if [ "${1:-}" = demo ]; then
    packages=("${demo_packages[@]}")
fi

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

if [ "${1:-}" != demo ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "${1:-}" = demo ] && exit 0

# Locales for the description tests.
wanted=("en_US.UTF-8 UTF-8" "zh_CN.UTF-8 UTF-8" "zh_CN.GBK GBK" "zh_CN.GB18030 GB18030"
        "zh_TW.UTF-8 UTF-8" "zh_TW.BIG5 BIG5" "zh_HK.UTF-8 UTF-8" "zh_SG.UTF-8 UTF-8")
regen=0
for l in "${wanted[@]}"; do
    if ! grep -qxF "$l" /etc/locale.gen 2>/dev/null; then
        echo "$l" | $sudo tee -a /etc/locale.gen >/dev/null
        regen=1
    fi
done
if [ $regen = 1 ] || ! locale -a 2>/dev/null | grep -qi '^zh_TW.big5$'; then
    $sudo locale-gen >/dev/null
fi

# The browser and ONVIF client tests' npm packages, at the lock file's versions.
if [ ! -d tests/node/node_modules ] || [ tests/node/package-lock.json -nt tests/node/node_modules ]; then
    npm ci --prefix tests/node --no-audit --no-fund >/dev/null
fi
