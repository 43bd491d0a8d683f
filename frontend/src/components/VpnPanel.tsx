import { useEffect } from 'react';
import type { Subscription } from '../api/client';
import { flagEmoji, formatDateLong } from '../lib/format';
import { useVpnStore } from '../store/vpn';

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
  const { servers, selected, connected, killSwitch, busy, loadingServers, error } = useVpnStore();
  const { open, choose, connect, disconnect } = useVpnStore.getState();

  // The native state is the truth: each panel shown asks for it afresh and follows its events.
  useEffect(() => open(), [open]);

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
            onChange={(e) => choose(e.target.value)}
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
