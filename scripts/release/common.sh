# Shared by the release scripts (sourced).

die() { echo "release: $*" >&2; exit 1; }

# Where the Debian trees and the tools built in them are kept between runs: outside the work tree,
# so that every checkout and every clean build reuses them.
release_cache() { echo "${GLR_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/glr_release}"; }

# The Debian mirror this machine's apt uses (one-line or deb822 sources), unless GLR_DEBIAN_MIRROR
# names one.
debian_mirror() {
  if [ -n "${GLR_DEBIAN_MIRROR:-}" ]; then
    echo "$GLR_DEBIAN_MIRROR"
    return
  fi
  local url
  url="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
      2>/dev/null | sed -n -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\/debian\)\/\{0,1\} .*/\2/p' \
      -e 's/^URIs: *\([^ ]*\/debian\)\/\{0,1\}$/\1/p' | head -n 1)"
  [ -n "$url" ] || die "no Debian mirror in /etc/apt/sources.list*; set GLR_DEBIAN_MIRROR"
  echo "$url"
}

# Debian's security archive: GLR_DEBIAN_SECURITY_MIRROR, else the one this machine's apt uses, else
# the mirror's sibling.
debian_security_mirror() {
  if [ -n "${GLR_DEBIAN_SECURITY_MIRROR:-}" ]; then
    echo "$GLR_DEBIAN_SECURITY_MIRROR"
    return
  fi
  local url
  url="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
      2>/dev/null | sed -n -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\/debian-security\)\/\{0,1\} .*/\2/p' \
      -e 's/^URIs: *\([^ ]*\/debian-security\)\/\{0,1\}$/\1/p' | head -n 1)"
  echo "${url:-$(debian_mirror)-security}"
}

# Runs a command inside a tree, with /proc and /dev of its own mount namespace: the mounts vanish
# with the command, whatever way it ends. The network is the host's, so loopback servers are reached.
in_tree() {
  local tree="$1"
  shift
  unshare --mount --propagation private --fork -- sh -c '
    tree="$1"; shift
    mount -t proc proc "$tree/proc" && mount --rbind /dev "$tree/dev" &&
      mount -t tmpfs tmpfs "$tree/dev/shm" && exec chroot "$tree" "$@"' sh "$tree" "$@"
}
