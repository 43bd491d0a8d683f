import { failureText, getCurrentSubscription } from '../api/client';
import { useLoad } from '../hooks/useLoad';
import { useAuthStore } from '../store/auth';
import { AppHeader } from './AppHeader';
import { SettingsPanel } from './SettingsPanel';
import { StorageNotice } from './StorageNotice';
import { SubscriptionGate } from './SubscriptionGate';
import { VpnPanel } from './VpnPanel';

export function Dashboard() {
  const { data: subscription, loading: checking, error } = useLoad(getCurrentSubscription, failureText);

  const signOut = useAuthStore((s) => s.signOut);

  let content;
  if (checking) content = <p className="muted">Проверка подписки…</p>;
  else if (error !== null) content = <p className="vpn-error">{error}</p>;
  else if (!subscription) content = <SubscriptionGate />;
  else
    content = (
      <>
        <VpnPanel subscription={subscription} />
        <SettingsPanel />
      </>
    );

  return (
    <div className="shell">
      <AppHeader showLogout onLogout={() => void signOut()} />
      <main className="main">
        <StorageNotice />
        {content}
      </main>
    </div>
  );
}
