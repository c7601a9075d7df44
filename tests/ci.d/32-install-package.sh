#!/usr/bin/env bash
# The Debian package built with dpkg-buildpackage, checked by lintian and hardening-check, installed with apt-get in a private Debian root, its examples run there, its warning on removal checked with each MTA wired and not, and purged.
exec bash "$(dirname "$0")/../integration/install-package.sh"
