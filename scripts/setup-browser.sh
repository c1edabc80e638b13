#!/usr/bin/env bash
# Makes sure the headless browser of the page's tests is installed: Debian's chromium
# and its driver. As root, installs them with apt-get when missing; otherwise says what
# to install and fails (the browser tests never skip).
set -euo pipefail
missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "kestova: installing ${missing[*]} for the browser tests (apt-get)" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq chromium chromium-driver >/dev/null
  exit 0
fi
{
  echo "error: the browser tests need Chromium and its driver (${missing[*]} not found)."
  echo "On Debian or Ubuntu, as root: apt-get install chromium chromium-driver"
} >&2
exit 1
