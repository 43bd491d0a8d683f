'use strict';

// The sing-box document of the local VLESS server that scripts/run starts beside the account
// service: plain VLESS over TCP on 127.0.0.1 (no TLS, nothing leaves this computer on the way in)
// for every account's user id, and straight out to the destination.

const LISTEN = '127.0.0.1';

function vlessServerDocument(state, port) {
  const users = [...state.accounts.values()].map((account) => ({
    name: account.email,
    uuid: account.vlessUuid,
  }));
  return {
    log: { level: 'info', timestamp: true },
    inbounds: [{ type: 'vless', tag: 'vless-in', listen: LISTEN, listen_port: port, users }],
    outbounds: [{ type: 'direct', tag: 'direct' }],
    route: {
      // The client's tunnel runs on this same computer and its routes send everything into its
      // TUN adapter, this server's own connections to the destinations too: they would come back
      // to the client, which sends them here again, over and over. Bound to the default
      // interface, as the client binds its own, they go out past the tunnel.
      auto_detect_interface: true,
      final: 'direct',
    },
  };
}

module.exports = { LISTEN, vlessServerDocument };
