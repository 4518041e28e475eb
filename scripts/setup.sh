#!/usr/bin/env bash
# One-shot, idempotent set-up on Debian 12 or 13: system packages, a
# python3.13 virtual environment in .venv with the Python dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '[setup] %s\n' "$*"; }

debian_major() { cut -d. -f1 /etc/debian_version 2>/dev/null || echo 0; }

apt_packages=(g++ make pkg-config libgtest-dev libspdlog-dev libfmt-dev libsimdjson-dev libcbor-dev libprotobuf-dev libssl-dev)
# The WebSocket tests open a page in headless Chromium, as browsers are the
# clients that matter most.
apt_packages+=(chromium)
# The benchmarks, which the tests run briefly: wrk loads the HTTP servers,
# nginx is their ceiling, openssl makes the HTTPS certificate.
apt_packages+=(wrk nginx openssl)
# HTTP/2: nghttp2 frames the protocol; its client tools (nghttp, h2load)
# test and load the server.
apt_packages+=(libnghttp2-dev nghttp2-client)
case "$(debian_major)" in
  12) apt_packages+=(libboost1.81-dev) ;;
  *)  apt_packages+=(libboost-dev) ;;
esac

apt_updated=0
apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ $apt_updated -eq 0 ]; then
    log "apt-get update"
    $sudo apt-get update -qq
    apt_updated=1
  fi
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

apt_install "${apt_packages[@]}"

# A python3.13 that can create virtual environments and build extensions.
works() { "$1" -c 'import sys, venv, sysconfig; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; }
find_python() {
  local candidate
  for candidate in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13 \
      "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if works "$candidate"; then command -v "$candidate" || echo "$candidate"; return 0; fi
  done
  return 1
}

PY=$(find_python || true)
if [ -z "$PY" ]; then
  log "no python3.13 found; installing Debian's"
  apt_install python3.13 python3.13-venv python3.13-dev
  PY=$(find_python)
fi
if [ "$PY" = /usr/bin/python3.13 ]; then
  apt_install python3.13-venv python3.13-dev
fi

if [ ! -x .venv/bin/python ] || ! works .venv/bin/python; then
  log "creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi

stamp=.venv/.requirements.sha
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  log "installing Python dependencies"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
log "ready: $(.venv/bin/python --version)"
