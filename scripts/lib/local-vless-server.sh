# Sourced by scripts/run. The local VLESS server: the real sing-box (the one scripts/build-singbox
# keeps for this machine) serving plain VLESS over TCP on 127.0.0.1 for the demo accounts. The
# local account service lists it as "Этот компьютер · локальный сервер", so that connecting to it
# carries real traffic from this computer. Its document is made from the account service's
# fixture by tools/account-service/vless-server-config.js (KV_LOCAL_VLESS_PORT moves the port,
# default 8790, as it moves the port in the URI the account service hands out; KV_ACCOUNT_FIXTURE
# names another fixture). The loopback address is enough although the client binds its outbound
# sockets to the default interface (route.auto_detect_interface): sing-box binds a socket for an
# address of this computer to the interface that holds it, here the loopback. The server's own
# document binds its connections out to the default interface, past the client's tunnel (see
# tools/account-service/src/vless-server.js).
#
#   local_vless_server_start BUILD_FOLDER   writes BUILD_FOLDER/local-vless-server.json (0600),
#       starts the server with its log in BUILD_FOLDER/local-vless-server.log, waits until it
#       listens and prints its sing-box version and address; on a failure it prints why (with the
#       end of the log) and returns 1
#   local_vless_server_stop                 stops it and waits for its end (nothing when none runs)
#
# Needs scripts/lib/child-processes.sh; run from the root of the clone.

local_vless_server_pid=""

local_vless_server_start() {
  local build=$1 found singbox config log address version waited=0
  # The folder of the sing-box built for this machine is the last line; the script's own lines
  # (on stderr) only matter when it fails.
  if ! found=$(scripts/build-singbox 2>&1); then
    printf '%s\n' "$found"
    echo "run: the local VLESS server needs the real sing-box, which could not be built (see above)"
    return 1
  fi
  singbox="${found##*$'\n'}/linux-amd64/sing-box"
  config="$build/local-vless-server.json"
  log="$build/local-vless-server.log"
  address=$(node tools/account-service/vless-server-config.js "$config") || return 1
  version=$("$singbox" version) || return 1
  version=${version%%$'\n'*}

  # The log names the accounts and where they went: the owner's only, as the document is.
  install -m 600 /dev/null "$log"
  "${kv_parent_death[@]}" "$singbox" run --disable-color -c "$config" >>"$log" 2>&1 &
  local_vless_server_pid=$!

  # sing-box logs "sing-box started" once its inbound listens, and ends at once when it cannot
  # (a port in use, a document it refuses). The count is a hang guard only.
  until grep -q 'sing-box started' "$log"; do
    if ! kill -0 "$local_vless_server_pid" 2>/dev/null || [ "$waited" -ge 600 ]; then
      echo "run: the local VLESS server did not start ($version on $address); the end of $log:"
      tail -n 5 "$log" | sed 's/^/     /'
      local_vless_server_stop >/dev/null
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "run: local VLESS server on $address: $version (users: the demo accounts; log: $log)"
}

local_vless_server_stop() {
  [ -n "$local_vless_server_pid" ] || return 0
  kv_stop_process "$local_vless_server_pid"
  local_vless_server_pid=""
  echo "run: local VLESS server stopped"
}
