#!/usr/bin/env bash
# Real SMTP mail through a private Exim 4, in a Debian root of its own, that delivers virtual domains with vdrelay.
exec bash "$(dirname "$0")/../integration/exim.sh"
