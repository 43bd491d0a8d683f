#!/usr/bin/env bash
# The Windows harness under Wine, as a user's session drives it: settings, the profile saved
# with DPAPI and read back, the configuration preview, the tray's four items and their states,
# and the tray's quit item ending the program with code 0.
#   windows_harness_test.sh HARNESS.exe WINE-RUN
set -euo pipefail
harness=$1
wine_run=$2
uri='vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net:443?security=tls&sni=example.net'
out=$(mktemp)
trap 'rm -f "$out"' EXIT

status=0
printf '%s\n' \
  '{"cmd":"vpn_get_settings","id":1}' \
  '{"cmd":"vpn_save_profile","id":2,"args":{"connectionUri":"'"$uri"'","profileLabel":"Дом"}}' \
  '{"cmd":"vpn_get_profile","id":3}' \
  '{"cmd":"vpn_build_config_preview","id":4,"args":{"connectionUri":"'"$uri"'","profileLabel":null}}' \
  '{"tray":"snapshot"}' \
  '{"click":"tray_quit"}' |
  "$wine_run" "$harness" >"$out" || status=$?

fail() {
  echo "windows harness: $1" >&2
  cat "$out" >&2
  exit 1
}
expect_line() {
  grep -qF -- "$1" "$out" || fail "no line with: $1"
}
[ "$status" -eq 0 ] || fail "exit code $status, expected 0"
expect_line '{"id":1,"ok":{'
expect_line '{"id":2,"ok":null}'
expect_line '{"id":3,"ok":{"connection_uri":"'"$uri"'","profile_label":"Дом"}}'
expect_line '{"id":4,"ok":"{\n  \"dns\"'
expect_line '{"tray":{"tooltip":"Karvessa VPN — отключено","items":[{"id":"tray_connect","label":"Подключить","enabled":true},{"id":"tray_disconnect","label":"Отключить","enabled":false},{"id":"tray_open","label":"Открыть","enabled":true},{"id":"tray_quit","label":"Выход","enabled":true}]}}'
expect_line '{"clicked":"tray_quit"}'
echo "windows harness: all lines as expected"
