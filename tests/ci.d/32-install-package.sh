#!/usr/bin/env bash
# cmake --install and uninstall, and the Debian package installed and removed with apt-get.
exec bash "$(dirname "$0")/../integration/install-package.sh"
