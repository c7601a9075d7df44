#!/usr/bin/env bash
# The Debian package built with dpkg-buildpackage, checked by lintian and hardening-check, installed with apt-get in a private Debian root and purged.
exec bash "$(dirname "$0")/../integration/install-package.sh"
