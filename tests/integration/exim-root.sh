# Sourced by the Exim step and the Exim load benchmark: a test root with Debian's Exim, installed as a mail administrator answers debconf.
# shellcheck shell=bash
#
# Needs mta-root.sh sourced and mta_root_begin called first.

# exim_root_make: the root, with exim4-daemon-light and Debian's exim4-config answered as for
# an Internet site that takes mail on 127.0.0.1 and delivers to Maildirs in the home folders;
# the mail name is mta.test, and pmaster gets root's and postmaster's mail.
exim_root_make() {
  local answers="exim4-config exim4/dc_eximconfig_configtype select internet site; mail is sent and received directly using SMTP
exim4-config exim4/mailname string mta.test
exim4-config exim4/dc_other_hostnames string
exim4-config exim4/dc_local_interfaces string 127.0.0.1
exim4-config exim4/dc_localdelivery select Maildir format in home directory
exim4-config exim4/dc_postmaster string pmaster"
  mta_root_make exim4-daemon-light,libdb5.3 --essential-hook="echo '$answers' | chroot \"\$1\" debconf-set-selections"
}
