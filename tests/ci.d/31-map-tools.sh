#!/usr/bin/env bash
# Maps built with db5.3_load, postmap, postalias and makemap, routed through vdrelay.
exec bash "$(dirname "$0")/../integration/map-tools.sh"
