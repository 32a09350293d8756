#!/usr/bin/env bash
# Installs what building and testing every target needs on Debian 12, from
# the lists in scripts/packages.txt.
#   install-deps.sh          every list, the locales and the npm packages
#   install-deps.sh LIST...  those lists alone (the demo: "linux")
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages of one [list] in packages.txt.
list_packages() {
    awk -v want="[$1]" '/^\[/ { on = ($1 == want); next } on && NF && !/^#/ { print $1 }' \
        scripts/packages.txt
}

all=0
lists=("$@")
if [ ${#lists[@]} = 0 ]; then
    all=1
    mapfile -t lists < <(sed -n 's/^\[\(.*\)\]$/\1/p' scripts/packages.txt)
fi

packages=()
for list in "${lists[@]}"; do
    mapfile -t found < <(list_packages "$list")
    if [ ${#found[@]} = 0 ]; then
        echo "install-deps: no list [$list] in scripts/packages.txt" >&2
        exit 2
    fi
    # Another Node on the PATH (a newer one, say) stays: Debian's npm
    # conflicts with some of them, and the tests run with either.
    if [ "$list" = node ] && command -v node >/dev/null && command -v npm >/dev/null; then
        continue
    fi
    packages+=("${found[@]}")
done

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

if printf '%s\n' "${packages[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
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

[ $all = 1 ] || exit 0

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
if [ ! -d gateway/node_modules ] || [ gateway/package-lock.json -nt gateway/node_modules ]; then
    npm ci --prefix gateway --no-audit --no-fund >/dev/null
fi
