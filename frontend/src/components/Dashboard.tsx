import { useEffect, useState } from 'react';
import { failureText, getCurrentSubscription, logout, type Subscription } from '../api/client';
import { invoke } from '../native';
import { useAuthStore } from '../store/auth';
import { AppHeader } from './AppHeader';
import { SettingsPanel } from './SettingsPanel';
import { SubscriptionGate } from './SubscriptionGate';
import { VpnPanel } from './VpnPanel';

type SubscriptionView = { kind: 'checking' } | { kind: 'none' } | { kind: 'active'; subscription: Subscription };

export function Dashboard() {
  const [view, setView] = useState<SubscriptionView>({ kind: 'checking' });
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getCurrentSubscription().then(
      (subscription) => {
        if (alive) setView(subscription ? { kind: 'active', subscription } : { kind: 'none' });
      },
      (err: unknown) => {
        if (!alive) return;
        setError(failureText(err));
        setView({ kind: 'none' });
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const onLogout = async () => {
    await invoke('vpn_disconnect').catch(() => {});
    const refreshToken = useAuthStore.getState().refreshToken;
    if (refreshToken) await logout(refreshToken).catch(() => {});
    useAuthStore.getState().clearAuth();
  };

  let content;
  if (view.kind === 'checking') content = <p className="muted">Проверка подписки…</p>;
  else if (error !== null) content = <p className="vpn-error">{error}</p>;
  else if (view.kind === 'none') content = <SubscriptionGate />;
  else
    content = (
      <>
        <VpnPanel subscription={view.subscription} />
        <SettingsPanel />
      </>
    );

  return (
    <div className="shell">
      <AppHeader showLogout onLogout={onLogout} />
      <main className="main">{content}</main>
    </div>
  );
}
