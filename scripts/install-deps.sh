#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Run as root on Debian 12.
#
# Without recommended packages: through them an install pulls in much that
# nothing here uses, and can upgrade parts of the host (udev's, for one,
# brought a newer systemd). So every package whose program or file the
# build, the tests or the package test use is named below, even where
# another one depends on it (binutils' nm, for the symbols check).
set -euo pipefail

packages=(
  build-essential binutils cmake ninja-build pkg-config git clang-format
  libusb-1.0-0-dev libssl-dev
  umockdev libumockdev-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 valgrind util-linux procps nlohmann-json3-dev golang-go
  python3-setuptools python3-wheel python3-pip python3-venv python3-pytest python3-mypy dh-python
  python3-prometheus-client
  clang-14 libclang-rt-14-dev
  debhelper dpkg-dev lintian systemd man-db groff-base
  default-jdk-headless libjna-java junit5 maven-debian-helper
  openssh-server openssh-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # sshd is here for the test of an ssh forward, which starts its own on a
  # loopback port. Installed by this script, it must not become the host's
  # ssh service as well: Debian's init script and ssh.service do not start
  # sshd while this file exists (where systemd runs, the package would
  # otherwise enable and start it; without systemd it starts nothing).
  # Remove the file to run the host's sshd after all.
  if [[ " ${missing[*]} " == *" openssh-server "* ]]; then
    mkdir -p /etc/ssh
    touch /etc/ssh/sshd_not_to_be_run
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
