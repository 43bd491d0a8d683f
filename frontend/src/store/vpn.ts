import { create } from 'zustand';
import { getConnection, getServers, type VpnServer } from '../api/account';
import { DEVICE_LIMIT_TEXT, describeApiError, failureText } from '../api/client';
import {
  onKillSwitchActive,
  onSingboxExit,
  onTrayError,
  onVpnStatus,
  rejectionText,
  vpnConnect,
  vpnDisconnect,
  vpnIsConnected,
  vpnIsKillSwitchActive,
  type Unlisten,
} from '../native';
import { openings } from './openings';

interface VpnFields {
  servers: VpnServer[];
  /** The `id` of the chosen server; empty for none. */
  selected: string;
  /** The tunnel is up. */
  connected: boolean;
  /** The blocking kill switch runs. */
  killSwitch: boolean;
  /** A connect or disconnect is under way. */
  busy: boolean;
  loadingServers: boolean;
  /** The last failure: of the server list, of a connect or disconnect, or a `tray-error`. */
  error: string | null;
}

export interface VpnState extends VpnFields {
  /**
   * Starts afresh for a connection panel that is shown: asks the native side
   * for the tunnel and kill-switch state, follows its four events and loads the
   * server list. Gives the function that stops following (the panel goes away);
   * nothing that arrives after it is applied.
   */
  open: () => () => void;
  /**
   * A device slot of the account was freed. When the panel shows the device-limit error, the
   * server list is loaded again (so this device can be bound now); resolves when it is applied.
   */
  deviceSlotFreed: () => Promise<void>;
  choose: (id: string) => void;
  connect: () => Promise<void>;
  disconnect: () => Promise<void>;
}

const initial: VpnFields = {
  servers: [],
  selected: '',
  connected: false,
  killSwitch: false,
  busy: false,
  loadingServers: true,
  error: null,
};

export const useVpnStore = create<VpnState>()((set, get) => {
  const opening = openings<VpnFields>(set);

  /**
   * Loads the server list for the opening `token`; the chosen server stays when the list still
   * holds it, else the first active one (else the first) is chosen.
   */
  const loadServers = (token: number) => {
    const apply = opening.setFor(token);
    return getServers()
      .then(
        (list) => {
          const kept = list.find((s) => String(s.id) === get().selected);
          const first = kept ?? list.find((s) => s.isActive) ?? list[0];
          apply({ servers: list, selected: first ? String(first.id) : '' });
        },
        (err: unknown) => apply({ error: describeApiError(err, 'Не удалось загрузить серверы') }),
      )
      .finally(() => apply({ loadingServers: false }));
  };

  const disconnect = async () => {
    const apply = opening.setForCurrent();
    apply({ busy: true, error: null });
    try {
      await vpnDisconnect();
      apply({ connected: false });
    } catch (err) {
      apply({ error: rejectionText(err) });
    } finally {
      apply({ busy: false });
    }
  };

  return {
    ...initial,

    open: () => {
      const token = opening.begin();
      const apply = opening.setFor(token);
      set(initial);

      vpnIsConnected().then(
        (value) => apply({ connected: Boolean(value) }),
        () => apply({ connected: false }),
      );
      vpnIsKillSwitchActive().then(
        (value) => apply({ killSwitch: Boolean(value) }),
        () => apply({ killSwitch: false }),
      );

      const removers: Unlisten[] = [];
      let stopped = false;
      const follow = (registration: Promise<Unlisten>) =>
        registration.then(
          (unlisten) => (stopped ? unlisten() : removers.push(unlisten)),
          () => {},
        );
      follow(onVpnStatus((up) => apply({ connected: Boolean(up) })));
      follow(onKillSwitchActive((active) => apply({ killSwitch: Boolean(active) })));
      follow(onSingboxExit(() => apply({ connected: false })));
      follow(onTrayError((text) => apply({ connected: false, error: String(text) })));

      void loadServers(token);

      return () => {
        stopped = true;
        removers.forEach((unlisten) => unlisten());
        opening.end(token);
      };
    },

    deviceSlotFreed: async () => {
      const { error, loadingServers } = get();
      if (error !== DEVICE_LIMIT_TEXT || loadingServers) return;
      const token = opening.current();
      opening.setFor(token)({ loadingServers: true, error: null });
      await loadServers(token);
    },

    choose: (id) => {
      set({ selected: id });
      if (get().connected) void disconnect();
    },

    connect: async () => {
      const selected = get().selected;
      const apply = opening.setForCurrent();
      if (!selected) {
        apply({ error: 'Выберите сервер' });
        return;
      }
      apply({ busy: true, error: null });
      try {
        const reply = await getConnection(selected);
        await vpnConnect({ connectionUri: reply.connection_uri, profileLabel: reply.server?.name });
        apply({ connected: true });
      } catch (err) {
        apply({ error: describeApiError(err, failureText(err)), connected: false });
      } finally {
        apply({ busy: false });
      }
    },

    disconnect,
  };
});
