#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: packages already present are skipped,
# so a machine that has everything makes no network call at all.
#   bash scripts/install-deps.sh          what `make demo` and `make test` need
#   bash scripts/install-deps.sh checks   also clang with its sanitizer and libFuzzer runtimes and
#                                         clang-format, for `make checks` (sanitizers and fuzzing)
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config python3-dev python3-venv
          libicu-dev libpcre2-dev libtbb-dev libgtest-dev)
if [ "${1:-}" = checks ]; then
  packages+=(clang libclang-rt-dev clang-format)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A cmake or ninja already on PATH (from pip, say) serves as well as Debian's.
missing=($(for p in "${missing[@]}"; do
  case "$p" in
    cmake) command -v cmake >/dev/null || echo "$p" ;;
    ninja-build) command -v ninja >/dev/null || echo "$p" ;;
    *) echo "$p" ;;
  esac
done))

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
