#!/usr/bin/env bash
# Builds vdrelay's maps with the administrators' tools exactly as doc/maps.md says (db5.3_load,
# postmap, postalias, makemap: the last three from their packages unpacked in the build folder),
# checks their keys with db5.3_dump -p, and routes through them with a build of vdrelay over this
# tree. The wrong NUL choice is shown to break routing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
bash tests/need-packages cmake ninja-build g++ libdb5.3-dev db5.3-util
. tests/integration/unpacked-tools.sh
unpacked_tools build/unpacked-tools

out=build/map-tools
root=$repo/$out/root
ip=$root/ip
cmake -S . -B "$out" -G Ninja -DBUILD_TESTING=OFF \
  -DVDRELAY_MAP_ROOT="$ip" -DVDRELAY_SENDMAIL="$root/no-sendmail" >/dev/null
cmake --build "$out" --target vdrelay vdcheck >/dev/null
vdrelay=$out/vdrelay

failures=0
check() { # what, then the command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

domains=$'example.com 192.0.2.10\nexample.org 192.0.2.10\nshop.example 192.0.2.20'
users=$'joe@example.com jsmith\nmary@example.org mary.jones@isp.example\nann@shop.example ann'
aliases_10=$'info joe@example.com, mary@example.org, outside@partner.example'
aliases_20=$'orders ann, joe@example.com'
recipients=(info@example.com Joe@Example.COM orders@shop.example)
expected=$'jsmith\nmary.jones@isp.example\noutside@partner.example\nann'

# The three kinds of map of the tree, as paths without ".db".
domain_map=$ip/127.0.0.1/mail/virtdomains
user_map=$ip/127.0.0.1/virtusers
alias_map() { echo "$ip/$1/mail/mail.aliases"; }

fresh_tree() {
  rm -rf "$ip"
  mkdir -p "$ip/127.0.0.1/mail" "$ip/192.0.2.10/mail" "$ip/192.0.2.20/mail"
}

# "key value" lines as db5.3_load -T wants them: a key line, then a value line; with nul,
# keys end in \00.
as_load_text() {
  local nul=$1 key value
  while read -r key value; do
    printf '%s%s\n%s\n' "$key" "$nul" "$value"
  done
}

# Each builder makes one map at its final place, built aside and renamed in only when the build
# succeeded, as the guide's commands are written; a failed build fails the builder, and so the
# script. Arguments: the map path without ".db", "nul" or "plain", and the "key value" lines.
build_db_load() {
  local map=$1 keys=$2 nul=
  [ "$keys" = nul ] && nul='\00'
  rm -f "$map.new.db"
  as_load_text "$nul" <<<"$3" >"$map.txt"
  db5.3_load -T -t hash "$map.new.db" <"$map.txt" &&
    mv "$map.new.db" "$map.db"
}
build_postmap() {
  local map=$1 flag=-n
  [ "$2" = nul ] && flag=-N
  rm -f "$map.new.db"
  postmap "$flag" -i "hash:$map.new" <<<"$3" &&
    mv "$map.new.db" "$map.db"
}
build_postalias() { # the alias source is in aliases(5) form, "name: value"
  local map=$1 flag=
  [ "$2" = plain ] && flag=-n
  rm -f "$map.new.db"
  sed 's/ /: /' <<<"$3" >"$map.txt"
  postalias $flag -i "hash:$map.new" <"$map.txt" &&
    mv "$map.new.db" "$map.db"
}
build_makemap() {
  local map=$1 flag=()
  [ "$2" = nul ] && flag=(-N)
  makemap "${flag[@]}" hash "$map.new" <<<"$3" &&
    mv "$map.new.db" "$map.db"
}

build_tree() { # domain and user builder, alias builder, NUL choice for domain/user keys and alias keys
  local plain_builder=$1 alias_builder=$2 plain_keys=$3 alias_keys=$4
  fresh_tree
  "$plain_builder" "$domain_map" "$plain_keys" "$domains"
  "$plain_builder" "$user_map" "$plain_keys" "$users"
  "$alias_builder" "$(alias_map 192.0.2.10)" "$alias_keys" "$aliases_10"
  "$alias_builder" "$(alias_map 192.0.2.20)" "$alias_keys" "$aliases_20"
}

# The key lines of db5.3_dump -p: every other line after the header.
dump_keys() {
  db5.3_dump -p "$1" | sed '1,/^HEADER=END$/d; /^DATA=END$/d' | sed -n '1~2p'
}
keys_without_nul() { ! dump_keys "$1" | grep -q '\\00$'; }
keys_with_nul() { # the tools' own bookkeeping records (postalias adds YP_* and "@") aside
  dump_keys "$1" | grep -v -e '^ YP_' -e '^ @' | grep -qv '\\00$' && return 1
  dump_keys "$1" | grep -q '\\00$'
}

routes_as_expected() {
  local got
  got=$("$vdrelay" -t "${recipients[@]}" 2>&1) && [ "$got" = "$expected" ] ||
    { echo "  got: $got"; return 1; }
}
refused_with() { # the message that vdrelay must give, status 67
  local got status=0
  got=$("$vdrelay" -t "${recipients[@]}" 2>&1) || status=$?
  [ "$status" -eq 67 ] && [ "$got" = "$1" ] || { echo "  got ($status): $got"; return 1; }
}

check_tool() { # name, domain/user builder, alias builder
  local name=$1 plain=$2 alias=$3
  build_tree "$plain" "$alias" plain nul
  check "$name: domain map keys carry no NUL" keys_without_nul "$domain_map.db"
  check "$name: user map keys carry no NUL" keys_without_nul "$user_map.db"
  check "$name: alias map keys carry their NUL" keys_with_nul "$(alias_map 192.0.2.10).db"
  check "$name: vdrelay routes through the maps" routes_as_expected
  build_tree "$plain" "$alias" nul nul
  check "$name: a domain map with NUL keys knows no domain" \
    refused_with "Domain not valid for vdrelay: info@example.com"
  build_tree "$plain" "$alias" plain plain
  check "$name: an alias map without NUL keys has no alias" \
    refused_with "User info does not exist in virtual domain example.com."
}

# The guide's commands in sections 3 to 7 rename a map built aside only when the build
# succeeded: every "mv" continues a line that ends in "&&", as the builders above do, or stands
# in a script that stops at the first command that fails (set -e).
guide_renames_after_success() {
  awk '/^## 3\./ {on = 1} /^## 8\./ {on = 0}
    on && /^```sh/ {code = 1; errexit = 0; next} code && /^```/ {code = 0}
    code && /^set -e/ {errexit = 1}
    code && $1 == "mv" {n++; if (prev !~ /&&$/ && !errexit) {print "  not after &&: " $0; bad = 1}}
    code {prev = $0}
    END {if (n == 0) {print "  no mv in the guide'"'"'s sections 3 to 7"; bad = 1} exit bad}' doc/maps.md
}
check "the guide renames each map built aside only after its build succeeded" guide_renames_after_success

check_tool db5.3_load build_db_load build_db_load

# Why the guide builds aside: db5.3_load into an existing map keeps the records it had.
fresh_tree
as_load_text "" <<<"$domains" | db5.3_load -T -t hash "$domain_map.db"
as_load_text "" <<<"other.example 192.0.2.30" | db5.3_load -T -t hash "$domain_map.db"
check "db5.3_load into an existing map keeps its old records" \
  sh -c "db5.3_dump -p '$domain_map.db' | grep -qx ' example.com'"
check_tool "postmap -n, postmap -N" build_postmap build_postmap
check_tool "postmap -n, postalias" build_postmap build_postalias

# vdcheck over the guide's postalias recipe: postalias's own records (@, YP_LAST_MODIFIED,
# YP_MASTER_NAME) are no finding; and the same tree checked aside, as before a rename into place.
vdcheck_clean() { # vdcheck's arguments; it must exit 0
  local got status=0
  got=$("$out/vdcheck/vdcheck" "$@" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { echo "  vdcheck exited $status:"; echo "$got" | sed 's/^/  /'; return 1; }
}
build_tree build_postmap build_postalias plain nul
check "postalias adds its own records" sh -c "db5.3_dump -p '$(alias_map 192.0.2.10).db' | grep -qx ' YP_MASTER_NAME'"
check "vdcheck finds nothing in a tree built with postmap -n and postalias" vdcheck_clean
rm -rf "$ip.new"
mv "$ip" "$ip.new"
check "vdcheck --root finds nothing in that tree built aside" vdcheck_clean --root "$ip.new"
mv "$ip.new" "$ip"

# The package's script that moves a whole tree built aside into place, which the guide's section 3
# names, run as it stands but for the paths, the programs and the user (root here; the test
# machine has no vdrelay user). A tree with an error is not moved; a clean one is, map by map, and
# vdrelay then routes through the new maps.
guide_move_script() {
  awk '/^## 3\./ {on = 1} /^## 4\./ {on = 0} on' doc/maps.md |
    grep -q '/usr/share/doc/vdrelay/examples/vdrelay-move-tree' || return 0
  sed -e "s|/var/internet/ip|$ip|g" -e "s|^vdcheck |$repo/$out/vdcheck/vdcheck |" -e 's/--user vdrelay/--user root/' \
    doc/examples/vdrelay-move-tree
}
move_tree_aside() { # the outcome the script must have: "moved" or "kept"
  local status=0 script
  script=$(guide_move_script)
  [ -n "$script" ] || { echo "  the guide's section 3 names no example vdrelay-move-tree"; return 1; }
  sh -c "$script" >"$root/move.out" 2>&1 || status=$?
  if [ "$1" = moved ]; then
    [ "$status" -eq 0 ] || { sed 's/^/  /' "$root/move.out"; return 1; }
  else
    [ "$status" -ne 0 ]
  fi
}
build_tree build_postmap build_postalias plain nul
mv "$ip" "$ip.new"
cp "$ip.new/127.0.0.1/virtusers.db" "$root/good-users.db"
# mary and ann lose their entries: the aliases that lead to them are errors now.
build_postmap "$ip.new/127.0.0.1/virtusers" plain "joe@example.com jsmith"
fresh_tree
build_postmap "$domain_map" plain "example.com 192.0.2.10"
build_postmap "$user_map" plain "joe@example.com old-jsmith"
check "the guide's move script moves nothing from a tree with errors" move_tree_aside kept
check "the live tree stays as it was" sh -c "[ \"\$('$vdrelay' -t joe@example.com)\" = old-jsmith ]"
cp "$root/good-users.db" "$ip.new/127.0.0.1/virtusers.db"
check "the guide's move script moves a clean tree into place" move_tree_aside moved
check "vdrelay routes through the moved maps" routes_as_expected
check "the moved tree is clean" vdcheck_clean

# The sessions that the manual page and the guide show are this tree's real output.
shown_session() { # file, the line that starts the session; prints the arguments, then the output
  awk -v start="$2" 'index($0, start) == 1 {print substr($0, length(start) + 1); f = 1; next}
    f && (/^\.EE/ || /^```/) {exit} f' "$1" | sed 's/\\-/-/g'
}
session_matches() { # file, session start, vdrelay option
  local shown args got
  shown=$(shown_session "$1" "$2")
  read -r -a args <<<"$(head -n 1 <<<"$shown")"
  [ ${#args[@]} -gt 0 ] || { echo "  no session found in $1"; return 1; }
  got=$("$vdrelay" "$3" "${args[@]}" 2>&1)
  [ "$got" = "$(tail -n +2 <<<"$shown")" ] || { diff <(echo "$got") <(tail -n +2 <<<"$shown"); return 1; }
}
build_tree build_postmap build_postalias plain nul
check "the -d session in vdrelay(8) is vdrelay's real output" \
  session_matches doc/vdrelay.8 '$ vdrelay \-d ' -d
check "the -t check in the guide is vdrelay's real output" \
  session_matches doc/maps.md '$ runuser -u vdrelay -- vdrelay -t ' -t

check_tool makemap build_makemap build_makemap

echo "map tools: $failures failed"
[ "$failures" -eq 0 ]
