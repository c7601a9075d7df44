#!/usr/bin/env bash
# Proof under a real MTA: a private Postfix instance on 127.0.0.1 hands mail for three
# virtual domains to a build of vdrelay through pipe(8), and real SMTP mail is checked in
# the mailboxes. Every file of the machine that it changes is put back, pass or fail.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

pipe_user=vdrelaytest
default_main=/etc/postfix/main.cf
account_files=(/etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/passwd- /etc/group- /etc/shadow- /etc/gshadow- /etc/subuid /etc/subgid)

# An MTA already at work here is somebody's mail: leave it alone.
refuse_existing_mail_setup() {
  local why=
  if ss -Hltn 2>/dev/null | awk '{print $4}' | grep -Eq ':(25|465|587)$'; then
    why="something listens on an SMTP port"
  elif pgrep -x master >/dev/null || pgrep -x exim4 >/dev/null || pgrep -f '^sendmail: MTA' >/dev/null; then
    why="a mail system is running"
  elif id "$pipe_user" >/dev/null 2>&1; then
    why="the user $pipe_user exists already (left by an interrupted run? remove it with userdel)"
  fi
  if [ -n "$why" ]; then
    echo "refusing to run: $why" >&2
    exit 1
  fi
}

refuse_existing_mail_setup
bash tests/need-packages python3 iproute2 procps passwd cmake ninja-build g++ libdb5.3-dev
bash tests/integration/install-postfix.sh
refuse_existing_mail_setup

work=$(mktemp -d /tmp/vdrelay-postfix.XXXXXX)
chmod 755 "$work"
etc=$work/etc
started=

restore() {
  local status=$?
  set +e
  if [ -n "$started" ]; then
    local master_pid
    master_pid=$(tr -dc 0-9 <"$work/queue/pid/master.pid" 2>/dev/null)
    postfix -c "$etc" stop >/dev/null 2>&1
    for _ in $(seq 100); do
      [ -n "$master_pid" ] && kill -0 "$master_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  for f in "$default_main" "${account_files[@]}"; do
    [ -e "$work/saved$f" ] && cp -p "$work/saved$f" "$f"
  done
  for f in "$default_main" "${account_files[@]}"; do
    [ -e "$f" ] || continue
    if ! cmp -s "$f" "$work/saved$f"; then
      echo "could not restore $f" >&2
      status=1
    fi
  done
  if [ "$status" -ne 0 ] && [ -f "$work/maillog" ]; then
    echo "--- Postfix log of the test instance"
    tail -n 60 "$work/maillog"
  fi
  rm -rf "$work"
  exit "$status"
}
trap restore EXIT
trap 'exit 1' INT TERM HUP

for f in "$default_main" "${account_files[@]}"; do
  [ -e "$f" ] || continue
  mkdir -p "$work/saved$(dirname "$f")"
  cp -p "$f" "$work/saved$f"
done

# The vdrelay under test reads this run's map tree and hands mail to Postfix's sendmail.
cmake -S . -B "$work/build" -G Ninja -DBUILD_TESTING=OFF \
  -DVDRELAY_MAP_ROOT="$work/ip" -DVDRELAY_SENDMAIL=/usr/sbin/sendmail >/dev/null
cmake --build "$work/build" --target vdrelay vdcheck >/dev/null

useradd --system --no-create-home --no-log-init --shell /usr/sbin/nologin "$pipe_user"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 tests/integration/postfix_setup.py "$work" "$port" "$pipe_user"

# Postfix's set-gid postdrop accepts mail for another instance only when the default
# configuration names that instance's directory.
postconf -e "alternate_config_directories = $etc"
postfix -c "$etc" check
started=1
postfix -c "$etc" start
/usr/bin/python3 tests/integration/postfix_mail.py "$work" "$port" "$pipe_user"
