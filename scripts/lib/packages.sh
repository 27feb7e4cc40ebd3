# need_packages PKG...: installs the Debian packages that are not installed
# yet, non-interactively (as root, or through sudo when that is available).
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "missing packages ${missing[*]} and not root" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/igmp-apt.log 2>&1; then
    "${sudo[@]}" apt-get update -q >>/tmp/igmp-apt.log 2>&1
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/igmp-apt.log 2>&1 ||
      { tail -20 /tmp/igmp-apt.log >&2; return 1; }
  fi
}
