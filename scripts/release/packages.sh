# What the release trees hold (sourced).

# The Debian 11 tree the player's build is made in: the toolchain and the -dev packages whose
# static archives go into the executable. Debian 12's source packages are listed in it for
# scripts/release/build_tools.sh.
release_build_packages=(
  build-essential pkg-config xz-utils
  libfltk1.3-dev libx11-dev libxext-dev libxft-dev libxrender-dev libxcursor-dev libxfixes-dev
  libxinerama-dev libfontconfig1-dev libjpeg-dev libpng-dev zlib1g-dev libminizip-dev libb2-dev
  libssl-dev)

# A player's desktop at its barest: the X11 client libraries the executable may need, and a
# display server to show its window on.
release_desktop_packages=(
  libx11-6 libxext6 libxft2 libxrender1 libxcursor1 libxfixes3 libxinerama1 libfontconfig1
  libfreetype6 xvfb)
