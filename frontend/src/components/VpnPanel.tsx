import { useEffect, useRef, useState } from 'react';
import { getConnection, getServers, type VpnServer } from '../api/account';
import { describeApiError, failureText, type Subscription } from '../api/client';
import { flagEmoji, formatDateLong } from '../lib/format';
import { invoke, listen, rejectionText } from '../native';

interface VpnPanelProps {
  subscription: Subscription;
}

function subscriptionLine(sub: Subscription): string {
  const parts = [sub.plan?.name || 'Подписка'];
  if (typeof sub.daysLeft === 'number') parts.push(`${sub.daysLeft} дн.`);
  const ends = formatDateLong(sub.endsAt);
  if (ends) parts.push(`до ${ends}`);
  if (sub.isShared) parts.push(sub.sharedRole === 'member' ? 'совместный' : 'совместный (владелец)');
  return parts.join(' · ');
}

export function VpnPanel({ subscription }: VpnPanelProps) {
  const [servers, setServers] = useState<VpnServer[]>([]);
  const [selected, setSelected] = useState('');
  const [connected, setConnected] = useState(false);
  const [killSwitch, setKillSwitch] = useState(false);
  const [busy, setBusy] = useState(false);
  const [loadingServers, setLoadingServers] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const connectedRef = useRef(false);
  connectedRef.current = connected;

  useEffect(() => {
    let alive = true;
    const removers: (() => void)[] = [];

    invoke<boolean>('vpn_is_connected').then(
      (value) => alive && setConnected(Boolean(value)),
      () => alive && setConnected(false),
    );
    invoke<boolean>('vpn_is_kill_switch_active').then(
      (value) => alive && setKillSwitch(Boolean(value)),
      () => alive && setKillSwitch(false),
    );

    const subscribe = <T,>(event: string, apply: (payload: T) => void) => {
      listen<T>(event, (e) => {
        if (alive) apply(e.payload);
      }).then(
        (unlisten) => (alive ? removers.push(unlisten) : unlisten()),
        () => {},
      );
    };
    subscribe<boolean>('vpn-status', (payload) => setConnected(Boolean(payload)));
    subscribe<boolean>('kill-switch-active', (payload) => setKillSwitch(Boolean(payload)));
    subscribe<number | null>('singbox-exit', () => setConnected(false));
    subscribe<string>('tray-error', (payload) => {
      setConnected(false);
      setError(String(payload));
    });

    getServers()
      .then(
        (list) => {
          if (!alive) return;
          setServers(list);
          const first = list.find((s) => s.isActive) ?? list[0];
          setSelected(first ? String(first.id) : '');
        },
        (err: unknown) => alive && setError(describeApiError(err, 'Не удалось загрузить серверы')),
      )
      .finally(() => alive && setLoadingServers(false));

    return () => {
      alive = false;
      removers.forEach((unlisten) => unlisten());
    };
  }, []);

  const disconnect = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('vpn_disconnect');
      setConnected(false);
    } catch (err) {
      setError(rejectionText(err));
    } finally {
      setBusy(false);
    }
  };

  const connect = async () => {
    if (!selected) {
      setError('Выберите сервер');
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const reply = await getConnection(selected);
      await invoke('vpn_connect', { connectionUri: reply.connection_uri, profileLabel: reply.server?.name });
      setConnected(true);
    } catch (err) {
      setError(describeApiError(err, failureText(err)));
      setConnected(false);
    } finally {
      setBusy(false);
    }
  };

  const onChooseServer = (id: string) => {
    setSelected(id);
    if (connectedRef.current) void disconnect();
  };

  const selectedServer = servers.find((s) => String(s.id) === selected);
  let orbClass = 'vpn-orb';
  let heading = 'Готов к работе';
  let line = subscriptionLine(subscription);
  if (killSwitch) {
    orbClass = 'vpn-orb vpn-orb--ks';
    heading = 'Интернет заблокирован';
    line = 'Подключитесь снова, чтобы открыть доступ в сеть';
  } else if (connected) {
    orbClass = 'vpn-orb vpn-orb--on';
    heading = 'Подключено';
    line = selectedServer ? `${flagEmoji(selectedServer.countryCode)} ${selectedServer.name}` : 'VPN активен';
  }

  return (
    <section className="hero-card glass vpn-panel vpn-panel--premium">
      <div className="vpn-hero">
        <div className={orbClass} aria-hidden="true" />
        <div className="vpn-hero__text">
          <div className="vpn-kicker">Подключение</div>
          <h2>{heading}</h2>
          <p className="muted">{line}</p>
        </div>
      </div>

      {loadingServers ? (
        <p className="muted">Загрузка серверов…</p>
      ) : (
        <label className="field">
          <span className="label">Сервер</span>
          <select
            className="input"
            value={selected}
            disabled={busy || servers.length === 0}
            onChange={(e) => onChooseServer(e.target.value)}
          >
            {servers.map((s) => (
              <option key={String(s.id)} value={String(s.id)} disabled={!s.isActive}>
                {`${flagEmoji(s.countryCode)} ${s.name}${s.isActive ? '' : ' (offline)'}`}
              </option>
            ))}
          </select>
        </label>
      )}

      <div className="vpn-actions vpn-actions--stack">
        {connected || killSwitch ? (
          <button type="button" className="btn btn-ghost btn-connect" disabled={busy} onClick={() => void disconnect()}>
            {busy ? '…' : 'Отключить'}
          </button>
        ) : (
          <button
            type="button"
            className="btn btn-primary btn-connect glow-cta"
            disabled={busy || !selected}
            onClick={() => void connect()}
          >
            {busy ? '…' : 'Подключить'}
          </button>
        )}
      </div>

      {error !== null && <p className="vpn-error">{error}</p>}
    </section>
  );
}
