#!/usr/bin/env bash
# Real SMTP mail through a private Postfix instance that delivers virtual domains with vdrelay.
exec bash "$(dirname "$0")/../integration/postfix.sh"
